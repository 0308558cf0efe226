// Interrupt request levels and spin locks. A spin lock raises its holder to dispatch level; the
// holder never waits, so under the virtual clock a spinning thread always gets the lock soon.
#include <sched.h>

#include "sched_internal.h"

using ntos::detail::CurrentThreadRecord;
using ntos::detail::ThreadRecord;

namespace {

// Called before Spin, so a thread that asks again for a lock it holds is stopped with a message;
// otherwise it would spin forever on a word that only it could clear.
void NoteHeld(ThreadRecord* record, PKSPIN_LOCK lock)
{
    // This scans the whole array, not just the first spinLocksHeld slots, and so relies on
    // NoteReleased nulling the slot it vacates.
    for (PKSPIN_LOCK held : record->heldLocks) {
        if (held == lock) ntos::VerifierStop("spin lock %p acquired again by thread '%s', which holds it", (void*)lock, record->name.c_str());
    }
    if (record->spinLocksHeld >= static_cast<int>(ARRAYSIZE(record->heldLocks))) {
        ntos::VerifierStop("thread '%s' holds more than %zu spin locks", record->name.c_str(),
                           ARRAYSIZE(record->heldLocks));
    }
    record->heldLocks[record->spinLocksHeld++] = lock;
}

void NoteReleased(ThreadRecord* record, PKSPIN_LOCK lock)
{
    for (int i = 0; i < record->spinLocksHeld; ++i) {
        if (record->heldLocks[i] == lock) {
            // Locks may be released in any order, so later entries move down to keep the held ones
            // contiguous. With A, B, C held, releasing A leaves B, C, a null third slot and a
            // count of 2.
            for (int j = i; j + 1 < record->spinLocksHeld; ++j) record->heldLocks[j] = record->heldLocks[j + 1];
            record->heldLocks[--record->spinLocksHeld] = nullptr;
            return;
        }
    }
    ntos::VerifierStop("spin lock %p released by thread '%s', which does not hold it", (void*)lock, record->name.c_str());
}

void Spin(PKSPIN_LOCK lock)
{
    // The exchange returns the old value, so 0 means this thread has just taken the lock. While it
    // is taken, the inner loop only reads and yields, giving the holder a chance to run; the
    // acquire order pairs with the release store that frees the lock.
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) sched_yield();
    }
}

}  // namespace

KIRQL KeGetCurrentIrql() { return CurrentThreadRecord()->irql; }

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    ThreadRecord* record = CurrentThreadRecord();
    // Raising to the level already in force is allowed.
    if (newIrql < record->irql) ntos::VerifierStop("KeRaiseIrql to %u below the current IRQL %u", newIrql, record->irql);
    *oldIrql = record->irql;
    record->irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (newIrql > record->irql) ntos::VerifierStop("KeLowerIrql to %u above the current IRQL %u", newIrql, record->irql);
    record->irql = newIrql;
}

VOID NtosCheckPageable(const char* routine)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql > APC_LEVEL) {
        ntos::VerifierStop("pageable routine %s runs at IRQL %u on thread '%s'", routine, record->irql,
                           record->name.c_str());
    }
}

void ntos::VerifyIrql(KIRQL highest, const char* call)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql > highest) {
        ntos::VerifierStop("%s called at IRQL %u by thread '%s'; it must be called at IRQL %u or below", call,
                           record->irql, record->name.c_str(), highest);
    }
}

VOID KeInitializeSpinLock(PKSPIN_LOCK spinLock) { __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE); }

KIRQL KfAcquireSpinLock(PKSPIN_LOCK spinLock)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql > DISPATCH_LEVEL) ntos::VerifierStop("KfAcquireSpinLock at IRQL %u", record->irql);
    // The caller must hand this level back to KfReleaseSpinLock. A nested acquire returns
    // DISPATCH_LEVEL, so releasing the inner lock first keeps the thread at dispatch level for the
    // outer one.
    KIRQL old = record->irql;
    NoteHeld(record, spinLock);
    record->irql = DISPATCH_LEVEL;
    Spin(spinLock);
    return old;
}

VOID KfReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql != DISPATCH_LEVEL) {
        ntos::VerifierStop("KfReleaseSpinLock of %p at IRQL %u, not at dispatch level", (void*)spinLock, record->irql);
    }
    if (newIrql > DISPATCH_LEVEL) ntos::VerifierStop("KfReleaseSpinLock to IRQL %u", newIrql);
    // Checked before the word is cleared, so a wrong release cannot open a lock another thread
    // holds.
    NoteReleased(record, spinLock);
    __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE);
    // Lowered last, so the lock is never held below dispatch level.
    record->irql = newIrql;
}

// Leaves the level alone, so the caller must already be at dispatch level or above, and the
// matching release restores nothing.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql < DISPATCH_LEVEL) {
        ntos::VerifierStop("KeAcquireSpinLockAtDpcLevel of %p at IRQL %u", (void*)spinLock, record->irql);
    }
    NoteHeld(record, spinLock);
    Spin(spinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock)
{
    ThreadRecord* record = CurrentThreadRecord();
    if (record->irql < DISPATCH_LEVEL) {
        ntos::VerifierStop("KeReleaseSpinLockFromDpcLevel of %p at IRQL %u", (void*)spinLock, record->irql);
    }
    NoteReleased(record, spinLock);
    __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE);
}
