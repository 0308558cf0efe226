// Control codes of SCardControl: the vendor codes in both forms, the part 10 feature list, and
// the PIN verify structures the terminal's keypad can and cannot serve.
#include <gtest/gtest.h>

#include <cstring>

#include "ifd.h"
#include "vendor/vendor.h"

namespace {

using tallix_ifd::DriverVendorCode;
using tallix_ifd::KeypadVerifyInput;

// The handler keeps its own table of the terminal's codes (it cannot include the driver's header
// beside pcsc-lite's); each entry must stay the driver's code under the driver's name.
TEST(VendorCodes, BothFormsReachTheDriversValue)
{
    struct Case {
        const char* name;
        uint32_t code;
    } cases[] = {
#define TALLIX_IFD_CODE(name) {#name, name}
        TALLIX_IFD_CODE(IOCTL_VENDOR_READER_INFO), TALLIX_IFD_CODE(IOCTL_VENDOR_WRITE_REGISTER),
        TALLIX_IFD_CODE(IOCTL_VENDOR_READ_REGISTER), TALLIX_IFD_CODE(IOCTL_VENDOR_SEND_CARD_DATA),
        TALLIX_IFD_CODE(IOCTL_VENDOR_READ_CARD_DATA), TALLIX_IFD_CODE(IOCTL_VENDOR_KEYPAD_3F),
        TALLIX_IFD_CODE(IOCTL_VENDOR_KEYPAD_4F), TALLIX_IFD_CODE(IOCTL_VENDOR_KEYPAD_5F),
        TALLIX_IFD_CODE(IOCTL_VENDOR_PIPE_WRITE), TALLIX_IFD_CODE(IOCTL_VENDOR_PIPE_READ),
        TALLIX_IFD_CODE(IOCTL_VENDOR_READER_COMMAND), TALLIX_IFD_CODE(IOCTL_VENDOR_CARD_EXCHANGE),
        TALLIX_IFD_CODE(IOCTL_VENDOR_SET_PTS_DL), TALLIX_IFD_CODE(IOCTL_VENDOR_RESERVED),
        TALLIX_IFD_CODE(IOCTL_VENDOR_WRITE_DATA_9A), TALLIX_IFD_CODE(IOCTL_VENDOR_WRITE_DATA_9B),
#undef TALLIX_IFD_CODE
    };
    for (const Case& c : cases) {
        // pcsc-lite's SCARD_CTL_CODE(n) names the same function n as the driver's code.
        const uint32_t pcscLite = 0x42000000 + ((c.code >> 2) & 0xFFF);
        EXPECT_EQ(DriverVendorCode(c.code), std::optional<uint32_t>(c.code)) << c.name;
        EXPECT_EQ(DriverVendorCode(pcscLite), std::optional<uint32_t>(c.code)) << c.name;
        EXPECT_STREQ(tallix_ifd::VendorCodeName(c.code), c.name);
    }
    EXPECT_EQ(tallix_ifd::kVendorReaderInfo, uint32_t{IOCTL_VENDOR_READER_INFO});
    EXPECT_EQ(tallix_ifd::kVendorKeypad3F, uint32_t{IOCTL_VENDOR_KEYPAD_3F});
    EXPECT_EQ(tallix_ifd::kVendorSetPtsDl, uint32_t{IOCTL_VENDOR_SET_PTS_DL});
    // Codes of the same family that are not the terminal's.
    for (uint32_t other : {0x312008u, 0x310004u, 0x42000802u, 0x42000D48u, 0x3124E0u, 0u})
        EXPECT_FALSE(DriverVendorCode(other).has_value()) << std::hex << other;
}

TEST(Features, TheListNamesEachFeatureWithItsCode)
{
    EXPECT_EQ(tallix_ifd::FeatureRequestCode(), 0x42000D48u);  // SCARD_CTL_CODE(3400)
    auto tlv = [](uint8_t tag, uint32_t code) {
        return std::vector<uint8_t>{tag, 4, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    };
    std::vector<uint8_t> expected = tlv(0x06, 0x42000D4E);  // FEATURE_VERIFY_PIN_DIRECT
    for (auto more : {tlv(0x0A, 0x42000D52), tlv(0x12, 0x42000D5A)}) expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(tallix_ifd::FeatureList(), expected);
    for (uint32_t code : {tallix_ifd::VerifyPinDirectCode(), tallix_ifd::PinPropertiesCode(), tallix_ifd::TlvPropertiesCode()})
        EXPECT_FALSE(DriverVendorCode(code).has_value()) << std::hex << code;
    // wLcdLayout 0 (no display for prompts), validation by the Enter key, the terminal's own time.
    EXPECT_EQ(tallix_ifd::PinProperties(), (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x00}));
}

TEST(Features, TlvPropertiesGiveThePinSizesFirmwareAndApduSize)
{
    const std::vector<uint8_t> firmware = {'T', 'a', 'l', 'l', 'i', 'x', ' ', '4', '.', '0', '9'};
    std::vector<uint8_t> expected = {1, 2, 0x00, 0x00, 2, 1, 0x02, 3, 1, 0x00, 6, 1, 4, 7, 1, 12, 8, 11};
    expected.insert(expected.end(), firmware.begin(), firmware.end());
    expected.insert(expected.end(), {10, 4, 0, 0, 0, 0});
    EXPECT_EQ(tallix_ifd::TlvProperties(4, 9), expected);
}

// A PIN_VERIFY_STRUCTURE: 19 bytes of header, then the VERIFY command.
std::vector<uint8_t> Structure(uint8_t format, uint8_t block, uint8_t lengthFormat, std::vector<uint8_t> field,
                               uint8_t mostDigits = 8)
{
    std::vector<uint8_t> apdu = {0x00, 0x20, 0x00, 0x80, static_cast<uint8_t>(field.size())};
    apdu.insert(apdu.end(), field.begin(), field.end());
    std::vector<uint8_t> s = {30, 10, format, block, lengthFormat, mostDigits, 4, 2, 1, 0x09, 0x04, 0, 0, 0, 0};
    const uint32_t length = static_cast<uint32_t>(apdu.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(length >> (8 * i)));
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

const std::vector<uint8_t> kFiller8(8, 0xFF);
const std::vector<uint8_t> kFormat2 = {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(PinVerify, AsciiAndFormat2BecomeTheCardBoundKeypadCommand)
{
    std::string why;
    // ASCII digits from the start of an 8-byte 0xFF field: row 0x86, 8 digits at most.
    EXPECT_EQ(KeypadVerifyInput(Structure(0x02, 0x08, 0x00, kFiller8), why),
              (std::vector<uint8_t>{0x86, 8, 5, 0x00, 0x20, 0x00, 0x80, 8}));
    // The same with the position counted in bytes (bit 7), and up to 12 digits (the terminal's 0).
    EXPECT_EQ(KeypadVerifyInput(Structure(0x82, 0x08, 0x00, kFiller8, 12), why),
              (std::vector<uint8_t>{0x86, 0, 5, 0x00, 0x20, 0x00, 0x80, 8}));
    // ISO 9564 format 2: BCD from byte 1, the length in the low half of byte 0: row 0x87.
    EXPECT_EQ(KeypadVerifyInput(Structure(0x89, 0x47, 0x04, kFormat2), why),
              (std::vector<uint8_t>{0x87, 8, 5, 0x00, 0x20, 0x00, 0x80, 8}));
    EXPECT_EQ(KeypadVerifyInput(Structure(0x41, 0x47, 0x04, kFormat2), why).value_or(std::vector<uint8_t>{}).at(0),
              0x87);  // position 8 counted in bits
}

TEST(PinVerify, LayoutsTheTerminalCannotProduceAreRefused)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> structure;
    };
    std::vector<uint8_t> badLength = Structure(0x02, 0x08, 0x00, kFiller8);
    badLength[15] = 0xFF;  // ulDataLength past the bytes given
    std::vector<uint8_t> hugeLength = Structure(0x02, 0x08, 0x00, kFiller8);
    hugeLength[18] = 0x80;
    std::vector<uint8_t> badLc = Structure(0x02, 0x08, 0x00, kFiller8);
    badLc[19 + 4] = 9;  // Lc beyond the field
    const Case cases[] = {
        {"no header", std::vector<uint8_t>(18, 0)},
        {"header only", std::vector<uint8_t>(19, 0)},
        {"ulDataLength too long", badLength},
        {"ulDataLength huge", hugeLength},
        {"Lc beyond the field", badLc},
        {"Lc 0", Structure(0x02, 0x08, 0x00, {})},
        {"right-justified", Structure(0x06, 0x08, 0x00, kFiller8)},
        {"binary digits", Structure(0x00, 0x08, 0x00, kFiller8)},
        {"ASCII at byte 1", Structure(0x8A, 0x08, 0x00, kFiller8)},
        {"ASCII with a length field", Structure(0x02, 0x48, 0x00, kFiller8)},
        {"ASCII padded with zeros", Structure(0x02, 0x08, 0x00, std::vector<uint8_t>(8, 0x00))},
        {"format 2 of 7 bytes", Structure(0x89, 0x47, 0x04, {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"format 2 without control nibble", Structure(0x89, 0x47, 0x04, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"format 2, length elsewhere", Structure(0x89, 0x47, 0x00, kFormat2)},
        {"format 2, PIN at byte 2", Structure(0x91, 0x47, 0x04, kFormat2)},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(KeypadVerifyInput(c.structure, why).has_value()) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// The layouts applications send that the terminal cannot serve are refused with what is wrong
// with them, so the log says what to change.
TEST(PinVerify, EachRefusalNamesWhatTheTerminalCannotDo)
{
    const struct {
        const char* what;
        std::vector<uint8_t> structure;
        const char* reason;
    } cases[] = {
        // pyscard's pinpad sample: ASCII digits into a field of '0' characters.
        {"ASCII padded with 0x30", Structure(0x82, 0x08, 0x00, std::vector<uint8_t>(8, 0x30)),
         "the PIN field is filled with 0x30, where the terminal fills with 0xFF only"},
        {"plain BCD", Structure(0x81, 0x08, 0x00, kFiller8), "BCD without the format 2 control nibble"},
        {"binary", Structure(0x80, 0x08, 0x00, kFiller8), "the PIN is binary"},
        {"right-justified", Structure(0x86, 0x08, 0x00, kFiller8), "right-justified"},
        {"format 2, length elsewhere", Structure(0x89, 0x47, 0x00, kFormat2), "other than a format 2 block does"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(KeypadVerifyInput(c.structure, why).has_value()) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find("ISO 9564 format 2"), std::string::npos) << c.what << ": says what the terminal does";
    }
}

}  // namespace
