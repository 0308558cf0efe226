// Hex text as users type it and as the program prints it, and printf-style text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallixctl {

// Bytes from hex text: pairs of digits, with or without spaces, colons or commas between
// bytes ("00A4 0400", "00 a4 04 00", "00:A4"). A "0x" before a group is allowed. Nothing is
// returned, and `error` says why, when a digit is not hex or a byte is cut in half.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text, std::string* error = nullptr);

// "00 A4 04 00": upper case, one space between bytes.
std::string FormatHex(std::span<const uint8_t> bytes);

// Printable ASCII of the bytes, '.' for the others.
std::string Printable(std::span<const uint8_t> bytes);

// A number in decimal or, with "0x", in hex; nothing when it is not one or does not fit.
std::optional<uint64_t> ParseNumber(std::string_view text);

// printf into a string (up to 255 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tallixctl
