// The scripted device: parses a script of exchanges and plays it against the host's transfers.
#include "usb_scripted.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "usb_bus.h"

namespace usbbus {

namespace {

// Cuts white space from both ends, including the '\r' that a CRLF script leaves when Parse splits
// at '\n'. Blank text gives an empty string, because end stops at begin.
std::string Trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

// Splits at runs of white space, so repeated spaces produce no empty words.
std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

std::string Lower(std::string text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char above 0x7F can become.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of a hex word ("1F", "1F89", "??"); false when it is not one.
bool HexBytes(const std::string& word, std::vector<int>& bytes)
{
    // Two digits make one byte, so an odd length cannot be a hex word. This also turns down a lone
    // "*", "short" or "empty" used in a step of the wrong direction, since Parse passes such words
    // on to here.
    if (word.empty() || word.size() % 2 != 0) return false;
    // Collected apart from the caller's vector, so a word that fails halfway adds nothing to
    // bytes.
    std::vector<int> parsed;
    for (size_t i = 0; i < word.size(); i += 2) {
        if (word[i] == '?' && word[i + 1] == '?') {
            parsed.push_back(-1);
            continue;
        }
        const int high = HexDigit(word[i]);
        const int low = HexDigit(word[i + 1]);
        if (high < 0 || low < 0) return false;
        // The shift binds tighter than the or: "1F" gives 1 << 4 | 15 = 31.
        parsed.push_back(high << 4 | low);
    }
    bytes.insert(bytes.end(), parsed.begin(), parsed.end());
    return true;
}

// "300ms", "2s", "1.5s" in 100 ns units; -1 when it is not a duration.
LONGLONG Duration(const std::string& word)
{
    // strtod leaves end at the first character it did not read, so the rest of the word is the
    // unit. "1.5s" gives 1.5 and "s", hence 15000000 units; a bare "300" has an empty unit and
    // gives -1.
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || value < 0) return -1;
    const std::string unit(end);
    if (unit == "ms") return static_cast<LONGLONG>(value * 10000.0);
    if (unit == "s") return static_cast<LONGLONG>(value * 10000000.0);
    if (unit == "us") return static_cast<LONGLONG>(value * 10.0);
    return -1;
}

std::string PatternText(const std::vector<int>& bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.push_back(' ');
        if (bytes[i] < 0) {
            text += "??";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(bytes[i] & 0xFF));
            text += hex;
        }
    }
    return text;
}

}  // namespace

ScriptedDevice::ScriptedDevice(std::string_view script, Report report) : ScriptedDevice(script, std::move(report), {}) {}

ScriptedDevice::ScriptedDevice(std::string_view script, Report report, Options options)
    : report_(std::move(report)), options_(std::move(options))
{
    // Script errors are reported from inside the constructor, so the report callback can run
    // before the caller has the device.
    Parse(script);
}

// Adds to the end of the script and leaves next_ alone, so a device that had finished has steps to
// play again. It does not clear derailed_.
void ScriptedDevice::Append(std::string_view script) { Parse(script); }

void ScriptedDevice::Parse(std::string_view script)
{
    // Errors are gathered under the lock and reported after it is released, because Fail takes
    // lock_ itself.
    std::vector<std::string> errors;
    {
        std::lock_guard guard(lock_);
        size_t start = 0;
        // With <= the text after the last separator is handled too, even when empty. For "a\nb"
        // start goes 0, 2, 4 and the loop ends as 4 exceeds the size of 3.
        while (start <= script.size()) {
            size_t end = script.find('\n', start);
            if (end == std::string_view::npos) end = script.size();
            const std::string line = Trim(script.substr(start, end - start));
            // Moved on before the checks below, so that a continue cannot repeat the same line.
            start = end + 1;
            if (line.empty() || line[0] == '#') continue;
            // Steps refer to their source line by index, which stays valid as lines_ grows.
            // Messages and Unconsumed use it to quote the line.
            const size_t lineIndex = lines_.size();
            lines_.push_back(line);
            // "always ..." is a standing answer: its steps go to standing_, not to the script.
            std::string_view body = line;
            const bool standing = Lower(line.substr(0, 7)) == "always " || Lower(line) == "always";
            if (standing) body.remove_prefix(std::min<size_t>(7, body.size()));
            std::vector<Step> standingSteps;
            size_t stepStart = 0;
            // Splits like the line loop above. An empty piece, as after a trailing '|', counts as
            // a step and is reported as an error.
            while (stepStart <= body.size()) {
                size_t stepEnd = body.find('|', stepStart);
                if (stepEnd == std::string::npos) stepEnd = body.size();
                const std::string text = Trim(body.substr(stepStart, stepEnd - stepStart));
                stepStart = stepEnd + 1;
                Step step;
                step.line = lineIndex;
                if (text.empty() || (text[0] != '>' && text[0] != '<')) {
                    errors.push_back("scripted device: step \"" + text + "\" of line \"" + line +
                                     "\" must begin with '>' (host sends) or '<' (device answers)");
                    continue;
                }
                step.out = text[0] == '>';
                std::vector<std::string> words = Words(std::string_view(text).substr(1));
                bool good = true;
                for (size_t i = 0; i < words.size() && good; ++i) {
                    const std::string word = Lower(words[i]);
                    // A keyword that does not fit the step's direction, or lacks its argument,
                    // falls through to HexBytes and is refused there. The hex branch gets the word
                    // as written, since HexDigit takes both cases.
                    if (word == "*" && step.out) {
                        step.any = true;
                    } else if (word == "short" && !step.out) {
                        step.mustBeShort = true;
                    } else if (word == "empty" && !step.out) {
                        // a zero-length packet: no bytes
                    } else if (word == "stall") {
                        step.status = kUsbdStall;
                    } else if (word == "timeout" || word == "never") {
                        step.completion = Completion::Never;
                    } else if (word == "error" && i + 1 < words.size()) {
                        char* end = nullptr;
                        // The status is read as hexadecimal with or without "0x": "error 10" gives
                        // 16. Any leftover character makes the step unreadable.
                        const unsigned long value = std::strtoul(words[i + 1].c_str(), &end, 16);
                        if (end == words[i + 1].c_str() || *end != '\0') good = false;
                        step.status = static_cast<UsbdStatus>(value);
                        ++i;
                    } else if (word == "after" && i + 1 < words.size()) {
                        // The delay stays in the 100 ns units of Duration, which Play hands on to
                        // the timer.
                        const LONGLONG delay = Duration(Lower(words[i + 1]));
                        if (delay < 0) good = false;
                        step.completion = Completion::Later;
                        step.delay = delay;
                        ++i;
                    } else if (!HexBytes(words[i], step.bytes)) {
                        good = false;
                    }
                }
                // A bad step is dropped while the others of its line are kept, but the error
                // derails the device through Fail, so the shortened script is not played.
                if (!good) {
                    errors.push_back("scripted device: cannot read step \"" + text + "\" of line \"" + line + "\"");
                    continue;
                }
                if (standing) standingSteps.push_back(std::move(step));
                else steps_.push_back(std::move(step));
            }
            if (standing) {
                // The emptiness test must come first: front() and begin() + 1 need at least one
                // step. A "> *" frame is refused, as are further '>' steps after the first.
                if (standingSteps.empty() || !standingSteps.front().out || standingSteps.front().any ||
                    std::any_of(standingSteps.begin() + 1, standingSteps.end(), [](const Step& s) { return s.out; })) {
                    errors.push_back("scripted device: the standing answer \"" + line +
                                     "\" must be one frame (> bytes) followed by the replies to it (< ...)");
                    continue;
                }
                Standing answer;
                // The number of script steps that precede this line. With three steps above it,
                // the answer takes effect once next_ has reached 3.
                answer.activeFrom = steps_.size();
                answer.frame = standingSteps.front();
                answer.replies.assign(standingSteps.begin() + 1, standingSteps.end());
                standing_.push_back(std::move(answer));
            }
        }
    }
    for (std::string& error : errors) Fail(std::move(error));
}

// The frame must have the same length as the pattern; wildcards stand for exactly one byte each.
// Only meaningful for '>' steps, the ones that can carry any.
bool ScriptedDevice::Matches(const Step& step, const std::vector<uint8_t>& frame)
{
    if (step.any) return true;
    if (step.bytes.size() != frame.size()) return false;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (step.bytes[i] >= 0 && step.bytes[i] != frame[i]) return false;
    }
    return true;
}

// Call with lock_ held, and use the result only while holding it: the pointer goes into standing_,
// which Append may grow. Null means no standing answer applies.
const ScriptedDevice::Standing* ScriptedDevice::StandingFor(const std::vector<uint8_t>& frame) const
{
    // The newest standing answer the script has reached wins.
    for (auto it = standing_.rbegin(); it != standing_.rend(); ++it) {
        if (it->activeFrom <= next_ && Matches(it->frame, frame)) return &*it;
    }
    return nullptr;
}

size_t ScriptedDevice::StandingFrames() const
{
    std::lock_guard guard(lock_);
    return standingFrames_;
}

std::string ScriptedDevice::Describe(const Step& step) const
{
    std::string text = step.out ? "> " : "< ";
    if (step.any) text += "*";
    else text += PatternText(step.bytes);
    return text;
}

// Records the failure and derails the device, after which Submit stalls each transfer it gets
// until the device is unplugged. Must be called without lock_.
void ScriptedDevice::Fail(std::string message)
{
    {
        std::lock_guard guard(lock_);
        derailed_ = true;
        failures_.push_back(message);
    }
    // Called outside the lock, so the callback may use accessors such as Failures, which take
    // lock_ themselves.
    if (report_) report_(message);
}

std::vector<std::string> ScriptedDevice::Unconsumed() const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> lines;
    // Starts at next_, which Submit does not advance on a failure, so the step that failed is
    // listed as well. A partly played line appears whole.
    for (size_t i = next_; i < steps_.size(); ++i) {
        const std::string& line = lines_[steps_[i].line];
        // Steps of one line are adjacent and would repeat it; comparing with the last entry keeps
        // one copy. Two identical lines in a row merge as well.
        if (lines.empty() || lines.back() != line) lines.push_back(line);
    }
    return lines;
}

// Looks only at the script position: held transfers and replies still owed by standing answers do
// not count.
bool ScriptedDevice::Finished() const
{
    std::lock_guard guard(lock_);
    return next_ >= steps_.size();
}

// Not a plain query: an unfinished script is recorded as a failure and derails the device, and
// each further call adds another one. Call it when the host is done.
bool ScriptedDevice::VerifyFinished()
{
    std::vector<std::string> lines = Unconsumed();
    if (lines.empty()) return true;
    std::string message = "scripted device: the host stopped before the end of the script; not reached:";
    for (const std::string& line : lines) message += "\n    " + line;
    Fail(std::move(message));
    return false;
}

std::vector<std::string> ScriptedDevice::Failures() const
{
    std::lock_guard guard(lock_);
    return failures_;
}

bool ScriptedDevice::Derailed() const
{
    std::lock_guard guard(lock_);
    return derailed_;
}

size_t ScriptedDevice::Held() const
{
    std::lock_guard guard(lock_);
    return held_.size();
}

size_t ScriptedDevice::Cancellations() const
{
    std::lock_guard guard(lock_);
    return cancellations_;
}

std::vector<uint8_t> ScriptedDevice::TerminalDeviceDescriptor()
{
    return MakeDeviceDescriptor(0x1209, 0x0001, 0x0100, 8);
}

std::vector<uint8_t> ScriptedDevice::TerminalConfigurationDescriptor(uint16_t maxPacketSize)
{
    InterfaceSpec interface;
    interface.number = 0;
    interface.endpoints = {EndpointSpec{0x82, 0x02, maxPacketSize, 0}, EndpointSpec{0x01, 0x02, maxPacketSize, 0}};
    return MakeConfigurationDescriptor({interface});
}

std::vector<uint8_t> ScriptedDevice::DeviceDescriptor()
{
    std::lock_guard guard(lock_);
    // The stall option wins over a configured descriptor and is expressed as an empty result. An
    // empty descriptor in the options selects the built-in one instead.
    if (options_.stallDeviceDescriptor) return {};
    return options_.deviceDescriptor.empty() ? TerminalDeviceDescriptor() : options_.deviceDescriptor;
}

std::vector<uint8_t> ScriptedDevice::ConfigurationDescriptor()
{
    std::lock_guard guard(lock_);
    if (options_.stallConfigurationDescriptor) return {};
    return options_.configurationDescriptor.empty() ? TerminalConfigurationDescriptor()
                                                    : options_.configurationDescriptor;
}

// Returns an empty string when the reply is acceptable. A "short" reply must leave room in the
// host's buffer: with a capacity of 64, 63 bytes pass and 64 fail. Reads lines_, so the caller
// holds lock_.
std::string ScriptedDevice::ShortReplyFailure(const Step& step, size_t capacity) const
{
    if (!step.mustBeShort || step.bytes.size() < capacity) return {};
    return "scripted device: line \"" + lines_[step.line] + "\": the reply " + Describe(step) +
           " was to be short, but the host read only " + std::to_string(capacity) + " bytes";
}

void ScriptedDevice::Submit(TransferPtr transfer)
{
    const std::vector<uint8_t>& sent = transfer->OutData();
    std::string failure;
    // A copy, because Play uses it after the lock is released, when Append may already have moved
    // the elements of steps_.
    Step step;
    bool stall = false;
    {
        std::lock_guard guard(lock_);
        if (unplugged_) return;  // the bus completes it as gone
        // The script takes precedence: a frame that its next step expects is played from the
        // script even if a standing answer matches too. Standing answers are looked up only for
        // frames the host sends.
        const bool expectedNext = next_ < steps_.size() && steps_[next_].out == !transfer->IsIn() &&
                                  (transfer->IsIn() || Matches(steps_[next_], sent));
        const Standing* standing = transfer->IsIn() || expectedNext ? nullptr : StandingFor(sent);
        if (derailed_) {
            stall = true;  // already reported: stall quietly
        } else if (transfer->IsIn() && !owed_.empty()) {
            // Owed replies go before the script's own '<' steps, in the order their frames were
            // accepted.
            step = owed_.front();  // the reply to a frame a standing answer took
            owed_.erase(owed_.begin());
            failure = ShortReplyFailure(step, transfer->Capacity());
        } else if (standing != nullptr) {
            // The script position does not move here. The frame step goes to Play like any other,
            // so a "stall" or "after" written on it applies to the host's send.
            step = standing->frame;
            owed_.insert(owed_.end(), standing->replies.begin(), standing->replies.end());
            ++standingFrames_;
        } else if (next_ >= steps_.size()) {
            failure = transfer->IsIn() ? "scripted device: the host read (" + std::to_string(transfer->Capacity()) +
                                             " bytes) after the end of the script"
                                       : "scripted device: the host sent > " + Hex(sent) + " after the end of the script";
        } else {
            step = steps_[next_];
            const std::string where = "scripted device: line \"" + lines_[step.line] + "\": ";
            if (transfer->IsIn() && step.out) {
                failure = where + "expected the host to send " + Describe(step) + ", but it read (" +
                          std::to_string(transfer->Capacity()) + " bytes)";
            } else if (!transfer->IsIn() && !step.out) {
                failure = where + "expected the host to read, answered " + Describe(step) + ", but it sent > " + Hex(sent);
            } else if (step.out && !step.any) {
                size_t differs = 0;
                // Finds the first differing byte, counted from 0, with wildcards matching
                // anything. Expecting 01 02 03 and getting 01 02 stops at 2; as that is not the
                // pattern's length, the message says byte 2.
                while (differs < sent.size() && differs < step.bytes.size() &&
                       (step.bytes[differs] < 0 || step.bytes[differs] == sent[differs])) {
                    ++differs;
                }
                if (differs != sent.size() || differs != step.bytes.size()) {
                    failure = where + "frame differs at byte " + std::to_string(differs) + "\n  expected " +
                              Describe(step) + "\n  got      > " + Hex(sent);
                }
            } else if (!step.out) {
                failure = ShortReplyFailure(step, transfer->Capacity());
            }
            // Advances only on success, so a failed step remains the next one and shows up in
            // Unconsumed.
            if (failure.empty()) ++next_;
        }
        if (!failure.empty()) stall = true;
    }
    if (stall) {
        // Recorded before the transfer completes, so a host reacting to the stall already finds
        // the failure. The text is empty when the device had derailed earlier.
        if (!failure.empty()) Fail(failure);
        transfer->Complete(kUsbdStall);
        return;
    }
    Play(std::move(transfer), step);
}

// Runs without lock_: the branches that touch held_ and timers_ take it themselves, and an
// immediate completion happens outside it.
void ScriptedDevice::Play(TransferPtr transfer, const Step& step)
{
    std::vector<uint8_t> reply;
    if (!step.out) {
        // A wildcard in a reply has no value to send and goes out as 0.
        for (int byte : step.bytes) reply.push_back(static_cast<uint8_t>(byte < 0 ? 0 : byte));
    }
    switch (step.completion) {
    case Completion::Now:
        transfer->Complete(step.status, std::move(reply));
        break;
    case Completion::Never: {
        std::lock_guard guard(lock_);
        // Kept until Cancelled or StopTimers drops it; nothing here completes it.
        held_.push_back(std::move(transfer));
        break;
    }
    case Completion::Later: {
        std::lock_guard guard(lock_);
        held_.push_back(transfer);
        // The raw pointer serves as the map key only. held_ and the timer's closure keep the
        // transfer alive, so its address is not reused while the entry exists.
        Transfer* key = transfer.get();
        const UsbdStatus status = step.status;
        // Scheduled under lock_, which the callback also takes, so its erase cannot run before the
        // timer id is stored. weak_from_this needs the device to be owned by a shared_ptr;
        // otherwise the lock below fails and the entries are not removed.
        timers_[key] = ntos::ScheduleTimerAfter(
            step.delay,
            // A weak reference: the device may be gone (its test over) when the reply falls due;
            // the transfer itself is first-wins and safe to complete either way.
            [device = weak_from_this(), transfer, status, reply]() mutable {
                // The guard is destroyed before self, so if self is the last owner, the destructor
                // can take lock_ in StopTimers.
                if (auto self = device.lock()) {
                    std::lock_guard guard(self->lock_);
                    self->timers_.erase(transfer.get());
                    std::erase(self->held_, transfer);
                }
                // Outside the device's lock, as in the immediate case, so completion code may call
                // back into the device.
                transfer->Complete(status, std::move(reply));
            },
            "scripted device reply");
        break;
    }
    }
}

// Forgets a held transfer and its pending reply without completing it. The count rises even if the
// transfer was not held.
void ScriptedDevice::Cancelled(const TransferPtr& transfer)
{
    std::vector<ntos::TimerId> stop;
    {
        std::lock_guard guard(lock_);
        ++cancellations_;
        std::erase(held_, transfer);
        auto timer = timers_.find(transfer.get());
        if (timer != timers_.end()) {
            stop.push_back(timer->second);
            timers_.erase(timer);
        }
    }
    // Cancelled after the lock is released: a callback already under way needs lock_ to finish, so
    // waiting for it while holding the lock could block both.
    for (ntos::TimerId timer : stop) ntos::CancelTimer(timer);
}

// Drops the device's references to held transfers but does not complete them. Shared by Unplugged
// and the destructor; a second call finds both containers empty.
void ScriptedDevice::StopTimers()
{
    std::vector<ntos::TimerId> stop;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, timer] : timers_) stop.push_back(timer);
        timers_.clear();
        held_.clear();
    }
    for (ntos::TimerId timer : stop) ntos::CancelTimer(timer);
}

void ScriptedDevice::Unplugged()
{
    {
        std::lock_guard guard(lock_);
        // Set before the timers are stopped, so later calls to Submit return early and hold
        // nothing new. The inner scope ends first because StopTimers takes lock_ again.
        unplugged_ = true;
    }
    StopTimers();
}

ScriptedDevice::~ScriptedDevice() { StopTimers(); }

}  // namespace usbbus
