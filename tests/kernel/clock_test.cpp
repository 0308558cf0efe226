// The virtual clock, waits, dispatcher objects and system threads: the mechanisms every other
// layer's tests rely on to run 45-second deadlines in milliseconds and to show hangs as reports.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/thread_helpers.h"
#include "ntos/machine.h"
#include "wdm.h"

namespace {

using namespace kernel_test;

// What two threads did, in the order they did it. The test compares positions in the list as well
// as times, so entries must stay in the order of recording.
struct Timeline {
    std::mutex lock;
    std::vector<std::pair<LONGLONG, char>> events;  // (virtual ms, who)
    void Note(char who)
    {
        // The time is read under the lock too, so that no other thread can slip in an entry
        // between the reading and the append.
        std::lock_guard<std::mutex> guard(lock);
        events.emplace_back(NowMs(), who);
    }
};

struct LongAndShortWaiters {
    Timeline timeline;
    // Nobody sets it, so the long wait can end only through its timeout.
    KEVENT neverSet;
    std::atomic<bool> longDone{false};
    // Starts as a value the wait is not expected to leave, so a waiter that never ran cannot pass
    // for one that timed out.
    NTSTATUS longStatus = STATUS_PENDING;
};

VOID NTAPI LongWaiter(PVOID context)
{
    auto* shared = static_cast<LongAndShortWaiters*>(context);
    LARGE_INTEGER timeout = Relative(45000);
    shared->longStatus = KeWaitForSingleObject(&shared->neverSet, Executive, KernelMode, FALSE, &timeout);
    // Recorded before longDone is set: the looper may finish as soon as it sees the flag, and the
    // wake must be in the list by then.
    shared->timeline.Note('L');
    shared->longDone = true;
}

VOID NTAPI ShortLooper(PVOID context)
{
    auto* shared = static_cast<LongAndShortWaiters*>(context);
    // The flag is looked at only between sleeps. If the tick at 45,000 comes before the long wake,
    // the looper goes round once more and also records 45,500.
    while (!shared->longDone) {
        LARGE_INTEGER interval = Relative(500);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        shared->timeline.Note('s');
    }
}

TEST(VirtualClock, LongWaitAndShortLoopWakeInVirtualTimeOrder)
{
    ntos::Machine machine;
    LongAndShortWaiters shared;
    KeInitializeEvent(&shared.neverSet, NotificationEvent, FALSE);
    HANDLE longThread = StartThread(LongWaiter, &shared);
    HANDLE shortThread = StartThread(ShortLooper, &shared);
    // Both threads are joined before the events are read, which is why the reads below take no
    // lock.
    JoinThread(longThread);
    JoinThread(shortThread);

    EXPECT_EQ(shared.longStatus, STATUS_TIMEOUT);
    // The looper wakes every 500 ms; the long waiter exactly at 45 s. At 45 s both are due; the
    // looper's tick at 45 000 may come before or after the long wake, never at another time.
    std::vector<LONGLONG> ticks;
    LONGLONG longWake = -1;
    for (auto [at, who] : shared.timeline.events) {
        if (who == 'L') {
            longWake = at;
        } else {
            ticks.push_back(at);
        }
    }
    EXPECT_EQ(longWake, 45000);
    // 45,000 / 500 = 90 ticks, or 91 when the looper ran first at 45 s; the loop below checks the
    // time of each one, the extra one included.
    ASSERT_GE(ticks.size(), 90u);
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], LONGLONG(500) * LONGLONG(i + 1)) << "tick " << i;
    for (auto [at, who] : shared.timeline.events) {
        if (who == 's' && at < 45000) {
            // every tick before 45 s was recorded before the long waiter woke
            auto position = std::find(shared.timeline.events.begin(), shared.timeline.events.end(),
                                      std::make_pair(at, who));
            auto longPosition = std::find_if(shared.timeline.events.begin(), shared.timeline.events.end(),
                                             [](auto& e) { return e.second == 'L'; });
            EXPECT_LT(position, longPosition);
        }
    }
}

TEST(VirtualClock, RelativeAbsoluteZeroAndAbsentTimeouts)
{
    ntos::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    LARGE_INTEGER zero;
    // A pointer to zero polls and returns at once; a null pointer, as used further down, waits
    // without limit.
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 0);

    LARGE_INTEGER relative = Relative(2000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 2000);

    LARGE_INTEGER absolute;
    // A positive value is a point in system time and a negative one a span from now. The clock
    // stands at 2000 ms here, so 1500 ms more ends the wait at 3500.
    absolute.QuadPart = ntos::SystemTime() + 1500 * kMs;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 3500);

    // An absolute time already past does not wait at all.
    LARGE_INTEGER past;
    // One unit, 100 ns, before the present: the smallest step into the past.
    past.QuadPart = ntos::SystemTime() - 1;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 3500);

    // A timer sets the event; a wait without timeout returns when it fires, at that time.
    ntos::ScheduleTimerAfter(250 * kMs, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }, "set event");
    // The clock stood at 3500 ms when the timer was set, and 250 ms later is the 3750 checked
    // next.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), 3750);
    // A notification event stays signalled until cleared.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(VirtualClock, TimersRunInDueOrderAndCancelledOnesNever)
{
    ntos::Machine machine;
    std::vector<int> order;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The timers are set up out of order, 30 ms before 10 and 20, so the order of the calls cannot
    // pass for the order of the due times.
    ntos::ScheduleTimerAfter(30 * kMs, [&] { order.push_back(3); KeSetEvent(&done, 0, FALSE); }, "third");
    ntos::ScheduleTimerAfter(10 * kMs, [&] { order.push_back(1); }, "first");
    // Due at the same instant as "second", so cancelling it must remove this one timer by its id
    // and leave its neighbour in place.
    ntos::TimerId cancelled = ntos::ScheduleTimerAfter(20 * kMs, [&] { order.push_back(99); }, "cancelled");
    ntos::ScheduleTimerAfter(20 * kMs, [&] { order.push_back(2); }, "second");
    EXPECT_TRUE(ntos::CancelTimer(cancelled));
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The return value tells whether there was still something to cancel; a second try with the
    // same id finds nothing.
    EXPECT_FALSE(ntos::CancelTimer(cancelled));
    EXPECT_EQ(NowMs(), 30);
}

// A timer keeps a small callback inside its record and a large one on the heap; either way what
// the callback holds is released exactly once, whether the timer ran or was cancelled.
TEST(VirtualClock, TimerCallbacksOfAnySizeRunOnceAndReleaseWhatTheyHold)
{
    ntos::Machine machine;
    // The reference count is the measure here: each callback holds one copy, so a callback not
    // released, or released twice, changes it.
    auto held = std::make_shared<int>(0);
    // Four times the inline room, so a callback that captures it cannot fit inside the record.
    std::array<unsigned char, 4 * ntos::TimerCallback::kInlineBytes> large{};
    // The mark sits in the last byte, so the sum below also shows that the large capture was
    // carried over to its end.
    large.back() = 7;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ntos::ScheduleTimerAfter(1 * kMs, [held] { ++*held; }, "small");
    ntos::ScheduleTimerAfter(2 * kMs, [held, large] { *held += large.back(); }, "large");
    ntos::TimerId smallCancelled = ntos::ScheduleTimerAfter(3 * kMs, [held] { *held += 100; }, "small cancelled");
    ntos::TimerId largeCancelled =
        ntos::ScheduleTimerAfter(3 * kMs, [held, large] { *held += 1000 + large.back(); }, "large cancelled");
    std::function<void()> wrapped = [held, &done] { *held += 10; KeSetEvent(&done, 0, FALSE); };
    ntos::ScheduleTimerAfter(4 * kMs, wrapped, "a std::function");
    // Drops the copy held by the local function object, leaving only the one inside the timer to
    // be counted.
    wrapped = nullptr;
    // One for the variable here and one for each of the five timers.
    EXPECT_EQ(held.use_count(), 6);
    EXPECT_TRUE(ntos::CancelTimer(smallCancelled));
    EXPECT_TRUE(ntos::CancelTimer(largeCancelled));
    // The copies must go at the cancelling itself and not when the due time comes: 6 - 2 = 4, with
    // the clock not yet moved.
    EXPECT_EQ(held.use_count(), 4);
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // 1 from the small callback, 7 from the large and 10 from the wrapped one. The cancelled ones
    // would have added 100 and 1007, so the sum would give them away.
    EXPECT_EQ(*held, 1 + 7 + 10);
    EXPECT_EQ(held.use_count(), 1);
}

// Device work due while the only participant waits may run on that participant's host thread;
// it must still run as the clock's worker, at dispatch level, and the waiter must come back as
// itself at its own IRQL, however many rounds it waits.
TEST(VirtualClock, TimerCallbacksRunAsTheClocksWorkerAndTheWaiterResumesAsItself)
{
    ntos::Machine machine;
    const PKTHREAD waiter = KeGetCurrentThread();
    KEVENT done;
    // Resets itself when it releases the waiter, so every round has to wait anew; a notification
    // event would let rounds two and three through at once.
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<PKTHREAD> ranOn;
    std::vector<KIRQL> ranAt;
    // Taking and releasing the spin lock checks that the callback's context allows it and leaves
    // the level it found for the next callback.
    auto note = [&] {
        ranOn.push_back(KeGetCurrentThread());
        ranAt.push_back(KeGetCurrentIrql());
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    };
    for (int round = 0; round < 3; ++round) {
        ntos::ScheduleTimerAfter(kMs, note, "first of the instant");
        // Only the second callback of the instant wakes the waiter, so both notes of a round are
        // in before it goes on: three rounds give the six entries checked below.
        ntos::ScheduleTimerAfter(kMs, [&] { note(); KeSetEvent(&done, 0, FALSE); }, "second of the instant");
        ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeGetCurrentThread(), waiter);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    ASSERT_EQ(ranOn.size(), 6u);
    for (size_t i = 0; i < ranOn.size(); ++i) {
        EXPECT_NE(ranOn[i], waiter) << i;
        EXPECT_EQ(ranOn[i], ranOn[0]) << i;  // one worker for every round
        EXPECT_EQ(ranAt[i], DISPATCH_LEVEL) << i;
    }
    // One millisecond per round; the callbacks themselves take no virtual time.
    EXPECT_EQ(NowMs(), 3);
}

struct SyncEventShared {
    KEVENT gate;
    std::atomic<int> passed{0};
};

VOID NTAPI PassGate(PVOID context)
{
    auto* shared = static_cast<SyncEventShared*>(context);
    KeWaitForSingleObject(&shared->gate, Executive, KernelMode, FALSE, nullptr);
    ++shared->passed;
}

TEST(Dispatcher, SynchronizationEventReleasesOneWaiterPerSignal)
{
    ntos::Machine machine;
    SyncEventShared shared;
    KeInitializeEvent(&shared.gate, SynchronizationEvent, FALSE);
    HANDLE first = StartThread(PassGate, &shared);
    HANDLE second = StartThread(PassGate, &shared);
    LARGE_INTEGER pause = Relative(10);
    // The pause gives both new threads their turn, so that the signal finds two waiters and not
    // one.
    KeDelayExecutionThread(KernelMode, FALSE, &pause);  // both are waiting now
    EXPECT_EQ(shared.passed, 0);
    KeSetEvent(&shared.gate, 0, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    EXPECT_EQ(shared.passed, 1);
    EXPECT_EQ(KeReadStateEvent(&shared.gate), 0);  // consumed by the waiter it released
    // The first signal was used up by one thread; without this one the other would never pass and
    // its join would not return.
    KeSetEvent(&shared.gate, 0, FALSE);
    JoinThread(first);
    JoinThread(second);
    EXPECT_EQ(shared.passed, 2);
}

struct MutexShared {
    KMUTEX mutex;
    // Has no lock of its own: 'A' and 'B' are each appended by the thread that owns the mutex at
    // that moment.
    std::vector<char> order;
};

VOID NTAPI TakeMutexAfterOwner(PVOID context)
{
    auto* shared = static_cast<MutexShared*>(context);
    KeWaitForSingleObject(&shared->mutex, Executive, KernelMode, FALSE, nullptr);
    shared->order.push_back('B');
    KeReleaseMutex(&shared->mutex, FALSE);
}

TEST(Dispatcher, MutexIsRecursiveForItsOwnerAndHandedOverOnLastRelease)
{
    ntos::Machine machine;
    MutexShared shared;
    KeInitializeMutex(&shared.mutex, 1);
    ASSERT_EQ(KeWaitForSingleObject(&shared.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner gets through again without blocking, but now owes two releases.
    ASSERT_EQ(KeWaitForSingleObject(&shared.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    HANDLE other = StartThread(TakeMutexAfterOwner, &shared);
    LARGE_INTEGER pause = Relative(100);
    // Lets the other thread reach the mutex and block there before the first release.
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    shared.order.push_back('A');
    KeReleaseMutex(&shared.mutex, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    EXPECT_EQ(shared.order, (std::vector<char>{'A'}));  // still held once
    KeReleaseMutex(&shared.mutex, FALSE);
    JoinThread(other);
    EXPECT_EQ(shared.order, (std::vector<char>{'A', 'B'}));
    // 1 means free: the other thread's release has left no owner behind.
    EXPECT_EQ(KeReadStateMutex(&shared.mutex), 1);
}

VOID NTAPI TerminateEarly(PVOID context)
{
    *static_cast<int*>(context) = 1;
    // Does not return. The thread's object must be signalled on this way out as well, or the join
    // in the test would hang.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(Threads, TerminatedThreadSignalsItsObject)
{
    ntos::Machine machine;
    int ran = 0;
    HANDLE thread = StartThread(TerminateEarly, &ran);
    JoinThread(thread);
    EXPECT_EQ(ran, 1);
}

class VerifierDeathTest : public ::testing::Test {
protected:
    // The death tests start threads in the child process. In this style GoogleTest runs the test
    // binary afresh for the child instead of going on from a bare fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

VOID NTAPI WaitForever(PVOID context)
{
    // The context is the object to wait on, not a structure that holds it.
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VerifierDeathTest, VirtualDeadlockIsReportedWithItsWaiters)
{
    // Both threads wait without a timeout on events nobody sets and no timer is pending, so there
    // is no later instant for the clock to move to. The pattern takes the two names in either
    // order, as the order of the waiters in the report is not what is tested.
    EXPECT_DEATH(
        {
            ntos::Machine machine;
            KEVENT pollStop;
            KEVENT started;
            KeInitializeEvent(&pollStop, NotificationEvent, FALSE);
            KeInitializeEvent(&started, NotificationEvent, FALSE);
            ntos::NameObject(&pollStop, "PollStop");
            ntos::NameObject(&started, "ReaderStarted");
            HANDLE thread = StartThread(WaitForever, &pollStop);
            (void)thread;
            KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
        },
        "virtual-time deadlock.*\n.*waits in KeWaitForSingleObject on event .*'(PollStop|ReaderStarted)'"
        ".*\n.*'(PollStop|ReaderStarted)'");
}

// Also when the waiting thread's host thread is the one that carries the worker's turn.
TEST_F(VerifierDeathTest, WaitInATimerCallbackStops)
{
    EXPECT_DEATH(
        {
            ntos::Machine machine;
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            ntos::ScheduleTimerAfter(kMs, [&] {
                // A finite timeout makes no difference: any real wait in a callback is a stop,
                // even one that would end by itself.
                LARGE_INTEGER timeout = Relative(10);
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
            }, "waits");
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER STOP: KeWaitForSingleObject on .* from a timer callback, which must not wait");
}

TEST_F(VerifierDeathTest, WaitAtDispatchLevelStops)
{
    // Two ways to be at dispatch level: here by holding a spin lock, which the message must name,
    // and below by raising the IRQL with no lock held, where it must give the level.
    EXPECT_DEATH(
        {
            ntos::Machine machine;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            LARGE_INTEGER timeout = Relative(10);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "VERIFIER STOP: KeWaitForSingleObject .* while it holds spin lock");
    EXPECT_DEATH(
        {
            ntos::Machine machine;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER STOP: KeWaitForSingleObject .* at IRQL 2");
}

TEST_F(VerifierDeathTest, MutexReleasedByNonOwnerStops)
{
    // Nobody has taken the new mutex, so the thread that releases it is not its owner.
    EXPECT_DEATH(
        {
            ntos::Machine machine;
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 1);
            KeReleaseMutex(&mutex, FALSE);
        },
        "VERIFIER STOP: KeReleaseMutex .* does not own it");
}

TEST(VirtualClockWaitAtDispatch, ZeroTimeoutTestAtDispatchLevelIsAllowed)
{
    ntos::Machine machine;
    KEVENT event;
    // Signalled from the start, so the poll must report success; a timeout would mean that the
    // event's state was not looked at.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    // The kernel's rule forbids blocking at dispatch level, not testing: a zero timeout never
    // blocks, while a null pointer would.
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeLowerIrql(old);
}

}  // namespace
