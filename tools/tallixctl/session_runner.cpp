// Session scripts: running the steps against the host machine, one stable line per step.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdarg>
#include <map>
#include <memory>

#include "hex.h"
#include "host.h"
#include "names.h"
#include "session.h"
#include "session_script.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "smclib.h"
#include "trace.h"
#include "usb_scripted.h"

namespace tallixctl {

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a parsed session script, step after step, against a host machine with the driver loaded and
// a terminal that is either simulated or a scripted wire device. Run hands a step to Do, which
// acts and leaves its result in outcome_, and an expectation to Expect, which judges what the
// steps before it left in the members. An error text from Do ends the run, while a failing
// NTSTATUS is just a result that the script may expect. The exit code is 0 when the script ran
// through with its expectations met and its wire devices finished.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// What the last step produced, for the expectations after it.
struct Outcome {
    // False after a step with no status of its own, such as keys or card; without it an
    // expectation of STATUS_SUCCESS would pass on the default value below.
    bool hasStatus = false;
    NTSTATUS status = STATUS_SUCCESS;
    // Set for I/O requests that have completed. Length and byte expectations demand it, so they
    // cannot pass on a plug, a power change or a request still pending.
    bool isRequest = false;
    ULONG_PTR information = 0;
    Bytes output;
};

class Runner {
public:
    // Keeps a reference to the options, not a copy, so they must outlive the Runner. machine_ is
    // built through a static function that takes the options directly, as most members are not yet
    // set at that point.
    explicit Runner(const SessionRunOptions& options)
        : options_(options), machine_(MachineOptions(options)), nextCard_(options.defaultCard)
    {
        if (options_.trace != nullptr) options_.trace->Attach(machine_.Bus());
        // The trace streams to its listener; the bus keeps only a few entries of its own.
        machine_.Bus().SetTraceCapacity(256);
    }

    ~Runner()
    {
        // A request still pending holds its handle's close until it completes: whatever the
        // script left pending is cancelled first, and the close is watched as a step is, so a
        // run that failed in the middle of an exchange still ends, and says why.
        std::string pending;
        // Done is asked first and Cancel's answer decides the listing, so a request that completed
        // by itself in the meantime is not named as cancelled.
        for (auto& [label, request] : requests_) {
            if (!request.Done() && request.Cancel()) pending += (pending.empty() ? "" : ", ") + label;
        }
        if (!pending.empty()) std::fprintf(options_.out, "end of script: cancelled what was still pending: %s\n", pending.c_str());
        {
            // In a block of its own, so the timer is cancelled as soon as the handles are closed.
            // Closing here, and not when the map is destroyed, keeps the wait under the watchdog.
            Watchdog watchdog(options_.out, "end of script: closing the readers: still not done after " +
                                                std::to_string(kStepLimit / (60 * ntos::kTicksPerSecond)) +
                                                " minutes of machine time");
            for (auto& [label, handle] : handles_) {
                if (handle.IsOpen()) handle.Close();
            }
        }
        if (options_.trace != nullptr) options_.trace->Detach();
    }

    // Gives the exit code, 0 or 1. keepGoing lets a run go past unmet expectations, which are then
    // listed at the end with exit code 1; an error from Do or a derailed wire script ends it in
    // any case.
    int Run(const SessionScript& script)
    {
        size_t expectations = 0, wireLines = 0, descriptorSteps = 0;
        std::vector<size_t> unmet;
        for (const ScriptStep& step : script.steps) {
            if (step.verb == Verb::Wire) ++wireLines;
            if (step.verb == Verb::Descriptors) ++descriptorSteps;
            if (step.verb == Verb::Expect) {
                ++expectations;
                std::string got;
                if (!Expect(step, got)) {
                    Print("  expect " + Joined(step.words), "FAILED: " + got);
                    if (!options_.keepGoing) {
                        std::fprintf(options_.out, "line %zu: the expectation failed\n", step.line);
                        return 1;
                    }
                    unmet.push_back(step.line);
                    continue;
                }
                Print("  expect " + Joined(step.words), "ok");
                // Skips the measuring below: several expectations in a row judge the same last
                // step, with its time and its count of reads.
                continue;
            }
            std::string error;
            const LONGLONG before = ntos::ElapsedSinceBoot();
            // Taken before the step so that Expect can tell whether the step itself made a bulk
            // read. A terminal without a Pdo counts as 0 reads.
            readsBefore_ = terminal_ != nullptr && terminal_->Pdo() != nullptr ? machine_.Bus().BulkReadsOf(terminal_->Pdo()).count : 0;
            readsTerminal_ = terminal_;
            std::string result;
            {
                // A pause is allowed its own length on top of the limit: a pause of 5000 ms ends
                // the process only after 5 s plus 10 minutes. Other steps add 0. The block ends
                // the watch when Do returns.
                Watchdog watchdog(options_.out, Format("line %zu: ", step.line) + step.source +
                                                    ": still not done after " +
                                                    std::to_string(kStepLimit / (60 * ntos::kTicksPerSecond)) +
                                                    " minutes of machine time",
                                  (step.verb == Verb::Pause ? step.millis : 0) * ntos::kTicksPerMillisecond + kStepLimit);
                result = Do(step, error);
            }
            stepTicks_ = ntos::ElapsedSinceBoot() - before;
            if (!error.empty()) {
                Print(step.source, "FAILED: " + error);
                std::fprintf(options_.out, "line %zu: %s\n", step.line, Visible(error).c_str());
                return 1;
            }
            if (step.verb != Verb::Wire && step.verb != Verb::Descriptors) Print(step.source, result);
            if (!WireHeld(error)) {
                std::fprintf(options_.out, "line %zu: %s\n", step.line, Visible(error).c_str());
                return 1;
            }
        }
        std::string error;
        // A script that ends before a wire device has finished its part has failed, though no step
        // did. WireHeld is called here for its text, not its answer.
        for (auto& wire : wires_) {
            if (!wire->VerifyFinished()) {
                WireHeld(error);
                std::fprintf(options_.out, "end of script: %s\n", Visible(error).c_str());
                return 1;
            }
        }
        // Steps in the summary are those that print a result line: of 10 script lines with 3
        // expectations, 2 wire lines and 1 descriptors line, 10 - 3 - 2 - 1 = 4 are counted.
        const size_t steps = script.steps.size() - expectations - wireLines - descriptorSteps;
        if (!unmet.empty()) {
            std::string lines;
            for (size_t line : unmet) lines += (lines.empty() ? "" : ", ") + std::to_string(line);
            std::fprintf(options_.out, "%zu steps, %zu of %zu expectations met, %.3f ms of machine time; unmet: line%s %s\n",
                         steps, expectations - unmet.size(), expectations, NowMs(), unmet.size() == 1 ? "" : "s",
                         lines.c_str());
            return 1;
        }
        std::fprintf(options_.out, "%zu steps, %zu expectations met, %.3f ms of machine time\n", steps, expectations,
                     NowMs());
        return 0;
    }

private:
    static tallix_host::MachineOptions MachineOptions(const SessionRunOptions& options)
    {
        tallix_host::MachineOptions machine;
        machine.kernel.clock = options.realClock ? ntos::ClockMode::Real : ntos::ClockMode::Virtual;
        machine.kernel.seed = options.seed;
        return machine;
    }

    // A tick is 100 ns, so 10000 of them make a millisecond: 25000 ticks print as 2.500 ms.
    static double NowMs() { return static_cast<double>(ntos::ElapsedSinceBoot()) / 10000.0; }

    // A step that never returns (a request held at the driver's gate while the polls keep the
    // clock moving) would run on forever; past the limit of machine time the run ends, naming it.
    static constexpr LONGLONG kStepLimit = kWatchdogLimit;

    static std::string Joined(const std::vector<std::string>& words)
    {
        std::string text;
        for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
        return text;
    }

    void Print(const std::string& step, const std::string& result)
    {
        std::fprintf(options_.out, "%12.3f ms  %-46s -> %s\n", NowMs(), Visible(step).c_str(), Visible(result).c_str());
        std::fflush(options_.out);
    }

    // A derailed wire script is reported at the step that derailed it.
    bool WireHeld(std::string& error)
    {
        // The wire devices of earlier plugs are asked too, not just the present one. The first
        // failure found is reported, and error is left alone when there is none.
        for (const auto& wire : wires_) {
            const std::vector<std::string> failures = wire->Failures();  // the device's own lock
            if (!failures.empty()) {
                error = failures.front();
                return false;
            }
        }
        return true;
    }

    std::string StatusOnly(NTSTATUS status)
    {
        // Starts from a fresh Outcome, so the bytes and length of an earlier request cannot
        // satisfy an expectation after a step that has a status only.
        outcome_ = Outcome{};
        outcome_.hasStatus = true;
        outcome_.status = status;
        return StatusText(status);
    }

    std::string RequestOutcome(const tallix_host::IoResult& result)
    {
        outcome_ = Outcome{};
        outcome_.hasStatus = true;
        outcome_.isRequest = true;
        outcome_.status = result.status;
        outcome_.information = result.information;
        outcome_.output = result.output;
        // An answer of 90 00 reads as the status, then "len 2: 90 00". The length comes from
        // information and the bytes from output; with no output the colon is left out too.
        std::string text = StatusText(result.status) + " len " + std::to_string(result.information);
        if (!result.output.empty()) text += ": " + FormatHex(result.output);
        return text;
    }

    tallix_host::Driver* EnsureDriver(std::string& error)
    {
        // Loads on first need, so a script may plug without a load step; later calls return the
        // same driver.
        if (driver_ != nullptr) return driver_;
        NTSTATUS status = STATUS_SUCCESS;
        driver_ = machine_.LoadDriver(TallixDriverImage(), &status);
        if (driver_ == nullptr) error = "the driver did not load: " + StatusText(status);
        return driver_;
    }

    bool NeedTerminal(std::string& error)
    {
        if (terminal_ != nullptr) return true;
        error = "no terminal is plugged in (plug first)";
        return false;
    }

    tallix_host::Handle* CurrentHandle(const std::string& label, std::string& error)
    {
        // No label means the handle last opened or chosen with use. A closed handle stays in the
        // map under its label, which is why IsOpen is tested as well. The pointer stays good while
        // other labels are added, since a std::map does not move its elements.
        const std::string& name = label.empty() ? current_ : label;
        auto found = handles_.find(name);
        if (found == handles_.end() || !found->second.IsOpen()) {
            error = name.empty() ? "no reader is open (open first)" : "no open handle \"" + name + "\"";
            return nullptr;
        }
        return &found->second;
    }

    std::string TerminalState() { return std::string(" state ") + tallix_host::PnpStateName(terminal_->State()); }

    // Takes the status of a transition already made, so the state printed is the one after it.
    // terminal_ must not be null; callers go through NeedTerminal first.
    std::string Pnp(NTSTATUS status) { return StatusOnly(status) + TerminalState(); }

    std::string Plug(const ScriptStep& step, std::string& error)
    {
        if (EnsureDriver(error) == nullptr) return {};
        tallix_host::PlugOptions plug;
        // A nonzero number leaves the terminal arrived but not added, so the script can set its
        // driver key strings and then add and start it itself.
        plug.addAndStart = step.number == 0;
        plug.vendorName = vendorName_;
        plug.ifdType = ifdType_;
        std::shared_ptr<usbbus::UsbDevice> device;
        // Collected wire lines turn this plug into a scripted device. They and the descriptors are
        // used up by it, so the next plug gives a simulated terminal again unless new lines came.
        // With simulator_ empty, keys, insert and remove are refused.
        if (!wireScript_.empty()) {
            // Failures are read back from the device after each step (Failures()).
            auto wire = std::make_shared<usbbus::ScriptedDevice>(wireScript_, usbbus::ScriptedDevice::Report{},
                                                                 wireDescriptors_);
            wires_.push_back(wire);
            device = wire;
            simulator_.reset();
            wireScript_.clear();
            wireDescriptors_ = {};
        } else if (!wireDescriptors_.deviceDescriptor.empty() || !wireDescriptors_.configurationDescriptor.empty()) {
            error = "descriptors are for a scripted wire device: give its wire lines before this plug";
            return {};
        } else {
            simulator_ = sim::Terminal::Create();
            // card_ follows the new terminal's slot: it stays empty when nextCard_ is "none", so a
            // card fault cannot reach the card of the terminal before.
            card_.reset();
            if (nextCard_ != "none") {
                card_ = std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(nextCard_));
                simulator_->InsertCard(card_);
            }
            device = simulator_;
        }
        terminal_ = machine_.Plug(device, plug);
        if (terminal_ == nullptr) {
            error = "the bus refused the device";
            return {};
        }
        // The status of the first step that failed (a failed start, not the removal the manager
        // sends after it), else of the last one the manager sent for it.
        NTSTATUS status = STATUS_SUCCESS;
        bool failed = false;
        // The log covers the whole machine, so records of other terminals are passed over. With
        // success, failure, success for this one, failed keeps the third from being taken, and the
        // status is that of the second.
        for (const tallix_host::PnpRecord& record : machine_.PnpLog()) {
            if (record.terminal != terminal_->Number() || failed) continue;
            status = record.status;
            failed = !NT_SUCCESS(record.status);
        }
        return StatusOnly(status) + " terminal " + std::to_string(terminal_->Number()) + TerminalState();
    }
    std::string Open(const ScriptStep& step)
    {
        std::u16string name = Widen(step.text);
        if (name.empty()) name = terminal_ != nullptr ? ReaderName(*terminal_) : u"SCReader0";
        tallix_host::OpenOptions open;
        open.application = "script";
        tallix_host::Handle handle = machine_.Open(name, open);
        // Read before the handle is moved from. A refused open is no script error: its status is
        // the result, and the handle in use stays as it was.
        const NTSTATUS status = handle.Status();
        const std::string label = step.label.empty() ? "reader" : step.label;
        if (handle.IsOpen()) {
            handles_[label] = std::move(handle);
            current_ = label;
        }
        return StatusOnly(status) + " " + Narrow(name) + (step.label.empty() ? "" : " as " + label);
    }

    std::string Request(const ScriptStep& step, ULONG code, const Bytes& input, ULONG outputLength, std::string& error)
    {
        tallix_host::Handle* handle = CurrentHandle({}, error);
        if (handle == nullptr) return {};
        if (step.pending) {
            tallix_host::Request request = handle->Submit(code, input, outputLength);
            if (!request.Valid()) {
                error = "the request could not be sent";
                return {};
            }
            // Stored even when it has completed at once, so a later wait or expectation on the
            // label finds it. A second pending request under one label takes the place of the
            // first.
            requests_[step.label] = request;
            if (!request.Done()) {
                outcome_ = Outcome{};
                outcome_.hasStatus = true;
                outcome_.status = STATUS_PENDING;
                return StatusText(STATUS_PENDING) + " as " + step.label;
            }
            return RequestOutcome(request.Result()) + " (completed at once) as " + step.label;
        }
        return RequestOutcome(handle->Control(code, input, outputLength));
    }

    std::string Transmit(const ScriptStep& step, std::string& error)
    {
        tallix_host::Handle* handle = CurrentHandle({}, error);
        if (handle == nullptr) return {};
        if (protocol_ == 0) {
            error = "no protocol was set on this reader (protocol T0|T1 first)";
            return {};
        }
        // With no length given the buffer is 258 bytes: the 256 data bytes a short APDU can
        // return, plus SW1 SW2.
        const tallix_host::IoResult result =
            handle->Transmit(protocol_, step.bytes, step.outputGiven ? step.outputLength : 258);
        return RequestOutcome(result);
    }

    std::string Keys(const ScriptStep& step, std::string& error)
    {
        if (simulator_ == nullptr) {
            error = "keys need the simulated terminal (the wire device has no keypad)";
            return {};
        }
        std::vector<sim::KeyPress> keys;
        for (uint8_t key : step.bytes) keys.push_back({static_cast<uint32_t>(step.millis), key});
        simulator_->ScriptKeys(keys);
        outcome_ = Outcome{};
        return std::to_string(keys.size()) + " key presses, one every " + std::to_string(step.millis) + " ms";
    }

    std::string Fault(const ScriptStep& step, std::string& error)
    {
        FaultSpec fault;
        ParseFault(step.words, fault, &error);  // checked when the script was read
        error.clear();
        outcome_ = Outcome{};
        return ArmFault(fault, simulator_.get(), card_.get(), error);
    }

    // Does one step and returns the text for its line. Cases that yield no status reset outcome_,
    // so an expectation after them cannot judge an older step; wire and echo leave it as it is.
    std::string Do(const ScriptStep& step, std::string& error)
    {
        switch (step.verb) {
        case Verb::Load: {
            if (driver_ != nullptr) {
                error = "the driver is loaded already";
                return {};
            }
            if (EnsureDriver(error) == nullptr) return {};
            return StatusOnly(driver_->EntryStatus());
        }
        case Verb::SingleName:
            if (driver_ != nullptr) {
                error = "single-name is read once, when the driver loads: give it before load or plug";
                return {};
            }
            machine_.SetSingleName(step.number != 0);
            outcome_ = Outcome{};
            return step.number ? "SingleName set" : "SingleName absent";
        case Verb::VendorName:
        case Verb::IfdType: {
            const char16_t* value = step.verb == Verb::VendorName ? u"VendorName" : u"IfdType";
            auto& slot = step.verb == Verb::VendorName ? vendorName_ : ifdType_;
            // The value is kept, so it goes to later plugs as well as to a terminal that has
            // arrived by now.
            slot = Widen(step.text);
            outcome_ = Outcome{};
            // A terminal that has arrived but is not added yet takes it now; otherwise the next plug.
            if (terminal_ != nullptr && terminal_->State() == tallix_host::PnpState::Arrived) {
                terminal_->SetDriverKeyString(value, *slot);
                return "set in terminal " + std::to_string(terminal_->Number()) + "'s driver key";
            }
            return "for the next terminal's driver key";
        }
        case Verb::Card:  // the name was checked when the script was read
            // Does not touch a card already in the slot: the name counts from the next simulated
            // plug, or for an insert that names no card.
            nextCard_ = step.text;
            outcome_ = Outcome{};
            return "the slot's card: " + step.text;
        case Verb::Wire:
            wireScript_ += step.text + "\n";
            return {};
        case Verb::Descriptors:
            if (!step.deviceDescriptor.empty()) wireDescriptors_.deviceDescriptor = step.deviceDescriptor;
            if (!step.configurationDescriptor.empty()) wireDescriptors_.configurationDescriptor = step.configurationDescriptor;
            outcome_ = Outcome{};
            return {};
        case Verb::Plug: return Plug(step, error);
        case Verb::Add: return NeedTerminal(error) ? Pnp(terminal_->AddDevice()) : "";
        case Verb::Start: return NeedTerminal(error) ? Pnp(terminal_->Start()) : "";
        case Verb::QueryStop: return NeedTerminal(error) ? Pnp(terminal_->QueryStop()) : "";
        case Verb::Stop: return NeedTerminal(error) ? Pnp(terminal_->Stop()) : "";
        case Verb::CancelStop: return NeedTerminal(error) ? Pnp(terminal_->CancelStop()) : "";
        case Verb::QueryRemove: return NeedTerminal(error) ? Pnp(terminal_->QueryRemove()) : "";
        case Verb::CancelRemove: return NeedTerminal(error) ? Pnp(terminal_->CancelRemove()) : "";
        case Verb::RemoveDevice:
            if (!NeedTerminal(error)) return {};
            // The platform sends the removal only once no handle is open (a surprise removal
            // waits for the last close): a removal under an open handle is no state the driver
            // can meet, so the script cannot ask for it.
            if (terminal_->OpenHandles() != 0) {
                error = std::to_string(terminal_->OpenHandles()) +
                        " handle(s) open on the reader: the platform sends the removal only after the last "
                        "close (close first, or unplug)";
                return {};
            }
            return Pnp(terminal_->RemoveDevice());
        case Verb::SurpriseRemove: return NeedTerminal(error) ? Pnp(terminal_->SurpriseRemove()) : "";
        case Verb::Eject: return NeedTerminal(error) ? Pnp(terminal_->Eject()) : "";
        case Verb::Rebalance: return NeedTerminal(error) ? Pnp(terminal_->Rebalance()) : "";
        case Verb::Unplug: return NeedTerminal(error) ? Pnp(terminal_->Unplug()) : "";
        case Verb::Sleep: {
            // The number is the S-state: PowerSystemWorking is 1 and PowerSystemSleeping1 follows
            // it, so sleep 3 gives 1 + 3 = 4, PowerSystemSleeping3.
            const SYSTEM_POWER_STATE state = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + step.number);
            return StatusOnly(machine_.Sleep(state)) + " " + tallix_host::SystemPowerName(state);
        }
        case Verb::Wake: return StatusOnly(machine_.Wake());
        case Verb::Open: return Open(step);
        case Verb::Close:
        case Verb::Cleanup: {
            tallix_host::Handle* handle = CurrentHandle(step.label, error);
            if (handle == nullptr) return {};
            return StatusOnly(step.verb == Verb::Close ? handle->Close() : handle->Cleanup());
        }
        case Verb::Use:
            if (handles_.count(step.label) == 0) {
                error = "no handle \"" + step.label + "\"";
                return {};
            }
            current_ = step.label;
            outcome_ = Outcome{};
            return "requests go to " + step.label;
        case Verb::Ioctl: return Request(step, step.code, step.bytes, step.outputLength, error);
        case Verb::Power: {
            Bytes action(4);
            action[0] = static_cast<uint8_t>(step.number);
            return Request(step, IOCTL_SMARTCARD_POWER, action, step.outputGiven ? step.outputLength : 64, error);
        }
        case Verb::Protocol: {
            Bytes mask(4);
            // The mask goes out little-endian: T=0 and T=1 together, 3, become 03 00 00 00.
            for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(step.number >> (8 * i));
            std::string result = Request(step, IOCTL_SMARTCARD_SET_PROTOCOL, mask, step.outputGiven ? step.outputLength : 4, error);
            // Transmit needs the protocol the reader chose, so it is rebuilt from the answer: 02
            // 00 00 00 gives 2. A failed request leaves protocol_ as it was. The top byte is
            // widened to ULONG before its shift, as it could reach the sign bit of an int.
            if (outcome_.status == STATUS_SUCCESS && outcome_.output.size() >= 4) {
                protocol_ = outcome_.output[0] | outcome_.output[1] << 8 | outcome_.output[2] << 16 |
                            static_cast<ULONG>(outcome_.output[3]) << 24;
            }
            return result;
        }
        case Verb::Transmit: return Transmit(step, error);
        case Verb::Wait: {
            auto found = requests_.find(step.label);
            if (found == requests_.end()) {
                error = "no pending request \"" + step.label + "\"";
                return {};
            }
            // A negative time means that none was given: the wait then has no deadline of its own,
            // and the watchdog in Run is what bounds it.
            const NTSTATUS waited = step.millis >= 0 ? found->second.Wait(step.millis) : found->second.Wait();
            // Done is asked too, so a request that completes just as the time runs out is reported
            // with its result.
            if (waited == STATUS_TIMEOUT && !found->second.Done()) {
                outcome_ = Outcome{};
                outcome_.hasStatus = true;
                outcome_.status = STATUS_PENDING;
                return "still pending after " + std::to_string(step.millis) + " ms";
            }
            return RequestOutcome(found->second.Result());
        }
        case Verb::Cancel: {
            auto found = requests_.find(step.label);
            if (found == requests_.end()) {
                error = "no pending request \"" + step.label + "\"";
                return {};
            }
            const bool cancelled = found->second.Cancel();
            // The request's own status is not taken here; it stays in the map, and a wait on the
            // same label fetches it.
            outcome_ = Outcome{};
            return cancelled ? "the driver's cancel routine ran" : "nothing to cancel: it had completed";
        }
        case Verb::Insert: {
            if (simulator_ == nullptr) {
                error = "cards go into the simulated terminal (plug one first)";
                return {};
            }
            // The step's own name comes first, then the card step's, and "t1-jcop" when that is
            // "none", so an insert with no name still has a card to put in.
            const std::string preset = step.text.empty() ? (nextCard_ == "none" ? "t1-jcop" : nextCard_) : step.text;
            if (!IsCardPreset(preset)) {
                error = "no card preset \"" + preset + "\"";
                return {};
            }
            card_ = std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(preset));
            simulator_->InsertCard(card_);
            outcome_ = Outcome{};
            return "card " + preset + " inserted";
        }
        case Verb::Remove:
            if (simulator_ == nullptr || !simulator_->CardPresent()) {
                error = "no card to take out";
                return {};
            }
            simulator_->RemoveCard();
            card_.reset();
            outcome_ = Outcome{};
            return "card taken out";
        case Verb::Keys:
        case Verb::Pin: return Keys(step, error);
        case Verb::Fault: return Fault(step, error);
        case Verb::Pause:
            machine_.Pause(step.millis);
            outcome_ = Outcome{};
            return std::to_string(step.millis) + " ms of machine time passed";
        case Verb::Echo:
            return step.text;
        case Verb::Expect: return {};
        }
        return {};
    }

    bool Expect(const ScriptStep& step, std::string& got)
    {
        switch (step.expect) {
        case ExpectKind::Status:
            if (!outcome_.hasStatus) {
                got = "the step before has no status";
                return false;
            }
            got = StatusText(outcome_.status);
            return outcome_.status == step.status;
        case ExpectKind::Length:
            got = "length " + std::to_string(outcome_.information);
            return outcome_.isRequest && outcome_.information == step.number;
        case ExpectKind::Bytes:
        case ExpectKind::Prefix:
        case ExpectKind::Suffix:
        case ExpectKind::Contains: {
            const Bytes& output = outcome_.output;
            const Bytes& want = step.bytes;
            got = output.empty() ? "no bytes" : FormatHex(output);
            // This length test guards the rest: matchesAt reads want.size() bytes from its start,
            // and the suffix start below is an unsigned difference that would wrap if the output
            // were shorter.
            if (!outcome_.isRequest || output.size() < want.size()) return false;
            // The pattern at `at` of the output, "??" matching any byte.
            auto matchesAt = [&](size_t at) {
                for (size_t i = 0; i < want.size(); ++i) {
                    if (!step.anyByte[i] && output[at + i] != want[i]) return false;
                }
                return true;
            };
            if (step.expect == ExpectKind::Bytes) return output.size() == want.size() && matchesAt(0);
            if (step.expect == ExpectKind::Prefix) return matchesAt(0);
            // With 5 bytes of output and a pattern of 2 the suffix starts at 5 - 2 = 3. The search
            // below tries starts 0 to 3, the last one where the pattern still fits.
            if (step.expect == ExpectKind::Suffix) return matchesAt(output.size() - want.size());
            for (size_t at = 0; at + want.size() <= output.size(); ++at) {
                if (matchesAt(at)) return true;
            }
            return false;
        }
        case ExpectKind::Time: {
            got = Format("the step took %.3f ms", static_cast<double>(stepTicks_) / ntos::kTicksPerMillisecond);
            // The distance either way, larger minus smaller: 5010 ticks against 5000 expected is
            // 10, and a tolerance of 10 still passes.
            const LONGLONG difference = stepTicks_ > step.ticks ? stepTicks_ - step.ticks : step.ticks - stepTicks_;
            return difference <= step.toleranceTicks;
        }
        case ExpectKind::Reads: {
            if (terminal_ == nullptr || terminal_->Pdo() == nullptr) {
                got = "no terminal on the bus";
                return false;
            }
            // A terminal the step before plugged in had had no read before it.
            const uint64_t before = terminal_ == readsTerminal_ ? readsBefore_ : 0;
            const usbbus::Bus::BulkReads reads = machine_.Bus().BulkReadsOf(terminal_->Pdo());
            // The bus keeps a running count, so an unchanged one means the step read nothing and
            // lastLength belongs to an older step.
            if (reads.count == before) {
                got = "no bulk read in the step before";
                return false;
            }
            got = "the last bulk read asked for " + std::to_string(reads.lastLength);
            return reads.lastLength == step.number;
        }
        case ExpectKind::Event:
        case ExpectKind::NoEvent: {
            const std::vector<tallix_host::LoggedEvent> events = machine_.EventLog();
            if (step.expect == ExpectKind::NoEvent) {
                // Looks at entries past the last match and consumes none, so an event expectation
                // may still follow for the same entry.
                got = events.size() > eventsSeen_ ? tallix_host::FormatEvent(events[eventsSeen_]) : "none";
                return events.size() <= eventsSeen_;
            }
            for (size_t i = eventsSeen_; i < events.size(); ++i) {
                const std::string text = events[i].text.value_or("");
                if (events[i].code == step.status && text.find(step.text) != std::string::npos) {
                    // Entries up to the match count as seen, skipped ones too: with 5 entries, 2
                    // seen and a match at index 3, eventsSeen_ becomes 4, and the entry at index 4
                    // is left for the next expectation.
                    eventsSeen_ = i + 1;
                    got = tallix_host::FormatEvent(events[i]);
                    return true;
                }
            }
            got = events.size() > eventsSeen_ ? "other entries: " + tallix_host::FormatEvent(events.back()) : "no new entry";
            return false;
        }
        case ExpectKind::Debug: {
            const std::string output = ntos::DebugOutput();
            const bool found = output.find(step.text) != std::string::npos;
            got = output.empty() ? "no debug output" : "\"" + output + "\"";
            // What was matched is consumed, so the next expectation is about what comes after.
            if (found) ntos::ClearDebugOutput();
            return found;
        }
        case ExpectKind::State:
            if (terminal_ == nullptr) {
                got = "no terminal";
                return false;
            }
            got = tallix_host::PnpStateName(terminal_->State());
            return SameName(got, step.text);
        case ExpectKind::Pending: {
            auto found = requests_.find(step.label);
            if (found == requests_.end()) {
                got = "no request \"" + step.label + "\"";
                return false;
            }
            got = found->second.Done() ? "completed: " + StatusText(found->second.Result().status) : "pending";
            return !found->second.Done();
        }
        }
        return false;
    }

    const SessionRunOptions& options_;
    // Declared before the handles and requests, so it is destroyed after them.
    tallix_host::Machine machine_;
    tallix_host::Driver* driver_ = nullptr;
    tallix_host::Terminal* terminal_ = nullptr;
    std::shared_ptr<sim::Terminal> simulator_;
    std::shared_ptr<sim::ProtocolCard> card_;
    // Devices of earlier plugs stay here to the end, since Run checks that each one has finished.
    std::vector<std::shared_ptr<usbbus::ScriptedDevice>> wires_;
    std::string wireScript_;
    usbbus::ScriptedDevice::Options wireDescriptors_;  // for the next wire device
    LONGLONG stepTicks_ = 0;                           // the machine time the last step took
    tallix_host::Terminal* readsTerminal_ = nullptr;   // the terminal when the last step began,
    uint64_t readsBefore_ = 0;                         // and the bulk reads it had had then
    std::string nextCard_;
    std::optional<std::u16string> vendorName_, ifdType_;
    std::map<std::string, tallix_host::Handle> handles_;
    std::string current_;
    std::map<std::string, tallix_host::Request> requests_;
    // 0 until a protocol step has succeeded, which Transmit takes as not set. One value serves all
    // handles.
    ULONG protocol_ = 0;
    Outcome outcome_;
    // Index of the first event log entry that no event expectation has matched or passed over.
    size_t eventsSeen_ = 0;
};

}  // namespace

int RunSessionScript(const SessionScript& script, const SessionRunOptions& options)
{
    Runner runner(options);
    // The Runner is destroyed after Run has returned, so its line about cancelled requests follows
    // the summary and does not change the exit code.
    return runner.Run(script);
}

}  // namespace tallixctl
