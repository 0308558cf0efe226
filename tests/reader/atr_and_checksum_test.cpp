// The pure helpers of the reader link: the answer-to-reset length rule, the XOR check byte and
// the map from the terminal's status bytes to NTSTATUS, each the loaded driver's own (the image's
// when TALLIX_DRIVER_IMAGE names one).

#include <gtest/gtest.h>

#include <vector>

#include "reader/reader.h"
#include "support/driver_symbols.h"

namespace {

struct AtrCase {
    const char* name;
    std::vector<UCHAR> atr;
    ULONG completeAt;  // the shortest prefix that counts as a whole answer-to-reset
};

std::vector<UCHAR> Concat(std::vector<UCHAR> head, size_t fillCount, UCHAR fill, std::vector<UCHAR> tail)
{
    head.insert(head.end(), fillCount, fill);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const AtrCase kAtrCases[] = {
    // T0 6E: TB1, TC1 and 14 historical bytes, no TD1 so no TCK.
    {"T0CardWithoutTck",
     {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00},
     18},
    // TD1 names T=0 and chains to TD2, which names T=1: a TCK follows the 15 historical bytes.
    {"ChainEndingInT1CountsTck", Concat({0x3B, 0x8F, 0x80, 0x01}, 15, 0x41, {0x5A}), 20},
    // TB1, TC1, TD1 (T=1) then TD2 (T=1) with TA3 and TB3, no historical bytes, and the TCK.
    {"T1CardWithTck", {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x2A}, 9},
    // TD1 names T=1 and TD2 = 00 names T=0: T=1 was offered, so the TCK belongs to the answer.
    {"AnyTdNamingT1CountsTck", {0x3B, 0x81, 0x81, 0x00, 0x55, 0x55}, 6},
    {"BareTsAndT0", {0x3B, 0x00}, 2},
    {"HistoricalBytesOnly", {0x3B, 0x03, 0x01, 0x02, 0x03}, 5},
    // TA1 TB1 TC1 TD1 all present, TD1 = 0x00 ends the chain on T=0.
    {"AllFirstGroupBytes", {0x3B, 0xF1, 0x11, 0x22, 0x33, 0x00, 0x99}, 7},
};

class AtrCompleteTest : public testing::TestWithParam<AtrCase> {};

TEST_P(AtrCompleteTest, CompleteExactlyFromItsLength)
{
    const AtrCase& c = GetParam();
    tallix_test::LoadedDriver driver;
    const auto isAtrComplete = DRIVER_ROUTINE(driver.Symbols(), RdrIsAtrComplete);
    ASSERT_EQ(c.atr.size(), c.completeAt) << "the case lists exactly the whole answer-to-reset";
    // Pad with bytes that would extend the chain if they were misread as interface bytes.
    std::vector<UCHAR> buffer = c.atr;
    buffer.resize(c.atr.size() + 8, 0xFF);
    for (ULONG count = 0; count <= buffer.size(); ++count) {
        EXPECT_EQ(isAtrComplete(buffer.data(), count), count >= c.completeAt ? TRUE : FALSE)
            << c.name << " with " << count << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Atrs, AtrCompleteTest, testing::ValuesIn(kAtrCases),
                         [](const testing::TestParamInfo<AtrCase>& info) { return std::string(info.param.name); });

TEST(AtrComplete, NeverReadsPastTheCountGiven)
{
    // A TD chain that keeps asking for more bytes: the rule must look only at the bytes it was
    // given. The heap block is exactly `count` long, so ASan catches any read beyond it by the
    // linked-in driver (an image is not instrumented: against it the answers alone are checked).
    tallix_test::LoadedDriver driver;
    const auto isAtrComplete = DRIVER_ROUTINE(driver.Symbols(), RdrIsAtrComplete);
    for (ULONG count = 0; count <= 6; ++count) {
        std::vector<UCHAR> chain(count, 0x80);  // every byte a TD naming T=0 and another TD
        if (count > 0) chain[0] = 0x3B;
        if (count > 1) chain[1] = 0x80;
        EXPECT_FALSE(isAtrComplete(chain.empty() ? nullptr : chain.data(), count)) << count;
    }
    EXPECT_FALSE(isAtrComplete(nullptr, 5));
}

TEST(Checksum, XorOfTheFirstCountBytes)
{
    tallix_test::LoadedDriver driver;
    const auto checksum = DRIVER_ROUTINE(driver.Symbols(), RdrChecksum);
    const UCHAR bytes[] = {0x1F, 0x40, 0x5F, 0xAA};
    EXPECT_EQ(checksum(bytes, 1), 0x1F);
    EXPECT_EQ(checksum(bytes, 2), 0x5F);
    EXPECT_EQ(checksum(bytes, 3), 0x00);
    EXPECT_EQ(checksum(bytes, 4), 0xAA);
    const UCHAR piece[] = {0x1F, 0x43, 0x01, 0x02, 0x03};
    EXPECT_EQ(checksum(piece, sizeof(piece)), 0x1F ^ 0x43 ^ 0x01 ^ 0x02 ^ 0x03);
}

struct StatusCase {
    UCHAR statusByte;
    NTSTATUS expected;
};

TEST(MapStatus, StatusBytesToPlatformStatus)
{
    tallix_test::LoadedDriver driver;
    const auto mapStatus = DRIVER_ROUTINE(driver.Symbols(), RdrMapStatus);
    const StatusCase cases[] = {
        {0x90, STATUS_SUCCESS},      {0xA0, STATUS_MEDIA_CHANGED}, {0xA1, STATUS_NO_MEDIA},
        {0xA4, STATUS_IO_TIMEOUT},   {0x00, STATUS_UNSUCCESSFUL},  {0x91, STATUS_UNSUCCESSFUL},
        {0xA2, STATUS_UNSUCCESSFUL}, {0xB2, STATUS_UNSUCCESSFUL},  {0xFF, STATUS_UNSUCCESSFUL},
    };
    for (const StatusCase& c : cases) {
        for (UCHAR first : {UCHAR(0xF1), UCHAR(0x00), UCHAR(0x77)}) {  // byte 0 is not examined
            const UCHAR reply[2] = {first, c.statusByte};
            EXPECT_EQ(mapStatus(reply), c.expected) << std::hex << int(c.statusByte) << " after " << int(first);
        }
    }
}

}  // namespace
