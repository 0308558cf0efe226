/*
 * Turns typed hex and number text into values, and bytes back into printable text. ParseHex splits
 * its input into groups at separators and reads each group two digits at a time through HexDigit,
 * while ParseNumber leaves the digits to std::from_chars. Both refuse the whole text at the first
 * bad part rather than return a partial result. The functions share no state.
 */
#include "hex.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "usb_bus.h"

namespace tallixctl {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ','; }

}  // namespace

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text, std::string* error)
{
    std::vector<uint8_t> bytes;
    size_t at = 0;
    while (at < text.size()) {
        if (IsSeparator(text[at])) {
            ++at;
            continue;
        }
        // A group of digits up to the next separator; "0x" may lead it.
        size_t end = at;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        std::string_view group = text.substr(at, end - at);
        // The prefix is dropped only when something follows it: "0x00A4" becomes "00A4", while a
        // lone "0x" stays and fails below as not hex.
        if (group.size() > 2 && group[0] == '0' && (group[1] == 'x' || group[1] == 'X')) group.remove_prefix(2);
        if (group.size() % 2 != 0) {
            if (error) *error = "\"" + std::string(text.substr(at, end - at)) + "\" has an odd number of hex digits";
            return std::nullopt;
        }
        for (size_t i = 0; i < group.size(); i += 2) {
            const int high = HexDigit(group[i]);
            const int low = HexDigit(group[i + 1]);
            if (high < 0 || low < 0) {
                if (error) *error = "\"" + std::string(text.substr(at, end - at)) + "\" is not hex";
                return std::nullopt;
            }
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        at = end;
    }
    // Empty text, or separators alone, gives an empty vector and not a failure; callers that need
    // bytes check for that.
    return bytes;
}

std::string FormatHex(std::span<const uint8_t> bytes) { return usbbus::Hex(bytes); }

std::string Format(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts longer output to fit and still ends it with the zero that the conversion to
    // std::string relies on.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string Printable(std::span<const uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (uint8_t byte : bytes) text.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
    return text;
}

std::optional<uint64_t> ParseNumber(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use: "12ab" yields 12 with `end` short of
    // the text, and the comparison refuses it.
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tallixctl
