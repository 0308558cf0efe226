// Device lifecycle: the reader's three records made when a terminal is added, with the reader's
// fixed description and its place in the device stack, and taken apart again when it leaves.
#include "card/card.h"
#include "driver/driver.h"
#include "vendor/vendor.h"

namespace {

// The platform's smart card reader interface class {50DD5230-BA8A-11D1-BF5D-0000F805F530}.
const GUID DrvSmartcardReaderInterface = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// The reader's description: its vendor strings carry their terminating zero in the length.
constexpr char kDefaultVendorName[] = "Vorn Technologies";
constexpr char kDefaultIfdType[] = "Tallix USB Device";
static_assert(sizeof(kDefaultVendorName) == 18 && sizeof(kDefaultIfdType) == 18, "18 bytes, the zero counted");

constexpr ULONG kReaderClockKhz = 3580;
constexpr ULONG kReaderMaxIfsd = 252;
constexpr ULONG kReaderBufferSize = 288;

// The mutex's level: the only mutex the driver takes.
constexpr ULONG kDeviceControlMutexLevel = 1;

// The lowest free unit slot, taken; false when all are in use.
BOOLEAN DrvTakeUnitSlot(ULONG* unit)
{
    for (ULONG slot = 0; slot < DRV_MAXIMUM_UNITS; ++slot) {
        if (DrvUnitSlots[slot] == 0) {
            DrvUnitSlots[slot] = 1;
            *unit = slot;
            return TRUE;
        }
    }
    return FALSE;
}

VOID DrvFreeUnitSlot(ULONG unit)
{
    if (unit < DRV_MAXIMUM_UNITS) DrvUnitSlots[unit] = 0;
}

VOID DrvDescribeReader(PSMARTCARD_EXTENSION smartcard, ULONG unit)
{
    smartcard->Version = SMCLIB_VERSION;

    VENDOR_ATTR& vendor = smartcard->VendorAttr;
    RtlCopyMemory(vendor.VendorName.Buffer, kDefaultVendorName, sizeof(kDefaultVendorName));
    vendor.VendorName.Length = sizeof(kDefaultVendorName);
    RtlCopyMemory(vendor.IfdType.Buffer, kDefaultIfdType, sizeof(kDefaultIfdType));
    vendor.IfdType.Length = sizeof(kDefaultIfdType);
    vendor.UnitNo = unit;
    // Still zero here: the first start reads the firmware version.
    vendor.IfdVersion.BuildNumber = 0;
    vendor.IfdVersion.VersionMajor = smartcard->ReaderExtension->FirmwareMajor;
    vendor.IfdVersion.VersionMinor = smartcard->ReaderExtension->FirmwareMinor;
    vendor.IfdSerialNo.Length = 0;

    SCARD_READER_CAPABILITIES& capabilities = smartcard->ReaderCapabilities;
    capabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    capabilities.ReaderType = SCARD_READER_TYPE_USB;
    capabilities.MechProperties = 0;
    capabilities.Channel = unit;
    capabilities.CLKFrequency.Default = kReaderClockKhz;
    capabilities.CLKFrequency.Max = kReaderClockKhz;
    capabilities.DataRate.Default = DrvDataRates[0];
    capabilities.DataRate.Max = DrvDataRates[DRV_DATA_RATE_COUNT - 1];
    capabilities.DataRatesSupported.List = DrvDataRates;
    capabilities.DataRatesSupported.Entries = DRV_DATA_RATE_COUNT;
    capabilities.MaxIFSD = kReaderMaxIfsd;

    smartcard->SmartcardRequest.BufferSize = kReaderBufferSize;
    smartcard->SmartcardReply.BufferSize = kReaderBufferSize;

    smartcard->ReaderFunction[RDF_CARD_POWER] = CardPower;
    smartcard->ReaderFunction[RDF_TRANSMIT] = CardTransmit;
    smartcard->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    smartcard->ReaderFunction[RDF_SET_PROTOCOL] = CardSetProtocol;
    smartcard->ReaderFunction[RDF_IOCTL_VENDOR] = VendorDeviceControl;
}

}  // namespace

NTSTATUS DrvCreateDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject)
{
    PAGED_CODE();
    *deviceObject = nullptr;

    ULONG unit = 0;
    if (!DrvTakeUnitSlot(&unit)) return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE,
                                     &device);
    if (!NT_SUCCESS(status)) {
        SmartcardLogError(driverObject, DRV_EVENT_CREATE_FAILED, nullptr, 0);
        DrvFreeUnitSlot(unit);
        return status;
    }

    auto* extension = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
    RtlZeroMemory(extension, sizeof(DEVICE_EXTENSION));
    // The unit number is in place before anything can fail, so the teardown frees this slot.
    extension->SmartcardExtension.VendorAttr.UnitNo = unit;
    KeInitializeMutex(&extension->DeviceControlMutex, kDeviceControlMutexLevel);
    KeInitializeEvent(&extension->PollStop, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->ReaderStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->ReaderClosed, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->GateOpen, NotificationEvent, FALSE);
    KeInitializeSpinLock(&extension->SpinLock);

    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;
    auto* reader = static_cast<PREADER_EXTENSION>(ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), SCS4_POOL_TAG));
    if (reader == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(reader, sizeof(READER_EXTENSION));
        smartcard->ReaderExtension = reader;
        DrvDescribeReader(smartcard, unit);
        reader->PowerState = RDR_POWER_STATE_WORKING;
        status = SmartcardInitialize(smartcard);
    }
    if (!NT_SUCCESS(status)) {
        SmartcardLogError(driverObject, DRV_EVENT_CREATE_FAILED, nullptr, 0);
        DrvRemoveDevice(device);
        return status;
    }

    smartcard->OsData->DeviceObject = device;
    reader->SmartcardExtension = smartcard;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DrvAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = DrvCreateDevice(driverObject, &device);
    if (!NT_SUCCESS(status)) return status;

    auto* extension = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
    extension->DeviceObject = device;
    extension->PhysicalDeviceObject = physicalDeviceObject;

    extension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (extension->AttachedDeviceObject == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The interface stays disabled until the reader starts.
        status = IoRegisterDeviceInterface(physicalDeviceObject, &DrvSmartcardReaderInterface, nullptr,
                                           &extension->InterfaceName);
    }
    if (NT_SUCCESS(status)) {
        device->Flags |= DO_BUFFERED_IO;
        device->Flags |= DO_POWER_PAGABLE;
        device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);

        // A reader link name is made only for a device whose installation named it, and only
        // when readers are not reached by their interface alone.
        if (DrvTakeVendorStrings(extension) && DrvSingleName == 0) {
            status = SmartcardCreateLink(&extension->LinkName, &extension->InterfaceName);
        }
    }
    if (!NT_SUCCESS(status)) DrvRemoveDevice(device);
    return status;
}

VOID DrvRemoveDevice(PDEVICE_OBJECT deviceObject)
{
    if (deviceObject == nullptr) return;
    auto* extension = static_cast<PDEVICE_EXTENSION>(deviceObject->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &extension->SmartcardExtension;

    // The polling thread uses all three records until its very end: wait for it first.
    if (smartcard->ReaderExtension != nullptr) CardStopPollThread(extension);

    // A device-control request or a poll that holds the mutex finishes first.
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);

    if (extension->InterfaceName.Buffer != nullptr) IoSetDeviceInterfaceState(&extension->InterfaceName, FALSE);
    DrvFreeUnitSlot(smartcard->VendorAttr.UnitNo);
    // The library made the link name and frees it with the link.
    if (DrvSingleName == 0 && extension->LinkName.Buffer != nullptr) SmartcardDeleteLink(&extension->LinkName);

    if (smartcard->OsData != nullptr) {
        // No new holds from here on; the wait returns once every request inside the gate has
        // left. The hold taken here is the one the wait gives up beside the library's own.
        if (NT_SUCCESS(SmartcardAcquireRemoveLock(smartcard))) SmartcardReleaseRemoveLockAndWait(smartcard);

        KIRQL irql;
        KeAcquireSpinLock(&smartcard->OsData->SpinLock, &irql);
        CardCompleteTracking(smartcard);
        KeReleaseSpinLock(&smartcard->OsData->SpinLock, irql);
        // The library's blocks go before the record that holds them.
        SmartcardExit(smartcard);
    }

    if (extension->InterfaceName.Buffer != nullptr) RtlFreeUnicodeString(&extension->InterfaceName);
    if (smartcard->ReaderExtension != nullptr) {
        ExFreePoolWithTag(smartcard->ReaderExtension, SCS4_POOL_TAG);
        smartcard->ReaderExtension = nullptr;
    }
    if (extension->InterfaceInformation != nullptr) {
        ExFreePool(extension->InterfaceInformation);
        extension->InterfaceInformation = nullptr;
    }
    if (extension->AttachedDeviceObject != nullptr) {
        IoDetachDevice(extension->AttachedDeviceObject);
        extension->AttachedDeviceObject = nullptr;
    }
    IoDeleteDevice(deviceObject);
}
