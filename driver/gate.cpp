// The request gate: one application at a time holds a reader open, and its device-control
// requests reach the smart card library one at a time, held back while a stop is pending.
#include "card/card.h"
#include "driver/driver.h"

namespace {

// Takes a place in IoCount, first waiting while a stop is pending or done. The count is tested
// again after each wait: a new query-stop may have come between the start that set GateOpen
// and this request's turn at the lock. A refusal (a failed start, a removal) ends the wait and
// the request at once: it gets no place and the refusal is returned.
NTSTATUS DrvGateEnter(PDEVICE_EXTENSION extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->SpinLock, &irql);
    for (;;) {
        const NTSTATUS refusal = extension->GateRefusal;
        if (!NT_SUCCESS(refusal)) {
            KeReleaseSpinLock(&extension->SpinLock, irql);
            return refusal;
        }
        if (extension->IoCount >= 0) break;
        KeReleaseSpinLock(&extension->SpinLock, irql);
        KeWaitForSingleObject(&extension->GateOpen, Executive, KernelMode, FALSE, nullptr);
        KeAcquireSpinLock(&extension->SpinLock, &irql);
    }
    extension->IoCount++;
    KeReleaseSpinLock(&extension->SpinLock, irql);
    return STATUS_SUCCESS;
}

VOID DrvGateLeave(PDEVICE_EXTENSION extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->SpinLock, &irql);
    extension->IoCount--;
    KeReleaseSpinLock(&extension->SpinLock, irql);
}

}  // namespace

VOID DrvOpenGate(PDEVICE_EXTENSION deviceExtension)
{
    KIRQL irql;
    KeAcquireSpinLock(&deviceExtension->SpinLock, &irql);
    if (deviceExtension->IoCount < 0) deviceExtension->IoCount = 0;
    if (deviceExtension->GateRefusal == STATUS_DEVICE_NOT_READY) deviceExtension->GateRefusal = STATUS_SUCCESS;
    KeSetEvent(&deviceExtension->ReaderStarted, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&deviceExtension->GateOpen, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&deviceExtension->SpinLock, irql);
}

VOID DrvRefuseRequests(PDEVICE_EXTENSION deviceExtension, NTSTATUS refusal)
{
    KIRQL irql;
    KeAcquireSpinLock(&deviceExtension->SpinLock, &irql);
    if (deviceExtension->GateRefusal != STATUS_DEVICE_REMOVED) deviceExtension->GateRefusal = refusal;
    KeSetEvent(&deviceExtension->GateOpen, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&deviceExtension->SpinLock, irql);
}

NTSTATUS NTAPI DrvDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    // The remove-lock hold comes before the place at the gate: a request held there keeps the
    // record alive, and the removal, which refuses it first, waits for it to have left.
    NTSTATUS status = SmartcardAcquireRemoveLock(smartcard);
    if (!NT_SUCCESS(status)) return DrvCompleteRequest(irp, STATUS_DEVICE_REMOVED);
    status = DrvGateEnter(extension);
    if (!NT_SUCCESS(status)) {
        (void)DrvCompleteRequest(irp, status);
        SmartcardReleaseRemoveLock(smartcard);
        return status;
    }

    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    DrvRetryActivation(extension);
    // The library completes the request, or keeps a tracking request pending.
    status = SmartcardDeviceControl(smartcard, irp);
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);

    // The place in the count goes before the remove-lock hold: once the hold is back, a removal
    // waiting for it may take the record away.
    DrvGateLeave(extension);
    SmartcardReleaseRemoveLock(smartcard);
    return status;
}

NTSTATUS NTAPI DrvCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;
    NTSTATUS status;

    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
        status = SmartcardAcquireRemoveLock(smartcard);
        if (!NT_SUCCESS(status)) {
            status = STATUS_DEVICE_REMOVED;
        } else {
            LARGE_INTEGER noWait;
            noWait.QuadPart = 0;
            if (KeWaitForSingleObject(&extension->ReaderClosed, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS) {
                // Open now; the hold stays with the open reader until its close.
                KeClearEvent(&extension->ReaderClosed);
                status = STATUS_SUCCESS;
            } else {
                // Another application holds the reader open.
                SmartcardReleaseRemoveLock(smartcard);
                status = STATUS_UNSUCCESSFUL;
            }
        }
    } else {
        // Closed before the open's hold goes back: a removal waiting for that hold may take the
        // record away at once.
        KeSetEvent(&extension->ReaderClosed, IO_NO_INCREMENT, FALSE);
        SmartcardReleaseRemoveLock(smartcard);
        status = STATUS_SUCCESS;
    }

    return DrvCompleteRequest(irp, status);
}

NTSTATUS NTAPI DrvCleanup(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    // The tracking request is looked at under the cancel spin lock, and taken only while its
    // cancel routine is still in place: a request the polling thread or a cancel already took
    // belongs to them (and may be gone), and one the library has not handed to the tracking
    // callback yet is left to the teardown.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP tracking = smartcard->OsData->NotificationIrp;
    if (tracking != nullptr && IoSetCancelRoutine(tracking, nullptr) != nullptr) {
        tracking->CancelIrql = irql;
        CardTrackingCancel(deviceObject, tracking);  // gives back the cancel spin lock
    } else {
        IoReleaseCancelSpinLock(irql);
    }

    return DrvCompleteRequest(irp, STATUS_SUCCESS);
}
