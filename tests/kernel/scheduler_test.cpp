// The scheduler's rules that make the virtual clock deterministic: whatever readies a waiter
// counts it runnable at once, an expired timeout never waits for others to block, thread
// objects survive a reference racing their handle's close, the real clock's timers and
// waits, and the verifier's stops on mutex levels and on threads left at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kernel/thread_helpers.h"
#include "ntos/machine.h"
#include "wdm.h"

namespace {

using namespace kernel_test;

void Delay(LONGLONG milliseconds)
{
    LARGE_INTEGER interval = Relative(milliseconds);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---------------------------------------------------------------------------------------------
// An expired timeout returns at once even while another participant is still running. The
// other participant here is a system thread busy in host work until the test lets it go, so
// under the virtual clock nothing but an immediate return can end the wait. If the wait does
// not return, the busy thread gives up after a while and the case fails instead of hanging.

enum class ExpiredCall { WaitForEvent, DelayExecution };
struct ExpiredCase {
    const char* name;
    ExpiredCall call;
    LONGLONG offsetFromNow;  // absolute due time relative to the current system time
};
void PrintTo(const ExpiredCase& expired, std::ostream* out) { *out << expired.name; }

struct BusyParticipant {
    std::promise<void> release;
    std::future<void> released = release.get_future();
    std::atomic<bool> releasedInTime{false};
};

VOID NTAPI StayBusyUntilReleased(PVOID context)
{
    auto* busy = static_cast<BusyParticipant*>(context);
    busy->releasedInTime = busy->released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

class ExpiredTimeout : public ::testing::TestWithParam<ExpiredCase> {};

TEST_P(ExpiredTimeout, ReturnsAtOnceWhileAnotherParticipantRuns)
{
    ntos::Machine machine;
    KEVENT neverSet;
    KeInitializeEvent(&neverSet, NotificationEvent, FALSE);
    BusyParticipant busy;
    HANDLE thread = StartThread(StayBusyUntilReleased, &busy);

    LARGE_INTEGER due;
    due.QuadPart = ntos::SystemTime() + GetParam().offsetFromNow;
    if (GetParam().call == ExpiredCall::WaitForEvent) {
        EXPECT_EQ(KeWaitForSingleObject(&neverSet, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
    } else {
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &due), STATUS_SUCCESS);
    }
    busy.release.set_value();
    EXPECT_EQ(NowMs(), 0);
    JoinThread(thread);
    EXPECT_TRUE(busy.releasedInTime) << "the expired wait only returned once the other participant stopped";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpiredTimeout,
                         ::testing::Values(ExpiredCase{"WaitDueInThePast", ExpiredCall::WaitForEvent, -1 * kMs},
                                           ExpiredCase{"WaitDueNow", ExpiredCall::WaitForEvent, 0},
                                           ExpiredCase{"DelayDueInThePast", ExpiredCall::DelayExecution, -3 * kMs},
                                           ExpiredCase{"DelayDueNow", ExpiredCall::DelayExecution, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Whatever readies a waiter counts it runnable at that instant. The test thread readies a
// waiter and at once blocks itself until 50 ms later; were the waiter counted only when it
// resumes, the clock could jump to 50 ms first and the waiter would see the later time.

enum class Waker { EventSet, MutexReleased, TimerSetsEvent, ThreadCreated, ThreadEnded };

struct ReadyShared {
    Waker waker;
    KEVENT event;
    KMUTEX mutex;
    HANDLE ending = nullptr;
    std::atomic<LONGLONG> resumedAt{-1};
};

VOID NTAPI EndAfterTenMs(PVOID) { Delay(10); }

VOID NTAPI WaitThenNoteTime(PVOID context)
{
    auto* shared = static_cast<ReadyShared*>(context);
    switch (shared->waker) {
    case Waker::EventSet:
    case Waker::TimerSetsEvent:
        KeWaitForSingleObject(&shared->event, Executive, KernelMode, FALSE, nullptr);
        break;
    case Waker::MutexReleased:
        KeWaitForSingleObject(&shared->mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&shared->mutex, FALSE);
        break;
    case Waker::ThreadCreated:
        break;
    case Waker::ThreadEnded:
        JoinThread(shared->ending);
        break;
    }
    shared->resumedAt = NowMs();
}

class ReadiedWaiter : public ::testing::TestWithParam<Waker> {};

TEST_P(ReadiedWaiter, ResumesAtTheTimeItWasReadied)
{
    ntos::Machine machine;
    ReadyShared shared;
    shared.waker = GetParam();
    KeInitializeEvent(&shared.event, SynchronizationEvent, FALSE);
    KeInitializeMutex(&shared.mutex, 1);
    HANDLE waiter = nullptr;
    switch (shared.waker) {
    case Waker::EventSet:
        waiter = StartThread(WaitThenNoteTime, &shared);
        Delay(10);
        KeSetEvent(&shared.event, IO_NO_INCREMENT, FALSE);
        break;
    case Waker::MutexReleased:
        ASSERT_EQ(KeWaitForSingleObject(&shared.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        waiter = StartThread(WaitThenNoteTime, &shared);
        Delay(10);
        KeReleaseMutex(&shared.mutex, FALSE);
        break;
    case Waker::TimerSetsEvent:
        waiter = StartThread(WaitThenNoteTime, &shared);
        ntos::ScheduleTimerAfter(10 * kMs, [&] { KeSetEvent(&shared.event, IO_NO_INCREMENT, FALSE); }, "set event");
        break;
    case Waker::ThreadCreated:
        Delay(10);
        waiter = StartThread(WaitThenNoteTime, &shared);
        break;
    case Waker::ThreadEnded:
        shared.ending = StartThread(EndAfterTenMs, nullptr);
        waiter = StartThread(WaitThenNoteTime, &shared);
        break;
    }
    Delay(50);
    JoinThread(waiter);
    EXPECT_EQ(shared.resumedAt, 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadiedWaiter,
                         ::testing::Values(Waker::EventSet, Waker::MutexReleased, Waker::TimerSetsEvent,
                                           Waker::ThreadCreated, Waker::ThreadEnded));

// ---------------------------------------------------------------------------------------------
// A wait that times out at the instant a timer is due: the waiter reacts to its time-out (up to
// its next wait) before the timer's callback runs, every time, so a device completion landing
// exactly on a deadline cannot race the driver's reaction to that deadline.

struct TieShared {
    KEVENT neverSet;
    KEVENT afterReaction;
    std::atomic<bool> reacted{false};
    std::atomic<int> timersAfterReaction{0};
    std::atomic<int> timersBeforeReaction{0};
};

VOID NTAPI TimeOutThenReact(PVOID context)
{
    auto* shared = static_cast<TieShared*>(context);
    LARGE_INTEGER timeout = Relative(20);
    EXPECT_EQ(KeWaitForSingleObject(&shared->neverSet, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // A reaction that takes a while on the host (as cancelling a request does), giving a timer
    // run at the same instant every chance to overtake it.
    for (int pass = 0; pass < 200; ++pass) std::this_thread::yield();
    shared->reacted = true;
    KeWaitForSingleObject(&shared->afterReaction, Executive, KernelMode, FALSE, nullptr);
}

TEST(VirtualClockTie, TimedOutWaiterReactsBeforeTheTimerOfTheSameInstant)
{
    ntos::Machine machine;
    for (int round = 0; round < 50; ++round) {
        TieShared shared;
        KeInitializeEvent(&shared.neverSet, NotificationEvent, FALSE);
        KeInitializeEvent(&shared.afterReaction, NotificationEvent, FALSE);
        HANDLE waiter = StartThread(TimeOutThenReact, &shared);
        ntos::ScheduleTimerAfter(20 * kMs, [&] {
            ++(shared.reacted ? shared.timersAfterReaction : shared.timersBeforeReaction);
            KeSetEvent(&shared.afterReaction, IO_NO_INCREMENT, FALSE);
        }, "due with the time-out");
        JoinThread(waiter);
        ASSERT_EQ(shared.timersBeforeReaction, 0) << "round " << round;
        ASSERT_EQ(shared.timersAfterReaction, 1) << "round " << round;
    }
    EXPECT_EQ(NowMs(), 50 * 20);
}

// ---------------------------------------------------------------------------------------------
// A reference taken through a handle while another thread closes that handle: the reference
// either finds the handle (and keeps the object alive) or finds it gone; it never touches an
// object the close has already destroyed.

VOID NTAPI ReturnAtOnce(PVOID) {}

TEST(ThreadObject, ReferenceRacingTheLastCloseNeverSeesAFreedObject)
{
    ntos::Machine machine;
    for (int round = 0; round < 200; ++round) {
        HANDLE handle = StartThread(ReturnAtOnce, nullptr);
        // Let the thread end, so that the handle holds the last reference.
        PVOID object = ReferenceThread(handle);
        ASSERT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(object);

        std::atomic<bool> go{false};
        NTSTATUS status = STATUS_PENDING;
        std::thread referencer([&] {
            while (!go) {
            }
            PVOID found = nullptr;
            status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &found, nullptr);
            if (status == STATUS_SUCCESS) ObDereferenceObject(found);
        });
        go = true;
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        referencer.join();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_HANDLE) << std::hex << status;
    }
}

// ---------------------------------------------------------------------------------------------
// The real clock: the same waits and timers, following wall time. Nothing here waits for time
// to pass; each case only needs the clock's worker and the waits to react at once.

TEST(RealClock, TimerAlreadyDueFiresAndWakesAWaiter)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    EXPECT_EQ(ntos::CurrentClockMode(), ntos::ClockMode::Real);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ntos::ScheduleTimerAt(ntos::SystemTime() - kMs, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }, "due");
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

TEST(RealClock, ExpiredAndZeroTimeoutsReturnAtOnceAndTimeNeverGoesBack)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    LARGE_INTEGER past;
    past.QuadPart = ntos::SystemTime() - kMs;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &past), STATUS_SUCCESS);
    LARGE_INTEGER first;
    LARGE_INTEGER second;
    KeQuerySystemTime(&first);
    KeQuerySystemTime(&second);
    EXPECT_GE(second.QuadPart, first.QuadPart);
    EXPECT_GE(ntos::ElapsedSinceBoot(), 0);
}

// On the real clock the shared user data page (what an image reads the time from) is brought up
// to date when a wait returns: after a 2 ms delay it shows a time at least 2 ms past the one
// before, and never one past the clock's.
TEST(RealClock, TheSharedPageShowsTheTimeAWaitReturnedAt)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    const LONGLONG before = ntos::SystemTime();
    LARGE_INTEGER delay;
    delay.QuadPart = -2 * kMs;
    ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    const LONGLONG shown = ntos::SharedUserDataField(ntos::SharedUserDataOffset::SystemTime);
    EXPECT_GE(shown, before + 2 * kMs);
    EXPECT_LE(shown, ntos::SystemTime());
    const LONGLONG sinceBoot = ntos::SharedUserDataField(ntos::SharedUserDataOffset::InterruptTime);
    EXPECT_GE(sinceBoot, 2 * kMs);
    EXPECT_LE(sinceBoot, ntos::ElapsedSinceBoot());
}

struct SetLater {
    KEVENT gate;
    KEVENT done;
};

VOID NTAPI SetDoneWhenGateOpens(PVOID context)
{
    auto* shared = static_cast<SetLater*>(context);
    KeWaitForSingleObject(&shared->gate, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&shared->done, IO_NO_INCREMENT, FALSE);
}

TEST(RealClock, EventSetByAnotherThreadEndsAWaitThatHasATimeout)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    SetLater shared;
    KeInitializeEvent(&shared.gate, NotificationEvent, FALSE);
    KeInitializeEvent(&shared.done, NotificationEvent, FALSE);
    HANDLE thread = StartThread(SetDoneWhenGateOpens, &shared);
    KeSetEvent(&shared.gate, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout = Relative(60000);
    EXPECT_EQ(KeWaitForSingleObject(&shared.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    JoinThread(thread);
}

// ---------------------------------------------------------------------------------------------
// A machine whose test ended early (a failed assertion) may leave its thread holding a mutex
// and a spin lock at a raised level; the thread's next machine starts it clean, so its first
// wait and its first mutex are not stopped for what the last run left.

TEST(MachineRestart, ThreadStartsTheNextMachineHoldingNothing)
{
    static KMUTEX leftHeld;  // outlives the first machine, as a driver's global would
    static KSPIN_LOCK leftLocked;
    {
        ntos::Machine first;
        KeInitializeMutex(&leftHeld, 5);
        KeInitializeSpinLock(&leftLocked);
        ASSERT_EQ(KeWaitForSingleObject(&leftHeld, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        KIRQL old;
        KeAcquireSpinLock(&leftLocked, &old);
    }
    ntos::Machine second;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KMUTEX lowLevel;
    KeInitializeMutex(&lowLevel, 1);
    EXPECT_EQ(KeWaitForSingleObject(&lowLevel, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&lowLevel, FALSE);
    Delay(1);
}

// ---------------------------------------------------------------------------------------------
// The verifier's stops on mutex levels and on system threads that outlive their use.

VOID NTAPI HoldMutexAndEnd(PVOID context)
{
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

VOID NTAPI WaitOnEvent(PVOID context) { KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr); }

void TakeLowerLevelMutexWhileHoldingHigher()
{
    ntos::Machine machine;
    KMUTEX high;
    KMUTEX low;
    KeInitializeMutex(&high, 5);
    KeInitializeMutex(&low, 2);
    ntos::NameObject(&high, "High");
    ntos::NameObject(&low, "Low");
    KeWaitForSingleObject(&high, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, nullptr);
}

void EndSystemThreadHoldingMutex()
{
    ntos::Machine machine;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 1);
    JoinThread(StartThread(HoldMutexAndEnd, &mutex));
}

void LeaveThreadRunningAtShutdown()
{
    ntos::Machine machine;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    StartThread(WaitOnEvent, &never);
    Delay(1);
}

void LeaveThreadHandleOpenAtShutdown()
{
    ntos::Machine machine;
    HANDLE handle = StartThread(ReturnAtOnce, nullptr);
    PVOID object = ReferenceThread(handle);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
}

class SchedulerDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SchedulerDeathTest, MisusedMutexesAndThreadsStopTheMachine)
{
    EXPECT_DEATH(TakeLowerLevelMutexWhileHoldingHigher(),
                 "VERIFIER STOP: mutex Low \\(level 2\\) acquired by thread 'test main' while it holds mutex High of "
                 "level 5");
    EXPECT_DEATH(EndSystemThreadHoldingMutex(), "VERIFIER STOP: system thread 'system thread [0-9]+' ends holding mutex");
    EXPECT_DEATH(LeaveThreadRunningAtShutdown(), "VERIFIER STOP: system thread .* is still running at machine shutdown");
    EXPECT_DEATH(LeaveThreadHandleOpenAtShutdown(),
                 "VERIFIER STOP: system thread .* ended but its handle or a reference to it was never released");
}

}  // namespace
