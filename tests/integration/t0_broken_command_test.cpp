// A T=0 command broken off part way. One that sends data and stops before its last data byte
// leaves the card waiting for the rest: the next header would reach it as data, and its answer
// belong to no command the application sent. So no transmission reaches that card until it is
// reset. One that stops while the card sends its answer leaves the card in step.
#include <gtest/gtest.h>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

const std::vector<UCHAR> kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const std::vector<UCHAR> kSelect2F01 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x01};
const std::vector<UCHAR> kReadBinary16 = {0x00, 0xB0, 0x00, 0x00, 0x10};
const std::vector<UCHAR> kOk = {0x90, 0x00};

TEST(T0BrokenCommand, DataNotAllSentLeavesTheCardToBeResetFirst)
{
    SimReader reader(sim::CardFromPreset("t0-hist-14"));
    StartSession(reader, SCARD_PROTOCOL_T0);
    // The card acknowledges the header; the piece with its two data bytes is refused.
    reader.Terminal().ArmFault({.kind = sim::FaultKind::RefuseFrame, .channel = 0x1F, .code = 0x42, .status = 0xA5});
    EXPECT_FALSE(NT_SUCCESS(reader.Transmit(SCARD_PROTOCOL_T0, kSelectMf).status));
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_POWERED));

    const TransmitResult refused = reader.Transmit(SCARD_PROTOCOL_T0, kSelect2F01);
    EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_STATE) << "sent to a card that still waits for data";
    EXPECT_TRUE(refused.answer.empty());

    StartSession(reader, SCARD_PROTOCOL_T0);
    const TransmitResult selected = reader.Transmit(SCARD_PROTOCOL_T0, kSelect2F01);
    EXPECT_EQ(selected.status, STATUS_SUCCESS);
    EXPECT_EQ(selected.answer, kOk);
}

TEST(T0BrokenCommand, AnswerNotAllCollectedLeavesTheCardInStep)
{
    SimReader reader(sim::CardFromPreset("t0-hist-14"));
    StartSession(reader, SCARD_PROTOCOL_T0);
    ASSERT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, kSelect2F01).status, STATUS_SUCCESS);
    // The first request for the card's answer (its procedure byte) is refused.
    reader.Terminal().ArmFault({.kind = sim::FaultKind::RefuseFrame, .channel = 0x1F, .code = 0x01, .status = 0xA2});
    EXPECT_FALSE(NT_SUCCESS(reader.Transmit(SCARD_PROTOCOL_T0, kReadBinary16).status));
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_SPECIFIC));

    // Once the card has sent the rest of its answer (which the next command drops), it takes
    // the next command as the command it is.
    reader.Machine().Pause(100);
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T0, kReadBinary16);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x2F01, 0, 16)));
}

}  // namespace
}  // namespace tallix_integration
