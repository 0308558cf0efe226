// The whole machine against a hostile line: the Tallix driver loaded on the host, a simulated
// terminal with a card behind a proxy that loses, delays, cuts, garbles or repeats what the
// fuzz input says (hostile_proxy.h), and an application that sends any request with any code and
// buffers, leaves requests pending, cancels them, cleans up, closes and reopens, while Plug and
// Play and power steps, card insertions and removals come in between. All on the virtual
// clock, with the verifier on.
//
// Input: byte 0 picks the card (t1-jcop, t0-beid, dual-esteid, none) and whether the terminal's
// card line is modelled; then steps, each an opcode byte and its parameters (see Step below).
//
// Properties, checked as the run goes and at its end:
//   - the verifier never stops the machine (a request completed twice or with a cancel routine
//     set, a spin lock or mutex misused, a remove lock unbalanced...);
//   - every request completes, exactly once: a pending one within a bound of machine time once
//     it was cancelled, all of them before the close of their handle returns;
//   - a request never reports more output than its buffer holds;
//   - no request succeeds with another command's data: the requests whose answer is known from a
//     clean run of the same card (power-up, protocol selection, the keypad's identification, the
//     reader information, a SELECT of the card's application) must give exactly that answer when
//     they succeed and the line did nothing to their own transfers, nor to the state their answer
//     rests on (see Tainted below);
//   - at the end the driver holds no pool block, request, thread or device: the machine's
//     teardown checks it.
// TALLIX_FUZZ_LOOK_PAST_KNOWN=1 turns the wrong-data check off, to look for other faults while
// one it found is being mended (fuzz/findings/machine/ holds the reproducers not mended yet).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host.h"
#include "hostile_proxy.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "smclib.h"
#include "vendor/vendor.h"

namespace {

using tallix_fuzz::FuzzInput;
using tallix_fuzz::HostileProxy;
using tallix_fuzz::LineFault;
using tallix_fuzz::LineRule;
using tallix_host::Bytes;
using tallix_host::PnpState;

constexpr const char* kCards[] = {"t1-jcop", "t0-beid", "dual-esteid", ""};
constexpr unsigned kStepsPerInput = 48;
// A cancelled request ends within this much machine time (the longest card deadline is 45 s,
// and a silent terminal's reads take their 2 s limit each).
constexpr LONGLONG kCancelledRequestBoundMs = 10 * 60 * 1000;
// How long the application waits for an answer before it leaves the request pending.
constexpr LONGLONG kAnswerWaitMs = 5000;
constexpr LONGLONG kKnownAnswerWaitMs = 120 * 1000;

constexpr ULONG kCodes[] = {
    IOCTL_SMARTCARD_POWER,        IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,   IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,      IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL, IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_SMARTCARD_GET_PERF_CNTR, IOCTL_VENDOR_READER_INFO,     IOCTL_VENDOR_WRITE_REGISTER,
    IOCTL_VENDOR_READ_REGISTER,   IOCTL_VENDOR_SEND_CARD_DATA,   IOCTL_VENDOR_READ_CARD_DATA,
    IOCTL_VENDOR_KEYPAD_3F,       IOCTL_VENDOR_KEYPAD_4F,        IOCTL_VENDOR_KEYPAD_5F,
    IOCTL_VENDOR_PIPE_WRITE,      IOCTL_VENDOR_PIPE_READ,        IOCTL_VENDOR_READER_COMMAND,
    IOCTL_VENDOR_CARD_EXCHANGE,   IOCTL_VENDOR_SET_PTS_DL,       IOCTL_VENDOR_RESERVED,
    IOCTL_VENDOR_WRITE_DATA_9A,   IOCTL_VENDOR_WRITE_DATA_9B,
};

// The application's requests whose answer a clean run of the same card tells.
enum class Known { PowerCold, Protocol, Identification, ReaderInfo, Select, Count };

// Vendor codes through which the application talks to the card or the terminal past the driver's
// own protocol: card bytes left written in the terminal, a card command of the application's
// making, a register or raw frame of its choice. What the card and the terminal do next is then
// the application's doing, not the driver's.
bool TalksPastTheDriver(ULONG code)
{
    switch (code) {
    case IOCTL_VENDOR_WRITE_REGISTER: case IOCTL_VENDOR_SEND_CARD_DATA: case IOCTL_VENDOR_READ_CARD_DATA:
    case IOCTL_VENDOR_KEYPAD_3F: case IOCTL_VENDOR_PIPE_WRITE: case IOCTL_VENDOR_PIPE_READ:
    case IOCTL_VENDOR_READER_COMMAND: case IOCTL_VENDOR_CARD_EXCHANGE: case IOCTL_VENDOR_SET_PTS_DL:
    case IOCTL_VENDOR_WRITE_DATA_9A: case IOCTL_VENDOR_WRITE_DATA_9B: return true;
    default: return false;
    }
}

const Bytes kSelectApplication = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes kIdentification = {0x89, 0x00, 0x00};

Bytes Ulong(ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The request as the application sends it: code, input, output room.
struct KnownRequest {
    ULONG code;
    Bytes input;
    ULONG output;
};

KnownRequest KnownRequestOf(Known which, ULONG protocol)
{
    switch (which) {
    case Known::PowerCold: return {IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64};
    case Known::Protocol: return {IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4};
    case Known::Identification: return {IOCTL_VENDOR_KEYPAD_5F, kIdentification, 40};
    case Known::ReaderInfo: return {IOCTL_VENDOR_READER_INFO, {}, VENDOR_READER_INFO_LENGTH};
    default: {
        const SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
        Bytes input(sizeof header);
        std::memcpy(input.data(), &header, sizeof header);
        input.insert(input.end(), kSelectApplication.begin(), kSelectApplication.end());
        return {IOCTL_SMARTCARD_TRANSMIT, input, sizeof(SCARD_IO_REQUEST) + 258};
    }
    }
}

std::shared_ptr<sim::Terminal> MakeTerminal(const std::string& card, bool modelledLine)
{
    sim::TerminalSettings settings;
    settings.modelCardLine = modelledLine;
    // A garbled register write must not make the card answer garbage at a wrong rate: that is a
    // line fault the driver cannot tell from data, not a fault of the driver.
    settings.garbleOnRateMismatch = false;
    settings.historyLimit = 64;
    auto terminal = sim::Terminal::Create(settings);
    if (!card.empty()) terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card)));
    return terminal;
}

// The answers of a clean run: each known request once, in order, on a fresh machine.
struct Reference {
    std::map<Known, tallix_host::IoResult> answers;
    ULONG protocol = 0;
};

const Reference& ReferenceFor(const std::string& card, bool modelledLine)
{
    static std::map<std::pair<std::string, bool>, Reference> references;
    auto key = std::make_pair(card, modelledLine);
    auto found = references.find(key);
    if (found != references.end()) return found->second;
    Reference reference;
    {
        tallix_host::Machine machine;
        FUZZ_CHECK(machine.LoadDriver({}) != nullptr);
        tallix_host::Terminal* terminal = machine.Plug(MakeTerminal(card, modelledLine));
        FUZZ_CHECK(terminal != nullptr && terminal->State() == PnpState::Started);
        tallix_host::Handle reader = machine.Open(terminal->InterfaceNames().at(0));
        FUZZ_CHECK(reader.IsOpen());
        for (int which = 0; which < static_cast<int>(Known::Count); ++which) {
            KnownRequest request = KnownRequestOf(static_cast<Known>(which), reference.protocol);
            tallix_host::IoResult result = reader.Control(request.code, request.input, request.output);
            if (static_cast<Known>(which) == Known::Protocol && result.status == STATUS_SUCCESS &&
                result.output.size() == sizeof(ULONG)) {
                std::memcpy(&reference.protocol, result.output.data(), sizeof(ULONG));
            }
            reference.answers[static_cast<Known>(which)] = result;
        }
        reader.Close();
        terminal->Unplug();
    }
    return references.emplace(key, std::move(reference)).first->second;
}

struct Pending {
    tallix_host::Request request;
    ULONG outputLength = 0;
    bool cancelled = false;
};

class Run {
public:
    Run(FuzzInput& input, const std::string& card, bool modelledLine)
        : input_(input), card_(card), modelledLine_(modelledLine), reference_(ReferenceFor(card, modelledLine))
    {
        FUZZ_CHECK(machine_.LoadDriver({}) != nullptr);
        machine_.Bus().SetTraceCapacity(64);
        PlugNew();
        Open();
    }

    ~Run()
    {
        // The application gives up on what it still waits for, and closes: every request must
        // end. Nothing may still hold the gate: a query is answered as the platform would.
        if (terminal_ != nullptr) {
            if (terminal_->State() == PnpState::StopPending) terminal_->CancelStop();
            if (terminal_->State() == PnpState::RemovePending) terminal_->CancelRemove();
            if (terminal_->State() == PnpState::Stopped) terminal_->Start();
        }
        if (machine_.SystemPower() != PowerSystemWorking) machine_.Wake();
        CancelAll();
        if (reader_.IsOpen()) reader_.Close();
        for (Pending& pending : pending_) FUZZ_CHECK(pending.request.Done());
        if (terminal_ != nullptr && terminal_->Plugged()) terminal_->Unplug();
        // The machine's destructor then checks that no pool block, request or thread is left.
    }

    void Step()
    {
        const uint8_t opcode = input_.Byte();
        if (tallix_fuzz::Verbose())
            std::fprintf(stderr, "step %02X at %lld ms, state %s\n", opcode, static_cast<long long>(tallix_host::Machine::ElapsedMs()),
                         terminal_ ? tallix_host::PnpStateName(terminal_->State()) : "none");
        const uint64_t faultsBefore = proxy_->FaultsApplied();
        switch (opcode % 16) {
        case 0: case 1: case 2: AnyRequest(); break;
        case 3: case 4: KnownAnswer(); break;
        case 5: ArmLine(); break;
        case 6: CancelOne(); break;
        case 7: WaitOne(); break;
        case 8: machine_.Pause(1 + input_.Byte() * 20); break;
        case 9: Slot(); break;
        case 10: Pnp(); break;
        case 11: Power(); break;
        case 12: Handles(); break;
        case 13: proxy_->Disarm(); break;
        case 14: ArmLine(); ArmLine(); break;
        default: KnownAnswer(); break;
        }
        // A restart reads the firmware version again, and the line may have garbled its answer in
        // a way no check can see: the version the reader reports is the line's doing from then on.
        if ((opcode % 16 == 10 || opcode % 16 == 11) && proxy_->FaultsApplied() != faultsBefore) {
            tainted_.firmware = true;
        }
    }

private:
    bool Accepting() const
    {
        // While a stop is pending or done, or the system sleeps, the gate holds requests back and
        // the sender's thread with them (the application's own thread would wait there): only
        // a started reader is asked.
        return reader_.IsOpen() && terminal_ != nullptr && terminal_->State() == PnpState::Started &&
               machine_.SystemPower() == PowerSystemWorking;
    }

    void PlugNew()
    {
        tainted_ = {};
        simulator_ = MakeTerminal(card_, modelledLine_);
        proxy_ = std::make_shared<HostileProxy>(simulator_);
        terminal_ = machine_.Plug(proxy_);
        FUZZ_CHECK(terminal_ != nullptr);
    }

    void Open()
    {
        if (terminal_ == nullptr || terminal_->State() != PnpState::Started) return;
        std::vector<std::u16string> names = terminal_->InterfaceNames();
        if (names.empty()) return;
        reader_ = machine_.Open(names.front());
    }

    // A request left pending; answered within a few milliseconds it is done with.
    void Send(ULONG code, const Bytes& in, ULONG outputLength, bool keep)
    {
        if (!Accepting()) return;
        if (TalksPastTheDriver(code)) tainted_.card = true;
        // The protocol the application asks for is the one the card runs until its next reset.
        if (code == IOCTL_SMARTCARD_SET_PROTOCOL) tainted_.protocol = true;
        tallix_host::Request request = reader_.Submit(code, in, outputLength);
        FUZZ_CHECK(request.Valid());
        if (!keep) {
            request.Wait(kAnswerWaitMs);
            if (!request.Done()) keep = true;
        }
        if (request.Done()) {
            const tallix_host::IoResult result = request.Result();
            FUZZ_CHECK(result.status != STATUS_PENDING);
            FUZZ_CHECK(result.information <= outputLength);
            if (code == IOCTL_SMARTCARD_POWER && NT_SUCCESS(result.status) && !result.output.empty()) {
                NotePowerUp(result.output);
            }
            return;
        }
        // A power-up whose answer-to-reset is not seen may have stored any, and so may a protocol
        // selection that goes on (it may reset the card whenever it gets there).
        if (code == IOCTL_SMARTCARD_POWER || code == IOCTL_SMARTCARD_SET_PROTOCOL) tainted_.atr = true;
        pending_.push_back({request, outputLength, false});
    }

    void AnyRequest()
    {
        const uint8_t selector = input_.Byte();
        ULONG code;
        if (selector < 0xF0) {
            code = kCodes[selector % (sizeof kCodes / sizeof kCodes[0])];
        } else if (selector < 0xF8) {
            code = SCARD_CTL_CODE(0x800 + input_.Byte());
        } else {
            code = static_cast<ULONG>(input_.Word()) | static_cast<ULONG>(input_.Word()) << 16;
        }
        const uint8_t sizes = input_.Byte();
        Bytes in = input_.Bytes(sizes & 0x80 ? input_.Byte() + 8u : (sizes & 0x0F));
        // The request layouts the library expects need a few leading bytes to mean anything:
        // a ULONG for power and protocol and attributes, an SCARD_IO_REQUEST for transmit.
        if (code == IOCTL_SMARTCARD_TRANSMIT && in.size() >= 8 && (sizes & 0x40)) {
            const SCARD_IO_REQUEST header{static_cast<ULONG>((sizes & 0x20) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0),
                                          sizeof(SCARD_IO_REQUEST)};
            std::memcpy(in.data(), &header, sizeof header);
        }
        const ULONG outputLength = (sizes & 0x10) ? input_.Word() % 600 : (sizes & 0x70);
        Send(code, in, outputLength, (input_.Byte() & 3) == 0);
    }

    void KnownAnswer()
    {
        if (!Accepting()) return;
        const Known which = static_cast<Known>(input_.Byte() % static_cast<int>(Known::Count));
        KnownRequest known = KnownRequestOf(which, reference_.protocol);
        const uint64_t faultsBefore = proxy_->FaultsApplied();
        const bool armedBefore = proxy_->Armed();
        const Tainted taintedBefore = tainted_;
        tallix_host::Request request = reader_.Submit(known.code, known.input, known.output);
        request.Wait(kKnownAnswerWaitMs);
        if (!request.Done()) {
            if (which == Known::PowerCold || which == Known::Protocol) tainted_.atr = true;
            pending_.push_back({request, known.output, false});
            return;
        }
        const tallix_host::IoResult result = request.Result();
        if (which == Known::PowerCold && NT_SUCCESS(result.status)) NotePowerUp(result.output);
        // A protocol selection whose negotiation the line disturbed may fall back on a reset and
        // another protocol, reading an answer-to-reset the line may have garbled: the protocol it
        // leaves is the line's doing.
        if (which == Known::Protocol && proxy_->FaultsApplied() != faultsBefore) {
            tainted_.atr = true;
            tainted_.protocol = true;
        }
        FUZZ_CHECK(result.information <= known.output);
        const tallix_host::IoResult& clean = reference_.answers.at(which);
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "  known %d: status 0x%08X len %zu (clean 0x%08X len %zu), line faults %llu -> %llu\n",
                         static_cast<int>(which), static_cast<unsigned>(result.status), result.output.size(),
                         static_cast<unsigned>(clean.status), clean.output.size(),
                         static_cast<unsigned long long>(faultsBefore),
                         static_cast<unsigned long long>(proxy_->FaultsApplied()));
        }
        // The line touched none of this request's transfers: a success must carry the clean
        // answer, not one left over from an earlier command.
        const bool untouched = !armedBefore && proxy_->FaultsApplied() == faultsBefore;
        // The protocol selection rests on the stored answer-to-reset and on the card as the last
        // power-up left it; the SELECT on the negotiated protocol as well.
        const bool restsOnTheCard = which == Known::Protocol || which == Known::Select;
        const bool restsOnTaintedState =
            restsOnTheCard && (taintedBefore.atr || taintedBefore.card || taintedBefore.protocol);
        if (untouched && !restsOnTaintedState && NT_SUCCESS(result.status) && result.status != STATUS_PENDING &&
            !tallix_fuzz::LookPastKnown()) {
            // The reader information reports only its 8-byte header when the terminal does not
            // answer its identification query, which a link still waiting for an answer lost
            // earlier on the line cannot send: that short report is the clean answer's own start.
            const bool shortReaderInfo = which == Known::ReaderInfo && result.output.size() == VENDOR_READER_INFO_HEADER &&
                                         clean.output.size() >= VENDOR_READER_INFO_HEADER &&
                                         std::equal(result.output.begin(), result.output.end(), clean.output.begin());
            // A terminal that a garbled frame sent to standby (a power-off turned into its
            // deactivation, say) refuses the keypad; the refusal is the answer, and the reader
            // information then carries no identification bytes.
            const bool inStandby = !simulator_->Active();
            const bool standbyRefusal =
                inStandby && ((which == Known::Identification && result.output == Bytes{0x69, 0x85}) ||
                              (which == Known::ReaderInfo && result.output.size() == VENDOR_READER_INFO_IDENTIFIED &&
                               std::equal(result.output.begin(), result.output.begin() + VENDOR_READER_INFO_HEADER,
                                          clean.output.begin()) &&
                               std::all_of(result.output.begin() + VENDOR_READER_INFO_HEADER, result.output.end(),
                                           [](uint8_t byte) { return byte == 0; })));
            Bytes expected = clean.output;
            if (which == Known::ReaderInfo && tainted_.firmware && result.output.size() >= VENDOR_READER_INFO_HEADER &&
                expected.size() >= VENDOR_READER_INFO_HEADER) {
                expected[6] = result.output[6];
                expected[7] = result.output[7];
            }
            if (NT_SUCCESS(clean.status) && !shortReaderInfo && !standbyRefusal) {
                if (result.output != expected) {
                    std::fprintf(stderr, "known request %d succeeded with %zu bytes, the clean run gave %zu\n",
                                 static_cast<int>(which), result.output.size(), clean.output.size());
                }
                FUZZ_CHECK(result.output == expected);
            }
        }
    }

    void ArmLine()
    {
        LineRule rule;
        rule.fault = static_cast<LineFault>(input_.Byte() % static_cast<int>(LineFault::Count));
        rule.skip = input_.Byte() % 16;
        rule.count = 1 + input_.Byte() % 4;
        rule.position = input_.Byte();
        rule.mask = input_.Byte();
        proxy_->Arm(rule);
    }

    void CancelOne()
    {
        if (pending_.empty()) return;
        Pending& pending = pending_[input_.Byte() % pending_.size()];
        pending.request.Cancel();
        pending.cancelled = true;
        Settle(pending);
    }

    // A cancelled request ends within the bound.
    void Settle(Pending& pending)
    {
        if (!pending.request.Done()) pending.request.Wait(kCancelledRequestBoundMs);
        if (pending.cancelled) FUZZ_CHECK(pending.request.Done());
        Forget();
    }

    void WaitOne()
    {
        if (pending_.empty()) return;
        Pending& pending = pending_[input_.Byte() % pending_.size()];
        pending.request.Wait(1 + input_.Byte() * 50);
        Forget();
    }

    void Forget()
    {
        std::erase_if(pending_, [](const Pending& pending) {
            if (!pending.request.Done()) return false;
            const tallix_host::IoResult result = pending.request.Result();
            FUZZ_CHECK(result.information <= pending.outputLength);
            return true;
        });
    }

    void CancelAll()
    {
        for (Pending& pending : pending_) {
            pending.request.Cancel();
            pending.cancelled = true;
        }
        for (Pending& pending : pending_) {
            if (!pending.request.Done()) pending.request.Wait(kCancelledRequestBoundMs);
            FUZZ_CHECK(pending.request.Done());
        }
    }

    void Slot()
    {
        const uint8_t what = input_.Byte();
        if (simulator_ == nullptr) return;
        if (what & 1) {
            simulator_->RemoveCard();
        } else if (!card_.empty() && !simulator_->CardPresent()) {
            simulator_->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card_)));
        }
    }

    void Pnp()
    {
        if (terminal_ == nullptr) return;
        const uint8_t what = input_.Byte() % 12;
        // An open handle's requests are the application's; Plug and Play steps leave them be.
        switch (what) {
        case 0: terminal_->Rebalance(); break;
        case 1: terminal_->QueryStop(); break;
        case 2: if (terminal_->State() == PnpState::StopPending) terminal_->Stop(); break;
        case 3: terminal_->CancelStop(); break;
        case 4: if (terminal_->State() == PnpState::Stopped) terminal_->Start(); break;
        case 5: terminal_->QueryRemove(); break;
        case 6: terminal_->CancelRemove(); break;
        case 7: if (pending_.empty()) { CloseHandle(); terminal_->Eject(); } break;
        case 8: case 9: {
            // The cable is pulled (with the handle open or closed); a new terminal may follow.
            terminal_->Unplug();
            CancelAll();
            Forget();
            CloseHandle();
            if (what == 9) {
                PlugNew();
                Open();
            }
            break;
        }
        case 10:
            if (terminal_->State() == PnpState::Removed || !terminal_->Plugged()) {
                PlugNew();
                Open();
            }
            break;
        default: terminal_->SurpriseRemove(); break;
        }
    }

    void Power()
    {
        const uint8_t what = input_.Byte();
        static constexpr SYSTEM_POWER_STATE states[] = {PowerSystemSleeping1, PowerSystemSleeping2,
                                                        PowerSystemSleeping3, PowerSystemHibernate};
        if (machine_.SystemPower() == PowerSystemWorking) {
            machine_.Sleep(states[what % 4]);
        } else {
            machine_.Wake();
        }
    }

    void Handles()
    {
        const uint8_t what = input_.Byte() % 3;
        if (what == 0 && reader_.IsOpen()) {
            reader_.Cleanup();
            // Cleanup ends what the handle waits for (the card tracking requests): each within the
            // bound.
            for (Pending& pending : pending_) pending.cancelled = true;
            for (Pending& pending : pending_) Settle(pending);
        } else if (what == 1) {
            CloseHandle();
            Open();
        } else {
            CloseHandle();
        }
    }

    void CloseHandle()
    {
        if (!reader_.IsOpen()) return;
        CancelAll();
        reader_.Close();
        pending_.clear();
        reader_ = {};
    }

    // A power-up's answer-to-reset: the clean run's clears what the card path carried before;
    // any other (a garble no check could see) leaves the card's answers the line's doing.
    void NotePowerUp(const Bytes& atr)
    {
        const tallix_host::IoResult& clean = reference_.answers.at(Known::PowerCold);
        const bool cleanAtr = NT_SUCCESS(clean.status) && atr == clean.output;
        tainted_.atr = !cleanAtr;
        // A power-up resets the card, to be negotiated anew, and empties the terminal's card
        // buffers.
        if (cleanAtr) tainted_.card = tainted_.protocol = false;
    }

    // State that earlier steps may have left other than a clean run would, which a known
    // request's answer rests on.
    struct Tainted {
        bool atr = false;       // the stored answer-to-reset may not be the card's
        bool card = false;      // the application talked to the card or terminal past the driver
        bool protocol = false;  // the protocol negotiated is the application's choice or the line's
        bool firmware = false;  // a restart's firmware answer may have been garbled
    };

    FuzzInput& input_;
    const std::string card_;
    const bool modelledLine_;
    const Reference& reference_;
    tallix_host::Machine machine_;
    std::shared_ptr<sim::Terminal> simulator_;
    std::shared_ptr<HostileProxy> proxy_;
    tallix_host::Terminal* terminal_ = nullptr;
    tallix_host::Handle reader_;
    std::vector<Pending> pending_;
    Tainted tainted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t setup = input.Byte();
    const std::string card = kCards[setup % 4];
    const bool modelledLine = (setup & 0x04) != 0;
    ReferenceFor(card, modelledLine);  // before the run's machine: one machine at a time
    Run run(input, card, modelledLine);
    for (unsigned step = 0; step < kStepsPerInput && !input.Empty(); ++step) run.Step();
    return 0;
}
