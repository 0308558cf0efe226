// tallixctl's "pcsc" subcommand: the cards of a running pcscd's Tallix readers, through the IFD
// handler's control socket (the same commands as tallix_ifdctl). tallixctl adds it with
// AddPcscCommand before parsing and, when it was given, runs it with RunPcscCommand:
//
//     tallix_ifd::PcscCommand pcsc;
//     tallix_ifd::AddPcscCommand(app, pcsc);  // the parser writes into pcsc: it outlives the parse
//     app.parse(argc, argv);
//     if (*pcsc.command) return tallix_ifd::RunPcscCommand(pcsc);
//
// It needs CLI11 and links tallix_ifd_objects.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "ifd.h"

namespace tallix_ifd {

// What the parser fills in; it keeps pointers to these members, so the object stays put.
struct PcscCommand {
    PcscCommand() = default;
    PcscCommand(const PcscCommand&) = delete;
    PcscCommand& operator=(const PcscCommand&) = delete;

    CLI::App* command = nullptr;
    std::string socket;
    std::vector<std::string> words;
};

inline void AddPcscCommand(CLI::App& app, PcscCommand& pcsc)
{
    pcsc.socket = ControlSocketPath();
    pcsc.command = app.add_subcommand(
        "pcsc", "cards of the Tallix readers in a running pcscd: list, insert SLOT [CARD], remove SLOT, "
                "pin SLOT DIGITS, cancel SLOT, fault SLOT KIND [N...], unplug SLOT, replug SLOT");
    pcsc.command->add_option("--socket", pcsc.socket, "the IFD handler's control socket")
        ->default_str(ControlSocketPath());
    pcsc.command->add_option("command", pcsc.words,
                             "list | insert SLOT [CARD] | remove SLOT | pin SLOT DIGITS | cancel SLOT | "
                             "fault SLOT KIND [N...] | unplug SLOT | replug SLOT")
        ->required()
        ->expected(1, 6);
}

inline int RunPcscCommand(const PcscCommand& pcsc)
{
    std::vector<std::string> arguments = {"--socket", pcsc.socket};
    arguments.insert(arguments.end(), pcsc.words.begin(), pcsc.words.end());
    return RunControlClient(arguments, stdout, stderr);
}

}  // namespace tallix_ifd
