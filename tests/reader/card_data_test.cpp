// The card data receive on the scripted terminal: read requests, replies of every kind, the
// residual bytes kept in order, the deadline counted from the start of a receive, the card
// state, and the early end of an answer-to-reset.

#include <gtest/gtest.h>

#include <cstring>

#include "reader/reader.h"
#include "reader_rig.h"

namespace {

using namespace reader_test;

// Tests RdrReadCardData against a scripted terminal: '>' gives the request frame expected, '<' the
// reply, and the cases check status, delivered bytes and often elapsed virtual time. A receive
// first uses up the residual bytes, then sends 1F with the number still missing, at most 59, and
// reads F1, a count and the card bytes; surplus goes to the residual buffer. A reply without data
// makes it choose between polling again and ending, by the card state, the deadline and, in ATR
// mode, whether the answer is whole.
void SetResidual(READER_EXTENSION* reader, const std::vector<UCHAR>& bytes)
{
    std::memcpy(reader->ResidualBuffer, bytes.data(), bytes.size());
    reader->ResidualCount = ULONG(bytes.size());
}

std::vector<UCHAR> Residual(const READER_EXTENSION* reader)
{
    return Bytes(reader->ResidualBuffer, reader->ResidualCount);
}

struct Received {
    NTSTATUS status;
    std::vector<UCHAR> data;
};

// Receives into a heap block of exactly `wanted` bytes, so that a write past it shows up.
Received Receive(ReaderOnUsb& rig, ULONG wanted)
{
    std::vector<UCHAR> buffer(wanted);
    ULONG length = wanted;
    const NTSTATUS status =
        DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), buffer.empty() ? nullptr : buffer.data(), &length);
    EXPECT_LE(length, wanted);
    buffer.resize(std::min(length, wanted));
    return {status, buffer};
}

// ---------------------------------------------------------------------------------------------
// Requests and data replies

TEST(ReceiveRequests, HundredBytesInTwoRequests)
{
    // The first request asks for 0x3B = 59, the most one request asks for, and the second for the
    // other 0x29 = 41.
    const std::vector<UCHAR> card = Pattern(100, 0x01);
    ReaderWithCard rig("> 1F 3B | < " + DataReply(Slice(card, 0, 59)) + "\n> 1F 29 | < " +
                       DataReply(Slice(card, 59, 41)) + "\n");
    const Received got = Receive(rig, 100);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, card);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    for (const usbbus::TraceEntry& entry : rig.Trace()) {
        if (entry.in) {
            EXPECT_EQ(entry.requested, 63u) << "every reply is read into 63 bytes";
        }
    }
}

TEST(ReceiveRequests, SmallReplyLeadsToARequestForTheRest)
{
    ReaderWithCard rig(R"(
        > 1F 0A | < F1 03 01 02 03
        > 1F 07 | < F1 07 04 05 06 07 08 09 0A
    )");
    const Received got = Receive(rig, 10);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(10, 0x01));
}

TEST(ReceiveRequests, ShortTransferReadsAsZerosForTheMissingBytes)
{
    // The count is the only length used: bytes the transfer did not carry arrive as 0.
    ReaderWithCard rig("> 1F 05 | < F1 05 AA BB");
    const Received got = Receive(rig, 5);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0xAA, 0xBB, 0x00, 0x00, 0x00}));
}

TEST(ReceiveRequests, NothingWantedNothingSent)
{
    // With an empty script any transfer would be out of place; a count of zero must return before
    // it touches either the terminal or the residual bytes.
    ReaderWithCard rig("");
    SetResidual(rig.Reader(), {0x01, 0x02});
    const Received got = Receive(rig, 0);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(Residual(rig.Reader()), (std::vector<UCHAR>{0x01, 0x02}));
    EXPECT_TRUE(rig.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// Count bytes beyond what a 63-byte reply can hold

TEST(ReceiveCount, SixtyOneBytesFillTheWholeReply)
{
    // A reply of 63 bytes less F1 and the count leaves 61 for the card, two more than the 59 asked
    // for. Both extra bytes are still wanted here, so they are delivered and the next request is
    // for 70 - 61 = 9.
    const std::vector<UCHAR> card = Pattern(70, 0x10);
    ReaderWithCard rig("> 1F 3B | < " + DataReply(Slice(card, 0, 61)) + "\n> 1F 09 | < " +
                       DataReply(Slice(card, 61, 9)) + "\n");
    const Received got = Receive(rig, 70);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, card);
}

class ReceiveImpossibleCount : public testing::TestWithParam<UCHAR> {};

TEST_P(ReceiveImpossibleCount, RefusedWithoutTakingAnyOfIt)
{
    // A count of 62 or 63 claims more than the reply holds (61 card bytes): the reply is refused
    // as malformed, the bytes delivered before it stay valid and nothing of it is kept.
    const UCHAR count = GetParam();
    // Makes the reply a full 63 bytes, F1 and the count included, so the count is what gets it
    // refused and not a short transfer. The second request is still for 59 because 98 bytes are
    // missing.
    const std::vector<UCHAR> filler = Pattern(61, 0x80);
    ReaderWithCard rig("> 1F 3B | < F1 02 01 02\n> 1F 3B | < F1 " + Hex({count}) + " " + Hex(filler) + "\n");
    const Received got = Receive(rig, 100);
    EXPECT_EQ(got.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x01, 0x02}));
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, ReceiveImpossibleCount, testing::Values(UCHAR(0x3E), UCHAR(0x3F)));

// ---------------------------------------------------------------------------------------------
// Residual bytes

TEST(ReceiveResidual, EnoughResidualBytesMeanNoTraffic)
{
    ReaderWithCard rig("");
    rig.RemoveCard();                 // neither the card state ...
    rig.Reader()->ReadTimeout = 0;    // ... nor the deadline is consulted
    SetResidual(rig.Reader(), Pattern(10, 0x40));
    const Received got = Receive(rig, 4);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(4, 0x40));
    EXPECT_EQ(Residual(rig.Reader()), Pattern(6, 0x44)) << "the rest moves to the front, in order";
    EXPECT_TRUE(rig.Trace().empty());
}

TEST(ReceiveResidual, ResidualFirstThenTheRestIsAskedFor)
{
    ReaderWithCard rig("> 1F 02 | < F1 02 4A 4B");
    SetResidual(rig.Reader(), Pattern(10, 0x40));
    const Received got = Receive(rig, 12);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(12, 0x40));
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

TEST(ReceiveResidual, SurplusIsKeptInOrderAcrossAStatusPoll)
{
    ReaderWithCard rig(R"(
        > 1F 03 | < F1 05 01 02 03 04 05
        > 1F 89 | < F1 01
        > 1F 01 | < F1 03 06 07 08
    )");
    Received got = Receive(rig, 3);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(3, 0x01));
    EXPECT_EQ(Residual(rig.Reader()), (std::vector<UCHAR>{0x04, 0x05}));

    UCHAR cardState = 0;
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_CMD_CARD_STATUS, 1, &cardState),
              STATUS_SUCCESS);
    EXPECT_EQ(cardState, 0x01);

    got = Receive(rig, 3);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x04, 0x05, 0x06}));
    EXPECT_EQ(Residual(rig.Reader()), (std::vector<UCHAR>{0x07, 0x08}));

    got = Receive(rig, 2);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x07, 0x08}));
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

TEST(ReceiveResidual, LargestSurplusOfOneReply)
{
    // One byte wanted from a full reply of 61 leaves 60, the largest surplus a single reply can
    // cause. The next receive of 100 takes those 60 and asks for 0x28 = 40.
    const std::vector<UCHAR> card = Pattern(101, 0x01);
    ReaderWithCard rig("> 1F 01 | < " + DataReply(Slice(card, 0, 61)) + "\n> 1F 28 | < " +
                       DataReply(Slice(card, 61, 40)) + "\n");
    Received got = Receive(rig, 1);
    EXPECT_EQ(got.data, Slice(card, 0, 1));
    EXPECT_EQ(Residual(rig.Reader()), Slice(card, 1, 60));
    got = Receive(rig, 100);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Slice(card, 1, 100));
}

TEST(ReceiveResidual, CommandDropsTheSurplus)
{
    ReaderWithCard rig(R"(
        > 1F 02 | < F1 04 01 02 03 04
        > 1F 82 | < F1 90
        > 1F 02 | < F1 02 11 12
    )");
    Received got = Receive(rig, 2);
    EXPECT_EQ(rig.Reader()->ResidualCount, 2u);
    ASSERT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_SEND_TO_CARD, 0, nullptr, nullptr, nullptr),
        STATUS_SUCCESS);
    got = Receive(rig, 2);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x11, 0x12})) << "the old surplus is gone";
}

// ---------------------------------------------------------------------------------------------
// Replies without data and replies that end the receive

struct NoDataCase {
    const char* name;
    const char* reply;
    // An answer that never came is still owed to the request: the receive asks for it with a
    // read alone, as a second request would be answered twice.
    bool answerOwed = false;
};

class ReceiveNoData : public testing::TestWithParam<NoDataCase> {};

TEST_P(ReceiveNoData, PollsAgain)
{
    const NoDataCase& c = GetParam();
    ReaderWithCard rig(std::string("> 1F 04 | < F1 01 01\n> 1F 03 | < ") + c.reply +
                       (c.answerOwed ? "\n< F1 03 02 03 04\n" : "\n> 1F 03 | < F1 03 02 03 04\n"));
    rig.Reader()->ReadTimeout = 10000;
    const Received got = Receive(rig, 4);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(4, 0x01));
}

INSTANTIATE_TEST_SUITE_P(Replies, ReceiveNoData,
                         testing::Values(NoDataCase{"Status90", "F1 90"}, NoDataCase{"StatusA4", "F1 A4"},
                                         NoDataCase{"CountZero", "F1 00"}, NoDataCase{"EmptyTransfer", "empty"},
                                         NoDataCase{"NotF1IsIgnored", "00 03 09 09 09"},
                                         NoDataCase{"TransportTimeOut", "timeout", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndingCase {
    const char* name;
    const char* reply;
    NTSTATUS expected;
};

class ReceiveEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ReceiveEnding, EndsAtOnceKeepingWhatCameBefore)
{
    const EndingCase& c = GetParam();
    ReaderWithCard rig(std::string("> 1F 06 | < F1 02 01 02\n> 1F 04 | < ") + c.reply + "\n");
    const Received got = Receive(rig, 6);
    EXPECT_EQ(got.status, c.expected);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x01, 0x02}));
}

// In the byte after F1, values below 0x40 are counts and 0x40 is the first read as a status. The
// codes without a meaning of their own end in STATUS_UNSUCCESSFUL, and a stalled read passes on
// the transport's status.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReceiveEnding,
    testing::Values(EndingCase{"NoMedia", "F1 A1", STATUS_NO_MEDIA}, EndingCase{"MediaChanged", "F1 A0", STATUS_MEDIA_CHANGED},
                    EndingCase{"OtherStatusA2", "F1 A2", STATUS_UNSUCCESSFUL},
                    EndingCase{"LowestStatus40", "F1 40", STATUS_UNSUCCESSFUL},
                    EndingCase{"StatusFF", "F1 FF", STATUS_UNSUCCESSFUL},
                    EndingCase{"StalledRead", "stall", usbbus::NtStatusFromUsbd(usbbus::kUsbdStall)}),
    [](const auto& info) { return std::string(info.param.name); });

// Only an unanswered reply counts as "nothing yet": a read request that could not be sent ends
// the receive with the transport's status at once, a time-out of the request included, long
// before the deadline.
struct FailedRequestCase {
    const char* name;
    const char* frameStep;
    NTSTATUS expected;
    LONGLONG elapsedMs;
};

class ReceiveEndingWrite : public testing::TestWithParam<FailedRequestCase> {};

TEST_P(ReceiveEndingWrite, FailedRequestEndsTheReceive)
{
    const FailedRequestCase& c = GetParam();
    ReaderWithCard rig(std::string("> 1F 05 | < F1 02 01 02\n> 1F 03 ") + c.frameStep + "\n");
    rig.Reader()->ReadTimeout = 20000;
    const LONGLONG start = rig.Elapsed();
    const Received got = Receive(rig, 5);
    EXPECT_EQ(got.status, c.expected);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x01, 0x02}));
    EXPECT_EQ(rig.Elapsed() - start, c.elapsedMs);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

// A time-out costs the 2 s limit and the 1 s pause, 3000 ms together; a stall is reported without
// using up the limit and costs 1000 ms.
INSTANTIATE_TEST_SUITE_P(Frames, ReceiveEndingWrite,
                         testing::Values(FailedRequestCase{"Stalled", "stall", usbbus::NtStatusFromUsbd(usbbus::kUsbdStall),
                                                           1000},
                                         FailedRequestCase{"TimedOut", "timeout", STATUS_IO_TIMEOUT, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Data is taken without a look at the card state, so 01 02 arrive although the card is gone. The
// state matters at the first reply without data, where an absent card ends the receive long before
// the 10 s deadline.
TEST(ReceiveCardState, AbsentCardEndsAtTheFirstReplyWithoutData)
{
    ReaderWithCard rig(R"(
        > 1F 05 | < F1 02 01 02
        > 1F 03 | < F1 90
    )");
    rig.RemoveCard();
    rig.Reader()->ReadTimeout = 10000;
    const Received got = Receive(rig, 5);
    EXPECT_EQ(got.status, STATUS_NO_MEDIA);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x01, 0x02}));
}

TEST(ReceiveCardState, UnknownStateCountsAsNoCard)
{
    ReaderOnUsb rig("> 1F 05 | < F1 A4");
    rig.Smartcard()->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
    rig.Reader()->ReadTimeout = 10000;
    EXPECT_EQ(Receive(rig, 5).status, STATUS_NO_MEDIA);
}

// ---------------------------------------------------------------------------------------------
// The deadline, on the virtual clock

TEST(ReceiveDeadline, PassesAfterSevenOfTwentyBytes)
{
    ReaderWithCard rig(R"(
        > 1F 14 | < F1 07 01 02 03 04 05 06 07
        > 1F 0D | < F1 90 after 600ms
        > 1F 0D | < F1 90 after 399ms
    )");
    rig.Reader()->ReadTimeout = 1000;
    const LONGLONG start = rig.Elapsed();
    const Received got = Receive(rig, 20);
    EXPECT_EQ(got.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(got.data, Pattern(7, 0x01));
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    EXPECT_EQ(rig.Elapsed() - start, 1000);  // 600, a USB frame's pause, 399
}

TEST(ReceiveDeadline, CountsFromTheStartOfTheReceiveNotFromTheLastData)
{
    // Data keeps the receive going past its deadline; the first reply without data after it
    // ends the receive, although data came only a moment before.
    ReaderWithCard rig(R"(
        > 1F 06 | < F1 02 01 02 after 600ms
        > 1F 04 | < F1 02 03 04 after 600ms
        > 1F 02 | < F1 90
    )");
    // The replies end at 600, 1200 and 1200 ms. Counted from the last data, a deadline of 1000 ms
    // would still lie ahead and the receive would poll again.
    rig.Reader()->ReadTimeout = 1000;
    const LONGLONG start = rig.Elapsed();
    const Received got = Receive(rig, 6);
    EXPECT_EQ(got.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(got.data, Pattern(4, 0x01));
    EXPECT_EQ(rig.Elapsed() - start, 1200);
}

TEST(ReceiveDeadline, DataAfterTheDeadlineIsNotCutShort)
{
    ReaderWithCard rig(R"(
        > 1F 04 | < F1 02 01 02 after 1500ms
        > 1F 02 | < F1 02 03 04 after 1500ms
    )");
    rig.Reader()->ReadTimeout = 1000;
    const Received got = Receive(rig, 4);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, Pattern(4, 0x01));
}

TEST(ReceiveDeadline, SilentTerminalCostsAtMostOneTransportTimeOutBeyondIt)
{
    // Each unanswered read costs the transport's 2 s limit and its 1 s pause; the request is
    // asked for again by a read alone.
    ReaderWithCard rig(R"(
        > 1F 05 | < timeout
        < timeout
    )");
    rig.Reader()->ReadTimeout = 4000;
    const LONGLONG start = rig.Elapsed();
    const Received got = Receive(rig, 5);
    EXPECT_EQ(got.status, STATUS_IO_TIMEOUT);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(rig.Elapsed() - start, 6000);
}

TEST(ReceiveDeadline, ResidualBytesStayDeliveredOnATimeOut)
{
    ReaderWithCard rig(R"(
        > 1F 02 | < F1 90 after 500ms
    )");
    // The two residual bytes are moved to the caller before the request for the other two. The
    // time-out does not put them back, so the caller has to use the data even though the status is
    // a failure.
    SetResidual(rig.Reader(), {0x01, 0x02});
    rig.Reader()->ReadTimeout = 500;
    const Received got = Receive(rig, 4);
    EXPECT_EQ(got.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(got.data, (std::vector<UCHAR>{0x01, 0x02}));
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

// ---------------------------------------------------------------------------------------------
// The early end of an answer-to-reset

struct AtrReceiveCase {
    const char* name;
    std::vector<UCHAR> atr;
};

// Builds a 20-byte answer: T0 = 8F announces TD1 and 15 historical bytes, TD1 = 80 names T=0 and
// announces TD2, and TD2 = 01 names T=1, which calls for a check byte, so 4 + 15 + 1 = 20. The
// check byte is there to be counted; the receive accepts it without comparing its value.
std::vector<UCHAR> HistoricalChain()
{
    std::vector<UCHAR> atr = {0x3B, 0x8F, 0x80, 0x01};
    const std::vector<UCHAR> historical = Pattern(15, 0x41);
    atr.insert(atr.end(), historical.begin(), historical.end());
    atr.push_back(0x77);  // TCK
    return atr;
}

class ReceiveAtr : public testing::TestWithParam<AtrReceiveCase> {};

// The answer-to-reset comes in two parts with a reply without data between them: while it is
// incomplete the receive polls on; the first reply without data after its last byte ends it.
TEST_P(ReceiveAtr, EndsWhenWholeInAtrMode)
{
    const std::vector<UCHAR>& atr = GetParam().atr;
    const size_t firstPart = atr.size() - 1;
    const UCHAR afterFirst = static_cast<UCHAR>(std::min<size_t>(59, 63 - firstPart));
    const UCHAR afterAll = static_cast<UCHAR>(std::min<size_t>(59, 63 - atr.size()));
    ReaderWithCard rig("> 1F 3B | < " + DataReply(Slice(atr, 0, firstPart)) + "\n> 1F " + Hex({afterFirst}) +
                       " | < F1 90\n> 1F " + Hex({afterFirst}) + " | < " + DataReply(Slice(atr, firstPart, 1)) +
                       "\n> 1F " + Hex({afterAll}) + " | < F1 A4\n");
    rig.Reader()->AtrMode = TRUE;
    rig.Reader()->ReadTimeout = RDR_TIMEOUT_RESPONSE;
    const LONGLONG start = rig.Elapsed();
    const Received got = Receive(rig, 63);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.data, atr);
    EXPECT_EQ(rig.Elapsed() - start, 1);  // the USB frame's pause after the one empty reply
}

INSTANTIATE_TEST_SUITE_P(
    Atrs, ReceiveAtr,
    testing::Values(AtrReceiveCase{"T0WithoutTck", {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12,
                                                    0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00}},
                    AtrReceiveCase{"ChainToT1WithTck", HistoricalChain()},
                    AtrReceiveCase{"T1WithTck", {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x6B}},
                    AtrReceiveCase{"FirstTdNamesT1", {0x3B, 0x81, 0x81, 0x00, 0x55, 0x55}},
                    AtrReceiveCase{"TwoBytes", {0x3B, 0x00}},
                    AtrReceiveCase{"FourBytes", {0x3B, 0x02, 0x41, 0x42}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveAtrShort, PowerOnOfATwoByteAnswerEndsWithIt)
{
    // 3B 00 is whole at two bytes: the first reply without data ends the data phase, which
    // accepts it (at the deadline two bytes would be too few for it).
    ReaderWithCard rig(R"(
        > 1F 83 00 00 | < F1 90
        > 1F 3B | < F1 02 3B 00
        > 1F 3B | < F1 90 after 30ms
    )");
    const UCHAR power[] = {0x00, 0x00};
    UCHAR atr[33] = {};
    ULONG atrLength = sizeof(atr);
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr, &atrLength),
              STATUS_SUCCESS);
    EXPECT_EQ(rig.Elapsed() - start, 30);
    EXPECT_EQ(Bytes(atr, atrLength), (std::vector<UCHAR>{0x3B, 0x00}));
}

TEST(ReceiveAtrShort, IncompleteShortAnswerRunsToTheDeadline)
{
    // 3B 01 announces one historical byte: two bytes are not enough, so the replies without
    // data do not end the receive, and the data phase refuses two bytes at the deadline.
    ReaderWithCard rig(R"(
        > 1F 83 00 00 | < F1 90
        > 1F 3B | < F1 02 3B 01
        > 1F 3B | < F1 90 after 1500ms
        > 1F 3B | < F1 90 after 999ms
    )");
    const UCHAR power[] = {0x00, 0x00};
    UCHAR atr[33] = {};
    ULONG atrLength = sizeof(atr);
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr, &atrLength),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(rig.Elapsed() - start, 2500);  // 1500, a USB frame's pause after the empty reply, 999
    EXPECT_EQ(atrLength, 0u);
}

TEST(ReceiveAtrShort, IncompleteAnswerWaitsForItsCheckByte)
{
    // 19 of the 20 bytes of a T=1 answer: the replies without data do not end it.
    std::vector<UCHAR> atr = HistoricalChain();
    // 0x2C = 63 - 19 = 44. The first empty reply costs no time; the unanswered read then takes the
    // clock past the deadline.
    ReaderWithCard rig("> 1F 3B | < " + DataReply(Slice(atr, 0, 19)) + "\n> 1F 2C | < F1 90\n> 1F 2C | < timeout\n");
    rig.Reader()->AtrMode = TRUE;
    rig.Reader()->ReadTimeout = RDR_TIMEOUT_RESPONSE;
    const Received got = Receive(rig, 63);
    EXPECT_EQ(got.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(got.data, Slice(atr, 0, 19));
}

// ---------------------------------------------------------------------------------------------
// Every scratch block given back, whichever allocation fails

TEST(ReceivePoolFailure, ResidualThenTwoPolls)
{
    ForEachPoolFailure(R"(
        > 1F 06 | < F1 90
        > 1F 06 | < F1 03 01 02 03
        > 1F 03 | < F1 05 04 05 06 07 08
    )",
                       [](ReaderOnUsb& rig) {
                           SetResidual(rig.Reader(), {0xA0, 0xA1});
                           rig.Reader()->ReadTimeout = 10000;
                           std::vector<UCHAR> data(8);
                           ULONG length = 8;
                           const NTSTATUS status =
                               DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), data.data(), &length);
                           EXPECT_LE(length, 8u);
                           return status;
                       });
}

TEST(ReceivePoolFailure, ResidualOnlyTakesTheReplyBufferToo)
{
    ForEachPoolFailure("", [](ReaderOnUsb& rig) {
        SetResidual(rig.Reader(), {0xA0, 0xA1, 0xA2});
        UCHAR data[2] = {};
        ULONG length = 2;
        const NTSTATUS status = DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), data, &length);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(rig.Reader()->ResidualCount, 3u) << "nothing taken from the residual bytes";
        }
        return status;
    });
}

}  // namespace
