// A reader on a USB bus, for wire-exact tests of the reader link.
//
// Usage:
//     #include "support/reader_on_usb.h"
//
//     TEST(RegisterWrite, SendsTheFrameAndMapsTheStatus) {
//         tallix_test::ReaderOnUsb rig(R"(
//             > 1F F2 00 01 02 03 | < F1 90
//         )");
//         ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
//         const UCHAR data[] = {0, 1, 2, 3};
//         EXPECT_EQ(RdrWriteRegister(rig.Reader(), 5, 4, data), STATUS_SUCCESS);
//     }   // the destructor fails the test for script lines the host never reached
//
// What it builds: a machine on the virtual clock, the bus with a scripted device plugged (the
// terminal's descriptors: interface 0, bulk IN 0x82 first, bulk OUT 0x01 second), a reader
// device object with a DEVICE_EXTENSION attached over the device's PDO, a READER_EXTENSION
// (ReaderDevice set, PowerState working, linked both ways with the embedded SMARTCARD_EXTENSION),
// and it runs UsbConfigure, so the pipes are ready. The first frame that differs from the script
// fails the test (ADD_FAILURE, expected against got, in hex); afterwards the device stalls every
// transfer. Script syntax: platform/usb/include/usb_scripted.h. The descriptor reads and the
// selection appear in the trace as control entries; Trace() and Wire() show bulk transfers only
// unless asked otherwise. Rig.Elapsed() is virtual time since the machine started.
//
// Any other device (the simulated terminal, a hand-made UsbDevice) works too:
//     tallix_test::ReaderOnUsb rig(std::make_shared<MyDevice>());
//
// Tear-down detaches and deletes the reader's device, frees InterfaceInformation, removes the
// PDO and the drivers, and then the machine checks that no pool block, request or thread is left.
//
// Several readers on one bus: keep an ntos::Machine and a usbbus::Bus yourself, make the driver
// with CreateReaderDriver(), and one UsbReaderStack per plugged PDO (delete the stacks before the
// bus, then ntos::DeleteDriver).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "ntos/machine.h"
#include "usb_bus.h"
#include "usb_scripted.h"

namespace tallix_test {

// The reader driver object of a test: every dispatch entry left to the platform's default.
inline PDRIVER_OBJECT CreateReaderDriver()
{
    static auto entry = [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; };
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\TallixReaderOnUsb", +entry, &status);
    if (driver == nullptr || !NT_SUCCESS(status)) {
        ADD_FAILURE() << "reader driver did not load";
        std::abort();
    }
    return driver;
}

// One reader over one PDO: its device object with a DEVICE_EXTENSION attached over the PDO and
// its READER_EXTENSION, torn down in the order the verifier accepts.
class UsbReaderStack {
public:
    UsbReaderStack(PDRIVER_OBJECT readerDriver, PDEVICE_OBJECT pdo) : pdo_(pdo)
    {
        const NTSTATUS status = IoCreateDevice(readerDriver, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD,
                                               0, TRUE, &readerDevice_);
        if (!NT_SUCCESS(status) || readerDevice_ == nullptr) {
            ADD_FAILURE() << "no reader device object";
            std::abort();
        }
        DEVICE_EXTENSION* extension = Extension();
        extension->DeviceObject = readerDevice_;
        extension->PhysicalDeviceObject = pdo_;
        KeInitializeSpinLock(&extension->SpinLock);
        KeInitializeEvent(&extension->PollStop, NotificationEvent, FALSE);
        KeInitializeEvent(&extension->ReaderStarted, NotificationEvent, FALSE);
        KeInitializeEvent(&extension->ReaderClosed, NotificationEvent, TRUE);
        KeInitializeMutex(&extension->DeviceControlMutex, 1);
        extension->AttachedDeviceObject = IoAttachDeviceToDeviceStack(readerDevice_, pdo_);
        if (extension->AttachedDeviceObject == nullptr) {
            ADD_FAILURE() << "the reader did not attach over the PDO";
            std::abort();
        }
        readerDevice_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);

        extension->SmartcardExtension.ReaderExtension = &reader_;
        reader_.SmartcardExtension = &extension->SmartcardExtension;
        reader_.PowerState = RDR_POWER_STATE_WORKING;
        reader_.ReaderDevice = readerDevice_;
    }

    ~UsbReaderStack()
    {
        DEVICE_EXTENSION* extension = Extension();
        if (extension->AttachedDeviceObject != nullptr) IoDetachDevice(extension->AttachedDeviceObject);
        extension->AttachedDeviceObject = nullptr;
        if (extension->InterfaceInformation != nullptr) ExFreePool(extension->InterfaceInformation);
        extension->InterfaceInformation = nullptr;
        IoDeleteDevice(readerDevice_);
    }

    UsbReaderStack(const UsbReaderStack&) = delete;
    UsbReaderStack& operator=(const UsbReaderStack&) = delete;

    READER_EXTENSION* Reader() { return &reader_; }
    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(readerDevice_->DeviceExtension); }
    PDEVICE_OBJECT ReaderDevice() { return readerDevice_; }
    PDEVICE_OBJECT Pdo() { return pdo_; }

private:
    PDEVICE_OBJECT pdo_;
    PDEVICE_OBJECT readerDevice_ = nullptr;
    READER_EXTENSION reader_{};
};

struct ReaderOnUsbOptions {
    ntos::MachineOptions machine;
    usbbus::PlugOptions plug;
    usbbus::ScriptedDevice::Options device;  // for a script only
    bool configure = true;                   // run UsbConfigure at once
    bool verifyScriptAtEnd = true;           // unconsumed lines fail the test
};

class ReaderOnUsb {
public:
    using Options = ReaderOnUsbOptions;

    explicit ReaderOnUsb(std::string_view script) : ReaderOnUsb(script, Options{}) {}

    ReaderOnUsb(std::string_view script, Options options) : options_(std::move(options)), machine_(options_.machine)
    {
        script_ = std::make_shared<usbbus::ScriptedDevice>(
            script, [](const std::string& message) { ADD_FAILURE() << message; }, options_.device);
        Build(script_);
    }

    explicit ReaderOnUsb(std::shared_ptr<usbbus::UsbDevice> device, Options options = Options())
        : options_(std::move(options)), machine_(options_.machine)
    {
        Build(std::move(device));
    }

    ~ReaderOnUsb()
    {
        if (script_ && options_.verifyScriptAtEnd) script_->VerifyFinished();
        stack_.reset();
        bus_.reset();
        ntos::DeleteDriver(readerDriver_);
        device_.reset();
        script_.reset();
    }

    ReaderOnUsb(const ReaderOnUsb&) = delete;
    ReaderOnUsb& operator=(const ReaderOnUsb&) = delete;

    READER_EXTENSION* Reader() { return stack_->Reader(); }
    DEVICE_EXTENSION* Extension() { return stack_->Extension(); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    PDEVICE_OBJECT ReaderDevice() { return stack_->ReaderDevice(); }
    PDEVICE_OBJECT Pdo() { return pdo_; }
    usbbus::Bus& Bus() { return *bus_; }
    usbbus::ScriptedDevice* Script() { return script_.get(); }  // null on another device
    NTSTATUS ConfigureStatus() const { return configureStatus_; }

    // Bulk transfers (and, with `withControl`, the control requests) in completion order.
    std::vector<usbbus::TraceEntry> Trace(bool withControl = false) const
    {
        std::vector<usbbus::TraceEntry> entries;
        for (usbbus::TraceEntry& entry : bus_->Trace(pdo_)) {
            if (withControl || entry.kind == usbbus::TransferKind::Bulk) entries.push_back(std::move(entry));
        }
        return entries;
    }
    std::string Wire(bool withControl = false) const { return usbbus::FormatTrace(Trace(withControl)); }
    void ClearTrace() { bus_->ClearTrace(); }

    // Virtual time since the machine started, in milliseconds.
    static LONGLONG Elapsed() { return ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond; }

private:
    void Build(std::shared_ptr<usbbus::UsbDevice> device)
    {
        device_ = std::move(device);
        bus_ = std::make_unique<usbbus::Bus>();
        pdo_ = bus_->Plug(device_, options_.plug);
        readerDriver_ = CreateReaderDriver();
        stack_ = std::make_unique<UsbReaderStack>(readerDriver_, pdo_);
        if (options_.configure) configureStatus_ = UsbConfigure(stack_->ReaderDevice());
    }

    Options options_;
    ntos::Machine machine_;
    std::shared_ptr<usbbus::ScriptedDevice> script_;
    std::shared_ptr<usbbus::UsbDevice> device_;
    std::unique_ptr<usbbus::Bus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDRIVER_OBJECT readerDriver_ = nullptr;
    std::unique_ptr<UsbReaderStack> stack_;
    NTSTATUS configureStatus_ = STATUS_PENDING;
};

}  // namespace tallix_test
