// One channel of the IFD handler: a simulated terminal on the machine's bus and its reader, open
// as an application holds it, with each IFD operation sent as the driver's own request.
//
// The machine is one per process. Inside pcscd the handler runs its own on the real clock, on a
// thread of its own that lives from the first channel to the last; tests hand it theirs.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "host.h"
#include "image_loader.h"
#include "ntos/machine.h"
#include "ifd.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "smclib.h"

namespace tallix_ifd {

namespace {

// The image a channel's settings ask for, as the machine would load it: its own image=, else
// TALLIX_DRIVER_IMAGE, else none (the linked-in driver). Compared in its normal form, so that
// "/a//b/./tallix.sys" and "/a/b/tallix.sys" are one image.
std::string RequestedImage(const std::string& imagePath)
{
    std::string path = imagePath;
    if (path.empty()) {
        const char* fromEnvironment = std::getenv("TALLIX_DRIVER_IMAGE");
        if (fromEnvironment != nullptr) path = fromEnvironment;
    }
    return path.empty() ? path : std::filesystem::path(path).lexically_normal().string();
}

std::string DriverDescription(const std::string& image)
{
    return image.empty() ? std::string("the driver linked into the handler") : "the image " + image;
}

std::string OtherDriver(const std::string& asked, const std::string& running)
{
    return "this reader asks for " + DriverDescription(asked) + ", but the handler's readers share one machine, which runs " +
           DriverDescription(running) + " (give every reader the same image=)";
}

// The process's machine with the Tallix driver loaded.
class Stack {
public:
    // The running stack, started on first use with the driver from `image` (RequestedImage's
    // form; empty: the linked-in driver); empty with `error` set when it cannot start, or when
    // the running stack's driver came from another image.
    static std::shared_ptr<Stack> Acquire(const std::string& image, std::string& error);
    ~Stack();

    tallix_host::Machine& Machine() { return *machine_; }
    // Inside pcscd nobody reads the wire trace or the terminal's records, which would only
    // fill to their bounds (some megabytes for a few terminals) and cost a copy per transfer;
    // a test's machine keeps them for its checks.
    bool KeepsRecords() const { return !own_; }

private:
    Stack() = default;
    void Keep(std::promise<std::string> started);

    tallix_host::Machine* machine_ = nullptr;
    bool own_ = false;
    std::string image_;  // where the machine's driver came from; empty: linked in
    // The keeper thread's end: set by the last user, waited for by the keeper in a platform
    // wait, so that the machine is built and torn down on one thread.
    KEVENT stop_{};
    std::thread keeper_;
};

std::mutex stackLock;                  // guards the four below
std::weak_ptr<Stack> runningStack;     // the stack while any channel uses it
tallix_host::Machine* givenMachine = nullptr;
unsigned liveStacks = 0;               // stacks made and not yet torn down
std::condition_variable stacksChanged; // signalled when one is made or torn down

std::shared_ptr<Stack> Stack::Acquire(const std::string& image, std::string& error)
{
    std::unique_lock<std::mutex> guard(stackLock);
    // Once the last channel let go, the running stack is gone for the weak pointer before its
    // machine is torn down: a channel made in between waits for that end, as there is one
    // machine per process.
    std::shared_ptr<Stack> running;
    stacksChanged.wait(guard, [&] {
        running = runningStack.lock();
        return running != nullptr || liveStacks == 0;
    });
    if (running) {
        if (running->image_ == image) return running;
        error = OtherDriver(image, running->image_);
        return nullptr;
    }
    std::shared_ptr<Stack> stack(new Stack);
    stack->image_ = image;
    if (givenMachine != nullptr) {
        const std::vector<tallix_host::Driver*> drivers = givenMachine->Drivers();
        const tallix_host::LoadedImage* loaded = drivers.empty() ? nullptr : drivers.front()->Image();
        const std::string given = loaded == nullptr ? std::string() : RequestedImage(loaded->Name());
        if (given != image) {
            error = OtherDriver(image, given);
            return nullptr;
        }
        stack->machine_ = givenMachine;
    } else {
        std::promise<std::string> started;
        std::future<std::string> outcome = started.get_future();
        stack->own_ = true;
        stack->keeper_ = std::thread([raw = stack.get(), started = std::move(started)]() mutable { raw->Keep(std::move(started)); });
        error = outcome.get();
        if (!error.empty()) {
            stack->keeper_.join();
            stack->own_ = false;  // the keeper has ended; nothing is left to stop
            stack->machine_ = nullptr;
            return nullptr;
        }
    }
    runningStack = stack;
    liveStacks++;
    stacksChanged.notify_all();
    return stack;
}

void Stack::Keep(std::promise<std::string> started)
{
    tallix_host::MachineOptions options;
    options.kernel.clock = ntos::ClockMode::Real;
    tallix_host::Machine machine(options);
    NTSTATUS status = STATUS_SUCCESS;
    std::string refusal;
    // The image is named whole, so TALLIX_DRIVER_IMAGE has been read already (RequestedImage).
    tallix_host::Driver* driver = machine.LoadDriver({.imagePath = image_}, &status, &refusal);
    if (driver == nullptr) {
        started.set_value(image_.empty() ? std::string("the Tallix driver did not load: ") + NtStatusName(status)
                                         : "the driver image did not load: " + refusal);
        return;
    }
    if (driver->Image() != nullptr) {
        TALLIX_IFD_LOG(kLogInfo, Priority::Info, "the driver runs from the image " + driver->Image()->Name());
        if (!driver->Image()->MessageTableProblem().empty())
            TALLIX_IFD_LOG(kLogCritical, Priority::Error, driver->Image()->Name() + ": " + driver->Image()->MessageTableProblem());
    }
    KeInitializeEvent(&stop_, NotificationEvent, FALSE);
    ntos::NameObject(&stop_, "IFD handler's machine keeper");
    machine_ = &machine;
    started.set_value({});
    KeWaitForSingleObject(&stop_, Executive, KernelMode, FALSE, nullptr);
    // The machine's end closes what is left, unplugs the terminals and checks that the driver
    // gave everything back.
}

Stack::~Stack()
{
    if (machine_ == nullptr) return;  // never started
    std::lock_guard<std::mutex> guard(stackLock);
    if (own_) {
        KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
        keeper_.join();
    }
    liveStacks--;
    stacksChanged.notify_all();
}

Result Translate(NTSTATUS status)
{
    Result result;
    result.status = status;
    switch (status) {
    case STATUS_SUCCESS:
        result.outcome = Outcome::Ok;
        break;
    case STATUS_NO_MEDIA:
        result.outcome = Outcome::NoCard;
        break;
    case STATUS_MEDIA_CHANGED:
        result.outcome = Outcome::CardChanged;
        break;
    case STATUS_IO_TIMEOUT:
    case STATUS_TIMEOUT:
        result.outcome = Outcome::Timeout;
        break;
    case STATUS_BUFFER_TOO_SMALL:
        result.outcome = Outcome::BufferTooSmall;
        break;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_SUPPORTED:
        result.outcome = Outcome::NotSupported;
        break;
    case STATUS_INVALID_PARAMETER:
        result.outcome = Outcome::InvalidParameter;
        break;
    case STATUS_DEVICE_REMOVED:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_DELETE_PENDING:
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_INVALID_HANDLE:
        result.outcome = Outcome::DeviceGone;
        break;
    case STATUS_DEVICE_BUSY:
        result.outcome = Outcome::Busy;
        break;
    case STATUS_CANCELLED:
        result.outcome = Outcome::Cancelled;
        break;
    default:
        result.outcome = NT_SUCCESS(status) ? Outcome::Ok : Outcome::Failed;
        break;
    }
    return result;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

ULONG Ulong(const tallix_host::Bytes& bytes)
{
    ULONG value = 0;
    if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}


sim::TerminalSettings TerminalFor(const ChannelSettings& settings, bool keepRecords)
{
    sim::TerminalSettings terminal;
    if (!keepRecords) terminal.historyLimit = 0;
    terminal.latency = static_cast<LONGLONG>(settings.latencyMicros) * 10;
    terminal.firmwareMajor = settings.firmwareMajor;
    terminal.firmwareMinor = settings.firmwareMinor;
    terminal.serialNumber = settings.serialNumber;
    terminal.modelCardLine = !settings.instantLine;
    return terminal;
}

// The card a channel's settings put in the slot, also when one is inserted from outside.
sim::CardSettings CardFor(const ChannelSettings& settings, const std::string& preset)
{
    sim::CardSettings card = sim::CardFromPreset(preset);
    card.pin = settings.cardPin;
    if (settings.instantLine) {
        // The card thinks no time either; what remains is the protocol's own traffic.
        card.atrDelayMicros = 0;
        card.answerDelayMicros = 0;
        card.t0.nullIntervalMicros = 0;
    }
    return card;
}

constexpr ULONG kMaxOutput = 65536;  // a system buffer never needs more than this reader's answers
constexpr long long kSwapCheckMs = 500;  // the driver reads the card status at this interval

std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

}  // namespace

void UseMachine(tallix_host::Machine* machine)
{
    std::lock_guard<std::mutex> guard(stackLock);
    givenMachine = machine;
}

bool WaitForMachineEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(stackLock);
    return stacksChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return liveStacks == 0; });
}

std::string Describe(const Result& result)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s (0x%08X)", NtStatusName(result.status), static_cast<unsigned>(result.status));
    return text;
}

struct Channel::Impl {
    // A failed request of a terminal whose cable was pulled means the reader is gone, whatever
    // status the request ended with.
    // A request answered "media changed" went to a card that was swapped since we powered it.
    Result Judge(NTSTATUS status)
    {
        Result result = Translate(status);
        if (!result.Ok() && terminal != nullptr && !terminal->Plugged()) result.outcome = Outcome::DeviceGone;
        if (result.outcome == Outcome::CardChanged) CardSwapped();
        return result;
    }

    // The card we powered is not the card in the slot: its ATR and protocol are forgotten, one
    // absence is owed to pcscd, and a wait of the polling hook ends so pcscd hears of it.
    void CardSwapped()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (atr.empty() && absenceOwed) return;
        atr.clear();
        selectedProtocol = 0;
        absenceOwed = true;
        if (tracking.Valid()) tracking.Cancel();
    }

    // The terminal and its open reader. Every request holds `link` shared while it uses them;
    // a replug, which puts a new terminal and reader in their place, holds it alone. The
    // simulator is also read under `lock`, by the control socket's commands.
    std::shared_ptr<Stack> stack;
    std::shared_ptr<sim::Terminal> simulator;
    tallix_host::Terminal* terminal = nullptr;
    tallix_host::Handle reader;
    tallix_host::PlugOptions plugOptions;
    std::shared_mutex link;

    std::mutex lock;                // guards everything below
    tallix_host::Request tracking;  // the card-tracking request the polling hook waits on
    bool stopRequested = false;     // a stop came while no wait was in progress
    std::string card;               // the card in the slot, "" when none

    // What pcscd was told of the card. A card swapped between two of the driver's polls never
    // reads as absent: the driver only drops it from powered to present. The handler knows it
    // powered the card, so a powered card found unpowered was taken out (or lost its power),
    // and pcscd is told of one absence, so it forgets the old card and powers the new one.
    std::vector<uint8_t> atr;             // the card's answer to our last reset; empty: unpowered
    uint32_t selectedProtocol = 0;
    uint64_t powerChanges = 0;            // counts power requests begun and ended
    bool absenceOwed = false;             // a swap was seen and not yet reported to pcscd
    std::optional<bool> reportedAbsent;   // what IFDHICCPresence last answered
};

namespace {

// Copies what the driver returned; a result longer than the caller's room is reported, not cut.
Result Deliver(Channel::Impl& channel, const tallix_host::IoResult& io, std::span<uint8_t> out, size_t& length)
{
    length = 0;
    Result result = channel.Judge(io.status);
    if (!result.Ok()) return result;
    if (io.output.size() > out.size()) return Translate(STATUS_BUFFER_TOO_SMALL);
    if (!io.output.empty()) std::memcpy(out.data(), io.output.data(), io.output.size());
    length = io.output.size();
    return result;
}

}  // namespace

namespace {

// Plugs the channel's simulator onto the bus, waits until its reader started and opens it.
bool PlugAndOpen(Channel::Impl& impl, tallix_host::Machine& machine, std::string& error)
{
    tallix_host::Terminal* terminal = machine.Plug(impl.simulator, impl.plugOptions);
    if (terminal == nullptr) {
        error = "the bus refused the terminal";
        return false;
    }
    impl.terminal = terminal;
    if (terminal->State() != tallix_host::PnpState::Started) {
        error = std::string("the terminal did not start (") + tallix_host::PnpStateName(terminal->State()) + ")";
        return false;
    }
    std::vector<std::u16string> interfaces = terminal->InterfaceNames();
    if (interfaces.empty()) {
        error = "the started reader has no device interface";
        return false;
    }
    impl.reader = machine.Open(interfaces.front(), {.application = "pcscd"});
    if (!impl.reader) {
        error = std::string("the reader did not open: ") + NtStatusName(impl.reader.Status());
        return false;
    }
    return true;
}

}  // namespace

Channel::Channel(unsigned lun, ChannelSettings settings)
    : lun_(lun), settings_(std::move(settings)), impl_(std::make_unique<Impl>())
{
}

std::unique_ptr<Channel> Channel::Create(unsigned lun, const ChannelSettings& settings, std::string& error)
{
    std::unique_ptr<Channel> channel(new Channel(lun, settings));
    Impl& impl = *channel->impl_;
    impl.stack = Stack::Acquire(RequestedImage(settings.imagePath), error);
    if (!impl.stack) return nullptr;
    tallix_host::Machine& machine = impl.stack->Machine();

    impl.simulator = sim::Terminal::Create(TerminalFor(settings, impl.stack->KeepsRecords()));
    if (!settings.card.empty()) {
        impl.simulator->InsertCard(std::make_shared<sim::ProtocolCard>(CardFor(settings, settings.card)));
        impl.card = settings.card;
    }
    if (!settings.vendorName.empty()) impl.plugOptions.vendorName = Wide(settings.vendorName);
    if (!settings.ifdType.empty()) impl.plugOptions.ifdType = Wide(settings.ifdType);
    impl.plugOptions.bus.trace = impl.stack->KeepsRecords();
    if (!PlugAndOpen(impl, machine, error)) return nullptr;
    return channel;
}

Channel::~Channel()
{
    if (!impl_->stack) return;
    StopWaiting();
    if (impl_->reader) impl_->reader.Close();
    // An orderly removal, as when the user ejects the terminal, then the cable comes out (the
    // way a refused removal ends too), so the bus forgets the terminal.
    tallix_host::Terminal* terminal = impl_->terminal;
    if (terminal == nullptr) return;
    if (terminal->State() == tallix_host::PnpState::Started) terminal->Eject();
    if (terminal->Plugged()) terminal->Unplug();
}

Result Channel::Power(PowerAction action, std::vector<uint8_t>& atr)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    const ULONG code = action == PowerAction::Down   ? SCARD_POWER_DOWN
                       : action == PowerAction::Cold ? SCARD_COLD_RESET
                                                     : SCARD_WARM_RESET;
    {
        // Whatever the outcome, the card leaves the protocol it had; while the request runs the
        // card is ours to power, so no presence read meanwhile may take it for swapped.
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->powerChanges++;
        impl_->selectedProtocol = 0;
        impl_->atr.clear();
    }
    tallix_host::IoResult io = impl_->reader.PowerCard(code);
    Result result = impl_->Judge(io.status);
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->powerChanges++;
    if (result.Ok() && action != PowerAction::Down) impl_->atr = io.output;
    atr = impl_->atr;
    return result;
}

Result Channel::SetProtocol(uint32_t protocols, uint32_t& selected)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    tallix_host::IoResult io = impl_->reader.SetProtocol(protocols);
    Result result = impl_->Judge(io.status);
    selected = result.Ok() ? Ulong(io.output) : 0;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->selectedProtocol = selected;
    return result;
}

Result Channel::SetProtocolWithRate(uint8_t dl, uint32_t& selected)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    const uint8_t input[1] = {dl};
    tallix_host::IoResult io = impl_->reader.Control(kVendorSetPtsDl, input, sizeof(ULONG));
    Result result = impl_->Judge(io.status);
    selected = result.Ok() ? Ulong(io.output) : 0;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->selectedProtocol = selected;
    return result;
}

Result Channel::Transmit(std::span<const uint8_t> command, std::span<uint8_t> answer, size_t& length)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    const ULONG capacity = static_cast<ULONG>(std::min<size_t>(answer.size(), kMaxOutput));
    return Deliver(*impl_, impl_->reader.Transmit(SelectedProtocol(), command, capacity), answer, length);
}

Result Channel::VendorControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, size_t& length)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    const ULONG capacity = static_cast<ULONG>(std::min<size_t>(output.size(), kMaxOutput));
    return Deliver(*impl_, impl_->reader.Control(code, input, capacity), output, length);
}

Result Channel::GetAttribute(uint32_t tag, std::span<uint8_t> value, size_t& length)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    const ULONG capacity = static_cast<ULONG>(std::min<size_t>(value.size(), kMaxOutput));
    return Deliver(*impl_, impl_->reader.GetAttribute(tag, capacity), value, length);
}

Result Channel::SetAttribute(uint32_t tag, std::span<const uint8_t> value)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    std::vector<uint8_t> input(sizeof(ULONG) + value.size());
    const ULONG attribute = tag;
    std::memcpy(input.data(), &attribute, sizeof attribute);
    if (!value.empty()) std::memcpy(input.data() + sizeof attribute, value.data(), value.size());
    return impl_->Judge(impl_->reader.Control(IOCTL_SMARTCARD_SET_ATTRIBUTE, input, 0).status);
}

std::vector<uint8_t> Channel::Atr() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->atr;
}

uint32_t Channel::SelectedProtocol() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->selectedProtocol;
}

Result Channel::Presence(CardPresence& presence)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    return ReadPresence(presence);
}

Result Channel::ReadPresence(CardPresence& presence)
{
    presence = CardPresence::Absent;
    // The library answers the state from what it last knew, also once the cable is out.
    if (!impl_->terminal->Plugged()) return Translate(STATUS_DEVICE_NOT_CONNECTED);
    uint64_t powerChanges = 0;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        powerChanges = impl_->powerChanges;
    }
    tallix_host::IoResult io = impl_->reader.GetState();
    Result result = impl_->Judge(io.status);
    const ULONG state = result.Ok() ? Ulong(io.output) : SCARD_ABSENT;
    presence = state <= SCARD_ABSENT   ? CardPresence::Absent
               : state < SCARD_POWERED ? CardPresence::Present
               : state < SCARD_SPECIFIC ? CardPresence::Powered
                                        : CardPresence::Negotiated;
    if (!result.Ok()) return result;
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A state read while a power request of ours ran says nothing about a swap.
    if (powerChanges != impl_->powerChanges) return result;
    if (!impl_->atr.empty() && presence < CardPresence::Powered) {
        // A card we powered that the driver reports unpowered lost its power behind pcscd's
        // back (out and in again): pcscd must power it anew.
        impl_->atr.clear();
        impl_->selectedProtocol = 0;
        if (presence == CardPresence::Present) impl_->absenceOwed = true;
    }
    return result;
}

Result Channel::EventPresence(CardPresence& presence)
{
    Result result = Presence(presence);
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (result.Ok() && impl_->absenceOwed) {
        impl_->absenceOwed = false;
        if (presence != CardPresence::Absent)
            TALLIX_IFD_LOG(kLogInfo, Priority::Info, "lun " + Hex(lun_) + ": the card was swapped: reported absent once");
        presence = CardPresence::Absent;
    }
    impl_->reportedAbsent = result.Ok() ? std::optional<bool>(presence == CardPresence::Absent) : std::nullopt;
    return result;
}

Result Channel::WaitForChange(int timeoutMs)
{
    {
        // A stop that came before this wait began is for this wait: pcscd stops its event
        // thread and joins it, and may start a new one later.
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (impl_->stopRequested) {
            impl_->stopRequested = false;
            return Translate(STATUS_TIMEOUT);
        }
    }
    // pcscd reads the presence before each wait; a change since that read (a card gone just
    // before the wait began, or a swap owed) ends the wait at once.
    auto changed = [&](CardPresence presence) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        return impl_->absenceOwed ||
               (impl_->reportedAbsent && *impl_->reportedAbsent != (presence == CardPresence::Absent));
    };
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    CardPresence presence = CardPresence::Absent;
    Result now = ReadPresence(presence);
    if (!now.Ok()) return now;
    if (changed(presence)) return now;
    tallix_host::Request request =
        presence == CardPresence::Absent ? impl_->reader.WaitForPresent() : impl_->reader.WaitForAbsent();
    if (!request.Valid()) return impl_->Judge(STATUS_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (impl_->stopRequested) {
            impl_->stopRequested = false;
            request.Cancel();
        } else {
            impl_->tracking = request;
        }
    }
    // The tracking request ends when the card arrives or leaves, not when it is swapped: the
    // presence is read again at each of the driver's polls while it waits.
    NTSTATUS status = STATUS_TIMEOUT;
    for (long long waited = 0; timeoutMs < 0 || waited < timeoutMs; waited += kSwapCheckMs) {
        const long long slice = timeoutMs < 0 ? kSwapCheckMs : std::min<long long>(kSwapCheckMs, timeoutMs - waited);
        status = request.Wait(slice);
        if (status != STATUS_TIMEOUT) break;
        CardPresence again = CardPresence::Absent;
        Result read = ReadPresence(again);
        if (!read.Ok() || changed(again)) break;
    }
    if (status == STATUS_TIMEOUT) {
        // The request is still with the driver: it is called back, and its end awaited, so no
        // request of this channel outlives the wait.
        request.Cancel();
        status = request.Wait();
    }
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->tracking = {};
    }
    // Cancelled by the time-out or by a stop: both end the wait without an event.
    if (status == STATUS_CANCELLED) status = STATUS_TIMEOUT;
    return impl_->Judge(status);
}

void Channel::StopWaiting()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->tracking.Valid()) {
        impl_->tracking.Cancel();
        impl_->tracking = {};
    } else {
        impl_->stopRequested = true;
    }
}

bool Channel::InsertCard(const std::string& preset, std::string& error)
{
    std::string card = preset.empty() ? settings_.card : preset;
    if (card.empty()) {
        error = "this terminal has no card of its own: name one (insert SLOT CARD)";
        return false;
    }
    if (!IsCardPreset(card)) {
        error = "unknown card '" + card + "'";
        return false;
    }
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->card.empty()) {
        error = "a card (" + impl_->card + ") is in the slot";
        return false;
    }
    impl_->simulator->InsertCard(std::make_shared<sim::ProtocolCard>(CardFor(settings_, card)));
    impl_->card = card;
    return true;
}

bool Channel::RemoveCard(std::string& error)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->card.empty()) {
        error = "the slot is empty";
        return false;
    }
    impl_->simulator->RemoveCard();
    impl_->card.clear();
    return true;
}

bool Channel::ScriptPin(const std::string& digits, std::string& error)
{
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
        error = "a PIN is 1 to 12 digits";
        return false;
    }
    Simulator()->ScriptPin(digits);
    return true;
}

bool Channel::CancelPinEntry(std::string&)
{
    Simulator()->ScriptKeys({{100, sim::kKeyCancel}});
    return true;
}

void Channel::DropTypedKeys() { Simulator()->ClearKeys(); }

std::shared_ptr<sim::Terminal> Channel::Simulator() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->simulator;
}

namespace {

// A number of a fault: decimal, or hex with 0x.
std::optional<uint32_t> FaultNumber(const std::string& word, uint32_t max)
{
    if (word.empty() || word.size() > 12) return std::nullopt;
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < word.size(); ++i) {
        const char c = word[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

bool Channel::ArmTerminalFault(const std::vector<std::string>& words, std::string& error)
{
    const std::string usage =
        "a terminal fault is stop-answering, stall, slow MS, short N, count-byte N, wrong-final, "
        "remove-card-after N, refuse CHANNEL CODE STATUS or clear";
    if (words.empty()) {
        error = usage;
        return false;
    }
    const std::string& kind = words[0];
    auto arity = [&](size_t numbers) {
        if (words.size() == numbers + 1) return true;
        error = "fault " + kind + (numbers == 0 ? " takes nothing after it" : " takes " + std::to_string(numbers) +
                                                                                  (numbers == 1 ? " number" : " numbers"));
        return false;
    };
    if (kind == "clear") {
        if (!arity(0)) return false;
        Simulator()->ClearFaults();
        return true;
    }
    sim::TerminalFault fault;
    if (kind == "stop-answering" || kind == "stall" || kind == "wrong-final") {
        if (!arity(0)) return false;
        fault.kind = kind == "stall" ? sim::FaultKind::Stall
                     : kind == "wrong-final" ? sim::FaultKind::WrongFinalByte
                                             : sim::FaultKind::StopAnswering;
        // A terminal that went silent or stalls stays so until the faults are cleared.
        fault.count = kind == "wrong-final" ? 1 : 0;
    } else if (kind == "slow" || kind == "short" || kind == "count-byte" || kind == "remove-card-after") {
        if (!arity(1)) return false;
        const uint32_t most = kind == "slow" ? 600000 : 255;
        auto value = FaultNumber(words[1], most);
        if (!value) {
            error = "fault " + kind + ": '" + words[1] + "' is no number of 0 to " + std::to_string(most);
            return false;
        }
        fault.value = *value;
        if (kind == "slow") {
            fault.kind = sim::FaultKind::SlowTransfers;
            fault.value = *value * static_cast<uint32_t>(ntos::kTicksPerMillisecond);
            fault.count = 0;
        } else {
            fault.kind = kind == "short"        ? sim::FaultKind::ShortTransfer
                         : kind == "count-byte" ? sim::FaultKind::CountByte
                                                : sim::FaultKind::RemoveCardInAnswer;
        }
    } else if (kind == "refuse") {
        if (!arity(3)) return false;
        auto channel = FaultNumber(words[1], 255), code = FaultNumber(words[2], 255), status = FaultNumber(words[3], 255);
        if (!channel || !code || !status) {
            error = "fault refuse CHANNEL CODE STATUS: three bytes (0x1F 0x83 0xA5)";
            return false;
        }
        fault.kind = sim::FaultKind::RefuseFrame;
        fault.channel = static_cast<int>(*channel);
        fault.code = static_cast<int>(*code);
        fault.status = static_cast<uint8_t>(*status);
    } else {
        error = "unknown fault '" + kind + "': " + usage;
        return false;
    }
    Simulator()->ArmFault(fault);
    return true;
}

bool Channel::ReplugTerminal(std::string& error)
{
    // The control socket's thread takes part in the machine while it plugs and starts the
    // terminal, so that on a virtual clock time moves while it waits for the start.
    ntos::Participant participant("IFD control socket");
    // Alone on the terminal: every request on the unplugged one has failed or fails at once.
    std::unique_lock<std::shared_mutex> alone(impl_->link);
    if (impl_->terminal->Plugged()) {
        error = "the terminal is plugged: unplug it first";
        return false;
    }
    // A new terminal on the cable, with the card that stayed in its slot, unpowered.
    std::shared_ptr<sim::Terminal> simulator =
        sim::Terminal::Create(TerminalFor(settings_, impl_->stack->KeepsRecords()));
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (!impl_->card.empty())
            simulator->InsertCard(std::make_shared<sim::ProtocolCard>(CardFor(settings_, impl_->card)));
        impl_->simulator = simulator;
        // The card pcscd powered lost its power with the cable: one absence tells it so.
        if (!impl_->atr.empty()) impl_->absenceOwed = true;
        impl_->atr.clear();
        impl_->selectedProtocol = 0;
    }
    if (impl_->reader) impl_->reader.Close();
    return PlugAndOpen(*impl_, impl_->stack->Machine(), error);
}

bool Channel::UnplugTerminal(std::string& error)
{
    std::shared_lock<std::shared_mutex> using_(impl_->link);
    if (!impl_->terminal->Plugged()) {
        error = "the terminal is unplugged already";
        return false;
    }
    StopWaiting();
    const NTSTATUS status = impl_->terminal->Unplug();
    if (!NT_SUCCESS(status)) {
        error = std::string("the unplug failed: ") + NtStatusName(status);
        return false;
    }
    return true;
}

std::string Channel::CardName() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->card;
}

}  // namespace tallix_ifd
