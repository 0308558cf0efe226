// The terminal running the card protocol itself (commands 8A, 8B, 8C), and the faults a test
// can schedule, seen at the wire.
#include "wire.h"

#include "sim/iso7816_app.h"

namespace simtest {
namespace {

// Runs one card command through the terminal. A send byte of 8A or 8B lets the terminal drive T=0
// or T=1 itself, while 82 sends the bytes raw; polling and fetching the answer are the same for
// all three.
class PassThrough : public WireTest {
protected:
    // Writes the command, starts it with `send`, polls 8C and collects the answer.
    Bytes Run(uint8_t send, const Bytes& command, uint8_t* lengthByte = nullptr, int* polls = nullptr)
    {
        // A piece holds at most 59 bytes, so a longer command goes as several and the terminal
        // joins them. The checks are EXPECT and not ASSERT because a fatal check cannot be used in
        // a function that returns a value.
        for (size_t i = 0; i < command.size(); i += 59)
            EXPECT_EQ(wire_.Ask(Piece(Bytes(command.begin() + static_cast<long>(i),
                                            command.begin() + static_cast<long>(std::min(command.size(), i + 59))))),
                      (Bytes{0xF1, 0x90}));
        EXPECT_EQ(wire_.Ask({0x1F, send}), (Bytes{0xF1, 0x90}));
        Bytes reply;
        int count = 0;
        LONGLONG deadline = Wire::Now() + Wire::Ms(45000);
        // A4 in the second byte means that the terminal is still busy, so it is polled again;
        // another value ends the loop and is taken as the length. The deadline of 45 s ends the
        // test if the terminal stays busy.
        do {
            reply = wire_.Ask({0x1F, 0x8C});
            ++count;
        } while (reply.size() == 2 && reply[1] == 0xA4 && Wire::Now() < deadline);
        if (polls) *polls = count;
        // A reply of another size has no length byte to use, so the caller gets an empty answer
        // and its comparison fails.
        if (reply.size() != 2) return {};
        if (lengthByte) *lengthByte = reply[1];
        // One byte cannot say 256, so FF stands for it. The two status bytes are not counted in
        // the length and are added for the read: 256 + 2 = 258.
        size_t length = reply[1] == 0xFF ? 256 : reply[1];
        return wire_.ReadCard(length + 2);
    }
};

TEST_F(PassThrough, T0ReadBinaryOf256Bytes)
{
    sim::CardSettings settings = sim::T0Card::Defaults();
    // The card acknowledges single bytes, so procedure bytes come between the data bytes. The
    // expected answer holds none of them: the terminal has to take them out.
    settings.t0.singleByteAck = true;
    terminal_->InsertCard(std::make_shared<sim::T0Card>(settings));
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    uint8_t length = 0;
    // Selects file 0101, which the next command reads. With no data in the answer the length is 0
    // and the status word alone is fetched.
    EXPECT_EQ(Run(0x8A, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, &length), (Bytes{0x90, 0x00}));
    EXPECT_EQ(length, 0);
    int polls = 0;
    // In T=0 a last header byte of 00 asks for 256 bytes.
    Bytes answer = Run(0x8A, {0x00, 0xB0, 0x00, 0x00, 0x00}, &length, &polls);
    Bytes expected = FileBytes(0x0101, 0, 256);
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(length, 0xFF);
    EXPECT_GT(polls, 1) << "the terminal said A4 while the card worked";
    // A TPDU whose length disagrees with its P3 is refused.
    EXPECT_EQ(wire_.Ask(Piece({0x00, 0xD6, 0x00, 0x00, 0x03, 0x01})), (Bytes{0xF1, 0x90}));
    // The piece itself was accepted above because its frame was well formed. The disagreement,
    // three bytes announced and one given, is found when 8A starts the command.
    EXPECT_EQ(wire_.Ask({0x1F, 0x8A}), (Bytes{0xF1, 0xA3}));
}

TEST_F(PassThrough, T1ChainedAnswerAfterAResynchronisation)
{
    auto card = std::make_shared<sim::T1Card>();
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    ASSERT_EQ(wire_.Ask({0x1F, 0xF3, 0x00, 0x57, 0x3F, 0xFC}), (Bytes{0xF1, 0x90}));
    // The delay belongs to instruction B0 alone, so the SELECT before it is not slowed down.
    card->SetWorkMicros(0xB0, 3000000);  // slower than the block waiting time: the terminal answers the WTX
    uint8_t length = 0;
    EXPECT_EQ(Run(0x8B, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    Bytes answer = Run(0x8B, {0x00, 0xB0, 0x00, 0x00, 0x00}, &length);
    // 256 data bytes and the status word make 258 bytes. A T=1 block carries at most 254, so the
    // card has to chain its answer.
    Bytes expected = FileBytes(0x0101, 0, 256);
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(length, 0xFF);
    sim::CardStats stats = card->Stats();
    // The count covers both commands, so the terminal resynchronised once and not again for the
    // second one.
    EXPECT_EQ(stats.resynchs, 1u);
    EXPECT_EQ(stats.wtxRequests, 1u);
}

// A raw send (82) runs no protocol in the terminal: 8C tells how many bytes the card sent once
// it fell silent, and those bytes are then read as card data.
TEST_F(PassThrough, RawSendIsAnsweredWithWhatTheCardSent)
{
    auto card = std::make_shared<sim::T0Card>();
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    uint8_t length = 0;
    int polls = 0;
    // GET CHALLENGE of 8 bytes: the card answers its procedure byte 84, the 8 bytes and 90 00.
    Bytes answer = Run(0x82, {0x00, 0x84, 0x00, 0x00, 0x08}, &length, &polls);
    // The 9 counts the procedure byte and the 8 challenge bytes. The status word is left out here
    // as well, although the terminal does not interpret the protocol, and so 11 bytes are read.
    EXPECT_EQ(length, 9);
    ASSERT_EQ(answer.size(), 11u);
    EXPECT_EQ(answer[0], 0x84);
    EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
    EXPECT_GT(polls, 1) << "A4 until the card had been silent for the waiting time";
    EXPECT_EQ(wire_.Ask({0x1F, 0x8C}), (Bytes{0xF1, 0xA5})) << "the answer was told once";
    // A card that says nothing gives the terminal's status word.
    card->SetMute(true);
    // The card is silent, so 64 00 comes from the terminal and is read like card data.
    EXPECT_EQ(Run(0x82, {0x00, 0x84, 0x00, 0x00, 0x08}, &length), (Bytes{0x64, 0x00}));
    EXPECT_EQ(length, 0);
}

TEST_F(PassThrough, MuteCardEndsWithATerminalStatusWord)
{
    auto card = std::make_shared<sim::T0Card>();
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    card->SetMute(true);
    // Starts with a value that no check expects, so the 0 below must have been written by Run.
    uint8_t length = 0xEE;
    EXPECT_EQ(Run(0x8A, {0x00, 0xB0, 0x00, 0x00, 0x10}, &length), (Bytes{0x64, 0x00}));
    EXPECT_EQ(length, 0x00);
    EXPECT_EQ(wire_.Ask({0x1F, 0x8C}), (Bytes{0xF1, 0xA5})) << "the answer was fetched";
}

TEST_F(PassThrough, CardRemovedWhileTheTerminalRunsTheCommand)
{
    auto card = std::make_shared<sim::T0Card>();
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    // Half a second of work for instruction 84 keeps the command running during the polls that
    // follow.
    card->SetWorkMicros(0x84, 500000);
    EXPECT_EQ(wire_.Ask(Piece({0x00, 0x84, 0x00, 0x00, 0x08})), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x8A}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x8C}), (Bytes{0xF1, 0xA4}));
    terminal_->RemoveCard();
    // The removal ends the running command: the poll answers A1 instead of A4.
    EXPECT_EQ(wire_.Ask({0x1F, 0x8C}), (Bytes{0xF1, 0xA1}));
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    // A new card does not bring the command back. A0 tells the host that this is not the card it
    // powered.
    EXPECT_EQ(wire_.Ask({0x1F, 0x8C}), (Bytes{0xF1, 0xA0}));
}

// ---------------------------------------------------------------------------------------------
// Faults

class Faults : public WireTest {
protected:
    // Leaves every test with a powered card and file 0101 selected, using T=0 by hand: header,
    // procedure byte A4, the two data bytes, then the status word. If a fatal check fails here,
    // GoogleTest does not run the test body.
    void SetUp() override
    {
        card_ = std::make_shared<sim::T0Card>();
        terminal_->InsertCard(card_);
        ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
        wire_.SendToCard({0x00, 0xA4, 0x00, 0x0C, 0x02});
        ASSERT_EQ(wire_.ReadCard(1), (Bytes{0xA4}));
        wire_.SendToCard({0x01, 0x01});
        ASSERT_EQ(wire_.ReadCard(2), (Bytes{0x90, 0x00}));
    }
    // Asks for 256 bytes and returns without reading. The full answer is 259 bytes: the procedure
    // byte B0, the data and the status word.
    void StartRead() { wire_.SendToCard({0x00, 0xB0, 0x00, 0x00, 0x00}); }
    std::shared_ptr<sim::T0Card> card_;
};

TEST_F(Faults, CountByteOfSixtyTwoOrSixtyThree)
{
    for (uint8_t count : {62, 63}) {
        StartRead();
        Wire::Sleep(Wire::Ms(2000));  // the whole answer is there
        terminal_->ArmFault({sim::FaultKind::CountByte, -1, -1, 0, 1, count});
        // A second byte up to 59 asks for that many bytes of card data. The reply is the swapped
        // channel, the count and the data, so 61 bytes here, whatever the false count says.
        Bytes reply = wire_.Ask({0x1F, 59});
        ASSERT_EQ(reply.size(), 61u) << "the reply carries the 59 bytes asked for";
        EXPECT_EQ(reply[1], count);
        // Takes the remaining 200 bytes, because the terminal refuses a new command while the card
        // is still sending, and the loop starts another read.
        wire_.ReadCard(259 - 59, Wire::Ms(100));
    }
}

TEST_F(Faults, ShortTransferAndStall)
{
    StartRead();
    Wire::Sleep(Wire::Ms(2000));
    terminal_->ArmFault({sim::FaultKind::ShortTransfer, -1, -1, 0, 1, 2});
    // The count still says 10 but the transfer ends after 2 bytes, the size given in the fault.
    EXPECT_EQ(wire_.Ask({0x1F, 10}), (Bytes{0xF1, 10}));
    terminal_->ArmFault({sim::FaultKind::Stall, -1, -1, 0, 1, 0});
    EXPECT_EQ(wire_.Out({0x1F, 10}), usbbus::kUsbdStall);
    // The stall lasted for one transfer: the same request now works without any reset in between
    // and brings 10 bytes behind the 2 leading ones.
    Bytes next = wire_.Ask({0x1F, 10});
    ASSERT_EQ(next.size(), 12u);
    EXPECT_EQ(next[1], 10);
}

TEST_F(Faults, TerminalThatStopsAnswering)
{
    terminal_->ArmFault({sim::FaultKind::StopAnswering, -1, -1, 0, 1, 0});
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    LONGLONG start = Wire::Now();
    InResult lost = wire_.In(64, Wire::Ms(2000));
    EXPECT_FALSE(lost.completed);
    // The wait ran to its end, not a tick less, so the read was neither answered nor refused
    // early.
    EXPECT_EQ(Wire::Now() - start, Wire::Ms(2000));
    // The reply was kept: the next read gets it.
    EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 3, 12}));
    // A count of 0 does not run out, so both reads below stay without a reply until the faults are
    // cleared.
    terminal_->ArmFault({sim::FaultKind::StopAnswering, -1, -1, 0, 0, 0});  // for good
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    EXPECT_FALSE(wire_.In().completed);
    EXPECT_FALSE(wire_.In().completed);
    terminal_->ClearFaults();
    EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 3, 12}));
}

TEST_F(Faults, ACancelledSlowFrameLeavesTheNextFrameItsOwnTime)
{
    terminal_->ArmFault({sim::FaultKind::SlowTransfers, -1, -1, 0, 1, static_cast<uint32_t>(Wire::Ms(3000))});
    // The frame needs 3000 ms and is given 2000, so it is cancelled on its way to the terminal.
    EXPECT_EQ(wire_.Transfer(0x01, {0x1F, 0x80}, 0, Wire::Ms(2000)).status, usbbus::kUsbdCanceled);
    terminal_->ArmFault({sim::FaultKind::SlowTransfers, -1, -1, 0, 1, static_cast<uint32_t>(Wire::Ms(1500))});
    LONGLONG start = Wire::Now();
    EXPECT_EQ(wire_.Out({0x1F, 0x89}), usbbus::kUsbdSuccess);
    // 1500 ms from the fault and 1 ms of latency. Time left over from the cancelled frame would
    // make this longer.
    EXPECT_EQ(Wire::Now() - start, Wire::Ms(1501));
    EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 0x07})) << "the status of 1F 89: the cancelled 1F 80 was never taken in";
}

TEST_F(Faults, SlowTransfersAndScheduledRefusal)
{
    terminal_->ArmFault({sim::FaultKind::SlowTransfers, -1, -1, 0, 1, static_cast<uint32_t>(Wire::Ms(1500))});
    LONGLONG start = Wire::Now();
    EXPECT_EQ(wire_.Out({0x1F, 0x89}), usbbus::kUsbdSuccess);
    EXPECT_EQ(Wire::Now() - start, Wire::Ms(1501));
    // Takes the status reply of 1F 89, so that the next question does not receive it as its own
    // answer.
    wire_.In();
    terminal_->ArmFault({sim::FaultKind::RefuseFrame, 0x1F, 0x82, 0xA4, 1, 0});
    EXPECT_EQ(wire_.Ask({0x1F, 0x82}), (Bytes{0xF1, 0xA4}));
    // The refusal was scheduled for one frame, so the same command is then accepted.
    EXPECT_EQ(wire_.Ask({0x1F, 0x82}), (Bytes{0xF1, 0x90}));
}

TEST_F(Faults, RemovalMidAnswerThenAnotherCard)
{
    // The 40 at the end makes the card leave during its answer, after the read has begun but
    // before its 259 bytes are complete.
    terminal_->ArmFault({sim::FaultKind::RemoveCardInAnswer, -1, -1, 0, 1, 40});
    StartRead();
    uint8_t status = 0;
    Bytes got = wire_.ReadCard(259, Wire::Ms(3000), &status);
    EXPECT_LT(got.size(), 259u);
    EXPECT_EQ(status, 0xA1);
    EXPECT_FALSE(terminal_->CardPresent());
    // The status bits are 1 for a card present, 2 for powered and 4 for changed. With the card
    // gone, 04 is what remains.
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x04}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x82}), (Bytes{0xF1, 0xA1}));
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    EXPECT_EQ(wire_.Ask({0x1F, 0x05}), (Bytes{0xF1, 0xA0})) << "the powered card was changed";
    // Reading and sending are both refused with A0 until the new card is powered on, so a host
    // cannot go on with a card it has not started.
    EXPECT_EQ(wire_.Ask({0x1F, 0x82}), (Bytes{0xF1, 0xA0}));
    EXPECT_EQ(wire_.PowerOn(18).size(), 18u);
    EXPECT_EQ(wire_.Ask({0x1F, 0x05}), (Bytes{0xF1, 0x00})) << "the ATR's silence: still listening";
}

TEST_F(Faults, RemovalAtAnyTime)
{
    StartRead();
    // Scheduled after the read has begun. The whole answer takes longer than 50 ms, so the card
    // leaves in the middle of it.
    terminal_->RemoveCardAfter(Wire::Ms(50));
    uint8_t status = 0;
    Bytes got = wire_.ReadCard(259, Wire::Ms(3000), &status);
    EXPECT_LT(got.size(), 259u);
    EXPECT_EQ(status, 0xA1);
}

TEST_F(Faults, LateCardIsCutOffByTheWaitingTime)
{
    // The work waiting time register bounds the wait: 0.5 s of clock cycles.
    ASSERT_EQ(wire_.Ask({0x1F, 0xF2, 0x00, 0x1B, 0x4F, 0x30}), (Bytes{0xF1, 0x90}));  // 1790000 cycles
    // 800000 microseconds lie beyond the half second and 300000 further down lie within it, so the
    // two reads fall on either side of the limit.
    card_->SetExtraDelay(800000);
    uint8_t status = 0;
    wire_.SendToCard({0x00, 0xB0, 0x00, 0x00, 0x04});
    // The host would wait 2 s, but the terminal gives up first and reports A4 with no data.
    EXPECT_TRUE(wire_.ReadCard(7, Wire::Ms(2000), &status).empty());
    EXPECT_EQ(status, 0xA4);
    card_->SetExtraDelay(300000);
    wire_.SendToCard({0x00, 0xB0, 0x00, 0x00, 0x04});
    // Seven bytes are the procedure byte, the 4 data bytes and the status word.
    EXPECT_EQ(wire_.ReadCard(7, Wire::Ms(2000)).size(), 7u);
    // A waiting time of 0 does not bound the wait.
    ASSERT_EQ(wire_.Ask({0x1F, 0xF2, 0x00, 0x00, 0x00, 0x00}), (Bytes{0xF1, 0x90}));
    // Ten times the earlier limit, yet within the 8 s that the host waits, so the answer arrives
    // if the terminal sets no limit of its own.
    card_->SetExtraDelay(5000000);
    wire_.SendToCard({0x00, 0xB0, 0x00, 0x00, 0x04});
    EXPECT_EQ(wire_.ReadCard(7, Wire::Ms(8000), &status).size(), 7u);
}

TEST_F(Faults, SendingWhileTheCardStillSendsIsOutOfOrder)
{
    StartRead();
    Bytes first = wire_.ReadCard(5);
    ASSERT_EQ(first.size(), 5u);
    // Storing the piece is allowed while card data is pending. The send command 82 is what gets
    // refused, with 5 of the 259 bytes read.
    EXPECT_EQ(wire_.Ask(Piece({0x00, 0xB0, 0x00, 0x00, 0x01})), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x82}), (Bytes{0xF1, 0xA5}));
}

}  // namespace
}  // namespace simtest
