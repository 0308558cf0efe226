// Plug and Play: every request goes to the lower driver first and is completed here; the query
// requests are gated on the reader's open state and the requests inside the gate, and the removal
// takes the reader apart.
#include "card/card.h"
#include "driver/driver.h"

namespace {

// Completion step of a request handed down by DrvForwardAndWait: the request comes back to the
// waiting caller instead of completing further.
NTSTATUS NTAPI DrvLowerDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    if (irp->Cancel) irp->IoStatus.Status = STATUS_CANCELLED;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS DrvForwardAndWait(PDEVICE_OBJECT lowerDeviceObject, PIRP irp, DRV_LOWER_CALL call)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    KEVENT lowerDone;
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, DrvLowerDone, &lowerDone, TRUE, TRUE, TRUE);

    NTSTATUS status = call == DrvCallPower ? PoCallDriver(lowerDeviceObject, irp) : IofCallDriver(lowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS DrvCallLowerSync(PDEVICE_OBJECT lowerDeviceObject, PIRP irp)
{
    return DrvForwardAndWait(lowerDeviceObject, irp, DrvCallPlain);
}

NTSTATUS NTAPI DrvPnp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    NTSTATUS status = SmartcardAcquireRemoveLock(smartcard);
    if (!NT_SUCCESS(status)) return DrvCompleteRequest(irp, status);

    // The removal still sends the request down once the record is gone.
    PDEVICE_OBJECT lowerDevice = extension->AttachedDeviceObject;
    irp->IoStatus.Information = 0;
    BOOLEAN removed = FALSE;

    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = DrvCallLowerSync(lowerDevice, irp);
        if (NT_SUCCESS(status)) status = DrvStartDevice(deviceObject);
        // No start follows a failed one, only the removal: requests a stop held back, and any
        // that come now, fail at once instead of waiting for a reader that will not start.
        if (!NT_SUCCESS(status)) DrvRefuseRequests(extension, STATUS_DEVICE_NOT_READY);
        break;

    case IRP_MN_QUERY_REMOVE_DEVICE: {
        status = IoSetDeviceInterfaceState(&extension->InterfaceName, FALSE);
        if (!NT_SUCCESS(status)) break;
        LARGE_INTEGER noWait;
        noWait.QuadPart = 0;
        if (KeWaitForSingleObject(&extension->ReaderClosed, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS) {
            // An application holds the reader open: it stays, and stays reachable.
            IoSetDeviceInterfaceState(&extension->InterfaceName, TRUE);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = DrvCallLowerSync(lowerDevice, irp);
        break;
    }

    case IRP_MN_REMOVE_DEVICE:
        KeClearEvent(&extension->ReaderStarted);
        // Requests held at the gate leave, refused, and give back their remove-lock holds, for
        // which the teardown waits.
        DrvRefuseRequests(extension, STATUS_DEVICE_REMOVED);
        // The teardown waits for every hold but its own; this request's goes back first.
        SmartcardReleaseRemoveLock(smartcard);
        DrvRemoveDevice(deviceObject);
        removed = TRUE;
        status = DrvCallLowerSync(lowerDevice, irp);
        break;

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = DrvCallLowerSync(lowerDevice, irp);
        if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&extension->InterfaceName, TRUE);
        break;

    case IRP_MN_STOP_DEVICE:
        KeClearEvent(&extension->ReaderStarted);
        // A stopped reader polls nothing; the next start begins a new thread.
        CardStopPollThread(extension);
        status = DrvCallLowerSync(lowerDevice, irp);
        break;

    case IRP_MN_QUERY_STOP_DEVICE: {
        KIRQL irql;
        KeAcquireSpinLock(&extension->SpinLock, &irql);
        if (extension->IoCount > 0) {
            KeReleaseSpinLock(&extension->SpinLock, irql);
            status = STATUS_DEVICE_BUSY;
            break;
        }
        // Cleared under the lock: a request entering the gate either is counted already (and
        // the query was refused) or sees the stop pending and waits.
        extension->IoCount = -1;
        KeClearEvent(&extension->ReaderStarted);
        KeClearEvent(&extension->GateOpen);
        KeReleaseSpinLock(&extension->SpinLock, irql);
        status = DrvCallLowerSync(lowerDevice, irp);
        break;
    }

    case IRP_MN_CANCEL_STOP_DEVICE:
        status = DrvCallLowerSync(lowerDevice, irp);
        // The gate opens again whatever the lower driver said.
        DrvOpenGate(extension);
        break;

    case IRP_MN_SURPRISE_REMOVAL:
        status = DrvCallLowerSync(lowerDevice, irp);
        // The terminal is gone: requests held back by a stop would wait for a start that never
        // comes (and the removal waits for their application to let go), and new ones have
        // nothing to talk to. Both fail at once.
        DrvRefuseRequests(extension, STATUS_DEVICE_REMOVED);
        break;

    default:
        status = DrvCallLowerSync(lowerDevice, irp);
        break;
    }

    // Completed with what the lower driver left in the information (a query's answer).
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    if (!removed) SmartcardReleaseRemoveLock(smartcard);
    return status;
}
