// tallixctl: the driver stack in one process, driven from the command line.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "atr_view.h"
#include "hex.h"

int main(int argc, char** argv)
{
    CLI::App app{"tallixctl: the Tallix USB Device driver stack on a simulated terminal"};
    app.require_subcommand(0, 1);
    std::string atrHex;
    CLI::App* decode = app.add_subcommand("decode-atr", "decode an answer-to-reset given in hex, without a card");
    decode->add_option("atr", atrHex, "the ATR bytes, with or without spaces")->required();
    CLI11_PARSE(app, argc, argv);
    if (*decode) {
        std::string error;
        auto bytes = tallixctl::ParseHex(atrHex, &error);
        if (!bytes) {
            std::fprintf(stderr, "tallixctl: %s\n", error.c_str());
            return 2;
        }
        for (const std::string& line : tallixctl::DecodeAtr(*bytes).lines) std::printf("  %s\n", line.c_str());
    }
    return 0;
}
