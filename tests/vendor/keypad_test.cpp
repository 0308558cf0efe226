// The keypad channels through the vendor codes, on the scripted terminal: each row of the three
// command tables with its length rules, the frames and their XOR, the answer block and the
// failure answer handed back as data, commands longer than one frame, the one repeated read,
// the driver's own rows, and the block read in passes of 59.
#include <gtest/gtest.h>

#include "reader/reader_rig.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

// Turns a row's channel into its request code. Any value other than 0x3F and 0x4F yields the code
// of channel 0x5F, so a mistyped channel in a row would be tested against that table.
ULONG KeypadCode(UCHAR channel)
{
    switch (channel) {
    case 0x3F: return IOCTL_VENDOR_KEYPAD_3F;
    case 0x4F: return IOCTL_VENDOR_KEYPAD_4F;
    default: return IOCTL_VENDOR_KEYPAD_5F;
    }
}

// A counted command: code, parameter, count, then that many data bytes.
Bytes Counted(UCHAR code, size_t dataBytes)
{
    // The count has to fit in one byte, so at most 255 data bytes can be asked for. Counted(0x8F,
    // 5) gives 8F 01 05 and five pattern bytes, 8 bytes in all, which meets the rule of byte 2
    // plus 3.
    return Join({code, 0x01, static_cast<UCHAR>(dataBytes)}, Pattern(dataBytes, 0x40));
}

// One command of a channel's table with the lengths it must keep. The two KeypadRow tests run on
// each row, so a row added to the list below is checked both for its exchange and for its limits.
struct RowCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    UCHAR channel;
    Bytes command;       // a valid input for the row
    ULONG leastOutput;
    // Counts the status byte and the answer bytes behind it. The channel byte and the XOR are not
    // included, which is why the transport is asked for two bytes more. In these rows it equals
    // the least output.
    ULONG answerLength;  // E
    bool counted;        // the input is byte 2 + 3 bytes long
};

// Lists the commands that pass through to the terminal in one exchange. The rows with a course of
// their own are tested apart: 80, 86, C0 and C1 of channel 0x5F here, and the card commands 86 and
// 87 of channel 0x3F in their own tests.
std::vector<RowCase> ExchangedRows()
{
    std::vector<RowCase> rows;
    // A plain row takes exactly three bytes of input. The third is not a count, so the 02 used
    // here does not ask for two more bytes.
    auto plain = [&](const char* name, UCHAR channel, UCHAR code, ULONG output, ULONG e) {
        rows.push_back({name, channel, {code, 0x01, 0x02}, output, e, false});
    };
    // A counted row gets five data bytes, hence 8 bytes of input, short enough to go out in a
    // single frame.
    auto counted = [&](const char* name, UCHAR channel, UCHAR code, ULONG output, ULONG e) {
        rows.push_back({name, channel, Counted(code, 5), output, e, true});
    };
    plain("C5F_84", 0x5F, 0x84, 2, 2);
    plain("C5F_85", 0x5F, 0x85, 3, 3);
    plain("C5F_89", 0x5F, 0x89, 20, 20);
    plain("C5F_8A", 0x5F, 0x8A, 2, 2);
    plain("C5F_8B", 0x5F, 0x8B, 3, 3);
    counted("C5F_8F", 0x5F, 0x8F, 2, 2);
    plain("C4F_84", 0x4F, 0x84, 2, 2);
    plain("C4F_85", 0x4F, 0x85, 2, 2);
    plain("C4F_86", 0x4F, 0x86, 2, 2);
    counted("C4F_87", 0x4F, 0x87, 20, 20);
    counted("C4F_88", 0x4F, 0x88, 10, 10);
    plain("C4F_89", 0x4F, 0x89, 3, 3);
    plain("C4F_8A", 0x4F, 0x8A, 3, 3);
    plain("C4F_8B", 0x4F, 0x8B, 3, 3);
    counted("C4F_8C", 0x4F, 0x8C, 2, 2);
    counted("C4F_8D", 0x4F, 0x8D, 2, 2);
    counted("C4F_8E", 0x4F, 0x8E, 2, 2);
    counted("C4F_8F", 0x4F, 0x8F, 2, 2);
    plain("C3F_84", 0x3F, 0x84, 2, 2);
    plain("C3F_85", 0x3F, 0x85, 2, 2);
    plain("C3F_89", 0x3F, 0x89, 2, 2);
    plain("C3F_8A", 0x3F, 0x8A, 3, 3);
    plain("C3F_8B", 0x3F, 0x8B, 3, 3);
    plain("C3F_8D", 0x3F, 0x8D, 2, 2);
    plain("C3F_8E", 0x3F, 0x8E, 2, 2);
    return rows;
}

class KeypadRow : public testing::TestWithParam<RowCase> {};

// The whole input goes out in one frame with its XOR, the answer is read as E + 2 bytes, and the
// caller receives the status byte and the E - 1 answer bytes, exactly E in an output of exactly
// the row's least length.
TEST_P(KeypadRow, ExchangedWithItsAnswerLength)
{
    const RowCase& row = GetParam();
    const Bytes answerBytes = Pattern(row.answerLength - 1, 0xA0);
    VendorReader reader(KeypadLine(row.channel, row.command, KeypadAnswer(row.channel, 0x90, answerBytes)));
    // A count of kept card bytes is planted here so that the last check can see the exchange clear
    // it.
    reader.Reader()->ResidualCount = 4;
    const RequestResult result = reader.Send(KeypadCode(row.channel), row.command, row.leastOutput);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << NtStatusName(result.status);
    EXPECT_EQ(result.output, Join({0x90}, answerBytes));
    // For a row with E = 20 the driver asks for 22 bytes: the channel byte, the 20 that are
    // delivered, and the XOR.
    EXPECT_EQ(reader.ReadSizes(), std::vector<uint32_t>{row.answerLength + 2});
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u) << "a keypad exchange drops the card bytes kept";
}

// An output one byte short of the row's, and an input one byte short or long of its rule: each
// refused before anything is sent.
TEST_P(KeypadRow, LengthRulesRefusedBeforeTheWire)
{
    const RowCase& row = GetParam();
    VendorReader reader("");
    // A counted row of 8 bytes becomes 7 or 9 while its byte 2 still says 5, and a plain row of 3
    // becomes 2 or 4. Both kinds of row demand the exact length, so neither a missing nor a
    // surplus byte is tolerated.
    Bytes shorter(row.command.begin(), row.command.end() - 1);
    Bytes longer = Join(row.command, {0x00});
    const ULONG code = KeypadCode(row.channel);
    // The smallest row needs 2 bytes, so this still offers at least one byte and tests the row's
    // own limit, not the rule against an empty output.
    EXPECT_EQ(reader.Send(code, row.command, row.leastOutput - 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reader.Send(code, shorter, row.leastOutput).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reader.Send(code, longer, row.leastOutput).status, STATUS_INVALID_PARAMETER);
    if (row.counted) {
        // A counted command shorter than its count byte: byte 2 is never taken on trust.
        EXPECT_EQ(reader.Send(code, {row.command[0], 0x01}, row.leastOutput).status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(reader.Trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, KeypadRow, testing::ValuesIn(ExchangedRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeypadTables, CommandsNotInATableAreRefusedUnsent)
{
    VendorReader reader("");
    // Some of these codes exist on another channel: 80 is a row of 0x5F, and 88 and 8C are rows of
    // 0x4F. Refusing them here shows that each channel is looked up in its own table.
    const std::vector<std::pair<UCHAR, UCHAR>> unknown = {{0x5F, 0x81}, {0x5F, 0x88}, {0x5F, 0x90}, {0x4F, 0x80},
                                                          {0x4F, 0x90}, {0x3F, 0x88}, {0x3F, 0x8C}, {0x3F, 0x80}};
    for (const auto& [channel, code] : unknown) {
        SCOPED_TRACE(Hex({channel, code}));
        const RequestResult result = reader.Send(KeypadCode(channel), {code, 0x00, 0x00}, 64);
        // An unknown command has a status of its own, apart from the STATUS_INVALID_PARAMETER of a
        // known command with a wrong length. The input has the plain three-byte form and the
        // output is ample, so just the lookup can refuse it.
        EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(KeypadTables, EmptyInputOrOutputIsRefused)
{
    VendorReader reader("");
    // Without an input byte there is no command to look up, and the status is that of a length
    // error, not that of an unknown command. The other two requests are valid apart from their
    // empty output.
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_5F, {}, 20).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_4F, {0x84, 0x00, 0x00}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_3F, {0x84, 0x00, 0x00}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// What an answer becomes

struct AnswerCase {
    const char* name;
    // Written as script text, not as bytes, so that a case can also script a transfer that brings
    // no bytes at all.
    std::string reply;  // the answer read for 5F 89 00 00 (E 20, 22 bytes asked)
    Bytes delivered;
};

std::vector<AnswerCase> AnswerCases()
{
    const Bytes identity = Pattern(19, 0x30);
    // The channel byte in front is dropped, and so is the last byte received, as the place of the
    // XOR: 10 bytes received deliver 8. A status other than 0x90 or a foreign channel byte makes a
    // failure answer, cut to two bytes and filled with zeros where nothing came. A good status
    // that comes alone is still delivered as one byte.
    return {
        {"WholeAnswerWithoutItsFinalByte", Hex(KeypadAnswer(0x5F, 0x90, identity)), Join({0x90}, identity)},
        {"ShorterAnswerGivesWhatCame", "F5 90 " + Hex(Pattern(8, 0x30)), Join({0x90}, Pattern(7, 0x30))},
        {"RefusalIsItsStatusAndDetail", "F5 A1 00 54", {0xA1, 0x00}},
        {"AnotherChannelsAnswerIsAFailureEvenWith90", "F4 90 01 02 03 04", {0x90, 0x01}},
        {"EmptyTransferIsAFailureOfZeros", "empty", {0x00, 0x00}},
        {"StatusWithoutFinalByteKeepsTheStatus", "F5 90", {0x90}},
    };
}

class KeypadAnswerBlock : public testing::TestWithParam<AnswerCase> {};

// The same command is sent for each case and just the answer differs. The request succeeds even
// for a refusal or an empty transfer, so callers must look at the first output byte to learn what
// the terminal said.
TEST_P(KeypadAnswerBlock, DeliveredAsData)
{
    const AnswerCase& c = GetParam();
    VendorReader reader("> 5F 89 00 00 D6 | < " + c.reply + "\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x89, 0x00, 0x00}, 20);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << "a refusal by the terminal is data";
    EXPECT_EQ(result.output, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Answers, KeypadAnswerBlock, testing::ValuesIn(AnswerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeypadExchange, ReadTimedOutOnceIsReadAgain)
{
    // The second line is a read with no write before it: after a time-out the answer is awaited
    // again, but the command is not sent twice. The 65 at the end is F4 ^ 90 ^ 01 ^ 00 and is not
    // delivered.
    VendorReader reader(R"(
        > 4F 89 00 00 C6 | < timeout
        < F4 90 01 00 65
    )");
    // The time is taken as a difference, so whatever passed while the reader was set up does not
    // count.
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_4F, {0x89, 0x00, 0x00}, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x90, 0x01, 0x00}));
    EXPECT_EQ(reader.Elapsed() - start, 3000) << "the transport's 2 s and its 1 s pause";
}

TEST(KeypadExchange, SecondTimeOutFailsTheRequest)
{
    // The script ends after the second time-out because the read is repeated once and no more.
    // Unlike a refusal, a lost answer is an error status with no output.
    VendorReader reader(R"(
        > 4F 89 00 00 C6 | < timeout
        < timeout
    )");
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_4F, {0x89, 0x00, 0x00}, 3);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0u);
}

TEST(KeypadExchange, FailedWriteFailsTheRequest)
{
    // The write stalls, so no read follows and nothing is repeated. The caller gets the USB error
    // in its translated form.
    VendorReader reader("> 4F 89 00 00 C6 stall\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_4F, {0x89, 0x00, 0x00}, 3);
    EXPECT_EQ(result.status, usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
    EXPECT_EQ(result.information, 0u);
}

// The exchange the keypad handlers share, called directly: an answer of one block is 2 to 61
// bytes long; a length outside that, or no command, is refused before anything is sent.
TEST(KeypadExchange, AnswerLengthsOfOneBlockOnly)
{
    const UCHAR command[] = {0x84, 0x00, 0x00};
    const Bytes longest = Pattern(60, 0xA0);
    VendorReader reader(KeypadLine(0x4F, {0x84, 0x00, 0x00}, KeypadAnswer(0x4F, 0x90, {0x01})) +
                        KeypadLine(0x4F, {0x84, 0x00, 0x00}, KeypadAnswer(0x4F, 0x90, longest)));
    UCHAR output[VENDOR_KEYPAD_MAX_ANSWER + 1] = {};
    const auto keypadExchange = DRIVER_ROUTINE(reader.Symbols(), VendorKeypadExchange);
    for (const ULONG length : {0u, 1u, 62u, 1000u}) {
        SCOPED_TRACE(length);
        ULONG asked = length;
        EXPECT_EQ(keypadExchange(reader.Reader(), 0x4F, command, sizeof command, output, &asked),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(asked, length);
    }
    ULONG asked = 2;
    EXPECT_EQ(keypadExchange(reader.Reader(), 0x4F, command, 0, output, &asked), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());

    EXPECT_EQ(keypadExchange(reader.Reader(), 0x4F, command, sizeof command, output, &asked), STATUS_SUCCESS);
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(Bytes(output, output + 2), (Bytes{0x90, 0x01}));
    asked = VENDOR_KEYPAD_MAX_ANSWER;
    EXPECT_EQ(keypadExchange(reader.Reader(), 0x4F, command, sizeof command, output, &asked), STATUS_SUCCESS);
    EXPECT_EQ(asked, 61u);
    EXPECT_EQ(Bytes(output, output + 61), Join({0x90}, longest));
    EXPECT_EQ(reader.ReadSizes(), (std::vector<uint32_t>{4, 63}));
}

// 5F 8F with 100 display bytes: 103 command bytes in frames of 59 and 44, each answered; the
// caller receives the answer to the last.
TEST(KeypadExchange, LongCommandGoesInFramesOf59)
{
    // 100 data bytes behind the three-byte head make 103. The frames are cut by length alone, so
    // the second starts in the middle of the display text, though with the channel byte and an XOR
    // of its own.
    const Bytes command = Counted(0x8F, 100);
    const Bytes first(command.begin(), command.begin() + 59);
    const Bytes second(command.begin() + 59, command.end());
    VendorReader reader(KeypadLine(0x5F, first, KeypadAnswer(0x5F, 0x90, {0x01})) +
                        KeypadLine(0x5F, second, KeypadAnswer(0x5F, 0x90, {0x00})));
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, command, 2);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The two answers differ in their last byte, 01 and then 00, so that a result taken from the
    // first frame would be noticed.
    EXPECT_EQ(result.output, (Bytes{0x90, 0x00}));
    EXPECT_EQ(reader.ReadSizes(), (std::vector<uint32_t>{4, 4}));
}

TEST(KeypadExchange, Channel5FLeavesTheKeypadReadTimeout)
{
    VendorReader reader(KeypadLine(0x5F, {0x84, 0x00, 0x00}, KeypadAnswer(0x5F, 0x90, {0x00})) +
                        KeypadLine(0x4F, {0x84, 0x00, 0x00}, KeypadAnswer(0x4F, 0x90, {0x00})));
    reader.Reader()->ReadTimeout = 1234;
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x84, 0x00, 0x00}, 2).status, STATUS_SUCCESS);
    // The new time-out is not put back after the exchange, so later reads that do not set their
    // own will use it.
    EXPECT_EQ(reader.Reader()->ReadTimeout, 10000u);
    // Set again because the exchange before left 10000 here, which would hide whether channel 0x4F
    // changes it.
    reader.Reader()->ReadTimeout = 1234;
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_4F, {0x84, 0x00, 0x00}, 2).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 1234u) << "only channel 0x5F sets it";
}

// ---------------------------------------------------------------------------------------------
// Rows the driver answers itself

TEST(KeypadDriverRows, FirmwareVersionWithoutTraffic)
{
    VendorReader reader("");
    reader.Reader()->FirmwareMajor = 3;
    reader.Reader()->FirmwareMinor = 12;
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x80, 0x00, 0x00}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The version comes from the reader's stored fields, here 3 and 12, with 12 appearing as 0C.
    // This row also needs its full four bytes of output, as the next request shows.
    EXPECT_EQ(result.output, (Bytes{0x90, 0x02, 0x03, 0x0C}));
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x80, 0x00, 0x00}, 3).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(KeypadDriverRows, C0AndC1SucceedWithNothingSentOrReported)
{
    VendorReader reader("");
    // Inputs of 1, 5 and 401 bytes all pass: these two rows have no rule for the input length, not
    // even the limit of a single frame. One byte of output is enough to be accepted, and it stays
    // unreported.
    for (const Bytes& input : {Bytes{0xC0}, Bytes{0xC1, 0x01, 0x02, 0x03, 0x04}, Join({0xC0}, Pattern(400, 0))}) {
        const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, input, 1);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// Block read, row 0x86 of channel 0x5F

// The memory block's bytes the terminal hands out for a read of `wanted` bytes, 59 per pass:
// each pass asks with the number still wanted and is answered with count c and c bytes.
std::string BlockReadPasses(UCHAR block, size_t wanted, const Bytes& memory)
{
    std::string script;
    size_t remaining = wanted;
    size_t offset = 0;
    // The body runs before the first test, so a read of 0 bytes still scripts one pass, answered
    // with a count of 0. The number wanted must fit in one byte, and the memory given must hold at
    // least that many bytes.
    do {
        const size_t count = std::min<size_t>(remaining, 59);
        const Bytes bytes(memory.begin() + static_cast<long>(offset), memory.begin() + static_cast<long>(offset + count));
        script += KeypadLine(0x5F, {0x86, block, static_cast<UCHAR>(remaining)},
                             KeypadAnswer(0x5F, 0x90, Join({static_cast<UCHAR>(count)}, bytes)));
        offset += count;
        // The loop ends when the pass just written covers the rest. For 118 that is after two
        // passes of 59, with no empty third one.
        if (remaining <= 59) break;
        remaining -= 59;
    } while (true);
    return script;
}

TEST(KeypadBlockRead, ReadInPassesOf59)
{
    const Bytes memory = Pattern(256, 0x11);
    VendorReader reader(BlockReadPasses(0x02, 130, memory));
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x02, 130}, 132);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The passes bring counts of 59, 59 and 12, but the caller sees one status byte and one total,
    // 130, followed by the joined bytes. That is why 132 bytes of output are needed.
    EXPECT_EQ(result.output, Join({0x90, 130}, Bytes(memory.begin(), memory.begin() + 130)));
    // The third command byte falls from 130 to 71 to 12, that is 82, 47 and 0C, and the XOR is
    // worked out anew for each frame. The block number stays the same and no offset is sent.
    EXPECT_EQ(reader.FramesSent(), (std::vector<std::string>{"5F 86 02 82 59", "5F 86 02 47 9C", "5F 86 02 0C D7"}));
    EXPECT_EQ(reader.ReadSizes(), (std::vector<uint32_t>{63, 63, 16})) << "answer blocks of 61, 61 and 14 bytes";
}

TEST(KeypadBlockRead, EdgeCountsOfWhatIsWanted)
{
    const Bytes memory = Pattern(256, 0x80);
    for (const size_t wanted : {size_t{0}, size_t{1}, size_t{59}, size_t{60}, size_t{118}, size_t{255}}) {
        SCOPED_TRACE(wanted);
        VendorReader reader(BlockReadPasses(0x00, wanted, memory));
        const RequestResult result =
            reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x00, static_cast<UCHAR>(wanted)}, ULONG(wanted + 2));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, Join({0x90, static_cast<UCHAR>(wanted)}, Bytes(memory.begin(), memory.begin() + wanted)));
        // 60 takes two passes, 118 two and 255 five. A count of 0 has to take the first branch,
        // because wanted - 1 would wrap around in an unsigned type.
        EXPECT_EQ(reader.ReadSizes().size(), wanted <= 59 ? 1u : (wanted - 1) / 59 + 1);
    }
}

TEST(KeypadBlockRead, OutputMustHoldTheBlockAndItsHeader)
{
    VendorReader reader("");
    // 100 bytes need 102 of output, one for the status and one for the count. With 101 the read is
    // refused before the first pass, so no pass is spent on a block that cannot be delivered.
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x00, 100}, 101).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(KeypadBlockRead, RefusedPassEndsTheReadWithItsFailureAnswer)
{
    const Bytes memory = Pattern(256, 0x00);
    // The first pass brings 59 bytes and the second asks for the remaining 41. When that is
    // refused, the bytes already read are dropped and the output is just the two bytes of the
    // refusal.
    VendorReader reader(KeypadLine(0x5F, {0x86, 0x07, 100}, KeypadAnswer(0x5F, 0x90, Join({59}, Pattern(59, 0)))) +
                        KeypadLine(0x5F, {0x86, 0x07, 41}, KeypadAnswer(0x5F, 0x6B, {0x00})));
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x07, 100}, 102);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x6B, 0x00}));
}

// A pass that says 0x90 but was cut before its count byte leaves a hole in the block: the read
// fails rather than hand back a block with bytes missing in the middle.
TEST(KeypadBlockRead, PassCutBeforeItsCountFailsTheRead)
{
    // In the second answer the last byte stands in the place of the XOR and is dropped, which
    // leaves the status alone. A single exchange would deliver that as data; in a block read it is
    // a device data error.
    VendorReader reader(KeypadLine(0x5F, {0x86, 0x00, 100}, KeypadAnswer(0x5F, 0x90, Join({59}, Pattern(59, 0)))) +
                        "> " + Hex(KeypadFrame(0x5F, {0x86, 0x00, 41})) + " | < F5 90 2B\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x00, 100}, 102);
    EXPECT_EQ(result.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(result.information, 0u);
}

TEST(KeypadBlockRead, TransportFailureFailsTheRead)
{
    // The stall hits the second pass, after 59 good bytes. They are not reported as a partial
    // result: the information length is 0.
    VendorReader reader(KeypadLine(0x5F, {0x86, 0x00, 100}, KeypadAnswer(0x5F, 0x90, Join({59}, Pattern(59, 0)))) +
                        "> " + Hex(KeypadFrame(0x5F, {0x86, 0x00, 41})) + " stall\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x00, 100}, 102);
    EXPECT_EQ(result.status, usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
    EXPECT_EQ(result.information, 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(KeypadPool, EveryPoolFailureOfAnExchangeIsReportedAndGivenBack)
{
    // Six data bytes make a command of 9, and row 88 has E = 10, so the answer carries nine bytes
    // behind its status and the output is exactly long enough. Any failing status therefore comes
    // from the memory failure and not from a length rule.
    const Bytes command = Counted(0x88, 6);
    reader_test::ForEachPoolFailureOn<VendorReader>(
        KeypadLine(0x4F, command, KeypadAnswer(0x4F, 0x90, Pattern(9, 0))),
        [&](VendorReader& reader) { return reader.Send(IOCTL_VENDOR_KEYPAD_4F, command, 10).status; });
}

TEST(KeypadPool, EveryPoolFailureOfABlockReadIsReportedAndGivenBack)
{
    // A read of 100 bytes takes two passes, 59 and 41, so a failure can also strike after the
    // first pass has delivered, when its bytes are already held.
    reader_test::ForEachPoolFailureOn<VendorReader>(BlockReadPasses(0x01, 100, Pattern(256, 0)), [](VendorReader& reader) {
        return reader.Send(IOCTL_VENDOR_KEYPAD_5F, {0x86, 0x01, 100}, 102).status;
    });
}

}  // namespace
}  // namespace vendor_test
