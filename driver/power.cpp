// Power management. The driver owns its reader's power policy: a system sleep state becomes its
// own device D3 request (polling thread ended, card powered down, terminal deactivated), the
// return to the working state its own device D0 request (terminal activated, card status read,
// a change reported, a new polling thread).
//
// The device object is power-pageable, so every power request arrives at passive level, where
// this dispatch may wait. The power-up and the device D0 request after a system wake need the
// terminal and so wait; they run here after the lower drivers have finished, never in a
// completion routine. Each power request gives its remove-lock hold back and starts the next
// power request exactly once, on every way out.
#include "card/card.h"
#include "driver/driver.h"

namespace {

// What a device power request that this driver asked for reports back to its waiting requester.
struct DRV_POWER_WAIT {
    KEVENT Done;
    NTSTATUS Status;
};

VOID NTAPI DrvDevicePowerDone(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState, PVOID context,
                        PIO_STATUS_BLOCK ioStatus)
{
    UNREFERENCED_PARAMETER(deviceObject);
    UNREFERENCED_PARAMETER(minorFunction);
    UNREFERENCED_PARAMETER(powerState);
    auto* wait = static_cast<DRV_POWER_WAIT*>(context);
    wait->Status = ioStatus->Status;
    KeSetEvent(&wait->Done, IO_NO_INCREMENT, FALSE);
}

// The request goes on down untouched; this driver has nothing more to do with it.
NTSTATUS DrvPowerForward(PDEVICE_EXTENSION extension, PIRP irp)
{
    PDEVICE_OBJECT lowerDevice = extension->AttachedDeviceObject;
    SmartcardReleaseRemoveLock(&extension->SmartcardExtension);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lowerDevice, irp);
}

// The request ends here with success; the lower drivers never see it.
NTSTATUS DrvPowerSucceed(PDEVICE_EXTENSION extension, PIRP irp)
{
    SmartcardReleaseRemoveLock(&extension->SmartcardExtension);
    PoStartNextPowerIrp(irp);
    return DrvCompleteRequest(irp, STATUS_SUCCESS);
}

// The device D3 request's steps before it goes down.
VOID DrvPowerDown(PDEVICE_OBJECT deviceObject, PIO_STACK_LOCATION stack)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    // The thread has ended, not only been told to: the power-up starts the only new one.
    CardStopPollThread(extension);
    PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);

    // A device-control request in the library finishes its exchange before the terminal sleeps.
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    if (smartcard->ReaderCapabilities.CurrentState > SCARD_ABSENT) {
        smartcard->MinorIoControlCode = SCARD_POWER_DOWN;
        (void)CardPower(smartcard);
    }
    (void)RdrSetActive(smartcard->ReaderExtension, RDR_POWER_DOWN);
    smartcard->ReaderExtension->PowerState = RDR_POWER_STATE_DOWN;
    // Asleep the terminal stays in standby; the next power-up activates it afresh.
    extension->ActivationPending = FALSE;
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);
}

// The terminal and card steps of the return to full power: the terminal activated, the card
// status read, a card change reported to a waiting tracking request, the power state working.
// An activation the terminal does not take (silent, stalled, refused, or no memory for the
// exchange) is logged once, unless the caller logged this wake's failure already, and left
// pending: the next request and the next poll try again.
VOID DrvPowerUpSteps(PDEVICE_OBJECT deviceObject, BOOLEAN failureLogged)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    // No device-control request is inside the library while the mutex is held, so a waiting
    // tracking request is taken out with its cancel routine in place; it is completed once the
    // mutex is given back.
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    extension->ActivationPending = !NT_SUCCESS(RdrSetActive(smartcard->ReaderExtension, RDR_POWER_UP));
    if (extension->ActivationPending && !failureLogged) {
        SmartcardLogError(deviceObject, DRV_EVENT_START_FAILED, nullptr, 0);
    }
    const BOOLEAN presentBefore = smartcard->ReaderCapabilities.CurrentState > SCARD_ABSENT;
    (void)CardUpdateState(smartcard);
    const BOOLEAN presentNow = smartcard->ReaderCapabilities.CurrentState > SCARD_ABSENT;

    PIRP tracking = nullptr;
    NTSTATUS completion = STATUS_SUCCESS;
    if (presentBefore || presentNow) tracking = CardTakeTrackingRequest(smartcard, &completion);
    // The card may have been changed during the sleep: the waiting request reports a removal,
    // and the new polling thread reports the card that is there now.
    if (tracking != nullptr && presentBefore) smartcard->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    smartcard->ReaderExtension->PowerState = RDR_POWER_STATE_WORKING;
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);
    if (tracking != nullptr) (void)DrvCompleteRequest(tracking, completion);
}

// A device set-power request for D0: down first, then the power-up, then completed here.
NTSTATUS DrvPowerUp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    DrvForwardAndWait(extension->AttachedDeviceObject, irp, DrvCallPower);
    // Whatever the lower drivers answered, the terminal is woken; their status stands.
    DrvPowerUpComplete(deviceObject, irp, &extension->SmartcardExtension);
    const NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A system set-power request for the working state while the reader is powered down.
NTSTATUS DrvSystemWorking(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PoStartNextPowerIrp(irp);
    DrvForwardAndWait(extension->AttachedDeviceObject, irp, DrvCallPower);
    DrvSystemWorkingComplete(deviceObject, irp, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS DrvRequestDevicePower(PDEVICE_EXTENSION deviceExtension, DEVICE_POWER_STATE state)
{
    DRV_POWER_WAIT wait;
    KeInitializeEvent(&wait.Done, NotificationEvent, FALSE);
    wait.Status = STATUS_SUCCESS;

    POWER_STATE powerState;
    powerState.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(deviceExtension->PhysicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                        DrvDevicePowerDone, &wait, nullptr);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, nullptr);
        status = wait.Status;
    }
    return status;
}

NTSTATUS DrvPowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID smartcardExtension)
{
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    auto* smartcard = static_cast<PSMARTCARD_EXTENSION>(smartcardExtension);

    DrvPowerUpSteps(deviceObject, FALSE);
    POWER_STATE working;
    working.DeviceState = PowerDeviceD0;
    PoSetPowerState(deviceObject, DevicePowerState, working);
    // Started before the hold goes back: the records stay while this request holds the lock.
    (void)CardStartPollThread(extension);
    SmartcardReleaseRemoveLock(smartcard);
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS DrvSystemWorkingComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;
    NTSTATUS status = irp->IoStatus.Status;
    // The device follows the system only once the lower drivers are back in the working state.
    if (NT_SUCCESS(status)) status = DrvRequestDevicePower(extension, PowerDeviceD0);

    // No power-up ran: the device D0 request could not be made, or the lower drivers failed the
    // system request. The system works again all the same, and a reader left asleep would fail
    // every request and report no card change until the next sleep. It wakes its terminal
    // without the device request (the device's recorded power state stays D3; the reader's is
    // working, so the next sleep asks for D3 again), and the failure is logged once. Not while
    // the reader is being removed: then no new polling thread may start.
    if (smartcard->ReaderExtension->PowerState != RDR_POWER_STATE_WORKING &&
        NT_SUCCESS(SmartcardAcquireRemoveLock(smartcard))) {
        SmartcardLogError(deviceObject, DRV_EVENT_START_FAILED, nullptr, 0);
        DrvPowerUpSteps(deviceObject, TRUE);
        (void)CardStartPollThread(extension);
        SmartcardReleaseRemoveLock(smartcard);
    }
    SmartcardReleaseRemoveLock(smartcard);
    return status;
}

VOID DrvRetryActivation(PDEVICE_EXTENSION deviceExtension)
{
    if (!deviceExtension->ActivationPending) return;
    if (NT_SUCCESS(RdrSetActive(deviceExtension->SmartcardExtension.ReaderExtension, RDR_POWER_UP))) {
        deviceExtension->ActivationPending = FALSE;
    }
}

NTSTATUS NTAPI DrvPower(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    NTSTATUS status = SmartcardAcquireRemoveLock(smartcard);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return DrvCompleteRequest(irp, status);
    }

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = stack->MinorFunction;
    // Wait-wake and power-sequence requests carry no power type: only set and query do.
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) return DrvPowerForward(extension, irp);

    if (stack->Parameters.Power.Type == DevicePowerState) {
        // A device query is the lower drivers' to answer.
        if (minor == IRP_MN_QUERY_POWER) return DrvPowerForward(extension, irp);
        switch (stack->Parameters.Power.State.DeviceState) {
        case PowerDeviceD0:
            return DrvPowerUp(deviceObject, irp);
        case PowerDeviceD3:
            DrvPowerDown(deviceObject, stack);
            return DrvPowerForward(extension, irp);
        default:
            return DrvPowerForward(extension, irp);
        }
    }

    if (stack->Parameters.Power.Type != SystemPowerState) return DrvPowerForward(extension, irp);
    if (minor == IRP_MN_QUERY_POWER) return DrvPowerSucceed(extension, irp);

    const LONG readerPower = smartcard->ReaderExtension->PowerState;
    switch (stack->Parameters.Power.State.SystemState) {
    case PowerSystemWorking:
    case PowerSystemMaximum:
        if (readerPower == RDR_POWER_STATE_WORKING) return DrvPowerSucceed(extension, irp);
        return DrvSystemWorking(deviceObject, irp);
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3:
    case PowerSystemHibernate:
    case PowerSystemShutdown:
        if (readerPower == RDR_POWER_STATE_DOWN) return DrvPowerSucceed(extension, irp);
        if (NT_SUCCESS(DrvRequestDevicePower(extension, PowerDeviceD3))) return DrvPowerForward(extension, irp);
        return DrvPowerSucceed(extension, irp);
    default:
        return DrvPowerSucceed(extension, irp);
    }
}
