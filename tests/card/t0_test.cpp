// T=0 transmission on the scripted terminal: the application's transmit request through the
// library to CardTransmit and the T=0 engine, byte for byte on the reader channel, for every
// kind of procedure byte and for cards that ask for more than the command holds; and the engine
// called directly, as the card-bound keypad transaction calls it, with requests whose length
// disagrees with P3.
#include <gtest/gtest.h>

#include "card_rig.h"

namespace card_test {
namespace {

const Bytes kSw9000 = {0x90, 0x00};
// SW1 read as a procedure byte, then SW2.
const std::string kCardSays9000 = "> 1F 01 | < F1 01 90\n> 1F 01 | < F1 01 00\n";

struct T0Case {
    const char* name;
    Bytes command;       // the application's command (APDU)
    std::string card;    // what follows on the wire once the header went out and 0x82 was taken
    NTSTATUS status;
    Bytes answer;        // data and SW1 SW2
};

std::vector<T0Case> T0Cases()
{
    const Bytes read256 = Pattern(256, 0x00);
    const Bytes read4 = {0xD1, 0xD2, 0xD3, 0xD4};
    const Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3};
    return {
        // The acknowledgement B0: the whole answer in one receive of 256 + 2 bytes.
        {"ReadOf256AcknowledgedWhole", {0x00, 0xB0, 0x00, 0x00, 0x00},
         FromCard({0xB0}) + FromCard(Join(read256, kSw9000)), STATUS_SUCCESS, Join(read256, kSw9000)},
        // NULL bytes are waited through; B1 acknowledges as B0 does (bit 0 is not looked at).
        {"NullBytesThenAcknowledgementWithBit0", {0x00, 0xB0, 0x00, 0x00, 0x04},
         FromCard({0x60}) + FromCard({0x60}) + FromCard({0xB1}) + FromCard(Join(read4, kSw9000)), STATUS_SUCCESS,
         Join(read4, kSw9000)},
        // The command data go out in one piece after the acknowledgement D6.
        {"UpdateAcknowledgedWhole", update, FromCard({0xD6}) + ToCard({0xA1, 0xA2, 0xA3}) + kCardSays9000,
         STATUS_SUCCESS, kSw9000},
        // The complement 29 of D6 asks for one byte at a time.
        {"UpdateByteByByte", update,
         FromCard({0x29}) + ToCard({0xA1}) + FromCard({0x29}) + ToCard({0xA2}) + FromCard({0x29}) + ToCard({0xA3}) +
             kCardSays9000,
         STATUS_SUCCESS, kSw9000},
        {"ReadByteByByte", {0x00, 0xB0, 0x00, 0x00, 0x02},
         FromCard({0x4F}) + FromCard({0xE1}) + FromCard({0x4F}) + FromCard({0xE2}) + kCardSays9000, STATUS_SUCCESS,
         {0xE1, 0xE2, 0x90, 0x00}},
        // Status at once: the command data are never sent.
        {"UpdateAnsweredAtOnce", update, FromCard({0x6A}) + FromCard({0x82}), STATUS_SUCCESS, {0x6A, 0x82}},
        {"CaseOneCommandAnsweredAtOnce", {0x00, 0x70, 0x00, 0x00}, kCardSays9000, STATUS_SUCCESS, kSw9000},
        // The terminal hands over the procedure byte, data and status in one reply: the receive
        // keeps what was not asked for yet, and the rest is taken without another request.
        {"ProcedureByteAndAnswerInOneReply", {0x00, 0xB0, 0x00, 0x00, 0x04},
         "> 1F 01 | < F1 07 B0 D1 D2 D3 D4 90 00\n", STATUS_SUCCESS, Join(read4, kSw9000)},
        {"ProcedureByteNeitherNullAcknowledgementNorStatus", {0x00, 0xB0, 0x00, 0x00, 0x04}, FromCard({0x20}),
         STATUS_UNSUCCESSFUL, {}},
        // A card that offers a third data byte to a command that asked for two: SW1 SW2 would
        // no longer fit the reply, so the exchange ends there.
        {"MoreDataBytesThanTheCommandAskedFor", {0x00, 0xB0, 0x00, 0x00, 0x02},
         FromCard({0x4F}) + FromCard({0xE1}) + FromCard({0x4F}) + FromCard({0xE2}) + FromCard({0x4F}),
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        // All command data are out; a card that asks for one more gets none.
        {"OneMoreByteAfterAllDataWereSent", update, FromCard({0xD6}) + ToCard({0xA1, 0xA2, 0xA3}) + FromCard({0x29}),
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        // No procedure byte within the work waiting time (997 ms): the receive gives up at the
        // first reply without data after it.
        {"MuteCard", {0x00, 0xB0, 0x00, 0x00, 0x04}, NothingYet(1, 600) + NothingYet(1, 600), STATUS_IO_TIMEOUT, {}},
    };
}

void PrintTo(const T0Case& c, std::ostream* os) { *os << c.name; }

class T0Exchange : public testing::TestWithParam<T0Case> {};

TEST_P(T0Exchange, FramesOnTheWireAndTheAnswer)
{
    const T0Case& c = GetParam();
    // The header as the library makes it from the command: P3 is Le, Lc, or 0 for case 1.
    Bytes header(c.command.begin(), c.command.begin() + 4);
    header.push_back(c.command.size() > 4 ? c.command[4] : 0);
    ScriptedReader reader(ToCard(header) + c.card);
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    const TransmitResult answer = reader.Transmit(SCARD_PROTOCOL_T0, c.command);
    EXPECT_EQ(answer.status, c.status) << NtStatusName(answer.status);
    EXPECT_EQ(Hex(answer.answer), Hex(c.answer));
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(answer.protocol, static_cast<ULONG>(SCARD_PROTOCOL_T0));
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, T0Exchange, testing::ValuesIn(T0Cases()),
                         [](const testing::TestParamInfo<T0Case>& info) { return std::string(info.param.name); });

// The terminal refuses to pass the header on: its status, and no procedure byte is awaited.
struct RefusalCase {
    const char* name;
    UCHAR terminalStatus;
    NTSTATUS status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class T0HeaderRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(T0HeaderRefused, EndsWithTheTerminalsStatus)
{
    const RefusalCase& c = GetParam();
    ScriptedReader reader(ToCard({0x00, 0xB0, 0x00, 0x00, 0x04}, c.terminalStatus));
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x04}).status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Wire, T0HeaderRefused,
                         testing::Values(RefusalCase{"TerminalTimedOut", 0xA4, STATUS_IO_TIMEOUT},
                                         RefusalCase{"CardChanged", 0xA0, STATUS_MEDIA_CHANGED},
                                         RefusalCase{"NoCard", 0xA1, STATUS_NO_MEDIA},
                                         RefusalCase{"OutOfOrder", 0xA5, STATUS_UNSUCCESSFUL}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The poll saw the card leave while the exchange waited: whatever the exchange ended with (here
// a procedure byte that makes no sense), the application learns that the card is gone.
TEST(T0CardGone, DuringTheExchangeGivesNoMedia)
{
    ScriptedReader reader(ToCard({0x00, 0xB0, 0x00, 0x00, 0x04}) + "> 1F 01 | < F1 01 20 after 100ms\n");
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
    const ntos::TimerId gone = ntos::ScheduleTimerAfter(
        50 * ntos::kTicksPerMillisecond, [smartcard] { smartcard->ReaderCapabilities.CurrentState = SCARD_ABSENT; },
        "poll sees the card gone");
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x04}).status, STATUS_NO_MEDIA);
    ntos::CancelTimer(gone);
}

// The selected protocol decides; a protocol without an engine here sends nothing.
TEST(Transmit, ProtocolWithoutAnEngineSendsNothing)
{
    struct {
        ULONG selected;
        NTSTATUS status;
    } cases[] = {{SCARD_PROTOCOL_RAW, STATUS_UNSUCCESSFUL}, {0, STATUS_INVALID_DEVICE_REQUEST}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        ScriptedReader reader("");
        PrepareCard(reader, kT0Atr, c.selected);
        EXPECT_EQ(reader.Transmit(c.selected, {0x00, 0xB0, 0x00, 0x00, 0x04}).status, c.status);
        EXPECT_TRUE(FramesSent(reader).empty());
    }
}

// The library's reply buffer must hold the most the command's answer can be: for Le 0, 256 data
// bytes and SW1 SW2. One byte less is refused before anything is sent.
TEST(Transmit, T0ReplyBufferThatCannotHoldTheLongestAnswerSendsNothing)
{
    const Bytes read256 = Pattern(256, 0x00);
    ScriptedReader reader(ToCard({0x00, 0xB0, 0x00, 0x00, 0x00}) + FromCard({0xB0}) + FromCard(Join(read256, {0x90, 0x00})));
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    reader.Smartcard()->SmartcardReply.BufferSize = 257;
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x00}).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(FramesSent(reader).empty());
    reader.Smartcard()->SmartcardReply.BufferSize = 258;
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, Join(read256, {0x90, 0x00}));
}

// ---------------------------------------------------------------------------------------------
// The engine called directly, with buffers of the caller's own.

// The reply goes into a heap block of exactly the size the caller must give, so that a write
// past it is caught by the address sanitizer.
struct DirectResult {
    NTSTATUS status;
    Bytes reply;
    ULONG count;
};

DirectResult ExchangeDirect(LibraryReader& reader, const Bytes& request, size_t replySize)
{
    auto requestCopy = std::make_unique<UCHAR[]>(request.size());
    std::memcpy(requestCopy.get(), request.data(), request.size());
    auto reply = std::make_unique<UCHAR[]>(replySize);
    std::memset(reply.get(), 0xEE, replySize);
    DirectResult result{};
    result.count = 0xDEAD;
    result.status = DRIVER_ROUTINE(reader.Symbols(), CardT0Exchange)(
        reader.Reader(), requestCopy.get(), static_cast<ULONG>(request.size()), reply.get(), &result.count);
    result.reply.assign(reply.get(), reply.get() + replySize);
    return result;
}

TEST(T0ExchangeDirect, RequestWhoseLengthDisagreesWithP3IsRefusedWithoutTraffic)
{
    const Bytes cases[] = {
        {0x00, 0xD6, 0x00, 0x00, 0x03, 0xA1, 0xA2},        // P3 3, two data bytes
        {0x00, 0xD6, 0x00, 0x00, 0x01, 0xA1, 0xA2},        // P3 1, two data bytes
        {0x00, 0xD6, 0x00, 0x00, 0x00, 0xA1},              // P3 0 with data
        {0x00, 0xB0, 0x00, 0x00},                          // no P3
    };
    for (const Bytes& request : cases) {
        SCOPED_TRACE(Hex(request));
        ScriptedReader reader("");
        PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
        const DirectResult result = ExchangeDirect(reader, request, 2);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.count, 0xDEADu) << "the count is written on success only";
        EXPECT_TRUE(FramesSent(reader).empty());
    }
}

TEST(T0ExchangeDirect, StoresNoMoreThanTheReplyLimitWhateverTheCardSends)
{
    // A sending command's reply holds 2 bytes; the card acknowledges, takes the data, and then
    // tries to send data of its own by acknowledging again: only SW1 SW2 fit, so those are all
    // the exchange takes, and the bytes behind them stay in the terminal.
    const Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x02, 0xA1, 0xA2};
    ScriptedReader reader(ToCard({0x00, 0xD6, 0x00, 0x00, 0x02}) + FromCard({0xD6}) + ToCard({0xA1, 0xA2}) +
                          FromCard({0xD6}) + "> 1F 02 | < F1 04 90 00 55 55\n");
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    const DirectResult result = ExchangeDirect(reader, update, 2);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(result.reply), "90 00");
    EXPECT_EQ(result.count, 2u);
}

TEST(T0ExchangeDirect, NullCountIsAllowed)
{
    ScriptedReader reader(ToCard({0x00, 0x70, 0x00, 0x00, 0x00}) + kCardSays9000);
    PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
    UCHAR request[] = {0x00, 0x70, 0x00, 0x00, 0x00};
    auto reply = std::make_unique<UCHAR[]>(258);
    EXPECT_EQ(DRIVER_ROUTINE(reader.Symbols(), CardT0Exchange)(reader.Reader(), request, sizeof(request), reply.get(), nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(reply[0], 0x90);
    EXPECT_EQ(reply[1], 0x00);
}

}  // namespace
}  // namespace card_test
