// The machine's clock and its participants. In virtual mode time moves only when every
// participant is blocked in a platform wait, and then jumps to the earliest deadline (a wait's
// timeout or a timer), waking everything due at that instant under the scheduler's lock before
// any thread can look at the clock again (the waits first; the timers of the same instant once
// those threads block again). A thread counts as runnable from the moment something
// makes it ready, not from when it resumes, so the clock can never jump while work is pending.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sched_internal.h"

namespace ntos::detail {
namespace {

// Host threads that touch the machine get a record on first use; system threads get theirs
// from PsCreateSystemThread before they start.
thread_local ThreadRecord* tlsRecord = nullptr;

struct HostThreadRecord {
    ThreadRecord* record = nullptr;
    ~HostThreadRecord()
    {
        if (!record) return;
        Scheduler& scheduler = TheScheduler();
        {
            std::lock_guard<std::mutex> guard(scheduler.lock);
            auto& threads = scheduler.threads;
            threads.erase(std::remove(threads.begin(), threads.end(), record), threads.end());
            if (record->participant) scheduler.LeaveLocked(record);
        }
        delete record->object;
        delete record;
    }
};
thread_local HostThreadRecord tlsHostRecord;

std::atomic<unsigned> hostThreadCount{0};
uint64_t machineGeneration = 0;

LONGLONG WallSystemTime()
{
    using namespace std::chrono;
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;
    auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return kUnixEpochAsSystemTime + sinceUnix / 100;
}

std::chrono::steady_clock::time_point RealDeadline(const Scheduler& scheduler, LONGLONG systemTime)
{
    LONGLONG offset = systemTime - scheduler.realBase;
    if (offset > LONGLONG(24) * 3600 * kTicksPerSecond) offset = LONGLONG(24) * 3600 * kTicksPerSecond;
    return scheduler.realStart + std::chrono::nanoseconds(offset * 100);
}

[[noreturn]] void ReportDeadlockLocked(Scheduler& scheduler)
{
    std::string report = "virtual-time deadlock: every participant waits and none has a deadline";
    for (auto& [object, blocks] : scheduler.waitersByObject) {
        auto type = static_cast<const DISPATCHER_HEADER*>(object)->Type;
        const char* kind = type == ThreadObject ? "thread" : type == MutantObject ? "mutex" : "event";
        std::string name = type == ThreadObject ? static_cast<const _KTHREAD*>(object)->name : "";
        if (const char* given = ObjectName(object)) name = given;
        for (WaitBlock* block : blocks) {
            char line[320];
            std::snprintf(line, sizeof line, "\n  thread '%s' waits in %s on %s %p '%s'", block->thread->name.c_str(),
                          block->call, kind, object, name.empty() ? "(unnamed)" : name.c_str());
            report += line;
        }
    }
    VerifierStop("%s", report.c_str());
}

void* TimerWorkerMain(void*)
{
    Scheduler& scheduler = TheScheduler();
    ThreadRecord* self = CurrentThreadRecord();
    self->name = "clock worker";
    self->timerWorker = true;
    std::unique_lock<std::mutex> guard(scheduler.lock);
    for (;;) {
        if (scheduler.workerStop) break;
        if (scheduler.mode == ClockMode::Virtual) {
            // workerActive too: a due timer cancelled before the worker woke leaves the queue
            // empty, and the worker must still give back the turn the clock lent it.
            scheduler.workerWake.wait(guard, [&] {
                return scheduler.workerStop || !scheduler.dueTimers.empty() || scheduler.workerActive;
            });
        } else if (scheduler.dueTimers.empty()) {
            if (scheduler.timers.empty()) {
                scheduler.workerWake.wait(guard);
            } else {
                scheduler.workerWake.wait_until(guard, RealDeadline(scheduler, scheduler.timers.begin()->first.first));
            }
            LONGLONG now = scheduler.NowLocked();
            while (!scheduler.timers.empty() && scheduler.timers.begin()->first.first <= now) {
                auto entry = scheduler.timers.begin();
                scheduler.timerDue.erase(entry->second.id);
                scheduler.dueTimers.push_back(std::move(entry->second));
                scheduler.timers.erase(entry);
            }
        }
        if (scheduler.workerStop) break;
        while (!scheduler.dueTimers.empty()) {
            Timer timer = std::move(scheduler.dueTimers.front());
            scheduler.dueTimers.pop_front();
            guard.unlock();
            // Timer callbacks stand for the device's interrupt and completion work, which the
            // platform runs at dispatch level.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            timer.callback();
            KeLowerIrql(old);
            guard.lock();
        }
        if (scheduler.mode == ClockMode::Virtual && scheduler.workerActive) {
            scheduler.workerActive = false;
            scheduler.runnable--;
            scheduler.MaybeAdvanceLocked();
        }
    }
    return nullptr;
}

}  // namespace

Scheduler& TheScheduler()
{
    static Scheduler* scheduler = new Scheduler;  // never destroyed: host threads may outlive main
    return *scheduler;
}

ThreadRecord* CurrentThreadRecord()
{
    if (tlsRecord) return tlsRecord;
    auto* record = new ThreadRecord;
    record->name = "host thread " + std::to_string(++hostThreadCount);
    record->object = new _KTHREAD;
    record->object->Header.Type = ThreadObject;
    record->object->record = record;
    record->object->name = record->name;
    tlsRecord = record;
    tlsHostRecord.record = record;
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    scheduler.threads.push_back(record);
    return record;
}

void SetCurrentThreadRecord(ThreadRecord* record) { tlsRecord = record; }

LONGLONG Scheduler::NowLocked() const
{
    if (mode == ClockMode::Virtual) return virtualNow;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realStart);
    return realBase + elapsed.count() / 100;
}

void Scheduler::JoinLocked(ThreadRecord* record)
{
    record->participant = true;
    record->generation = machineGeneration;
    participants++;
    runnable++;
}

void Scheduler::LeaveLocked(ThreadRecord* record)
{
    bool counted = record->participant && record->generation == machineGeneration;
    record->participant = false;
    if (!counted) return;
    participants--;
    runnable--;
    MaybeAdvanceLocked();
}

void Scheduler::BlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block)
{
    ThreadRecord* record = block.thread;
    record->waiting = &block;
    if (block.object) waitersByObject[block.object].push_back(&block);
    if (block.deadline != kNoDeadline) deadlines.emplace(block.deadline, &block);
    runnable--;
    if (mode == ClockMode::Virtual) {
        MaybeAdvanceLocked();
        record->wake.wait(guard, [&] { return block.done; });
    } else {
        while (!block.done) {
            if (block.deadline == kNoDeadline) {
                record->wake.wait(guard);
            } else if (record->wake.wait_until(guard, RealDeadline(*this, block.deadline)) ==
                           std::cv_status::timeout &&
                       !block.done && NowLocked() >= block.deadline) {
                ReadyLocked(&block, STATUS_TIMEOUT);
            }
        }
    }
    record->waiting = nullptr;
}

void Scheduler::ReadyLocked(WaitBlock* block, NTSTATUS result)
{
    if (block->done) return;
    block->done = true;
    block->result = result;
    if (block->object) {
        auto found = waitersByObject.find(block->object);
        if (found != waitersByObject.end()) {
            auto& queue = found->second;
            queue.erase(std::remove(queue.begin(), queue.end(), block), queue.end());
            if (queue.empty()) waitersByObject.erase(found);
        }
    }
    if (block->deadline != kNoDeadline) {
        auto [first, last] = deadlines.equal_range(block->deadline);
        for (auto it = first; it != last; ++it) {
            if (it->second == block) {
                deadlines.erase(it);
                break;
            }
        }
    }
    runnable++;
    block->thread->wake.notify_one();
}

void Scheduler::MaybeAdvanceLocked()
{
    if (mode != ClockMode::Virtual || !running) return;
    while (runnable == 0 && participants > 0) {
        LONGLONG next = kNoDeadline;
        if (!deadlines.empty()) next = deadlines.begin()->first;
        if (!timers.empty()) next = std::min(next, timers.begin()->first.first);
        if (next == kNoDeadline) ReportDeadlockLocked(*this);
        if (next > virtualNow) virtualNow = next;
        // Waits that time out at this instant go first, and the timers due at the same instant
        // run once those threads have blocked again (the loop comes back here at the same time).
        // Running both at once would let a wait's reaction to its time-out race a device
        // completion due at that instant, and the outcome would differ from run to run.
        bool timedOut = false;
        while (!deadlines.empty() && deadlines.begin()->first <= virtualNow) {
            ReadyLocked(deadlines.begin()->second, STATUS_TIMEOUT);
            timedOut = true;
        }
        if (timedOut) break;
        bool fired = false;
        while (!timers.empty() && timers.begin()->first.first <= virtualNow) {
            auto entry = timers.begin();
            timerDue.erase(entry->second.id);
            dueTimers.push_back(std::move(entry->second));
            timers.erase(entry);
            fired = true;
        }
        if (fired && !workerActive) {
            workerActive = true;
            runnable++;
            workerWake.notify_one();
        }
    }
}

void SchedulerStart(ClockMode mode)
{
    Scheduler& scheduler = TheScheduler();
    ThreadRecord* self = CurrentThreadRecord();
    {
        std::lock_guard<std::mutex> guard(scheduler.lock);
        if (scheduler.running) VerifierStop("a machine is already running; only one may run at a time");
        ResetHandles();
        machineGeneration++;
        scheduler.mode = mode;
        scheduler.realStart = std::chrono::steady_clock::now();
        scheduler.realBase = WallSystemTime();
        scheduler.virtualNow = kVirtualEpoch;
        scheduler.bootTime = mode == ClockMode::Virtual ? kVirtualEpoch : scheduler.realBase;
        scheduler.participants = 0;
        scheduler.runnable = 0;
        scheduler.waitersByObject.clear();
        scheduler.deadlines.clear();
        scheduler.timers.clear();
        scheduler.timerDue.clear();
        scheduler.dueTimers.clear();
        scheduler.workerActive = false;
        scheduler.workerStop = false;
        scheduler.running = true;
        for (ThreadRecord* record : scheduler.threads) record->participant = false;
        // The starting thread begins the machine holding nothing: whatever a run that ended
        // early (a failed assertion) left on it names locks and mutexes of that run, which may
        // be gone, and would make this run's first wait or acquisition a false stop.
        self->irql = PASSIVE_LEVEL;
        self->spinLocksHeld = 0;
        self->completionRoutineDepth = 0;
        std::fill(std::begin(self->heldLocks), std::end(self->heldLocks), nullptr);
        self->mutexesHeld.clear();
    }
    if (pthread_create(&scheduler.worker, nullptr, TimerWorkerMain, nullptr) != 0) {
        VerifierStop("the clock's worker thread cannot be started");
    }
    scheduler.workerStarted = true;
}

void SchedulerStop(bool check)
{
    Scheduler& scheduler = TheScheduler();
    {
        std::lock_guard<std::mutex> guard(scheduler.lock);
        // Unchecked, a leftover thread object stays (as does a still running thread): its
        // record belongs to an old machine, so it never counts in the next one.
        for (PKTHREAD thread : scheduler.systemThreads) {
            if (check && !thread->terminated) {
                VerifierStop("system thread '%s' is still running at machine shutdown", thread->name.c_str());
            }
            if (check) {
                VerifierStop("system thread '%s' ended but its handle or a reference to it was never released",
                             thread->name.c_str());
            }
        }
        scheduler.workerStop = true;
        scheduler.workerWake.notify_all();
    }
    if (scheduler.workerStarted) {
        pthread_join(scheduler.worker, nullptr);
        scheduler.workerStarted = false;
    }
    std::lock_guard<std::mutex> guard(scheduler.lock);
    scheduler.timers.clear();
    scheduler.timerDue.clear();
    scheduler.dueTimers.clear();
    scheduler.running = false;
}

}  // namespace ntos::detail

namespace ntos {

using detail::TheScheduler;

ClockMode CurrentClockMode()
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    return TheScheduler().mode;
}

LONGLONG SystemTime()
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    return TheScheduler().NowLocked();
}

LONGLONG ElapsedSinceBoot()
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    return TheScheduler().NowLocked() - TheScheduler().bootTime;
}

TimerId ScheduleTimerAt(LONGLONG dueTime, std::function<void()> callback, const char* name)
{
    detail::Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    TimerId id = ++scheduler.nextTimerId;
    scheduler.timers.emplace(std::make_pair(dueTime, id), detail::Timer{std::move(callback), name, id});
    scheduler.timerDue.emplace(id, dueTime);
    if (scheduler.mode == ClockMode::Real) {
        scheduler.workerWake.notify_all();
    } else {
        // Scheduled from outside the machine while every participant waits: it may be due now.
        scheduler.MaybeAdvanceLocked();
    }
    return id;
}

TimerId ScheduleTimerAfter(LONGLONG delay, std::function<void()> callback, const char* name)
{
    return ScheduleTimerAt(SystemTime() + std::max<LONGLONG>(delay, 0), std::move(callback), name);
}

bool CancelTimer(TimerId timer)
{
    detail::Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    auto due = scheduler.timerDue.find(timer);
    if (due != scheduler.timerDue.end()) {
        scheduler.timers.erase(std::make_pair(due->second, timer));
        scheduler.timerDue.erase(due);
        return true;
    }
    auto& queue = scheduler.dueTimers;
    auto pending = std::find_if(queue.begin(), queue.end(), [&](const detail::Timer& t) { return t.id == timer; });
    if (pending == queue.end()) return false;
    queue.erase(pending);
    return true;
}

Participant::Participant(const char* name) : joined_(false)
{
    detail::ThreadRecord* record = detail::CurrentThreadRecord();
    detail::Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    if (!scheduler.running || record->participant) return;
    record->name = name;
    record->object->name = name;
    scheduler.JoinLocked(record);
    joined_ = true;
}

Participant::~Participant()
{
    if (!joined_) return;
    detail::ThreadRecord* record = detail::CurrentThreadRecord();
    detail::Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    scheduler.LeaveLocked(record);
}

namespace {
std::mutex namesLock;
std::unordered_map<const void*, const char*>& Names()
{
    static auto* names = new std::unordered_map<const void*, const char*>;
    return *names;
}
}  // namespace

void NameObject(const void* object, const char* name)
{
    std::lock_guard<std::mutex> guard(namesLock);
    if (name) {
        Names()[object] = name;
    } else {
        Names().erase(object);
    }
}

const char* ObjectName(const void* object)
{
    std::lock_guard<std::mutex> guard(namesLock);
    auto found = Names().find(object);
    if (found != Names().end()) return found->second;
    return nullptr;
}

}  // namespace ntos
