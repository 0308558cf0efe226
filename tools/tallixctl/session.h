// The whole stack in one process, as tallixctl's commands use it: the host machine with the
// Tallix driver loaded, a simulated terminal (with a card, keypad input and faults as asked)
// plugged in and started, and an application's handle open on its reader. And the guided
// session that shows a newcomer what the terminal and the driver do, step by step.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "session_script.h"
#include "sim/cards.h"
#include "sim/terminal.h"

namespace tallixctl {

class TraceSink;

// The Tallix driver as an installation gives it: its entry point and its message table, so the
// event log shows the driver's own texts.
tallix_host::DriverImage TallixDriverImage();

// How long a step may take in machine time before the program gives up on it: far more than any
// exchange, card time-out or removal takes, and on the virtual clock a few milliseconds of wall
// time.
constexpr LONGLONG kWatchdogLimit = 10 * 60 * ntos::kTicksPerSecond;

// Ends the process with `message` and exit status 1 when it is still alive after `limit` of
// machine time: a step that would never return (a request the driver holds for ever while the
// polls keep the clock moving, or a wait with no deadline) ends the run and says which it was.
class Watchdog {
public:
    Watchdog(std::FILE* out, std::string message, LONGLONG limit = kWatchdogLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    ntos::TimerId timer_;
};

struct StackOptions {
    bool realClock = false;
    uint64_t seed = 0;                     // the virtual clock's order (ntos::MachineOptions::seed)
    std::string card = "t1-jcop";          // an ATR preset, or "none"
    std::vector<FaultSpec> faults;         // armed once the reader is up (card faults: and a card in)
    TraceSink* trace = nullptr;
};

class Stack {
public:
    explicit Stack(const StackOptions& options);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // False, with a message that says what failed, when the reader did not come up.
    bool Ready(std::string& error) const;

    tallix_host::Machine& Machine() { return machine_; }
    tallix_host::Terminal* Terminal() { return terminal_; }
    sim::Terminal& Simulator() { return *simulator_; }
    std::shared_ptr<sim::ProtocolCard> Card() { return card_; }
    tallix_host::Handle& Reader() { return reader_; }

    // Cold reset, then the protocol: T=1 when the card offers it, else T=0 (or `protocol` when
    // given). Returns the ATR; `error` says what failed.
    bool PowerAndSelect(std::vector<uint8_t>& atr, ULONG& protocol, std::string& error, ULONG wanted = 0);
    // A card into the slot; once the reader is open, with the options' card faults.
    void InsertCard(const std::string& preset);
    // Arms a fault on the machine, the terminal or the card.
    bool Arm(const FaultSpec& fault, std::string& error);
    // What the program does now, for the watchdog that ends it (exit status 1, naming this) if it
    // is still not done after kWatchdogLimit of machine time.
    void Doing(const std::string& what);

    // Waits for a card-tracking request (is-present, is-absent) for at most kCardTrackingLimitMs
    // of machine time: true with its final status, or false once it is past that (it is then
    // cancelled, so the reader can close).
    bool WaitForTracking(tallix_host::Request& request, NTSTATUS& status);
    static constexpr LONGLONG kCardTrackingLimitMs = 30000;

private:
    StackOptions options_;
    tallix_host::Machine machine_;
    std::optional<Watchdog> watchdog_;  // after machine_: it ends before the machine does
    std::shared_ptr<sim::Terminal> simulator_;
    std::shared_ptr<sim::ProtocolCard> card_;
    tallix_host::Driver* driver_ = nullptr;
    tallix_host::Terminal* terminal_ = nullptr;
    tallix_host::Handle reader_;
    std::string error_;
};

struct GuidedSessionOptions {
    StackOptions stack;
    // What the user types on the simulated keypad for the PIN step: key codes, '0'..'9',
    // sim::kKeyEnter, kKeyCancel, kKeyClear (see the script step "keys").
    std::vector<uint8_t> keys = {'1', '2', '3', '4', 0x0D};
};

// The README's main job: a complete session, short and explained. 0 when every step worked.
int RunGuidedSession(const GuidedSessionOptions& options, std::FILE* out);

// The name an application opens a terminal's reader by: its first link name ("SCReader0"), else
// its first enabled device interface.
std::u16string ReaderName(const tallix_host::Terminal& terminal);

// A device or link name for the terminal: ASCII as it is, '?' for anything else.
std::string Narrow(std::u16string_view text);

// Whether a card preset (sim::AtrPresets(), `tallixctl cards`) has this name.
bool IsCardPreset(std::string_view name);

// "STATUS_SUCCESS" or "STATUS_IO_TIMEOUT (0xC00000B5)": short for success, with the value else.
std::string Outcome(NTSTATUS status);

}  // namespace tallixctl
