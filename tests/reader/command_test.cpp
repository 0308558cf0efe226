// The reader channel on the scripted terminal: register writes and reads, commands and their
// status replies, the data phase of a command, the wait for a card's answer (0x8C), card data
// pieces, the firmware query and the power commands, frame for frame.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "reader/reader.h"
#include "reader_rig.h"

namespace {

using namespace reader_test;

// ---------------------------------------------------------------------------------------------
// RdrWriteRegister

struct RegisterWriteCase {
    // Becomes the suffix of the test's name through the generator lambda below, so gtest accepts
    // only letters and digits here, and two rows of one table must not share a name.
    const char* name;
    // Either a register number, which the driver translates, or a byte that goes out as it stands.
    // The numbers 1, 3, 5, 11 and 25 turn into 0xF0 to 0xF4; 0x82 and 0x02 are no register numbers
    // and reach the wire untouched.
    UCHAR code;
    // The bytes in the order they must appear on the wire; its size is the length passed to the
    // routine. The empty row passes length 0, for which data() may be a null pointer, so the
    // routine must not read through it.
    std::vector<UCHAR> data;
    // The complete frame as hex text, with the leading 0x1F and the translated code. It is pasted
    // into the script, so a wrong byte shows up as a mismatch on the terminal's side and not in a
    // check of the test body.
    const char* frame;
};

const RegisterWriteCase kRegisterWrites[] = {
    {"EtuRegister", 1, {0x01, 0x74}, "1F F0 01 74"},
    {"GuardTimeRegister", 3, {0x82, 0x0E}, "1F F1 82 0E"},
    {"WaitingTimeRegister", 5, {0x00, 0x01, 0x02, 0x03}, "1F F2 00 01 02 03"},
    {"BlockWaitingTimeRegister", 11, {0x00, 0x57, 0x3F, 0xFC}, "1F F3 00 57 3F FC"},
    {"VendorRegister", 25, {0xAB}, "1F F4 AB"},
    {"CommandWithoutDataTravelsUnchanged", 0x82, {}, "1F 82"},
    {"OtherNumberTravelsUnchanged", 0x02, {0x55, 0x66}, "1F 02 55 66"},
};

class RegisterWrite : public testing::TestWithParam<RegisterWriteCase> {};

TEST_P(RegisterWrite, SendsTheFrameAndSucceedsOnStatus90)
{
    const RegisterWriteCase& c = GetParam();
    // In a script line ">" introduces a frame the driver must send and "<" the reply it then
    // reads. The EtuRegister row, for example, expands to "> 1F F0 01 74 | < F1 90".
    ReaderOnUsb rig(std::string("> ") + c.frame + " | < F1 90");
    // A rig that failed to configure would say nothing about the register write, so the test stops
    // here instead of reporting a second, misleading failure.
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), c.code, ULONG(c.data.size()), c.data.data()),
        STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Frames, RegisterWrite, testing::ValuesIn(kRegisterWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of a reply table, shared by the register write, register read and command tests. The
// same reply can be judged differently by each: "F1 91" fails a register write but is accepted by
// a command, and a transport time-out keeps its status for register access but becomes a data
// error for a command.
struct ReplyCase {
    const char* name;
    const char* reply;  // the read step as the script writes it
    NTSTATUS expected;
};

// Here byte 1 alone decides. 0x90 is the one value that succeeds, 0xA0, 0xA1 and 0xA4 have
// statuses of their own, and the rest is STATUS_UNSUCCESSFUL. An empty reply therefore fails
// because its status byte reads as 0, not because its length is checked.
const ReplyCase kRegisterWriteReplies[] = {
    {"Ok", "F1 90", STATUS_SUCCESS},
    {"NoMedia", "F1 A1", STATUS_NO_MEDIA},
    {"MediaChanged", "F1 A0", STATUS_MEDIA_CHANGED},
    {"TerminalTimeOut", "F1 A4", STATUS_IO_TIMEOUT},
    {"OtherStatus", "F1 91", STATUS_UNSUCCESSFUL},
    {"EmptyReplyReadsAsZeros", "empty", STATUS_UNSUCCESSFUL},
    {"FirstByteNotExamined", "00 90", STATUS_SUCCESS},
    {"TransportTimeOut", "timeout", STATUS_IO_TIMEOUT},
};

class RegisterWriteReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(RegisterWriteReply, MapsTheStatusByte)
{
    const ReplyCase& c = GetParam();
    ReaderOnUsb rig(std::string("> 1F F2 00 00 00 01 | < ") + c.reply);
    const UCHAR data[] = {0, 0, 0, 1};
    // Set to a nonzero value so that the 0 expected below can come only from the write. It must be
    // dropped for failing replies too, since the exchange has already begun when the reply is
    // judged.
    rig.Reader()->ResidualCount = 9;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_WAITING_TIME, 4, data),
              c.expected);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u) << "a register write starts a new exchange";
}

INSTANTIATE_TEST_SUITE_P(Replies, RegisterWriteReply, testing::ValuesIn(kRegisterWriteReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterWriteRefusal, MoreThanFourBytesSendsNothing)
{
    ReaderOnUsb rig("");
    const UCHAR data[] = {1, 2, 3, 4, 5};
    // The length check has to come before the residual count is cleared. Bytes left over from the
    // card still belong to the earlier exchange when no new one starts, so the 2 must survive the
    // refusal.
    rig.Reader()->ResidualCount = 2;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_WAITING_TIME, 5, data),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(rig.Trace().empty());
    EXPECT_EQ(rig.Reader()->ResidualCount, 2u) << "a refused request starts no exchange";
}

TEST(RegisterWriteRefusal, WriteFailureOnTheWireIsReturnedAndNothingIsRead)
{
    // A word such as "stall" directly after the frame makes the frame itself fail; after "<" it
    // would make the reply fail. No reply is scripted, and the single trace entry below shows that
    // the driver does not try to read one.
    ReaderOnUsb rig("> 1F 82 stall");
    const NTSTATUS status =
        DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_CMD_SEND_TO_CARD, 0, nullptr);
    EXPECT_EQ(status, usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
    EXPECT_EQ(rig.Trace().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// RdrReadRegister

TEST(RegisterRead, DeliversTheBytesAfterF1)
{
    ReaderOnUsb rig("> 1F E1 | < F1 12 34");
    // Filled with 0xEE so that a copy running past the two requested bytes would be seen in the
    // last two elements.
    std::array<UCHAR, 4> value = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_GUARD_TIME, 2, value.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(value, (std::array<UCHAR, 4>{0x12, 0x34, 0xEE, 0xEE})) << "only the bytes asked for are written";
}

TEST(RegisterRead, ReadCodesAndCommandBytes)
{
    // Reading uses codes of its own: 0xE0 to 0xE4 where writing uses 0xF0 to 0xF4. A command byte
    // such as 0x89 is sent unchanged, which is how the card status is polled through the register
    // read. Each reply is 0xF1 followed by exactly as many bytes as the caller asks for.
    ReaderOnUsb rig(R"(
        > 1F E0 | < F1 01 74
        > 1F E2 | < F1 00 36 7E 00
        > 1F E3 | < F1 00 57 3F FC
        > 1F E4 | < F1 5A
        > 1F 89 | < F1 01
    )");
    UCHAR value[4] = {};
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_ETU, 2, value), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(value, 2), (std::vector<UCHAR>{0x01, 0x74}));
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_WAITING_TIME, 4, value),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(value, 4), (std::vector<UCHAR>{0x00, 0x36, 0x7E, 0x00}));
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_BLOCK_WAITING_TIME, 4, value),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(value, 4), (std::vector<UCHAR>{0x00, 0x57, 0x3F, 0xFC}));
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_VENDOR, 1, value),
              STATUS_SUCCESS);
    EXPECT_EQ(value[0], 0x5A);
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_CMD_CARD_STATUS, 1, value),
              STATUS_SUCCESS);
    EXPECT_EQ(value[0], 0x01);
}

// Unlike a register write, a read insists on 0xF1 in byte 0 and on the full length, while byte 1
// is plain data: 0xA1 there does not mean a missing card. For two requested bytes the reply must
// have three, so "F1 12" is one short and fails.
const ReplyCase kRegisterReadReplies[] = {
    {"EmptyReply", "empty", STATUS_DEVICE_DATA_ERROR},
    {"WrongFirstByte", "00 12 34", STATUS_DEVICE_DATA_ERROR},
    {"TransportTimeOut", "timeout", STATUS_IO_TIMEOUT},
    {"StatusByteIsData", "F1 A1 00", STATUS_SUCCESS},
    // Cut on the line: the zeros in place of the missing bytes are not the register's.
    {"CutAfterF1", "F1", STATUS_DEVICE_DATA_ERROR},
    {"OneByteShort", "F1 12", STATUS_DEVICE_DATA_ERROR},
};

class RegisterReadReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(RegisterReadReply, JudgesTheFirstByteAndTheLength)
{
    const ReplyCase& c = GetParam();
    ReaderOnUsb rig(std::string("> 1F E1 | < ") + c.reply);
    // A register read may come between two pieces of a card's answer, so it must leave the
    // leftover bytes alone, whether it succeeds or fails. A write in the same place would clear
    // them.
    rig.Reader()->ResidualCount = 3;
    UCHAR value[2] = {};
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_GUARD_TIME, 2, value),
              c.expected);
    EXPECT_EQ(rig.Reader()->ResidualCount, 3u) << "a register read keeps the residual card bytes";
}

INSTANTIATE_TEST_SUITE_P(Replies, RegisterReadReply, testing::ValuesIn(kRegisterReadReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterReadRefusal, MoreThanFourBytesSendsNothing)
{
    ReaderOnUsb rig("");
    // Five bytes is the first length past the limit. The buffer really has that size, so the
    // refusal is due to the limit of the routine and not to the test's own storage.
    UCHAR value[5] = {};
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_ETU, 5, value),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(rig.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// RdrCommand: the status reply

const ReplyCase kCommandReplies[] = {
    {"Ok", "F1 90", STATUS_SUCCESS},
    {"WithoutBothA0BitsIsAccepted", "F1 91", STATUS_SUCCESS},
    {"Bit5Only", "F1 20", STATUS_SUCCESS},
    {"Bit7Only", "F1 80", STATUS_SUCCESS},
    {"B2Fails", "F1 B2", STATUS_UNSUCCESSFUL},
    {"E0Fails", "F1 E0", STATUS_UNSUCCESSFUL},
    {"MediaChanged", "F1 A0", STATUS_MEDIA_CHANGED},
    {"NoMedia", "F1 A1", STATUS_NO_MEDIA},
    {"TerminalTimeOut", "F1 A4", STATUS_IO_TIMEOUT},
    {"WrongFirstByte", "00 90", STATUS_DEVICE_DATA_ERROR},
    {"EmptyReply", "empty", STATUS_DEVICE_DATA_ERROR},
    // Cut before its status byte: the zero in its place would count as accepted.
    {"CutBeforeTheStatusByte", "F1", STATUS_DEVICE_DATA_ERROR},
    {"TransportTimeOutIsADataError", "timeout", STATUS_DEVICE_DATA_ERROR},
    {"StalledRead", "stall", STATUS_DEVICE_DATA_ERROR},
};

// A status byte fails a command when bits 7 and 5 are both set, that is when (status & 0xA0) ==
// 0xA0. 0xB2 and 0xE0 meet this and fail; 0x91 leaves 0x80 and 0x20 leaves 0x20, so both are
// accepted. 0xA0, 0xA1 and 0xA4 also meet it but get statuses of their own.
class CommandReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(CommandReply, JudgesTheStatusReply)
{
    const ReplyCase& c = GetParam();
    ReaderOnUsb rig(std::string("> 1F 87 | < ") + c.reply);
    rig.Reader()->ResidualCount = 4;
    // An odd value that the command has to replace. Without a data phase the time-out for commands
    // is still in place at the end; with one, the time-out for responses is left instead.
    rig.Reader()->ReadTimeout = 7777;
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        c.expected);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_COMMAND));
}

INSTANTIATE_TEST_SUITE_P(Replies, CommandReply, testing::ValuesIn(kCommandReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Command, SendsItsDataBytes)
{
    // Sixteen data bytes are the most a command takes. The frame is then 18 bytes long: 0x1F, the
    // command byte and the data, with no check byte, unlike the frames that carry card data.
    const std::vector<UCHAR> data = Pattern(16, 0x30);
    ReaderOnUsb rig("> 1F 8D " + Hex(data) + " | < F1 90");
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 16, data.data(), nullptr, nullptr),
        STATUS_SUCCESS);
}

TEST(Command, MoreThanSixteenDataBytesSendsNothing)
{
    ReaderOnUsb rig("");
    // One byte over the limit. As with register writes, the refusal must come before the residual
    // count is touched and before anything is sent.
    const std::vector<UCHAR> data = Pattern(17, 0x30);
    rig.Reader()->ResidualCount = 2;
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 17, data.data(), nullptr, nullptr),
        STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(rig.Trace().empty());
    EXPECT_EQ(rig.Reader()->ResidualCount, 2u) << "a refused request starts no exchange";
}

TEST(Command, WriteFailureIsReturnedUnchanged)
{
    // The frame fails here, not the reply. A failed frame keeps its translated USB status, while a
    // stalled read of the reply, as in the table above, is reported as STATUS_DEVICE_DATA_ERROR.
    // Callers can thus tell a command that was not delivered from one whose outcome is unknown.
    ReaderOnUsb rig("> 1F 87 stall");
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
}

TEST(Command, ResponseLengthZeroMeansNoDataPhase)
{
    ReaderOnUsb rig("> 1F 8D 01 | < F1 90");
    const UCHAR data[] = {0x01};
    UCHAR response[4] = {};
    // It is the length, not the presence of a buffer, that asks for a data phase. With 0 the
    // command ends at its status reply; a receive frame would find no line in the script, and the
    // time-out would no longer be the one for commands.
    ULONG responseLength = 0;
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 1, data, response, &responseLength),
        STATUS_SUCCESS);
    EXPECT_EQ(responseLength, 0u);
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_COMMAND));
}

TEST(Command, DataPhaseRefusedWithoutAResponseBuffer)
{
    ReaderOnUsb rig("");
    // A length of 8 asks for a data phase but there is nowhere to put the bytes. The refusal must
    // come before the frame is sent, otherwise the card would be powered on and its answer to
    // reset left unread.
    ULONG responseLength = 8;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 0, nullptr, nullptr,
                                                        &responseLength),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig.Trace().empty());
}

TEST(SetActive, PowerDownAndUpSendTheirCommands)
{
    // The replies differ on purpose: the 0xA1 on power-up shows that RdrSetActive hands on the
    // status of the command underneath instead of reporting success once the frame is out.
    ReaderOnUsb rig(R"(
        > 1F 85 | < F1 90
        > 1F 84 | < F1 A1
    )");
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_UP), STATUS_NO_MEDIA);
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_COMMAND));
}

TEST(SetActive, UnknownSelectorSendsNothing)
{
    ReaderOnUsb rig("");
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), 7), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// RdrCommand: the data phase

const std::vector<UCHAR> kT0Atr = {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0,
                                   0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00};

// The length of this answer to reset follows from its own bytes. T0 = 0x6E announces TB1 and TC1
// (high half 6) and 14 historical bytes (low half 0xE); without a TD1 only T=0 is offered and
// there is no check byte. That makes 2 + 2 + 14 = 18 bytes.
TEST(CommandDataPhase, PowerOnEndsWhenTheAnswerToResetIsWhole)
{
    // The receive asks for a whole reply (59 then 45); the first reply without data after the
    // 18th byte ends it at once, long before the 2500 ms deadline. The empty reply after the
    // 10th byte costs one USB frame's pause.
    ReaderWithCard rig(R"(
        > 1F 83 00 00 | < F1 90
        > 1F 3B | < )" + DataReply(Slice(kT0Atr, 0, 10)) + R"(
        > 1F 35 | < F1 90
        > 1F 35 | < )" + DataReply(Slice(kT0Atr, 10, 8)) + R"(
        > 1F 2D | < F1 00
    )");
    const UCHAR power[] = {0x00, 0x00};
    std::array<UCHAR, 40> atr{};
    // In and out: the caller's room on entry, the number of bytes delivered on return. It does not
    // steer the receive, which asks for the smaller of 59 and 63 less the bytes already received:
    // 0x3B first, 63 - 10 = 53 = 0x35 after ten bytes, 63 - 18 = 45 = 0x2D after eighteen.
    ULONG atrLength = 33;
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr.data(),
                                                        &atrLength),
              STATUS_SUCCESS);
    EXPECT_EQ(rig.Elapsed() - start, 1) << "ended by the answer-to-reset rule, not the deadline";
    ASSERT_EQ(atrLength, kT0Atr.size());
    EXPECT_EQ(Bytes(atr.data(), atrLength), kT0Atr);
    EXPECT_FALSE(rig.Reader()->AtrMode) << "lowered after the data phase";
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_RESPONSE));
}

TEST(CommandDataPhase, AnswerToResetRuleAppliesOnlyToPowerOn)
{
    // The same bytes as the response of another command: no early end, the receive runs to its
    // deadline (one transport time-out costs 3 s) and the time-out counts as the end of a
    // response of more than 2 bytes.
    ReaderWithCard rig(R"(
        > 1F 8D | < F1 90
        > 1F 3B | < )" + DataReply(kT0Atr) + R"(
        > 1F 2D | < F1 90
        > 1F 2D | < timeout
    )");
    // Compare this with the power-on above: after the same 18 bytes the reply "F1 90" means
    // "nothing yet" here, and the receive asks once more. Ending early for every command would cut
    // off a response whose first bytes happen to look like a complete answer to reset.
    std::array<UCHAR, 40> response{};
    ULONG responseLength = 33;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 0, nullptr, response.data(),
                                                        &responseLength),
              STATUS_SUCCESS);
    EXPECT_EQ(responseLength, kT0Atr.size());
    EXPECT_EQ(Bytes(response.data(), responseLength), kT0Atr);
}

TEST(CommandDataPhase, RefusedPowerOnLeavesAtrModeLowered)
{
    ReaderWithCard rig("> 1F 83 00 00 | < F1 A1");
    const UCHAR power[] = {0x00, 0x00};
    UCHAR atr[33] = {};
    // Offers 33 bytes of room so that the 0 expected afterwards must have been written by the
    // routine. A caller that looks at the length alone then does not take the untouched buffer for
    // an answer.
    ULONG atrLength = sizeof(atr);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr, &atrLength),
              STATUS_NO_MEDIA);
    EXPECT_FALSE(rig.Reader()->AtrMode);
    EXPECT_EQ(atrLength, 0u) << "refused: nothing delivered";
}

// A device in front of the script that records AtrMode at each transfer, to show it is raised
// for the data phase of 0x83 only.
class AtrModeWitness : public usbbus::UsbDevice {
public:
    AtrModeWitness(std::shared_ptr<usbbus::ScriptedDevice> inner) : inner_(std::move(inner)) {}
    std::vector<uint8_t> DeviceDescriptor() override { return inner_->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override { return inner_->ConfigurationDescriptor(); }
    void Submit(usbbus::TransferPtr transfer) override
    {
        // The mode is noted before the transfer is handed on, because std::move leaves this
        // pointer empty and the exchange may go on as soon as the script has the transfer.
        // Endpoint 1 with a null check limits the record to frames sent after the test has set the
        // reader; replies and the traffic of the start-up are left out.
        if (reader != nullptr && transfer->EndpointNumber() == 1) modes.push_back(reader->AtrMode);
        inner_->Submit(std::move(transfer));
    }
    void Cancelled(const usbbus::TransferPtr& transfer) override { inner_->Cancelled(transfer); }
    // Not owned: it points into the rig's device extension. It can be set only once the rig exists
    // and must be null again before the rig goes, or a late transfer would read memory that is
    // gone.
    READER_EXTENSION* reader = nullptr;
    std::vector<BOOLEAN> modes;  // at each frame sent

private:
    std::shared_ptr<usbbus::ScriptedDevice> inner_;
};

TEST(CommandDataPhase, AtrModeIsRaisedForTheDataPhaseOnly)
{
    // This answer to reset is complete after 6 bytes: TS, T0 = 0x81 (TD1 follows, one historical
    // byte), TD1 = 0x81, TD2 = 0x00, the historical byte 0x55 and a check byte, needed because T=1
    // is offered. The exclusive-or from T0 to the end is 0. The next request is for 63 - 6 = 57 =
    // 0x39 bytes.
    auto script = std::make_shared<usbbus::ScriptedDevice>(
        R"(
        > 1F 83 00 00 | < F1 90
        > 1F 3B | < )" + DataReply({0x3B, 0x81, 0x81, 0x00, 0x55, 0x55}) + R"(
        > 1F 39 | < F1 A4
    )",
        [](const std::string& message) { ADD_FAILURE() << message; });
    // The rig talks to the witness, which passes everything on to the script. The test keeps a
    // pointer to each: the witness for its record, the script to ask whether all its lines were
    // used.
    auto witness = std::make_shared<AtrModeWitness>(script);
    ReaderWithCard rig(witness);
    witness->reader = rig.Reader();
    const UCHAR power[] = {0x00, 0x00};
    UCHAR atr[33] = {};
    ULONG atrLength = sizeof(atr);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr, &atrLength),
              STATUS_SUCCESS);
    // The 0xA4 after the complete answer counts as a reply without data and ends the receive with
    // success. Before the answer is complete the same reply would just mean "ask again".
    EXPECT_EQ(atrLength, 6u);
    // One entry for each frame: the power-on command itself still sees the mode lowered, the two
    // receive frames see it raised. Raising it before the command is accepted would change the
    // first entry.
    EXPECT_EQ(witness->modes, (std::vector<BOOLEAN>{FALSE, TRUE, TRUE}));
    EXPECT_FALSE(rig.Reader()->AtrMode);
    EXPECT_TRUE(script->Finished());
    // The rig lets the device go while its machine still runs.
    witness->reader = nullptr;
    witness.reset();
    script.reset();
}

TEST(CommandDataPhase, ResponseIsCutToWhatTheCallerAskedFor)
{
    ReaderWithCard rig(R"(
        > 1F 83 00 00 | < F1 90
        > 1F 3B | < )" + DataReply(kT0Atr) + R"(
        > 1F 2D | < F1 90
    )");
    const UCHAR power[] = {0x00, 0x00};
    std::array<UCHAR, 8> atr;
    atr.fill(0xEE);
    // Less room than the 18 bytes the card sends. The receive still fetches the whole answer, as
    // the 0x3B and 0x2D requests show, so no card bytes stay behind in the terminal; just the copy
    // to the caller is cut. The 0xEE filling shows that byte 4 and those after it are not written.
    ULONG atrLength = 4;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr.data(),
                                                        &atrLength),
              STATUS_SUCCESS);
    EXPECT_EQ(atrLength, 4u);
    EXPECT_EQ(Bytes(atr.data(), 8), (std::vector<UCHAR>{0x3B, 0x6E, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}));
}

struct PartialResponseCase {
    size_t bytesBeforeTimeOut;
    NTSTATUS expected;
    // The smaller of the bytes received and the caller's 10, or 0 when the command fails: 12
    // received bytes give 10, while 2 received bytes are withheld altogether.
    ULONG expectedLength;
};

class CommandPartialResponse : public testing::TestWithParam<PartialResponseCase> {};

TEST_P(CommandPartialResponse, TimeOutAfterMoreThanTwoBytesEndsTheResponse)
{
    const PartialResponseCase& c = GetParam();
    const std::vector<UCHAR> bytes = Pattern(c.bytesBeforeTimeOut, 0x61);
    // The size of the second request, written into the script as one byte. After 3 bytes it is
    // min(59, 60) = 59 = 0x3B, after 12 bytes it is 63 - 12 = 51 = 0x33.
    const UCHAR remaining = static_cast<UCHAR>(std::min<size_t>(59, 63 - c.bytesBeforeTimeOut));
    ReaderWithCard rig("> 1F 8D | < F1 90\n> 1F 3B | < " + DataReply(bytes) + "\n> 1F " + Hex({remaining}) +
                    " | < timeout\n");
    std::array<UCHAR, 16> response{};
    ULONG responseLength = 10;
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 0, nullptr, response.data(),
                                                        &responseLength),
              c.expected);
    EXPECT_EQ(responseLength, c.expectedLength);
    EXPECT_EQ(Bytes(response.data(), c.expectedLength), Slice(bytes, 0, c.expectedLength));
    EXPECT_EQ(rig.Elapsed() - start, 3000) << "one transport time-out with its pause";
    // Matters most for the row with 12 bytes: the two that did not fit the caller's 10 are
    // discarded, not kept as residual bytes, where the next receive would take them for the start
    // of its own data.
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
}

// 2 and 3 lie on either side of the limit: with up to two bytes a time-out is an error, from three
// bytes on it ends the response. 12 adds the case where the response is also longer than the
// caller's room.
INSTANTIATE_TEST_SUITE_P(Lengths, CommandPartialResponse,
                         testing::Values(PartialResponseCase{3, STATUS_SUCCESS, 3},
                                         PartialResponseCase{2, STATUS_IO_TIMEOUT, 0},
                                         PartialResponseCase{1, STATUS_IO_TIMEOUT, 0},
                                         PartialResponseCase{12, STATUS_SUCCESS, 10}));

TEST(CommandDataPhase, ResponseDeadlineIs2500MillisecondsFromTheStartOfTheReceive)
{
    // Three bytes come at once; then only "nothing yet" replies, each followed by a USB frame's
    // pause. The last one lands exactly on 2500 ms after the receive began and ends it; one at
    // 2499 ms does not.
    ReaderWithCard rig(R"(
        > 1F 8D | < F1 90
        > 1F 3B | < F1 03 41 42 43
        > 1F 3B | < F1 90 after 1500ms
        > 1F 3B | < F1 A4 after 998ms
        > 1F 3B | < F1 00
    )");
    std::array<UCHAR, 8> response{};
    ULONG responseLength = 8;
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 0, nullptr, response.data(),
                                                        &responseLength),
              STATUS_SUCCESS);
    // The sum of the script's delays and pauses: 1500 + 1 + 998 + 1 = 2500. The reply after 998 ms
    // arrives at 2499, one millisecond too early to end the receive, and so the fifth request is
    // made.
    EXPECT_EQ(rig.Elapsed() - start, 2500);
    EXPECT_EQ(responseLength, 3u);
    EXPECT_EQ(Bytes(response.data(), 3), (std::vector<UCHAR>{0x41, 0x42, 0x43}));
}

TEST(CommandDataPhase, FailureOfTheReceiveReportsNothing)
{
    ReaderWithCard rig(R"(
        > 1F 8D | < F1 90
        > 1F 3B | < F1 05 01 02 03 04 05
        > 1F 3A | < F1 A1
    )");
    std::array<UCHAR, 16> response{};
    // Five bytes have arrived when the terminal reports the missing card. They must not be
    // announced as a response, so the length goes from 16 to 0. A time-out at the same point would
    // have delivered them.
    ULONG responseLength = 16;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_VENDOR, 0, nullptr, response.data(),
                                                        &responseLength),
              STATUS_NO_MEDIA);
    EXPECT_EQ(responseLength, 0u);
}

// ---------------------------------------------------------------------------------------------
// RdrCommand 0x8C: the wait for a card's answer

TEST(WaitForCardAnswer, AnsweredAtOnce)
{
    ReaderWithCard rig("> 1F 8C | < F1 90");
    UCHAR response = 0;
    ULONG responseLength = 1;
    // The wait starts a new exchange like other commands, so these leftover bytes must be gone
    // afterwards even though no card data is read.
    rig.Reader()->ResidualCount = 3;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_SUCCESS);
    // For this command the status byte is itself the response. It is handed to the caller as it
    // came instead of being turned into an NTSTATUS.
    EXPECT_EQ(response, 0x90);
    EXPECT_EQ(responseLength, 1u);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_CARD_ANSWER));
}

TEST(WaitForCardAnswer, AskedAgainWhileBusy)
{
    // 0xA4 is the terminal's "still busy" and has the whole command sent again. The other values
    // end the wait, and 0x17 shows that the final byte need not be 0x90.
    ReaderWithCard rig(R"(
        > 1F 8C | < F1 A4
        > 1F 8C | < F1 A4 after 100ms
        > 1F 8C | < F1 17 after 100ms
    )");
    UCHAR response = 0;
    ULONG responseLength = 1;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_SUCCESS);
    EXPECT_EQ(response, 0x17) << "the final byte is delivered, whatever it is";
}

TEST(WaitForCardAnswer, StatusReplyWithoutF1KeepsTheReadStatusAndDeliversNothing)
{
    // Also a reply cut before its status byte: the zero in its place is no answer length.
    for (const char* reply : {"00 90", "F1", "empty"}) {
        SCOPED_TRACE(reply);
        ReaderWithCard rig(std::string("> 1F 8C | < ") + reply);
        UCHAR response = 0xEE;
        // Goes to 0 when byte 0 is wrong or the status byte is missing, although the routine
        // returns STATUS_SUCCESS. A caller must therefore check the length before it uses the
        // response byte, which keeps its old 0xEE.
        ULONG responseLength = 1;
        EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr,
                                                            &response, &responseLength),
                  STATUS_SUCCESS);
        EXPECT_EQ(response, 0xEE);
        EXPECT_EQ(responseLength, 0u) << "the caller learns that no byte came";
    }
}

TEST(WaitForCardAnswer, UnreadableStatusReplyKeepsTheTransportStatus)
{
    // The first reply of the wait differs from the status reply of other commands: a time-out
    // stays STATUS_IO_TIMEOUT here, where RdrCommand otherwise makes it STATUS_DEVICE_DATA_ERROR.
    ReaderWithCard rig("> 1F 8C | < timeout");
    UCHAR response = 0xEE;
    ULONG responseLength = 1;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(response, 0xEE);
    EXPECT_EQ(responseLength, 0u);
}

TEST(WaitForCardAnswer, NeedsAResponseByte)
{
    ReaderWithCard rig("");
    UCHAR response = 0;
    // Two ways of offering no room are tried: no pointers at all, and a valid buffer with length
    // 0. Both must be refused before the frame goes out, because the answer could not be handed
    // over.
    ULONG responseLength = 0;
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, nullptr, nullptr),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig.Trace().empty());
}

struct CardAnswerDeadlineCase {
    const char* name;
    ULONG selectedProtocol;
    // How long the terminal may stay busy, counted from its first busy reply: 1601 ms without a
    // protocol or with T=0, 45000 ms with T=1.
    ULONG deadlineMs;
};

class CardAnswerDeadline : public testing::TestWithParam<CardAnswerDeadlineCase> {};

// Repeated F1 A4 replies whose delays add up to exactly the deadline: the repetition that
// lands on it ends the wait with a time-out (a 1 ms shorter deadline would leave the last line
// unread; a longer one would ask once more than the script holds).
TEST_P(CardAnswerDeadline, BusyUntilTheDeadline)
{
    const CardAnswerDeadlineCase& c = GetParam();
    // The first reply takes 5 ms, which do not count towards the deadline. The expected total is
    // therefore 5 + deadlineMs; a clock started with the first frame would give up 5 ms too soon.
    std::string script = "> 1F 8C | < F1 A4 after 5ms\n";
    ULONG left = c.deadlineMs - 1;
    while (left > 0) {
        // Each delay is kept at 1500 ms or less, below the 3 s of a transport time-out, so that
        // every reply still arrives. For 1601 the delays are 1500, 100 and the final 1; for 45000
        // they are 29 times 1500, then 1499 and 1.
        const ULONG step = left > 1500 ? 1500 : left;
        script += "> 1F 8C | < F1 A4 after " + std::to_string(step) + "ms\n";
        left -= step;
    }
    script += "> 1F 8C | < F1 A4 after 1ms\n";
    ReaderWithCard rig(script);
    // Must be set before the call, since the selected protocol determines the deadline.
    rig.Smartcard()->CardCapabilities.Protocol.Selected = c.selectedProtocol;
    rig.Reader()->ResidualCount = 5;
    UCHAR response = 0;
    ULONG responseLength = 1;
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(rig.Elapsed() - start, LONGLONG(5 + c.deadlineMs));
    // The response byte is written even though the wait fails: it holds the last status the
    // terminal gave. A caller must go by the returned status, not by the byte.
    EXPECT_EQ(response, 0xA4);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    // Once the terminal has been found busy the read time-out is the deadline itself. When the
    // first reply settles the matter, as in AnsweredAtOnce, it stays at RDR_TIMEOUT_CARD_ANSWER.
    EXPECT_EQ(rig.Reader()->ReadTimeout, c.deadlineMs);
}

INSTANTIATE_TEST_SUITE_P(Protocols, CardAnswerDeadline,
                         testing::Values(CardAnswerDeadlineCase{"NoProtocol", SCARD_PROTOCOL_UNDEFINED, 1601},
                                         CardAnswerDeadlineCase{"T0", SCARD_PROTOCOL_T0, 1601},
                                         CardAnswerDeadlineCase{"T1", SCARD_PROTOCOL_T1, 45000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitForCardAnswer, FailedRepetitionEndsTheWait)
{
    // A stall, unlike a time-out, is final: its status is returned at once and the deadline is not
    // waited for.
    ReaderOnUsb rig(R"(
        > 1F 8C | < F1 A4
        > 1F 8C stall
    )");
    UCHAR response = 0;
    ULONG responseLength = 1;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              usbbus::NtStatusFromUsbd(usbbus::kUsbdStall));
    EXPECT_EQ(response, 0xA4) << "the last reply the terminal gave";
}

TEST(WaitForCardAnswer, AnswerAtTheDeadlineStillTimesOut)
{
    // 1600 + 1 = 1601 ms is exactly the deadline. The time is judged before the content of the
    // reply, so a good answer arriving at that moment is still a time-out, though its 0x90 has
    // already been stored in the response byte.
    ReaderWithCard rig(R"(
        > 1F 8C | < F1 A4
        > 1F 8C | < F1 A4 after 1600ms
        > 1F 8C | < F1 90 after 1ms
    )");
    UCHAR response = 0;
    ULONG responseLength = 1;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(response, 0x90);
}

// How each kind of repetition moves the wait on: only a reply whose byte 1 is 0xA4 asks again.
// A repetition whose frame or whose reply timed out tells nothing new, so the wait goes on until
// its deadline; byte 0 of a repeated reply is not looked at.
struct CardAnswerRepetitionCase {
    const char* name;
    ULONG selectedProtocol;
    std::string script;
    NTSTATUS expected;
    // What the caller's byte holds afterwards, also when the wait fails: 0xA4 if no later reply
    // came, 0x00 if a repetition arrived without its status byte.
    UCHAR responseByte;
    // Time on the rig's clock from the call to its return. It tells apart waits that end with the
    // same status: a cut repetition must fail after 0 ms, not linger until the deadline.
    LONGLONG elapsedMs;
};

class CardAnswerRepetition : public testing::TestWithParam<CardAnswerRepetitionCase> {};

TEST_P(CardAnswerRepetition, OnlyAReplyOfA4AsksAgain)
{
    const CardAnswerRepetitionCase& c = GetParam();
    ReaderWithCard rig(c.script);
    rig.Smartcard()->CardCapabilities.Protocol.Selected = c.selectedProtocol;
    UCHAR response = 0xEE;
    ULONG responseLength = 1;
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                        &responseLength),
              c.expected);
    EXPECT_EQ(response, c.responseByte);
    // Stays 1 in every row, even the failing ones, because the first reply already delivered a
    // byte. The length becomes 0 when that first reply is itself unusable.
    EXPECT_EQ(responseLength, 1u);
    EXPECT_EQ(rig.Elapsed() - start, c.elapsedMs);
}

// The times add up from the scripts: two delays of 100 ms give 200, one time-out gives 3000, and
// one time-out plus 14 more give 15 * 3000 = 45000. The same 3 s time-out is survived under T=1
// and fatal under T=0, so the protocol of a row matters as much as its script.
INSTANTIATE_TEST_SUITE_P(
    Repetitions, CardAnswerRepetition,
    testing::Values(
        CardAnswerRepetitionCase{"RepeatedRepliesNeedNoF1", SCARD_PROTOCOL_T0,
                                 "> 1F 8C | < F1 A4\n> 1F 8C | < 00 A4 after 100ms\n> 1F 8C | < 00 90 after 100ms\n",
                                 STATUS_SUCCESS, 0x90, 200},
        CardAnswerRepetitionCase{"FrameTimeOutKeepsWaiting", SCARD_PROTOCOL_T1,
                                 "> 1F 8C | < F1 A4\n> 1F 8C timeout\n> 1F 8C | < F1 90\n", STATUS_SUCCESS, 0x90,
                                 3000},
        // A repetition whose answer did not come is asked for by a read alone: its answer is
        // still owed, and a second frame would be answered twice.
        CardAnswerRepetitionCase{"ReplyTimeOutKeepsWaiting", SCARD_PROTOCOL_T1,
                                 "> 1F 8C | < F1 A4\n> 1F 8C | < timeout\n< F1 90\n", STATUS_SUCCESS, 0x90, 3000},
        // The 3 s an unanswered repetition costs are past the 1601 ms deadline of T=0.
        CardAnswerRepetitionCase{"ReplyTimeOutPastTheT0Deadline", SCARD_PROTOCOL_T0,
                                 "> 1F 8C | < F1 A4\n> 1F 8C | < timeout\n", STATUS_IO_TIMEOUT, 0xA4, 3000},
        // Fifteen of them end on the 45 s deadline of T=1.
        CardAnswerRepetitionCase{"SilentTerminalToTheT1Deadline", SCARD_PROTOCOL_T1,
                                 "> 1F 8C | < F1 A4\n> 1F 8C | < timeout\n" + Repeat("< timeout", 14), STATUS_IO_TIMEOUT, 0xA4,
                                 45000},
        // A repetition cut before its status byte may have lost the answer's length, which the
        // terminal gives once: neither asked again nor taken as a length of 0.
        CardAnswerRepetitionCase{"RepetitionCutBeforeItsStatusByte", SCARD_PROTOCOL_T0,
                                 "> 1F 8C | < F1 A4\n> 1F 8C | < F1\n", STATUS_DEVICE_DATA_ERROR, 0x00, 0},
        CardAnswerRepetitionCase{"EmptyRepetition", SCARD_PROTOCOL_T1, "> 1F 8C | < F1 A4\n> 1F 8C | < empty\n",
                                 STATUS_DEVICE_DATA_ERROR, 0x00, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// RdrWriteCardData

std::string PieceFrames(const std::vector<UCHAR>& data, const char* reply = "F1 90")
{
    std::string script;
    size_t sent = 0;
    // The body runs at least once, so empty data still yields one frame with a count of 0, which
    // the driver is expected to send.
    do {
        const size_t n = std::min<size_t>(59, data.size() - sent);
        // The count shares a byte with the command: 0x40 | n. As n is at most 59 it fits into the
        // low six bits, so a full piece has 0x40 | 0x3B = 0x7B.
        std::vector<UCHAR> frame = Join({0x1F, static_cast<UCHAR>(0x40 | n)}, Slice(data, sent, n));
        // Exclusive-or over the whole frame, the leading 0x1F included. For the data 01 02 it is
        // 1F ^ 42 ^ 01 ^ 02 = 5E.
        UCHAR check = 0;
        for (UCHAR byte : frame) check ^= byte;
        frame.push_back(check);
        script += "> " + Hex(frame) + " | < " + reply + "\n";
        sent += n;
    } while (sent < data.size());
    return script;
}

class CardDataPieces : public testing::TestWithParam<size_t> {};

TEST_P(CardDataPieces, CutInto59BytePiecesWithCheckBytes)
{
    const std::vector<UCHAR> data = Pattern(GetParam(), 0x01);
    ReaderOnUsb rig(PieceFrames(data));
    rig.Reader()->ResidualCount = 6;
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(), ULONG(data.size())),
        STATUS_SUCCESS);
    EXPECT_EQ(rig.Reader()->ResidualCount, 0u);
    size_t frames = 0;
    // Counts just the frames sent; the acknowledgements are trace entries with "in" set.
    for (const usbbus::TraceEntry& entry : rig.Trace()) frames += entry.in ? 0 : 1;
    // Rounds up to whole pieces: 118 bytes give 176 / 59 = 2 and 119 give 177 / 59 = 3. For no
    // data the formula would give 58 / 59 = 0, hence the separate case for the one empty frame.
    EXPECT_EQ(frames, data.empty() ? 1 : (data.size() + 58) / 59);
}

// The values sit around the piece limit and its double, where an off-by-one error would add an
// empty last piece or lose a byte. 288 needs five pieces, four of 59 and one of 52.
INSTANTIATE_TEST_SUITE_P(Lengths, CardDataPieces, testing::Values(0, 1, 5, 58, 59, 60, 118, 119, 288));

TEST(CardDataPiecesWire, EmptyPieceAndFullPiece)
{
    // Written out by hand instead of coming from PieceFrames, so an error shared by the helper and
    // the driver would show. The check byte is 1F ^ 40 = 5F, and a null pointer must be accepted
    // because nothing is read through it.
    ReaderOnUsb rig("> 1F 40 5F | < F1 90");
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, nullptr, 0), STATUS_SUCCESS);
    const std::vector<usbbus::TraceEntry> trace = rig.Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].bytes, (std::vector<uint8_t>{0x1F, 0x40, 0x5F}));
    EXPECT_EQ(trace[1].requested, 2u) << "the acknowledgement is read as 2 bytes";
}

TEST(CardDataPiecesWire, FailingPieceEndsTheWrite)
{
    // 59 + 59 + 1 bytes, so a third piece would follow if the driver ignored the failing second
    // acknowledgement.
    const std::vector<UCHAR> data = Pattern(119, 0x10);
    std::string script = PieceFrames(data);
    // Replace the second acknowledgement: the terminal lost the card.
    const size_t second = script.find('\n') + 1;
    const size_t line = script.find('\n', second);
    std::string secondLine = script.substr(second, line - second);
    // Searches from the end because the frame in front of the reply is hex text as well; the last
    // match is the acknowledgement. The script is then cut after this line, so a third piece would
    // have no line to match.
    secondLine.replace(secondLine.rfind("F1 90"), 5, "F1 A1");
    script = script.substr(0, second) + secondLine + "\n";
    ReaderOnUsb rig(script);
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(), ULONG(data.size())),
        STATUS_NO_MEDIA);
    // Two frames and their two acknowledgements.
    EXPECT_EQ(rig.Trace().size(), 4u) << "no third piece";
}

TEST(CardDataPiecesWire, AcknowledgementFirstByteNotExaminedButStatusIs)
{
    // Acknowledgements follow the rule of register writes, not that of commands: byte 0 is
    // ignored, 0x91 is a failure and a transport time-out keeps its status.
    const std::vector<UCHAR> data = Pattern(3, 0x10);
    {
        ReaderOnUsb rig(PieceFrames(data, "00 90"));
        EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(), 3),
                  STATUS_SUCCESS);
    }
    {
        ReaderOnUsb rig(PieceFrames(data, "F1 91"));
        EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(), 3),
                  STATUS_UNSUCCESSFUL);
    }
    {
        ReaderOnUsb rig(PieceFrames(data, "timeout"));
        EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(), 3),
                  STATUS_IO_TIMEOUT);
    }
}

// ---------------------------------------------------------------------------------------------
// RdrGetFirmwareVersion

TEST(FirmwareVersion, KeepsMajorAndMinor)
{
    ReaderOnUsb rig("> 1F 80 | < F1 02 07");
    rig.Reader()->ResidualCount = 4;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader()), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reader()->FirmwareMajor, 2);
    EXPECT_EQ(rig.Reader()->FirmwareMinor, 7);
    EXPECT_EQ(rig.Reader()->ReadTimeout, ULONG(RDR_TIMEOUT_FIRMWARE));
    EXPECT_EQ(rig.Reader()->ResidualCount, 4u) << "the query keeps the residual card bytes";
    const std::vector<usbbus::TraceEntry> trace = rig.Trace();
    ASSERT_EQ(trace.size(), 2u);
    // 0xF1, the major and the minor number are fetched in a single read.
    EXPECT_EQ(trace[1].requested, 3u);
}

TEST(FirmwareVersion, FirstByteNotExamined)
{
    // The firmware query is lenient about byte 0, where a register read with the same reply would
    // fail with STATUS_DEVICE_DATA_ERROR. Its length is still checked, as the cut replies further
    // down show.
    ReaderOnUsb rig("> 1F 80 | < 00 03 01");
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader()), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reader()->FirmwareMajor, 3);
    EXPECT_EQ(rig.Reader()->FirmwareMinor, 1);
}

TEST(FirmwareVersion, FailureKeepsTheOldVersion)
{
    ReaderOnUsb rig("> 1F 80 | < timeout");
    // A version from an earlier query. The new numbers may be stored only after the reply has been
    // found good, or a time-out would wipe out what is already known.
    rig.Reader()->FirmwareMajor = 1;
    rig.Reader()->FirmwareMinor = 9;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader()), STATUS_IO_TIMEOUT);
    EXPECT_EQ(rig.Reader()->FirmwareMajor, 1);
    EXPECT_EQ(rig.Reader()->FirmwareMinor, 9);
}

// A reply cut on its way carries no version: the bytes it lacks must not be stored as zeros
// (they would be reported as the terminal's firmware until the next start). The answer is off the
// pipe all the same, so the link stays in step.
class FirmwareVersionCut : public testing::TestWithParam<const char*> {};

TEST_P(FirmwareVersionCut, FailsAndKeepsTheOldVersion)
{
    // The second exchange is there to prove that the link is in step. Had the driver taken the cut
    // reply for one still to come, it would look for it again and the card status would get the
    // wrong answer.
    ReaderOnUsb rig(std::string("> 1F 80 | < ") + GetParam() + "\n> 1F 89 | < F1 01\n");
    rig.Reader()->FirmwareMajor = 3;
    rig.Reader()->FirmwareMinor = 12;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rig.Reader()->FirmwareMajor, 3);
    EXPECT_EQ(rig.Reader()->FirmwareMinor, 12);
    // Counts replies still owed by the terminal. A short reply is a reply all the same, so nothing
    // is owed; a nonzero count would make the next exchange wait for an answer that does not come.
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
    UCHAR cardStatus = 0;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_CMD_CARD_STATUS, 1, &cardStatus),
              STATUS_SUCCESS);
    EXPECT_EQ(cardStatus, 0x01) << "the next exchange gets its own answer";
}

// Named by index because the parameters are raw reply texts: "F1 02" contains a space, which gtest
// does not allow in a test name.
INSTANTIATE_TEST_SUITE_P(Replies, FirmwareVersionCut, testing::Values("empty", "F1", "F1 02"),
                         [](const auto& info) { return std::to_string(info.index); });

// ---------------------------------------------------------------------------------------------
// Which operations start a new exchange (drop the residual card bytes)

struct ResidualCase {
    const char* name;
    const char* script;
    // Takes the rig as an argument because the rig is built inside the test, after the table. Each
    // operation must succeed against its row's script, so that the residual bytes are judged after
    // a complete exchange.
    std::function<NTSTATUS(ReaderOnUsb&)> operation;
    bool keepsResidual;
};

class ResidualAcrossOperations : public testing::TestWithParam<ResidualCase> {};

TEST_P(ResidualAcrossOperations, KeptOrDropped)
{
    const ResidualCase& c = GetParam();
    ReaderOnUsb rig(c.script);
    READER_EXTENSION* reader = rig.Reader();
    const std::vector<UCHAR> residual = Pattern(7, 0xC0);
    // Buffer and count are filled together, as a receive that got more than it needed would leave
    // them. The later comparison of the bytes catches an operation that keeps the count but
    // overwrites the buffer.
    std::memcpy(reader->ResidualBuffer, residual.data(), residual.size());
    reader->ResidualCount = ULONG(residual.size());
    EXPECT_EQ(c.operation(rig), STATUS_SUCCESS);
    if (c.keepsResidual) {
        EXPECT_EQ(reader->ResidualCount, residual.size());
        EXPECT_EQ(Bytes(reader->ResidualBuffer, residual.size()), residual);
    } else {
        EXPECT_EQ(reader->ResidualCount, 0u);
    }
}

// At namespace scope so that the lambdas in the table can use it without capturing anything.
const UCHAR kTwoBytes[] = {0x01, 0x02};

// Whatever sends something towards the card or gives the terminal a command drops the leftover
// bytes; the two queries, card status and firmware version, keep them. A status poll may fall in
// the middle of a card's answer, and dropping the bytes there would lose part of it.
INSTANTIATE_TEST_SUITE_P(
    Operations, ResidualAcrossOperations,
    testing::Values(
        ResidualCase{"RegisterWrite", "> 1F F0 01 02 | < F1 90",
                     [](ReaderOnUsb& rig) {
                         return DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_ETU, 2,
                                                                                kTwoBytes);
                     },
                     false},
        ResidualCase{"Command", "> 1F 82 | < F1 90",
                     [](ReaderOnUsb& rig) {
                         return DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_SEND_TO_CARD, 0,
                                                                          nullptr, nullptr, nullptr);
                     },
                     false},
        ResidualCase{"CardDataWrite", "> 1F 42 01 02 5E | < F1 90",
                     [](ReaderOnUsb& rig) {
                         return DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, kTwoBytes, 2);
                     },
                     false},
        ResidualCase{"CardStatusPoll", "> 1F 89 | < F1 01",
                     [](ReaderOnUsb& rig) {
                         UCHAR state = 0;
                         return DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_CMD_CARD_STATUS, 1,
                                                                               &state);
                     },
                     true},
        ResidualCase{"FirmwareQuery", "> 1F 80 | < F1 01 02",
                     [](ReaderOnUsb& rig) { return DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader()); },
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Every scratch block given back, whichever allocation fails

TEST(CommandPoolFailure, RegisterWrite)
{
    // The operation must return its status, and its buffers are local to the lambda so that each
    // call begins with fresh ones. The same pattern is used by the tests that follow.
    ForEachPoolFailure("> 1F F2 00 01 02 03 | < F1 90", [](ReaderOnUsb& rig) {
        const UCHAR data[] = {0, 1, 2, 3};
        return DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_WAITING_TIME, 4, data);
    });
}

TEST(CommandPoolFailure, RegisterRead)
{
    ForEachPoolFailure("> 1F E1 | < F1 12 34", [](ReaderOnUsb& rig) {
        UCHAR value[2] = {};
        return DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(rig.Reader(), RDR_REGISTER_GUARD_TIME, 2, value);
    });
}

TEST(CommandPoolFailure, CommandWithoutDataPhase)
{
    // RdrSetActive serves as the short way into a command without data or response.
    ForEachPoolFailure("> 1F 85 | < F1 90", [](ReaderOnUsb& rig) {
        return DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN);
    });
}

TEST(CommandPoolFailure, PowerOnWithItsAnswerToReset)
{
    ForEachPoolFailure("> 1F 83 00 00 | < F1 90\n> 1F 3B | < " + DataReply(kT0Atr) + "\n> 1F 2D | < F1 90\n",
                       [](ReaderOnUsb& rig) {
                           const UCHAR power[] = {0, 0};
                           UCHAR atr[33] = {};
                           ULONG atrLength = sizeof(atr);
                           const NTSTATUS status = DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(
                               rig.Reader(), RDR_CMD_CARD_POWER_ON, 2, power, atr, &atrLength);
                           // The length must agree with the status for every allocation that can
                           // fail, in the command as well as in its data phase: all 18 bytes on
                           // success, otherwise 0.
                           EXPECT_EQ(atrLength, NT_SUCCESS(status) ? kT0Atr.size() : 0u);
                           // Checks the way out after a failure: a mode left raised would make the
                           // next receive end by the answer-to-reset rule, although it reads an
                           // ordinary response.
                           EXPECT_FALSE(rig.Reader()->AtrMode);
                           return status;
                       });
}

TEST(CommandPoolFailure, WaitForCardAnswerAnsweredAtOnce)
{
    ForEachPoolFailure("> 1F 8C | < F1 90", [](ReaderOnUsb& rig) {
        UCHAR response = 0;
        ULONG responseLength = 1;
        return DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                         &responseLength);
    });
}

TEST(CommandPoolFailure, WaitForCardAnswerWithRepetitions)
{
    // A repetition that cannot be exchanged ends the wait; retrying it would only spin, since
    // such a failure takes no time at all.
    ForEachPoolFailure(Repeat("> 1F 8C | < F1 A4 after 100ms", 3) + "> 1F 8C | < F1 90\n", [](ReaderOnUsb& rig) {
        // Declared inside the lambda, so a byte or length left by one call cannot be mistaken for
        // the result of another.
        UCHAR response = 0;
        ULONG responseLength = 1;
        return DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &response,
                                                         &responseLength);
    });
}

TEST(CommandPoolFailure, CardDataInThreePieces)
{
    // 119 bytes make three pieces, so an allocation can also fail after earlier pieces have been
    // acknowledged. The lambda refers to this vector instead of copying it, which works because
    // the vector outlives the call.
    const std::vector<UCHAR> data = Pattern(119, 0x20);
    ForEachPoolFailure(PieceFrames(data), [&data](ReaderOnUsb& rig) {
        return DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, data.data(),
                                                               ULONG(data.size()));
    });
}

TEST(CommandPoolFailure, FirmwareVersion)
{
    // Shortest path of the group: one frame and one three-byte reply, with no caller's buffer
    // involved, since the version goes into the reader's own fields.
    ForEachPoolFailure("> 1F 80 | < F1 02 07", [](ReaderOnUsb& rig) {
        return DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader());
    });
}

}  // namespace
