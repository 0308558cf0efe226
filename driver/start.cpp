// The start of a reader: the terminal's USB configuration, its reset and firmware version, the
// card status, the polling thread, the open gate and the enabled device interface.
#include "card/card.h"
#include "driver/driver.h"

NTSTATUS DrvStartDevice(PDEVICE_OBJECT deviceObject)
{
    PAGED_CODE();
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;

    // A request admitted before the first start, or the old polling thread's last poll, has the
    // terminal to itself until it is done; the start then has it until its first commands are
    // through, and the pipes it sets up are never seen half made.
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = UsbConfigure(deviceObject);
    if (NT_SUCCESS(status)) {
        // The reader link finds the pipes through ReaderDevice: set before the first command.
        reader->ReaderDevice = deviceObject;
        reader->ResidualCount = 0;

        status = RdrSetActive(reader, RDR_POWER_DOWN);
        if (NT_SUCCESS(status)) status = RdrSetActive(reader, RDR_POWER_UP);
        if (!NT_SUCCESS(status)) {
            SmartcardLogError(deviceObject, DRV_EVENT_START_FAILED, nullptr, 0);
        } else {
            // The terminal is active: nothing is left for the gate or the polls to retry.
            extension->ActivationPending = FALSE;
            // After a failed query the version keeps what an earlier start read.
            (void)RdrGetFirmwareVersion(reader);
            smartcard->VendorAttr.IfdVersion.VersionMajor = reader->FirmwareMajor;
            smartcard->VendorAttr.IfdVersion.VersionMinor = reader->FirmwareMinor;
            (void)CardUpdateState(smartcard);
        }
    }
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);

    if (NT_SUCCESS(status)) {
        // The polling thread may be missing; the reader still serves requests.
        (void)CardStartPollThread(extension);

        // A start after a stop finds the count at -1, where the accepted query-stop left it: the
        // gate opens with it at 0, so that it goes on counting the requests inside.
        DrvOpenGate(extension);

        status = IoSetDeviceInterfaceState(&extension->InterfaceName, TRUE);
        if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) KeClearEvent(&extension->ReaderStarted);
    return status;
}
