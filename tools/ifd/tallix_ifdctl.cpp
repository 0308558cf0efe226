// tallix-ifdctl: the IFD handler's control client. It reaches the handler inside a running pcscd
// through its control socket to pull a card out of a reader, put one in or type a PIN.
#include <cstdio>
#include <cstring>
#include <string>

#include "ifd.h"
#include "sim/atr.h"

namespace {

void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tallix-ifdctl [--socket PATH] COMMAND\n"
                 "  list                   the terminals of the running pcscd and their cards\n"
                 "  insert SLOT [CARD]     put a card into the terminal (its own card unless CARD names a preset)\n"
                 "  remove SLOT            take the card out of the terminal\n"
                 "  pin SLOT DIGITS        the next PIN entry on the terminal's keypad types DIGITS and Enter\n"
                 "  cancel SLOT            the next PIN entry is cancelled on the keypad\n"
                 "  --list-cards           the card presets a terminal can hold\n"
                 "  --socket PATH          the handler's control socket (default $%s or %s)\n",
                 tallix_ifd::kControlSocketVariable, tallix_ifd::kDefaultControlSocket);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path = tallix_ifd::ControlSocketPath();
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--list-cards") == 0) {
            for (const sim::AtrPreset& preset : sim::AtrPresets()) std::printf("%s\n", preset.name.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--socket") == 0) {
            if (++i == argc) {
                Usage(stderr);
                return 2;
            }
            path = argv[i];
            continue;
        }
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    if (line.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    auto answer = tallix_ifd::ControlRequest(path, line, error);
    if (!answer) {
        std::fprintf(stderr, "tallix-ifdctl: %s (is pcscd running with the Tallix handler?)\n", error.c_str());
        return 1;
    }
    const bool ok = answer->front().rfind("ok", 0) == 0;
    for (size_t i = 0; i < answer->size(); ++i) {
        const std::string& text = (*answer)[i];
        if (i == 0 && ok) {
            if (text.size() > 3) std::printf("%s\n", text.c_str() + 3);
            continue;
        }
        std::fprintf(ok ? stdout : stderr, "%s\n", ok ? text.c_str() : text.c_str() + (i == 0 ? 6 : 0));
    }
    return ok ? 0 : 1;
}
