// Card power and answer-to-reset on the scripted terminal: the application's power request
// through the library to CardPower, byte for byte on the reader channel: power-down, cold and
// warm resets, the retry of a power-on that timed out, and what the reader and the requester are
// left with.
#include <gtest/gtest.h>

#include "card_rig.h"
#include "sim/atr.h"

namespace card_test {
namespace {

const Bytes kEsteid = sim::AtrPresetBytes("dual-esteid");  // negotiable
const Bytes kBeid = sim::AtrPresetBytes("t0-beid");        // negotiable, 13 bytes
const Bytes kShortWait = {0x3B, 0x80, 0x40, 0x01};         // T=0 at the default speed, WI 1
const Bytes kTwoBytes = {0x3B, 0x00};

// The initial waiting times, WI x 960 x Fi clock cycles: WI 10 for both, Fi 512 and 372.
const std::string kAfterEsteidReset = AfterReset(10 * 960 * 512);
const std::string kAfterBeidReset = AfterReset(10 * 960 * 372);

Bytes WithBadCheckByte(Bytes atr)
{
    atr.back() ^= 0x01;
    return atr;
}

struct PowerCase {
    const char* name;
    ULONG stateBefore;   // SCARD_PRESENT, or SCARD_SPECIFIC for a card negotiated before
    ULONG action;
    ULONG outputLength;
    std::string wire;
    NTSTATUS status;
    Bytes reply;         // what the requester gets
    Bytes stored;        // CardCapabilities.ATR afterwards
    ULONG stateAfter;
    ULONG selectedAfter;
    ULONG readTimeout;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

const std::string kPowerOff = "> 1F 87 | < F1 90\n";

std::vector<PowerCase> PowerCases()
{
    return {
        {"ColdResetOfANegotiableCard", SCARD_PRESENT, SCARD_COLD_RESET, 64, kPowerOff + PowerOn(kEsteid) + kAfterEsteidReset,
         STATUS_SUCCESS, kEsteid, kEsteid, SCARD_NEGOTIABLE, 0, 1372},
        // One protocol at the default speed: the library selects it, so the timing is complete
        // and the wait is the block waiting time.
        {"ColdResetOfACardInTheSpecificMode", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + PowerOn(kT1Atr) + FullTimingT1(), STATUS_SUCCESS, kT1Atr, kT1Atr, SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1, 1597},
        {"WarmResetOfAPoweredCardSendsNoPowerOff", SCARD_SPECIFIC, SCARD_WARM_RESET, 64,
         PowerOn(kT1Atr) + FullTimingT1(), STATUS_SUCCESS, kT1Atr, kT1Atr, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, 1597},
        {"WarmResetOfAnUnpoweredCardIsACold", SCARD_PRESENT, SCARD_WARM_RESET, 64,
         kPowerOff + PowerOn(kEsteid) + kAfterEsteidReset, STATUS_SUCCESS, kEsteid, kEsteid, SCARD_NEGOTIABLE, 0, 1372},
        // The terminal reports its time-out, or the card stays silent through the data phase:
        // once more with the first data byte 1.
        {"RetryAfterTheTerminalTimedOut", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + "> 1F 83 02 20 | < F1 A4\n" + PowerOn(kEsteid, 0x01) + kAfterEsteidReset, STATUS_SUCCESS, kEsteid,
         kEsteid, SCARD_NEGOTIABLE, 0, 1372},
        {"RetryAfterASilentCard", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + "> 1F 83 02 20 | < F1 90\n" + NothingYet(63, 1300) + NothingYet(63, 1300) +
             PowerOn(kEsteid, 0x01) + kAfterEsteidReset,
         STATUS_SUCCESS, kEsteid, kEsteid, SCARD_NEGOTIABLE, 0, 1372},
        {"TwoTimeOutsLeaveTheCardUnpowered", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + "> 1F 83 02 20 | < F1 A4\n> 1F 83 01 20 | < F1 A4\n" + kPowerOff, STATUS_UNRECOGNIZED_MEDIA, {}, {},
         SCARD_PRESENT, 0, 2500},
        {"NoCardIsNotRetried", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + "> 1F 83 02 20 | < F1 A1\n> 1F 87 | < F1 A1\n", STATUS_NO_MEDIA, {}, {}, SCARD_PRESENT, 0, 2500},
        // A reply buffer too small for the answer gets nothing; the request still succeeds.
        {"ReplyBufferSmallerThanTheAnswer", SCARD_PRESENT, SCARD_COLD_RESET, 4, kPowerOff + PowerOn(kBeid) + kAfterBeidReset,
         STATUS_SUCCESS, {}, kBeid, SCARD_NEGOTIABLE, 0, 997},
        // The boundary: a buffer exactly as long as the answer holds it, one byte less does not.
        {"ReplyBufferExactlyTheAnswersLength", SCARD_PRESENT, SCARD_COLD_RESET, static_cast<ULONG>(kBeid.size()),
         kPowerOff + PowerOn(kBeid) + kAfterBeidReset, STATUS_SUCCESS, kBeid, kBeid, SCARD_NEGOTIABLE, 0, 997},
        {"ReplyBufferOneByteShortOfTheAnswer", SCARD_PRESENT, SCARD_COLD_RESET, static_cast<ULONG>(kBeid.size() - 1),
         kPowerOff + PowerOn(kBeid) + kAfterBeidReset, STATUS_SUCCESS, {}, kBeid, SCARD_NEGOTIABLE, 0, 997},
        {"ShortWorkWaitingTimeWaitsAtLeast250ms", SCARD_PRESENT, SCARD_COLD_RESET, 64,
         kPowerOff + PowerOn(kShortWait) + FullTimingT0(), STATUS_SUCCESS, kShortWait, kShortWait, SCARD_SPECIFIC,
         SCARD_PROTOCOL_T0, 250},
        {"TwoByteAnswer", SCARD_PRESENT, SCARD_COLD_RESET, 64, kPowerOff + PowerOn(kTwoBytes) + FullTimingT0(),
         STATUS_SUCCESS, kTwoBytes, kTwoBytes, SCARD_SPECIFIC, SCARD_PROTOCOL_T0, 997},
        // The library refuses the answer: it stays stored, no timing is programmed.
        {"AnswerTheLibraryRefuses", SCARD_PRESENT, SCARD_COLD_RESET, 64, kPowerOff + PowerOn(WithBadCheckByte(kT1Atr)),
         STATUS_UNRECOGNIZED_MEDIA, {}, WithBadCheckByte(kT1Atr), SCARD_PRESENT, 0, 2500},
        {"PowerDown", SCARD_SPECIFIC, SCARD_POWER_DOWN, 64, kPowerOff, STATUS_SUCCESS, {}, {}, SCARD_PRESENT, 0, 200},
        {"PowerDownRefused", SCARD_SPECIFIC, SCARD_POWER_DOWN, 64, "> 1F 87 | < F1 A5\n", STATUS_UNSUCCESSFUL, {}, {},
         SCARD_SPECIFIC, 0, 200},
    };
}

class CardPowerRequest : public testing::TestWithParam<PowerCase> {};

TEST_P(CardPowerRequest, FramesOnTheWireAndWhatTheReaderKeeps)
{
    const PowerCase& c = GetParam();
    ScriptedReader reader(c.wire);
    if (c.stateBefore == SCARD_SPECIFIC) {
        PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    } else {
        reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
    const RequestResult result = reader.Power(c.action, c.outputLength);
    const SCARD_CARD_CAPABILITIES& capabilities = reader.Smartcard()->CardCapabilities;
    EXPECT_EQ(result.status, c.status) << NtStatusName(result.status);
    EXPECT_EQ(result.information, c.reply.size());
    EXPECT_EQ(Hex(result.output), Hex(c.reply));
    EXPECT_EQ(Hex(Bytes(capabilities.ATR.Buffer, capabilities.ATR.Buffer + capabilities.ATR.Length)), Hex(c.stored));
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, c.stateAfter);
    EXPECT_EQ(capabilities.Protocol.Selected, c.selectedAfter);
    EXPECT_EQ(reader.Reader()->ReadTimeout, c.readTimeout);
}

INSTANTIATE_TEST_SUITE_P(Wire, CardPowerRequest, testing::ValuesIn(PowerCases()),
                         [](const testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.name); });

// The library passes only the three power actions; a caller of its own that passes another is
// refused without traffic, and the stored answer is cleared as for any action.
TEST(CardPowerAction, AnUnknownActionSendsNothing)
{
    ScriptedReader reader("");
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    for (ULONG action : {3u, 0xFFFFFFFFu}) {
        reader.Smartcard()->MinorIoControlCode = action;
        EXPECT_EQ(DRIVER_ROUTINE(reader.Symbols(), CardPower)(reader.Smartcard()), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(reader.Smartcard()->CardCapabilities.ATR.Length, 0u);
        EXPECT_EQ(reader.Smartcard()->CardCapabilities.Protocol.Selected, 0u);
        EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_SPECIFIC));
    }
    EXPECT_TRUE(FramesSent(reader).empty());
}

// A whole session on one card: reset, protocol, and the reset again leaves nothing of the
// negotiation behind.
TEST(CardPowerSession, AResetAfterANegotiationStartsOver)
{
    const Bytes pts = {0xFF, 0x11, 0x94, 0x7A};
    ScriptedReader reader(kPowerOff + PowerOn(kEsteid) + kAfterEsteidReset + ToCard(pts) + FromCard(pts) + FullTimingT1() +
                          kPowerOff + PowerOn(kEsteid) + kAfterEsteidReset);
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 4);
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 1) << "the answer-to-reset's speed is in force again";
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_NEGOTIABLE));
}

}  // namespace
}  // namespace card_test
