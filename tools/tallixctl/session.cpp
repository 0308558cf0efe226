// The stack that tallixctl's commands stand on, and the guided session.
#include "session.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "driver_resources.h"

#include "atr_view.h"
#include "hex.h"
#include "names.h"
#include "scriptor.h"
#include "sim/atr.h"
#include "smclib.h"
#include "trace.h"

namespace tallixctl {

namespace {

// Brings a reader up in one process (machine, driver, simulated terminal, open handle) and walks a
// nine-step demonstration over it. Stack's constructor does the bringing up and leaves a message
// in error_ when a part fails, so Ready must be asked before Terminal or Reader is used. Doing
// names the step in hand and arms a Watchdog, which ends the process if machine time runs past the
// limit. RunGuidedSession starts a Stack with an empty slot, puts the card in itself and returns 1
// at the first step that fails.
tallix_host::MachineOptions MachineFor(const StackOptions& options)
{
    tallix_host::MachineOptions machine;
    machine.kernel.clock = options.realClock ? ntos::ClockMode::Real : ntos::ClockMode::Virtual;
    machine.kernel.seed = options.seed;
    return machine;
}

// Reads the first ULONG of an answer in the machine's own byte order: 02 00 00 00 gives 2 on a
// little-endian machine. A shorter answer, an empty one included, gives 0 instead of being read
// past its end.
ULONG UlongAt(const std::vector<uint8_t>& bytes)
{
    ULONG value = 0;
    if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Matches the whole value, not its bits: a mask of T0 and T1 together (1 | 2 = 3) is no single
// protocol and comes out as "none".
std::string ProtocolName(ULONG protocol)
{
    switch (protocol) {
    case SCARD_PROTOCOL_T0: return "T=0";
    case SCARD_PROTOCOL_T1: return "T=1";
    case SCARD_PROTOCOL_RAW: return "raw";
    default: return "none";
    }
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace

tallix_host::DriverImage TallixDriverImage()
{
    tallix_host::DriverImage image;
    for (const driver_resources::Message& message : driver_resources::kMessages) {
        image.messages.push_back({message.id, std::string(message.text)});
    }
    return image;
}

Watchdog::Watchdog(std::FILE* out, std::string message, LONGLONG limit)
    : timer_(ntos::ScheduleTimerAfter(
          limit,
          [out, message = std::move(message)] {
              // stdout goes first so that the transcript so far stands before the message. The
              // flushes are explicit because _Exit need not write out buffered streams; it also
              // runs no destructors, which could wait on the very step that is stuck.
              std::fflush(stdout);
              std::fprintf(out, "%s\n", Visible(message).c_str());
              std::fflush(out);
              std::fflush(stderr);
              std::_Exit(1);
          },
          "tallixctl watchdog"))
{
}

// A step that ends in time takes its timer with it; left armed, the timer would end the process
// during a later step.
Watchdog::~Watchdog() { ntos::CancelTimer(timer_); }

std::u16string ReaderName(const tallix_host::Terminal& terminal)
{
    const std::vector<std::u16string> links = terminal.LinkNames();
    if (!links.empty()) return links.front();
    const std::vector<std::u16string> interfaces = terminal.InterfaceNames();
    return interfaces.empty() ? u"SCReader0" : interfaces.front();
}

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

bool IsCardPreset(std::string_view name)
{
    for (const sim::AtrPreset& preset : sim::AtrPresets()) {
        if (preset.name == name) return true;
    }
    return false;
}

std::string Outcome(NTSTATUS status) { return status == STATUS_SUCCESS ? "STATUS_SUCCESS" : StatusText(status); }

Stack::Stack(const StackOptions& options) : options_(options), machine_(MachineFor(options))
{
    Doing("starting the reader");
    // Attached before the driver loads and the terminal is plugged in, so the trace has the bus
    // traffic of the start as well.
    if (options_.trace != nullptr) options_.trace->Attach(machine_.Bus());
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = machine_.LoadDriver(TallixDriverImage(), &status);
    if (driver_ == nullptr) {
        error_ = "the driver did not load: " + StatusText(status);
        return;
    }
    // tallixctl streams the trace to its listener; the bus keeps only a few entries of its own.
    machine_.Bus().SetTraceCapacity(256);
    simulator_ = sim::Terminal::Create();
    // The card is in the slot before the terminal is plugged in, so the driver meets it at start.
    // The reader is not open yet, so InsertCard arms no faults here; the loop at the end does.
    if (options_.card != "none") InsertCard(options_.card);
    terminal_ = machine_.Plug(simulator_);
    if (terminal_ == nullptr || terminal_->State() != tallix_host::PnpState::Started) {
        error_ = std::string("the reader did not start: ") +
                 (terminal_ == nullptr ? "the bus refused the terminal" : tallix_host::PnpStateName(terminal_->State()));
        for (const tallix_host::PnpRecord& record : machine_.PnpLog()) {
            if (!NT_SUCCESS(record.status)) error_ += ", " + record.what + " " + StatusText(record.status);
        }
        for (const tallix_host::LoggedEvent& event : machine_.EventLog()) error_ += "; event log: " + tallix_host::FormatEvent(event);
        return;
    }
    reader_ = machine_.Open(ReaderName(*terminal_), {.application = "tallixctl"});
    if (!reader_.IsOpen()) {
        error_ = "the reader did not open: " + StatusText(reader_.Status());
        return;
    }
    // Faults wait until the reader is open, so they strike later exchanges and not the start. The
    // first that cannot be armed sets error_, and Ready then reports the stack as not up.
    for (const FaultSpec& fault : options_.faults) {
        // A card fault for an empty slot waits for the card that goes in (InsertCard).
        if (fault.target == FaultSpec::Target::Card && card_ == nullptr) continue;
        if (!Arm(fault, error_)) return;
    }
}

// The close gets a watchdog of its own, since a request still pending can hold it. The trace is
// detached while machine_ still exists, as the members go after this body. A reader closed
// earlier, as at the end of the guided session, is not closed twice.
Stack::~Stack()
{
    Doing("closing the reader");
    if (reader_.IsOpen()) reader_.Close();
    if (options_.trace != nullptr) options_.trace->Detach();
}

void Stack::Doing(const std::string& what)
{
    std::fflush(stdout);
    // The old timer is cancelled before the new one is set, so each step gets the full limit. That
    // limit is 10 * 60 * kTicksPerSecond; divided by 60 * kTicksPerSecond it prints as 10 minutes.
    watchdog_.reset();
    watchdog_.emplace(stderr, "tallixctl: " + what + ": still not done after " +
                                  std::to_string(kWatchdogLimit / (60 * ntos::kTicksPerSecond)) +
                                  " minutes of machine time");
}

bool Stack::WaitForTracking(tallix_host::Request& request, NTSTATUS& status)
{
    request.Wait(kCardTrackingLimitMs);
    // Taken after the first wait and not read again after the cancel: when this returns false,
    // status is not the request's final status.
    status = request.Result().status;
    if (request.Done()) return true;
    // Not reported in time (a terminal that stalls or is silent, polls that cannot allocate):
    // the request is taken back so the reader closes.
    request.Cancel();
    // Bounded like the first wait, so a request slow to cancel cannot hold the caller: the two
    // waits come to 60 s of machine time, well under the watchdog's 10 minutes.
    request.Wait(kCardTrackingLimitMs);
    return false;
}

bool Stack::Ready(std::string& error) const
{
    error = error_;
    return error_.empty();
}

void Stack::InsertCard(const std::string& preset)
{
    card_ = std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(preset));
    simulator_->InsertCard(card_);
    // Once the reader is open, a card that goes in takes the card faults asked for (before that,
    // the constructor arms them).
    if (!reader_.IsOpen()) return;
    for (const FaultSpec& fault : options_.faults) {
        std::string ignored;  // a card is in the slot: nothing can refuse them
        if (fault.target == FaultSpec::Target::Card) Arm(fault, ignored);
    }
}

bool Stack::Arm(const FaultSpec& fault, std::string& error)
{
    std::string why;
    // ArmFault signals a refusal through why, so an empty why means the fault is armed. On success
    // error keeps what it held.
    ArmFault(fault, simulator_.get(), card_.get(), why);
    if (!why.empty()) error = "fault: " + why;
    return why.empty();
}

bool Stack::PowerAndSelect(std::vector<uint8_t>& atr, ULONG& protocol, std::string& error, ULONG wanted)
{
    const tallix_host::IoResult power = reader_.PowerCard(SCARD_COLD_RESET);
    if (power.status != STATUS_SUCCESS) {
        error = "cold reset: " + StatusText(power.status);
        return false;
    }
    atr = power.output;
    // 0 leaves the choice to the ATR: the bit of value 2 in view.protocols stands for T=1, so a
    // mask of 3 (both) gives T=1 and a mask of 1 gives T=0.
    if (wanted == 0) {
        const AtrView view = DecodeAtr(atr);
        wanted = (view.protocols & 2) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    }
    const tallix_host::IoResult selected = reader_.SetProtocol(wanted);
    if (selected.status != STATUS_SUCCESS) {
        error = "set protocol " + ProtocolName(wanted) + ": " + StatusText(selected.status);
        return false;
    }
    // The caller gets the protocol the reader answered with, not the one asked for.
    protocol = UlongAt(selected.output);
    return true;
}

int RunGuidedSession(const GuidedSessionOptions& options, std::FILE* out)
{
    const auto wallStart = std::chrono::steady_clock::now();
    StackOptions stackOptions = options.stack;
    const std::string cardName = stackOptions.card;
    stackOptions.card = "none";  // the card goes in during the session, for the reader to notice
    Stack stack(stackOptions);
    // Each line goes out as it is made, so a session that ends early shows how far it came.
    auto say = [out](const char* format, auto... values) {
        std::fprintf(out, format, values...);
        std::fflush(out);
    };
    auto fail = [&](const std::string& what) {
        std::fprintf(out, "\n  failed: %s\n", Visible(what).c_str());
        std::fflush(out);
        return 1;
    };
    say("Tallix USB Device: a payment terminal with a smart card slot and a keypad, served by its\n"
        "driver as a PC/SC reader. Everything below runs in this process: the driver, the platform\n"
        "it runs on, the USB bus and a simulated terminal, on a %s clock.\n",
        options.stack.realClock ? "real" : "virtual");
    std::string error;
    if (!stack.Ready(error)) return fail(error);
    tallix_host::Handle& reader = stack.Reader();

    say("\n1. The terminal is plugged in; the driver starts a reader for it.\n");
    stack.Doing("step 1, the reader's description");
    say("   reader %s (%s), opened by this program\n", Narrow(ReaderName(*stack.Terminal())).c_str(),
        tallix_host::PnpStateName(stack.Terminal()->State()));
    const tallix_host::IoResult vendor = reader.GetAttribute(SCARD_ATTR_VENDOR_NAME);
    const tallix_host::IoResult type = reader.GetAttribute(SCARD_ATTR_VENDOR_IFD_TYPE);
    const tallix_host::IoResult version = reader.GetAttribute(SCARD_ATTR_VENDOR_IFD_VERSION);
    // The version is a little-endian number whose top byte is the major part and the next one the
    // minor: bytes 00 00 05 01 print as 1.05. An answer under 4 bytes prints as 0.00.
    say("   description: \"%s\" \"%s\", terminal firmware %u.%02u\n", Text(vendor.output).c_str(),
        Text(type.output).c_str(), version.output.size() >= 4 ? version.output[3] : 0,
        version.output.size() >= 4 ? version.output[2] : 0);

    say("\n2. A card goes into the slot (%s); the reader's half-second poll notices it.\n", cardName.c_str());
    if (cardName == "none") return fail("the session needs a card (--card)");
    stack.Doing("step 2, the card's insertion");
    // The request goes out while the slot is still empty, so it stays pending until the driver
    // sees the card. Starting the clock just before the insertion makes the printed time the
    // reader's delay alone.
    tallix_host::Request present = reader.WaitForPresent();
    const double before = tallix_host::Machine::ElapsedMs();
    stack.InsertCard(cardName);
    NTSTATUS presentStatus = STATUS_PENDING;
    if (!stack.WaitForTracking(present, presentStatus)) {
        return fail(Format("the card was not reported within %lld s of machine time",
                           static_cast<long long>(Stack::kCardTrackingLimitMs / 1000)));
    }
    say("   IOCTL_SMARTCARD_IS_PRESENT completed after %.0f ms: %s\n", tallix_host::Machine::ElapsedMs() - before,
        Outcome(presentStatus).c_str());
    if (presentStatus != STATUS_SUCCESS) return fail("the card was not reported");

    say("\n3. Cold reset: the card answers with its ATR (answer-to-reset).\n");
    stack.Doing("step 3, the cold reset");
    std::vector<uint8_t> atr;
    ULONG protocol = 0;
    // Cold reset and protocol are done here, not through PowerAndSelect, so that the ATR can be
    // shown between them. The choice of protocol below follows the same rule as there; change the
    // two together.
    const tallix_host::IoResult power = reader.PowerCard(SCARD_COLD_RESET);
    if (power.status != STATUS_SUCCESS) return fail("cold reset: " + StatusText(power.status));
    atr = power.output;
    say("   ATR %s\n", FormatHex(atr).c_str());
    const AtrView view = DecodeAtr(atr);
    for (const std::string& line : view.lines) say("     %s\n", line.c_str());

    say("\n4. The protocol is negotiated.\n");
    stack.Doing("step 4, the protocol");
    const ULONG wanted = (view.protocols & 2) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    const tallix_host::IoResult selected = reader.SetProtocol(wanted);
    if (selected.status != STATUS_SUCCESS) return fail("set protocol: " + StatusText(selected.status));
    protocol = UlongAt(selected.output);
    const tallix_host::IoResult state = reader.GetState();
    say("   %s selected; card state %lu (6: specific, ready for commands)\n", ProtocolName(protocol).c_str(),
        static_cast<unsigned long>(UlongAt(state.output)));

    say("\n5. APDUs to the card's application (shown as pcsc-tools' scriptor shows them).\n");
    stack.Doing("step 5, the APDUs");
    // The order matters: READ BINARY reads from the file selected last, so the EF is selected
    // first. In the first command the fifth byte, 08, counts the eight bytes of the name after it;
    // in the third the last 08 is the number of bytes wanted.
    const std::vector<std::vector<uint8_t>> apdus = {
        {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01},  // SELECT the DF by name
        {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x6F, 0x02},                                       // SELECT EF 6F02
        {0x00, 0xB0, 0x00, 0x00, 0x08},                                                   // READ BINARY, 8 bytes
        {0x00, 0x84, 0x00, 0x00, 0x08},                                                   // GET CHALLENGE
    };
    for (const std::vector<uint8_t>& apdu : apdus) {
        const tallix_host::IoResult answer = reader.Transmit(protocol, apdu);
        say("   > %s\n", FormatHex(apdu).c_str());
        // Fails when the exchange itself failed. An error status word from the card is still an
        // answer and is printed like any other.
        if (answer.status != STATUS_SUCCESS) return fail("transmit: " + StatusText(answer.status));
        say("   %s\n", ScriptorResponse(answer.output).c_str());
    }

    say("\n6. The reader information block (vendor code IOCTL_VENDOR_READER_INFO).\n");
    stack.Doing("step 6, the reader information");
    const tallix_host::IoResult info = reader.Control(*ParseControlCode("IOCTL_VENDOR_READER_INFO"), {}, 20);
    if (info.status != STATUS_SUCCESS) return fail("reader info: " + StatusText(info.status));
    const std::vector<uint8_t>& block = info.output;
    say("   %s\n", FormatHex(block).c_str());
    // The block is read as far as it goes: 8 bytes give the versions, and 18 are needed for the
    // rest, since the serial number takes bytes 8 to 15 and the hardware version 16 and 17. With 1
    // and 5 in bytes 6 and 7 the firmware prints as 1.05.
    if (block.size() >= 8) {
        say("   library 0x%lX, driver %u.%u, terminal firmware %u.%02u", static_cast<unsigned long>(UlongAt(block)),
            block[4], block[5], block[6], block[7]);
        if (block.size() >= 18) {
            const std::vector<uint8_t> serial(block.begin() + 8, block.begin() + 16);
            say(", serial number %s, hardware %u.%u", Text(serial).c_str(), block[16], block[17]);
        }
        say("\n");
    }

    std::string typed;
    std::vector<sim::KeyPress> keys;
    for (uint8_t key : options.keys) {
        keys.push_back({150, key});
        // Named keys bring their own leading space and other codes are added as characters: '1',
        // '2' and kKeyEnter give "12 Enter".
        typed += key == sim::kKeyEnter ? " Enter" : key == sim::kKeyCancel ? " Cancel" : key == sim::kKeyClear ? " Clear"
                                                                                          : std::string(1, static_cast<char>(key));
    }
    say("\n7. A PIN typed on the terminal's keypad goes into a VERIFY the card checks; the PIN never\n"
        "   reaches this program. Keys: %s\n", typed.c_str());
    stack.Doing("step 7, the PIN entry");
    // Scripted before the request, because Control does not return until the PIN step is over; the
    // key presses have to be waiting by then.
    stack.Simulator().ScriptKeys(keys);
    // Keypad row 86 (ASCII digits): 86, p, n, then the card command VERIFY 00 20 00 80 08; its last
    // byte counts the FF filler bytes that the terminal replaces with the digits.
    const std::vector<uint8_t> verify = {0x86, 0x00, 0x05, 0x00, 0x20, 0x00, 0x80, 0x08};
    const tallix_host::IoResult pin = reader.Control(*ParseControlCode("IOCTL_VENDOR_KEYPAD_3F"), verify, 258);
    say("   IOCTL_VENDOR_KEYPAD_3F 86: %s\n", Outcome(pin.status).c_str());
    if (pin.status != STATUS_SUCCESS) return fail("PIN entry: " + StatusText(pin.status));
    // A success with fewer than two bytes has no status word to show, and the session goes on: a
    // cancelled entry is not a failure here.
    if (pin.output.size() >= 2) say("   %s\n", ScriptorResponse(pin.output).c_str());
    else say("   the terminal closed the PIN step without a card command (entry cancelled or timed out)\n");

    say("\n8. The card is taken out; the reader reports it.\n");
    stack.Doing("step 8, the card's removal");
    tallix_host::Request absent = reader.WaitForAbsent();
    const double removedAt = tallix_host::Machine::ElapsedMs();
    stack.Simulator().RemoveCard();
    NTSTATUS absentStatus = STATUS_PENDING;
    if (!stack.WaitForTracking(absent, absentStatus)) {
        return fail(Format("the removal was not reported within %lld s of machine time",
                           static_cast<long long>(Stack::kCardTrackingLimitMs / 1000)));
    }
    say("   IOCTL_SMARTCARD_IS_ABSENT completed after %.0f ms: %s; card state %lu (1: absent)\n",
        tallix_host::Machine::ElapsedMs() - removedAt, Outcome(absentStatus).c_str(),
        static_cast<unsigned long>(UlongAt(reader.GetState().output)));

    say("\n9. The terminal is unplugged.\n");
    stack.Doing("step 9, the unplug");
    // Closed first, so no open handle holds up the removal that follows the unplug. Stack's
    // destructor then finds the reader closed.
    reader.Close();
    const NTSTATUS unplug = stack.Terminal()->Unplug();
    say("   surprise removal %s; the reader is %s, %zu readers left\n", Outcome(unplug).c_str(),
        tallix_host::PnpStateName(stack.Terminal()->State()), stack.Machine().Readers().size());

    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    say("\nDone: %.3f s of machine time. `tallixctl --help` lists the commands;\n"
        "`tallixctl --trace` shows every USB frame of the same session.\n",
        tallix_host::Machine::ElapsedMs() / 1000.0);
    // Beside the transcript, which is the same in every run of one seed.
    std::fprintf(stderr, "(%.0f ms of wall time)\n", wallMs);
    return 0;
}

}  // namespace tallixctl
