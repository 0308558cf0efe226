/*
 * Translates control codes and NTSTATUS values between numbers and names, in both directions.
 * Every control-code lookup walks one static table and takes the first match, either by folded
 * name or by value. Parsing tries names before numbers, and formatting falls back to hex for a
 * code the table lacks. Status names come from the platform's own table macro, so no second list
 * of them is kept here.
 */
#include "names.h"

#include <cctype>
#include <cstdio>

#include "hex.h"
#include "smclib.h"

namespace tallixctl {

namespace {

// Follows the CTL_CODE layout: device type from bit 16, function number from bit 2, and the two
// method bits left at zero. Vendor(0x801) is 0x310000 + 0x2004 = 0x312004.
constexpr uint32_t Vendor(uint32_t function) { return 0x310000 + 4 * function; }

// Folds case and turns dashes into underscores, so "get-attribute" and "Get_Attribute" both become
// "GET_ATTRIBUTE".
std::string Upper(std::string_view text)
{
    std::string upper(text);
    // The cast matters because std::toupper is undefined for negative values other than EOF, which
    // a char above 0x7F can be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : upper) {
        if (c == '-') c = '_';
    }
    return upper;
}

}  // namespace

const std::vector<ControlCode>& ControlCodes()
{
    // Built once, on the first call, and kept until the program ends, so pointers into it stay
    // valid. A second entry with a value already listed would be hidden from lookups by code.
    static const std::vector<ControlCode> codes = {
        {"IOCTL_SMARTCARD_POWER", "power", IOCTL_SMARTCARD_POWER, "card power: 4-byte action (0 down, 1 cold, 2 warm)"},
        {"IOCTL_SMARTCARD_GET_ATTRIBUTE", "get-attribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, "read a reader attribute (4-byte tag)"},
        {"IOCTL_SMARTCARD_SET_ATTRIBUTE", "set-attribute", IOCTL_SMARTCARD_SET_ATTRIBUTE, "write a reader attribute"},
        {"IOCTL_SMARTCARD_CONFISCATE", "confiscate", IOCTL_SMARTCARD_CONFISCATE, "not served by this reader"},
        {"IOCTL_SMARTCARD_TRANSMIT", "transmit", IOCTL_SMARTCARD_TRANSMIT, "an APDU behind an SCARD_IO_REQUEST header"},
        {"IOCTL_SMARTCARD_EJECT", "eject", IOCTL_SMARTCARD_EJECT, "not served by this reader"},
        {"IOCTL_SMARTCARD_SWALLOW", "swallow", IOCTL_SMARTCARD_SWALLOW, "not served by this reader"},
        {"IOCTL_SMARTCARD_IS_PRESENT", "is-present", IOCTL_SMARTCARD_IS_PRESENT, "completes when a card is in"},
        {"IOCTL_SMARTCARD_IS_ABSENT", "is-absent", IOCTL_SMARTCARD_IS_ABSENT, "completes when the card is out"},
        {"IOCTL_SMARTCARD_SET_PROTOCOL", "set-protocol", IOCTL_SMARTCARD_SET_PROTOCOL, "4-byte protocol mask (1 T=0, 2 T=1)"},
        {"IOCTL_SMARTCARD_GET_STATE", "get-state", IOCTL_SMARTCARD_GET_STATE, "the card state (1 absent ... 6 specific)"},
        {"IOCTL_SMARTCARD_GET_LAST_ERROR", "get-last-error", IOCTL_SMARTCARD_GET_LAST_ERROR, "the last error"},
        {"IOCTL_SMARTCARD_GET_PERF_CNTR", "get-perf-cntr", IOCTL_SMARTCARD_GET_PERF_CNTR, "performance counters"},
        {"IOCTL_VENDOR_READER_INFO", "reader-info", Vendor(0x801), "versions and the terminal's identification (20-byte output)"},
        {"IOCTL_VENDOR_WRITE_REGISTER", "write-register", Vendor(0x805), "register, count, bytes"},
        {"IOCTL_VENDOR_READ_REGISTER", "read-register", Vendor(0x806), "register, count"},
        {"IOCTL_VENDOR_SEND_CARD_DATA", "send-card-data", Vendor(0x807), "count, bytes: sent on to the card (0x82)"},
        {"IOCTL_VENDOR_READ_CARD_DATA", "read-card-data", Vendor(0x808), "count: card bytes collected"},
        {"IOCTL_VENDOR_KEYPAD_3F", "keypad-3f", Vendor(0x883), "keypad channel 0x3F (PIN steps 86/87 with a card command)"},
        {"IOCTL_VENDOR_KEYPAD_4F", "keypad-4f", Vendor(0x884), "keypad channel 0x4F (security module)"},
        {"IOCTL_VENDOR_KEYPAD_5F", "keypad-5f", Vendor(0x885), "keypad channel 0x5F (display, memory, identification)"},
        {"IOCTL_VENDOR_PIPE_WRITE", "pipe-write", Vendor(0x904), "raw bytes out on endpoint 1"},
        {"IOCTL_VENDOR_PIPE_READ", "pipe-read", Vendor(0x905), "one raw packet in from endpoint 2"},
        {"IOCTL_VENDOR_READER_COMMAND", "reader-command", Vendor(0x910), "terminal command 0x8D with up to 16 bytes"},
        {"IOCTL_VENDOR_CARD_EXCHANGE", "card-exchange", Vendor(0x911), "bytes run by the terminal's own T=0/T=1"},
        {"IOCTL_VENDOR_SET_PTS_DL", "set-pts-dl", Vendor(0x912), "negotiate with bit-rate factor Dl (1 to 5)"},
        {"IOCTL_VENDOR_RESERVED", "reserved", Vendor(0x914), "reserved; always refused"},
        {"IOCTL_VENDOR_WRITE_DATA_9A", "write-data-9a", Vendor(0x915), "write-data frames 0x9A (display text)"},
        {"IOCTL_VENDOR_WRITE_DATA_9B", "write-data-9b", Vendor(0x916), "write-data frames 0x9B (memory block 0)"},
    };
    return codes;
}

// The result points into the static table: the caller must not free it, and null means the code is
// not listed.
const ControlCode* FindControlCode(uint32_t code)
{
    for (const ControlCode& entry : ControlCodes()) {
        if (entry.value == code) return &entry;
    }
    return nullptr;
}

std::optional<uint32_t> ParseControlCode(std::string_view text)
{
    const std::string upper = Upper(text);
    for (const ControlCode& entry : ControlCodes()) {
        // Only the short name is folded here, so full names in the table must be written in upper
        // case with underscores.
        if (upper == entry.name || upper == Upper(entry.shortName)) return entry.value;
    }
    const std::optional<uint64_t> number = ParseNumber(text);
    // A value wider than 32 bits is refused, not truncated; otherwise 0x100312004 would pass as
    // 0x312004.
    if (number && *number <= 0xFFFFFFFFu) return static_cast<uint32_t>(*number);
    return std::nullopt;
}

std::string ControlCodeName(uint32_t code)
{
    if (const ControlCode* entry = FindControlCode(code)) return entry->name;
    char text[16];
    // Pads to six digits, so 0x42 prints as 0x000042. The widest value takes eight digits, which
    // fits the buffer with the prefix and terminator.
    std::snprintf(text, sizeof text, "0x%06X", code);
    return text;
}

std::optional<NTSTATUS> ParseStatus(std::string_view text)
{
    std::string upper = Upper(text);
    // Lets "success" match STATUS_SUCCESS. Numeric input gets the prefix too, but the number is
    // parsed from the untouched text further down.
    if (upper.rfind("STATUS_", 0) != 0) upper = "STATUS_" + upper;
// The table applies this macro to each of its rows, which expands to a chain of comparisons that
// return at the first equal name.
#define TALLIXCTL_STATUS_BY_NAME(name, value) \
    if (upper == #name) return static_cast<NTSTATUS>(value);
    NTOS_STATUS_TABLE(TALLIXCTL_STATUS_BY_NAME)
#undef TALLIXCTL_STATUS_BY_NAME
    const std::optional<uint64_t> number = ParseNumber(text);
    // Going through uint32_t keeps the bit pattern: 0xC0000001 becomes the negative NTSTATUS with
    // the same bits.
    if (number && *number <= 0xFFFFFFFFu) return static_cast<NTSTATUS>(static_cast<uint32_t>(*number));
    return std::nullopt;
}

std::string StatusText(NTSTATUS status)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s (0x%08X)", NtStatusName(status), static_cast<unsigned>(status));
    return text;
}

}  // namespace tallixctl
