// Card data pass-through (IOCTL_VENDOR_CARD_EXCHANGE) and the write-data frames 0x9A and 0x9B on
// the scripted terminal: the send command by protocol, the 0x8C wait on the virtual clock, the
// answer collected by its length, and the frames with their acknowledgements.
#include <gtest/gtest.h>

#include "reader/reader_rig.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

using card_test::CardData;
using card_test::FromCard;

// Seven bytes, the last two being the data that the length byte 02 counts. Scripts and requests
// share this constant, so the card data a script expects follow any change made here.
const Bytes kCommand = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

// Read requests for `asked` bytes answered with nothing yet, in steps within the transport's time
// limit, the last one `ms` milliseconds after the first request.
std::string NothingFor(size_t asked, unsigned ms)
{
    // Each reply without data is followed by the receive's pause of one USB frame.
    std::string script;
    for (unsigned left = ms; left > 0;) {
        const unsigned step = left > 1500 ? 1500 : left;
        script += card_test::NothingYet(asked, step);
        left -= step;
        if (left > 0) --left;
    }
    return script;
}

// The answer announced by 0x8C (its length less SW1 SW2) and then collected as card data.
std::string Answer(const Bytes& answer)
{
    // The answer must hold at least SW1 SW2: with fewer than two bytes this unsigned subtraction
    // would wrap to a huge length.
    const size_t announced = answer.size() - 2;
    // An answer of 10 bytes is announced as 08, one of 258 as FF. A data length of 255 would also
    // come out as FF, which stands for 256, so this helper cannot describe it. FromCard gets the
    // whole answer, status bytes included.
    return "> 1F 8C | < F1 " + Hex({static_cast<UCHAR>(announced >= 255 ? 0xFF : announced)}) + "\n" + FromCard(answer);
}

// One protocol and the send command it calls for. The command is hex text because it is pasted
// into the script line as it stands.
struct SendCommandCase {
    const char* name;
    ULONG protocol;
    const char* command;
};

class PassThroughSendCommand : public testing::TestWithParam<SendCommandCase> {};

// The script fixes the order of the exchange: card data, send command, 0x8C, collection. Only the
// send command differs between the cases. The answer is announced as 02 and collected as 4 bytes,
// which just fill the output.
TEST_P(PassThroughSendCommand, ByTheSelectedProtocol)
{
    const SendCommandCase& c = GetParam();
    const Bytes answer = {0x6F, 0x01, 0x90, 0x00};
    VendorReader reader(CardData(kCommand) + "> 1F " + c.command + " | < F1 90\n" + Answer(answer));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = c.protocol;
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, answer);
    // The read timeout must stand at 1601 once the request is over. The deadline tests below
    // expect the same value after a shortened and after a failed collection.
    EXPECT_EQ(reader.Reader()->ReadTimeout, 1601u);
}

// The case name becomes part of the test name, so a new case needs a unique one that GoogleTest
// accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Protocols, PassThroughSendCommand,
                         testing::Values(SendCommandCase{"T0", SCARD_PROTOCOL_T0, "8A"},
                                         SendCommandCase{"T1", SCARD_PROTOCOL_T1, "8B"},
                                         SendCommandCase{"Raw", SCARD_PROTOCOL_RAW, "82"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Selected stays as the rig leaves it. The script holds the data write and no send command, so the
// refusal comes after the data have gone out, and the output of 64 bytes rules out a size error as
// its cause.
TEST(PassThrough, WithoutAProtocolTheDataStayWrittenAndNoCommandGoes)
{
    VendorReader reader(CardData(kCommand));
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(result.information, 0u);
}

// An output of 0 is turned down before anything is sent, with a different status from an output
// that is merely too short, which can be judged only once the answer's length is known.
TEST(PassThrough, EmptyInputOrOutputIsRefusedUnsent)
{
    VendorReader reader("");
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, {}, 64).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(PassThrough, FailedWriteOrSendCommandEndsIt)
{
    {
        // The card data are acknowledged with A1, and the script ends there: no send command may
        // follow data that were refused.
        VendorReader reader("> 1F 47 " + Hex(kCommand) + " ?? | < F1 A1\n");
        reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        EXPECT_EQ(reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64).status, STATUS_NO_MEDIA);
    }
    // Here the data are accepted and the send command is refused with A7. No 0x8C is scripted, so
    // the request has to end without waiting for an answer.
    VendorReader reader(CardData(kCommand) + "> 1F 8A | < F1 A7\n");
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64).status, STATUS_UNSUCCESSFUL);
}

// The length byte stands for itself, but 0xFF for 256: the answer and SW1 SW2 are collected.
TEST(PassThrough, AnswerLengthFromTheWait)
{
    // 0 leaves just the status bytes, 254 is the largest length the byte states directly, and 256
    // is announced as FF. 255 is left out because it would share that FF.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{59}, size_t{254}, size_t{256}}) {
        SCOPED_TRACE(length);
        const Bytes answer = Join(Pattern(length, 0x20), {0x90, 0x00});
        VendorReader reader(CardData(kCommand) + "> 1F 8B | < F1 90\n" + Answer(answer));
        reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        // 258 is room for the longest case, 256 bytes of data and the two status bytes.
        const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 258);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, answer);
    }
}

// Eight data bytes and SW1 SW2 make 10, so an output of 9 is one short and 10 fits exactly. The
// length is learned from 0x8C, after the command has gone to the card, so this refusal does not
// mean that the card saw nothing.
TEST(PassThrough, AnswerMustFitTheOutput)
{
    const Bytes answer = Join(Pattern(8, 0x20), {0x90, 0x00});
    const std::string script = CardData(kCommand) + "> 1F 8A | < F1 90\n" + Answer(answer);
    {
        VendorReader reader(script);
        reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 9);
        EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result.information, 0u);
    }
    VendorReader reader(script);
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 10);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, answer);
}

// 12 bytes announced, 5 come, then nothing until the 20 s deadline: the 5 are the answer.
TEST(PassThrough, AnswerCutShortByTheDeadlineIsReturnedShorter)
{
    // The announced 0A is 10 data bytes, so the first read asks for 0C, 12 with the status bytes.
    // Once 5 have come, the repeated reads ask for the remaining 7.
    VendorReader reader(CardData(kCommand) + "> 1F 8A | < F1 90\n> 1F 8C | < F1 0A\n> 1F 0C | < F1 05 " +
                        Hex(Pattern(5, 0x70)) + "\n" + NothingFor(7, 20000));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    // The cut is not visible in the status: a caller can tell it only from the number of bytes
    // returned.
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Pattern(5, 0x70));
    EXPECT_EQ(reader.Elapsed() - start, 20000);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 1601u);
}

// No byte at all within the deadline is no answer: the collection's failure is the request's.
TEST(PassThrough, NoAnswerAtAllFails)
{
    // With nothing received, every repeated read still asks for the full 12 bytes, where the test
    // above goes down to 7.
    VendorReader reader(CardData(kCommand) + "> 1F 8A | < F1 90\n> 1F 8C | < F1 0A\n" + NothingFor(12, 20000));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(reader.Reader()->ReadTimeout, 1601u);
}

// ---------------------------------------------------------------------------------------------
// The 0x8C wait, on the virtual clock

TEST(PassThroughWait, BusyTerminalIsAskedAgain)
{
    const Bytes answer = {0x90, 0x00};
    // Four 0x8C requests: A4 at once, A4 after 500 ms twice, then a length of 00 for an answer of
    // status bytes alone. The expected 1000 ms is the sum of the two scripted delays, so asking
    // again must add no pause of its own.
    VendorReader reader(CardData(kCommand) + "> 1F 8B | < F1 90\n> 1F 8C | < F1 A4\n> 1F 8C | < F1 A4 after 500ms\n" +
                        "> 1F 8C | < F1 A4 after 500ms\n" + Answer(answer));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 2);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, answer);
    EXPECT_EQ(reader.Elapsed() - start, 1000);
}

// A repetition the terminal leaves unanswered costs the transport's 2 s and its 1 s pause; on
// a T=1 card the wait goes on within its 45 s, and the answer that follows is collected.
TEST(PassThroughWait, SilentRepetitionKeepsWaitingOnT1)
{
    const Bytes answer = {0x5A, 0x90, 0x00};
    // A repetition left unanswered is asked for again by a read alone: its answer is still owed.
    const Bytes announced = {0xF1, static_cast<UCHAR>(answer.size() - 2)};
    VendorReader reader(CardData(kCommand) + "> 1F 8B | < F1 90\n> 1F 8C | < F1 A4\n> 1F 8C | < timeout\n" +
                        "< timeout\n< " + Hex(announced) + "\n" + FromCard(answer));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, answer);
    EXPECT_EQ(reader.Elapsed() - start, 6000);
}

// On T=0 one silent repetition already outlasts the 1601 ms deadline.
TEST(PassThroughWait, SilentRepetitionPastTheT0DeadlineTimesOut)
{
    VendorReader reader(CardData(kCommand) + "> 1F 8A | < F1 90\n> 1F 8C | < F1 A4\n> 1F 8C | < timeout\n");
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    // 3000 and not 1601: the deadline does not cut a repetition short, it is found to have passed
    // once the transport's time-out and pause are over.
    EXPECT_EQ(reader.Elapsed() - start, 3000);
}

TEST(PassThroughWait, TerminalSilentToTheT1DeadlineTimesOut)
{
    VendorReader reader(CardData(kCommand) + "> 1F 8B | < F1 90\n> 1F 8C | < F1 A4\n" +
                        "> 1F 8C | < timeout\n" + reader_test::Repeat("< timeout", 14));
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(reader.Elapsed() - start, 45000);
}

// A reply to 0x8C that is not the reader channel's carries no length: nothing is collected by a
// guess.
TEST(PassThroughWait, ReplyWithoutTheReaderChannelFails)
{
    // 0A would pass for a length of 10 and the output could hold that answer. Only the leading 00,
    // where the other replies have F1, tells that it must not be used.
    VendorReader reader(CardData(kCommand) + "> 1F 8A | < F1 90\n> 1F 8C | < 00 0A\n");
    reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const RequestResult result = reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 64);
    EXPECT_EQ(result.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(result.information, 0u);
}

// The protocol is selected inside the callback, on the reader handed to it; without one the
// request would end before 0x8C and the allocations after that point would not be tried.
TEST(PassThrough, EveryPoolFailureIsReportedAndGivenBack)
{
    const std::string script = CardData(kCommand) + "> 1F 8A | < F1 90\n" + Answer({0x90, 0x00});
    reader_test::ForEachPoolFailureOn<VendorReader>(script, [](VendorReader& reader) {
        reader.Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        return reader.Send(IOCTL_VENDOR_CARD_EXCHANGE, kCommand, 2).status;
    });
}

// ---------------------------------------------------------------------------------------------
// Write-data frames

// 1F, the operation, k, k bytes and their XOR, acknowledged with `status`.
std::string WriteDataFrame(UCHAR operation, const Bytes& bytes, UCHAR status = 0x90)
{
    // The XOR runs over the whole frame, the leading 1F included, and is taken before it is
    // appended. For 9A with 'H' 'i', 1F 9A 02 48 69 gives A6.
    Bytes frame = Join({0x1F, operation, static_cast<UCHAR>(bytes.size())}, bytes);
    frame.push_back(Xor(frame));
    return "> " + Hex(frame) + " | < F1 " + Hex({status}) + "\n";
}

// The frames are written out by hand, so they also check the layout that WriteDataFrame builds:
// 1F, 9A and 00 give 85. The residual count starts at 9 to show that the request sets it to 0, and
// the 16 bytes of output offered to 9B stay unreported.
TEST(WriteData, EmptyInputSendsOneEmptyFrame)
{
    VendorReader reader("> 1F 9A 00 85 | < F1 90\n> 1F 9B 00 84 | < F1 90\n");
    reader.Reader()->ResidualCount = 9;
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_WRITE_DATA_9A, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u);
    const RequestResult result = reader.Send(IOCTL_VENDOR_WRITE_DATA_9B, {}, 16);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
}

// 119 is two full frames of 59 and a last one of a single byte, so both the split and the
// remainder are covered. Each frame carries its own count and XOR.
TEST(WriteData, InputGoesInFramesOf59)
{
    const Bytes data = Pattern(119, 0x00);
    VendorReader reader(WriteDataFrame(0x9B, Bytes(data.begin(), data.begin() + 59)) +
                        WriteDataFrame(0x9B, Bytes(data.begin() + 59, data.begin() + 118)) +
                        WriteDataFrame(0x9B, Bytes(data.begin() + 118, data.end())));
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_WRITE_DATA_9B, data, 0).status, STATUS_SUCCESS);
}

// 60 bytes need a second frame of one byte, but the script holds just the first, answered with the
// refusal. The table pairs each acknowledgement with the status the request must return.
TEST(WriteData, RefusedFrameStopsTheRest)
{
    struct Refusal {
        UCHAR status;
        NTSTATUS mapped;
    };
    for (const Refusal& refusal : {Refusal{0xA1, STATUS_NO_MEDIA}, Refusal{0xA0, STATUS_MEDIA_CHANGED},
                                   Refusal{0xA4, STATUS_IO_TIMEOUT}, Refusal{0x91, STATUS_UNSUCCESSFUL}}) {
        SCOPED_TRACE(Hex({refusal.status}));
        const Bytes data = Pattern(60, 0x00);
        VendorReader reader(WriteDataFrame(0x9B, Bytes(data.begin(), data.begin() + 59), refusal.status));
        EXPECT_EQ(reader.Send(IOCTL_VENDOR_WRITE_DATA_9B, data, 0).status, refusal.mapped);
    }
}

// The stall comes in place of an acknowledgement, so the expected status is the converted USB
// error and not one from the refusal table above. C5 is the XOR of 1F 9A 01 41.
TEST(WriteData, TransportFailureEndsIt)
{
    VendorReader reader("> 1F 9A 01 41 C5 stall\n");
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_WRITE_DATA_9A, {0x41}, 0).status, usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
}

TEST(WriteData, EveryPoolFailureIsReportedAndGivenBack)
{
    // The two bytes appear in the script and in the request and must be changed together, since
    // the scripted frame is built from the first pair.
    reader_test::ForEachPoolFailureOn<VendorReader>(WriteDataFrame(0x9A, {'H', 'i'}), [](VendorReader& reader) {
        return reader.Send(IOCTL_VENDOR_WRITE_DATA_9A, {'H', 'i'}, 0).status;
    });
}

}  // namespace
}  // namespace vendor_test
