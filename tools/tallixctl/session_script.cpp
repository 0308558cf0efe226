// Session scripts: reading a script into steps, checked before anything runs.
#include "session_script.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "hex.h"
#include "host.h"
#include "names.h"
#include "session.h"
#include "usb_bus.h"
#include "usb_scripted.h"

namespace tallixctl {

namespace {

// Turns the text of a session script into a list of steps and gives up at the first line that
// cannot be read. ParseSessionScript cuts the text into lines, SplitWords breaks a line into
// words, the first word picks a verb and ParseStep reads the rest, passing longer forms to the
// parsers for request clauses, descriptors, expectations and faults. These fill fields of one
// ScriptStep or return false with a reason, to which ParseSessionScript adds the line number.
// ParseStep needs the step's verb, words and source set beforehand. The helpers for durations,
// names, files and faults stand outside the anonymous namespace, so other code can call them.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    // tolower takes an int that must be EOF or fit an unsigned char. Without the inner cast a byte
    // of 0x80 or above would be negative where char is signed, which is undefined behaviour.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Words separated by blanks; "double quotes" hold one word with blanks in it; '#' outside
// quotes starts a comment.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string* error)
{
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A script is text: a NUL or another control byte (a binary file, a stray paste) is named
        // with its place rather than cutting the line short.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            // The column counts bytes from 1, so a NUL as the first byte of a line is reported at
            // column 1. The test comes before the quote handling and so applies inside quotes too,
            // while bytes after a '#' are not looked at because the loop has ended by then.
            if (error) *error = Format("byte 0x%02X at column %zu is not text", static_cast<unsigned char>(c), i + 1);
            return false;
        }
        if (quoted) {
            if (c == '"') quoted = false;
            else word.push_back(c);
            continue;
        }
        if (c == '#') break;
        if (c == '"') {
            quoted = true;
            // Marks a word as begun even if nothing follows before the closing quote, so "" yields
            // an empty word instead of vanishing.
            inWord = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered in it.
            word.clear();
            inWord = false;
            continue;
        }
        word.push_back(c);
        inWord = true;
    }
    if (quoted) {
        if (error) *error = "a quote is not closed";
        return false;
    }
    // The last word has no blank after it to push it, so it is added here. This also covers a word
    // that runs straight into a '#'.
    if (inWord) words.push_back(std::move(word));
    return true;
}

// Maps the script's spelling to its verb. Keys must be lower case, because the lookup lowers the
// typed word first. A new step needs an entry here, a case in ParseStep and a line in ScriptHelp.
// The map is built on the first call and then shared.
const std::map<std::string, Verb>& Verbs()
{
    static const std::map<std::string, Verb> verbs = {
        {"load", Verb::Load}, {"single-name", Verb::SingleName}, {"vendor-name", Verb::VendorName},
        {"ifd-type", Verb::IfdType}, {"card", Verb::Card}, {"wire", Verb::Wire}, {"plug", Verb::Plug},
        {"add", Verb::Add}, {"start", Verb::Start}, {"query-stop", Verb::QueryStop}, {"stop", Verb::Stop},
        {"cancel-stop", Verb::CancelStop}, {"query-remove", Verb::QueryRemove}, {"cancel-remove", Verb::CancelRemove},
        {"remove-device", Verb::RemoveDevice}, {"surprise-remove", Verb::SurpriseRemove}, {"eject", Verb::Eject},
        {"rebalance", Verb::Rebalance}, {"unplug", Verb::Unplug}, {"sleep", Verb::Sleep}, {"wake", Verb::Wake},
        {"open", Verb::Open}, {"close", Verb::Close}, {"cleanup", Verb::Cleanup}, {"use", Verb::Use},
        {"ioctl", Verb::Ioctl}, {"power", Verb::Power}, {"protocol", Verb::Protocol}, {"transmit", Verb::Transmit},
        {"wait", Verb::Wait}, {"cancel", Verb::Cancel}, {"insert", Verb::Insert}, {"remove", Verb::Remove},
        {"keys", Verb::Keys}, {"pin", Verb::Pin}, {"fault", Verb::Fault}, {"pause", Verb::Pause}, {"echo", Verb::Echo},
        {"expect", Verb::Expect}, {"descriptors", Verb::Descriptors},
    };
    return verbs;
}

// Reads a number from 0 to limit. The default limit is the largest uint32_t, so the cast below
// cannot cut a value as long as callers pass no higher limit. On failure value is left as it was,
// which keeps a caller's default in place.
bool ParseCount(const std::string& word, uint32_t& value, uint64_t limit = 0xFFFFFFFFu)
{
    const std::optional<uint64_t> number = ParseNumber(word);
    if (!number || *number > limit) return false;
    value = static_cast<uint32_t>(*number);
    return true;
}

// Expected bytes: hex as ParseHex reads it, where "??" stands for any byte ("3B ?? 13", "3B??13").
bool ParsePattern(const std::string& text, std::vector<uint8_t>& bytes, std::vector<bool>& anyByte, std::string* error)
{
    std::string hex;
    // The parsed bytes go in with one false mark each. Clearing the buffer afterwards keeps the
    // same digits from being parsed again at the next flush.
    auto flush = [&]() {
        std::optional<std::vector<uint8_t>> parsed = ParseHex(hex, error);
        if (!parsed) return false;
        bytes.insert(bytes.end(), parsed->begin(), parsed->end());
        anyByte.insert(anyByte.end(), parsed->size(), false);
        hex.clear();
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '?') {
            // A wildcard stands where a whole byte would: after an even run of digits.
            size_t digits = 0;
            for (size_t j = hex.size(); j > 0 && std::isxdigit(static_cast<unsigned char>(hex[j - 1])); --j) ++digits;
            if (i + 1 >= text.size() || text[i + 1] != '?' || digits % 2 != 0) {
                if (error) *error = "\"" + text + "\": a wildcard is \"??\", in place of a whole byte";
                return false;
            }
            if (!flush()) return false;
            bytes.push_back(0);
            anyByte.push_back(true);
            ++i;
            continue;
        }
        hex.push_back(text[i]);
    }
    return flush();
}

// The request clauses after a request step's own words: "in HEX..." "out N" "pending LABEL".
// Hex may run over several words until the next clause.
bool ParseRequestClauses(ScriptStep& step, size_t from, std::string* error)
{
    const std::vector<std::string>& w = step.words;
    for (size_t i = from; i < w.size(); ++i) {
        const std::string word = Lower(w[i]);
        if (word == "in") {
            std::string hex;
            while (i + 1 < w.size() && Lower(w[i + 1]) != "out" && Lower(w[i + 1]) != "pending") hex += w[++i] + " ";
            std::optional<std::vector<uint8_t>> bytes = ParseHex(hex, error);
            if (!bytes) return false;
            if (bytes->size() > kMaxRequestLength) {
                if (error) *error = Format("the input holds %zu bytes; a request takes at most %u", bytes->size(), kMaxRequestLength);
                return false;
            }
            step.bytes = std::move(*bytes);
        } else if (word == "out" && i + 1 < w.size()) {
            // A transmit's output is the card's answer, which may be an extended APDU's.
            const uint32_t limit = step.verb == Verb::Transmit ? kMaxAnswerLength : kMaxRequestLength;
            if (!ParseCount(w[++i], step.outputLength, limit)) {
                if (error) *error = "\"" + w[i] + "\" is not an output length (0 to " + std::to_string(limit) + ")";
                return false;
            }
            // Recorded apart from the length, so that a step with "out 0" can be told from one
            // with no out clause.
            step.outputGiven = true;
        } else if (word == "pending" && i + 1 < w.size()) {
            step.pending = true;
            step.label = w[++i];
        } else {
            if (error) *error = "\"" + w[i] + "\" is not one of: in HEX, out N, pending LABEL";
            return false;
        }
    }
    return true;
}

// Lets a parser return a test and its error text in one expression. The text is built by the
// caller even when the test passes, so building it must be valid in both cases. Called with false
// it is simply a way to fail with a reason.
bool Check(bool good, std::string* error, const std::string& why)
{
    if (!good && error) *error = why;
    return good;
}

// Backs both the test of a state name and the list shown when the test fails, so the two agree. A
// state left out here cannot be used in "expect state".
constexpr tallix_host::PnpState kPnpStates[] = {
    tallix_host::PnpState::Arrived,       tallix_host::PnpState::AddFailed,   tallix_host::PnpState::Added,
    tallix_host::PnpState::Started,       tallix_host::PnpState::StartFailed, tallix_host::PnpState::StopPending,
    tallix_host::PnpState::Stopped,       tallix_host::PnpState::RemovePending,
    tallix_host::PnpState::SurpriseRemoved, tallix_host::PnpState::Removed,
};

// Compares through SameName, so case, blanks, hyphens and underscores in the typed name do not
// matter.
bool IsPnpStateName(std::string_view name)
{
    for (tallix_host::PnpState state : kPnpStates) {
        if (SameName(tallix_host::PnpStateName(state), name)) return true;
    }
    return false;
}

std::string PnpStateNames()
{
    std::string names;
    for (tallix_host::PnpState state : kPnpStates) names += std::string(names.empty() ? "" : ", ") + tallix_host::PnpStateName(state);
    return names;
}

// descriptors [in ADDR] [out ADDR] [packet N] [out-first] [device HEX] [configuration HEX]: what
// the next scripted wire device describes itself with. The endpoint form builds the terminal's
// configuration (interface 0, vendor class, two bulk pipes) with other pipes; "configuration"
// and "device" give the descriptors byte for byte.
bool ParseDescriptors(ScriptStep& step, std::string* error)
{
    const std::vector<std::string>& w = step.words;
    const std::string usage = "descriptors [in ADDR] [out ADDR] [packet N] [out-first] [device HEX] [configuration HEX]";
    if (w.empty()) return Check(false, error, usage);
    uint32_t inAddress = 0x82, outAddress = 0x01, packet = 64;
    bool outFirst = false, endpointForm = false, rawConfiguration = false;
    // Tells where a run of hex words ends. A new clause must be added here as well as in the loop
    // below, or its name would be swallowed as hex.
    auto isClause = [](const std::string& word) {
        const std::string lower = Lower(word);
        return lower == "in" || lower == "out" || lower == "packet" || lower == "out-first" || lower == "device" ||
               lower == "configuration";
    };
    for (size_t i = 0; i < w.size(); ++i) {
        const std::string word = Lower(w[i]);
        if ((word == "in" || word == "out" || word == "packet") && i + 1 < w.size()) {
            uint32_t& value = word == "in" ? inAddress : word == "out" ? outAddress : packet;
            // Bit 0x80 of an endpoint address gives the direction and the low four bits the
            // number, where 0 is the control endpoint and so no bulk pipe. After "in", 0x82
            // passes, while 0x02 fails on direction and 0x80 on number. A packet size has only its
            // upper limit of 0x7FF to meet.
            const bool good = ParseCount(w[++i], value, word == "packet" ? 0x7FF : 0xFF) &&
                              (word == "packet" || (word == "in" ? (value & 0x80) != 0 : (value & 0x80) == 0)) &&
                              (word == "packet" || (value & 0x0F) != 0);
            if (!good) {
                return Check(false, error, word == "packet" ? "\"" + w[i] + "\" is not a packet size (0 to 2047)"
                                                            : "\"" + w[i] + "\" is not an " + (word == "in" ? "IN endpoint (0x81 to 0x8F)" : "OUT endpoint (0x01 to 0x0F)"));
            }
            endpointForm = true;
        } else if (word == "out-first") {
            outFirst = true;
            endpointForm = true;
        } else if ((word == "device" || word == "configuration") && i + 1 < w.size()) {
            std::string hex;
            while (i + 1 < w.size() && !isClause(w[i + 1])) hex += w[++i] + " ";
            std::optional<std::vector<uint8_t>> bytes = ParseHex(hex, error);
            if (!bytes) return false;
            // USB gives a configuration's total length in a 16-bit field, so more than 0xFFFF
            // bytes could not be described. Empty input is refused for both kinds.
            if (bytes->empty() || bytes->size() > 0xFFFF) return Check(false, error, word + " takes the descriptor's bytes in hex");
            (word == "device" ? step.deviceDescriptor : step.configurationDescriptor) = std::move(*bytes);
            rawConfiguration = rawConfiguration || word == "configuration";
        } else {
            return Check(false, error, "\"" + w[i] + "\": " + usage);
        }
    }
    // Both forms end up in step.configurationDescriptor, and building the endpoint form would
    // overwrite the bytes the script gave.
    if (endpointForm && rawConfiguration) {
        return Check(false, error, "give the configuration as endpoints or as bytes, not both");
    }
    if (endpointForm) {
        usbbus::InterfaceSpec interface;
        const usbbus::EndpointSpec in{.address = static_cast<uint8_t>(inAddress), .maxPacketSize = static_cast<uint16_t>(packet)};
        const usbbus::EndpointSpec out{.address = static_cast<uint8_t>(outAddress), .maxPacketSize = static_cast<uint16_t>(packet)};
        // The order of the vector is the point of "out-first": it lets a script present the same
        // two pipes the other way round.
        interface.endpoints = outFirst ? std::vector<usbbus::EndpointSpec>{out, in} : std::vector<usbbus::EndpointSpec>{in, out};
        step.configurationDescriptor = usbbus::MakeConfigurationDescriptor({interface});
    }
    return true;
}

// A wire line is read as the scripted device will read it, so a line it cannot take is named
// with the script's line number before anything runs.
bool CheckWireLine(const std::string& exchange, std::string* error)
{
    const usbbus::ScriptedDevice probe(exchange);
    const std::vector<std::string> failures = probe.Failures();
    if (failures.empty()) return true;
    return Check(false, error, failures.front());
}

// The first word selects the kind of check and, for most kinds, the exact number of words allowed.
// A known kind with the wrong number of words falls through to the general error at the end. The
// values land in shared fields: status for a status or event code, number for a length or read
// size, text for event, debug and state.
bool ParseExpect(ScriptStep& step, std::string* error)
{
    const std::vector<std::string>& w = step.words;
    if (w.empty()) {
        if (error) *error = "expect what? status, length, bytes, prefix, suffix, contains, event, debug, state, pending, time or reads";
        return false;
    }
    const std::string what = Lower(w[0]);
    // Joins words with single blanks. Quotes are already gone and runs of blanks outside them have
    // collapsed, so text whose inner spacing matters has to be quoted in the script.
    auto rest = [&w](size_t from) {
        std::string text;
        for (size_t i = from; i < w.size(); ++i) text += (i == from ? "" : " ") + w[i];
        return text;
    };
    if (what == "status" && w.size() == 2) {
        step.expect = ExpectKind::Status;
        const std::optional<NTSTATUS> status = ParseStatus(w[1]);
        if (!status) {
            if (error) *error = "\"" + w[1] + "\" is not a status name or value";
            return false;
        }
        step.status = *status;
        return true;
    }
    if (what == "length" && w.size() == 2) {
        step.expect = ExpectKind::Length;
        if (ParseCount(w[1], step.number)) return true;
        if (error) *error = "\"" + w[1] + "\" is not a length";
        return false;
    }
    if (what == "bytes" || what == "prefix" || what == "suffix" || what == "contains") {
        step.expect = what == "bytes" ? ExpectKind::Bytes : what == "prefix" ? ExpectKind::Prefix
                    : what == "suffix" ? ExpectKind::Suffix : ExpectKind::Contains;
        // All words after the kind are joined before parsing, so a pattern may be written as one
        // word or several.
        return ParsePattern(rest(1), step.bytes, step.anyByte, error);
    }
    if (what == "event" && w.size() >= 2) {
        // Tested before ParseStatus, so that "none" is taken as the absence of an event and never
        // looked up as a code.
        if (Lower(w[1]) == "none") {
            step.expect = ExpectKind::NoEvent;
            return true;
        }
        step.expect = ExpectKind::Event;
        const std::optional<NTSTATUS> code = ParseStatus(w[1]);
        if (!code) {
            if (error) *error = "\"" + w[1] + "\" is not an event code";
            return false;
        }
        step.status = *code;
        // The text after the code is optional. With "expect event CODE" alone it is empty.
        step.text = rest(2);
        return true;
    }
    if (what == "debug" && w.size() >= 2) {
        step.expect = ExpectKind::Debug;
        step.text = rest(1);
        return true;
    }
    if (what == "state" && w.size() == 2) {
        step.expect = ExpectKind::State;
        step.text = w[1];
        if (IsPnpStateName(w[1])) return true;
        if (error) *error = "\"" + w[1] + "\" is not a state: " + PnpStateNames();
        return false;
    }
    if (what == "time" && (w.size() == 2 || w.size() == 3 || w.size() == 4)) {
        // expect time 34ms | expect time 500ms +-2ms | expect time 500ms +- 2ms
        step.expect = ExpectKind::Time;
        step.ticks = ParseDurationTicks(w[1]);
        std::string tolerance;
        if (w.size() == 3 && w[2].rfind("+-", 0) == 0) tolerance = w[2].substr(2);
        else if (w.size() == 4 && w[2] == "+-") tolerance = w[3];
        // Three outcomes share one number: 0 when no tolerance is written, -1 when there are extra
        // words but no "+-" form among them, and otherwise the parsed value, itself -1 if
        // malformed. The test below then refuses both kinds of error. "500ms +-2ms" gives 5000000
        // ticks and a tolerance of 20000.
        step.toleranceTicks = w.size() == 2 ? 0 : tolerance.empty() ? -1 : ParseDurationTicks(tolerance);
        if (step.ticks >= 0 && step.toleranceTicks >= 0) return true;
        if (error) *error = "expect time DURATION [+-TOLERANCE] (34ms, 1.5s, 250us)";
        return false;
    }
    if (what == "reads" && w.size() == 2) {
        step.expect = ExpectKind::Reads;
        if (ParseCount(w[1], step.number)) return true;
        if (error) *error = "\"" + w[1] + "\" is not a read length";
        return false;
    }
    if (what == "pending" && w.size() <= 2) {
        step.expect = ExpectKind::Pending;
        // The label may be left out, and step.label then keeps its initial value.
        if (w.size() == 2) step.label = w[1];
        return true;
    }
    if (error) *error = "cannot read the expectation \"" + rest(0) + "\"";
    return false;
}

// Checks the words after the verb and stores what they mean in the step. Fields are reused between
// verbs, so number is a switch for single-name, a sleep state for sleep and a protocol mask for
// protocol. A step that fails may be partly filled, and ParseSessionScript drops it. Every case
// returns, and there is no default, so a compiler that warns about unhandled enumerators can point
// out a new verb.
bool ParseStep(ScriptStep& step, std::string* error)
{
    std::vector<std::string>& w = step.words;
    switch (step.verb) {
    case Verb::Load: case Verb::Add: case Verb::Start: case Verb::QueryStop: case Verb::Stop: case Verb::CancelStop:
    case Verb::QueryRemove: case Verb::CancelRemove: case Verb::RemoveDevice: case Verb::SurpriseRemove:
    case Verb::Eject: case Verb::Rebalance: case Verb::Unplug: case Verb::Wake: case Verb::Remove:
        return Check(w.empty(), error, "takes nothing after it");
    case Verb::SingleName:
        if (w.size() == 1 && (Lower(w[0]) == "on" || Lower(w[0]) == "off")) {
            step.number = Lower(w[0]) == "on";
            return true;
        }
        return Check(false, error, "single-name on|off");
    case Verb::VendorName: case Verb::IfdType:
        step.text = w.size() == 1 ? w[0] : "";
        return Check(w.size() == 1, error, "takes one text (in quotes when it has blanks)");
    case Verb::Card: case Verb::Insert:
        step.text = w.empty() ? "" : w[0];
        if (!(w.size() == 1 || (step.verb == Verb::Insert && w.empty())))
            return Check(false, error, "takes a card preset name (tallixctl cards lists them)");
        // Only insert may come without a name, and only card accepts "none". Other names must be
        // known presets, so a misspelt one stops the script at reading time.
        return Check(step.text.empty() || (step.verb == Verb::Card && step.text == "none") || IsCardPreset(step.text),
                     error, "no card preset \"" + step.text + "\" (tallixctl cards lists them)");
    case Verb::Wire: {
        // The rest of the line after the verb (in any case), as the scripted device reads it.
        const size_t verbEnd = step.source.find_first_of(" \t");
        // Taken from the source rather than the words, because splitting would drop quotes and
        // blanks. For "wire > 1F 89 | < F1 01" the text is " > 1F 89 | < F1 01", with the leading
        // blank kept.
        step.text = verbEnd == std::string::npos ? std::string() : step.source.substr(verbEnd);
        if (w.empty()) return Check(false, error, "wire takes an exchange: > frame | < reply");
        return CheckWireLine(step.text, error);
    }
    case Verb::Descriptors:
        return ParseDescriptors(step, error);
    case Verb::Plug:
        step.number = !w.empty() && Lower(w[0]) == "arrive";
        // A single word passes only if it was "arrive", since number is then 1. Any other word
        // leaves it 0 and fails.
        return Check(w.empty() || (w.size() == 1 && step.number), error, "plug [arrive]");
    case Verb::Sleep:
        // Plain "sleep" means S3. A given state replaces it with its digit, so "S4" stores 4.
        step.number = 3;
        if (!w.empty()) {
            const std::string state = Lower(w[0]);
            if (state.size() == 2 && state[0] == 's' && state[1] >= '1' && state[1] <= '5') step.number = state[1] - '0';
            else return Check(false, error, "sleep [S1|S2|S3|S4|S5]");
        }
        return Check(w.size() <= 1, error, "sleep [S1|S2|S3|S4|S5]");
    case Verb::Open:
        // Takes the reader and the label in either order: open "My Reader" as A gives text "My
        // Reader" and label "A", and so does as A "My Reader". A second reader name is refused.
        for (size_t i = 0; i < w.size(); ++i) {
            if (Lower(w[i]) == "as" && i + 1 < w.size()) step.label = w[++i];
            else if (step.text.empty()) step.text = w[i];
            else return Check(false, error, "open [READER] [as LABEL]");
        }
        return true;
    case Verb::Close: case Verb::Cleanup: case Verb::Use:
        step.label = w.empty() ? "" : w[0];
        // Close and cleanup may leave the label out, but use must name a handle.
        return Check(w.size() <= 1 && (step.verb != Verb::Use || w.size() == 1), error, "takes a handle label");
    case Verb::Ioctl: {
        if (w.empty()) return Check(false, error, "ioctl CODE [in HEX] [out N] [pending LABEL]");
        const std::optional<uint32_t> code = ParseControlCode(w[0]);
        if (!code) return Check(false, error, "\"" + w[0] + "\" is not a control code name or number");
        step.code = *code;
        return ParseRequestClauses(step, 1, error);
    }
    case Verb::Power: {
        if (w.empty()) return Check(false, error, "power cold|warm|down");
        const std::string action = Lower(w[0]);
        // These are the values of the Windows smart card power request: 0 powers down, 1 is a cold
        // reset, 2 a warm reset.
        if (action == "down") step.number = 0;
        else if (action == "cold") step.number = 1;
        else if (action == "warm") step.number = 2;
        else return Check(false, error, "power cold|warm|down");
        return ParseRequestClauses(step, 1, error);
    }
    case Verb::Protocol: {
        if (w.empty()) return Check(false, error, "protocol T0|T1|T0+T1|raw");
        const std::string mask = Lower(w[0]);
        // The numbers form a mask as in the Windows smart card API: T=0 is bit 1 and T=1 is bit 2,
        // so either of them is 3. Raw has its own bit, 0x10000.
        if (mask == "t0" || mask == "t=0") step.number = 1;
        else if (mask == "t1" || mask == "t=1") step.number = 2;
        else if (mask == "t0+t1" || mask == "t1+t0" || mask == "any") step.number = 3;
        else if (mask == "raw") step.number = 0x10000;
        else return Check(false, error, "protocol T0|T1|T0+T1|raw");
        return ParseRequestClauses(step, 1, error);
    }
    case Verb::Transmit: {
        std::string hex;
        size_t i = 0;
        while (i < w.size() && Lower(w[i]) != "out" && Lower(w[i]) != "pending") hex += w[i++] + " ";
        std::optional<std::vector<uint8_t>> bytes = ParseHex(hex, error);
        if (!bytes) return false;
        if (bytes->empty()) return Check(false, error, "transmit APDU-HEX [out N]");
        if (bytes->size() > kMaxRequestLength) return Check(false, error, "an APDU of more than " + std::to_string(kMaxRequestLength) + " bytes");
        step.bytes = std::move(*bytes);
        return ParseRequestClauses(step, i, error);
    }
    case Verb::Wait:
        if (w.size() == 1 || (w.size() == 3 && Lower(w[1]) == "within")) {
            step.label = w[0];
            if (w.size() == 3) {
                // Set only when "within" is given. Without it millis keeps its initial value.
                step.millis = ParseDuration(w[2]);
                return Check(step.millis >= 0, error, "\"" + w[2] + "\" is not a duration (500ms, 2s)");
            }
            return true;
        }
        return Check(false, error, "wait LABEL [within DURATION]");
    case Verb::Cancel:
        step.label = w.size() == 1 ? w[0] : "";
        return Check(w.size() == 1, error, "cancel LABEL");
    case Verb::Keys: case Verb::Pin: {
        // The default pace is 100 ms. There is one millis per step, so "every" applies to all its
        // keys wherever it is written, and the last one counts.
        step.millis = 100;
        for (size_t i = 0; i < w.size(); ++i) {
            const std::string word = Lower(w[i]);
            if (word == "every" && i + 1 < w.size()) {
                step.millis = ParseDuration(w[++i]);
                if (step.millis < 0) return Check(false, error, "\"" + w[i] + "\" is not a duration");
            } else if (word == "enter" && step.verb == Verb::Keys) {
                // Keys are kept as character codes: Enter is a carriage return, cancel an escape
                // and clear a backspace, while digits go in as their ASCII codes. "keys 12 34
                // enter" becomes 31 32 33 34 0D.
                step.bytes.push_back(0x0D);
            } else if (word == "cancel" && step.verb == Verb::Keys) {
                step.bytes.push_back(0x1B);
            } else if (word == "clear" && step.verb == Verb::Keys) {
                step.bytes.push_back(0x08);
            } else if (word.find_first_not_of("0123456789") == std::string::npos) {
                step.bytes.insert(step.bytes.end(), word.begin(), word.end());
            } else {
                return Check(false, error, "\"" + w[i] + "\" is not digits, enter, cancel, clear or every DURATION");
            }
        }
        // A pin always ends with Enter, so the script does not write it. The named keys are
        // accepted only by the keys step.
        if (step.verb == Verb::Pin) step.bytes.push_back(0x0D);
        return Check(!step.bytes.empty(), error, "which keys?");
    }
    case Verb::Fault: {
        FaultSpec fault;
        // Called for its verdict only: the parsed fault is dropped, and the step keeps the fault
        // as its words.
        return ParseFault(w, fault, error);
    }
    case Verb::Pause:
        // A wrong number of words becomes -1, the same value as a bad duration, so one test covers
        // both.
        step.millis = w.size() == 1 ? ParseDuration(w[0]) : -1;
        return Check(step.millis >= 0, error, "pause DURATION (500ms, 2s)");
    case Verb::Echo:
        for (size_t i = 0; i < w.size(); ++i) step.text += (i ? " " : "") + w[i];
        return true;
    case Verb::Expect:
        return ParseExpect(step, error);
    }
    return false;
}

}  // namespace

// Returns whole milliseconds, or -1 if the text is not a finite, non-negative number followed
// directly by ms, s or min. "1.5s" gives 1500, a bare "500" fails for lack of a unit, and "5 ms"
// as one text fails because the unit would be " ms". Fractions of a millisecond are cut off, so
// "0.5ms" gives 0.
int64_t ParseDuration(std::string_view text)
{
    const std::string word = Lower(text);
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // end still at the start means strtod found no number. It also accepts words such as "inf" and
    // "nan", which isfinite refuses.
    if (end == word.c_str() || !std::isfinite(value) || value < 0) return -1;
    const std::string unit(end);
    const double millis = unit == "ms" ? value : unit == "s" ? value * 1000.0 : unit == "min" ? value * 60000.0 : -1.0;
    // Catches an unknown unit, marked by -1.0, as well as a value past the limit. The limit has to
    // be tested before the cast, since converting a double that does not fit an int64_t is
    // undefined.
    if (millis < 0 || millis > static_cast<double>(kMaxDurationMs)) return -1;
    return static_cast<int64_t>(millis);
}

// The finer sibling of ParseDuration: it counts ticks of 100 ns and also knows "us". "250us" is
// 250 times 10, so 2500 ticks, and "34ms" is 340000. Errors give -1 here too, so callers test for
// a negative result.
int64_t ParseDurationTicks(std::string_view text)
{
    const std::string word = Lower(text);
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || !std::isfinite(value) || value < 0) return -1;
    const std::string unit(end);
    const double perUnit = unit == "us" ? 10.0 : unit == "ms" ? 1e4 : unit == "s" ? 1e7 : unit == "min" ? 6e8 : -1.0;
    // The unit is tested by itself because a value of 0 times the -1.0 of an unknown unit would
    // not be negative. The limit is the same as ParseDuration's, at 10000 ticks per millisecond.
    if (perUnit < 0 || value * perUnit > static_cast<double>(kMaxDurationMs) * 1e4) return -1;
    // Rounds rather than cuts, because a decimal fraction is often stored slightly too low in
    // binary and would lose a tick.
    return static_cast<int64_t>(std::llround(value * perUnit));
}

// Compares the two names lowered and with blanks, hyphens and underscores removed, so
// "Remove-Pending" and "remove pending" both become "removepending". Other characters must match.
bool SameName(std::string_view a, std::string_view b)
{
    auto squeezed = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c != ' ' && c != '-' && c != '_') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return out;
    };
    return squeezed(a) == squeezed(b);
}

// Reads a whole file of at most kMaxFileBytes into text. On failure error holds a full message
// with the path. Text is untouched if the file could not be opened or is a directory, but a later
// failure leaves in it what had been read.
bool ReadTextFile(const std::string& path, std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Saved at once, because building the message below may call functions that change errno.
        const int why = errno;
        error = "cannot read " + path + ": " +
                (why == ENOENT ? std::string("no such file")
                 : why == EACCES ? std::string("permission denied")
                                 : std::string(std::strerror(why)));
        return false;
    }
    struct stat info {};
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // caught here. If fstat itself fails, the read goes ahead and reports its own error.
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        error = "cannot read " + path + ": it is a directory";
        return false;
    }
    // Read to one byte past the limit, so a file (or a device such as /dev/zero) that is larger
    // is refused without reading it all.
    text.clear();
    char buffer[8192];
    bool tooLarge = false, failed = false;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        if (got == 0) {
            // fread returns 0 both at the end of the file and on an error, and only ferror tells
            // them apart. A short but non-empty read just goes round the loop again.
            failed = std::ferror(file) != 0;
            break;
        }
        // Tested before appending, so text never grows past the limit. A file of exactly
        // kMaxFileBytes is accepted.
        if (text.size() + got > kMaxFileBytes) {
            tooLarge = true;
            break;
        }
        text.append(buffer, got);
    }
    // fclose may change errno, so the reason for a failed read is kept before closing. It is used
    // only when failed is set.
    const int readError = errno;
    std::fclose(file);
    if (tooLarge) {
        error = "cannot read " + path + ": larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB";
        return false;
    }
    if (failed) {
        error = "cannot read " + path + ": " + (readError == EISDIR ? std::string("it is a directory") : std::strerror(readError));
        return false;
    }
    return true;
}

// Writes control bytes as \x and two hex digits, so an escape byte shows as \x1B instead of acting
// on a terminal. Newlines and tabs stay. Bytes of 0x80 and above pass unchanged, which keeps UTF-8
// text whole.
std::string Visible(std::string_view text)
{
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) out += Format("\\x%02X", byte);
        else out.push_back(c);
    }
    return out;
}

// Reads the words after "fault" into fault. It writes only the fields the words call for, so the
// caller should pass a fresh FaultSpec: the others keep their initial values, and the call branch
// relies on kind being empty. The first word picks the target, and pool, call, lower and terminal
// faults then share tail for their options. On failure fault may be partly filled.
bool ParseFault(const std::vector<std::string>& w, FaultSpec& fault, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (w.empty()) return fail("fault pool|call|lower-pnp|lower-power|terminal|card|clear ...");
    const std::string target = Lower(w[0]);
    // A number within its field's range; past it the fault is refused, never cut to fit.
    std::string range;
    // Fails without touching range when the word is missing, so the error is then just the usage
    // line. For a word that is there but wrong, range adds it with the allowed limits.
    auto number = [&](size_t i, uint64_t& value, uint64_t low, uint64_t high) {
        if (i >= w.size()) return false;
        const std::optional<uint64_t> parsed = ParseNumber(w[i]);
        if (!parsed || *parsed < low || *parsed > high) {
            range = " (\"" + w[i] + "\": " + std::to_string(low) + " to " + std::to_string(high) + ")";
            return false;
        }
        value = *parsed;
        return true;
    };
    // "status S" and "persistent" and "times N" may follow most faults.
    auto tail = [&](size_t from) {
        for (size_t i = from; i < w.size(); ++i) {
            const std::string word = Lower(w[i]);
            uint64_t value = 0;
            if (word == "status" && i + 1 < w.size()) {
                const std::optional<NTSTATUS> status = ParseStatus(w[++i]);
                if (!status) return fail("\"" + w[i] + "\" is not a status");
                fault.status = *status;
            } else if (word == "persistent") {
                fault.persistent = true;
            } else if (word == "times" && i + 1 < w.size()) {
                if (!number(i + 1, value, 1, 65535)) return fail("times N" + range);
                fault.count = static_cast<unsigned>(value);
                ++i;
            } else if (word == "tag" && i + 1 < w.size() && w[i + 1].size() == 4) {
                const std::string& tag = w[++i];
                // Packs the four characters with the first in the lowest byte, as Windows stores
                // pool tags, so "Tag1" becomes 0x31676154. The case is kept as typed. The inner
                // cast to uint8_t stops a character above 0x7F from spreading its sign into the
                // higher bytes.
                fault.tag = static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) |
                            static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8 |
                            static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24;
            } else {
                return fail("\"" + w[i] + "\" is not one of: status S, persistent, times N, tag XXXX");
            }
        }
        return true;
    };
    if (target == "clear") {
        fault.target = FaultSpec::Target::Clear;
        return w.size() == 1 || fail("fault clear takes nothing after it");
    }
    if (target == "pool") {
        fault.target = FaultSpec::Target::Pool;
        if (!number(1, fault.nth, 1, 0xFFFFFFFFu)) return fail("fault pool N [tag XXXX] [persistent]" + range);
        return tail(2);
    }
    if (target == "call") {
        static const char* const calls[] = {"IoCreateDevice", "IoAttachDeviceToDeviceStack", "IoRegisterDeviceInterface",
                                            "IoBuildDeviceIoControlRequest", "SmartcardInitialize", "PoRequestPowerIrp",
                                            "UsbdCreateConfigurationRequest"};
        fault.target = FaultSpec::Target::Call;
        if (w.size() < 2) return fail("fault call NAME [status S] [persistent]");
        for (const char* call : calls) {
            // The typed name may be in any case, but kind takes the table's spelling. It stays
            // empty when nothing matched, which is the test that follows.
            if (Lower(w[1]) == Lower(call)) fault.kind = call;
        }
        if (fault.kind.empty()) {
            std::string names;
            for (const char* call : calls) names += std::string(names.empty() ? "" : ", ") + call;
            return fail("\"" + w[1] + "\" is not one of " + names);
        }
        return tail(2);
    }
    if (target == "lower-pnp" || target == "lower-power") {
        fault.target = target == "lower-pnp" ? FaultSpec::Target::LowerPnp : FaultSpec::Target::LowerPower;
        uint64_t minor = 0;
        if (w.size() < 2) return fail(target + " MINOR|any [status S]");
        // "any" leaves minor at its initial value. A number is limited to 0xFF because the minor
        // function code of an IRP is one byte.
        if (Lower(w[1]) != "any") {
            if (!number(1, minor, 0, 0xFF)) return fail("\"" + w[1] + "\" is not a minor code" + range);
            fault.minor = static_cast<int>(minor);
        }
        // The default failure, set before tail so that "status S" can replace it.
        fault.status = STATUS_UNSUCCESSFUL;
        return tail(2);
    }
    if (target == "terminal") {
        fault.target = FaultSpec::Target::Terminal;
        if (w.size() < 2) return fail("fault terminal stop-answering|stall|short N|count-byte N|slow MS|refuse CHANNEL CODE STATUS|wrong-final|remove-card-after N");
        fault.kind = Lower(w[1]);
        uint64_t value = 0;
        // Index of the first word after the fault's own values, where tail begins: 2 with no
        // value, 3 after one number, 5 after the three of refuse. In "terminal refuse 0x1F 0x83
        // 0xA5 times 2" the options start at "times".
        size_t next = 2;
        if (fault.kind == "short" || fault.kind == "count-byte" || fault.kind == "slow" || fault.kind == "remove-card-after") {
            // A reply is at most one packet; a count byte is a byte; a slow terminal takes at most
            // a minute more per transfer; a card answer is at most an extended APDU's.
            const uint64_t high = fault.kind == "short" ? 64 : fault.kind == "count-byte" ? 0xFF
                                : fault.kind == "slow" ? 60000 : kMaxAnswerLength;
            if (!number(2, value, 0, high)) return fail("fault terminal " + fault.kind + (fault.kind == "slow" ? " MS" : " N") + range);
            fault.value = static_cast<uint32_t>(value);
            next = 3;
        } else if (fault.kind == "refuse") {
            uint64_t channel = 0, code = 0, reply = 0;
            // The tests run left to right and stop at the first bad byte, so range names that one.
            if (!number(2, channel, 0, 0xFF) || !number(3, code, 0, 0xFF) || !number(4, reply, 0, 0xFF))
                return fail("fault terminal refuse CHANNEL CODE STATUS (bytes, in hex: 0x1F 0x83 0xA5)" + range);
            fault.channel = static_cast<int>(channel);
            fault.commandCode = static_cast<int>(code);
            fault.reply = static_cast<uint8_t>(reply);
            next = 5;
        } else if (fault.kind != "stop-answering" && fault.kind != "stall" && fault.kind != "wrong-final") {
            return fail("\"" + w[1] + "\" is not a terminal fault");
        }
        // A terminal that went silent, stalls or is slow stays so until the faults are cleared;
        // the faults of a single reply hit the next one.
        if (fault.kind == "stop-answering" || fault.kind == "stall" || fault.kind == "slow") fault.count = 0;
        return tail(next);
    }
    if (target == "card") {
        fault.target = FaultSpec::Target::Card;
        if (w.size() < 2) return fail("fault card mute|slow MICROS|corrupt N|lose N");
        fault.kind = Lower(w[1]);
        uint64_t value = 0;
        if (fault.kind == "mute") return w.size() == 2 || fail("fault card mute takes nothing after it");
        // Card faults take exactly one number and no options, so tail is not used. With a wrong
        // count of words range stays empty and only the usage is shown.
        if ((fault.kind == "slow" || fault.kind == "corrupt" || fault.kind == "lose") && w.size() == 3) {
            // At most a minute more per answer; at most 65535 blocks.
            if (number(2, value, 0, fault.kind == "slow" ? 60'000'000 : 65535)) {
                fault.value = static_cast<uint32_t>(value);
                return true;
            }
        }
        return fail("fault card mute|slow MICROS|corrupt N|lose N" + range);
    }
    return fail("\"" + w[0] + "\" is not pool, call, lower-pnp, lower-power, terminal, card or clear");
}

// Returns either all steps or none: the first bad line ends the reading with its number and reason
// in error, if error is given. An empty text, or one with only comments, is a valid script with no
// steps.
std::optional<SessionScript> ParseSessionScript(std::string_view text, std::string* error)
{
    SessionScript script;
    size_t number = 0;
    size_t start = 0;
    // The test is <= so that a last line without a line end is read. After a final newline start
    // equals the size and one more empty line is seen, which is skipped. Start then moves past the
    // size and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        // Has to be done before SplitWords, which refuses control bytes and would turn down each
        // line of such a file. Only one CR is removed.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);  // a file with CR LF line ends
        start = end + 1;
        // Counted before blank lines are skipped, so the number in an error matches the line in an
        // editor.
        ++number;
        std::vector<std::string> words;
        std::string why;
        if (!SplitWords(raw, words, &why)) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
        if (words.empty()) continue;
        ScriptStep step;
        step.line = number;
        // The source without its comment and outer blanks, for every step alike (a wire line's
        // exchange is its source after the verb).
        std::string source(raw);
        bool quoted = false;
        for (size_t i = 0; i < source.size(); ++i) {
            // Follows the same quote rule as SplitWords, so both see the comment begin at the same
            // '#'. That call has already refused an unclosed quote.
            if (source[i] == '"') quoted = !quoted;
            if (source[i] == '#' && !quoted) {
                source.resize(i);
                break;
            }
        }
        while (!source.empty() && std::isspace(static_cast<unsigned char>(source.back()))) source.pop_back();
        size_t lead = 0;
        while (lead < source.size() && std::isspace(static_cast<unsigned char>(source[lead]))) ++lead;
        step.source = source.substr(lead);
        const auto verb = Verbs().find(Lower(words[0]));
        if (verb == Verbs().end()) {
            if (error) *error = "line " + std::to_string(number) + ": \"" + words[0] + "\" is not a step (see tallixctl script --help)";
            return std::nullopt;
        }
        step.verb = verb->second;
        // The verb itself is left out, so words[0] is the first argument in the step parsers.
        step.words.assign(words.begin() + 1, words.end());
        if (!ParseStep(step, &why)) {
            if (error) *error = "line " + std::to_string(number) + ": " + step.source + ": " + why;
            return std::nullopt;
        }
        script.steps.push_back(std::move(step));
    }
    return script;
}

}  // namespace tallixctl

namespace tallixctl {

// Returns a string literal, which lives as long as the program and must not be freed. The text is
// kept by hand beside the parsers, so a changed verb, clause or range has to be changed here too.
const char* ScriptHelp()
{
    // The limits of 65536, 65538 and 1 MiB are plain text here, while the code uses
    // kMaxRequestLength, kMaxAnswerLength and kMaxFileBytes. In a raw string a closing parenthesis
    // followed directly by a double quote ends the literal, so the help text must not contain that
    // pair.
    return R"(Session script steps, one a line ('#' starts a comment, "quotes" hold blanks):
  Setup      load | single-name on|off | vendor-name TEXT | ifd-type TEXT | card PRESET|none
             wire EXCHANGE          a line of the scripted wire device for the next plug:
                                    > 1F 89 | < F1 01   (frame, reply); < timeout; < stall;
                                    < short F1; < error C0000011; after 300ms;
                                    always > 1F 89 | < F1 01   (a standing answer, e.g. polls)
             descriptors [in 0x81] [out 0x02] [packet 32] [out-first]   the next wire device's
                                    pipes (default IN 0x82, then OUT 0x01, 64 bytes); or
                                    descriptors [device HEX] [configuration HEX], byte for byte
  PnP        plug [arrive] | add | start | query-stop | stop | cancel-stop | query-remove
             cancel-remove | remove-device | surprise-remove | eject | rebalance | unplug
  Power      sleep [S1..S5] | wake
  Handles    open [READER] [as LABEL] | close [LABEL] | cleanup [LABEL] | use LABEL
  Requests   ioctl CODE [in HEX] [out N] [pending LABEL]     (CODE: name, short name or number)
             power cold|warm|down | protocol T0|T1|T0+T1|raw | transmit APDU [out N]
             wait LABEL [within DURATION] | cancel LABEL
  Card       insert [PRESET] | remove | keys DIGITS [enter|cancel|clear] [every DURATION]
             pin DIGITS (digits, then Enter)
  Faults     fault pool N [tag XXXX] [persistent] | fault call NAME [status S]
             fault lower-pnp|lower-power MINOR|any [status S] | fault clear
             fault terminal stop-answering|stall|short N|count-byte N|slow MS|wrong-final
                            |refuse CHANNEL CODE STATUS|remove-card-after N [times K]
                            (stop-answering, stall and slow last until "fault clear")
             fault card mute|slow MICROS|corrupt N|lose N
  Time       pause DURATION (500ms, 2s: virtual time unless --real-clock)
  Checks     expect status NAME|VALUE | expect length N | expect bytes|prefix|suffix|contains HEX
             expect event CODE [TEXT] | expect event none | expect debug TEXT
             expect state PNPSTATE | expect pending LABEL
             expect time DURATION [+-TOLERANCE]   the machine time the step before took
             expect reads N         the length the driver asked for in its last bulk read
                                    during the step before
             In expected bytes "??" matches any byte: expect prefix 3B ?? 13
  echo TEXT
Each step prints one line: virtual time, the step, its status by name and value, the reported
length and the bytes. The run stops with exit status 1 at the first expectation that fails
(with --keep-going it runs on, reports every unmet expectation and ends with exit status 1).
A script is read whole before it runs: a line it cannot take (an unknown step, card or state,
a malformed wire line, a number out of range) ends it with exit status 2. Request lengths go up
to 65536 bytes (a transmit's answer to 65538); a script file to 1 MiB. The card, pin, keys and
fault options do not apply to scripts: their steps say it.)";
}

}  // namespace tallixctl
