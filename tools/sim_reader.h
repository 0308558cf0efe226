// A reader device with its three records on a bus device, built the way device creation builds
// them, for the programs that drive the reader link without the driver frame (the demo and the
// benchmarks). Needs a running ntos::Machine.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "ntos/machine.h"

namespace tallix_tools {

// The card library is given a pointer to this array, not a copy of its values, so it has to live
// as long as any SimReader. The constructor takes Default from entry 0 and Max from entry 4 and
// states 5 entries, so those three places must change together with the list, and the rates must
// stay in ascending order.
inline ULONG dataRates[] = {9600, 19200, 38400, 55800, 115200};

// Only gives ntos::CreateDriver an entry point that succeeds. It installs no dispatch routines,
// since the programs call the reader link directly.
inline NTSTATUS SimReaderDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// The reader device with its records, built the way device creation builds them.
class SimReader {
public:
    // Stacks a new reader device on pdo, which must stay valid until the destructor has detached
    // from it. Any failing step ends the process through Fail, so a constructed object has all its
    // parts and the destructor needs no checks for half-built state.
    explicit SimReader(PDEVICE_OBJECT pdo)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = ntos::CreateDriver(u"\\Driver\\TallixSimReader", SimReaderDriverEntry, &status);
        if (!driver_ || !NT_SUCCESS(status)) Fail("ntos::CreateDriver", status);
        status = IoCreateDevice(driver_, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &device_);
        if (!NT_SUCCESS(status)) Fail("IoCreateDevice", status);
        DEVICE_EXTENSION* extension = Extension();
        extension->DeviceObject = device_;
        extension->PhysicalDeviceObject = pdo;
        KeInitializeSpinLock(&extension->SpinLock);
        KeInitializeEvent(&extension->PollStop, NotificationEvent, FALSE);
        KeInitializeEvent(&extension->ReaderStarted, NotificationEvent, FALSE);
        // Unlike the two events above, this one starts signalled. As a notification event it stays
        // so until something clears it, so a wait for the reader to be closed passes at once while
        // nobody has it open.
        KeInitializeEvent(&extension->ReaderClosed, NotificationEvent, TRUE);
        KeInitializeMutex(&extension->DeviceControlMutex, 1);
        extension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(device_, pdo);
        if (!extension->AttachedDeviceObject) Fail("IoAttachDeviceToDeviceStack", STATUS_UNSUCCESSFUL);
        // IoCreateDevice sets this flag, and for a device created outside DriverEntry the creator
        // has to clear it, once the device is attached.
        device_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);

        SMARTCARD_EXTENSION* smartcard = Smartcard();
        smartcard->Version = SMCLIB_VERSION;
        // Both buffer sizes must be in place before SmartcardInitialize, which allocates the
        // request and reply buffers from them.
        smartcard->SmartcardRequest.BufferSize = 288;
        smartcard->SmartcardReply.BufferSize = 288;
        smartcard->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        smartcard->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_USB;
        smartcard->ReaderCapabilities.CLKFrequency.Default = 3580;
        smartcard->ReaderCapabilities.CLKFrequency.Max = 3580;
        smartcard->ReaderCapabilities.DataRate.Default = dataRates[0];
        smartcard->ReaderCapabilities.DataRate.Max = dataRates[4];
        smartcard->ReaderCapabilities.DataRatesSupported.List = dataRates;
        smartcard->ReaderCapabilities.DataRatesSupported.Entries = 5;
        smartcard->ReaderCapabilities.MaxIFSD = 252;
        smartcard->ReaderExtension = &reader_;
        status = SmartcardInitialize(smartcard);
        if (!NT_SUCCESS(status)) Fail("SmartcardInitialize", status);
        // OsData exists only after SmartcardInitialize has succeeded, so this cannot move up to
        // the other assignments.
        smartcard->OsData->DeviceObject = device_;
        reader_.SmartcardExtension = smartcard;
        reader_.PowerState = RDR_POWER_STATE_WORKING;
        reader_.ReaderDevice = device_;
    }

    // Undoes the constructor in reverse. The library's part and the pool memory go first because
    // both are reached through the device extension, which disappears with IoDeleteDevice; the
    // driver object goes last, after its device.
    ~SimReader()
    {
        DEVICE_EXTENSION* extension = Extension();
        SmartcardExit(Smartcard());
        if (extension->InterfaceInformation) ExFreePool(extension->InterfaceInformation);
        extension->InterfaceInformation = nullptr;
        IoDetachDevice(extension->AttachedDeviceObject);
        extension->AttachedDeviceObject = nullptr;
        IoDeleteDevice(device_);
        ntos::DeleteDriver(driver_);
    }

    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(device_->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    READER_EXTENSION* Reader() { return &reader_; }
    PDEVICE_OBJECT Device() { return device_; }

    [[noreturn]] static void Fail(const char* what, NTSTATUS status)
    {
        std::fprintf(stderr, "%s failed: %s\n", what, NtStatusName(status));
        std::exit(1);
    }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    // The smart card extension holds this member's address, so the object must stay where it was
    // constructed.
    READER_EXTENSION reader_{};
};

}  // namespace tallix_tools
