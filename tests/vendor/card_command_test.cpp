// The card-bound keypad transaction (rows 0x86 and 0x87 of channel 0x3F) on the scripted
// terminal, byte for byte: the opening frame with the card's protocol marked in it, the card
// command with its 0xFF filler bytes through the T=0 or the T=1 engine, the closing frame; what
// the caller receives on each road, and every limit refused before the keypad step opens.
#include <gtest/gtest.h>

#include "reader/reader_rig.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

using card_test::CardBlock;
using card_test::FromCard;
using card_test::kT0Atr;
using card_test::kT1Atr;
using card_test::T1Block;
using card_test::ToCard;

// VERIFY of PIN reference 0x80 with 8 bytes: the last command byte, 08, counts the filler.
const Bytes kVerify = {0x00, 0x20, 0x00, 0x80, 0x08};
const Bytes kVerifyRequest = Join({0x86, 0x05, 0x05}, kVerify);
const Bytes kVerifyOnTheWire = Join(kVerify, Bytes(8, 0xFF));
const Bytes kSw9000 = {0x90, 0x00};

std::string Opening(const Bytes& frame, const Bytes& answer = KeypadAnswer(0x3F, 0x90, {0x04}))
{
    return KeypadLine(0x3F, frame, answer);
}
const std::string kClosing = KeypadLine(0x3F, {0x85, 0x00, 0x00}, KeypadAnswer(0x3F, 0x90, {0x01}));

class CardCommandReader : public VendorReader {
public:
    CardCommandReader(const std::string& script, ULONG protocol) : VendorReader(script)
    {
        if (protocol == SCARD_PROTOCOL_T1) {
            card_test::PrepareCard(*this, kT1Atr, SCARD_PROTOCOL_T1);
            card_test::SuppressIfsRequest(*this);
        } else {
            card_test::PrepareCard(*this, kT0Atr, SCARD_PROTOCOL_T0);
            Smartcard()->CardCapabilities.Protocol.Selected = protocol;
        }
    }
};

TEST(CardCommandT1, MarkedOpeningCommandWithFillerAndClosing)
{
    const std::string script = Opening({0x86, 0x85, 0x00}) + ToCard(T1Block(0x00, kVerifyOnTheWire)) +
                               CardBlock(T1Block(0x00, kSw9000)) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T1);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 21);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << NtStatusName(result.status);
    EXPECT_EQ(result.output, kSw9000) << "the card's answer, as on the T=0 road";
    EXPECT_EQ(reader.FramesSent().front(), "3F 86 85 00 3C");
    EXPECT_EQ(reader.FramesSent().back(), "3F 85 00 00 BA");
}

TEST(CardCommandT1, AnswerWithDataComesBackAlone)
{
    const Bytes answer = {0x11, 0x22, 0x33, 0x90, 0x00};
    const std::string script = Opening({0x87, 0x85, 0x00}) + ToCard(T1Block(0x00, kVerifyOnTheWire)) +
                               CardBlock(T1Block(0x00, answer)) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T1);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, Join({0x87, 0x05, 0x05}, kVerify), 21);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, answer);
}

TEST(CardCommandT1, AnswerLongerThanTheOutputFailsAfterTheClosing)
{
    const std::string script = Opening({0x86, 0x85, 0x00}) + ToCard(T1Block(0x00, kVerifyOnTheWire)) +
                               CardBlock(T1Block(0x00, Join(Pattern(20, 0), kSw9000))) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T1);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 21);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.information, 0u);
}

TEST(CardCommandT1, BlockTooShortForTheCommandBehindItsHeaderIsRefusedUnsent)
{
    CardCommandReader reader("", SCARD_PROTOCOL_T1);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 20);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(CardCommandT0, MarkedOpeningHeaderFillerAndClosing)
{
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard(kVerify) + FromCard({0x20}) +
                               ToCard(Bytes(8, 0xFF)) + FromCard({0x90}) + FromCard({0x00}) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T0);
    // The protocol mark clears bit 7 of a parameter that had it set.
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, Join({0x86, 0x85, 0x05}, kVerify), 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << NtStatusName(result.status);
    EXPECT_EQ(result.output, kSw9000);
    EXPECT_EQ(reader.FramesSent().front(), "3F 86 05 00 BC");
}

TEST(CardCommandT0, CardThatAnswersAtOnceGivesItsStatusWords)
{
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard(kVerify) + FromCard({0x63}) + FromCard({0xC2}) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T0);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x63, 0xC2}));
}

TEST(CardCommandT0, ReceivingCommandNeedsRoomForItsAnswer)
{
    // READ BINARY of 256 bytes: a filler count of 0 leaves the header alone, whose answer is
    // 256 + 2 bytes.
    const Bytes request = {0x86, 0x05, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x00};
    {
        CardCommandReader refused("", SCARD_PROTOCOL_T0);
        EXPECT_EQ(refused.Send(IOCTL_VENDOR_KEYPAD_3F, request, 257).status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_TRUE(refused.Trace().empty());
    }

    const Bytes contents = Pattern(256, 0x51);
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard({0x00, 0xB0, 0x00, 0x00, 0x00}) +
                               FromCard({0xB0}) + FromCard(Join(contents, kSw9000)) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T0);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, request, 258);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Join(contents, kSw9000));
}

// A card step that fails fails the request, once the step has been closed.
TEST(CardCommandT0, FailedCardStepFailsTheRequestAfterTheClosing)
{
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard(kVerify) + FromCard({0x10}) + kClosing;
    CardCommandReader reader(script, SCARD_PROTOCOL_T0);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);
}

TEST(CardCommandT0, FailedClosingFailsAGoodCardStep)
{
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard(kVerify) + FromCard({0x90}) + FromCard({0x00}) +
                               "> " + Hex(KeypadFrame(0x3F, {0x85, 0x00, 0x00})) + " | < timeout\n< timeout\n";
    CardCommandReader reader(script, SCARD_PROTOCOL_T0);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0u);
}

TEST(CardCommandT0, EveryPoolFailureIsReportedAndGivenBack)
{
    const std::string script = Opening({0x86, 0x05, 0x00}) + ToCard(kVerify) + FromCard({0x20}) +
                               ToCard(Bytes(8, 0xFF)) + FromCard({0x90}) + FromCard({0x00}) + kClosing;
    reader_test::ForEachPoolFailureOn<VendorReader>(script, [](VendorReader& reader) {
        card_test::PrepareCard(reader, kT0Atr, SCARD_PROTOCOL_T0);
        return reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3).status;
    });
}

// ---------------------------------------------------------------------------------------------
// Roads without a card command

// Cancel (64 01), the entry time-out (64 00) or another refusal of the opening: no card
// command, the step is closed, and the caller receives the terminal's answer as data.
TEST(CardCommand, RefusedOpeningIsClosedAndHandedBack)
{
    for (const Bytes& refusal : {Bytes{0x64, 0x01}, Bytes{0x64, 0x00}, Bytes{0x69, 0x85}}) {
        SCOPED_TRACE(Hex(refusal));
        const std::string script =
            Opening({0x86, 0x05, 0x00}, KeypadAnswer(0x3F, refusal[0], {refusal[1]})) + kClosing;
        CardCommandReader reader(script, SCARD_PROTOCOL_T0);
        const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, refusal);
    }
}

TEST(CardCommand, OpeningLostAtTheTransportIsNotClosed)
{
    CardCommandReader reader("> 3F 86 05 00 BC | < timeout\n< timeout\n", SCARD_PROTOCOL_T0);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, kVerifyRequest, 3);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0u);
}

// With no engine for the selected protocol the step is opened (the parameter unmarked) and
// closed, and the request fails: no card command was sent.
TEST(CardCommand, NoProtocolEngineOpensAndClosesForNothing)
{
    for (const ULONG protocol : {ULONG(SCARD_PROTOCOL_RAW), ULONG(SCARD_PROTOCOL_UNDEFINED)}) {
        SCOPED_TRACE(protocol);
        CardCommandReader reader(Opening({0x86, 0x85, 0x00}) + kClosing, protocol);
        const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, Join({0x86, 0x85, 0x05}, kVerify), 3);
        EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(result.information, 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Limits, all judged before the keypad step opens

struct LimitCase {
    const char* name;
    ULONG protocol;
    Bytes input;
    ULONG outputLength;
    NTSTATUS status;
};

std::vector<LimitCase> LimitCases()
{
    const Bytes longest = Join({0x86, 0x05, 0xFF}, Join(Pattern(254, 0x00), {0xFF}));  // n + F = 510
    return {
        {"InputShorterThanItsCount", SCARD_PROTOCOL_T0, Bytes(kVerifyRequest.begin(), kVerifyRequest.end() - 1), 3,
         STATUS_INVALID_PARAMETER},
        {"InputLongerThanItsCount", SCARD_PROTOCOL_T0, Join(kVerifyRequest, {0x00}), 3, STATUS_INVALID_PARAMETER},
        {"OutputBelowThree", SCARD_PROTOCOL_T0, kVerifyRequest, 2, STATUS_INVALID_PARAMETER},
        {"CommandAndFillerBeyondTheScratchBlock", SCARD_PROTOCOL_T1, longest, 600, STATUS_INVALID_PARAMETER},
        {"EmptyCommandT0", SCARD_PROTOCOL_T0, {0x86, 0x05, 0x00}, 3, STATUS_INVALID_PARAMETER},
        {"EmptyCommandT1", SCARD_PROTOCOL_T1, {0x86, 0x05, 0x00}, 32, STATUS_INVALID_PARAMETER},
        {"ShortCommandT1", SCARD_PROTOCOL_T1, {0x86, 0x05, 0x03, 0x00, 0x20, 0x00}, 32, STATUS_INVALID_PARAMETER},
        // P3 says 8 data bytes, one command byte and 7 filler bytes make 8 more: not a T=0 command.
        {"LengthDisagreesWithP3", SCARD_PROTOCOL_T0, {0x86, 0x05, 0x07, 0x00, 0x20, 0x00, 0x80, 0x08, 0x00, 0x07}, 3,
         STATUS_INVALID_PARAMETER},
        // A T=0 command that receives 256 bytes needs 258 bytes of output.
        {"ReceivingCommandT0", SCARD_PROTOCOL_T0, {0x86, 0x05, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x00}, 257,
         STATUS_BUFFER_TOO_SMALL},
    };
}

class CardCommandLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(CardCommandLimit, RefusedBeforeTheKeypadStep)
{
    const LimitCase& c = GetParam();
    CardCommandReader reader("", c.protocol);
    const RequestResult result = reader.Send(IOCTL_VENDOR_KEYPAD_3F, c.input, c.outputLength);
    EXPECT_EQ(result.status, c.status) << NtStatusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(reader.Trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, CardCommandLimit, testing::ValuesIn(LimitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendor_test
