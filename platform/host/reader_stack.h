// The host-side assembly of a reader's device object and records over a bus device, used until
// the driver's own add-device and start routines exist. Tests, fuzz targets, the demo and the
// benchmarks drive the reader link through it; each hands in how a failure is reported (a test
// records an assertion failure, a tool prints and exits).
//
// ReaderStack is one reader over one PDO: a device object with a DEVICE_EXTENSION attached over
// the PDO, a READER_EXTENSION (ReaderDevice set, PowerState working) linked both ways with the
// embedded SMARTCARD_EXTENSION; on request the smart card library is initialised with the
// reader's description and UsbConfigure runs. Tear-down undoes it in the order the verifier
// accepts: SmartcardExit, the copy of the interface information, detach, delete.
//
// ReaderOnBus is the whole rig for one reader: a machine, the bus with the device plugged and a
// ReaderStack with its own reader driver object. Tear-down gives everything back, and then the
// machine checks that no pool block, request or thread is left.
//
//     tallix_host::ReaderOnBus rig(std::make_shared<MyDevice>(), {.stack = {.configure = true}});
//     RdrGetFirmwareVersion(rig.Reader());
//
// Several readers on one bus: keep an ntos::Machine and a usbbus::Bus yourself, make the driver
// with CreateReaderDriver() and one ReaderStack per plugged PDO; delete the stacks before the
// bus, then the driver (ntos::DeleteDriver).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "ntos/machine.h"
#include "usb_bus.h"

namespace tallix_host {

// Receives what failed ("IoCreateDevice", ...) and its status. A failure that leaves no reader to
// work with ends the program (std::abort) if the handler returns; an empty handler prints to
// stderr first.
using ReaderStackFailure = std::function<void(const std::string& what, NTSTATUS status)>;

// The reader's description as the library learns it at start: T=0 and T=1, a USB reader at
// 3.58 MHz, five data rates from 9600 to 115200 bit/s, IFSD up to 252, 288-byte buffers.
extern ULONG readerDataRates[5];
void DescribeReader(SMARTCARD_EXTENSION* smartcard);

struct ReaderStackOptions {
    bool configure = false;          // run UsbConfigure once the records stand
    bool initializeLibrary = false;  // SmartcardInitialize with the description; SmartcardExit at tear-down
    ReaderStackFailure onFailure;
};

// The failure handler of a program without a test framework: prints what failed and exits with 1.
void ExitOnFailure(const std::string& what, NTSTATUS status);

// The request gate's core until the driver frame's gate exists: a reader's device-control
// request through the smart card library's request handling, one at a time under the reader's
// DeviceControlMutex. A dispatch routine for IRP_MJ_DEVICE_CONTROL of the reader's device object
// (the library initialised, OsData->DeviceObject set).
NTSTATUS LibraryDeviceControl(PDEVICE_OBJECT readerDevice, PIRP irp);

// The reader driver object: every dispatch entry left to the platform's default.
PDRIVER_OBJECT CreateReaderDriver(const ReaderStackFailure& onFailure = {});

class ReaderStack {
public:
    ReaderStack(PDRIVER_OBJECT readerDriver, PDEVICE_OBJECT pdo, ReaderStackOptions options = {});
    // With a reader driver object of its own, deleted after the device.
    explicit ReaderStack(PDEVICE_OBJECT pdo, ReaderStackOptions options = {});
    ~ReaderStack();
    ReaderStack(const ReaderStack&) = delete;
    ReaderStack& operator=(const ReaderStack&) = delete;

    // Runs UsbConfigure (again) and keeps its status for ConfigureStatus().
    NTSTATUS Configure();

    READER_EXTENSION* Reader() { return &reader_; }
    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(readerDevice_->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    PDEVICE_OBJECT ReaderDevice() { return readerDevice_; }
    PDEVICE_OBJECT Pdo() { return pdo_; }
    NTSTATUS ConfigureStatus() const { return configureStatus_; }  // STATUS_PENDING until it ran
    NTSTATUS LibraryStatus() const { return libraryStatus_; }      // STATUS_PENDING unless asked for

private:
    void Build(PDRIVER_OBJECT readerDriver, const ReaderStackOptions& options);

    PDEVICE_OBJECT pdo_;
    PDRIVER_OBJECT ownDriver_ = nullptr;
    PDEVICE_OBJECT readerDevice_ = nullptr;
    READER_EXTENSION reader_{};
    NTSTATUS configureStatus_ = STATUS_PENDING;
    NTSTATUS libraryStatus_ = STATUS_PENDING;
};

struct ReaderOnBusOptions {
    ntos::MachineOptions machine;
    usbbus::PlugOptions plug;
    ReaderStackOptions stack;
};

class ReaderOnBus {
public:
    explicit ReaderOnBus(std::shared_ptr<usbbus::UsbDevice> device, ReaderOnBusOptions options = {});
    ~ReaderOnBus();
    ReaderOnBus(const ReaderOnBus&) = delete;
    ReaderOnBus& operator=(const ReaderOnBus&) = delete;

    NTSTATUS Configure() { return stack_->Configure(); }

    READER_EXTENSION* Reader() { return stack_->Reader(); }
    DEVICE_EXTENSION* Extension() { return stack_->Extension(); }
    SMARTCARD_EXTENSION* Smartcard() { return stack_->Smartcard(); }
    PDEVICE_OBJECT ReaderDevice() { return stack_->ReaderDevice(); }
    PDEVICE_OBJECT Pdo() { return pdo_; }
    usbbus::Bus& Bus() { return *bus_; }
    NTSTATUS ConfigureStatus() const { return stack_->ConfigureStatus(); }
    NTSTATUS LibraryStatus() const { return stack_->LibraryStatus(); }

    // Bulk transfers (and, with `withControl`, the control requests) in completion order.
    std::vector<usbbus::TraceEntry> Trace(bool withControl = false) const;
    std::string Wire(bool withControl = false) const { return usbbus::FormatTrace(Trace(withControl)); }
    void ClearTrace() { bus_->ClearTrace(); }

    // Virtual time since the machine started, in milliseconds.
    static LONGLONG Elapsed() { return ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond; }

private:
    ntos::Machine machine_;
    std::shared_ptr<usbbus::UsbDevice> device_;
    std::unique_ptr<usbbus::Bus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<ReaderStack> stack_;
};

}  // namespace tallix_host
