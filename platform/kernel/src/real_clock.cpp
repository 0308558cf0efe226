// The real clock: waits and timers follow wall time and the machine's threads run freely. What
// it costs is mostly the host's: every sleep and wake of a thread is a pair of context switches,
// and a wake comes some microseconds after the deadline it was set for. So:
// - The clock's worker sleeps on an alarm (a timer file descriptor) set to the earliest timer. A
//   new earliest timer moves the alarm with one system call; it never wakes the worker only for
//   it to go back to sleep.
// - A thread that blocks while a timer it scheduled is pending (the device's completion of the
//   transfer it is about to wait for) runs the due timers itself, as the worker, instead of the
//   worker waking to complete the transfer and then waking the thread: one wake per transfer
//   instead of two. One thread at a time holds that duty, so timer callbacks never overlap, as
//   with the worker alone; it goes back to the worker as soon as the thread's own timer has run.
//   Only threads that run the platform's code from its own edge lend themselves so: a driver's
//   system threads, and threads inside a host call, whose edge holds nothing of the host's. A
//   thread that calls the kernel's routines directly (a test, a tool's own thread body) may hold
//   locks of its own across the wait that a callback needs; its timers run on the worker.
// - A sleep to a deadline a few milliseconds away ends early by the host's usual wake latency
//   (learned from the wakes themselves) and spins the rest, so it returns on time. Longer sleeps
//   (the card polls' half second, the transfers' time limits) just sleep: their microseconds
//   matter to nobody, and an idle reader pays no spin.
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "sched_internal.h"

namespace ntos::detail {
namespace {

using Steady = std::chrono::steady_clock;

// Deadlines nearer than this end precisely; farther ones only sleep.
constexpr std::chrono::nanoseconds kPreciseWithin = std::chrono::milliseconds(10);
// The early wake never exceeds this, whatever the host's latency: a spin costs a core.
constexpr std::chrono::nanoseconds kLongestSpin = std::chrono::microseconds(50);
// The learned latency moves by these steps, up after a late wake and down after an early one:
// it settles where 40% of wakes come before it, a little under the median, so that a wake that
// spins spins only briefly and the median wake still ends on its deadline.
constexpr std::chrono::nanoseconds kLatencyStepUp{1000};
constexpr std::chrono::nanoseconds kLatencyStepDown{1500};

// The real clock's threads sleep with the host's minimum timer slack, so that a wait ends when
// it is due, not up to the default 50 us later. Set once per host thread.
thread_local bool tlsTimerSlackMinimal = false;

void UseMinimalTimerSlack()
{
    if (tlsTimerSlackMinimal) return;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tlsTimerSlackMinimal = true;
}

Steady::time_point RealDeadline(const Scheduler& scheduler, LONGLONG systemTime)
{
    LONGLONG offset = systemTime - scheduler.realBase;
    if (offset > LONGLONG(24) * 3600 * kTicksPerSecond) offset = LONGLONG(24) * 3600 * kTicksPerSecond;
    return scheduler.realStart + std::chrono::nanoseconds(offset * 100);
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `target`, or until `nudged` is set; the caller holds no lock.
void SpinUntil(Steady::time_point target, const std::atomic<bool>* nudged)
{
    while (Steady::now() < target) {
        if (nudged != nullptr && nudged->load(std::memory_order_acquire)) return;
        CpuRelax();
    }
}

timespec MonotonicTimespec(Steady::time_point when)
{
    // The steady clock is CLOCK_MONOTONIC, the alarm's clock.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    return timespec{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
}

}  // namespace

void Scheduler::LearnWakeLatencyLocked(std::chrono::nanoseconds late)
{
    if (late > wakeLatency) {
        wakeLatency = std::min(wakeLatency + kLatencyStepUp, kLongestSpin);
    } else {
        wakeLatency = std::max(wakeLatency - kLatencyStepDown, std::chrono::nanoseconds(0));
    }
}

template <typename Woken>
void Scheduler::SleepUntilLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record, LONGLONG deadline,
                                 Woken woken)
{
    const Steady::time_point target = RealDeadline(*this, deadline);
    Steady::time_point now = Steady::now();
    if (target <= now) return;
    record->nudged.store(false, std::memory_order_relaxed);
    if (target - now > kPreciseWithin) {
        record->wake.wait_until(guard, target, woken);
        return;
    }
    const Steady::time_point early = target - wakeLatency;
    if (early > now) {
        if (record->wake.wait_until(guard, early, woken)) return;
        now = Steady::now();
        if (now >= early) LearnWakeLatencyLocked(now - early);
        if (now >= target) return;
    }
    // The last microseconds: spun, without the lock, ended early by a notify.
    guard.unlock();
    SpinUntil(target, &record->nudged);
    guard.lock();
}

void Scheduler::SetAlarmLocked(LONGLONG dueTime)
{
    if (dueTime == alarmSetFor) return;
    itimerspec spec{};
    alarmLearns = false;
    if (dueTime != kNoDeadline) {
        Steady::time_point rings = RealDeadline(*this, dueTime);
        if (rings - Steady::now() <= kPreciseWithin) {
            // The worker wakes early and spins to the timer's time.
            rings -= wakeLatency;
            alarmLearns = true;
        }
        alarmRings = rings;
        spec.it_value = MonotonicTimespec(rings);
        // A time in the past rings at once; only an all-zero value would switch the alarm off.
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    if (timerfd_settime(alarmFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        VerifierStop("the clock's alarm cannot be set (errno %d)", errno);
    }
    alarmSetFor = dueTime;
}

void Scheduler::RealClockStartLocked()
{
    if (alarmFd < 0) {
        alarmFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (alarmFd < 0) VerifierStop("the clock's alarm cannot be created (errno %d)", errno);
    }
    alarmSetFor = LONGLONG(0);  // unknown: the next setting goes through
    SetAlarmLocked(kNoDeadline);
    timerHost = nullptr;
    workerRunningTimers = false;
}

void Scheduler::RealClockStopLocked() { RingAlarmNowLocked(); }

void Scheduler::RingAlarmNowLocked()
{
    // A time long past: it rings at once.
    itimerspec spec{};
    spec.it_value.tv_nsec = 1;
    timerfd_settime(alarmFd, TFD_TIMER_ABSTIME, &spec, nullptr);
    alarmSetFor = LONGLONG(0);
    alarmLearns = false;
}

void Scheduler::RealClockStoppedLocked()
{
    SetAlarmLocked(kNoDeadline);  // and forgets a ring nobody read
    timerHost = nullptr;
}

void Scheduler::RealWorkerLoopLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* self)
{
    while (!workerStop) {
        if (timerHost == nullptr) {
            const LONGLONG now = NowLocked();
            while (!timers.empty() && timers.begin()->first.first <= now) TakeEarliestTimerLocked();
            if (!dueTimers.empty()) {
                workerRunningTimers = true;
                RunDueTimersLocked(guard, self, false);
                workerRunningTimers = false;
                continue;
            }
            if (!timers.empty()) {
                const Steady::time_point next = RealDeadline(*this, timers.begin()->first.first);
                if (next - Steady::now() <= wakeLatency) {
                    // Woken early for it: the rest is spun.
                    guard.unlock();
                    SpinUntil(next, nullptr);
                    guard.lock();
                    continue;
                }
                SetAlarmLocked(timers.begin()->first.first);
            } else {
                SetAlarmLocked(kNoDeadline);
            }
        }
        // Asleep until the alarm rings: set for the earliest timer, by a waiter that gives the
        // duty back, or at the machine's stop.
        guard.unlock();
        uint64_t rings = 0;
        while (read(alarmFd, &rings, sizeof rings) < 0 && errno == EINTR) {
        }
        const Steady::time_point woke = Steady::now();
        guard.lock();
        if (alarmLearns && woke >= alarmRings) LearnWakeLatencyLocked(woke - alarmRings);
        alarmLearns = false;
        alarmSetFor = kNoDeadline;  // a ring switches it off; the loop sets it again
    }
}

void Scheduler::RealTimerAddedLocked(TimerId id, LONGLONG dueTime, ThreadRecord* scheduler)
{
    // A callback that a waiter runs as the worker schedules for that waiter: the next transfer's
    // completion it queues is most likely the waiter's own.
    if (scheduler == workerRecord && timerHost != nullptr) scheduler = timerHost;
    if (scheduler != nullptr) scheduler->lastTimerScheduled = id;
    if (timers.begin()->second.id != id) return;  // whoever sleeps to the earliest sleeps to an earlier one
    if (timerHost != nullptr) {
        timerHost->nudged.store(true, std::memory_order_release);
        timerHost->wake.notify_one();
        return;
    }
    if (workerRunningTimers) return;  // it looks at the timers again before it sleeps
    if (dueTime < alarmSetFor) SetAlarmLocked(dueTime);
}

bool Scheduler::MayHostTimersLocked(const ThreadRecord* record) const
{
    return record != workerRecord && (record->object->driverThread || record->hostCalls > 0);
}

bool Scheduler::OwnsPendingTimerLocked(const ThreadRecord* record, LONGLONG before) const
{
    if (record->lastTimerScheduled == 0) return false;
    auto found = timerDue.find(record->lastTimerScheduled);
    return found != timerDue.end() && found->second < before;
}

void Scheduler::GiveBackTimerDutyLocked()
{
    timerHost = nullptr;
    if (!dueTimers.empty()) {
        RingAlarmNowLocked();  // the worker runs what is left
        return;
    }
    SetAlarmLocked(timers.empty() ? kNoDeadline : timers.begin()->first.first);
}

void Scheduler::HostDueTimersLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record)
{
    const LONGLONG now = NowLocked();
    while (!timers.empty() && timers.begin()->first.first <= now) TakeEarliestTimerLocked();
    if (dueTimers.empty()) return;
    // Whatever the callbacks ask of their thread (its IRQL, the spin locks and completion
    // routines it runs, whether it may wait) is the worker's.
    SetCurrentThreadRecord(workerRecord);
    RunDueTimersLocked(guard, workerRecord, true);
    SetCurrentThreadRecord(record);
}

void Scheduler::RealBlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block)
{
    ThreadRecord* record = block.thread;
    UseMinimalTimerSlack();
    while (!block.done) {
        if (timerHost == nullptr && !workerRunningTimers && !workerStop && MayHostTimersLocked(record) &&
            OwnsPendingTimerLocked(record, block.deadline)) {
            timerHost = record;
            SetAlarmLocked(kNoDeadline);
        }
        LONGLONG wakeAt = block.deadline;
        const bool hosting = timerHost == record;
        if (hosting) {
            HostDueTimersLocked(guard, record);
            if (block.done) break;
            if (!OwnsPendingTimerLocked(record, kNoDeadline)) {
                GiveBackTimerDutyLocked();
                continue;
            }
            wakeAt = std::min(wakeAt, timers.begin()->first.first);
        }
        if (wakeAt == kNoDeadline) {
            record->wake.wait(guard);
            continue;
        }
        SleepUntilLocked(guard, record, wakeAt, [&] {
            return block.done || (hosting && !timers.empty() && timers.begin()->first.first < wakeAt);
        });
        if (!block.done && block.deadline != kNoDeadline && NowLocked() >= block.deadline) {
            ReadyLocked(&block, STATUS_TIMEOUT);
        }
    }
    if (timerHost == record) GiveBackTimerDutyLocked();
}

}  // namespace ntos::detail
