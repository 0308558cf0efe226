// Control codes of SCardControl: the driver's vendor codes in either form, and the PC/SC part 10
// feature list with its PIN verify over the terminal's keypad.
#include <reader.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstddef>
#include <cstdio>
#include <string>

#include "ifd.h"

namespace tallix_ifd {

namespace {

struct VendorFunction {
    uint32_t function;
    const char* name;
};

constexpr std::array<VendorFunction, 16> kVendorFunctions{{
    {0x801, "IOCTL_VENDOR_READER_INFO"},
    {0x805, "IOCTL_VENDOR_WRITE_REGISTER"},
    {0x806, "IOCTL_VENDOR_READ_REGISTER"},
    {0x807, "IOCTL_VENDOR_SEND_CARD_DATA"},
    {0x808, "IOCTL_VENDOR_READ_CARD_DATA"},
    {0x883, "IOCTL_VENDOR_KEYPAD_3F"},
    {0x884, "IOCTL_VENDOR_KEYPAD_4F"},
    {0x885, "IOCTL_VENDOR_KEYPAD_5F"},
    {0x904, "IOCTL_VENDOR_PIPE_WRITE"},
    {0x905, "IOCTL_VENDOR_PIPE_READ"},
    {0x910, "IOCTL_VENDOR_READER_COMMAND"},
    {0x911, "IOCTL_VENDOR_CARD_EXCHANGE"},
    {0x912, "IOCTL_VENDOR_SET_PTS_DL"},
    {0x914, "IOCTL_VENDOR_RESERVED"},
    {0x915, "IOCTL_VENDOR_WRITE_DATA_9A"},
    {0x916, "IOCTL_VENDOR_WRITE_DATA_9B"},
}};

// The driver's codes: device type FILE_DEVICE_SMARTCARD, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr uint32_t DriverCode(uint32_t function) { return 0x310000 + 4 * function; }
static_assert(DriverCode(0x801) == kVendorReaderInfo && DriverCode(0x883) == kVendorKeypad3F &&
              DriverCode(0x912) == kVendorSetPtsDl);

// The fixed part of a PIN_VERIFY_STRUCTURE, read by offset: the structure comes from the
// application and its length fields are checked before anything behind them is read.
constexpr size_t kPinVerifyHeader = 19;
static_assert(offsetof(PIN_VERIFY_STRUCTURE, abData) == kPinVerifyHeader);
constexpr size_t kFormatString = 2, kPinBlockString = 3, kPinLengthFormat = 4, kMaxExtraDigit = 5, kDataLength = 15;

constexpr uint8_t kKeypadPinAscii = 0x86;
constexpr uint8_t kKeypadPinFormat2 = 0x87;
constexpr unsigned kTerminalMostDigits = 12;  // the terminal's own limit; 0 in the command means it
constexpr uint8_t kTerminalFewestDigits = 4;  // an Enter before four digits is ignored

bool AllFiller(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
        if (b != 0xFF) return false;
    return true;
}

}  // namespace

std::optional<uint32_t> DriverVendorCode(uint32_t controlCode)
{
    for (const VendorFunction& vendor : kVendorFunctions)
        if (controlCode == DriverCode(vendor.function) || controlCode == SCARD_CTL_CODE(vendor.function))
            return DriverCode(vendor.function);
    return std::nullopt;
}

const char* VendorCodeName(uint32_t driverCode)
{
    for (const VendorFunction& vendor : kVendorFunctions)
        if (driverCode == DriverCode(vendor.function)) return vendor.name;
    return "unknown control code";
}

bool IsRawVendorCode(uint32_t driverCode)
{
    return driverCode != kVendorReaderInfo && driverCode != kVendorSetPtsDl;
}

uint32_t FeatureRequestCode() { return CM_IOCTL_GET_FEATURE_REQUEST; }
uint32_t VerifyPinDirectCode() { return SCARD_CTL_CODE(3400 + FEATURE_VERIFY_PIN_DIRECT); }
uint32_t PinPropertiesCode() { return SCARD_CTL_CODE(3400 + FEATURE_IFD_PIN_PROPERTIES); }
uint32_t TlvPropertiesCode() { return SCARD_CTL_CODE(3400 + FEATURE_GET_TLV_PROPERTIES); }

std::vector<uint8_t> FeatureList()
{
    // A PIN change (FEATURE_MODIFY_PIN_DIRECT) is not offered: the terminal's PIN step takes
    // one PIN into one card command, and a second entry cannot open while a step is open, so
    // the old and the new PIN of one CHANGE REFERENCE DATA cannot both come from the keypad.
    std::vector<uint8_t> list;
    for (auto [feature, code] : {std::pair<uint8_t, uint32_t>{FEATURE_VERIFY_PIN_DIRECT, VerifyPinDirectCode()},
                                 {FEATURE_IFD_PIN_PROPERTIES, PinPropertiesCode()},
                                 {FEATURE_GET_TLV_PROPERTIES, TlvPropertiesCode()}}) {
        // Tag, length 4, the code most significant byte first (part 10 fixes big-endian here).
        list.insert(list.end(), {feature, 4, static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                                 static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
    }
    return list;
}

namespace {

// The PIN properties the handler announces: no display the handler writes a prompt to, the
// entry ends with the Enter key, and the terminal keeps its own entry time (bTimeOut2 0).
constexpr uint16_t kLcdLayout = 0;
constexpr uint8_t kValidationKey = 0x02;

}  // namespace

std::vector<uint8_t> PinProperties()
{
    static_assert(sizeof(PIN_PROPERTIES_STRUCTURE) == 4);
    return {static_cast<uint8_t>(kLcdLayout), static_cast<uint8_t>(kLcdLayout >> 8), kValidationKey, 0};
}

std::vector<uint8_t> TlvProperties(uint8_t firmwareMajor, uint8_t firmwareMinor)
{
    std::vector<uint8_t> list;
    auto add = [&](uint8_t tag, std::vector<uint8_t> value) {
        list.push_back(tag);
        list.push_back(static_cast<uint8_t>(value.size()));
        list.insert(list.end(), value.begin(), value.end());
    };
    // Numbers little-endian, as part 10 gives them here.
    add(PCSCv2_PART10_PROPERTY_wLcdLayout, {static_cast<uint8_t>(kLcdLayout), static_cast<uint8_t>(kLcdLayout >> 8)});
    add(PCSCv2_PART10_PROPERTY_bEntryValidationCondition, {kValidationKey});
    add(PCSCv2_PART10_PROPERTY_bTimeOut2, {0});
    add(PCSCv2_PART10_PROPERTY_bMinPINSize, {kTerminalFewestDigits});
    add(PCSCv2_PART10_PROPERTY_bMaxPINSize, {kTerminalMostDigits});
    char firmware[32];
    int written = std::snprintf(firmware, sizeof firmware, "Tallix %u.%02u", firmwareMajor, firmwareMinor);
    add(PCSCv2_PART10_PROPERTY_sFirmwareID, std::vector<uint8_t>(firmware, firmware + std::max(written, 0)));
    // Short APDUs only (255 bytes of command data, 256 of answer): 0 says no extended APDUs.
    add(PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, {0, 0, 0, 0});
    return list;
}

std::optional<std::vector<uint8_t>> KeypadVerifyInput(std::span<const uint8_t> pinVerify, std::string& why)
{
    if (pinVerify.size() < kPinVerifyHeader) {
        why = "a PIN verify structure holds at least 19 bytes";
        return std::nullopt;
    }
    uint32_t dataLength = uint32_t{pinVerify[kDataLength]} | uint32_t{pinVerify[kDataLength + 1]} << 8 |
                          uint32_t{pinVerify[kDataLength + 2]} << 16 | uint32_t{pinVerify[kDataLength + 3]} << 24;
    std::span<const uint8_t> apdu = pinVerify.subspan(kPinVerifyHeader);
    if (dataLength != apdu.size()) {
        why = "ulDataLength does not match the bytes behind it";
        return std::nullopt;
    }
    // A VERIFY command: CLA INS P1 P2 Lc and Lc bytes of PIN field.
    if (apdu.size() < 6 || apdu[4] == 0 || apdu.size() != 5u + apdu[4]) {
        why = "the command is no header with Lc bytes of PIN field";
        return std::nullopt;
    }
    std::span<const uint8_t> field = apdu.subspan(5);
    const uint8_t format = pinVerify[kFormatString];
    const bool unitsBytes = (format & 0x80) != 0;
    const unsigned position = (format >> 3) & 0x0F;
    const bool rightJustified = (format & 0x04) != 0;
    const unsigned type = format & 0x03;  // 0 binary, 1 BCD, 2 ASCII
    const unsigned lengthBits = pinVerify[kPinBlockString] >> 4;
    const uint8_t lengthFormat = pinVerify[kPinLengthFormat];

    // The terminal writes the digits over the 0xFF bytes of the field, from its start: as ASCII
    // (row 0x86) or as an ISO 9564 format 2 block (row 0x87). Any other layout is refused with
    // what the terminal cannot do about it.
    constexpr const char* kCan = "; the terminal enters ASCII digits from the start of a 0xFF-filled field, "
                                 "or an ISO 9564 format 2 block of 8 bytes";
    uint8_t keypadCommand = 0;
    const bool format2 = type == 1 && field.size() == 8 && (field[0] >> 4) == 2 && lengthBits == 4;
    if (type == 2 && position == 0 && !rightJustified && lengthBits == 0 && AllFiller(field)) {
        keypadCommand = kKeypadPinAscii;  // digits in ASCII from the field's start, 0xFF behind
    } else if (format2 && !rightJustified && ((unitsBytes && position == 1) || (!unitsBytes && position == 8)) &&
               (lengthFormat & 0x1F) == 4 && AllFiller(field.subspan(1))) {
        keypadCommand = kKeypadPinFormat2;  // 2N, then the digits in BCD with F padding
    } else {
        char filler[8];
        std::snprintf(filler, sizeof filler, "0x%02X", field.back());
        if (type == 3)
            why = "bmFormatString names no PIN type (3)";
        else if (rightJustified)
            why = "the PIN is right-justified in its field";
        else if (type == 2 && !AllFiller(field))
            why = std::string("the PIN field is filled with ") + filler + ", where the terminal fills with 0xFF only";
        else if (type == 2)
            why = "the ASCII PIN does not start at the field's first byte, or its length is inserted";
        else if (type == 1 && format2)
            why = "this format 2 block places the PIN or its length other than a format 2 block does";
        else if (type == 1)
            why = "the PIN is BCD without the format 2 control nibble";
        else
            why = "the PIN is binary";
        why += kCan;
        return std::nullopt;
    }
    unsigned mostDigits = pinVerify[kMaxExtraDigit];  // the low byte of wPINMaxExtraDigit
    if (mostDigits == 0 || mostDigits >= kTerminalMostDigits) mostDigits = 0;
    // The card command: its header, whose last byte (Lc) also tells the terminal how many 0xFF
    // bytes to append for the PIN to land in.
    return std::vector<uint8_t>{keypadCommand, static_cast<uint8_t>(mostDigits), 5, apdu[0], apdu[1], apdu[2], apdu[3],
                                apdu[4]};
}

}  // namespace tallix_ifd
