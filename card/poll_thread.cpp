// The card polling thread: the terminal never reports a card going in or out, so one system
// thread per started reader asks for the card status every 500 ms while an application holds
// the reader open, and completes the library's waiting tracking request when the card arrives
// or leaves. Its start and stop hand the reader's records over the way a disconnect does: the
// thread uses them until it has ended, and the stop waits for that end before anyone may
// release them.

#include "card/card.h"
#include "driver/driver.h"

namespace {

BOOLEAN IsSignalled(PKEVENT event)
{
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// One poll: the card status under DeviceControlMutex (never in the middle of an exchange), and
// the waiting request taken out when the card arrived or left, to be completed once the mutex is
// given back.
VOID PollOnce(PDEVICE_EXTENSION deviceExtension)
{
    PSMARTCARD_EXTENSION smartcardExtension = &deviceExtension->SmartcardExtension;
    const ULONG& state = smartcardExtension->ReaderCapabilities.CurrentState;
    (void)KeWaitForSingleObject(&deviceExtension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    // Noted under the mutex, where every request reads and writes the state: the paths that
    // change it outside a poll (start and wake-up) report their own change.
    const BOOLEAN wasAbsent = state == SCARD_ABSENT;
    // The terminal is asked only while the reader is started and held open, and the thread is
    // not being told to end.
    if (!IsSignalled(&deviceExtension->PollStop) && IsSignalled(&deviceExtension->ReaderStarted) &&
        !IsSignalled(&deviceExtension->ReaderClosed)) {
        // A terminal that did not take its activation at the wake gets it now.
        DrvRetryActivation(deviceExtension);
        (void)CardUpdateState(smartcardExtension);
    }
    PIRP changed = nullptr;
    NTSTATUS completion = STATUS_SUCCESS;
    if ((state == SCARD_ABSENT) != wasAbsent) {
        changed = CardTakeTrackingRequest(smartcardExtension, &completion);
    }
    (void)KeReleaseMutex(&deviceExtension->DeviceControlMutex, FALSE);

    if (changed != nullptr) {
        (void)DrvCompleteRequest(changed, completion);
    }
}

}  // namespace

VOID NTAPI CardPollThread(PVOID context)
{
    auto* deviceExtension = static_cast<PDEVICE_EXTENSION>(context);
    PSMARTCARD_EXTENSION smartcardExtension = &deviceExtension->SmartcardExtension;
    LARGE_INTEGER interval;
    interval.QuadPart = CARD_POLL_INTERVAL;
    for (;;) {
        // Without the remove lock the reader is going away: no poll, and the waiting request is
        // left to the teardown.
        if (NT_SUCCESS(SmartcardAcquireRemoveLock(smartcardExtension))) {
            PollOnce(deviceExtension);
            SmartcardReleaseRemoveLock(smartcardExtension);
        }
        if (KeWaitForSingleObject(&deviceExtension->PollStop, Executive, KernelMode, FALSE, &interval) ==
            STATUS_SUCCESS) {
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    }
}

NTSTATUS CardStartPollThread(PDEVICE_EXTENSION deviceExtension)
{
    PREADER_EXTENSION reader = deviceExtension->SmartcardExtension.ReaderExtension;
    if (reader->PollThreadHandle != nullptr) {
        if (!IsSignalled(&deviceExtension->PollStop)) {
            return STATUS_SUCCESS;  // one is running and has not been told to end: never two
        }
        // One was told to end but not waited for: let it finish before its successor starts.
        CardStopPollThread(deviceExtension);
    }
    KeClearEvent(&deviceExtension->PollStop);
    HANDLE thread = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CardPollThread, deviceExtension);
    reader->PollThreadHandle = NT_SUCCESS(status) ? thread : nullptr;
    return status;
}

VOID CardStopPollThread(PDEVICE_EXTENSION deviceExtension)
{
    PREADER_EXTENSION reader = deviceExtension->SmartcardExtension.ReaderExtension;
    (void)KeSetEvent(&deviceExtension->PollStop, IO_NO_INCREMENT, FALSE);
    HANDLE thread = reader->PollThreadHandle;
    if (thread == nullptr) {
        return;
    }
    // The thread may first finish a poll, waiting for DeviceControlMutex; the records it uses
    // must stay until it has ended, so wait for its object, not a while.
    PVOID threadObject = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &threadObject, nullptr))) {
        (void)KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(threadObject);
    }
    (void)ZwClose(thread);
    reader->PollThreadHandle = nullptr;
}
