// The smallest real thing the stack shows end to end: a simulated Tallix terminal is plugged
// into the host machine's USB bus, the driver adds and starts a reader over it (the USB
// configuration, the terminal's reset, its firmware version and the card status), and then the
// driver's reader link powers the card on, hands the answer-to-reset to the smart card library
// and programs the terminal's card timing. Everything runs on the virtual clock unless
// --real-clock is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "usb_bus.h"

namespace {

// The defaults give a run with a T=1 card on the virtual clock. The card name "none" leaves the
// slot empty.
struct Options {
    std::string card = "t1-jcop";
    bool trace = false;
    bool realClock = false;
};

void Usage()
{
    std::printf("usage: tallix_demo [--card PRESET|none] [--trace] [--real-clock] [--list-cards]\n");
}

// Returns false for a command line that cannot be run, after printing why, and main turns that
// into exit code 2. A --card without a value after it fails the first test and ends in the usage
// text. --list-cards exits at once with code 0, so arguments after it are not looked at.
bool ParseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--card" && i + 1 < argc) {
            options.card = argv[++i];
        } else if (argument == "--trace") {
            options.trace = true;
        } else if (argument == "--real-clock") {
            options.realClock = true;
        } else if (argument == "--list-cards") {
            for (const sim::AtrPreset& preset : sim::AtrPresets()) {
                std::printf("%-14s %s\n", preset.name.c_str(), usbbus::Hex(preset.atr).c_str());
            }
            std::exit(0);
        } else {
            Usage();
            return false;
        }
    }
    // The name is checked here, before any machine is built, so Run can hand it to CardFromPreset
    // knowing that it is in the preset list.
    if (options.card != "none") {
        for (const sim::AtrPreset& preset : sim::AtrPresets()) {
            if (preset.name == options.card) return true;
        }
        std::fprintf(stderr, "unknown card '%s' (see --list-cards)\n", options.card.c_str());
        return false;
    }
    return true;
}

// Success codes other than STATUS_SUCCESS also read "ok", as NT_SUCCESS accepts them.
const char* Verdict(NTSTATUS status) { return NT_SUCCESS(status) ? "ok" : NtStatusName(status); }

// Turns a protocol mask into text: both bits give "T=0 T=1", T=1 alone gives "T=1", and a mask
// with neither bit gives "none".
std::string Protocols(ULONG mask)
{
    std::string text;
    if (mask & SCARD_PROTOCOL_T0) text += "T=0";
    if (mask & SCARD_PROTOCOL_T1) text += text.empty() ? "T=1" : " T=1";
    return text.empty() ? "none" : text;
}

double ElapsedMs() { return double(ntos::ElapsedSinceBoot()) / double(ntos::kTicksPerMillisecond); }

// Goes through the demo in the order the stack needs: machine, terminal with its card, driver,
// plug, then commands on the reader link. Returns 1 if the driver does not load, add a reader or
// start it. Failures after that point are only printed, so a card that does not answer still gives
// 0.
int Run(const Options& options)
{
    tallix_host::MachineOptions machineOptions;
    machineOptions.kernel.clock = options.realClock ? ntos::ClockMode::Real : ntos::ClockMode::Virtual;
    tallix_host::Machine machine(machineOptions);
    auto terminal = sim::Terminal::Create();
    // The card goes in before the terminal is plugged, so it is already in the slot when the
    // driver starts the reader and asks for the card status.
    if (options.card != "none") terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(options.card)));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (machine.LoadDriver({}, &status) == nullptr) {
        std::fprintf(stderr, "the driver did not load: %s\n", NtStatusName(status));
        return 1;
    }
    std::printf("Tallix USB Device on the simulated terminal (%s clock)\n", options.realClock ? "real" : "virtual");

    tallix_host::Terminal* reader = machine.Plug(terminal);
    if (reader == nullptr || reader->FunctionDevice() == nullptr) {
        std::printf("  the driver did not add a reader\n");
        return 1;
    }
    // The driver's own records are reached through its function device: the smart card extension
    // is embedded in the device extension and points on to the reader extension, which RdrCommand
    // takes.
    auto* extension = static_cast<DEVICE_EXTENSION*>(reader->FunctionDevice()->DeviceExtension);
    SMARTCARD_EXTENSION* smartcard = &extension->SmartcardExtension;
    READER_EXTENSION* link = smartcard->ReaderExtension;
    const bool started = reader->State() == tallix_host::PnpState::Started;
    std::printf("  reader started (USB configuration, terminal reset 0x85 0x84): %s\n", started ? "ok" : "failed");
    // The interface information, firmware version and card state read below are results of the
    // start, so nothing past this line may run for a reader that did not start.
    if (!started) return 1;
    PUSBD_INTERFACE_INFORMATION interface = extension->InterfaceInformation;
    std::printf("  interface 0: %lu pipes, bulk IN endpoint 0x%02X, bulk OUT endpoint 0x%02X\n",
                static_cast<unsigned long>(interface->NumberOfPipes), interface->Pipes[0].EndpointAddress,
                interface->Pipes[1].EndpointAddress);
    std::printf("  firmware version: %u.%02u\n", smartcard->VendorAttr.IfdVersion.VersionMajor,
                smartcard->VendorAttr.IfdVersion.VersionMinor);
    // The card states are ordered, with unknown as 0 and absent as 1. The comparison therefore
    // counts an unknown state as no card, and each state from "present" upwards as a card.
    const bool present = smartcard->ReaderCapabilities.CurrentState > SCARD_ABSENT;
    std::printf("  card status: %s\n", present ? "a card is in the slot" : "no card in the slot");

    if (present) {
        UCHAR powerOn[2] = {2, 0x20};
        UCHAR atr[64] = {};
        // Goes in as the room in atr, 64 bytes, and comes back as the number of bytes received.
        ULONG atrLength = sizeof atr;
        // Switches the card off first so that the power-on below begins from an unpowered card,
        // whatever the start left behind. The result is not looked at.
        RdrCommand(link, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr);
        status = RdrCommand(link, RDR_CMD_CARD_POWER_ON, sizeof powerOn, powerOn, atr, &atrLength);
        // After a failed command the length may still hold the buffer size, so it is cleared
        // before it is printed.
        if (!NT_SUCCESS(status)) atrLength = 0;
        std::printf("  card power-on: %s, answer-to-reset of %lu bytes at %.3f ms\n", Verdict(status),
                    static_cast<unsigned long>(atrLength), ElapsedMs());
        // An answer-to-reset has at least TS and T0, so anything shorter is not given to the
        // library.
        if (NT_SUCCESS(status) && atrLength >= 2) {
            std::printf("    %s\n", usbbus::Hex({atr, atrLength}).c_str());
            memcpy(smartcard->CardCapabilities.ATR.Buffer, atr, atrLength);
            smartcard->CardCapabilities.ATR.Length = static_cast<UCHAR>(atrLength);
            // Parses the bytes just stored in ATR.Buffer and ATR.Length and fills in the rest of
            // CardCapabilities. The convention, protocols and waiting times printed below come
            // from this call, so they are read only if it succeeds.
            status = SmartcardUpdateCardCapabilities(smartcard);
            SCARD_CARD_CAPABILITIES& caps = smartcard->CardCapabilities;
            std::printf("  smart card library: %s\n", Verdict(status));
            if (NT_SUCCESS(status)) {
                std::printf("    convention %s, protocols offered: %s, Fl %u Dl %u, N %u\n",
                            caps.InversConvention ? "inverse" : "direct", Protocols(caps.Protocol.Supported).c_str(),
                            caps.Fl, caps.Dl, caps.N);
                if (caps.Protocol.Supported & SCARD_PROTOCOL_T0) {
                    std::printf("    T=0: WI %u, WT %lu us\n", caps.T0.WI, static_cast<unsigned long>(caps.T0.WT));
                }
                if (caps.Protocol.Supported & SCARD_PROTOCOL_T1) {
                    std::printf("    T=1: IFSC %u, BWI %u, CWI %u, %s, BWT %lu us, CWT %lu us\n", caps.T1.IFSC,
                                caps.T1.BWI, caps.T1.CWI, (caps.T1.EDC & 1) ? "CRC" : "LRC",
                                static_cast<unsigned long>(caps.T1.BWT), static_cast<unsigned long>(caps.T1.CWT));
                }
                std::printf("    card state %lu, PTS to request: Fl %u Dl %u\n",
                            static_cast<unsigned long>(smartcard->ReaderCapabilities.CurrentState), caps.PtsData.Fl,
                            caps.PtsData.Dl);
                // The protocol must be chosen before RdrProgramTiming, which is given nothing but
                // the smart card extension. T=1 wins when the card offers both; a card without T=1
                // gets T=0.
                caps.Protocol.Selected =
                    (caps.Protocol.Supported & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
                status = RdrProgramTiming(smartcard);
                // The four values are read back from the simulated terminal's registers, not from
                // the driver's records, so they show what reached the device over the bus.
                std::printf("  timing for %s programmed: %s (ETU %u, guard %u, waiting %u, block waiting %u)\n",
                            Protocols(caps.Protocol.Selected).c_str(), Verdict(status), terminal->Register(1),
                            terminal->Register(3), terminal->Register(5), terminal->Register(11));
            }
        }
        // Runs after a failed power-on or a rejected answer too, so each run that found a card
        // ends by switching it off.
        std::printf("  card power-off: %s\n", Verdict(RdrCommand(link, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr)));
    }
    std::printf("  virtual time used: %.3f ms\n", ElapsedMs());
    if (options.trace) std::printf("wire trace:\n%s", usbbus::FormatTrace(reader->Trace(true)).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options)) return 2;
    return Run(options);
}
