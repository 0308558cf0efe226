// Names an application uses for the reader's control codes and the platform's status codes, both
// ways: scripts and subcommands take either the name or the number, and every result is printed
// with both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntstatus.h"

namespace tallixctl {

struct ControlCode {
    const char* name;         // "IOCTL_SMARTCARD_POWER"
    const char* shortName;    // "power": what subcommands and scripts may say instead
    uint32_t value;
    const char* description;  // one line for --help
};

// The standard reader requests and the terminal's sixteen vendor codes.
const std::vector<ControlCode>& ControlCodes();
// By full name, short name (either case) or number ("0x312004", "3219460").
std::optional<uint32_t> ParseControlCode(std::string_view text);
// The full name, or the value in hex when the code has none.
std::string ControlCodeName(uint32_t code);
const ControlCode* FindControlCode(uint32_t code);

// By name ("STATUS_SUCCESS", or without the prefix, any case) or by value ("0xC0000001").
std::optional<NTSTATUS> ParseStatus(std::string_view text);
// "STATUS_SUCCESS (0x00000000)".
std::string StatusText(NTSTATUS status);

}  // namespace tallixctl
