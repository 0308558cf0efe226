// APDU files in the format of pcsc-tools' scriptor: one command a line in hex, "reset" to reset
// the card, "exit" (or "quit") to stop, '#' comments; and its way of printing an exchange:
//   > 00 A4 04 00 07 A0 00 00 00 03 10 10
//   < 90 00 : Normal processing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallixctl {

struct ScriptorLine {
    enum class Kind { Apdu, Reset, Exit };
    Kind kind = Kind::Apdu;
    std::vector<uint8_t> apdu;
    size_t lineNumber = 0;  // from 1
};

// Every line up to the first "exit". A line that is neither a command nor hex is an error
// naming it, and nothing is returned.
std::optional<std::vector<ScriptorLine>> ParseScriptor(std::string_view text, std::string* error);

// "Normal processing." for 90 00, and so on for the common ISO/IEC 7816-4 status words.
std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2);
// "< 90 00 : Normal processing." for a response (data bytes then SW1 SW2).
std::string ScriptorResponse(std::span<const uint8_t> response);

}  // namespace tallixctl
