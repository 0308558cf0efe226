// The reader link after an exchange that failed between its frame and its answer: the terminal
// answers every frame once and in order, so an answer left unread is read and dropped before the
// next frame goes out, and no operation ever takes it for its own. Everything an exchange needs
// is taken before its first frame, so that a pool failure never leaves an answer unread; and a
// receive that finds nothing waits a USB frame before it asks again.

#include <gtest/gtest.h>

#include "reader/reader.h"
#include "reader_rig.h"

namespace {

using namespace reader_test;

// Each operation, started after a command whose status reply never came: the late reply is read
// first and dropped, then the operation's own frame goes out and its own answer decides.
struct LateAnswerCase {
    const char* name;
    std::string script;  // the operation's own exchange, after the late answer
    std::function<NTSTATUS(ReaderOnUsb&)> operation;
    NTSTATUS expected;
};

class AfterAnUnansweredCommand : public testing::TestWithParam<LateAnswerCase> {};

TEST_P(AfterAnUnansweredCommand, TheLateAnswerIsDroppedBeforeTheNextFrame)
{
    const LateAnswerCase& c = GetParam();
    // The power-off's status reply does not come in time; it comes later, as the terminal's
    // first answer: F1 90, which read as the next operation's would pass for a success.
    ReaderWithCard rig("> 1F 87 | < timeout\n< F1 90\n" + c.script);
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 1u);
    const NTSTATUS status = c.operation(rig);
    EXPECT_EQ(status, c.expected) << NtStatusName(status);
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AfterAnUnansweredCommand,
    testing::Values(
        LateAnswerCase{"RegisterWrite", "> 1F F0 01 74 | < F1 A1\n",
                       [](ReaderOnUsb& rig) {
                           const UCHAR etu[] = {0x01, 0x74};
                           return DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_ETU, 2,
                                                                                  etu);
                       },
                       STATUS_NO_MEDIA},
        LateAnswerCase{"RegisterRead", "> 1F E1 | < F1 02 0D\n",
                       [](ReaderOnUsb& rig) {
                           UCHAR value[2] = {};
                           const NTSTATUS status = DRIVER_ROUTINE(rig.Symbols(), RdrReadRegister)(
                               rig.Reader(), RDR_REGISTER_GUARD_TIME, 2, value);
                           // The late F1 90 would read as the value 90 00.
                           return NT_SUCCESS(status) && (value[0] != 0x02 || value[1] != 0x0D) ? STATUS_DATA_ERROR
                                                                                              : status;
                       },
                       STATUS_SUCCESS},
        LateAnswerCase{"Command", "> 1F 85 | < F1 A0\n",
                       [](ReaderOnUsb& rig) {
                           return DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN);
                       },
                       STATUS_MEDIA_CHANGED},
        LateAnswerCase{"CardData", "> 1F 41 11 4F | < F1 A1\n",
                       [](ReaderOnUsb& rig) {
                           const UCHAR byte = 0x11;
                           return DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL, &byte, 1);
                       },
                       STATUS_NO_MEDIA},
        LateAnswerCase{"Receive", "> 1F 02 | < F1 A1\n",
                       [](ReaderOnUsb& rig) {
                           UCHAR data[2] = {};
                           ULONG length = sizeof(data);
                           return DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), data, &length);
                       },
                       STATUS_NO_MEDIA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resynchronisation, AnAnswerStillMissingKeepsTheFrameBackUntilItComes)
{
    // The late answer does not come within the transport's limit either: the register write is
    // not sent, and fails as a data error (not as a time-out, which callers take for a silent
    // card). The next operation finds the answer and goes ahead.
    ReaderWithCard rig(R"(
        > 1F 87 | < timeout
        < timeout
        < F1 90
        > 1F 85 | < F1 90
    )");
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        STATUS_DEVICE_DATA_ERROR);
    const UCHAR etu[] = {0x01, 0x74};
    const LONGLONG start = rig.Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrWriteRegister)(rig.Reader(), RDR_REGISTER_ETU, 2, etu),
              STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rig.Elapsed() - start, 3000) << "one transport limit and its pause";
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 1u);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
}

TEST(Resynchronisation, AFrameTheTerminalDidNotTakeIsOwedNothing)
{
    // A stalled frame never reached the terminal: the next frame goes out at once.
    ReaderWithCard rig("> 1F 87 stall\n> 1F 85 | < F1 90\n");
    EXPECT_FALSE(NT_SUCCESS(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr)));
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN), STATUS_SUCCESS);
}

TEST(Resynchronisation, AnAnswerTooLongForItsBufferIsGoneAllTheSame)
{
    // Babble: the firmware's 3-byte answer to a 2-byte status read is lost with the transfer, so
    // nothing is owed and the next frame goes out at once.
    ReaderWithCard rig("> 1F 87 | < F1 90 00\n> 1F 85 | < F1 90\n");
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN), STATUS_SUCCESS);
}

TEST(Resynchronisation, SelectingTheConfigurationOwesNothing)
{
    // The terminal drops the answers it held when its configuration is set, as a start does.
    ReaderWithCard rig("> 1F 87 | < timeout\n");
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr),
        STATUS_DEVICE_DATA_ERROR);
    ASSERT_EQ(rig.Reader()->UnansweredFrames, 1u);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.Reader()->ReaderDevice), STATUS_SUCCESS);
    EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u);
}

// With any one pool allocation failing, an operation either sends nothing or reads every answer
// it asked for: nothing it needs is taken between a frame and its answer.
struct AllocationCase {
    const char* name;
    std::string script;
    std::function<NTSTATUS(ReaderOnUsb&)> operation;
};

class AnyPoolFailure : public testing::TestWithParam<AllocationCase> {};

TEST_P(AnyPoolFailure, LeavesNoAnswerUnread)
{
    const AllocationCase& c = GetParam();
    bool completed = false;
    for (uint64_t nth = 1; nth <= 50 && !completed; ++nth) {
        SCOPED_TRACE("pool allocation " + std::to_string(nth) + " fails");
        ReaderOnUsb::Options options;
        options.verifyScriptAtEnd = false;
        ReaderWithCard rig(std::make_shared<usbbus::ScriptedDevice>(c.script, usbbus::ScriptedDevice::Report{}),
                           options);
        ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
        const uint64_t fired = ntos::FaultsFired();
        ntos::FaultRule rule;
        rule.point = ntos::FaultPoint::PoolAllocation;
        rule.nth = nth;
        ntos::ArmFault(rule);
        const NTSTATUS status = c.operation(rig);
        completed = ntos::FaultsFired() == fired;
        ntos::ClearFaults();
        EXPECT_EQ(rig.Reader()->UnansweredFrames, 0u) << NtStatusName(status);
        if (completed) {
            EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
        }
    }
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AnyPoolFailure,
    testing::Values(
        AllocationCase{"PowerOnWithItsAnswerToReset",
                       "> 1F 83 02 20 | < F1 90\n> 1F 3B | < F1 04 3B 02 14 50\n> 1F 3B | < F1 90\n",
                       [](ReaderOnUsb& rig) {
                           rig.Reader()->AtrMode = FALSE;
                           const UCHAR power[] = {0x02, 0x20};
                           UCHAR atr[33] = {};
                           ULONG length = sizeof(atr);
                           return DRIVER_ROUTINE(rig.Symbols(), RdrCommand)(rig.Reader(), RDR_CMD_CARD_POWER_ON, 2,
                                                                            power, atr, &length);
                       }},
        AllocationCase{"CardDataInTwoPieces",
                       "> 1F 7B " + Hex(Pattern(59, 0x01)) + " ?? | < F1 90\n> 1F 41 3C ?? | < F1 90\n",
                       [](ReaderOnUsb& rig) {
                           const std::vector<UCHAR> data = Pattern(60, 0x01);
                           return DRIVER_ROUTINE(rig.Symbols(), RdrWriteCardData)(rig.Reader(), RDR_CHANNEL,
                                                                                  data.data(), ULONG(data.size()));
                       }},
        AllocationCase{"ReceiveInTwoReplies", "> 1F 04 | < F1 02 01 02\n> 1F 02 | < F1 02 03 04\n",
                       [](ReaderOnUsb& rig) {
                           UCHAR data[4] = {};
                           ULONG length = sizeof(data);
                           return DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), data, &length);
                       }},
        AllocationCase{"FirmwareVersion", "> 1F 80 | < F1 03 0C\n",
                       [](ReaderOnUsb& rig) {
                           return DRIVER_ROUTINE(rig.Symbols(), RdrGetFirmwareVersion)(rig.Reader());
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivePause, ATerminalThatAnswersAtOnceIsAskedOncePerUsbFrame)
{
    // Replies without data that cost no time: the receive waits one USB frame after each, so its
    // 10 ms deadline passes after eleven requests instead of never.
    ReaderOnUsb::Options options;
    options.verifyScriptAtEnd = false;
    ReaderWithCard rig(std::make_shared<usbbus::ScriptedDevice>(Repeat("> 1F 05 | < F1 90", 30),
                                                                usbbus::ScriptedDevice::Report{}),
                       options);
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    rig.Reader()->ReadTimeout = 10;
    const size_t before = rig.Trace().size();
    const LONGLONG start = rig.Elapsed();
    UCHAR data[5] = {};
    ULONG length = sizeof(data);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrReadCardData)(rig.Reader(), data, &length), STATUS_IO_TIMEOUT);
    EXPECT_EQ(rig.Elapsed() - start, 10);
    EXPECT_EQ(rig.Trace().size() - before, 2u * 11) << "a request and its reply per millisecond";
}

}  // namespace

namespace {

using namespace reader_test;

// Standby powers the card down: a card said to be powered is no longer, whether the terminal's
// answer came or not; an unpowered or missing card keeps its state.
TEST(StandbyCommand, LeavesNoCardSaidToBePowered)
{
    struct Case {
        ULONG before;
        const char* reply;
        ULONG after;
    };
    const Case cases[] = {
        {SCARD_SPECIFIC, "F1 90", SCARD_PRESENT},   {SCARD_NEGOTIABLE, "F1 90", SCARD_PRESENT},
        {SCARD_POWERED, "F1 90", SCARD_PRESENT},    {SCARD_SPECIFIC, "timeout", SCARD_PRESENT},
        {SCARD_PRESENT, "F1 90", SCARD_PRESENT},    {SCARD_ABSENT, "F1 90", SCARD_ABSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("state ") + std::to_string(c.before) + ", answer " + c.reply);
        ReaderWithCard rig(std::string("> 1F 85 | < ") + c.reply + "\n");
        rig.Smartcard()->ReaderCapabilities.CurrentState = c.before;
        (void)DRIVER_ROUTINE(rig.Symbols(), RdrSetActive)(rig.Reader(), RDR_POWER_DOWN);
        EXPECT_EQ(rig.Smartcard()->ReaderCapabilities.CurrentState, c.after);
    }
}

}  // namespace
