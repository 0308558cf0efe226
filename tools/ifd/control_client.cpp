// The control socket's command-line client: what tallix_ifdctl runs, and what another program
// may offer as a subcommand of its own.
#include <cstring>

#include "ifd.h"
#include "sim/atr.h"

namespace tallix_ifd {

namespace {

// The caller picks the stream and the exit code: `out` with 0 when help was asked for, `err` with
// 2 when the arguments are incomplete.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tallix-ifdctl [--socket PATH] COMMAND\n"
                 "  list                   the terminals of the running pcscd and their cards\n"
                 "  insert SLOT [CARD]     put a card into the terminal (its own card unless CARD names a preset)\n"
                 "  remove SLOT            take the card out of the terminal\n"
                 "  pin SLOT DIGITS        the next PIN entry on the terminal's keypad types DIGITS and Enter\n"
                 "  cancel SLOT            the next PIN entry is cancelled on the keypad\n"
                 "  fault SLOT KIND [N]... a terminal fault, as a session script arms it: stop-answering,\n"
                 "                         stall, slow MS, short N, count-byte N, wrong-final,\n"
                 "                         remove-card-after N, refuse CHANNEL CODE STATUS; clear ends them\n"
                 "  unplug SLOT            pull the terminal's cable\n"
                 "  replug SLOT            plug an unplugged terminal back in (its card stays in the slot)\n"
                 "  --list-cards           the card presets a terminal can hold\n"
                 "  --socket PATH          the handler's control socket (default $%s or %s)\n",
                 kControlSocketVariable, kDefaultControlSocket);
}

}  // namespace

// Returns 0 for help, the preset list or an "ok" answer, 1 when the request fails or the answer is
// anything else, and 2 for bad usage. Arguments are taken left to right, so --help or --list-cards
// ends the call before the socket is touched, even behind command words.
int RunControlClient(const std::vector<std::string>& arguments, FILE* out, FILE* err)
{
    std::string path = ControlSocketPath();
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            Usage(out);
            return 0;
        }
        if (argument == "--list-cards") {
            for (const sim::AtrPreset& preset : sim::AtrPresets()) std::fprintf(out, "%s\n", preset.name.c_str());
            return 0;
        }
        if (argument == "--socket") {
            // This step moves onto PATH and the loop's own step moves past it, so PATH never joins
            // the command. A repeated --socket replaces the earlier path.
            if (++i == arguments.size()) {
                Usage(err);
                return 2;
            }
            path = arguments[i];
            continue;
        }
        // The server splits the line at blanks again, so "insert" and "0" travel as "insert 0",
        // and one argument "insert 0" means the same.
        if (!line.empty()) line += ' ';
        line += argument;
    }
    if (line.empty()) {
        Usage(err);
        return 2;
    }
    std::string error;
    auto answer = ControlRequest(path, line, error);
    if (!answer) {
        std::fprintf(err, "tallix-ifdctl: %s (is pcscd running with the Tallix handler?)\n", error.c_str());
        return 1;
    }
    // ControlRequest returns either no value or at least one line, so front() has an element here.
    const std::string& first = answer->front();
    if (first.rfind("ok", 0) != 0) {
        std::fprintf(err, "tallix-ifdctl: %s\n", first.rfind("error ", 0) == 0 ? first.c_str() + 6 : first.c_str());
        return 1;
    }
    // Three characters cover "ok" and its space: "ok done" prints "done", a bare "ok" prints
    // nothing.
    if (first.size() > 3) std::fprintf(out, "%s\n", first.c_str() + 3);
    for (size_t i = 1; i < answer->size(); ++i) std::fprintf(out, "%s\n", (*answer)[i].c_str());
    return 0;
}

}  // namespace tallix_ifd
