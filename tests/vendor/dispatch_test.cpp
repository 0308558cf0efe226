// The vendor dispatcher's own codes, on the scripted terminal and through the library's request
// handling: reader information, register write and read, card data write and read, reader
// command 0x8D, a new bit rate factor with its negotiation, the reserved code and codes that are
// not the terminal's.
#include <gtest/gtest.h>

#include "reader/reader_rig.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

// An unknown code ends with no information bytes and no frame. The three input bytes and the
// 32-byte output are there so that the code itself, and not an empty buffer, is what gets refused.
TEST(VendorDispatch, CodesNotInTheTableAreRefused)
{
    VendorReader reader("");
    // The values lie beside or between codes in use: function 0x800 gives 0x312000, just below the
    // reader information code, 0x913 gives 0x31244C, between 0x312448 and 0x312450, and 0x917
    // gives 0x31245C, just past the last one. 0x312008 is function 0x802 written out as a number.
    for (const ULONG code : {ULONG(SCARD_CTL_CODE(0x800)), ULONG(SCARD_CTL_CODE(0x802)), ULONG(SCARD_CTL_CODE(0x913)),
                             ULONG(SCARD_CTL_CODE(0x917)), ULONG(0x312008)}) {
        const RequestResult result = reader.Send(code, {0x01, 0x02, 0x03}, 32);
        EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_TRUE(reader.Trace().empty());
}

// The values applications send, all sixteen.
TEST(VendorDispatch, CodesHaveTheirPublicValues)
{
    // Each value is the smart card device type 0x31 in the upper half and the function number
    // shifted left by two, with the method and access bits zero. So 0x31220C is function 0x883,
    // and neighbouring functions lie 4 apart. The numbers are spelled out here so that a changed
    // definition cannot change its own expectation.
    const std::pair<ULONG, ULONG> codes[] = {
        {IOCTL_VENDOR_READER_INFO, 0x312004},    {IOCTL_VENDOR_WRITE_REGISTER, 0x312014},
        {IOCTL_VENDOR_READ_REGISTER, 0x312018},  {IOCTL_VENDOR_SEND_CARD_DATA, 0x31201C},
        {IOCTL_VENDOR_READ_CARD_DATA, 0x312020}, {IOCTL_VENDOR_KEYPAD_3F, 0x31220C},
        {IOCTL_VENDOR_KEYPAD_4F, 0x312210},      {IOCTL_VENDOR_KEYPAD_5F, 0x312214},
        {IOCTL_VENDOR_PIPE_WRITE, 0x312410},     {IOCTL_VENDOR_PIPE_READ, 0x312414},
        {IOCTL_VENDOR_READER_COMMAND, 0x312440}, {IOCTL_VENDOR_CARD_EXCHANGE, 0x312444},
        {IOCTL_VENDOR_SET_PTS_DL, 0x312448},     {IOCTL_VENDOR_RESERVED, 0x312450},
        {IOCTL_VENDOR_WRITE_DATA_9A, 0x312454},  {IOCTL_VENDOR_WRITE_DATA_9B, 0x312458},
    };
    for (const auto& [code, value] : codes) EXPECT_EQ(code, value) << std::hex << value;
}

// ---------------------------------------------------------------------------------------------
// IOCTL_VENDOR_READER_INFO

const Bytes kIdentity = Join(Join({0x12}, Bytes{'0', '0', '0', '1', '2', '3', '4', '5'}),
                             Join({0x01, 0x04}, Bytes{'T', 'L', 'X', '-', 'P', 'T', '4', '0'}));

// The eight bytes that open each report. Six are fixed, and the firmware version from the reader's
// extension fills the last two, so they are there even when the terminal gives no answer.
Bytes InfoHeader(UCHAR major, UCHAR minor) { return {0x50, 0x01, 0x00, 0x00, 0x02, 0x07, major, minor}; }

TEST(ReaderInfo, VersionsAndTheTerminalsIdentification)
{
    // The query is command 0x89 of channel 0x5F. Its 19 identification bytes follow the status
    // byte, and the channel byte in front and the XOR behind bring the transfer to the 22 bytes
    // checked below.
    VendorReader reader(KeypadLine(0x5F, {0x89, 0x00, 0x00}, KeypadAnswer(0x5F, 0x90, kIdentity)));
    reader.Reader()->FirmwareMajor = 3;
    reader.Reader()->FirmwareMinor = 12;
    const RequestResult result = reader.Send(IOCTL_VENDOR_READER_INFO, {}, 20);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The serial number and the hardware version: the identification from its third byte on.
    EXPECT_EQ(result.output, Join(InfoHeader(3, 12), Bytes(kIdentity.begin() + 1, kIdentity.begin() + 11)));
    EXPECT_EQ(reader.ReadSizes(), std::vector<uint32_t>{22});
    // The query goes through channel 0x5F, which leaves this read time-out behind in the reader.
    EXPECT_EQ(reader.Reader()->ReadTimeout, 10000u);
}

TEST(ReaderInfo, TerminalThatDoesNotAnswerShortensTheReport)
{
    // Two time-outs are scripted because a keypad read that times out is repeated once. The report
    // then ends after its eight header bytes, and the request still succeeds.
    VendorReader reader("> 5F 89 00 00 D6 | < timeout\n< timeout\n");
    reader.Reader()->FirmwareMajor = 2;
    reader.Reader()->FirmwareMinor = 9;
    const RequestResult result = reader.Send(IOCTL_VENDOR_READER_INFO, {}, 20);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, InfoHeader(2, 9));
}

// The two-byte failure answer has nothing from the third byte on; the ten reported bytes behind
// the header are zeros, not whatever the block held.
TEST(ReaderInfo, FailureAnswerReportsZerosBehindTheHeader)
{
    VendorReader reader("> 5F 89 00 00 D6 | < F5 6D 00 98\n");
    // Buffered requests use one block for input and output, so the pattern sent in is what the
    // block holds when the report is built. Ten bytes that were counted but not written would show
    // up as pattern bytes instead of zeros.
    const RequestResult result = reader.Send(IOCTL_VENDOR_READER_INFO, Pattern(20, 0xC0), 20);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Join(InfoHeader(0, 0), Bytes(10, 0x00)));
}

// Without memory for the query it is as if the terminal had not answered.
TEST(ReaderInfo, PoolFailureOnlyShortensTheReport)
{
    for (const uint64_t nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        VendorReader reader("", {.verifyScriptAtEnd = false});
        ntos::FaultRule rule;
        rule.nth = nth;
        rule.tag = reader_test::kScs4;
        // The rule is armed after the reader has been built and cleared before the checks, so it
        // can hit just the allocations made while the request runs.
        ntos::ArmFault(rule);
        const RequestResult result = reader.Send(IOCTL_VENDOR_READER_INFO, {}, 20);
        ntos::ClearFaults();
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, InfoHeader(0, 0));
        // No frame was sent in any of the three rounds: the memory is obtained before the query is
        // written.
        EXPECT_TRUE(reader.Trace().empty());
    }
}

TEST(ReaderInfo, ShortOutputIsRefusedUntouched)
{
    VendorReader reader("");
    // The limit is 20 bytes even though the full report above comes to 18. The unchanged block
    // shows that the length is judged before the header is written.
    const RequestResult result = reader.Send(IOCTL_VENDOR_READER_INFO, Pattern(19, 0xC0), 19);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.block, Pattern(19, 0xC0));
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// Registers

TEST(VendorRegisters, WriteSendsTheFrameAndReportsItsOutcome)
{
    // The second input byte counts the data bytes. The first selects the command: 5 goes out as F2
    // and 1 as F0, and in the read test below 3 goes out as E1 and 11 as E3. These frames carry no
    // XOR.
    VendorReader reader("> 1F F2 00 01 02 03 | < F1 90\n> 1F F0 01 74 | < F1 A1\n");
    RequestResult result = reader.Send(IOCTL_VENDOR_WRITE_REGISTER, {5, 4, 0x00, 0x01, 0x02, 0x03}, 1);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Bytes{0x00});
    result = reader.Send(IOCTL_VENDOR_WRITE_REGISTER, {1, 2, 0x01, 0x74}, 1);
    EXPECT_EQ(result.status, STATUS_NO_MEDIA);
    // The information length is 1 although the status is an error, so the caller can tell a
    // refused write from a good one by the outcome byte alone.
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(result.block[0], 0x01) << "the outcome byte is there also on failure";
}

TEST(VendorRegisters, WriteOfMoreThanFourBytesIsRefusedWithItsOutcome)
{
    VendorReader reader("");
    // The input really holds the five data bytes it announces, so the count itself is refused and
    // not a mismatch with the input length. The outcome byte is reported here too, although
    // nothing was sent.
    const RequestResult result = reader.Send(IOCTL_VENDOR_WRITE_REGISTER, {5, 5, 1, 2, 3, 4, 5}, 1);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(result.block[0], 0x01);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(VendorRegisters, ReadReportsExactlyTheCountAsked)
{
    // The first answer carries five bytes behind F1 where three were asked for, and the surplus is
    // dropped. The second starts with 00 instead of F1 and is a data error. The third request
    // below has no exchange here: a count of 5 is over the limit of four, even with room for 8
    // bytes.
    VendorReader reader("> 1F E1 | < F1 12 34 56 78 9A\n> 1F E3 | < 00 12 34\n");
    RequestResult result = reader.Send(IOCTL_VENDOR_READ_REGISTER, {3, 3}, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x12, 0x34, 0x56}));
    result = reader.Send(IOCTL_VENDOR_READ_REGISTER, {11, 2}, 2);
    EXPECT_EQ(result.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(result.information, 0u);
    result = reader.Send(IOCTL_VENDOR_READ_REGISTER, {3, 5}, 8);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);
}

// ---------------------------------------------------------------------------------------------
// Card data

TEST(VendorCardData, SentToTheCardOnCommand82)
{
    // The leading 3 is the count of card bytes and does not go to the card. The exchange with
    // command 82 follows the data and supplies the result, which becomes the single outcome byte.
    VendorReader reader(card_test::ToCard({0xA1, 0xA2, 0xA3}));
    const RequestResult result = reader.Send(IOCTL_VENDOR_SEND_CARD_DATA, {3, 0xA1, 0xA2, 0xA3}, 1);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Bytes{0x00});
}

// Bytes the terminal refused are not sent on to the card: 0x82 would hand it the bytes the
// terminal holds, not the caller's. Once they are all taken, the answer to 0x82 decides.
TEST(VendorCardData, RefusedBytesAreNotSentOnAndTheAnswerTo82Decides)
{
    VendorReader reader("> 1F 42 B1 B2 5E | < F1 A2\n> 1F 41 B1 EF | < F1 90\n> 1F 82 | < F1 A1\n");
    RequestResult result = reader.Send(IOCTL_VENDOR_SEND_CARD_DATA, {2, 0xB1, 0xB2}, 1);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(result.block[0], 0x01);
    result = reader.Send(IOCTL_VENDOR_SEND_CARD_DATA, {1, 0xB1}, 1);
    EXPECT_EQ(result.status, STATUS_NO_MEDIA);
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(result.block[0], 0x01);
}

TEST(VendorCardData, ReadCollectsTheCountWithinTheLastDeadline)
{
    // Each read asks for the bytes still missing, 4 and then 2, and the answer's second byte says
    // how many came. The last answer is empty and arrives after 500 ms, past the 400 ms set below,
    // so the read gives up instead of asking again.
    VendorReader reader("> 1F 04 | < F1 02 C1 C2\n> 1F 02 | < F1 02 C3 C4\n> 1F 03 | < F1 00 after 500ms\n");
    reader.Reader()->ReadTimeout = 400;
    RequestResult result = reader.Send(IOCTL_VENDOR_READ_CARD_DATA, {4}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0xC1, 0xC2, 0xC3, 0xC4}));
    result = reader.Send(IOCTL_VENDOR_READ_CARD_DATA, {3}, 3);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 400u) << "the code does not set it";
}

// ---------------------------------------------------------------------------------------------
// Reader command 0x8D

TEST(VendorReaderCommand, TheInputIsTheCommandsData)
{
    // The data follows 8D unchanged, with no count added and no XOR. Empty input is still sent, as
    // the bare command, and its failure is the terminal's answer A6, not a length check. Sixteen
    // bytes is the longest data accepted.
    VendorReader reader("> 1F 8D 02 48 69 | < F1 90\n> 1F 8D | < F1 A6\n> 1F 8D " + Hex(Pattern(16, 0)) + " | < F1 90\n");
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_READER_COMMAND, {0x02, 'H', 'i'}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 200u);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_READER_COMMAND, {}, 0).status, STATUS_UNSUCCESSFUL);
    const RequestResult result = reader.Send(IOCTL_VENDOR_READER_COMMAND, Pattern(16, 0), 16);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // Sixteen bytes of output were offered and none is filled; the status is the whole result.
    EXPECT_EQ(result.information, 0u);
}

TEST(VendorReaderCommand, MoreThanOneCommandFrameHoldsIsRefusedUnsent)
{
    VendorReader reader("");
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_READER_COMMAND, Pattern(17, 0), 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// IOCTL_VENDOR_SET_PTS_DL

// TA1 13 (F 372, up to D 4), T=1 with IFSC 254, BWI 4, CWI 5, no TA2: a card that waits for
// a protocol and speed selection.
Bytes T1NegotiableAtr()
{
    Bytes atr = {0x3B, 0x91, 0x13, 0x81, 0x31, 0xFE, 0x45, 0x00};
    atr.push_back(Xor(Bytes(atr.begin() + 1, atr.end())));
    return atr;
}

// T=0 only, TA1 13: negotiable, and T=0 is all it offers.
Bytes T0NegotiableAtr() { return {0x3B, 0x10, 0x13}; }

TEST(VendorSetPtsDl, NegotiatesTheProtocolsTheLibraryNamesWithTheNewFactor)
{
    // PTS1 carries Fl 1 and the new Dl 2 (not the card's best, 3); the card echoes, so the new
    // speed is programmed.
    VendorReader reader(card_test::ToCard({0xFF, 0x11, 0x12, 0xFC}) + card_test::FromCard({0xFF, 0x11, 0x12, 0xFC}) +
                        card_test::FullTimingT1());
    card_test::PrepareNegotiableCard(reader, T1NegotiableAtr());
    // FF 11 12 FC reads as follows: in 11 the high digit announces PTS1 and the low digit names
    // T=1, 12 is Fl 1 with Dl 2, and FC is the XOR of the three bytes before it. The output is the
    // protocol now in force, as a ULONG.
    const RequestResult result = reader.Send(IOCTL_VENDOR_SET_PTS_DL, {2}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, tallix_test::Ulong(SCARD_PROTOCOL_T1));
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 2);
}

TEST(VendorSetPtsDl, CardOfferingT0IsAskedForT0)
{
    // The second byte is 10 instead of 11, for T=0, so the XOR becomes FD. The new factor travels
    // in PTS1 just as it does for T=1.
    VendorReader reader(card_test::ToCard({0xFF, 0x10, 0x12, 0xFD}) + card_test::FromCard({0xFF, 0x10, 0x12, 0xFD}) +
                        card_test::FullTimingT0());
    card_test::PrepareNegotiableCard(reader, T0NegotiableAtr());
    const RequestResult result = reader.Send(IOCTL_VENDOR_SET_PTS_DL, {2}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, tallix_test::Ulong(SCARD_PROTOCOL_T0));
}

TEST(VendorSetPtsDl, FactorStaysWhenTheNegotiationFails)
{
    // The selection is written to the card, but the answer A4 to command 82 reports that it
    // failed, so no echo is read and no timing is programmed.
    VendorReader reader(card_test::CardData({0xFF, 0x11, 0x12, 0xFC}) + "> 1F 82 | < F1 A4\n");
    card_test::PrepareNegotiableCard(reader, T1NegotiableAtr());
    reader.Smartcard()->CardCapabilities.PtsData.Type = PTS_TYPE_DEFAULT;  // no fallback reset
    const RequestResult result = reader.Send(IOCTL_VENDOR_SET_PTS_DL, {2}, 4);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    // The factor is stored before the negotiation starts and is not put back when that fails, so
    // it applies to the next attempt. No protocol is selected until one succeeds.
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.PtsData.Dl, 2);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Protocol.Selected, 0u);
}

// A card already in the specific mode with the protocol keeps it: the factor is stored for the
// next negotiation, and nothing goes to the terminal (an application resets the card first).
TEST(VendorSetPtsDl, CardAlreadySpecificStoresTheFactorOnly)
{
    VendorReader reader("");
    card_test::PrepareCard(reader, card_test::kT1Atr, SCARD_PROTOCOL_T1);
    const RequestResult result = reader.Send(IOCTL_VENDOR_SET_PTS_DL, {3}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, tallix_test::Ulong(SCARD_PROTOCOL_T1));
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.PtsData.Dl, 3);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 1) << "the rate in force is not changed";
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(VendorSetPtsDl, WithoutAPoweredCardNothingCanBeAskedFor)
{
    VendorReader reader("");
    const RequestResult result = reader.Send(IOCTL_VENDOR_SET_PTS_DL, {4}, 4);
    // Without a card there is no protocol to ask for, yet the factor has been stored by then. The
    // order is to check, to store and then to negotiate.
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.PtsData.Dl, 4);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(VendorSetPtsDl, FactorsOutsideOneToFiveAreRefusedUnstored)
{
    VendorReader reader("");
    // A known valid factor is put in first, so that a refused value that was stored all the same
    // would show in the check at the end.
    reader.Smartcard()->CardCapabilities.PtsData.Dl = 1;
    for (const UCHAR dl : {UCHAR(0), UCHAR(6), UCHAR(0xFF)}) {
        EXPECT_EQ(reader.Send(IOCTL_VENDOR_SET_PTS_DL, {dl}, 4).status, STATUS_INVALID_PARAMETER);
    }
    // The factor 3 is valid, but three bytes cannot hold the ULONG that is returned. This check
    // also comes before the store, so the old factor stays.
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_SET_PTS_DL, {3}, 3).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.PtsData.Dl, 1);
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(VendorReserved, RefusedWithoutTraffic)
{
    VendorReader reader("");
    // The length is judged first: one byte of output is too small, while two bytes reach the
    // refusal itself, which has the same status as a code that is not in the table.
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_RESERVED, {}, 1).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_RESERVED, {}, 2).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(reader.Trace().empty());
}

}  // namespace
}  // namespace vendor_test
