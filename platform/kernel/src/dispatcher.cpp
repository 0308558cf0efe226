// Dispatcher objects (events, mutexes, thread objects) and the waits on them. Signal state and
// waiter queues change only under the scheduler's lock, and whoever satisfies a waiter also
// consumes the object for it (a synchronization event's reset, a mutex's ownership), so a woken
// thread never has to race for what woke it.
#include <algorithm>

#include "sched_internal.h"

using ntos::detail::CurrentThreadRecord;
using ntos::detail::kNoDeadline;
using ntos::detail::Scheduler;
using ntos::detail::TheScheduler;
using ntos::detail::ThreadRecord;
using ntos::detail::WaitBlock;

namespace {

// Substitutes a placeholder for a missing name so the result can go straight to a %s in a verifier
// message, where a null pointer would be undefined behaviour.
const char* DescribeObject(const void* object)
{
    const char* name = ntos::ObjectName(object);
    return name ? name : "(unnamed)";
}

// Only tests whether a wait by this thread would succeed now and changes nothing. A caller that
// gets true must call ConsumeLocked before it gives up the lock, or a second thread could pass on
// the same signal.
bool SatisfiedLocked(void* object, ThreadRecord* record)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type == MutantObject) {
        // The owner passes even when the count is 0 or below, which is what lets a thread acquire
        // a mutex it already holds.
        return header->SignalState > 0 || static_cast<PKMUTEX>(object)->OwnerThread == record->object;
    }
    return header->SignalState > 0;
}

// Enforces one acquisition order to rule out deadlocks: a thread holding a mutex of level 3 may
// take one of level 3 or 5, but taking one of level 2 stops the machine. Equal levels pass because
// the comparison is strict.
void CheckMutexLevel(PKMUTEX mutex, ThreadRecord* record)
{
    for (PKMUTEX held : record->mutexesHeld) {
        if (held != mutex && held->Level > mutex->Level) {
            ntos::VerifierStop("mutex %s (level %u) acquired by thread '%s' while it holds mutex %s of level %u",
                               DescribeObject(mutex), mutex->Level, record->name.c_str(), DescribeObject(held),
                               held->Level);
        }
    }
}

// Takes what satisfying the wait takes: a synchronization event resets, a mutex is owned.
void ConsumeLocked(void* object, ThreadRecord* record)
{
    // The cast relies on each dispatcher object starting with its DISPATCHER_HEADER.
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    switch (header->Type) {
    case EventSynchronizationObject:
        header->SignalState = 0;
        break;
    case MutantObject: {
        auto* mutex = static_cast<PKMUTEX>(object);
        // This test has to come before OwnerThread is overwritten. It limits the level check and
        // the mutexesHeld entry to the first acquisition, so a mutex acquired three times is still
        // listed once and KeReleaseMutex can drop it in one step.
        if (mutex->OwnerThread != record->object) {
            CheckMutexLevel(mutex, record);
            record->mutexesHeld.push_back(mutex);
        }
        mutex->OwnerThread = record->object;
        // The count is 1 when free, 0 when held once and -1 when held twice. Each acquisition
        // needs its own KeReleaseMutex to climb back to 1.
        header->SignalState--;
        break;
    }
    // Notification events and thread objects stay signalled, so one signal can satisfy any number
    // of waits.
    default:
        break;
    }
}

// Satisfies waiters of a signalled object in arrival order for as long as it stays signalled.
// It walks a copy of the queue as it stood, since readying one may ready others (a clock
// readied from outside the machine moves on).
void WakeWaitersLocked(Scheduler& scheduler, void* object)
{
    auto found = scheduler.waitersByObject.find(object);
    if (found == scheduler.waitersByObject.end() || found->second.empty()) return;
    std::vector<WaitBlock*> waiters;
    waiters.swap(scheduler.wakeScratch);
    waiters.clear();
    for (WaitBlock* block = found->second.head; block != nullptr; block = block->queueNext) waiters.push_back(block);
    for (WaitBlock* block : waiters) {
        if (!SatisfiedLocked(object, block->thread)) break;
        ConsumeLocked(object, block->thread);
        scheduler.ReadyLocked(block, STATUS_SUCCESS);
    }
    if (waiters.capacity() > scheduler.wakeScratch.capacity()) waiters.swap(scheduler.wakeScratch);
}

// Turns a wait timeout into an absolute time. Null means no deadline, a positive value is already
// absolute, and zero or a negative value counts from now: with now at 1000, -300 gives 1300 and 0
// gives 1000, which callers treat as expired.
LONGLONG DeadlineFrom(const Scheduler& scheduler, const LARGE_INTEGER* timeout)
{
    if (!timeout) return kNoDeadline;
    LONGLONG value = timeout->QuadPart;
    if (value > 0) return value;
    LONGLONG now = scheduler.NowLocked();
    // A relative wait this long would run past kNoDeadline, so the test is made without doing the
    // subtraction.
    if (value < -(kNoDeadline - now)) return kNoDeadline - 1;
    return now - value;
}

// Stops the machine when the calling thread may not block in its present state. The specific cases
// come before the plain IRQL test so that the message names the completion routine, timer callback
// or spin lock rather than just the IRQL.
void CheckWaitAllowed(ThreadRecord* record, const void* object, const LARGE_INTEGER* timeout, const char* call)
{
    // A zero timeout only polls and passes every check here; a null timeout means waiting without
    // limit and counts as a wait.
    bool waits = !timeout || timeout->QuadPart != 0;
    // A completion routine runs at the IRQL of whoever completes the request: one completed at
    // dispatch level (by a device's interrupt work, a timer, under a spin lock) must not wait; one
    // completed at passive level may, as the power completion steps of a pageable stack do.
    if (record->completionRoutineDepth > 0 && waits && record->irql >= DISPATCH_LEVEL) {
        ntos::VerifierStop("%s on %s inside a completion routine running at IRQL %u on thread '%s'; a completion "
                           "routine may wait only when its request was completed at passive level",
                           call, DescribeObject(object), record->irql, record->name.c_str());
    }
    if (record->timerWorker && waits) {
        ntos::VerifierStop("%s on %s from a timer callback, which must not wait", call, DescribeObject(object));
    }
    if (record->spinLocksHeld > 0 && waits) {
        ntos::VerifierStop("%s on %s by thread '%s' while it holds spin lock %p", call, DescribeObject(object),
                           record->name.c_str(), static_cast<void*>(record->heldLocks[0]));
    }
    if (record->irql >= DISPATCH_LEVEL && waits) {
        ntos::VerifierStop("%s on %s with a nonzero timeout at IRQL %u by thread '%s'", call, DescribeObject(object),
                           record->irql, record->name.c_str());
    }
}

// Blocks the calling thread; a thread outside the machine takes part for the wait's length.
NTSTATUS BlockLocked(Scheduler& scheduler, std::unique_lock<std::mutex>& guard, ThreadRecord* record,
                     void* object, LONGLONG deadline, const char* call)
{
    if (!scheduler.running) ntos::VerifierStop("%s by thread '%s' outside a running machine", call, record->name.c_str());
    bool temporary = !record->participant;
    if (temporary) {
        scheduler.JoinLocked(record);
        scheduler.AwaitTurnLocked(guard, record);
    }
    WaitBlock block;
    block.thread = record;
    block.object = object;
    block.deadline = deadline;
    block.call = call;
    scheduler.BlockLocked(guard, block);
    if (temporary) scheduler.LeaveLocked(record);
    return block.result;
}

}  // namespace

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    if (scheduler.HasWaitersLocked(event)) {
        ntos::VerifierStop("KeInitializeEvent on event %s while threads wait on it", DescribeObject(event));
    }
    event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    event->Header.Size = sizeof(KEVENT);
    event->Header.SignalState = state ? 1 : 0;
}

// Returns the state before the call, so 0 tells the caller that this call did the signalling.
// Signals do not add up: setting an event twice before anyone waits still satisfies only one wait
// on a synchronization event.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait)
{
    UNREFERENCED_PARAMETER(increment);
    UNREFERENCED_PARAMETER(wait);
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    LONG previous = event->Header.SignalState;
    // Must be set before WakeWaitersLocked, which tests it. If a synchronization event had a
    // waiter, the state is 0 again when this call returns.
    event->Header.SignalState = 1;
    WakeWaitersLocked(scheduler, event);
    return previous;
}

VOID KeClearEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    event->Header.SignalState = 0;
}

// Reads and clears under one lock, so when two threads reset the same signal only one of them gets
// a nonzero result. KeClearEvent does the same without reporting the old state.
LONG KeResetEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

// The value is a snapshot and may be out of date as soon as the lock is released.
LONG KeReadStateEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    return event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level)
{
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    if (scheduler.HasWaitersLocked(mutex)) {
        ntos::VerifierStop("KeInitializeMutex on mutex %s while threads wait on it", DescribeObject(mutex));
    }
    mutex->Header.Type = MutantObject;
    mutex->Header.Size = sizeof(KMUTEX);
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
    mutex->Level = level;
    mutex->Abandoned = FALSE;
}

// Undoes one acquisition and returns the count from before it. For a mutex acquired twice, the
// first release returns -1 and keeps ownership; the second returns 0 and frees it.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait)
{
    UNREFERENCED_PARAMETER(wait);
    ThreadRecord* record = CurrentThreadRecord();
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    if (mutex->OwnerThread != record->object) {
        ntos::VerifierStop("KeReleaseMutex on mutex %s by thread '%s', which does not own it", DescribeObject(mutex),
                           record->name.c_str());
    }
    LONG previous = mutex->Header.SignalState;
    mutex->Header.SignalState++;
    // The owner and the mutexesHeld entry must be cleared before waking, because WakeWaitersLocked
    // may write a new owner at once and clearing afterwards would wipe it out.
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        auto& held = record->mutexesHeld;
        held.erase(std::remove(held.begin(), held.end(), mutex), held.end());
        WakeWaitersLocked(scheduler, mutex);
    }
    return previous;
}

// Gives 1 for a free mutex and 0 or less for a held one.
LONG KeReadStateMutex(PRKMUTEX mutex)
{
    std::lock_guard<std::mutex> guard(TheScheduler().lock);
    return mutex->Header.SignalState;
}

// Tries to take the object at once and blocks only if that fails. The signal is tested before the
// deadline, so a zero timeout on a signalled object succeeds and consumes it; on an unsignalled
// one it returns STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout)
{
    UNREFERENCED_PARAMETER(waitReason);
    UNREFERENCED_PARAMETER(waitMode);
    UNREFERENCED_PARAMETER(alertable);
    if (!object) ntos::VerifierStop("KeWaitForSingleObject on a null object");
    ThreadRecord* record = CurrentThreadRecord();
    // Runs before the signal state is looked at, so a forbidden wait is reported even when the
    // object happens to be signalled and the call would not have blocked.
    CheckWaitAllowed(record, object, timeout, "KeWaitForSingleObject");
    auto type = static_cast<DISPATCHER_HEADER*>(object)->Type;
    if (type != EventNotificationObject && type != EventSynchronizationObject && type != MutantObject &&
        type != ThreadObject) {
        ntos::VerifierStop("KeWaitForSingleObject on %p, which is not a dispatcher object (type %u)", object, type);
    }
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> guard(scheduler.lock);
    if (SatisfiedLocked(object, record)) {
        ConsumeLocked(object, record);
        return STATUS_SUCCESS;
    }
    // A zero timeout, or an absolute time already reached, has expired: queueing it would keep
    // the caller blocked until every other participant blocks too, not return at once.
    const LONGLONG deadline = DeadlineFrom(scheduler, timeout);
    if (deadline <= scheduler.NowLocked()) return STATUS_TIMEOUT;
    return BlockLocked(scheduler, guard, record, object, deadline, "KeWaitForSingleObject");
}

// Sleeps by waiting on a null object, so no object's signal ends the wait, only the deadline.
// Expiry is the normal outcome here, which is why the wait's own status is dropped and
// STATUS_SUCCESS returned.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    UNREFERENCED_PARAMETER(waitMode);
    UNREFERENCED_PARAMETER(alertable);
    ThreadRecord* record = CurrentThreadRecord();
    if (!interval) ntos::VerifierStop("KeDelayExecutionThread without an interval");
    // Stricter than CheckWaitAllowed, which lets a zero interval through at DISPATCH_LEVEL.
    if (record->irql > APC_LEVEL) {
        ntos::VerifierStop("KeDelayExecutionThread at IRQL %u by thread '%s'", record->irql, record->name.c_str());
    }
    CheckWaitAllowed(record, nullptr, interval, "KeDelayExecutionThread");
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> guard(scheduler.lock);
    const LONGLONG deadline = DeadlineFrom(scheduler, interval);
    if (deadline <= scheduler.NowLocked()) return STATUS_SUCCESS;
    BlockLocked(scheduler, guard, record, nullptr, deadline, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = ntos::SystemTime(); }

PKTHREAD KeGetCurrentThread() { return CurrentThreadRecord()->object; }

namespace ntos::detail {

// A depth rather than a flag, because a completion routine may complete another request and so
// enter a second one. Each call needs its LeaveCompletionRoutine on the same thread.
void EnterCompletionRoutine() { CurrentThreadRecord()->completionRoutineDepth++; }
void LeaveCompletionRoutine() { CurrentThreadRecord()->completionRoutineDepth--; }

// A system thread's end: its object becomes signalled and the thread leaves the machine.
void SignalThreadEndLocked(Scheduler& scheduler, PKTHREAD thread)
{
    // ConsumeLocked leaves thread objects signalled, so this releases all current waiters and
    // later waits on the thread succeed at once.
    thread->Header.SignalState = 1;
    WakeWaitersLocked(scheduler, thread);
}

}  // namespace ntos::detail

size_t ntos::WaitersOf(const void* object)
{
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> guard(scheduler.lock);
    auto found = scheduler.waitersByObject.find(object);
    size_t count = 0;
    if (found == scheduler.waitersByObject.end()) return count;
    for (const WaitBlock* block = found->second.head; block != nullptr; block = block->queueNext) ++count;
    return count;
}
