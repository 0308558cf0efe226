/*
 * Parses a text of card commands into steps and formats card replies for display. ParseScriptor
 * splits the text at newlines and turns each useful line into a reset, an exit or the bytes of an
 * APDU, giving up at the first line it cannot read. ScriptorResponse prints a reply in hex and
 * hands its last two bytes to StatusWordMeaning for the explanation. Nothing here talks to a card
 * or keeps state between calls.
 */
#include "scriptor.h"

#include <cctype>
#include <cstdio>

#include "hex.h"

namespace tallixctl {

namespace {

// Returns a view into the caller's text without copying. It also strips a trailing carriage
// return, so files with CRLF line ends parse alike.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Only text is lowered, so word must be passed in lower case.
bool SameWord(std::string_view text, std::string_view word)
{
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<ScriptorLine>> ParseScriptor(std::string_view text, std::string* error)
{
    std::vector<ScriptorLine> lines;
    size_t number = 0;
    size_t start = 0;
    // The <= admits a last empty line when the text ends in a newline; it is then skipped. After
    // the final line start is size + 1, which ends the loop: "reset" has size 5 and leaves start
    // at 6.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        // Counted before blank lines and comments are skipped, so the numbers match those in an
        // editor.
        ++number;
        // A '#' starts a comment only at the head of a line; after an APDU it goes to ParseHex
        // with the rest.
        if (line.empty() || line.front() == '#') continue;
        ScriptorLine parsed;
        parsed.lineNumber = number;
        if (SameWord(line, "reset")) {
            parsed.kind = ScriptorLine::Kind::Reset;
        } else if (SameWord(line, "exit") || SameWord(line, "quit")) {
            parsed.kind = ScriptorLine::Kind::Exit;
            // The exit step is stored too, so the caller sees it. Later lines are not parsed, and
            // errors in them go unreported.
            lines.push_back(std::move(parsed));
            break;
        } else {
            std::string why;
            std::optional<std::vector<uint8_t>> bytes = ParseHex(line, &why);
            // An empty result is refused as well, so an Apdu step holds at least one byte.
            if (!bytes || bytes->empty()) {
                if (error) {
                    *error = "line " + std::to_string(number) + ": \"" + std::string(line) +
                             "\" is neither an APDU in hex nor reset/exit" + (why.empty() ? "" : " (" + why + ")");
                }
                return std::nullopt;
            }
            parsed.apdu = std::move(*bytes);
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// SW1 picks the class and SW2 refines it; an SW2 without its own text gets the general wording of
// its class.
std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2)
{
    char text[96];
    const unsigned count = sw2;
    switch (sw1) {
    case 0x90:
        return sw2 == 0 ? "Normal processing." : "Normal processing, with a proprietary qualifier.";
    case 0x61:
        std::snprintf(text, sizeof text, "Normal processing, 0x%02X bytes still available.", count);
        return text;
    case 0x62:
        return sw2 == 0x81 ? "Warning: part of the returned data may be corrupted."
             : sw2 == 0x82 ? "Warning: end of file reached before reading Le bytes."
             : sw2 == 0x83 ? "Warning: selected file invalidated."
                           : "Warning: state of non-volatile memory unchanged.";
    case 0x63:
        // The low half of SW2 holds the tries left: 63 C2 prints 2.
        if ((sw2 & 0xF0) == 0xC0) {
            std::snprintf(text, sizeof text, "Warning: verification failed, %u tries left.", count & 0x0F);
            return text;
        }
        return "Warning: state of non-volatile memory changed.";
    case 0x64:
        return "Error: state of non-volatile memory unchanged.";
    case 0x65:
        return "Error: state of non-volatile memory changed.";
    case 0x67:
        return "Error: wrong length.";
    case 0x68:
        return "Error: functions in CLA not supported.";
    case 0x69:
        // Each inner case returns, default included, so control cannot run on into the next SW1.
        switch (sw2) {
        case 0x82: return "Error: security status not satisfied.";
        case 0x83: return "Error: authentication method blocked.";
        case 0x84: return "Error: reference data not usable.";
        case 0x85: return "Error: conditions of use not satisfied.";
        case 0x86: return "Error: command not allowed (no current EF).";
        default: return "Error: command not allowed.";
        }
    case 0x6A:
        switch (sw2) {
        case 0x80: return "Error: incorrect parameters in the data field.";
        case 0x81: return "Error: function not supported.";
        case 0x82: return "Error: file or application not found.";
        case 0x83: return "Error: record not found.";
        case 0x86: return "Error: incorrect parameters P1-P2.";
        case 0x88: return "Error: referenced data not found.";
        default: return "Error: wrong parameters.";
        }
    case 0x6B:
        return "Error: wrong parameters P1-P2.";
    case 0x6C:
        std::snprintf(text, sizeof text, "Error: wrong length Le, 0x%02X bytes available.", count);
        return text;
    case 0x6D:
        return "Error: instruction code not supported or invalid.";
    case 0x6E:
        return "Error: class not supported.";
    case 0x6F:
        return "Error: no precise diagnosis.";
    default:
        return "Unknown status word.";
    }
}

std::string ScriptorResponse(std::span<const uint8_t> response)
{
    std::string text = "< " + FormatHex(response);
    // The size test also keeps size() - 2 from wrapping around on a short reply. For 6F 10 90 00
    // the meaning is taken from 90 00, though all four bytes are printed.
    if (response.size() >= 2) {
        text += " : " + StatusWordMeaning(response[response.size() - 2], response[response.size() - 1]);
    } else {
        text += " : no status word";
    }
    return text;
}

}  // namespace tallixctl
