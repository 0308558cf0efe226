// The machine's clock and its participants. In virtual mode one participant runs at a time: it
// holds the turn until it blocks in a platform wait or leaves, and then hands it to the next
// ready participant, chosen by the machine's seed (the oldest ready one for seed 0). Only when
// nobody holds the turn and nobody is ready does time move, jumping to the earliest deadline (a
// wait's timeout or a timer) and readying everything due at that instant before anyone runs (the
// waits first; the timers of the same instant once those threads block again). So the order in
// which participants run, and with it every result, follows from the seed alone and never from
// the host's scheduler. A thread is ready from the moment something makes it so, under the
// scheduler's lock, not from when it resumes. Which host thread carries a turn is not part of
// the order: when a participant blocks and the clock's worker is the next to run, the blocking
// thread runs the worker's turn itself (as the worker), which saves two thread hand-offs for a
// device completion that wakes the very thread waiting for it. Nor is what a turn runs on: the
// participants that the machine starts itself (system threads, the clock's worker) are fibers,
// all run by one host thread, the carrier, so a turn passed from one of them to another is a
// switch of stacks on that thread, with no system call. Only a hand-off to or from a host thread
// of its own (a test's main thread) wakes a thread. The real clock keeps a host thread for every
// participant and lets them run freely.
//
// A fiber is bound to the carrier for its whole life, so what a host thread keeps for itself
// (thread_local variables, errno, the C library's and the sanitizers' per-thread state) is the
// same before and after any switch; but it is shared by all fibers. The scheduler's own
// per-thread state lives in the ThreadRecord of each participant for that reason.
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
std::atomic<bool> replayable{false};
std::atomic<uint64_t> replaySeed{0};

LONGLONG WallSystemTime()
{
    using namespace std::chrono;
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;
    auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return kUnixEpochAsSystemTime + sinceUnix / 100;
}

[[noreturn]] void ReportDeadlockLocked(Scheduler& scheduler)
{
    std::string report = "virtual-time deadlock: every participant waits and none has a deadline";
    for (auto& [object, blocks] : scheduler.waitersByObject) {
        auto type = static_cast<const DISPATCHER_HEADER*>(object)->Type;
        const char* kind = type == ThreadObject ? "thread" : type == MutantObject ? "mutex" : "event";
        std::string name = type == ThreadObject ? static_cast<const _KTHREAD*>(object)->name : "";
        if (const char* given = ObjectName(object)) name = given;
        for (WaitBlock* block = blocks.head; block != nullptr; block = block->queueNext) {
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
    ThreadRecord* self = scheduler.workerRecord;
    SetCurrentThreadRecord(self);
    std::unique_lock<std::mutex> guard(scheduler.lock);
    if (scheduler.mode == ClockMode::Real) {
        scheduler.RealWorkerLoopLocked(guard, self);
        return nullptr;
    }
    for (;;) {
        if (scheduler.workerStop) break;
        // Due timers make the worker ready; it runs them when its turn comes. A due timer
        // cancelled meanwhile leaves the queue empty, and the worker must still give the turn
        // back.
        scheduler.AwaitLocked(guard, self, [&] {
            return scheduler.workerStop || (scheduler.current == self && !scheduler.workerBorrowed);
        });
        if (scheduler.workerStop) break;
        scheduler.RunDueTimersLocked(guard, self, false);
        if (scheduler.workerStop) break;
        if (scheduler.workerActive) {
            scheduler.workerActive = false;
            if (scheduler.current == self) scheduler.current = nullptr;
            scheduler.MaybeAdvanceLocked();
        }
    }
    return nullptr;
}

// Virtual clock: the worker's fiber.
void WorkerFiberMain(void*)
{
    TimerWorkerMain(nullptr);
    Scheduler& scheduler = TheScheduler();
    Fiber* self;
    {
        std::lock_guard<std::mutex> guard(scheduler.lock);
        self = scheduler.workerRecord->fiber;
        scheduler.workerRecord->fiber = nullptr;
    }
    scheduler.LeaveFiberForGood(self);
}

// Virtual clock: the host thread that runs every fiber. On its own stack it releases the fibers
// that ended and sleeps while no fiber holds the turn; when one does, it switches to it, and
// gets control back when a fiber hands the turn to a host thread of its own, or to nobody. When
// the machine stops it lets the worker's fiber end and goes; fibers still blocked then (a
// machine stopped without its checks) stay as they are, as their threads would.
void* CarrierMain(void*)
{
    pthread_setname_np(pthread_self(), "clock fibers");
    Scheduler& scheduler = TheScheduler();
    AdoptHostThread(&scheduler.carrierContext);
    std::vector<Fiber*> left;
    std::unique_lock<std::mutex> guard(scheduler.lock);
    for (;;) {
        if (!scheduler.leftFibers.empty()) {
            left.swap(scheduler.leftFibers);
            guard.unlock();
            for (Fiber* fiber : left) DestroyFiber(fiber);
            left.clear();
            guard.lock();
            continue;
        }
        Fiber* next = scheduler.RunnableFiberLocked();
        if (next == nullptr && scheduler.workerStop) {
            if (scheduler.workerRecord->fiber == nullptr) break;
            next = scheduler.workerRecord->fiber;
        }
        if (next == nullptr) {
            scheduler.carrierWake.wait(guard);
            continue;
        }
        guard.unlock();
        SwitchFiber(&scheduler.carrierContext, &next->context);
        guard.lock();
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

void Scheduler::EnqueueReadyLocked(ThreadRecord* record)
{
    if (record->ready || record == current) return;
    record->ready = true;
    record->readyNext = nullptr;
    record->readyPrev = readyTail;
    if (readyTail) {
        readyTail->readyNext = record;
    } else {
        readyHead = record;
    }
    readyTail = record;
    readyCount++;
}

ThreadRecord* Scheduler::TakeNextReadyLocked()
{
    ThreadRecord* next = readyHead;
    if (seed != 0 && readyCount > 1) {
        for (size_t steps = DrawLocked() % readyCount; steps > 0; --steps) next = next->readyNext;
    }
    UnlinkReadyLocked(next);
    return next;
}

uint64_t Scheduler::DrawLocked()
{
    // splitmix64, so that every pick follows from the seed alone.
    uint64_t z = (orderState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

bool Scheduler::PreemptionDrawnLocked(ThreadRecord* record)
{
    if (mode != ClockMode::Virtual || !running || seed == 0 || current != record || readyCount == 0) return false;
    // Never inside a timer callback or with a spin lock held: nobody preempts those.
    if (record->irql != PASSIVE_LEVEL || record->spinLocksHeld > 0 || record->completionRoutineDepth > 0) return false;
    return (DrawLocked() & 1) != 0;
}

void Scheduler::MaybePreemptLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record)
{
    if (!PreemptionDrawnLocked(record)) return;
    current = nullptr;
    EnqueueReadyLocked(record);
    MaybeAdvanceLocked();
    AwaitTurnLocked(guard, record);
}

void Scheduler::UnlinkReadyLocked(ThreadRecord* record)
{
    if (record->readyPrev) {
        record->readyPrev->readyNext = record->readyNext;
    } else {
        readyHead = record->readyNext;
    }
    if (record->readyNext) {
        record->readyNext->readyPrev = record->readyPrev;
    } else {
        readyTail = record->readyPrev;
    }
    record->readyNext = record->readyPrev = nullptr;
    record->ready = false;
    readyCount--;
}

void Scheduler::HandOffLocked(ThreadRecord* next)
{
    current = next;
    if (next == workerRecord && inlineHost != nullptr) {
        // The blocking participant runs the worker's turn itself (DispatchFromWaitLocked).
        workerBorrowed = true;
        return;
    }
    WakeLocked(next);
}

void Scheduler::WakeLocked(ThreadRecord* record)
{
    if (record->fiber != nullptr) {
        // From a host thread of its own this wakes the carrier. From a fiber it finds nobody
        // waiting (the carrier is parked in a switch) and costs no system call: the fiber that
        // gives the turn up switches to the next one itself.
        carrierWake.notify_one();
    } else {
        record->wake.notify_one();
    }
}

Fiber* Scheduler::RunnableFiberLocked() const
{
    if (current == nullptr || current->fiber == nullptr) return nullptr;
    if (current == workerRecord && workerBorrowed) return nullptr;  // its turn runs elsewhere
    return current->fiber;
}

void Scheduler::SwitchAwayLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record)
{
    Fiber* next = RunnableFiberLocked();
    if (next == record->fiber) {
        VerifierStop("the scheduler switches '%s' to itself while its turn has not come", record->name.c_str());
    }
    FiberContext* target = next != nullptr ? &next->context : &carrierContext;
    // The lock is the running fiber's: it goes before the switch and is taken again after it,
    // so that no lock is ever held by one fiber and released by another. Meanwhile nothing can
    // take the turn from `next`: only the holder of a turn gives it up.
    guard.unlock();
    SwitchFiber(&record->fiber->context, target);
    guard.lock();
    SetCurrentThreadRecord(record);
}

void Scheduler::LeaveFiberForGood(Fiber* fiber)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        leftFibers.push_back(fiber);
    }
    // Nobody runs the carrier's own stack but this host thread, so it waits there, parked in
    // its switch, until this one arrives.
    LeaveFiber(&fiber->context, &carrierContext);
}

bool Scheduler::RunDueTimersLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* worker, bool borrowed) noexcept
{
    while (!dueTimers.empty()) {
        Timer timer = std::move(dueTimers.front());
        dueTimers.pop_front();
        if (mode == ClockMode::Real) PublishTimeLocked(*this);
        guard.unlock();
        // Timer callbacks stand for the device's interrupt and completion work, which the
        // platform runs at dispatch level.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        timer.callback();
        KeLowerIrql(old);
        guard.lock();
        if (mode != ClockMode::Virtual || dueTimers.empty()) continue;
        if (!borrowed) {
            MaybePreemptLocked(guard, worker);
            if (workerStop) return true;
            continue;
        }
        if (!PreemptionDrawnLocked(worker)) continue;
        // As MaybePreemptLocked, except that the worker's own thread takes the rest of its turn
        // whenever the turn comes back to it, unless this thread is handed it again at once.
        workerBorrowed = false;
        current = nullptr;
        EnqueueReadyLocked(worker);
        return false;
    }
    return true;
}

void Scheduler::DispatchFromWaitLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record) noexcept
{
    if (record == workerRecord) {
        MaybeAdvanceLocked();
        return;
    }
    ThreadRecord* worker = workerRecord;
    for (;;) {
        inlineHost = record;
        MaybeAdvanceLocked();
        inlineHost = nullptr;
        if (!workerBorrowed || workerStop) {
            if (workerBorrowed) {
                // The machine stops: the worker's own thread sees it and leaves.
                workerBorrowed = false;
                WakeLocked(worker);
            }
            return;
        }
        // The worker's turn, on this thread: whatever the callbacks ask of their thread (its
        // IRQL, the spin locks and completion routines it runs) is the worker's.
        SetCurrentThreadRecord(worker);
        const bool finished = RunDueTimersLocked(guard, worker, true);
        SetCurrentThreadRecord(record);
        if (!finished) continue;  // preempted: the turn goes on from the ready list
        workerBorrowed = false;
        workerActive = false;
        if (current == worker) current = nullptr;
    }
}

void Scheduler::JoinLocked(ThreadRecord* record)
{
    record->participant = true;
    record->generation = machineGeneration;
    participants++;
    if (mode == ClockMode::Virtual && running) {
        EnqueueReadyLocked(record);
        MaybeAdvanceLocked();
    }
}

void Scheduler::AwaitTurnLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record)
{
    if (mode != ClockMode::Virtual) return;
    // The worker also goes when the machine stops, even while it waits for a turn.
    AwaitLocked(guard, record, [&] {
        if (record == workerRecord) return workerStop || (current == record && !workerBorrowed);
        return current == record;
    });
}

void Scheduler::LeaveLocked(ThreadRecord* record)
{
    bool counted = record->participant && record->generation == machineGeneration;
    record->participant = false;
    if (!counted) return;
    participants--;
    // A thread that never got its turn (its host thread could not be started) leaves the list.
    if (record->ready) UnlinkReadyLocked(record);
    if (current == record) current = nullptr;
    MaybeAdvanceLocked();
}

void Scheduler::BlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block)
{
    ThreadRecord* record = block.thread;
    record->waiting = &block;
    if (block.object) {
        constexpr size_t kSweepAbove = 1024;
        if (waitersByObject.size() > kSweepAbove && waitersByObject.find(block.object) == waitersByObject.end()) {
            std::erase_if(waitersByObject, [](const auto& entry) { return entry.second.empty(); });
        }
        WaitQueue& queue = waitersByObject[block.object];
        block.queuePrev = queue.tail;
        block.queueNext = nullptr;
        if (queue.tail) {
            queue.tail->queueNext = &block;
        } else {
            queue.head = &block;
        }
        queue.tail = &block;
    }
    if (block.deadline != kNoDeadline) AddDeadlineLocked(block);
    if (mode == ClockMode::Virtual) {
        // The turn goes here, and comes back once the wait is done and the seed's order says so.
        if (current == record) current = nullptr;
        DispatchFromWaitLocked(guard, record);
        AwaitLocked(guard, record, [&] { return block.done && current == record; });
    } else {
        RealBlockLocked(guard, block);
        PublishTimeLocked(*this);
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
            WaitQueue& queue = found->second;
            if (block->queuePrev) {
                block->queuePrev->queueNext = block->queueNext;
            } else if (queue.head == block) {
                queue.head = block->queueNext;
            }
            if (block->queueNext) {
                block->queueNext->queuePrev = block->queuePrev;
            } else if (queue.tail == block) {
                queue.tail = block->queuePrev;
            }
            block->queueNext = block->queuePrev = nullptr;
        }
    }
    if (block->deadline != kNoDeadline) {
        auto [first, last] = deadlines.equal_range(block->deadline);
        for (auto it = first; it != last; ++it) {
            if (it->second == block) {
                auto node = deadlines.extract(it);
                if (spareDeadlineNodes.size() < kSpareDeadlineNodes) spareDeadlineNodes.push_back(std::move(node));
                break;
            }
        }
    }
    if (mode == ClockMode::Virtual && running) {
        EnqueueReadyLocked(block->thread);
        // Readied from outside the machine (a thread that takes no part) while nobody runs.
        MaybeAdvanceLocked();
    } else {
        block->thread->nudged.store(true, std::memory_order_release);
        block->thread->wake.notify_one();
    }
}

void Scheduler::AddDeadlineLocked(WaitBlock& block)
{
    if (spareDeadlineNodes.empty()) {
        deadlines.emplace(block.deadline, &block);
        return;
    }
    // Inserted as emplace would: after the deadlines equal to it, so that waits due at the
    // same instant time out in the order they began.
    auto node = std::move(spareDeadlineNodes.back());
    spareDeadlineNodes.pop_back();
    node.key() = block.deadline;
    node.mapped() = &block;
    deadlines.insert(std::move(node));
}

bool Scheduler::HasWaitersLocked(const void* object) const
{
    auto found = waitersByObject.find(object);
    return found != waitersByObject.end() && !found->second.empty();
}

void Scheduler::MaybeAdvanceLocked()
{
    if (mode != ClockMode::Virtual || !running || current != nullptr || dispatching) return;
    dispatching = true;
    while (current == nullptr) {
        if (readyCount > 0) {
            HandOffLocked(TakeNextReadyLocked());
            break;
        }
        if (participants == 0) break;
        AdvanceClockLocked();
    }
    dispatching = false;
}

void Scheduler::AdvanceClockLocked()
{
    LONGLONG next = kNoDeadline;
    if (!deadlines.empty()) next = deadlines.begin()->first;
    if (!timers.empty()) next = std::min(next, timers.begin()->first.first);
    if (next == kNoDeadline) ReportDeadlockLocked(*this);
    if (next > virtualNow) {
        virtualNow = next;
        PublishTimeLocked(*this);
    }
    // Waits that time out at this instant go first, and the timers due at the same instant run
    // once those threads have blocked again (the dispatcher comes back here at the same time).
    // Running both at once would let the order of a wait's reaction to its time-out and a
    // device completion due at that instant depend on the seed's pick, not on the clock.
    bool timedOut = false;
    while (!deadlines.empty() && deadlines.begin()->first <= virtualNow) {
        ReadyLocked(deadlines.begin()->second, STATUS_TIMEOUT);
        timedOut = true;
    }
    if (timedOut) return;
    bool fired = false;
    while (!timers.empty() && timers.begin()->first.first <= virtualNow) {
        TakeEarliestTimerLocked();
        fired = true;
    }
    if (fired && !workerActive) {
        workerActive = true;
        EnqueueReadyLocked(workerRecord);
    }
}

namespace {
constexpr size_t kSpareTimerNodes = 256;
}

void Scheduler::AddTimerLocked(LONGLONG dueTime, TimerId id, TimerCallback callback, const char* name)
{
    if (spareTimerNodes.empty()) {
        timers.emplace(std::make_pair(dueTime, id), Timer{std::move(callback), name, id});
    } else {
        auto node = std::move(spareTimerNodes.back());
        spareTimerNodes.pop_back();
        node.key() = std::make_pair(dueTime, id);
        node.mapped() = Timer{std::move(callback), name, id};
        timers.insert(std::move(node));
    }
    if (spareDueNodes.empty()) {
        timerDue.emplace(id, dueTime);
    } else {
        auto node = std::move(spareDueNodes.back());
        spareDueNodes.pop_back();
        node.key() = id;
        node.mapped() = dueTime;
        timerDue.insert(std::move(node));
    }
}

void Scheduler::TakeEarliestTimerLocked()
{
    auto node = timers.extract(timers.begin());
    auto due = timerDue.extract(node.mapped().id);
    dueTimers.push_back(std::move(node.mapped()));
    node.mapped() = Timer{};
    if (spareTimerNodes.size() < kSpareTimerNodes) spareTimerNodes.push_back(std::move(node));
    if (!due.empty() && spareDueNodes.size() < kSpareTimerNodes) spareDueNodes.push_back(std::move(due));
}

bool Scheduler::RemoveTimerLocked(TimerId id)
{
    auto due = timerDue.extract(id);
    if (due.empty()) return false;
    auto node = timers.extract(std::make_pair(due.mapped(), id));
    if (!node.empty()) {
        node.mapped() = Timer{};  // what the callback holds goes now
        if (spareTimerNodes.size() < kSpareTimerNodes) spareTimerNodes.push_back(std::move(node));
    }
    if (spareDueNodes.size() < kSpareTimerNodes) spareDueNodes.push_back(std::move(due));
    return true;
}

void SchedulerStart(ClockMode mode, uint64_t seed)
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
        PublishTimeLocked(scheduler);
        scheduler.participants = 0;
        // A machine that ended without its checks may leave threads on the list; they belong
        // to it and never run in this one.
        while (scheduler.readyHead) scheduler.UnlinkReadyLocked(scheduler.readyHead);
        scheduler.current = nullptr;
        scheduler.seed = seed;
        scheduler.orderState = seed;
        scheduler.dispatching = false;
        if (!scheduler.workerRecord) {
            scheduler.workerRecord = new ThreadRecord;
            scheduler.workerRecord->object = new _KTHREAD;
            scheduler.workerRecord->object->Header.Type = ThreadObject;
            scheduler.workerRecord->object->record = scheduler.workerRecord;
        }
        ThreadRecord* worker = scheduler.workerRecord;
        worker->name = worker->object->name = "clock worker";
        worker->timerWorker = true;
        worker->irql = PASSIVE_LEVEL;
        worker->spinLocksHeld = 0;
        worker->completionRoutineDepth = 0;
        std::fill(std::begin(worker->heldLocks), std::end(worker->heldLocks), nullptr);
        worker->mutexesHeld.clear();
        scheduler.waitersByObject.clear();
        scheduler.deadlines.clear();
        scheduler.timers.clear();
        scheduler.timerDue.clear();
        scheduler.dueTimers.clear();
        scheduler.workerActive = false;
        scheduler.workerBorrowed = false;
        scheduler.inlineHost = nullptr;
        scheduler.workerStop = false;
        if (mode == ClockMode::Real) scheduler.RealClockStartLocked();
        scheduler.leftFibers.clear();
        worker->fiber = nullptr;
        scheduler.running = true;
        replaySeed = seed;
        replayable = mode == ClockMode::Virtual;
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
    if (mode == ClockMode::Virtual) {
        Fiber* workerFiber = CreateFiber(WorkerFiberMain, nullptr);
        if (workerFiber == nullptr) VerifierStop("the clock's worker cannot be given a stack");
        {
            std::lock_guard<std::mutex> guard(scheduler.lock);
            scheduler.workerRecord->fiber = workerFiber;
        }
        if (pthread_create(&scheduler.carrier, nullptr, CarrierMain, nullptr) != 0) {
            VerifierStop("the clock's carrier thread cannot be started");
        }
        scheduler.carrierStarted = true;
        return;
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
        if (scheduler.mode == ClockMode::Real) scheduler.RealClockStopLocked();
        scheduler.workerRecord->wake.notify_all();
        scheduler.carrierWake.notify_all();
    }
    if (scheduler.workerStarted) {
        pthread_join(scheduler.worker, nullptr);
        scheduler.workerStarted = false;
    }
    if (scheduler.carrierStarted) {
        pthread_join(scheduler.carrier, nullptr);
        scheduler.carrierStarted = false;
    }
    std::lock_guard<std::mutex> guard(scheduler.lock);
    scheduler.timers.clear();
    scheduler.timerDue.clear();
    scheduler.dueTimers.clear();
    if (scheduler.mode == ClockMode::Real) scheduler.RealClockStoppedLocked();
    scheduler.running = false;
    replayable = false;
}

bool ReplaySeed(uint64_t* seed)
{
    *seed = replaySeed;
    return replayable;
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

TimerId ScheduleTimerAt(LONGLONG dueTime, TimerCallback callback, const char* name)
{
    detail::Scheduler& scheduler = TheScheduler();
    detail::ThreadRecord* record = detail::tlsRecord;  // none is made for this: it takes the lock
    std::lock_guard<std::mutex> guard(scheduler.lock);
    TimerId id = ++scheduler.nextTimerId;
    scheduler.AddTimerLocked(dueTime, id, std::move(callback), name);
    if (scheduler.mode == ClockMode::Real) {
        scheduler.RealTimerAddedLocked(id, dueTime, record);
    } else {
        // Scheduled from outside the machine while every participant waits: it may be due now.
        scheduler.MaybeAdvanceLocked();
    }
    return id;
}

TimerId ScheduleTimerAfter(LONGLONG delay, TimerCallback callback, const char* name)
{
    return ScheduleTimerAt(SystemTime() + std::max<LONGLONG>(delay, 0), std::move(callback), name);
}

bool CancelTimer(TimerId timer)
{
    detail::Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    if (scheduler.RemoveTimerLocked(timer)) return true;
    auto& queue = scheduler.dueTimers;
    auto pending = std::find_if(queue.begin(), queue.end(), [&](const detail::Timer& t) { return t.id == timer; });
    if (pending == queue.end()) return false;
    queue.erase(pending);
    return true;
}

void YieldTurn()
{
    detail::ThreadRecord* record = detail::CurrentThreadRecord();
    detail::Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> guard(scheduler.lock);
    if (scheduler.mode != ClockMode::Virtual || !scheduler.running || scheduler.current != record) {
        guard.unlock();
        sched_yield();
        return;
    }
    if (scheduler.readyCount == 0) return;
    scheduler.current = nullptr;
    scheduler.EnqueueReadyLocked(record);
    scheduler.MaybeAdvanceLocked();
    scheduler.AwaitTurnLocked(guard, record);
}

Participant::Participant(const char* name, ParticipantScope scope)
    : joined_(false), call_(false), hostCall_(scope == ParticipantScope::HostCall)
{
    detail::ThreadRecord* record = detail::CurrentThreadRecord();
    detail::Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> guard(scheduler.lock);
    if (!scheduler.running) return;
    if (scheduler.mode == ClockMode::Real) PublishTimeLocked(scheduler);
    if (record->participant || record->timerWorker) {
        // A host call of a thread that already takes part (the clock's worker holds its turn
        // while it runs callbacks): at its outer edge the thread holds nothing of the host's.
        call_ = true;
        if (hostCall_) record->hostCalls++;
        if (record->callDepth++ == 0) scheduler.MaybePreemptLocked(guard, record);
        return;
    }
    record->name = name;
    record->object->name = name;
    scheduler.JoinLocked(record);
    joined_ = true;
    if (hostCall_) record->hostCalls++;
    scheduler.AwaitTurnLocked(guard, record);
}

Participant::~Participant()
{
    if (!joined_ && !call_) return;
    detail::ThreadRecord* record = detail::CurrentThreadRecord();
    detail::Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> guard(scheduler.lock);
    if (hostCall_) record->hostCalls--;
    if (joined_) {
        scheduler.LeaveLocked(record);
    } else if (call_ && --record->callDepth == 0 && scheduler.running) {
        scheduler.MaybePreemptLocked(guard, record);
    }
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
