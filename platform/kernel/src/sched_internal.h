// The scheduler's own records, shared by the files that implement the clock, the dispatcher
// objects and system threads. Everything here is guarded by Scheduler::lock unless it says
// otherwise.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fiber.h"
#include "scheduler.h"

namespace ntos::detail {

constexpr LONGLONG kNoDeadline = INT64_MAX;

struct ThreadRecord;

// One thread blocked in a platform wait: on an object, on a deadline, or on both.
struct WaitBlock {
    ThreadRecord* thread = nullptr;
    void* object = nullptr;  // null for a delay
    LONGLONG deadline = kNoDeadline;
    bool done = false;
    NTSTATUS result = STATUS_SUCCESS;
    const char* call = "";
    // Its place among the waiters of `object`, oldest first.
    WaitBlock* queueNext = nullptr;
    WaitBlock* queuePrev = nullptr;
};

// The waiters of one object in arrival order, linked through their wait blocks, so that a wait
// allocates nothing.
struct WaitQueue {
    WaitBlock* head = nullptr;
    WaitBlock* tail = nullptr;
    bool empty() const { return head == nullptr; }
};

// Per host thread that touches the machine. The IRQL and the spin locks held belong to the
// thread alone and need no lock; the rest is the scheduler's.
struct ThreadRecord {
    std::string name;
    PKTHREAD object = nullptr;      // the thread's dispatcher object
    bool participant = false;       // counted in the machine's participants
    uint64_t generation = 0;        // the machine it joined, so a stale record never miscounts
    bool timerWorker = false;       // the clock's worker thread
    WaitBlock* waiting = nullptr;   // the wait it is blocked in, if any
    // Virtual clock: a participant that may run but waits for its turn is on the ready list.
    ThreadRecord* readyNext = nullptr;
    ThreadRecord* readyPrev = nullptr;
    bool ready = false;
    int callDepth = 0;              // host calls (Participant scopes that joined nothing) under way
    std::condition_variable wake;   // its wait is done, or (virtual clock) its turn has come
    // Real clock: set with every notify of `wake`, for the last microseconds of a wait, which
    // are spun without the lock; cleared by the thread itself before it sleeps.
    std::atomic<bool> nudged{false};
    TimerId lastTimerScheduled = 0;  // real clock: the timer this thread scheduled last
    int hostCalls = 0;               // Participant scopes (host calls) the thread is inside
    // Virtual clock: the fiber that system threads and the clock's worker run on (owned by the
    // scheduler's carrier, which releases it once it has left). Null for a host thread of its own.
    Fiber* fiber = nullptr;
    // Thread-local state (touched by the owning thread only)
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    int completionRoutineDepth = 0;  // completion routines running on this thread
    PKSPIN_LOCK heldLocks[8] = {};
    std::vector<PKMUTEX> mutexesHeld;
};

struct Timer {
    TimerCallback callback;
    const char* name = "";
    TimerId id = 0;
};

// The timers due now, in the order they run: a queue over a vector that keeps its capacity, so
// a timer passing through it costs no allocation (the queue is empty between instants).
class DueTimerQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    Timer& front() { return items_[head_]; }
    void pop_front()
    {
        items_[head_] = Timer{};  // what its callback holds goes now
        if (++head_ == items_.size()) clear();
    }
    void push_back(Timer&& timer)
    {
        // A queue that never empties gives back the places already run.
        if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(timer));
    }
    std::vector<Timer>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<Timer>::iterator end() { return items_.end(); }
    void erase(std::vector<Timer>::iterator at)
    {
        items_.erase(at);
        if (empty()) clear();
    }
    void clear()
    {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<Timer> items_;
    size_t head_ = 0;
};

ThreadRecord* CurrentThreadRecord();
void SetCurrentThreadRecord(ThreadRecord* record);


class Scheduler {
public:
    std::mutex lock;
    ClockMode mode = ClockMode::Virtual;
    bool running = false;
    LONGLONG virtualNow = kVirtualEpoch;
    LONGLONG bootTime = kVirtualEpoch;
    std::chrono::steady_clock::time_point realStart;
    LONGLONG realBase = 0;

    int participants = 0;

    // The virtual clock runs one participant at a time. `current` holds the turn and gives it
    // up only in a platform wait or when it leaves the machine; the others that may run wait on
    // the ready list in the order they became ready. The next to run is the list's first for
    // seed 0 and a pick drawn from the seed otherwise, so the interleaving is a function of the
    // seed alone, and the clock moves only while nobody holds the turn and nobody is ready.
    // The real clock lets its threads run freely and uses none of this.
    ThreadRecord* current = nullptr;
    ThreadRecord* readyHead = nullptr;
    ThreadRecord* readyTail = nullptr;
    size_t readyCount = 0;
    uint64_t seed = 0;
    uint64_t orderState = 0;   // the pick's generator, drawn from `seed`
    bool dispatching = false;  // inside DispatchLocked (moving the clock readies waiters)
    ThreadRecord* workerRecord = nullptr;  // the clock worker's record, owned by the scheduler

    // An object's entry stays when its last waiter goes, so that the next wait on it allocates
    // nothing; empty entries are swept once there are many (objects come and go).
    std::unordered_map<const void*, WaitQueue> waitersByObject;
    std::vector<WaitBlock*> wakeScratch;  // WakeWaitersLocked's copy of a queue, kept for its capacity
    std::multimap<LONGLONG, WaitBlock*> deadlines;
    // The nodes of deadlines that were met or ended, kept for the next waits, so that a wait
    // with a timeout costs no allocation.
    static constexpr size_t kSpareDeadlineNodes = 256;
    std::vector<std::multimap<LONGLONG, WaitBlock*>::node_type> spareDeadlineNodes;
    std::vector<ThreadRecord*> threads;  // every record with a live host thread
    std::vector<PKTHREAD> systemThreads; // system thread objects not yet destroyed

    std::map<std::pair<LONGLONG, TimerId>, Timer> timers;
    std::unordered_map<TimerId, LONGLONG> timerDue;
    // The nodes of timers that ran or were cancelled, kept (empty) for the next ones, so that a
    // timer costs no allocation of the scheduler's own.
    std::vector<std::map<std::pair<LONGLONG, TimerId>, Timer>::node_type> spareTimerNodes;
    std::vector<std::unordered_map<TimerId, LONGLONG>::node_type> spareDueNodes;
    TimerId nextTimerId = 0;
    DueTimerQueue dueTimers;
    bool workerActive = false;  // virtual clock: the worker is ready or holds the turn
    // Virtual clock: a participant that gives up its turn in a wait, while the clock's worker is
    // the next to run, runs the worker's turn (its due timers) on its own thread, under the
    // worker's record, instead of waking the worker and sleeping: a timer that completes the wait
    // then costs no thread hand-off. The order of turns and every draw from the seed stay as
    // they are; only the host thread that carries the worker's turn changes. `inlineHost` is
    // that participant while it dispatches; `workerBorrowed` says the worker's turn is being run
    // there, and the worker's own thread must sleep through it.
    ThreadRecord* inlineHost = nullptr;
    bool workerBorrowed = false;
    bool workerStop = false;
    pthread_t worker{};
    bool workerStarted = false;

    // The real clock (real_clock.cpp). The worker sleeps on an alarm (a timer file descriptor)
    // set to the earliest timer, so a new timer moves the alarm without waking the worker. A
    // thread that blocks while a timer it scheduled is pending takes the duty of running the due
    // timers (`timerHost`) until that timer has run, and the worker's alarm is off meanwhile:
    // only one thread runs timer callbacks at a time.
    int alarmFd = -1;
    LONGLONG alarmSetFor = kNoDeadline;  // the timer the alarm is set for; kNoDeadline: off
    std::chrono::steady_clock::time_point alarmRings;  // when it rings (early by the wake latency)
    bool alarmLearns = false;            // its ring measures how late the host wakes a sleeper
    ThreadRecord* timerHost = nullptr;   // a waiter that runs the due timers in the worker's stead
    bool workerRunningTimers = false;    // the worker is in its callbacks and looks again after
    // How late the host wakes a thread that sleeps to a near deadline: such sleeps end this much
    // early and spin the rest. Learned from the wakes themselves; kept from machine to machine.
    std::chrono::nanoseconds wakeLatency{10000};
    // Virtual clock: the participants that the machine starts itself (system threads and the
    // clock's worker) are fibers, and one host thread, the carrier, runs them all. A fiber that
    // gives up its turn to another fiber switches to it directly; one that gives it to a host
    // thread of its own (a test's main thread) wakes that thread and switches to the carrier's
    // own stack, where the carrier sleeps until the turn comes back to a fiber. So a turn
    // passed between fibers costs no system call, and the order of turns is the scheduler's as
    // before: only what carries them changes.
    pthread_t carrier{};
    bool carrierStarted = false;
    FiberContext carrierContext;         // the carrier's own stack (touched on the carrier only)
    std::condition_variable carrierWake;  // a fiber was handed the turn, or the machine stops
    std::vector<Fiber*> leftFibers;      // fibers that ended; the carrier releases their stacks

    LONGLONG NowLocked() const;
    // Blocks the calling thread in `block` until it is done; the caller holds `guard`.
    void BlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block);
    // Marks a waiter ready: removes it from every queue and wakes it (virtual clock: puts it on
    // the ready list, to resume when its turn comes).
    void ReadyLocked(WaitBlock* block, NTSTATUS result);
    bool HasWaitersLocked(const void* object) const;
    void AddDeadlineLocked(WaitBlock& block);
    // Called whenever the turn may have been given up (virtual clock): hands it to the next
    // ready participant, moving the clock first when none is ready.
    void MaybeAdvanceLocked();
    // Counts `record` in; on the virtual clock it joins the ready list. AwaitTurnLocked then
    // blocks its own thread until the turn is its (at once on the real clock).
    void JoinLocked(ThreadRecord* record);
    void AwaitTurnLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record);
    void LeaveLocked(ThreadRecord* record);

    void EnqueueReadyLocked(ThreadRecord* record);
    ThreadRecord* TakeNextReadyLocked();
    uint64_t DrawLocked();  // the next number of the seed's sequence
    // At a point where the caller holds nothing another participant could need (between two
    // timer callbacks, at the edge of a host call), a seed other than 0 may let the ready
    // participants go first, as a preempting kernel would: a coin drawn from the seed decides.
    void MaybePreemptLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record);
    // The coin of MaybePreemptLocked: true when `record` is to give its turn to the ready ones.
    bool PreemptionDrawnLocked(ThreadRecord* record);
    // Hands the turn on from a participant that blocks; runs the worker's turn on this thread
    // when the worker is the next to run (see `inlineHost`), until someone else holds the turn.
    // An exception out of a callback ends the process, on whichever thread the turn runs.
    void DispatchFromWaitLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record) noexcept;
    // Runs the due timers one by one at dispatch level, the lock released around each callback;
    // between two, the seed may preempt. False when the worker gave up its turn to a preemption
    // (the rest of the due timers wait for its next turn).
    bool RunDueTimersLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* worker, bool borrowed) noexcept;
    void UnlinkReadyLocked(ThreadRecord* record);
    // Moves the clock to the earliest deadline and readies what is due there.
    void AdvanceClockLocked();
    void AddTimerLocked(LONGLONG dueTime, TimerId id, TimerCallback callback, const char* name);
    // The earliest timer moves to the due queue.
    void TakeEarliestTimerLocked();
    // A timer not yet due leaves; false when there is none of that id.
    bool RemoveTimerLocked(TimerId id);
    // The one place a turn passes: `next` holds it from here and its thread is woken.
    void HandOffLocked(ThreadRecord* next);

    // The real clock (real_clock.cpp).
    void RealClockStartLocked();
    void RealClockStopLocked();   // wakes the worker to see workerStop
    void RealClockStoppedLocked();  // after the worker has gone
    void RealWorkerLoopLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* self);
    void RealBlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block);
    // A timer was added by `scheduler` (null when it has no record): the one that sleeps to the
    // earliest timer hears of it if it is the new earliest.
    void RealTimerAddedLocked(TimerId id, LONGLONG dueTime, ThreadRecord* scheduler);
    bool MayHostTimersLocked(const ThreadRecord* record) const;
    bool OwnsPendingTimerLocked(const ThreadRecord* record, LONGLONG before) const;
    void SetAlarmLocked(LONGLONG dueTime);
    void RingAlarmNowLocked();
    void GiveBackTimerDutyLocked();
    // Runs the timers due now on the calling waiter's thread, as the worker.
    void HostDueTimersLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record);
    // Sleeps on `record->wake` until `deadline` (system time) or until `woken` holds; a near
    // deadline ends precisely (an early wake, then a spin).
    template <typename Woken>
    void SleepUntilLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record, LONGLONG deadline, Woken woken);
    void LearnWakeLatencyLocked(std::chrono::nanoseconds late);
    // Wakes what runs `record`: its own host thread, or the carrier for a fiber.
    void WakeLocked(ThreadRecord* record);
    // Blocks `record`, which runs on the calling thread, until `turnCame` holds. A host thread
    // of its own sleeps on its condition; a fiber switches to the fiber that holds the turn, or
    // to the carrier's own stack when a host thread holds it or nobody does.
    template <class Condition>
    void AwaitLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record, Condition turnCame)
    {
        if (record->fiber == nullptr) {
            record->wake.wait(guard, turnCame);
            return;
        }
        while (!turnCame()) SwitchAwayLocked(guard, record);
    }
    void SwitchAwayLocked(std::unique_lock<std::mutex>& guard, ThreadRecord* record);
    // The fiber that holds the turn and may run now, if any.
    Fiber* RunnableFiberLocked() const;
    // The end of a fiber's participant: it switches to the carrier for good, which releases it.
    [[noreturn]] void LeaveFiberForGood(Fiber* fiber);
};

Scheduler& TheScheduler();

// Writes the clock's time into the shared user data page (ntos::SharedUserDataPage).
void PublishTimeLocked(const Scheduler& scheduler);

}  // namespace ntos::detail

// The thread dispatcher object. A system thread's object lives until its handle is closed and
// every reference is dropped; a host thread's lives as long as the host thread.
struct _KTHREAD {
    DISPATCHER_HEADER Header{};
    std::atomic<long> references{1};
    ntos::detail::ThreadRecord* record = nullptr;
    bool systemThread = false;
    bool driverThread = false;  // made by PsCreateSystemThread: its start routine is a driver's
    bool terminated = false;
    pthread_t host{};
    bool hostJoinable = false;
    PKSTART_ROUTINE startRoutine = nullptr;
    PVOID startContext = nullptr;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    std::string name;
};
