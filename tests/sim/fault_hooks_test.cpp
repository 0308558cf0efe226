// The hooks the single-fault loop stands on: a fault that waits for its transfer position, a
// count of replies handed over after a newer frame, and the answers a new configuration drops.
#include "wire.h"

namespace simtest {
namespace {

TEST_F(WireTest, FaultWaitsForItsTransferPosition)
{
    const uint64_t before = terminal_->Transfers();
    terminal_->ArmFault({.kind = sim::FaultKind::Stall, .fromTransfer = before + 3});
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));  // transfers before + 1, + 2
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdStall);     // before + 3
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));  // one firing only
    EXPECT_EQ(terminal_->Transfers(), before + 5);
}

TEST_F(WireTest, ReplyReadAfterANewerFrameCountsAsStale)
{
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));
    EXPECT_EQ(terminal_->StaleReplies(), 0u);
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    EXPECT_EQ(wire_.Out({0x1F, 0x89}), usbbus::kUsbdSuccess);
    EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 3, 12}));  // the firmware version, after 1F 89 was taken
    EXPECT_EQ(terminal_->StaleReplies(), 1u);
    EXPECT_EQ(wire_.In().data.size(), 2u);  // the card status answers the newest frame
    EXPECT_EQ(terminal_->StaleReplies(), 1u);
}

TEST_F(WireTest, SelectingTheConfigurationDropsTheWaitingAnswers)
{
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    terminal_->ConfigurationSelected(1);
    EXPECT_FALSE(wire_.In(64, Wire::Ms(100)).completed);
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));
}

}  // namespace
}  // namespace simtest
