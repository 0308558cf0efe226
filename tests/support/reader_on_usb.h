// A reader on a USB bus, for wire-exact tests of the reader link: the host's ReaderOnBus
// (platform/host/reader_stack.h) with a scripted device and GoogleTest's failure reporting.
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
// terminal's descriptors: interface 0, bulk IN 0x82 first, bulk OUT 0x01 second), the reader's
// device object and records over the device's PDO, and it runs UsbConfigure, so the pipes are
// ready. The first frame that differs from the script fails the test (ADD_FAILURE, expected
// against got, in hex); afterwards the device stalls every transfer. Script syntax:
// platform/usb/include/usb_scripted.h. The descriptor reads and the selection appear in the trace
// as control entries; Trace() and Wire() show bulk transfers only unless asked otherwise.
// Rig.Elapsed() is virtual time since the machine started.
//
// Any other device (the simulated terminal, a hand-made UsbDevice) works too:
//     tallix_test::ReaderOnUsb rig(std::make_shared<MyDevice>());
//
// Several readers on one bus: keep an ntos::Machine and a usbbus::Bus yourself, make the driver
// with CreateReaderDriver(), and one UsbReaderStack per plugged PDO (delete the stacks before the
// bus, then ntos::DeleteDriver).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "reader_stack.h"
#include "usb_scripted.h"

namespace tallix_test {

// A failure while building the reader fails the test; one that leaves no reader ends the program.
inline tallix_host::ReaderStackFailure TestFailure()
{
    return [](const std::string& what, NTSTATUS status) {
        ADD_FAILURE() << what << " failed: " << NtStatusName(status);
    };
}

inline PDRIVER_OBJECT CreateReaderDriver() { return tallix_host::CreateReaderDriver(TestFailure()); }

// One reader over one PDO, torn down in the order the verifier accepts.
class UsbReaderStack : public tallix_host::ReaderStack {
public:
    UsbReaderStack(PDRIVER_OBJECT readerDriver, PDEVICE_OBJECT pdo)
        : ReaderStack(readerDriver, pdo, {.configure = false, .initializeLibrary = false, .onFailure = TestFailure()})
    {
    }
};

struct ReaderOnUsbOptions {
    ntos::MachineOptions machine;
    usbbus::PlugOptions plug;
    usbbus::ScriptedDevice::Options device;  // for a script only
    bool configure = true;                   // run UsbConfigure at once
    bool verifyScriptAtEnd = true;           // unconsumed lines fail the test
};

class ReaderOnUsb : public tallix_host::ReaderOnBus {
public:
    using Options = ReaderOnUsbOptions;

    explicit ReaderOnUsb(std::string_view script) : ReaderOnUsb(script, Options{}) {}

    ReaderOnUsb(std::string_view script, Options options)
        : ReaderOnUsb(ScriptTag{},
                      std::make_shared<usbbus::ScriptedDevice>(
                          script, [](const std::string& message) { ADD_FAILURE() << message; }, options.device),
                      options)
    {
    }

    explicit ReaderOnUsb(std::shared_ptr<usbbus::UsbDevice> device, Options options = Options())
        : ReaderOnBus(std::move(device), HostOptions(options))
    {
    }

    // The script's remaining lines are judged while the reader still stands; the script goes
    // before the machine does, since its pending replies are timers on that machine.
    ~ReaderOnUsb()
    {
        if (script_ && verifyScriptAtEnd_) script_->VerifyFinished();
        script_.reset();
    }

    ReaderOnUsb(const ReaderOnUsb&) = delete;
    ReaderOnUsb& operator=(const ReaderOnUsb&) = delete;

    usbbus::ScriptedDevice* Script() { return script_.get(); }  // null on another device

private:
    struct ScriptTag {};
    ReaderOnUsb(ScriptTag, std::shared_ptr<usbbus::ScriptedDevice> script, const Options& options)
        : ReaderOnBus(script, HostOptions(options)), script_(std::move(script)),
          verifyScriptAtEnd_(options.verifyScriptAtEnd)
    {
    }

    static tallix_host::ReaderOnBusOptions HostOptions(const Options& options)
    {
        return {.machine = options.machine,
                .plug = options.plug,
                .stack = {.configure = options.configure, .initializeLibrary = false, .onFailure = TestFailure()}};
    }

    std::shared_ptr<usbbus::ScriptedDevice> script_;
    bool verifyScriptAtEnd_ = true;
};

}  // namespace tallix_test
