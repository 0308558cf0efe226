// T=1 transmission on the scripted terminal: the application's transmit request through the
// library's block protocol to CardTransmitT1, byte for byte on the reader channel. Each case
// scripts the card's blocks; the script checks every frame the host sends, the read requests
// included, so it pins how many bytes are collected after each prologue.
#include <gtest/gtest.h>

#include "card_rig.h"
#include "sim/atr.h"

namespace card_test {
namespace {

// t1-generic (kT1Atr) with TC3 01 (CRC), and with IFSC 32.
const Bytes kCrcAtr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x71, 0xFE, 0x45, 0x01});
const Bytes kSmallFieldAtr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0x20, 0x45});

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const Bytes kSw9000 = {0x90, 0x00};

struct T1Case {
    const char* name;
    Bytes atr;
    Bytes command;
    std::string wire;  // every frame after the state was prepared
    NTSTATUS status;
    Bytes answer;
};

void PrintTo(const T1Case& c, std::ostream* os) { *os << c.name; }

std::vector<T1Case> T1Cases()
{
    const Bytes longCommand = Join({0x00, 0xD6, 0x00, 0x00, 0x23}, Pattern(35, 0x10));  // 40 bytes
    const Bytes data28 = Pattern(28, 0x80);
    return {
        {"OneBlockEachWay", kT1Atr, kSelect, ToCard(T1Block(0x00, kSelect)) + CardBlock(T1Block(0x00, kSw9000)),
         STATUS_SUCCESS, kSw9000},
        // The CRC card's epilogue is two bytes: LEN + 2 are collected after the prologue.
        {"CrcBlocks", kCrcAtr, kSelect,
         ToCard(T1Block(0x00, kSelect, Edc::Crc)) + CardBlock(T1Block(0x00, Join(data28, kSw9000), Edc::Crc)),
         STATUS_SUCCESS, Join(data28, kSw9000)},
        // A command longer than IFSC 32 goes in a chain; the card's R-block (LEN 0) is one byte
        // more after its prologue.
        {"ChainedCommandAndAnEmptyReceipt", kSmallFieldAtr, longCommand,
         ToCard(T1Block(0x20, Bytes(longCommand.begin(), longCommand.begin() + 32))) + CardBlock(T1Block(0x90, {})) +
             ToCard(T1Block(0x40, Bytes(longCommand.begin() + 32, longCommand.end()))) +
             CardBlock(T1Block(0x00, kSw9000)),
         STATUS_SUCCESS, kSw9000},
        // The card's answer in a chain of two I-blocks, each acknowledged with an R-block.
        {"ChainedAnswer", kT1Atr, kSelect,
         ToCard(T1Block(0x00, kSelect)) + CardBlock(T1Block(0x20, Pattern(20, 0x30))) + ToCard(T1Block(0x90, {})) +
             CardBlock(T1Block(0x40, Join(Pattern(6, 0x44), kSw9000))),
         STATUS_SUCCESS, Join(Pattern(26, 0x30), kSw9000)},
        // The terminal refuses to pass the block on: the library is not asked, and its time-out
        // status reaches the application as a protocol error.
        {"TerminalTimedOutOnTheBlock", kT1Atr, kSelect, ToCard(T1Block(0x00, kSelect), 0xA4),
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"NoCardForTheBlock", kT1Atr, kSelect, ToCard(T1Block(0x00, kSelect), 0xA1), STATUS_NO_MEDIA, {}},
        // The terminal says the card was gone while its block was awaited.
        {"CardGoneWhileTheBlockWasAwaited", kT1Atr, kSelect, ToCard(T1Block(0x00, kSelect)) + "> 1F 03 | < F1 A1\n",
         STATUS_NO_MEDIA, {}},
    };
}

class T1Exchange : public testing::TestWithParam<T1Case> {};

TEST_P(T1Exchange, FramesOnTheWireAndTheAnswer)
{
    const T1Case& c = GetParam();
    ScriptedReader reader(c.wire);
    PrepareCard(reader, c.atr, SCARD_PROTOCOL_T1);
    SuppressIfsRequest(reader);
    reader.Smartcard()->T1.NAD = 0x55;  // every block is built with NAD 0 whatever it held
    const ULONG blockWaiting = reader.Reader()->ReadTimeout;
    const TransmitResult answer = reader.Transmit(SCARD_PROTOCOL_T1, c.command);
    EXPECT_EQ(answer.status, c.status) << NtStatusName(answer.status);
    EXPECT_EQ(Hex(answer.answer), Hex(c.answer));
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(answer.protocol, static_cast<ULONG>(SCARD_PROTOCOL_T1));
    }
    EXPECT_EQ(reader.Reader()->ReadTimeout, blockWaiting);
}

INSTANTIATE_TEST_SUITE_P(Wire, T1Exchange, testing::ValuesIn(T1Cases()),
                         [](const testing::TestParamInfo<T1Case>& info) { return std::string(info.param.name); });

// The largest information field: the reader announced IFSD 254, and a block of LEN 254 is
// collected as 255 bytes after its prologue.
TEST(T1LongestBlock, Len254IsCollectedWhole)
{
    const Bytes answerData = Join(Pattern(252, 0x01), kSw9000);
    ScriptedReader reader(ToCard(T1Block(0xC1, {0xFE})) + CardBlock(T1Block(0xE1, {0xFE})) + ToCard(T1Block(0x00, kSelect)) +
                          CardBlock(T1Block(0x00, answerData)));
    reader.Smartcard()->ReaderCapabilities.MaxIFSD = 254;
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    const TransmitResult answer = reader.Transmit(SCARD_PROTOCOL_T1, kSelect);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.answer, answerData);
    EXPECT_EQ(reader.Smartcard()->SmartcardReply.BufferLength, 258u);
}

// A card that asks for more time: the wait for the next prologue is the block waiting time times
// the factor, the rest of that block is awaited under the plain block waiting time, and the
// deadline holds its former value afterwards.
class T1WaitingTimeExtension : public testing::Test {
protected:
    static constexpr UCHAR kFactor = 3;

    // The card asks for WTX 3 and is answered; then its block's prologue comes after the read
    // requests answered with nothing yet after `prologueMs` each, and its rest likewise after
    // `restMs`. (Each delay stays below the transport's own 2 s limit.)
    static std::string Wire(std::vector<unsigned> prologueMs, std::vector<unsigned> restMs)
    {
        const Bytes block = T1Block(0x00, kSw9000);
        std::string wire = ToCard(T1Block(0x00, kSelect)) + CardBlock(T1Block(0xC3, {kFactor})) + ToCard(T1Block(0xE3, {kFactor}));
        for (unsigned delay : prologueMs) wire += NothingYet(3, delay);
        wire += FromCard(Bytes(block.begin(), block.begin() + 3));
        for (unsigned delay : restMs) wire += NothingYet(3, delay);
        return wire;
    }
};

TEST_F(T1WaitingTimeExtension, OnlyThePrologueWaitIsExtended)
{
    // Block waiting time for BWI 4 at 3.58 MHz: 1597 ms. The prologue after 4500 ms is within
    // the extended 4791 ms; the rest after 1500 ms within the plain wait.
    const Bytes block = T1Block(0x00, kSw9000);
    ScriptedReader reader(Wire({1500, 1500, 1500}, {1500}) + FromCard(Bytes(block.begin() + 3, block.end())));
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    SuppressIfsRequest(reader);
    ASSERT_EQ(reader.Reader()->ReadTimeout, 1597u);
    const TransmitResult answer = reader.Transmit(SCARD_PROTOCOL_T1, kSelect);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.answer, kSw9000);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 1597u);
    EXPECT_EQ(reader.Smartcard()->T1.Wtx, 0u) << "the extension outlived the wait it was granted for";
}

TEST_F(T1WaitingTimeExtension, TheRestOfTheBlockGetsThePlainWait)
{
    // Nothing more after 1800 ms misses the plain 1597 ms: the library gets the prologue alone,
    // judges the block damaged and asks for it again (any R-block), and the card sends it whole.
    const Bytes block = T1Block(0x00, kSw9000);
    ScriptedReader reader(Wire({100}, {1800}) + "> * | < F1 90\n> 1F 82 | < F1 90\n" + CardBlock(block));
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    SuppressIfsRequest(reader);
    const LONGLONG start = reader.Elapsed();
    const TransmitResult answer = reader.Transmit(SCARD_PROTOCOL_T1, kSelect);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.answer, kSw9000);
    EXPECT_EQ(reader.Elapsed() - start, 1901);  // and a USB frame's pause after the empty reply
}

// ---------------------------------------------------------------------------------------------
// Called directly, as the card-bound keypad transaction does, with a request block of its own.

struct DirectRequest {
    Bytes request;
    Bytes reply;
    ULONG_PTR information = 0;
};

NTSTATUS TransmitDirect(LibraryReader& reader, DirectRequest& direct, const Bytes& command)
{
    const SCARD_IO_REQUEST header{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    direct.request.resize(sizeof(header));
    std::memcpy(direct.request.data(), &header, sizeof(header));
    direct.request.insert(direct.request.end(), command.begin(), command.end());
    SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
    smartcard->IoRequest.RequestBuffer = direct.request.data();
    smartcard->IoRequest.RequestBufferLength = static_cast<ULONG>(direct.request.size());
    smartcard->IoRequest.ReplyBuffer = direct.reply.data();
    smartcard->IoRequest.ReplyBufferLength = static_cast<ULONG>(direct.reply.size());
    smartcard->IoRequest.Information = &direct.information;
    const NTSTATUS status = DRIVER_ROUTINE(reader.Symbols(), CardTransmitT1)(smartcard);
    smartcard->IoRequest = {};
    return status;
}

TEST(T1Direct, TheHeaderIsWrittenBeforeTheFirstBlock)
{
    ScriptedReader reader(ToCard(T1Block(0x00, kSelect), 0xA5));
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    SuppressIfsRequest(reader);
    DirectRequest direct;
    direct.reply.assign(16, 0xEE);
    EXPECT_EQ(TransmitDirect(reader, direct, kSelect), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Hex(Bytes(direct.reply.begin(), direct.reply.begin() + 8)), "02 00 00 00 08 00 00 00");
}

TEST(T1Direct, AReplyBufferWithoutRoomForTheHeaderIsRefused)
{
    ScriptedReader reader("");
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    SuppressIfsRequest(reader);
    DirectRequest direct;
    direct.reply.assign(7, 0xEE);
    EXPECT_EQ(TransmitDirect(reader, direct, kSelect), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(direct.reply, Bytes(7, 0xEE)) << "nothing written";
    EXPECT_TRUE(FramesSent(reader).empty());
}

}  // namespace
}  // namespace card_test
