// Card presence tracking: the card status read that keeps ReaderCapabilities.CurrentState up to
// date, and the library's waiting is-present / is-absent request, kept pending with a cancel
// routine until the card arrives or leaves.
//
// The request waits in OsData.NotificationIrp. It is taken out of there only under the cancel
// spin lock, by exactly one of: CardTrackingCancel (cancelled), CardCompleteTracking and the
// polling thread (the card changed), which complete it after giving the lock back. Those two
// run only while no device-control request is inside the library (under DeviceControlMutex, or
// on the paths that start, wake and tear down the reader), so a request is never taken between
// the library storing it and CardTracking installing its cancel routine.

#include "card/card.h"
#include "driver/driver.h"

namespace {

// Bit 0 of the card status byte: a card is in the slot.
constexpr UCHAR CARD_STATUS_PRESENT = 0x01;

}  // namespace

NTSTATUS CardUpdateState(PSMARTCARD_EXTENSION smartcardExtension)
{
    ULONG& state = smartcardExtension->ReaderCapabilities.CurrentState;
    UCHAR cardStatus = 0;
    const NTSTATUS status = RdrReadRegister(smartcardExtension->ReaderExtension, RDR_CMD_CARD_STATUS, 1, &cardStatus);
    if (status == STATUS_MEDIA_CHANGED) {
        state = SCARD_PRESENT;
    } else if (status == STATUS_NO_MEDIA) {
        state = SCARD_ABSENT;
    } else if (NT_SUCCESS(status)) {
        if ((cardStatus & CARD_STATUS_PRESENT) == 0) {
            state = SCARD_ABSENT;
        } else if (state <= SCARD_ABSENT) {
            state = SCARD_PRESENT;
        }
        // A card still in the slot keeps whatever it was powered or negotiated to.
    }
    // Any other failure says nothing about the card; the next poll asks again.
    return status;
}

NTSTATUS NTAPI CardTracking(PSMARTCARD_EXTENSION smartcardExtension)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = smartcardExtension->OsData->NotificationIrp;
    if (irp == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_INVALID_DEVICE_STATE;  // nothing to keep
    }
    if (irp->Cancel) {
        // Cancelled before it had a cancel routine, so none will run: leave the request where
        // the library put it, and the library completes it with this status once we return.
        IoReleaseCancelSpinLock(irql);
        return STATUS_CANCELLED;
    }
    (void)IoSetCancelRoutine(irp, CardTrackingCancel);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

VOID NTAPI CardTrackingCancel(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // Entered holding the cancel spin lock, which guards the slot.
    auto* deviceExtension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    POS_DEP_DATA osData = deviceExtension->SmartcardExtension.OsData;
    (void)IoSetCancelRoutine(irp, nullptr);
    if (osData->NotificationIrp == irp) {
        osData->NotificationIrp = nullptr;
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    (void)DrvCompleteRequest(irp, STATUS_CANCELLED);
}

PIRP CardTakeTrackingRequest(PSMARTCARD_EXTENSION smartcardExtension, NTSTATUS* completion)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = smartcardExtension->OsData->NotificationIrp;
    if (irp != nullptr) {
        smartcardExtension->OsData->NotificationIrp = nullptr;
        (void)IoSetCancelRoutine(irp, nullptr);
        // Read under the lock that IoCancelIrp sets it under: a request cancelled before its
        // cancel routine was in place is completed as cancelled.
        *completion = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
    IoReleaseCancelSpinLock(irql);
    return irp;
}

VOID CardCompleteTracking(PSMARTCARD_EXTENSION smartcardExtension)
{
    NTSTATUS completion = STATUS_SUCCESS;
    PIRP irp = CardTakeTrackingRequest(smartcardExtension, &completion);
    if (irp != nullptr) {
        (void)DrvCompleteRequest(irp, completion);
    }
}
