// A reader on the USB bus stand-in with a device of the fuzz target's choosing, on the virtual
// clock: the reader link's routines run against it as they run in the driver (the 2 s transfer
// limit, the 1 s pause after a failure and every receive deadline cost no wall time).
//
// Built per input, like the test fixture tests/support/reader_on_usb.h but without GoogleTest:
// a machine, the bus with the device plugged, a reader device object with its DEVICE_EXTENSION
// over the PDO, a READER_EXTENSION linked with the embedded SMARTCARD_EXTENSION, and UsbConfigure.
// Tear-down gives everything back, and the machine then checks that no pool block, request or
// thread is left.
#pragma once

#include <cstdlib>
#include <memory>

#include "driver/driver.h"
#include "fuzz_input.h"
#include "ntos/machine.h"
#include "usb_bus.h"

namespace tallix_fuzz {

class ReaderRig {
public:
    explicit ReaderRig(std::shared_ptr<usbbus::UsbDevice> device) : machine_(ntos::MachineOptions{})
    {
        device_ = std::move(device);
        bus_ = std::make_unique<usbbus::Bus>();
        pdo_ = bus_->Plug(device_);

        NTSTATUS status = STATUS_UNSUCCESSFUL;
        readerDriver_ = ntos::CreateDriver(u"\\Driver\\TallixFuzzReader", ReaderDriverEntry, &status);
        FUZZ_CHECK(readerDriver_ != nullptr && NT_SUCCESS(status));
        status = IoCreateDevice(readerDriver_, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE,
                                &readerDevice_);
        FUZZ_CHECK(NT_SUCCESS(status) && readerDevice_ != nullptr);
        DEVICE_EXTENSION* extension = Extension();
        extension->DeviceObject = readerDevice_;
        extension->PhysicalDeviceObject = pdo_;
        KeInitializeSpinLock(&extension->SpinLock);
        KeInitializeEvent(&extension->PollStop, NotificationEvent, FALSE);
        KeInitializeEvent(&extension->ReaderStarted, NotificationEvent, FALSE);
        KeInitializeEvent(&extension->ReaderClosed, NotificationEvent, TRUE);
        KeInitializeMutex(&extension->DeviceControlMutex, 1);
        extension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(readerDevice_, pdo_);
        FUZZ_CHECK(extension->AttachedDeviceObject != nullptr);
        readerDevice_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);

        extension->SmartcardExtension.ReaderExtension = &reader_;
        reader_.SmartcardExtension = &extension->SmartcardExtension;
        reader_.PowerState = RDR_POWER_STATE_WORKING;
        reader_.ReaderDevice = readerDevice_;
        extension->SmartcardExtension.ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }

    ~ReaderRig()
    {
        DEVICE_EXTENSION* extension = Extension();
        if (extension->AttachedDeviceObject != nullptr) IoDetachDevice(extension->AttachedDeviceObject);
        extension->AttachedDeviceObject = nullptr;
        if (extension->InterfaceInformation != nullptr) ExFreePool(extension->InterfaceInformation);
        extension->InterfaceInformation = nullptr;
        IoDeleteDevice(readerDevice_);
        bus_.reset();
        ntos::DeleteDriver(readerDriver_);
        device_.reset();
    }

    ReaderRig(const ReaderRig&) = delete;
    ReaderRig& operator=(const ReaderRig&) = delete;

    NTSTATUS Configure() { return UsbConfigure(readerDevice_); }

    READER_EXTENSION* Reader() { return &reader_; }
    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(readerDevice_->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    PDEVICE_OBJECT ReaderDevice() { return readerDevice_; }
    usbbus::Bus& Bus() { return *bus_; }
    PDEVICE_OBJECT Pdo() { return pdo_; }

private:
    static NTSTATUS ReaderDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    ntos::Machine machine_;
    std::shared_ptr<usbbus::UsbDevice> device_;
    std::unique_ptr<usbbus::Bus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDRIVER_OBJECT readerDriver_ = nullptr;
    PDEVICE_OBJECT readerDevice_ = nullptr;
    READER_EXTENSION reader_{};
};

}  // namespace tallix_fuzz
