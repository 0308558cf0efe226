// A reader on a USB bus, for wire-exact tests of the reader link: the Tallix driver on the host
// machine (platform/host/host.h) adds and starts a reader over a scripted device (or any other),
// with GoogleTest's failure reporting.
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
// What it builds: a machine on the virtual clock with the driver loaded, and the device plugged
// onto its bus with the terminal's descriptors (interface 0, bulk IN 0x82 first, bulk OUT 0x01
// second). The driver's own addition builds the reader's records, and its own start (unless
// `configure` is false) selects the configuration and sends the terminal its first commands:
// standby 0x85, active 0x84, the firmware version 0x80 and the card status 0x89. The rig answers
// those itself (StartFrames(): firmware 0.00, no card), so the device and its script see only
// what comes after the start. The polling thread the start begins is ended again once the start
// is through (a test of the polls starts one with CardStartPollThread).
//
// The first frame that differs from the script fails the test (ADD_FAILURE, expected against
// got, in hex); afterwards the device stalls every transfer. Script syntax:
// platform/usb/include/usb_scripted.h. Trace() and Wire() show the bulk transfers after the
// start; with `withControl` also every control request, the start's configuration included.
// Elapsed() is virtual time since the reader was started.
//
// Any other device (the simulated terminal, a hand-made UsbDevice) works too; a whole terminal
// may answer the start itself (`answerStart` false):
//     tallix_test::ReaderOnUsb rig(std::make_shared<MyDevice>());
//
// Several readers on one bus: keep a tallix_host::Machine with the driver loaded yourself and
// make one UsbReader per device.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "driver/driver.h"
#include "host.h"
#include "support/driver_symbols.h"
#include "usb_scripted.h"

namespace tallix_test {

// The frames of a reader's start as the rig answers them: a terminal that reports firmware 0.00
// (so the reader's records hold what they held before any start) and its card status as given.
inline std::string StartFrames(bool cardPresent = false)
{
    return std::string("> 1F 85 | < F1 90\n"
                       "> 1F 84 | < F1 90\n"
                       "> 1F 80 | < F1 00 00\n"
                       "> 1F 89 | < F1 ") +
           (cardPresent ? "01" : "00") + "\n";
}

// Stands in front of a device while the driver starts the reader: the start's bulk transfers are
// answered by StartFrames(); descriptors, the configuration and everything after the start are
// the device's own.
class StartAnsweringDevice : public usbbus::UsbDevice {
public:
    explicit StartAnsweringDevice(std::shared_ptr<usbbus::UsbDevice> device)
        : device_(std::move(device)),
          start_(std::make_shared<usbbus::ScriptedDevice>(
              StartFrames(), [](const std::string& message) { ADD_FAILURE() << "reader start: " << message; }))
    {
    }

    // The start is over (whether or not it got to its frames): the device takes over. Every
    // transfer of the start has completed by then.
    void StartDone()
    {
        std::lock_guard guard(lock_);
        starting_ = false;
        atStart_.clear();
    }
    usbbus::ScriptedDevice& Start() { return *start_; }
    const std::shared_ptr<usbbus::UsbDevice>& Device() const { return device_; }

    std::vector<uint8_t> DeviceDescriptor() override { return device_->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override { return device_->ConfigurationDescriptor(); }
    void ConfigurationSelected(uint8_t value) override { device_->ConfigurationSelected(value); }
    void Submit(usbbus::TransferPtr transfer) override
    {
        usbbus::UsbDevice* target;
        {
            std::lock_guard guard(lock_);
            target = starting_ ? static_cast<usbbus::UsbDevice*>(start_.get()) : device_.get();
            if (starting_) atStart_.insert(transfer.get());
        }
        target->Submit(std::move(transfer));
    }
    void Cancelled(const usbbus::TransferPtr& transfer) override
    {
        bool atStart;
        {
            std::lock_guard guard(lock_);
            atStart = atStart_.erase(transfer.get()) != 0;
        }
        (atStart ? static_cast<usbbus::UsbDevice*>(start_.get()) : device_.get())->Cancelled(transfer);
    }
    void Unplugged() override
    {
        start_->Unplugged();
        device_->Unplugged();
    }

private:
    std::shared_ptr<usbbus::UsbDevice> device_;
    std::shared_ptr<usbbus::ScriptedDevice> start_;
    std::mutex lock_;
    bool starting_ = true;
    std::set<usbbus::Transfer*> atStart_;  // the start's transfers still outstanding
};

struct UsbReaderOptions {
    usbbus::PlugOptions plug;
    bool configure = true;  // select the configuration at once: by the driver's start, or alone
    bool start = true;      // with `configure`: the driver's whole start, not UsbConfigure alone
    bool answerStart = true;  // the rig answers the start's frames; false: the device does
};

// One reader over one device on a machine that has the driver loaded.
class UsbReader {
public:
    UsbReader(tallix_host::Machine& machine, std::shared_ptr<usbbus::UsbDevice> device, UsbReaderOptions options = {})
        : machine_(machine)
    {
        tallix_host::PlugOptions plug;
        plug.bus = options.plug;
        plug.addAndStart = false;
        if (options.answerStart) {
            device_ = std::make_shared<StartAnsweringDevice>(std::move(device));
            device = device_;
        }
        terminal_ = machine.Plug(std::move(device), plug);
        if (terminal_ == nullptr) {
            ADD_FAILURE() << "the bus refused the device";
            return;
        }
        // The terminal goes to the driver loaded first, as Plug's own default does.
        if (Driver* driver = FirstDriver(machine)) symbols_ = DriverSymbols(driver->Image());
        const NTSTATUS added = terminal_->AddDevice();
        if (!NT_SUCCESS(added)) {
            ADD_FAILURE() << "the driver's addition failed: " << NtStatusName(added);
            return;
        }
        if (options.configure && options.start) {
            configureStatus_ = terminal_->Start();
            // A start that got through its configuration took all its frames.
            if (device_ && NT_SUCCESS(configureStatus_)) device_->Start().VerifyFinished();
            // The polling thread the start began ends again, so that the reader stays quiet and
            // its records are the test's: a test of the polls starts the thread itself.
            DRIVER_ROUTINE(symbols_, CardStopPollThread)(Extension());
        }
        if (device_) device_->StartDone();
        if (options.configure && !options.start) Configure();
        startTraceEntries_ = terminal_->Trace(true).size();
    }
    UsbReader(const UsbReader&) = delete;
    UsbReader& operator=(const UsbReader&) = delete;

    // UsbConfigure (again) on the reader's device object, as the start runs it; an unstarted
    // reader also gets the device object the reader link finds its pipes through, as the start
    // sets it before its first command.
    NTSTATUS Configure()
    {
        if (Reader()->ReaderDevice == nullptr) Reader()->ReaderDevice = ReaderDevice();
        configureStatus_ = DRIVER_ROUTINE(symbols_, UsbConfigure)(ReaderDevice());
        return configureStatus_;
    }

    tallix_host::Terminal* Terminal() const { return terminal_; }
    // The routines and variables of the driver that serves the reader (the image's or the
    // linked-in ones).
    const DriverSymbols& Symbols() const { return symbols_; }
    PDEVICE_OBJECT ReaderDevice() const { return terminal_->FunctionDevice(); }
    PDEVICE_OBJECT Pdo() const { return terminal_->Pdo(); }
    DEVICE_EXTENSION* Extension() const { return static_cast<DEVICE_EXTENSION*>(ReaderDevice()->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() const { return &Extension()->SmartcardExtension; }
    READER_EXTENSION* Reader() const { return Smartcard()->ReaderExtension; }
    // The start's status (or of the last Configure()); STATUS_PENDING while neither ran.
    NTSTATUS ConfigureStatus() const { return configureStatus_; }
    // The driver's addition initialises the smart card library with the reader.
    NTSTATUS LibraryStatus() const { return Smartcard()->OsData != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

    // Runs `work` on the reader's records holding DeviceControlMutex, as the driver's own paths
    // change them: the polling thread that the start began reads the card state under it.
    void UnderDeviceControl(const std::function<void()>& work) const
    {
        KMUTEX* mutex = &Extension()->DeviceControlMutex;
        KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
        work();
        KeReleaseMutex(mutex, FALSE);
    }
    void SetCardState(ULONG state) const
    {
        UnderDeviceControl([&] { Smartcard()->ReaderCapabilities.CurrentState = state; });
    }

    // Bulk transfers after the start (and, with `withControl`, every control request), in
    // completion order.
    std::vector<usbbus::TraceEntry> Trace(bool withControl = false) const
    {
        std::vector<usbbus::TraceEntry> entries;
        std::vector<usbbus::TraceEntry> trace = terminal_->Trace(true);
        for (size_t index = 0; index < trace.size(); ++index) {
            const bool control = trace[index].kind == usbbus::TransferKind::Control;
            if ((control && withControl) || (!control && index >= startTraceEntries_)) entries.push_back(trace[index]);
        }
        return entries;
    }
    std::string Wire(bool withControl = false) const { return usbbus::FormatTrace(Trace(withControl)); }
    void ClearTrace()
    {
        machine_.Bus().ClearTrace();
        startTraceEntries_ = 0;
    }

private:
    using Driver = tallix_host::Driver;
    static Driver* FirstDriver(tallix_host::Machine& machine)
    {
        const std::vector<Driver*> drivers = machine.Drivers();
        return drivers.empty() ? nullptr : drivers.front();
    }

    tallix_host::Machine& machine_;
    DriverSymbols symbols_;
    std::shared_ptr<StartAnsweringDevice> device_;  // null when the device answers the start itself
    tallix_host::Terminal* terminal_ = nullptr;
    NTSTATUS configureStatus_ = STATUS_PENDING;
    size_t startTraceEntries_ = 0;
};

struct ReaderOnUsbOptions {
    tallix_host::MachineOptions machine;
    usbbus::PlugOptions plug;
    usbbus::ScriptedDevice::Options device;  // for a script only
    bool configure = true;                   // select the configuration at once
    // With `configure`: the driver's whole start (the configuration and the start's frames). False:
    // UsbConfigure alone, for a device whose descriptors the start's frames could not get past.
    bool start = true;
    // The rig answers the start's frames (StartFrames()); false: the device does, as a whole
    // terminal such as the simulated one does.
    bool answerStart = true;
    bool verifyScriptAtEnd = true;           // unconsumed lines fail the test
};

// The whole rig for one reader: the machine, the driver and the reader over one device.
class ReaderOnUsb {
public:
    using Options = ReaderOnUsbOptions;

    explicit ReaderOnUsb(std::string_view script) : ReaderOnUsb(script, Options{}) {}

    ReaderOnUsb(std::string_view script, Options options)
        : ReaderOnUsb(std::make_shared<usbbus::ScriptedDevice>(
                          script, [](const std::string& message) { ADD_FAILURE() << message; }, options.device),
                      options, true)
    {
    }

    explicit ReaderOnUsb(std::shared_ptr<usbbus::UsbDevice> device, Options options = Options())
        : ReaderOnUsb(std::move(device), options, false)
    {
    }

    // The script's remaining lines are judged while the reader still stands.
    ~ReaderOnUsb()
    {
        if (script_ && verifyScriptAtEnd_) script_->VerifyFinished();
    }

    ReaderOnUsb(const ReaderOnUsb&) = delete;
    ReaderOnUsb& operator=(const ReaderOnUsb&) = delete;

    NTSTATUS Configure() { return reader_->Configure(); }
    void UnderDeviceControl(const std::function<void()>& work) { reader_->UnderDeviceControl(work); }
    void SetCardState(ULONG state) { reader_->SetCardState(state); }

    READER_EXTENSION* Reader() { return reader_->Reader(); }
    DEVICE_EXTENSION* Extension() { return reader_->Extension(); }
    SMARTCARD_EXTENSION* Smartcard() { return reader_->Smartcard(); }
    PDEVICE_OBJECT ReaderDevice() { return reader_->ReaderDevice(); }
    PDEVICE_OBJECT Pdo() { return reader_->Pdo(); }
    tallix_host::Terminal* Terminal() { return reader_->Terminal(); }
    const DriverSymbols& Symbols() const { return reader_->Symbols(); }
    tallix_host::Machine& Machine() { return machine_; }
    usbbus::Bus& Bus() { return machine_.Bus(); }
    NTSTATUS ConfigureStatus() const { return reader_->ConfigureStatus(); }
    NTSTATUS LibraryStatus() const { return reader_->LibraryStatus(); }
    usbbus::ScriptedDevice* Script() { return script_.get(); }  // null on another device

    std::vector<usbbus::TraceEntry> Trace(bool withControl = false) const { return reader_->Trace(withControl); }
    std::string Wire(bool withControl = false) const { return reader_->Wire(withControl); }
    void ClearTrace() { reader_->ClearTrace(); }

    // Virtual time since the reader was started, in milliseconds (one machine runs at a time).
    static LONGLONG Elapsed() { return tallix_host::Machine::ElapsedMs() - startedAt_; }

private:
    ReaderOnUsb(std::shared_ptr<usbbus::UsbDevice> device, const Options& options, bool scripted)
        : machine_(options.machine), verifyScriptAtEnd_(options.verifyScriptAtEnd)
    {
        if (scripted) script_ = std::static_pointer_cast<usbbus::ScriptedDevice>(device);
        NTSTATUS loaded = STATUS_PENDING;
        if (machine_.LoadDriver({}, &loaded) == nullptr) ADD_FAILURE() << "the driver did not load: " << NtStatusName(loaded);
        reader_ = std::make_unique<UsbReader>(machine_, std::move(device),
                                              UsbReaderOptions{
                                                  .plug = options.plug,
                                                  .configure = options.configure,
                                                  .start = options.start,
                                                  .answerStart = options.answerStart});
        startedAt_ = tallix_host::Machine::ElapsedMs();
    }

    tallix_host::Machine machine_;
    std::shared_ptr<usbbus::ScriptedDevice> script_;
    std::unique_ptr<UsbReader> reader_;
    bool verifyScriptAtEnd_ = true;
    static inline LONGLONG startedAt_ = 0;
};

}  // namespace tallix_test
