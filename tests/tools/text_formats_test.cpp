// The text a user types and reads: hex input, control code and status names, the decoded ATR
// view and scriptor's APDU files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atr_view.h"
#include "hex.h"
#include "names.h"
#include "scriptor.h"
#include "sim/atr.h"
#include "vendor/vendor.h"

namespace {

using tallixctl::ParseHex;
using Bytes = std::vector<uint8_t>;

// A group may hold several bytes and carry its own 0x; blanks, tabs, newlines and colons separate
// groups. Empty text is a valid empty list, not a refusal.
TEST(HexInput, AcceptsTheUsualSpellings)
{
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"00A40400", {0x00, 0xA4, 0x04, 0x00}},
        {"00 a4 04 00", {0x00, 0xA4, 0x04, 0x00}},
        {"00:A4:04:00", {0x00, 0xA4, 0x04, 0x00}},
        {"0x00A4 0x0400", {0x00, 0xA4, 0x04, 0x00}},
        {"  3B\t02\n14 50 ", {0x3B, 0x02, 0x14, 0x50}},
        {"", {}},
    };
    for (const Case& c : cases) {
        auto bytes = ParseHex(c.text);
        // An assertion, since the next line dereferences the result.
        ASSERT_TRUE(bytes.has_value()) << c.text;
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
}

TEST(HexInput, RefusesHalfBytesAndNonHexNamingTheGroup)
{
    // Digits must pair up within the text's groups: the lone 0 in "00 A4 0" is refused. So is a 0x
    // with no digits behind it, unlike empty text, and a dash does not count as a separator.
    for (const char* text : {"00A", "00 A4 0", "00 G4", "0x", "12-34"}) {
        std::string error;
        EXPECT_FALSE(ParseHex(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    ParseHex("00 A4 0Z 00", &error);
    EXPECT_NE(error.find("0Z"), std::string::npos) << error;
}

TEST(Names, ControlCodesByNameShortNameOrNumber)
{
    EXPECT_EQ(tallixctl::ParseControlCode("IOCTL_SMARTCARD_POWER"), 0x310004u);
    // The short name gives the same code as the full one: function 1, so 0x31 << 16 | 1 << 2 =
    // 0x310004.
    EXPECT_EQ(tallixctl::ParseControlCode("power"), 0x310004u);
    EXPECT_EQ(tallixctl::ParseControlCode("reader-info"), 0x312004u);
    EXPECT_EQ(tallixctl::ParseControlCode("ioctl_vendor_keypad_3f"), 0x31220Cu);
    EXPECT_EQ(tallixctl::ParseControlCode("0x312458"), 0x312458u);
    // Without 0x the number is read as decimal: 3219460 is 0x312004, the reader-info code.
    EXPECT_EQ(tallixctl::ParseControlCode("3219460"), 0x312004u);
    EXPECT_FALSE(tallixctl::ParseControlCode("IOCTL_NOTHING").has_value());
    EXPECT_EQ(tallixctl::ControlCodeName(0x312448), "IOCTL_VENDOR_SET_PTS_DL");
    // A code without a name is shown as its hex number, a form ParseControlCode reads as well.
    EXPECT_EQ(tallixctl::ControlCodeName(0x312008), "0x312008");
    // The sixteen vendor codes are SCARD_CTL_CODE(0x801 ... 0x916), each named once.
    size_t vendor = 0;
    // Each table entry must parse back to its own value by both names. Two entries sharing a name
    // but not a value would therefore fail, since a name yields just one code.
    for (const tallixctl::ControlCode& code : tallixctl::ControlCodes()) {
        if (std::string(code.name).rfind("IOCTL_VENDOR_", 0) == 0) ++vendor;
        EXPECT_EQ(tallixctl::ParseControlCode(code.name), code.value) << code.name;
        EXPECT_EQ(tallixctl::ParseControlCode(code.shortName), code.value) << code.shortName;
    }
    EXPECT_EQ(vendor, 16u);
}

// The application's names stay the driver's codes.
TEST(Names, VendorCodesAreTheDriversOwn)
{
    // The macro makes each row from one identifier: #name gives its spelling, unexpanded even if
    // it is itself a macro, and name gives the value from the driver's header. A code changed
    // there but not in the application's table fails here.
    struct Case {
        const char* name;
        ULONG code;
    } cases[] = {
#define TALLIXCTL_CODE(name) {#name, name}
        TALLIXCTL_CODE(IOCTL_VENDOR_READER_INFO), TALLIXCTL_CODE(IOCTL_VENDOR_WRITE_REGISTER),
        TALLIXCTL_CODE(IOCTL_VENDOR_READ_REGISTER), TALLIXCTL_CODE(IOCTL_VENDOR_SEND_CARD_DATA),
        TALLIXCTL_CODE(IOCTL_VENDOR_READ_CARD_DATA), TALLIXCTL_CODE(IOCTL_VENDOR_KEYPAD_3F),
        TALLIXCTL_CODE(IOCTL_VENDOR_KEYPAD_4F), TALLIXCTL_CODE(IOCTL_VENDOR_KEYPAD_5F),
        TALLIXCTL_CODE(IOCTL_VENDOR_PIPE_WRITE), TALLIXCTL_CODE(IOCTL_VENDOR_PIPE_READ),
        TALLIXCTL_CODE(IOCTL_VENDOR_READER_COMMAND), TALLIXCTL_CODE(IOCTL_VENDOR_CARD_EXCHANGE),
        TALLIXCTL_CODE(IOCTL_VENDOR_SET_PTS_DL), TALLIXCTL_CODE(IOCTL_VENDOR_RESERVED),
        TALLIXCTL_CODE(IOCTL_VENDOR_WRITE_DATA_9A), TALLIXCTL_CODE(IOCTL_VENDOR_WRITE_DATA_9B),
#undef TALLIXCTL_CODE
    };
    for (const Case& c : cases) EXPECT_EQ(tallixctl::ParseControlCode(c.name), c.code) << c.name;
}

TEST(Names, StatusesByNameWithOrWithoutPrefixOrByValue)
{
    EXPECT_EQ(tallixctl::ParseStatus("STATUS_SUCCESS"), STATUS_SUCCESS);
    EXPECT_EQ(tallixctl::ParseStatus("io_timeout"), STATUS_IO_TIMEOUT);
    EXPECT_EQ(tallixctl::ParseStatus("NO_MEDIA"), STATUS_NO_MEDIA);
    // A value with the top bit set has to come out as the same negative NTSTATUS that the constant
    // has.
    EXPECT_EQ(tallixctl::ParseStatus("0xC0000001"), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(tallixctl::ParseStatus("STATUS_WHATEVER").has_value());
    EXPECT_EQ(tallixctl::StatusText(STATUS_MEDIA_CHANGED), "STATUS_MEDIA_CHANGED (0x8000001C)");
}

// The decoded view of every preset agrees with the simulator's own reading of its ATR (two
// independent parsers), and the ones below are checked line by line.
TEST(AtrView, AgreesWithTheSimulatorOnEveryPreset)
{
    for (const sim::AtrPreset& preset : sim::AtrPresets()) {
        SCOPED_TRACE(preset.name);
        const tallixctl::AtrView view = tallixctl::DecodeAtr(preset.atr);
        const sim::AtrInfo info = sim::ParseAtr(preset.atr);
        EXPECT_TRUE(view.complete);
        EXPECT_EQ(view.fi, info.fi);
        EXPECT_EQ(view.di, info.di);
        EXPECT_EQ(view.n, info.extraGuardTime);
        // Bit 0 stands for T=0 and bit 1 for T=1. The mask leaves any other bit the view may set
        // out of the comparison.
        EXPECT_EQ(view.protocols & 3u, info.protocols);
        EXPECT_EQ(view.specificMode, info.specificMode);
        EXPECT_EQ(view.historical.size(), info.historicalCount);
        // IFSC, BWI, CWI and the choice of CRC belong to T=1, so they are compared only when the
        // card offers it.
        if (info.protocols & 2) {
            EXPECT_EQ(view.ifsc, info.ifsc);
            EXPECT_EQ(view.bwi, info.bwi);
            EXPECT_EQ(view.cwi, info.cwi);
            EXPECT_EQ(view.crc, info.crc);
        }
        // An ATR that offers T=0 alone carries no check byte, so its correctness is tested only
        // where one is present.
        if (view.tckPresent) {
            EXPECT_TRUE(view.tckCorrect);
        }
    }
}

// Puts the view's lines into one text, so that a test can search for a fragment without knowing
// which line holds it, and can print the whole view on failure.
std::string Joined(const tallixctl::AtrView& view)
{
    std::string text;
    for (const std::string& line : view.lines) text += line + "\n";
    return text;
}

TEST(AtrView, ShowsEachByteWithItsMeaningAndTheWaitingTimes)
{
    const tallixctl::AtrView jcop = tallixctl::DecodeAtr(sim::AtrPresetBytes("t1-jcop"));
    const std::string text = Joined(jcop);
    // The values follow from the nibbles. TA1 13 is Fi 1 and Di 3; TD1 81 names T=1 and announces
    // only TD2; TB3 45 is BWI 4 and CWI 5. BWT is then 2^4 x 960 x 372 = 5713920 cycles plus 11
    // etu, about 1.60 s at 3.58 MHz.
    for (const char* expected : {"TS  3B  direct convention", "TA1 13  Fi 1 (F 372, up to 5.0 MHz), Di 3 (D 4)",
                                 "TD1 81  protocol T=1; TD2 follows", "TA3 FE  T=1 IFSC 254 bytes",
                                 "TB3 45  T=1 BWI 4, CWI 5", "\"JCOPv241\"", "TCK B7  check byte correct",
                                 "protocols offered: T=1 (negotiable)", "CWT 11 + 2^5 = 43 etu", "BWT 1.60 s"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // T=0 alone has no check byte; WI 10 gives 960 x 10 x 372 cycles at 3.58 MHz.
    const std::string t0 = Joined(tallixctl::DecodeAtr(sim::AtrPresetBytes("t0-hist-14")));
    EXPECT_EQ(t0.find("TCK"), std::string::npos) << t0;
    EXPECT_NE(t0.find("T=0 work waiting time: 960 x WI 10 x F = 997.5 ms"), std::string::npos) << t0;
}

TEST(AtrView, ReportsCutShortWrongCheckAndTrailingBytes)
{
    const Bytes jcop = sim::AtrPresetBytes("t1-jcop");
    // This takes away the check byte and the last two historical characters, so the ATR ends
    // before the count it announced.
    Bytes cut(jcop.begin(), jcop.end() - 3);
    tallixctl::AtrView view = tallixctl::DecodeAtr(cut);
    EXPECT_FALSE(view.complete);
    EXPECT_NE(Joined(view).find("incomplete"), std::string::npos);

    Bytes wrong = jcop;
    // Flipping one bit turns B7 into B6. The length still fits, so the byte counts as present but
    // wrong, which is a different report from a missing one.
    wrong.back() ^= 0x01;
    view = tallixctl::DecodeAtr(wrong);
    EXPECT_TRUE(view.tckPresent);
    EXPECT_FALSE(view.tckCorrect);
    EXPECT_NE(Joined(view).find("WRONG"), std::string::npos);

    Bytes longer = jcop;
    // The extra byte lies behind the check byte and is counted as trailing.
    longer.push_back(0x90);
    EXPECT_NE(Joined(tallixctl::DecodeAtr(longer)).find("1 byte(s) after the end"), std::string::npos);

    // Interface bytes announced past the end; TS alone; nothing at all.
    EXPECT_FALSE(tallixctl::DecodeAtr(Bytes{0x3B, 0xF0, 0x13}).complete);
    EXPECT_FALSE(tallixctl::DecodeAtr(Bytes{0x3F}).complete);
    EXPECT_FALSE(tallixctl::DecodeAtr(Bytes{}).complete);
}

TEST(AtrView, ReadsTheSecondTdChainAndSpecificMode)
{
    // TD1 names T=0 and chains to TD2, which names T=1: both offered, TCK counted.
    const tallixctl::AtrView dual = tallixctl::DecodeAtr(sim::AtrPresetBytes("dual-storage"));
    EXPECT_EQ(dual.protocols & 3u, 3u);
    EXPECT_TRUE(dual.tckPresent);
    // TA2 makes the mode specific.
    const tallixctl::AtrView specific = tallixctl::DecodeAtr(sim::WithTck({0x3B, 0x90, 0x11, 0x11, 0x81}));
    // T0 90 announces TA1, TD1 and no historical bytes. TD1 11 names T=1 and announces TA2, and
    // the low nibble of TA2 81 names protocol 1.
    EXPECT_TRUE(specific.specificMode);
    EXPECT_EQ(specific.specificProtocol, 1);
    EXPECT_NE(Joined(specific).find("specific mode: T=1, no negotiation"), std::string::npos) << Joined(specific);
}

TEST(Scriptor, ReadsApdusResetExitAndComments)
{
    std::string error;
    auto lines = tallixctl::ParseScriptor(R"(# select the master file
reset
00 A4 00 00 02 3F 00
00B0000010

exit
00 B0 00 00 00
)",
                                          &error);
    ASSERT_TRUE(lines.has_value()) << error;
    // The four are reset, two APDUs and exit itself; the comment and the blank line leave no
    // entry.
    ASSERT_EQ(lines->size(), 4u) << "nothing after exit";
    EXPECT_EQ((*lines)[0].kind, tallixctl::ScriptorLine::Kind::Reset);
    EXPECT_EQ((*lines)[1].apdu, (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ((*lines)[1].lineNumber, 3u);
    EXPECT_EQ((*lines)[2].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
    EXPECT_EQ((*lines)[3].kind, tallixctl::ScriptorLine::Kind::Exit);

    // A line that is neither a command word nor hex refuses the whole file, even after a readable
    // line.
    EXPECT_FALSE(tallixctl::ParseScriptor("00 A4\nselect the file\n", &error).has_value());
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(Scriptor, PrintsResponsesWithTheirStatusWord)
{
    // The last two bytes are the status word; whatever precedes them is data and is printed but
    // not interpreted.
    EXPECT_EQ(tallixctl::ScriptorResponse(Bytes{0x90, 0x00}), "< 90 00 : Normal processing.");
    // For 61 the second status byte is a count, so 1E is repeated in the text.
    EXPECT_EQ(tallixctl::ScriptorResponse(Bytes{0x01, 0x02, 0x61, 0x1E}),
              "< 01 02 61 1E : Normal processing, 0x1E bytes still available.");
    // For 63 Cx the low nibble holds the tries left: C2 gives 2.
    EXPECT_EQ(tallixctl::ScriptorResponse(Bytes{0x63, 0xC2}), "< 63 C2 : Warning: verification failed, 2 tries left.");
    EXPECT_EQ(tallixctl::ScriptorResponse(Bytes{0x6A, 0x82}), "< 6A 82 : Error: file or application not found.");
    // A single byte cannot hold a status word, so 6F is not taken for the first half of an error.
    EXPECT_EQ(tallixctl::ScriptorResponse(Bytes{0x6F}), "< 6F : no status word");
}

}  // namespace
