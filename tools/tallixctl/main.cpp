// tallixctl: the Tallix driver stack in one process, driven from the command line. Every request
// goes through the host machine's application interface (open, device control, close) into the
// real driver, which talks to a simulated terminal over the USB bus stand-in.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "atr_view.h"
#include "commands.h"
#include "hex.h"
#include "names.h"
#include "pcap.h"
#include "scriptor.h"
#include "session.h"
#include "session_script.h"
#include "sim/atr.h"
#include "smclib.h"
#include "trace.h"
#include "tallixctl_pcsc.h"

namespace {

using tallixctl::FormatHex;

struct GlobalOptions {
    std::string card = "t1-jcop";
    std::string pin = "1234";
    std::string keys;
    std::vector<std::string> faults;
    std::string traceLevel;
    bool trace = false;
    std::string pcap;
    std::string wireOut;
    bool realClock = false;
    uint64_t seed = 0;
    std::string image;
};

int Failure(const std::string& message) { return tallixctl::Fail(message); }

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "tallixctl: %s\n", tallixctl::Visible(message).c_str());
    return 2;
}

std::string NoCard(const std::string& name) { return "no card \"" + name + "\" (`tallixctl cards` lists them)"; }

// The trace and capture a command asked for, set up before the machine starts and closed after
// it has stopped.
class Observation {
public:
    // Creates the sink even when neither trace nor capture is wanted, with the level Off, so that
    // Sink() is not null once this has succeeded. Returns false with `error` set at the first part
    // that cannot be set up; the level is parsed before any output is opened.
    bool Start(const GlobalOptions& options, std::string& error)
    {
        tallixctl::TraceLevel level = tallixctl::TraceLevel::Off;
        if (options.trace) {
            const std::optional<tallixctl::TraceLevel> parsed = tallixctl::ParseTraceLevel(options.traceLevel);
            if (!parsed) {
                error = "--trace takes frames, polls or all, not \"" + options.traceLevel + "\"";
                return false;
            }
            level = *parsed;
        }
        sink_ = std::make_unique<tallixctl::TraceSink>(level, stdout);
        if (!options.pcap.empty()) {
            // The capture's start time in microseconds since the Unix epoch. On the virtual clock
            // it is a fixed constant, so it does not depend on when the program runs.
            const int64_t start = options.realClock
                                      ? std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch()).count()
                                      : tallixctl::kVirtualEpochUnixMicros;
            if (!sink_->OpenCapture(options.pcap, start, &error)) return false;
        }
        if (!options.wireOut.empty() && !sink_->OpenWireRecord(options.wireOut, &error)) return false;
        return true;
    }
    // Lends the sink and keeps ownership. The stack and the script runs hold the bare pointer, so
    // the Observation has to outlive them.
    tallixctl::TraceSink* Sink() { return sink_.get(); }
    // Without a sink there is nothing to close, which counts as success.
    bool Finish(std::string& error) { return sink_ == nullptr || sink_->CloseCapture(&error); }

private:
    std::unique_ptr<tallixctl::TraceSink> sink_;
};

bool StackOptionsFrom(const GlobalOptions& options, tallixctl::TraceSink* sink, tallixctl::StackOptions& stack,
                      std::string& error)
{
    stack.realClock = options.realClock;
    stack.seed = options.seed;
    stack.card = options.card;
    stack.trace = sink;
    for (const std::string& text : options.faults) {
        std::vector<std::string> words;
        std::istringstream stream(text);
        for (std::string word; stream >> word;) words.push_back(word);
        tallixctl::FaultSpec fault;
        if (!tallixctl::ParseFault(words, fault, &error)) {
            error = "--fault \"" + text + "\": " + error;
            return false;
        }
        stack.faults.push_back(fault);
    }
    return true;
}

std::optional<std::vector<uint8_t>> HexArguments(const std::vector<std::string>& words, std::string& error)
{
    std::string joined;
    // The added space keeps words apart as groups: "00" and "A4" become "00 A4 ", and ParseHex
    // skips the trailing separator. Since groups are checked one by one, "0" and "0" do not merge
    // into a byte. No words at all give an empty vector, not a failure.
    for (const std::string& word : words) joined += word + " ";
    return tallixctl::ParseHex(joined, &error);
}

// Maps T0, T=0, T1 or T=1, in either case, to the protocol's bit. 0 means that the text is none of
// these; main checks for it early, because further on SendApdus takes 0 as no protocol asked for.
ULONG ProtocolMask(const std::string& text)
{
    std::string lower;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "t0" || lower == "t=0") return SCARD_PROTOCOL_T0;
    if (lower == "t1" || lower == "t=1") return SCARD_PROTOCOL_T1;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"tallixctl: the Tallix USB Device driver stack (driver, platform, USB bus, simulated\n"
                 "terminal and card) in one process. Without a command it shows a complete session."};
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.footer("Hex bytes may be given with or without spaces (00A40400 or 00 A4 04 00).\n"
               "Exit status: 0 on success, 1 when a step failed, 2 for a usage error.");

    GlobalOptions global;
    app.add_option("--card", global.card, "the card in the slot: an ATR preset (see `tallixctl cards`) or none")
        ->default_str("t1-jcop");
    app.add_option("--pin", global.pin, "the digits typed on the simulated keypad for the PIN step, then Enter")
        ->default_str("1234");
    app.add_option("--keys", global.keys, "the keys typed instead, as a script's keys step: \"12 cancel\", \"1234 enter\"");
    app.add_option("--fault", global.faults,
                   "inject a fault, as a script's fault step says it: \"terminal stall\", \"card mute\", "
                   "\"pool 3 tag SCS4\"... armed once the reader is open (repeatable)");
    CLI::Option* traceOption = app.add_option("--trace", global.traceLevel,
                                              "print every USB transfer as a decoded frame with its virtual time; "
                                              "LEVEL frames (default: without the half-second card-status polls), "
                                              "polls (with them) or all (also USB control requests and raw bytes)")
                                   ->expected(0, 1)
                                   ->type_name("[LEVEL]");
    app.add_option("--pcap", global.pcap, "write every USB transfer to FILE, a usbmon capture for Wireshark/tshark")
        ->type_name("FILE");
    app.add_option("--record-wire", global.wireOut,
                   "write the terminal's side of the session to FILE as a script's wire lines, to replay "
                   "against the scripted device")
        ->type_name("FILE");
    app.add_flag("--real-clock", global.realClock, "run on wall time instead of the virtual clock");
    app.add_option("--image", global.image,
                   "run the driver image FILE (a PE32+ file for x64, such as build/sys/x64/tallix.sys) instead of "
                   "the driver linked into tallixctl")
        ->type_name("FILE");
    app.add_option("--seed", global.seed, "the order of the virtual clock's threads ready at the same instant; "
                                          "one seed, one run (default 0)");

    app.add_subcommand("session", "the complete guided session (the default)");
    CLI::App* cards = app.add_subcommand("cards", "list the simulated cards (ATR presets)");
    CLI::App* codes = app.add_subcommand("codes", "list the control codes by name, with their values");
    CLI::App* readers = app.add_subcommand("readers", "list the readers the driver presents");

    std::string powerAction;
    CLI::App* power = app.add_subcommand("power", "card power: cold or warm reset (prints the ATR), or down");
    power->add_option("action", powerAction, "cold, warm or down")->required()->check(CLI::IsMember({"cold", "warm", "down"}));

    CLI::App* atr = app.add_subcommand("atr", "cold reset and the ATR with its decoded view");
    std::string atrHex;
    CLI::App* decode = app.add_subcommand("decode-atr", "decode an ATR given in hex, without a reader");
    decode->add_option("atr", atrHex, "the ATR bytes")->required();

    std::string protocolName;
    unsigned dl = 0;
    CLI::App* protocol = app.add_subcommand("protocol", "cold reset, then select T=0 or T=1");
    protocol->add_option("protocol", protocolName, "T0 or T1")->required();
    protocol->add_option("--dl", dl, "negotiate with this bit-rate factor index Dl (1 to 5) by IOCTL_VENDOR_SET_PTS_DL")
        ->check(CLI::Range(1, 5));

    std::vector<std::string> apduHex, apduSends;
    std::string apduFile, apduProtocol;
    CLI::App* apdu = app.add_subcommand("apdu", "cold reset, protocol, then APDUs: one on the command line or a file");
    apdu->add_option("apdu", apduHex, "one command APDU in hex (its words are joined: 00 A4 04 00 is one APDU)");
    apdu->add_option("-s,--send", apduSends, "an APDU in hex, sent in turn (repeatable, as opensc-tool -s)");
    apdu->add_option("-f,--file", apduFile, "a file of APDUs in pcsc-tools' scriptor format (reset, exit, # comments)");
    apdu->add_option("--protocol", apduProtocol, "T0 or T1 (default: T=1 when the card offers it)");

    std::string codeName;
    std::vector<std::string> codeHex;
    unsigned outputLength = 258;
    bool powerFirst = false;
    CLI::App* vendor = app.add_subcommand("vendor", "send a control code (vendor or standard) by name or number; "
                                                    "`tallixctl codes` lists them");
    vendor->add_option("code", codeName, "IOCTL_VENDOR_READER_INFO, reader-info, 0x312004, ...")->required();
    vendor->add_option("input", codeHex, "the input bytes in hex");
    vendor->add_option("--out", outputLength, "the output length offered (default 258, at most 65536)")
        ->check(CLI::Range(0u, tallixctl::kMaxRequestLength));
    vendor->add_flag("--power", powerFirst, "cold reset and select the protocol first");

    std::string cardAction, cardName;
    CLI::App* card = app.add_subcommand("card", "insert or remove the card and show the reader reporting it");
    card->add_option("action", cardAction, "insert or remove")->required()->check(CLI::IsMember({"insert", "remove"}));
    card->add_option("preset", cardName, "the card to insert (default: --card)");

    std::string sleepState = "S3";
    CLI::App* sleep = app.add_subcommand("sleep", "put the machine to sleep and wake it, with the card powered");
    sleep->add_option("--state", sleepState, "S1 to S4")->check(CLI::IsMember({"S1", "S2", "S3", "S4"}));

    std::vector<std::string> scriptFiles;
    bool keepGoing = false;
    CLI::App* script = app.add_subcommand("script", "run session scripts: steps against the simulated terminal or "
                                                    "a scripted wire device (format below and in the README)");
    script->add_option("files", scriptFiles, "the script files, each in a machine of its own")->required();
    script->add_flag("-k,--keep-going", keepGoing,
                     "run on past an unmet expectation and report every one (and every file), exit status 1 at the end");
    script->footer(tallixctl::ScriptHelp());

    tallix_ifd::PcscCommand pcsc;
    tallix_ifd::AddPcscCommand(app, pcsc);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    if (*pcsc.command) return tallix_ifd::RunPcscCommand(pcsc);
    global.trace = traceOption->count() > 0;
    // Every machine of this run loads the Tallix driver from the image (Machine::LoadDriver).
    if (!global.image.empty()) setenv("TALLIX_DRIVER_IMAGE", global.image.c_str(), 1);
    // A script says itself what goes in the slot, what is typed and which faults fire: the options
    // that set those for the other commands would go unheard, so they are refused.
    if (*script) {
        for (const char* option : {"--card", "--pin", "--keys", "--fault"}) {
            if (app.get_option(option)->count() > 0) {
                return UsageError(std::string("script: ") + option +
                                  " does not apply to scripts (a script's card, keys, pin and fault steps say it)");
            }
        }
    }
    // Words the parser cannot check are checked before any machine starts.
    if (global.card != "none" && !tallixctl::IsCardPreset(global.card)) return UsageError(NoCard(global.card));
    if (*card && !cardName.empty() && !tallixctl::IsCardPreset(cardName)) return UsageError(NoCard(cardName));
    if (*protocol && ProtocolMask(protocolName) == 0)
        return UsageError("protocol: T0 or T1, not \"" + protocolName + "\"");
    if (*apdu && !apduProtocol.empty() && ProtocolMask(apduProtocol) == 0)
        return UsageError("apdu --protocol: T0 or T1, not \"" + apduProtocol + "\"");

    // Commands that need no machine.
    if (*cards) {
        for (const sim::AtrPreset& preset : sim::AtrPresets()) {
            std::printf("%-14s %s\n", preset.name.c_str(), FormatHex(preset.atr).c_str());
        }
        return 0;
    }
    if (*codes) {
        for (const tallixctl::ControlCode& code : tallixctl::ControlCodes()) {
            std::printf("0x%06X  %-30s %-15s %s\n", code.value, code.name, code.shortName, code.description);
        }
        return 0;
    }
    if (*decode) {
        std::string error;
        auto bytes = tallixctl::ParseHex(atrHex, &error);
        if (!bytes) return UsageError(error);
        std::printf("ATR %s\n", FormatHex(*bytes).c_str());
        const tallixctl::AtrView view = tallixctl::DecodeAtr(*bytes);
        for (const std::string& line : view.lines) std::printf("  %s\n", line.c_str());
        return view.complete ? 0 : 1;
    }

    // Scripts are read whole before anything runs.
    std::vector<tallixctl::SessionScript> scripts;
    for (const std::string& path : scriptFiles) {
        std::string text, error;
        if (!tallixctl::ReadTextFile(path, text, error)) return UsageError(error);
        std::optional<tallixctl::SessionScript> parsed = tallixctl::ParseSessionScript(text, &error);
        if (!parsed) return UsageError(path + ": " + error);
        scripts.push_back(std::move(*parsed));
    }
    std::vector<tallixctl::ScriptorLine> apduLines;
    if (*apdu) {
        std::string error;
        if (!apduFile.empty()) {
            std::string text;
            if (!tallixctl::ReadTextFile(apduFile, text, error)) return UsageError(error);
            std::optional<std::vector<tallixctl::ScriptorLine>> lines = tallixctl::ParseScriptor(text, &error);
            if (!lines) return UsageError(apduFile + ": " + error);
            apduLines = std::move(*lines);
            for (const tallixctl::ScriptorLine& line : apduLines) {
                if (line.apdu.size() > tallixctl::kMaxRequestLength) {
                    return UsageError(apduFile + ": line " + std::to_string(line.lineNumber) + ": more than 65536 bytes");
                }
            }
        }
        std::vector<std::vector<std::string>> given;
        for (const std::string& send : apduSends) given.push_back({send});
        if (!apduHex.empty()) given.push_back(apduHex);
        for (const std::vector<std::string>& words : given) {
            std::optional<std::vector<uint8_t>> bytes = HexArguments(words, error);
            if (!bytes) return UsageError(error);
            if (bytes->empty()) return UsageError("apdu: an empty APDU");
            if (bytes->size() > tallixctl::kMaxRequestLength) return UsageError("apdu: more than 65536 bytes");
            apduLines.push_back({tallixctl::ScriptorLine::Kind::Apdu, std::move(*bytes), 0});
        }
        if (apduLines.empty()) return UsageError("apdu: give an APDU in hex or a file (-f)");
    }

    uint32_t vendorCode = 0;
    std::vector<uint8_t> vendorInput;
    if (*vendor) {
        std::string error;
        const std::optional<uint32_t> code = tallixctl::ParseControlCode(codeName);
        std::optional<std::vector<uint8_t>> input = HexArguments(codeHex, error);
        if (!code) return UsageError("no control code \"" + codeName + "\" (`tallixctl codes` lists them)");
        if (!input) return UsageError(error);
        if (input->size() > tallixctl::kMaxRequestLength) return UsageError("vendor: more than 65536 input bytes");
        vendorCode = *code;
        vendorInput = std::move(*input);
    }

    Observation observation;
    std::string error;
    if (!observation.Start(global, error)) return Failure(error);
    int status = 0;
    if (*script) {
        for (size_t i = 0; i < scripts.size() && (status == 0 || keepGoing); ++i) {
            if (scripts.size() > 1) std::printf("== %s\n", scriptFiles[i].c_str());
            tallixctl::SessionRunOptions run;
            run.realClock = global.realClock;
            run.seed = global.seed;
            run.keepGoing = keepGoing;
            run.trace = observation.Sink();
            if (tallixctl::RunSessionScript(scripts[i], run) != 0) status = 1;
        }
    } else if (!*readers && !*power && !*atr && !*protocol && !*apdu && !*vendor && !*card && !*sleep) {
        tallixctl::GuidedSessionOptions guided;
        if (!StackOptionsFrom(global, observation.Sink(), guided.stack, error)) return UsageError(error);
        const std::string keys = global.keys.empty() ? "pin " + global.pin : "keys " + global.keys;
        std::optional<tallixctl::SessionScript> typed = tallixctl::ParseSessionScript(keys, &error);
        if (!typed) return UsageError("--keys/--pin: " + error);
        guided.keys = typed->steps.front().bytes;
        status = tallixctl::RunGuidedSession(guided, stdout);
    } else {
        tallixctl::StackOptions options;
        if (!StackOptionsFrom(global, observation.Sink(), options, error)) return UsageError(error);
        if (*card && cardAction == "insert") options.card = "none";
        tallixctl::Stack stack(options);
        stack.Doing(app.get_subcommands().empty() ? "the command" : app.get_subcommands().front()->get_name());
        if (!stack.Ready(error)) {
            status = Failure(error);
        } else if (*readers) {
            status = tallixctl::ListReaders(stack);
        } else if (*power || *atr) {
            status = tallixctl::PowerCard(stack, *atr ? "cold" : powerAction, static_cast<bool>(*atr));
        } else if (*protocol) {
            status = tallixctl::SelectProtocol(stack, ProtocolMask(protocolName), dl);
        } else if (*apdu) {
            status = tallixctl::SendApdus(stack, apduLines, apduProtocol.empty() ? 0 : ProtocolMask(apduProtocol));
        } else if (*vendor) {
            status = tallixctl::SendControl(stack, vendorCode, vendorInput, outputLength, powerFirst);
        } else if (*card) {
            const std::string preset = !cardName.empty() ? cardName : global.card == "none" ? "t1-jcop" : global.card;
            status = tallixctl::MoveCard(stack, cardAction == "insert", preset);
        } else if (*sleep) {
            status = tallixctl::SleepAndWake(stack, static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + (sleepState[1] - '0')));
        }
    }
    if (!observation.Finish(error)) return Failure(error);
    if (status == 1 && !global.realClock) std::fprintf(stderr, "tallixctl: this run replays with --seed %llu\n",
                                                       static_cast<unsigned long long>(global.seed));
    return status;
}
