// The smallest real thing the stack shows end to end: a simulated Tallix terminal is plugged
// into the USB bus stand-in, a reader device attaches over it, and the driver's reader link
// configures the USB device, resets the terminal, reads its firmware version and card status,
// powers the card on, hands the answer-to-reset to the smart card library and programs the
// terminal's card timing. Everything runs on the virtual clock unless --real-clock is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "ntos/machine.h"
#include "reader_stack.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "usb_bus.h"

namespace {

struct Options {
    std::string card = "t1-jcop";
    bool trace = false;
    bool realClock = false;
};

void Usage()
{
    std::printf("usage: tallix_demo [--card PRESET|none] [--trace] [--real-clock] [--list-cards]\n");
}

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
    if (options.card != "none") {
        for (const sim::AtrPreset& preset : sim::AtrPresets()) {
            if (preset.name == options.card) return true;
        }
        std::fprintf(stderr, "unknown card '%s' (see --list-cards)\n", options.card.c_str());
        return false;
    }
    return true;
}

const char* Verdict(NTSTATUS status) { return NT_SUCCESS(status) ? "ok" : NtStatusName(status); }

std::string Protocols(ULONG mask)
{
    std::string text;
    if (mask & SCARD_PROTOCOL_T0) text += "T=0";
    if (mask & SCARD_PROTOCOL_T1) text += text.empty() ? "T=1" : " T=1";
    return text.empty() ? "none" : text;
}

double ElapsedMs() { return double(ntos::ElapsedSinceBoot()) / double(ntos::kTicksPerMillisecond); }

int Run(const Options& options)
{
    ntos::MachineOptions machineOptions;
    machineOptions.clock = options.realClock ? ntos::ClockMode::Real : ntos::ClockMode::Virtual;
    ntos::Machine machine(machineOptions);
    int exitCode = 0;
    {
        usbbus::Bus bus;
        auto terminal = sim::Terminal::Create();
        std::shared_ptr<sim::ProtocolCard> card;
        if (options.card != "none") {
            card = std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(options.card));
            terminal->InsertCard(card);
        }
        PDEVICE_OBJECT pdo = bus.Plug(terminal);
        {
            tallix_host::ReaderStack reader(
                pdo, {.configure = false, .initializeLibrary = true, .onFailure = tallix_host::ExitOnFailure});
            READER_EXTENSION* link = reader.Reader();
            SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
            std::printf("Tallix USB Device on the simulated terminal (%s clock)\n",
                        options.realClock ? "real" : "virtual");

            NTSTATUS status = reader.Configure();
            std::printf("  USB configuration selected: %s\n", Verdict(status));
            if (!NT_SUCCESS(status)) return 1;
            PUSBD_INTERFACE_INFORMATION interface = reader.Extension()->InterfaceInformation;
            std::printf("  interface 0: %lu pipes, bulk IN endpoint 0x%02X, bulk OUT endpoint 0x%02X\n",
                        static_cast<unsigned long>(interface->NumberOfPipes), interface->Pipes[0].EndpointAddress,
                        interface->Pipes[1].EndpointAddress);

            NTSTATUS standby = RdrSetActive(link, RDR_POWER_DOWN);
            NTSTATUS active = RdrSetActive(link, RDR_POWER_UP);
            std::printf("  terminal reset (0x85, 0x84): %s, %s\n", Verdict(standby), Verdict(active));
            status = RdrGetFirmwareVersion(link);
            std::printf("  firmware version: %u.%02u (%s)\n", link->FirmwareMajor, link->FirmwareMinor,
                        Verdict(status));

            UCHAR cardStatus = 0;
            status = RdrReadRegister(link, RDR_CMD_CARD_STATUS, 1, &cardStatus);
            bool present = NT_SUCCESS(status) && (cardStatus & 1) != 0;
            std::printf("  card status 0x%02X: %s\n", cardStatus, present ? "a card is in the slot" : "no card in the slot");
            smartcard->ReaderCapabilities.CurrentState = present ? SCARD_PRESENT : SCARD_ABSENT;

            if (present) {
                UCHAR powerOn[2] = {2, 0x20};
                UCHAR atr[64] = {};
                ULONG atrLength = sizeof atr;
                RdrCommand(link, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr);
                status = RdrCommand(link, RDR_CMD_CARD_POWER_ON, sizeof powerOn, powerOn, atr, &atrLength);
                if (!NT_SUCCESS(status)) atrLength = 0;
                std::printf("  card power-on: %s, answer-to-reset of %lu bytes at %.3f ms\n", Verdict(status),
                            static_cast<unsigned long>(atrLength), ElapsedMs());
                if (NT_SUCCESS(status) && atrLength >= 2) {
                    std::printf("    %s\n", usbbus::Hex({atr, atrLength}).c_str());
                    memcpy(smartcard->CardCapabilities.ATR.Buffer, atr, atrLength);
                    smartcard->CardCapabilities.ATR.Length = static_cast<UCHAR>(atrLength);
                    status = SmartcardUpdateCardCapabilities(smartcard);
                    SCARD_CARD_CAPABILITIES& caps = smartcard->CardCapabilities;
                    std::printf("  smart card library: %s\n", Verdict(status));
                    if (NT_SUCCESS(status)) {
                        std::printf("    convention %s, protocols offered: %s, Fl %u Dl %u, N %u\n",
                                    caps.InversConvention ? "inverse" : "direct",
                                    Protocols(caps.Protocol.Supported).c_str(), caps.Fl, caps.Dl, caps.N);
                        if (caps.Protocol.Supported & SCARD_PROTOCOL_T0) {
                            std::printf("    T=0: WI %u, WT %lu us\n", caps.T0.WI, static_cast<unsigned long>(caps.T0.WT));
                        }
                        if (caps.Protocol.Supported & SCARD_PROTOCOL_T1) {
                            std::printf("    T=1: IFSC %u, BWI %u, CWI %u, %s, BWT %lu us, CWT %lu us\n", caps.T1.IFSC,
                                        caps.T1.BWI, caps.T1.CWI, (caps.T1.EDC & 1) ? "CRC" : "LRC",
                                        static_cast<unsigned long>(caps.T1.BWT), static_cast<unsigned long>(caps.T1.CWT));
                        }
                        std::printf("    card state %lu, PTS to request: Fl %u Dl %u\n",
                                    static_cast<unsigned long>(smartcard->ReaderCapabilities.CurrentState),
                                    caps.PtsData.Fl, caps.PtsData.Dl);
                        caps.Protocol.Selected = (caps.Protocol.Supported & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1
                                                                                            : SCARD_PROTOCOL_T0;
                        status = RdrProgramTiming(smartcard);
                        std::printf("  timing for %s programmed: %s (ETU %u, guard %u, waiting %u, block waiting %u)\n",
                                    Protocols(caps.Protocol.Selected).c_str(), Verdict(status), terminal->Register(1),
                                    terminal->Register(3), terminal->Register(5), terminal->Register(11));
                    }
                }
                std::printf("  card power-off: %s\n",
                            Verdict(RdrCommand(link, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr)));
            }
            std::printf("  virtual time used: %.3f ms\n", ElapsedMs());
            if (options.trace) std::printf("wire trace:\n%s", usbbus::FormatTrace(bus.Trace(pdo)).c_str());
        }
        bus.Remove(pdo);
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options)) return 2;
    return Run(options);
}
