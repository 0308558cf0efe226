// Session scripts: a plain-text file of steps run against the whole stack (the host machine, the
// driver, the bus and a simulated terminal, or a scripted wire device given in the same file).
// Each step prints one stable line (virtual time, the step, its status by name and value, the
// reported length and bytes); an expectation that fails stops the run. The format is described
// in the README and in ScriptHelp().
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntstatus.h"

namespace sim {
class Terminal;
class ProtocolCard;
}  // namespace sim

namespace tallixctl {

class TraceSink;

enum class Verb {
    Load, SingleName, VendorName, IfdType, Card, Wire, Plug, Add, Start, QueryStop, Stop, CancelStop,
    QueryRemove, CancelRemove, RemoveDevice, SurpriseRemove, Eject, Rebalance, Unplug, Sleep, Wake,
    Open, Close, Cleanup, Use, Ioctl, Power, Protocol, Transmit, Wait, Cancel, Insert, Remove, Keys,
    Pin, Fault, Pause, Echo, Expect, Descriptors,
};

enum class ExpectKind {
    Status, Length, Bytes, Prefix, Suffix, Contains, Event, NoEvent, Debug, State, Pending, Time, Reads,
};

// The limits of what a script or the command line may ask for: a request's buffers (an extended
// APDU's answer and its status word fit), and the size of a file read whole.
constexpr uint32_t kMaxRequestLength = 65536;
constexpr uint32_t kMaxAnswerLength = 65538;
constexpr size_t kMaxFileBytes = 1 << 20;

struct ScriptStep {
    size_t line = 0;         // from 1
    std::string source;      // the step as written, without its comment
    Verb verb = Verb::Echo;
    std::vector<std::string> words;  // after the verb, quotes removed

    // Filled by the parser for the verbs that use them.
    uint32_t code = 0;                // ioctl
    std::vector<uint8_t> bytes;       // ioctl/transmit input, expected bytes, keys
    std::vector<bool> anyByte;        // expected bytes: true where the script says "??"
    uint32_t outputLength = 0;
    bool outputGiven = false;
    std::string label;                // handle or request label
    bool pending = false;
    int64_t millis = -1;              // pause, wait ... within, keys every
    int64_t ticks = 0, toleranceTicks = 0;  // expect time (100 ns units)
    uint32_t number = 0;              // power action, protocol mask, expected length, fault numbers
    ExpectKind expect = ExpectKind::Status;
    NTSTATUS status = STATUS_SUCCESS;
    std::string text;                 // names, texts
    std::vector<uint8_t> deviceDescriptor, configurationDescriptor;  // descriptors
};

// An injected fault, as "fault ..." gives it.
struct FaultSpec {
    enum class Target { Pool, Call, LowerPnp, LowerPower, Terminal, Card, Clear };
    Target target = Target::Clear;
    std::string kind;        // call name, terminal or card fault kind
    uint64_t nth = 1;        // pool: the nth allocation; terminal/card: a count or a value
    bool persistent = false;
    uint32_t tag = 0;        // pool: 0 any tag
    int minor = -1;          // lower-pnp/lower-power: the minor code, -1 any
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    uint32_t value = 0;      // terminal: count byte, short length, slow ms; card: micros, blocks
    int channel = -1, commandCode = -1;  // terminal refuse
    uint8_t reply = 0xA5;    // terminal refuse: the status byte
    unsigned count = 1;      // terminal: how many times (0: until cleared)
};
bool ParseFault(const std::vector<std::string>& words, FaultSpec& fault, std::string* error);
// Arms it; terminal and card faults need the simulated terminal and its card. Returns what was
// armed, or sets `error`.
std::string ArmFault(const FaultSpec& fault, sim::Terminal* simulator, sim::ProtocolCard* card, std::string& error);

struct SessionScript {
    std::vector<ScriptStep> steps;
};

// Reads a whole script; on the first line it cannot read, nothing is returned and `error` names
// the line and what is wrong, before anything runs.
std::optional<SessionScript> ParseSessionScript(std::string_view text, std::string* error);

// The step reference for --help.
const char* ScriptHelp();

struct SessionRunOptions {
    bool realClock = false;
    uint64_t seed = 0;                 // the virtual clock's order (ntos::MachineOptions::seed)
    bool keepGoing = false;            // run on past an unmet expectation, reporting each
    std::string defaultCard = "none";  // the slot's card until a step says otherwise
    TraceSink* trace = nullptr;        // every transfer, as it happens
    std::FILE* out = stdout;
};

// Runs the script: 0 when every step ran and every expectation held, 1 at the first that failed
// (with keepGoing: at the end, when one failed).
int RunSessionScript(const SessionScript& script, const SessionRunOptions& options);

// "1.5s", "300ms", "2min": milliseconds (whole), or -1 for anything else, a negative or endless
// value, or more than a day.
constexpr int64_t kMaxDurationMs = 24 * 60 * 60 * 1000;
int64_t ParseDuration(std::string_view text);
// The same, also in microseconds ("250us"), in 100 ns units.
int64_t ParseDurationTicks(std::string_view text);

// "StopPending", "stop pending" and "stop-pending" name one state: case, blanks, '-' and '_'
// aside, the same name.
bool SameName(std::string_view a, std::string_view b);

// Reads a whole file of text (a script, an APDU file) of at most kMaxFileBytes. False, with why
// (missing, not permitted, a directory, too large, not text), when it cannot.
bool ReadTextFile(const std::string& path, std::string& text, std::string& error);

// Text for a message: control characters as \xNN, so a message is never cut or garbled by what
// it quotes (a NUL byte in a line).
std::string Visible(std::string_view text);

}  // namespace tallixctl
