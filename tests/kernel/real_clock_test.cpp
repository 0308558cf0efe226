// The real clock's timers and waiters: a thread that waits while a device completion it
// scheduled is pending runs the clock's callbacks itself, as the worker, and hands that duty back
// when its wait ends; a thread that drives the kernel directly never does; and however the duty
// moves, two callbacks never run at once. Nothing here waits for time to pass but one timer a
// millisecond away; the others are due at once or an hour away.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kernel/thread_helpers.h"
#include "ntos/machine.h"
#include "wdm.h"

namespace {

using namespace kernel_test;

constexpr LONGLONG kAnHour = 3600 * ntos::kTicksPerSecond;

// Where and as whom a timer callback ran.
struct CallbackSite {
    KEVENT ran;
    pthread_t thread{};
    KIRQL irql = PASSIVE_LEVEL;
    PKTHREAD as = nullptr;
    PRKEVENT alsoSet = nullptr;
};

void ScheduleRecordingTimer(CallbackSite& site, LONGLONG delay = 0)
{
    ntos::ScheduleTimerAfter(delay, [&site] {
        site.thread = pthread_self();
        site.irql = KeGetCurrentIrql();
        site.as = KeGetCurrentThread();
        if (site.alsoSet != nullptr) KeSetEvent(site.alsoSet, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&site.ran, IO_NO_INCREMENT, FALSE);
    }, "recording");
}

bool WaitAtMostTenSeconds(PRKEVENT event)
{
    LARGE_INTEGER tenSeconds = Relative(10000);
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &tenSeconds) == STATUS_SUCCESS;
}

// The waiting side: it schedules a timer of its own an hour away (the completion it waits for,
// as far as the clock can tell) and blocks until `done`.
struct Waiter {
    KEVENT done;
    ntos::TimerId ownTimer = 0;
    pthread_t thread{};
    PKTHREAD object = nullptr;
};

void WaitWithOwnTimerPending(Waiter& waiter)
{
    waiter.thread = pthread_self();
    waiter.object = KeGetCurrentThread();
    waiter.ownTimer = ntos::ScheduleTimerAfter(kAnHour, [] {}, "an hour away");
    KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
}

VOID NTAPI DriverThreadWaits(PVOID context) { WaitWithOwnTimerPending(*static_cast<Waiter*>(context)); }

enum class WaiterKind { DriverSystemThread, ApplicationInHostCall };
enum class WaitEnds { ByTheTimerItCarries, ByAnotherThread };
struct CarryCase {
    const char* name;
    WaiterKind kind;
    WaitEnds ends;
};
void PrintTo(const CarryCase& carry, std::ostream* out) { *out << carry.name; }

class RealClockCarrier : public ::testing::TestWithParam<CarryCase> {};

TEST_P(RealClockCarrier, RunsTheCallbacksAsTheWorkerThenHandsThemBack)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    Waiter waiter;
    KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
    HANDLE thread = GetParam().kind == WaiterKind::DriverSystemThread
                        ? StartThread(DriverThreadWaits, &waiter)
                        : ntos::StartThread("application", [&waiter] {
                              ntos::Participant call("application call");
                              WaitWithOwnTimerPending(waiter);
                          });
    // Blocked: its own timer pending, it carries the clock's timers from here.
    while (ntos::WaitersOf(&waiter.done) == 0) ntos::YieldTurn();

    CallbackSite carried;
    KeInitializeEvent(&carried.ran, NotificationEvent, FALSE);
    if (GetParam().ends == WaitEnds::ByTheTimerItCarries) {
        carried.alsoSet = &waiter.done;
        ScheduleRecordingTimer(carried);
        ASSERT_TRUE(WaitAtMostTenSeconds(&carried.ran));
        EXPECT_TRUE(pthread_equal(carried.thread, waiter.thread));
        EXPECT_EQ(carried.irql, DISPATCH_LEVEL);
        EXPECT_NE(carried.as, waiter.object);
    } else {
        // A timer it carries now, most likely still pending when its wait ends: the worker
        // takes it over.
        ScheduleRecordingTimer(carried, kMs);
        KeSetEvent(&waiter.done, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(WaitAtMostTenSeconds(&carried.ran));
        EXPECT_EQ(carried.irql, DISPATCH_LEVEL);
    }
    if (GetParam().kind == WaiterKind::DriverSystemThread) {
        JoinThread(thread);
    } else {
        ntos::JoinThread(thread);
    }

    // Its wait over, the duty is the worker's again: a timer of a thread that carries nothing
    // still runs, on the worker's own thread.
    CallbackSite afterwards;
    KeInitializeEvent(&afterwards.ran, NotificationEvent, FALSE);
    ScheduleRecordingTimer(afterwards);
    ASSERT_TRUE(WaitAtMostTenSeconds(&afterwards.ran));
    EXPECT_FALSE(pthread_equal(afterwards.thread, pthread_self()));
    EXPECT_FALSE(pthread_equal(afterwards.thread, waiter.thread));
    EXPECT_EQ(afterwards.irql, DISPATCH_LEVEL);
    EXPECT_EQ(carried.as, afterwards.as);
    EXPECT_TRUE(ntos::CancelTimer(waiter.ownTimer));  // carried, never run early
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealClockCarrier,
    ::testing::Values(CarryCase{"DriverThreadEndedByItsTimer", WaiterKind::DriverSystemThread, WaitEnds::ByTheTimerItCarries},
                      CarryCase{"DriverThreadEndedByAnother", WaiterKind::DriverSystemThread, WaitEnds::ByAnotherThread},
                      CarryCase{"HostCallEndedByItsTimer", WaiterKind::ApplicationInHostCall, WaitEnds::ByTheTimerItCarries},
                      CarryCase{"HostCallEndedByAnother", WaiterKind::ApplicationInHostCall, WaitEnds::ByAnotherThread}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread that calls the kernel's routines itself may hold locks of its own across a wait;
// the callbacks it waits for run elsewhere, even with its own timers pending.
TEST(RealClockCarrier, ThreadDrivingTheKernelDirectlyNeverRunsCallbacks)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    const ntos::TimerId farOff = ntos::ScheduleTimerAfter(kAnHour, [] {}, "an hour away");
    for (int round = 0; round < 20; ++round) {
        CallbackSite site;
        KeInitializeEvent(&site.ran, NotificationEvent, FALSE);
        ScheduleRecordingTimer(site);
        ASSERT_TRUE(WaitAtMostTenSeconds(&site.ran));
        EXPECT_FALSE(pthread_equal(site.thread, pthread_self())) << "round " << round;
    }
    EXPECT_TRUE(ntos::CancelTimer(farOff));
}

// Many driver threads each wait for a completion they scheduled, all at once: whoever carries
// the duty (one of them, or the worker), callbacks run one at a time and each runs once.
struct Crowd {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ran{0};
};
struct CrowdMember {
    Crowd* crowd = nullptr;
    KEVENT completed;
};
constexpr int kRounds = 50;

VOID NTAPI WaitForOwnCompletions(PVOID context)
{
    auto* member = static_cast<CrowdMember*>(context);
    for (int round = 0; round < kRounds; ++round) {
        ntos::ScheduleTimerAfter(0, [member] {
            Crowd& crowd = *member->crowd;
            if (crowd.inside.fetch_add(1) != 0) crowd.overlapped = true;
            crowd.ran++;
            crowd.inside.fetch_sub(1);
            KeSetEvent(&member->completed, IO_NO_INCREMENT, FALSE);
        }, "completion");
        KeWaitForSingleObject(&member->completed, Executive, KernelMode, FALSE, nullptr);
    }
}

TEST(RealClockCarrier, CallbacksNeverOverlapWhoeverCarriesThem)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    Crowd crowd;
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<CrowdMember>> members;
    std::vector<HANDLE> threads;
    for (int index = 0; index < kThreads; ++index) {
        members.push_back(std::make_unique<CrowdMember>());
        members.back()->crowd = &crowd;
        KeInitializeEvent(&members.back()->completed, SynchronizationEvent, FALSE);
        threads.push_back(StartThread(WaitForOwnCompletions, members.back().get()));
    }
    for (HANDLE thread : threads) JoinThread(thread);
    EXPECT_FALSE(crowd.overlapped);
    EXPECT_EQ(crowd.ran, kThreads * kRounds);
}

}  // namespace
