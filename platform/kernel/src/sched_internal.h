// The scheduler's own records, shared by the files that implement the clock, the dispatcher
// objects and system threads. Everything here is guarded by Scheduler::lock unless it says
// otherwise.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
    std::condition_variable wake;
    // Thread-local state (touched by the owning thread only)
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    int completionRoutineDepth = 0;  // completion routines running on this thread
    PKSPIN_LOCK heldLocks[8] = {};
    std::vector<PKMUTEX> mutexesHeld;
};

ThreadRecord* CurrentThreadRecord();
void SetCurrentThreadRecord(ThreadRecord* record);

struct Timer {
    std::function<void()> callback;
    const char* name;
    TimerId id;
};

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
    int runnable = 0;

    std::unordered_map<const void*, std::deque<WaitBlock*>> waitersByObject;
    std::multimap<LONGLONG, WaitBlock*> deadlines;
    std::vector<ThreadRecord*> threads;  // every record with a live host thread
    std::vector<PKTHREAD> systemThreads; // system thread objects not yet destroyed

    std::map<std::pair<LONGLONG, TimerId>, Timer> timers;
    std::unordered_map<TimerId, LONGLONG> timerDue;
    TimerId nextTimerId = 0;
    std::deque<Timer> dueTimers;
    bool workerActive = false;
    bool workerStop = false;
    std::condition_variable workerWake;
    pthread_t worker{};
    bool workerStarted = false;

    LONGLONG NowLocked() const;
    // Blocks the calling thread in `block` until it is done; the caller holds `guard`.
    void BlockLocked(std::unique_lock<std::mutex>& guard, WaitBlock& block);
    // Marks a waiter ready: removes it from every queue, counts it runnable and wakes it.
    void ReadyLocked(WaitBlock* block, NTSTATUS result);
    // Called whenever the runnable count may have dropped to zero.
    void MaybeAdvanceLocked();
    void JoinLocked(ThreadRecord* record);
    void LeaveLocked(ThreadRecord* record);
};

Scheduler& TheScheduler();

}  // namespace ntos::detail

// The thread dispatcher object. A system thread's object lives until its handle is closed and
// every reference is dropped; a host thread's lives as long as the host thread.
struct _KTHREAD {
    DISPATCHER_HEADER Header{};
    std::atomic<long> references{1};
    ntos::detail::ThreadRecord* record = nullptr;
    bool systemThread = false;
    bool terminated = false;
    pthread_t host{};
    bool hostJoinable = false;
    PKSTART_ROUTINE startRoutine = nullptr;
    PVOID startContext = nullptr;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    std::string name;
};
