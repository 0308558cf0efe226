// Helpers of the driver frame's tests: the host machine with the Tallix driver and its message
// table, simulated terminals, a look at a reader's records, the frames on the wire and a
// request run on an application thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver_resources.h"
#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "support/driver_symbols.h"
#include "usb_bus.h"

namespace driver_test {

using tallix_host::Bytes;
using tallix_host::Handle;
using tallix_host::IoResult;
using tallix_host::Machine;
using tallix_host::PnpState;
using tallix_host::Request;
using tallix_host::Terminal;

constexpr ULONG kScs4 = SCS4_POOL_TAG;
constexpr ULONG kSmclib = SMCLIB_POOL_TAG;
constexpr ULONG kStrings = ntos::MakeTag("Strg");

// The driver as an installation gives it: its entry point and its message table.
inline tallix_host::DriverImage TallixImage()
{
    tallix_host::DriverImage image;
    for (const driver_resources::Message& message : driver_resources::kMessages) {
        image.messages.push_back({message.id, std::string(message.text)});
    }
    return image;
}

inline std::shared_ptr<sim::Terminal> SimTerminal(const std::string& card = "t1-jcop", sim::TerminalSettings settings = {})
{
    std::shared_ptr<sim::Terminal> terminal = sim::Terminal::Create(settings);
    if (!card.empty()) terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card)));
    return terminal;
}

inline DEVICE_EXTENSION* ExtensionOf(Terminal* terminal)
{
    PDEVICE_OBJECT device = terminal->FunctionDevice();
    return device == nullptr ? nullptr : static_cast<DEVICE_EXTENSION*>(device->DeviceExtension);
}
inline SMARTCARD_EXTENSION* SmartcardOf(Terminal* terminal) { return &ExtensionOf(terminal)->SmartcardExtension; }
inline READER_EXTENSION* ReaderOf(Terminal* terminal) { return SmartcardOf(terminal)->ReaderExtension; }

inline bool Signalled(KEVENT& event) { return KeReadStateEvent(&event) != 0; }

// The routines and variables of the driver the machine loaded first: the image's or the
// linked-in ones.
inline tallix_test::DriverSymbols SymbolsOf(Machine& machine)
{
    const std::vector<tallix_host::Driver*> drivers = machine.Drivers();
    if (drivers.empty()) {
        ADD_FAILURE() << "no driver is loaded";
        return tallix_test::DriverSymbols();
    }
    return tallix_test::DriverSymbols(drivers.front()->Image());
}

// The driver's table of unit slots as it stands (0 free, 1 taken).
inline std::vector<UCHAR> UnitSlots(Machine& machine)
{
    const UCHAR* slots = DRIVER_VARIABLE(SymbolsOf(machine), DrvUnitSlots);
    if (slots == nullptr) return {};
    return std::vector<UCHAR>(slots, slots + DRV_MAXIMUM_UNITS);
}

// IoCount read as the gate reads it.
inline LONG IoCountOf(Terminal* terminal)
{
    DEVICE_EXTENSION* extension = ExtensionOf(terminal);
    KIRQL irql;
    KeAcquireSpinLock(&extension->SpinLock, &irql);
    const LONG count = extension->IoCount;
    KeReleaseSpinLock(&extension->SpinLock, irql);
    return count;
}

// The frames the host sent on the bulk OUT pipe, in order, as hex ("1F 85").
inline std::vector<std::string> FramesSent(Terminal* terminal)
{
    std::vector<std::string> frames;
    for (const usbbus::TraceEntry& entry : terminal->Trace()) {
        if (!entry.in) frames.push_back(usbbus::Hex(entry.bytes));
    }
    return frames;
}

// How many times `frame` went out since the trace entry `from`.
inline size_t CountFrames(Terminal* terminal, const std::string& frame, size_t from = 0)
{
    const std::vector<std::string> frames = FramesSent(terminal);
    size_t count = 0;
    for (size_t index = from; index < frames.size(); ++index) count += frames[index] == frame ? 1 : 0;
    return count;
}

inline bool ReaderIsEnabled(Terminal* terminal) { return !terminal->InterfaceNames(true).empty(); }

// Plugged, left for the test to add and start step by step.
inline tallix_host::PlugOptions AddOnly()
{
    tallix_host::PlugOptions options;
    options.addAndStart = false;
    return options;
}

// The bus driver's answer to a Plug and Play or power request of one minor code, failed.
inline ntos::FaultRule LowerFails(ntos::FaultPoint point, UCHAR minor, NTSTATUS status)
{
    ntos::FaultRule rule;
    rule.point = point;
    rule.minor = minor;
    rule.status = status;
    return rule;
}

// The driver loaded, a simulated terminal with a card (or none: "") plugged and started, and an
// application's handle open on its reader unless asked otherwise.
struct StartedReader {
    explicit StartedReader(const std::string& card = "t1-jcop", bool open = true)
    {
        machine.LoadDriver(TallixImage());
        simulator = SimTerminal(card);
        terminal = machine.Plug(simulator);
        if (open) {
            reader = machine.Open(terminal->InterfaceNames().at(0));
            EXPECT_EQ(reader.Status(), STATUS_SUCCESS);
        }
    }
    // Lets the machine run until `condition` holds, at most `limitMs` of machine time.
    bool RunUntil(const std::function<bool()>& condition, LONGLONG limitMs = 10000)
    {
        for (LONGLONG waited = 0; waited < limitMs && !condition(); ++waited) machine.Pause(1);
        return condition();
    }
    // The frames sent since `from` frames had gone out, without the polling thread's.
    std::vector<std::string> FramesSince(size_t from)
    {
        std::vector<std::string> frames = FramesSent(terminal);
        frames.erase(frames.begin(), frames.begin() + static_cast<long>(std::min(from, frames.size())));
        std::erase(frames, "1F 89");
        return frames;
    }
    ULONG CardState() { return SmartcardOf(terminal)->ReaderCapabilities.CurrentState; }
    LONG PowerState() { return ReaderOf(terminal)->PowerState; }

    Machine machine;
    std::shared_ptr<sim::Terminal> simulator;
    Terminal* terminal = nullptr;
    Handle reader;
};

// Work on an application thread of the machine's own: it takes part in the machine from its
// start, so that the clock cannot run ahead of it, and Join() (or the destructor) lets the
// machine's clock run until its end.
class MachineThread {
public:
    explicit MachineThread(std::function<void()> work, const char* name = "test thread")
        : thread_(name, [this, work = std::move(work)] {
              work();
              done_ = true;
          })
    {
    }
    bool Done() const { return done_; }
    void Join() { thread_.Join(); }

private:
    std::atomic<bool> done_{false};
    tallix_host::ApplicationThread thread_;  // last: it runs as soon as it is made
};

// A device-control request on an application thread of its own, for a request that stays
// inside the driver while the test goes on.
class RequestThread {
public:
    RequestThread(Handle& handle, ULONG code, Bytes input, ULONG outputLength)
        : thread_([this, &handle, code, input = std::move(input), outputLength] {
              result_ = handle.Control(code, input, outputLength);
          }, "request thread")
    {
    }
    bool Done() const { return thread_.Done(); }
    IoResult Join()
    {
        thread_.Join();
        return result_;
    }

private:
    IoResult result_;
    MachineThread thread_;  // last: it runs as soon as it is made
};

inline Bytes UlongBytes(ULONG value)
{
    Bytes bytes(sizeof(ULONG));
    memcpy(bytes.data(), &value, sizeof(ULONG));
    return bytes;
}

// A kernel-mode device-control request sent straight to the reader's device object, as a driver
// above it would send one: no file object, no open. Completed or still pending when it returns.
// One that fails at once is told by the dispatch's return alone: the platform then sets neither
// its event nor its status block.
class KernelRequest {
public:
    enum class When { Now, OnDispatch };  // sent by the constructor, or by Dispatch()

    KernelRequest(PDEVICE_OBJECT device, ULONG code, Bytes input, ULONG outputLength, When when = When::Now)
        : device_(device), input_(std::move(input)), output_(outputLength, 0)
    {
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        irp_ = IoBuildDeviceIoControlRequest(code, device, input_.empty() ? nullptr : input_.data(),
                                             static_cast<ULONG>(input_.size()), output_.empty() ? nullptr : output_.data(),
                                             outputLength, FALSE, &event_, &iosb_);
        EXPECT_NE(irp_, nullptr);
        if (when == When::Now) Dispatch();
    }
    // One still pending when the test lets go of it (a test that stopped early) is cancelled
    // and waited for, so that its completion never writes into a block already given back.
    ~KernelRequest()
    {
        if (irp_ != nullptr && sent_ && !Completed()) {
            IoCancelIrp(irp_);
            Wait();
        }
    }
    KernelRequest(const KernelRequest&) = delete;
    KernelRequest& operator=(const KernelRequest&) = delete;
    void Dispatch()
    {
        if (irp_ == nullptr) return;
        sent_ = true;
        dispatched_ = IofCallDriver(device_, irp_);
    }
    NTSTATUS Dispatched() const { return dispatched_; }
    bool FailedAtOnce() const { return dispatched_ != STATUS_PENDING && NT_ERROR(dispatched_); }
    bool Completed() { return FailedAtOnce() || KeReadStateEvent(&event_) != 0; }
    NTSTATUS Wait()
    {
        if (FailedAtOnce()) return dispatched_;
        KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
        return iosb_.Status;
    }
    BOOLEAN Cancel() { return IoCancelIrp(irp_); }
    const IO_STATUS_BLOCK& Status() const { return iosb_; }

private:
    PDEVICE_OBJECT device_;
    Bytes input_;
    Bytes output_;
    KEVENT event_{};
    IO_STATUS_BLOCK iosb_{};
    PIRP irp_ = nullptr;
    std::atomic<bool> sent_{false};
    std::atomic<NTSTATUS> dispatched_{STATUS_PENDING};  // written by the thread that sends it
};

}  // namespace driver_test
