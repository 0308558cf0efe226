// The single-fault loop: one whole session of an application with the reader (plug, open, power,
// T=1 APDUs, vendor codes, a card taken out, a T=0 card, sleep and wake, cleanup), run once for
// every fault the session can meet, one fault per run: every pool allocation of the session
// failed in turn, and every kind of terminal fault armed at every bulk transfer of the session.
//
// Each run goes in a child process of its own, so that a verifier stop, a crash or a hang of one
// run is counted and named rather than ending the loop. A run is clean when
//   - it ends without a verifier stop (a leak at shutdown is one), crash or hang;
//   - no request succeeds with another command's data: the terminal never hands a reply to an IN
//     transfer after it took a newer frame, and, for pool faults (which change nothing the
//     terminal or the card sends), every request that succeeds returns what it returns in the run
//     without a fault;
//   - afterwards, with the faults cleared, the same reader serves a whole exchange again (a new
//     open, a cold reset, the T=0 protocol, an APDU and the reader information), on the terminal
//     as the session left it; only a terminal whose start failed, and which the platform removed,
//     is plugged in again first.
// The figures are printed; TALLIX_SINGLE_FAULT_VERBOSE=1 lists every run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "ntos/machine.h"
#include "sim/atr.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "smclib.h"
#include "vendor/vendor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// The session

// One request's outcome, as the session records it.
struct StepRecord {
    std::string name;
    NTSTATUS status = STATUS_PENDING;
    Bytes output;
    // Compared with the fault-free run when it succeeds (pool faults): set for requests whose
    // answer does not depend on how earlier requests fared, or whose step `after` succeeded
    // with the fault-free answer.
    bool exact = false;
    int after = -1;
    // The reader information: a terminal that does not identify itself only shortens the report
    // to its first 8 bytes, and a start whose firmware query failed reports the version 0.0 (the
    // start goes on without it).
    bool readerInfo = false;
    // The card state: after a start whose card status read failed it is unknown until the first
    // poll of the open reader, which may come after the request.
    bool cardState = false;
};

struct RunRecord {
    std::vector<StepRecord> steps;
    std::string faultStep;           // the step during which the injected fault first fired
    bool faultFired = false;
    uint64_t staleReplies = 0;       // replies the terminal handed over for an older frame
    uint64_t transfers = 0;          // bulk transfers of the session
    bool usableAfter = false;
    bool replugged = false;
    bool leftInStandby = false;      // the terminal was still in standby when the session ended
    std::string afterNote;           // why the reader was not usable
};

enum class FaultMode { None, Pool, Terminal };

struct FaultChoice {
    FaultMode mode = FaultMode::None;
    uint64_t nth = 0;                // pool: the allocation that fails
    sim::TerminalFault terminal;     // terminal: the fault, with its transfer position
    std::string Describe() const;
};

const char* TerminalFaultName(sim::FaultKind kind)
{
    switch (kind) {
    case sim::FaultKind::RefuseFrame: return "refuse";
    case sim::FaultKind::WrongFinalByte: return "wrong-final";
    case sim::FaultKind::StopAnswering: return "silent-then-recovers";
    case sim::FaultKind::ShortTransfer: return "short";
    case sim::FaultKind::CountByte: return "count-byte";
    case sim::FaultKind::Stall: return "stall";
    case sim::FaultKind::SlowTransfers: return "slow";
    case sim::FaultKind::RemoveCardInAnswer: return "remove-card-after";
    }
    return "?";
}

std::string FaultChoice::Describe() const
{
    switch (mode) {
    case FaultMode::None: return "no fault";
    case FaultMode::Pool: return "pool allocation " + std::to_string(nth);
    case FaultMode::Terminal:
        return std::string("terminal ") + TerminalFaultName(terminal.kind) + " at transfer " +
               std::to_string(terminal.fromTransfer);
    }
    return "?";
}

const Bytes kSelectMfNoAnswer = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kSelectAppByName = {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes kSelectEf2F01 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x01};
const Bytes kReadBinary16 = {0x00, 0xB0, 0x00, 0x00, 0x10};
const Bytes kSelectEf2F01Fcp = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x01};

Bytes Ulong(ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::u16string ReaderName(tallix_host::Terminal& terminal)
{
    const std::vector<std::u16string> names = terminal.InterfaceNames();
    return names.empty() ? u"SCReader0" : names.front();
}

std::shared_ptr<sim::ProtocolCard> Card(const char* preset)
{
    return std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(preset));
}

class Session {
public:
    Session(const FaultChoice& fault, RunRecord& record) : fault_(fault), record_(record) {}

    void Run()
    {
        tallix_host::Machine machine;
        machine_ = &machine;
        NTSTATUS loaded = STATUS_SUCCESS;
        if (machine.LoadDriver({}, &loaded) == nullptr) {
            record_.afterNote = "the driver did not load";
            return;
        }
        simulator_ = sim::Terminal::Create();
        simulator_->InsertCard(Card(slot_));
        Arm();
        Steps();
        record_.transfers = simulator_->Transfers();
        ntos::ClearFaults();
        simulator_->ClearFaults();
        record_.staleReplies = simulator_->StaleReplies();
        CheckUsable();
        record_.staleReplies = simulator_->StaleReplies();
        if (reader_.IsOpen()) reader_.Close();
        machine_ = nullptr;
    }

private:
    void Arm()
    {
        firedBefore_ = ntos::FaultsFired();
        if (fault_.mode == FaultMode::Pool) {
            ntos::FaultRule rule;
            rule.point = ntos::FaultPoint::PoolAllocation;
            rule.nth = fault_.nth;
            ntos::ArmFault(rule);
        } else if (fault_.mode == FaultMode::Terminal) {
            simulator_->ArmFault(fault_.terminal);
        }
    }

    // Whether the fault has fired by now: a pool failure was injected, or the terminal reached
    // the transfer the fault waits for.
    bool Fired() const
    {
        switch (fault_.mode) {
        case FaultMode::Pool: return ntos::FaultsFired() != firedBefore_;
        case FaultMode::Terminal: return simulator_->Transfers() >= fault_.terminal.fromTransfer;
        case FaultMode::None: return false;
        }
        return false;
    }

    StepRecord& Record(std::string name, NTSTATUS status, Bytes output = {}, bool exact = false, int after = -1)
    {
        if (!record_.faultFired && Fired()) {
            record_.faultFired = true;
            record_.faultStep = name;
        }
        StepRecord step;
        step.name = std::move(name);
        step.status = status;
        step.output = std::move(output);
        step.exact = exact;
        step.after = after;
        record_.steps.push_back(std::move(step));
        return record_.steps.back();
    }
    int Last() const { return static_cast<int>(record_.steps.size()) - 1; }

    void Transmit(const std::string& name, ULONG protocol, const Bytes& apdu, bool exact = true, int after = -1)
    {
        tallix_host::IoResult result = reader_.Transmit(protocol, apdu);
        Record(name, result.status, result.output, exact, after);
    }

    void Control(const std::string& name, ULONG code, const Bytes& input, ULONG outputLength)
    {
        tallix_host::IoResult result = reader_.Control(code, input, outputLength);
        Record(name, result.status, result.output, true).readerInfo = code == IOCTL_VENDOR_READER_INFO;
    }

    // Waits for the card-tracking request on the machine's clock, bounded.
    void Track(const std::string& name, tallix_host::Request request)
    {
        NTSTATUS status = request.Wait(3000);
        if (status == STATUS_TIMEOUT) {
            request.Cancel();
            request.Wait();
            status = STATUS_TIMEOUT;
        }
        Record(name, status);
    }

    void Steps()
    {
        terminal_ = machine_->Plug(simulator_);
        const bool started = terminal_ != nullptr && terminal_->State() == tallix_host::PnpState::Started;
        Record("plug", started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        if (!started) return;
        reader_ = machine_->Open(ReaderName(*terminal_));
        Record("open", reader_.Status());
        if (!reader_.IsOpen()) return;

        // A T=1 card.
        tallix_host::IoResult atr = reader_.PowerCard(SCARD_COLD_RESET);
        Record("power cold (T=1)", atr.status, atr.output, true);
        tallix_host::IoResult protocol = reader_.SetProtocol(SCARD_PROTOCOL_T1);
        Record("protocol T1", protocol.status, protocol.output, true);
        Transmit("T=1 select by name", SCARD_PROTOCOL_T1, kSelectAppByName);
        Transmit("T=1 select MF", SCARD_PROTOCOL_T1, kSelectMfNoAnswer);
        Transmit("T=1 select 2F01", SCARD_PROTOCOL_T1, kSelectEf2F01);
        Transmit("T=1 read binary", SCARD_PROTOCOL_T1, kReadBinary16, false, Last());

        // Vendor codes: the reader's information, the terminal's identification, its registers,
        // the keypad channels and the display.
        Control("reader-info", IOCTL_VENDOR_READER_INFO, {}, 20);
        Control("keypad-5f 89", IOCTL_VENDOR_KEYPAD_5F, {0x89, 0x00, 0x00}, 20);
        Control("keypad-4f 89", IOCTL_VENDOR_KEYPAD_4F, {0x89, 0x00, 0x00}, 3);
        Control("keypad-3f 8a", IOCTL_VENDOR_KEYPAD_3F, {0x8A, 0x00, 0x00}, 3);
        Control("read-register 25", IOCTL_VENDOR_READ_REGISTER, {0x19, 0x04}, 4);
        Control("reader-command", IOCTL_VENDOR_READER_COMMAND, {0x00}, 0);
        Control("write-data-9a", IOCTL_VENDOR_WRITE_DATA_9A, {0x48, 0x45, 0x4C, 0x4C, 0x4F}, 0);
        Control("read-register 25 again", IOCTL_VENDOR_READ_REGISTER, {0x19, 0x04}, 4);

        // The card is taken out, a T=0 card goes in.
        tallix_host::Request absent = reader_.WaitForAbsent();
        simulator_->RemoveCard();
        Track("wait absent", absent);
        tallix_host::IoResult state = reader_.GetState();
        Record("get-state absent", state.status, state.output, false, Last()).cardState = true;
        tallix_host::Request present = reader_.WaitForPresent();
        slot_ = "t0-hist-14";
        simulator_->InsertCard(Card(slot_));
        Track("wait present", present);

        atr = reader_.PowerCard(SCARD_COLD_RESET);
        Record("power cold (T=0)", atr.status, atr.output, true);
        protocol = reader_.SetProtocol(SCARD_PROTOCOL_T0);
        Record("protocol T0", protocol.status, protocol.output, true);
        Transmit("T=0 select MF", SCARD_PROTOCOL_T0, kSelectMfNoAnswer);
        Transmit("T=0 select 2F01 with FCP", SCARD_PROTOCOL_T0, kSelectEf2F01Fcp);
        Transmit("T=0 select 2F01", SCARD_PROTOCOL_T0, kSelectEf2F01);
        Transmit("T=0 read binary", SCARD_PROTOCOL_T0, kReadBinary16, false, Last());
        Control("keypad-5f 89 (T=0)", IOCTL_VENDOR_KEYPAD_5F, {0x89, 0x00, 0x00}, 20);

        // Sleep and wake with the card in the slot, and the card used again.
        Record("sleep S3", machine_->Sleep(PowerSystemSleeping3));
        Record("wake", machine_->Wake());
        const int woken = Last();
        state = reader_.GetState();
        Record("get-state after wake", state.status, state.output, false, woken).cardState = true;
        atr = reader_.PowerCard(SCARD_COLD_RESET);
        Record("power cold after wake", atr.status, atr.output, true);
        protocol = reader_.SetProtocol(SCARD_PROTOCOL_T0);
        Record("protocol T0 after wake", protocol.status, protocol.output, true);
        Transmit("T=0 select MF after wake", SCARD_PROTOCOL_T0, kSelectMfNoAnswer);

        // Cleanup with a tracking request pending, and the close.
        tallix_host::Request pending = reader_.WaitForAbsent();
        Record("cleanup", reader_.Cleanup());
        pending.Wait(3000);
        Record("close", reader_.Close());
    }

    // The same reader, with the faults gone: a new open and a whole exchange.
    void CheckUsable()
    {
        if (terminal_ == nullptr) {
            record_.afterNote = "the bus refused the terminal";
            return;
        }
        if (reader_.IsOpen()) reader_.Close();
        record_.leftInStandby = !simulator_->Active();
        if (terminal_->State() != tallix_host::PnpState::Started) {
            const tallix_host::PnpState left = terminal_->State();
            if (left != tallix_host::PnpState::Removed && left != tallix_host::PnpState::AddFailed) {
                record_.afterNote = std::string("the terminal is left ") + tallix_host::PnpStateName(terminal_->State());
                return;
            }
            // Its start failed and the platform removed it: the user plugs it in again, and the
            // platform adds and starts it anew.
            record_.replugged = true;
            const NTSTATUS added = terminal_->AddDevice();
            const NTSTATUS started = NT_SUCCESS(added) ? terminal_->Start() : added;
            if (!NT_SUCCESS(started) || terminal_->State() != tallix_host::PnpState::Started) {
                record_.afterNote = "plugged in again, it does not start: " + std::to_string(started);
                return;
            }
        }
        if (!simulator_->CardPresent()) {
            slot_ = "t0-hist-14";
            simulator_->InsertCard(Card(slot_));
        }
        const ULONG protocolInSlot = std::string(slot_) == "t1-jcop" ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        tallix_host::Handle reader = machine_->Open(ReaderName(*terminal_));
        if (!reader.IsOpen()) {
            record_.afterNote = "open: " + std::to_string(reader.Status());
            return;
        }
        machine_->Pause(1000);  // the polls of the open reader see the slot as it is now
        auto fail = [&](const char* what, NTSTATUS status) {
            char text[96];
            std::snprintf(text, sizeof text, "%s: 0x%08X", what, static_cast<unsigned>(status));
            record_.afterNote = text;
        };
        tallix_host::IoResult atr = reader.PowerCard(SCARD_COLD_RESET);
        if (atr.status != STATUS_SUCCESS || atr.output != sim::AtrPresetBytes(slot_)) return fail("power cold", atr.status);
        tallix_host::IoResult protocol = reader.SetProtocol(protocolInSlot);
        if (protocol.status != STATUS_SUCCESS || protocol.output != Ulong(protocolInSlot))
            return fail("protocol", protocol.status);
        tallix_host::IoResult select = reader.Transmit(protocolInSlot, kSelectMfNoAnswer);
        if (select.status != STATUS_SUCCESS || select.output != Bytes{0x90, 0x00}) return fail("select", select.status);
        tallix_host::IoResult info = reader.Control(IOCTL_VENDOR_READER_INFO, {}, 20);
        if (info.status != STATUS_SUCCESS || info.output.size() != VENDOR_READER_INFO_IDENTIFIED)
            return fail("reader-info", info.status);
        reader.Close();
        record_.usableAfter = true;
    }

    const FaultChoice& fault_;
    RunRecord& record_;
    tallix_host::Machine* machine_ = nullptr;
    std::shared_ptr<sim::Terminal> simulator_;
    tallix_host::Terminal* terminal_ = nullptr;
    tallix_host::Handle reader_;
    const char* slot_ = "t1-jcop";  // the card preset in the slot
    uint64_t firedBefore_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A run in a child process, and its record carried back as text

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text.empty() ? "-" : text;
}

Bytes FromHex(const std::string& text)
{
    Bytes bytes;
    if (text == "-") return bytes;
    for (size_t index = 0; index + 1 < text.size(); index += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

// Names may hold spaces; they are the last field of their line.
std::string Serialise(const RunRecord& record)
{
    std::ostringstream out;
    for (const StepRecord& step : record.steps) {
        out << "step " << std::hex << static_cast<unsigned>(step.status) << std::dec << ' ' << Hex(step.output) << ' '
            << step.exact << ' ' << step.after << ' ' << step.readerInfo << ' ' << step.cardState << ' ' << step.name << '\n';
    }
    out << "fired " << record.faultFired << ' ' << record.faultStep << '\n';
    out << "stale " << record.staleReplies << '\n';
    out << "transfers " << record.transfers << '\n';
    out << "usable " << record.usableAfter << ' ' << record.replugged << ' ' << record.leftInStandby << ' '
        << record.afterNote << '\n';
    out << "end\n";
    return out.str();
}

bool Parse(const std::string& text, RunRecord& record)
{
    std::istringstream in(text);
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        auto rest = [&fields] {
            std::string value;
            std::getline(fields >> std::ws, value);
            return value;
        };
        if (kind == "step") {
            StepRecord step;
            std::string status, output;
            fields >> status >> output >> step.exact >> step.after >> step.readerInfo >> step.cardState;
            step.status = static_cast<NTSTATUS>(std::stoul(status, nullptr, 16));
            step.output = FromHex(output);
            step.name = rest();
            record.steps.push_back(std::move(step));
        } else if (kind == "fired") {
            fields >> record.faultFired;
            record.faultStep = rest();
        } else if (kind == "stale") {
            fields >> record.staleReplies;
        } else if (kind == "transfers") {
            fields >> record.transfers;
        } else if (kind == "usable") {
            fields >> record.usableAfter >> record.replugged >> record.leftInStandby;
            record.afterNote = rest();
        } else if (kind == "end") {
            ended = true;
        }
    }
    return ended;
}

struct ChildOutcome {
    bool ended = false;        // the child sent its whole record and exited 0
    bool hung = false;
    std::string stop;          // the verifier's message, or how the child died
    RunRecord record;
};

constexpr int kWallLimitSeconds = 240;
// Runs in flight at once.
constexpr size_t kParallelRuns = 3;

// A run started in a child process: its stderr and its record come back through two pipes.
struct Child {
    pid_t pid = -1;
    int recordFd = -1;
    int errorFd = -1;
    std::string failure;  // the child could not be started
};

Child StartChild(const FaultChoice& fault)
{
    Child started;
    int recordPipe[2];
    int errorPipe[2];
    if (pipe(recordPipe) != 0) {
        started.failure = "no pipe";
        return started;
    }
    if (pipe(errorPipe) != 0) {
        close(recordPipe[0]);
        close(recordPipe[1]);
        started.failure = "no pipe";
        return started;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(recordPipe[0]);
        close(errorPipe[0]);
        dup2(errorPipe[1], STDERR_FILENO);
        RunRecord record;
        Session(fault, record).Run();
        const std::string text = Serialise(record);
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t now = write(recordPipe[1], text.data() + written, text.size() - written);
            if (now <= 0) break;
            written += static_cast<size_t>(now);
        }
        _exit(0);
    }
    close(recordPipe[1]);
    close(errorPipe[1]);
    if (child < 0) {
        close(recordPipe[0]);
        close(errorPipe[0]);
        started.failure = "no child";
        return started;
    }
    started.pid = child;
    started.recordFd = recordPipe[0];
    started.errorFd = errorPipe[0];
    return started;
}

// Collects what the child sends until it closes both pipes (or runs out of wall time), then
// reaps it.
ChildOutcome FinishChild(Child& child)
{
    ChildOutcome outcome;
    if (child.pid < 0) {
        outcome.stop = child.failure;
        return outcome;
    }
    std::string recordText, errorText;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWallLimitSeconds);
    pollfd fds[2] = {{child.recordFd, POLLIN, 0}, {child.errorFd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.hung = true;
            kill(child.pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        char buffer[4096];
        for (int index = 0; index < 2; ++index) {
            if (fds[index].fd < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = read(fds[index].fd, buffer, sizeof buffer);
            if (got <= 0) {
                fds[index].fd = -1;
            } else {
                (index == 0 ? recordText : errorText).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    close(child.recordFd);
    close(child.errorFd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    const size_t stop = errorText.find("VERIFIER STOP");
    if (stop != std::string::npos) {
        outcome.stop = errorText.substr(stop, errorText.find('\n', stop) - stop);
    } else if (WIFSIGNALED(status) && !outcome.hung) {
        outcome.stop = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
        const size_t sanitizer = errorText.find("ERROR: ");
        if (sanitizer != std::string::npos) {
            outcome.stop += ": " + errorText.substr(sanitizer, errorText.find('\n', sanitizer) - sanitizer);
        }
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        outcome.stop = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    outcome.ended = Parse(recordText, outcome.record) && outcome.stop.empty() && !outcome.hung;
    return outcome;
}

// Runs the faults `faultAt` gives (until it gives none), a few at a time, and hands each outcome
// to `handle` in their order; once `handle` returns false, no further outcome is handed over.
void RunEach(const std::function<std::optional<FaultChoice>(uint64_t index)>& faultAt,
             const std::function<bool(const FaultChoice&, const ChildOutcome&)>& handle)
{
    std::vector<std::pair<FaultChoice, Child>> inFlight;
    uint64_t next = 0;
    bool starting = true;  // faults are left to start
    bool handling = true;  // outcomes are still wanted
    for (;;) {
        while (starting && inFlight.size() < kParallelRuns) {
            std::optional<FaultChoice> fault = faultAt(next++);
            if (!fault) {
                starting = false;
                break;
            }
            inFlight.emplace_back(*fault, StartChild(*fault));
        }
        if (inFlight.empty()) return;
        ChildOutcome outcome = FinishChild(inFlight.front().second);
        const FaultChoice fault = inFlight.front().first;
        inFlight.erase(inFlight.begin());
        if (handling && !handle(fault, outcome)) handling = starting = false;
    }
}

ChildOutcome RunInChild(const FaultChoice& fault)
{
    Child child = StartChild(fault);
    return FinishChild(child);
}

// ---------------------------------------------------------------------------------------------
// Judging a run against the fault-free one

struct Verdict {
    bool clean = true;
    // The only fault: a failed wake left the terminal in standby for good (the activation was
    // not tried again). Counted apart, as the wake's retry is the driver frame's part.
    bool leftToWakeRetry = false;
    std::vector<std::string> faults;  // what went wrong, for the report
    // Terminal faults: answers that differ from the fault-free run's although the request
    // succeeded, without any reply taken for another frame's: the fault damaged the reply itself
    // (a cut transfer reads as zeros), which the terminal's protocol cannot show. Reported only.
    std::vector<std::string> damaged;
};

// Requests that succeeded with an answer the fault-free run does not give.
std::vector<std::string> WrongAnswers(const RunRecord& run, const RunRecord& reference)
{
    std::vector<std::string> wrong;
    std::map<std::string, const StepRecord*> expected;
    for (const StepRecord& step : reference.steps) expected[step.name] = &step;
    auto matches = [&](const StepRecord& step) {
        auto found = expected.find(step.name);
        if (found == expected.end()) return true;
        Bytes want = found->second->output;
        if (step.cardState && step.output == Ulong(SCARD_UNKNOWN)) return true;
        if (step.readerInfo && want.size() >= VENDOR_READER_INFO_HEADER) {
            if (step.output.size() == VENDOR_READER_INFO_HEADER) want.resize(VENDOR_READER_INFO_HEADER);
            if (step.output.size() == want.size() && step.output[6] == 0 && step.output[7] == 0) want[6] = want[7] = 0;
        }
        return step.output == want;
    };
    for (size_t index = 0; index < run.steps.size(); ++index) {
        const StepRecord& step = run.steps[index];
        if (step.status != STATUS_SUCCESS) continue;
        bool compare = step.exact;
        if (!compare && step.after >= 0 && static_cast<size_t>(step.after) < run.steps.size()) {
            const StepRecord& before = run.steps[step.after];
            compare = before.status == STATUS_SUCCESS && matches(before);
        }
        if (compare && !matches(step)) wrong.push_back(step.name + " succeeded with " + Hex(step.output));
    }
    return wrong;
}

Verdict Judge(const ChildOutcome& outcome, const RunRecord& reference, FaultMode mode)
{
    Verdict verdict;
    auto bad = [&verdict](std::string what) {
        verdict.clean = false;
        verdict.faults.push_back(std::move(what));
    };
    if (outcome.hung) bad("hang (no end within " + std::to_string(kWallLimitSeconds) + " s of wall time)");
    if (!outcome.stop.empty()) bad(outcome.stop);
    if (!outcome.ended) {
        if (verdict.faults.empty()) bad("the run did not report its end");
        return verdict;
    }
    const RunRecord& run = outcome.record;
    if (run.staleReplies != 0) bad(std::to_string(run.staleReplies) + " replies taken for a later frame's");
    if (mode == FaultMode::Pool) {
        for (std::string& wrong : WrongAnswers(run, reference)) bad(std::move(wrong));
    } else {
        verdict.damaged = WrongAnswers(run, reference);
    }
    if (!run.usableAfter) {
        if (verdict.clean && run.leftInStandby) verdict.leftToWakeRetry = true;
        bad("the reader is not usable afterwards (" + run.afterNote + ")" +
            (run.leftInStandby ? ", the terminal left in standby" : ""));
    }
    return verdict;
}

struct LoopFigures {
    unsigned runs = 0, clean = 0, stops = 0, hangs = 0, stale = 0, wrong = 0, unusable = 0, replugged = 0, damaged = 0,
             standby = 0;
    std::map<std::string, unsigned> badByStep;  // the step in which the fault fired
    std::vector<std::string> listing;
};

void Count(LoopFigures& figures, const FaultChoice& fault, const ChildOutcome& outcome, const Verdict& verdict)
{
    figures.runs++;
    if (outcome.record.replugged) figures.replugged++;
    if (verdict.clean) {
        figures.clean++;
    } else if (verdict.leftToWakeRetry) {
        figures.standby++;
    } else {
        if (outcome.hung) figures.hangs++;
        if (!outcome.stop.empty()) figures.stops++;
        if (outcome.ended && outcome.record.staleReplies != 0) figures.stale++;
        for (const std::string& what : verdict.faults) {
            if (what.find("succeeded with") != std::string::npos) {
                figures.wrong++;
                break;
            }
        }
        if (outcome.ended && !outcome.record.usableAfter) figures.unusable++;
        figures.badByStep[outcome.record.faultStep.empty() ? "(unknown)" : outcome.record.faultStep]++;
    }
    if (!verdict.damaged.empty()) figures.damaged++;
    std::string line = fault.Describe() + " [" + (outcome.record.faultStep.empty() ? "-" : outcome.record.faultStep) +
                       "]: " + (verdict.clean ? "clean" : verdict.leftToWakeRetry ? "WAKE NOT RETRIED" : "BAD");
    for (const std::string& what : verdict.faults) line += "; " + what;
    for (const std::string& what : verdict.damaged) line += "; (damaged by the fault) " + what;
    figures.listing.push_back(line);
}

bool Verbose()
{
    const char* value = std::getenv("TALLIX_SINGLE_FAULT_VERBOSE");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

void Report(const char* title, const LoopFigures& figures)
{
    std::printf("%s: %u runs, %u clean; %u verifier stops or crashes, %u hangs, %u with replies taken for a later "
                "frame's, %u with a wrong answer reported as success, %u leaving the reader unusable; %u needed the "
                "terminal plugged in again after a failed start; %u with an answer damaged by the fault itself; %u left "
                "in standby by a failed wake that is not tried again\n",
                title, figures.runs, figures.clean, figures.stops, figures.hangs, figures.stale, figures.wrong,
                figures.unusable, figures.replugged, figures.damaged, figures.standby);
    for (const auto& [step, count] : figures.badByStep) std::printf("  bad runs whose fault fired in %s: %u\n", step.c_str(), count);
    unsigned shown = 0;
    for (const std::string& line : figures.listing) {
        const bool bad = line.find(": BAD") != std::string::npos || line.find(": WAKE") != std::string::npos;
        if (Verbose() || (bad && shown < 60)) {
            std::printf("  %s\n", line.c_str());
            if (bad) ++shown;
        }
    }
    std::fflush(stdout);
}

// The fault-free run: every step succeeds, and the reader is usable afterwards.
RunRecord Reference()
{
    ChildOutcome outcome = RunInChild(FaultChoice{});
    EXPECT_TRUE(outcome.ended) << outcome.stop;
    const RunRecord& run = outcome.record;
    for (const StepRecord& step : run.steps) {
        EXPECT_EQ(step.status, STATUS_SUCCESS) << step.name;
    }
    EXPECT_EQ(run.staleReplies, 0u);
    EXPECT_TRUE(run.usableAfter) << run.afterNote;
    return run;
}

// Every run is clean; one that a failed wake left in standby is counted apart, but is not.
void ExpectAllClean(const LoopFigures& figures, const std::string& what)
{
    EXPECT_GT(figures.runs, 0u);
    EXPECT_EQ(figures.clean, figures.runs) << what << ": see the listing above";
}

TEST(SingleFault, EveryPoolAllocationOfTheSessionFailedInTurn)
{
    const RunRecord reference = Reference();
    ASSERT_FALSE(HasFailure());
    LoopFigures figures;
    bool keptTakingBlocks = false;
    RunEach(
        [](uint64_t index) -> std::optional<FaultChoice> {
            FaultChoice fault;
            fault.mode = FaultMode::Pool;
            fault.nth = index + 1;
            return fault;
        },
        [&](const FaultChoice& fault, const ChildOutcome& outcome) {
            // The first allocation that the session never reaches ends the loop.
            if (outcome.ended && !outcome.record.faultFired) return false;
            Count(figures, fault, outcome, Judge(outcome, reference, FaultMode::Pool));
            keptTakingBlocks = fault.nth >= 5000;
            return !keptTakingBlocks;
        });
    Report("pool allocations", figures);
    EXPECT_FALSE(keptTakingBlocks) << "the session keeps taking pool blocks";
    ExpectAllClean(figures, "pool allocations");
}

struct TerminalFaultKind {
    sim::FaultKind kind;
    unsigned count;
    uint32_t value;
};

class EveryTerminalFault : public testing::TestWithParam<TerminalFaultKind> {};

TEST_P(EveryTerminalFault, AtEveryTransferOfTheSession)
{
    const RunRecord reference = Reference();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(reference.transfers, 0u);
    const TerminalFaultKind kind = GetParam();
    LoopFigures figures;
    RunEach(
        [&](uint64_t index) -> std::optional<FaultChoice> {
            if (index >= reference.transfers) return std::nullopt;
            FaultChoice fault;
            fault.mode = FaultMode::Terminal;
            fault.terminal.kind = kind.kind;
            fault.terminal.count = kind.count;
            fault.terminal.value = kind.value;
            fault.terminal.fromTransfer = index + 1;
            return fault;
        },
        [&](const FaultChoice& fault, const ChildOutcome& outcome) {
            Count(figures, fault, outcome, Judge(outcome, reference, FaultMode::Terminal));
            return true;
        });
    const std::string name = std::string("terminal fault ") + TerminalFaultName(kind.kind);
    Report(name.c_str(), figures);
    ExpectAllClean(figures, name);
}

// One firing each; the silent terminal misses two IN transfers and then answers again, the slow
// one takes longer than the transport waits.
INSTANTIATE_TEST_SUITE_P(
    SingleFault, EveryTerminalFault,
    testing::Values(TerminalFaultKind{sim::FaultKind::StopAnswering, 2, 0}, TerminalFaultKind{sim::FaultKind::Stall, 1, 0},
                    TerminalFaultKind{sim::FaultKind::SlowTransfers, 1,
                                      static_cast<uint32_t>(2500 * ntos::kTicksPerMillisecond)},
                    TerminalFaultKind{sim::FaultKind::ShortTransfer, 1, 1},
                    TerminalFaultKind{sim::FaultKind::CountByte, 1, 62},
                    TerminalFaultKind{sim::FaultKind::WrongFinalByte, 1, 0},
                    TerminalFaultKind{sim::FaultKind::RefuseFrame, 1, 0},
                    TerminalFaultKind{sim::FaultKind::RemoveCardInAnswer, 1, 2}),
    [](const testing::TestParamInfo<TerminalFaultKind>& info) {
        std::string name = TerminalFaultName(info.param.kind);
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

}  // namespace
