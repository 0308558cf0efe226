// The keypad channels at the wire: framing, refusals, the rows' answers, and the PIN step that
// puts the entered digits into a card command.
#include "wire.h"

#include "sim/iso7816_app.h"

namespace simtest {
namespace {

// XorOf runs before its result is appended, so the check byte covers the swapped channel and the
// body but not itself. Answer(0xF3, {0x90, 0x00}) gives F3 90 00 63, since F3 ^ 90 ^ 00 is 63.
Bytes Answer(uint8_t swapped, Bytes body)
{
    Bytes f = {swapped};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(XorOf(f));
    return f;
}

// One exchange at the wire. The frame goes out as it stands, check byte included, so a row can
// carry a damaged one. The capacity is an upper bound for the read: CheckByteWrong allows 22 bytes
// and expects a refusal of 4.
struct KeypadCase {
    const char* name;
    Bytes frame;
    uint32_t capacity;
    Bytes reply;
};

// GoogleTest finds this overload through the namespace of its argument and prints the name when a
// case fails, instead of the raw bytes of the struct.
void PrintTo(const KeypadCase& c, std::ostream* os) { *os << c.name; }

class KeypadFrames : public WireTest, public ::testing::WithParamInterface<KeypadCase> {};

TEST_P(KeypadFrames, AreAnsweredOrRefused)
{
    EXPECT_EQ(wire_.Ask(GetParam().frame, GetParam().capacity), GetParam().reply);
}

Bytes BadXor(Bytes f)
{
    // One flipped bit makes the XOR wrong while the length and the command stay valid, so the
    // refusal 69 88 can come from the check byte alone.
    f.back() ^= 0x01;
    return f;
}

// A refusal row breaks one rule and keeps the others, so the status names its cause. NoCommandByte
// sends 3F 3F, whose check byte is right because the XOR of the lone channel byte is that byte,
// and it is refused with 67 00 for its length. SixtyCommandBytes fills the frame with 84, a
// command that channel 4F knows. Identification shows the sizes: 12 hex announces 18 bytes, and
// channel, status, count and XOR bring the reply to 22, its capacity. The case names become parts
// of test names, so they must be unique and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeypadFrames,
    ::testing::Values(
        KeypadCase{"Identification", KeypadFrame(0x5F, {0x89, 0x00, 0x00}), 22,
                   Answer(0xF5, {0x90, 0x12, '0', '0', '0', '1', '2', '3', '4', '5', 1, 4, 'T', 'L', 'X', '-', 'P', 'T',
                                 '4', '0'})},
        KeypadCase{"Firmware", KeypadFrame(0x5F, {0x80, 0x00, 0x00}), 6, Answer(0xF5, {0x90, 0x02, 3, 12})},
        KeypadCase{"DisplaySize", KeypadFrame(0x5F, {0x85, 0x00, 0x00}), 5, Answer(0xF5, {0x90, 0x02, 0x10})},
        KeypadCase{"SecurityVersion", KeypadFrame(0x4F, {0x89, 0x00, 0x00}), 5, Answer(0xF4, {0x90, 0x01, 0x00})},
        KeypadCase{"KeypadInfo", KeypadFrame(0x3F, {0x8A, 0x00, 0x00}), 5, Answer(0xF3, {0x90, 0x0F, 0x01})},
        KeypadCase{"CloseWithoutStep", KeypadFrame(0x3F, {0x85, 0x00, 0x00}), 4, Answer(0xF3, {0x90, 0x00})},
        KeypadCase{"CheckByteWrong", BadXor(KeypadFrame(0x5F, {0x89, 0x00, 0x00})), 22, Answer(0xF5, {0x69, 0x88})},
        KeypadCase{"NoCommandByte", {0x3F, 0x3F}, 4, Answer(0xF3, {0x67, 0x00})},
        KeypadCase{"SixtyCommandBytes", KeypadFrame(0x4F, Bytes(60, 0x84)), 4, Answer(0xF4, {0x67, 0x00})},
        KeypadCase{"UnknownCommand", KeypadFrame(0x3F, {0x88, 0x00, 0x00}), 4, Answer(0xF3, {0x6D, 0x00})},
        KeypadCase{"FixedRowWithFourBytes", KeypadFrame(0x5F, {0x89, 0x00, 0x00, 0x00}), 22, Answer(0xF5, {0x67, 0x00})},
        KeypadCase{"CountedRowTooLong", KeypadFrame(0x4F, {0x8F, 0x00, 0x01, 0x41, 0x42}), 4,
                   Answer(0xF4, {0x67, 0x00})},
        KeypadCase{"PinStepCountByteNotZero", KeypadFrame(0x3F, {0x86, 0x00, 0x05}), 4, Answer(0xF3, {0x67, 0x00})},
        KeypadCase{"KeyNumberOutOfRange", KeypadFrame(0x4F, {0x85, 0x08, 0x00}), 4, Answer(0xF4, {0x6B, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

// Every row a host may send is answered with the row's answer length E and two bytes more: the
// swapped channel, the status 90, E - 1 answer bytes and the final XOR.
struct RowCase {
    const char* name;
    uint8_t channel;
    Bytes command;
    // Counts the status byte and the answer bytes, but neither the swapped channel nor the final
    // XOR.
    size_t answerLength;  // E
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class KeypadRowLength : public WireTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(KeypadRowLength, IsTheRowsAnswerLength)
{
    const RowCase& row = GetParam();
    // The longest row here answers 63 bytes, so a capacity of 64 leaves room for a reply that is
    // one byte too long to show itself.
    Bytes reply = wire_.Ask(KeypadFrame(row.channel, row.command), 64);
    // Stops the case on a wrong size, because the checks below index into the reply and would read
    // outside an empty one.
    ASSERT_EQ(reply.size(), row.answerLength + 2);
    // The shifts are done in int, so the cast has to drop the upper bits: 5F gives 5F0 | 05 = 5F5,
    // which is cut to F5.
    EXPECT_EQ(reply[0], static_cast<uint8_t>(row.channel << 4 | row.channel >> 4));
    EXPECT_EQ(reply[1], 0x90);
    EXPECT_EQ(reply.back(), XorOf(Bytes(reply.begin(), reply.end() - 1)));
}

// Puts the count byte and then that many filler bytes after the head, so the count and the data
// cannot disagree. Counted({0x8F, 0x00}, 4) gives 8F 00 04 30 31 32 33, and a count of 0 gives a
// command that ends with its zero count byte.
Bytes Counted(std::initializer_list<uint8_t> head, size_t n)
{
    Bytes command(head);
    command.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) command.push_back(static_cast<uint8_t>(0x30 + i));
    return command;
}

// Block reads (86 on channel 5F) show how the length depends on the request: the third byte is the
// number of bytes still wanted, and one pass returns at most 59 of them. A request for 5 gives 1 +
// 1 + 5 = 7, for 3B (59) gives 61, for 82 (130) also 61 because the rest waits for later passes,
// and for 0 it gives 2, the status and a zero count.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeypadRowLength,
    ::testing::Values(
        RowCase{"Ch5FClearDisplay", 0x5F, {0x84, 0x00, 0x00}, 2}, RowCase{"Ch5FDisplaySize", 0x5F, {0x85, 0x00, 0x00}, 3},
        RowCase{"Ch5FBlockReadLastPass", 0x5F, {0x86, 0x00, 0x05}, 7},
        RowCase{"Ch5FBlockReadFullPass", 0x5F, {0x86, 0x00, 0x3B}, 61},
        RowCase{"Ch5FBlockReadFirstOfThree", 0x5F, {0x86, 0x02, 0x82}, 61},
        RowCase{"Ch5FBlockReadNothing", 0x5F, {0x86, 0x00, 0x00}, 2},
        RowCase{"Ch5FIdentification", 0x5F, {0x89, 0x00, 0x00}, 20}, RowCase{"Ch5FLeds", 0x5F, {0x8A, 0x03, 0x00}, 2},
        RowCase{"Ch5FKeypadState", 0x5F, {0x8B, 0x00, 0x00}, 3}, RowCase{"Ch5FShowText", 0x5F, Counted({0x8F, 0x00}, 4), 2},
        RowCase{"Ch4FReset", 0x4F, {0x84, 0x00, 0x00}, 2}, RowCase{"Ch4FSelectKey", 0x4F, {0x85, 0x02, 0x00}, 2},
        RowCase{"Ch4FEraseAll", 0x4F, {0x86, 0x00, 0x00}, 2}, RowCase{"Ch4FDigest", 0x4F, Counted({0x87, 0x00}, 5), 20},
        RowCase{"Ch4FCipher", 0x4F, Counted({0x88, 0x00}, 8), 10}, RowCase{"Ch4FVersion", 0x4F, {0x89, 0x00, 0x00}, 3},
        RowCase{"Ch4FKeys", 0x4F, {0x8A, 0x00, 0x00}, 3}, RowCase{"Ch4FRandom", 0x4F, {0x8B, 0x00, 0x00}, 3},
        RowCase{"Ch4FLoadKey", 0x4F, Counted({0x8C, 0x01}, 8), 2}, RowCase{"Ch4FEraseKey", 0x4F, Counted({0x8D, 0x01}, 0), 2},
        RowCase{"Ch4FWriteMemory", 0x4F, Counted({0x8E, 0x02}, 3), 2},
        RowCase{"Ch4FShowText", 0x4F, Counted({0x8F, 0x00}, 2), 2}, RowCase{"Ch3FStartKeys", 0x3F, {0x84, 0x00, 0x00}, 2},
        RowCase{"Ch3FClose", 0x3F, {0x85, 0x00, 0x00}, 2}, RowCase{"Ch3FNextKey", 0x3F, {0x89, 0x00, 0x00}, 2},
        RowCase{"Ch3FKeypad", 0x3F, {0x8A, 0x00, 0x00}, 3}, RowCase{"Ch3FLastEntry", 0x3F, {0x8B, 0x00, 0x00}, 3},
        RowCase{"Ch3FBeep", 0x3F, {0x8D, 0x00, 0x00}, 2}, RowCase{"Ch3FLight", 0x3F, {0x8E, 0x00, 0x00}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WireTest, MemoryBlockReadContinuesAcrossPasses)
{
    // 130 bytes of block 1 in three passes: 130, 71, 12 remaining.
    Bytes gathered;
    // Each request names what is still missing, and that is how the terminal can tell a
    // continuation from a new read: 130 - 59 = 71, then 71 - 59 = 12, which fits the last pass.
    for (uint8_t r : {130, 71, 12}) {
        size_t count = std::min<size_t>(r, 59);
        // Four bytes surround the data: the swapped channel, the status, the count and the XOR. A
        // full pass is therefore 63 bytes and the last one 16.
        Bytes reply = wire_.Ask(KeypadFrame(0x5F, {0x86, 0x01, r}), static_cast<uint32_t>(count + 4));
        ASSERT_EQ(reply.size(), count + 4);
        EXPECT_EQ(reply[0], 0xF5);
        EXPECT_EQ(reply[1], 0x90);
        EXPECT_EQ(reply[2], count);
        EXPECT_EQ(reply.back(), XorOf(Bytes(reply.begin(), reply.end() - 1)));
        // Leaves out the three leading bytes and the XOR, so that the pieces join into the plain
        // memory contents.
        gathered.insert(gathered.end(), reply.begin() + 3, reply.end() - 1);
    }
    // Kept in a variable so that both iterators of the next line belong to the same object.
    Bytes block = terminal_->MemoryBlock(1);
    EXPECT_EQ(gathered, Bytes(block.begin(), block.begin() + 130));
    // A read that does not continue the previous one starts over.
    Bytes again = wire_.Ask(KeypadFrame(0x5F, {0x86, 0x01, 0x02}), 6);
    EXPECT_EQ(Bytes(again.begin() + 3, again.end() - 1), Bytes(block.begin(), block.begin() + 2));
}

TEST_F(WireTest, LongCommandContinuesInTheNextFrame)
{
    // The count byte speaks for the text alone: with its three header bytes the command is 103
    // bytes long, more than the 59 that one frame carries.
    Bytes command = {0x8F, 0x00, 100};
    for (int i = 0; i < 100; ++i) command.push_back(static_cast<uint8_t>('a' + i % 26));
    // The first frame holds the header and 56 characters, the second the other 44. The
    // continuation repeats no header, so the terminal has to know from the announced 100 that more
    // is due.
    Bytes first(command.begin(), command.begin() + 59);
    Bytes second(command.begin() + 59, command.end());
    // After the status 90, the byte 01 asks for the next piece and 00 says that the command is
    // complete.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, first), 4), Answer(0xF5, {0x90, 0x01}));
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, second), 4), Answer(0xF5, {0x90, 0x00}));
    EXPECT_EQ(terminal_->DisplayText(), std::string(command.begin() + 3, command.end()));
    // A piece that overruns the announced length is refused.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, first), 4), Answer(0xF5, {0x90, 0x01}));
    // 59 bytes are already in and 50 more make 109, beyond the 103 that the header announced.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, Bytes(50, 'z')), 4), Answer(0xF5, {0x67, 0x00}));
    // So is a middle piece of fewer than 59 bytes: 153 bytes go as 59, 59 and 35.
    Bytes longer = {0x8F, 0x00, 150};
    // The three header bytes stay and 150 characters 'y' follow, so the size agrees with the
    // announced count.
    longer.resize(153, 'y');
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, Bytes(longer.begin(), longer.begin() + 59)), 4), Answer(0xF5, {0x90, 0x01}));
    // 59 and 30 make 89 of 153, so this piece is not the last one and has to be full.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, Bytes(30, 'y')), 4), Answer(0xF5, {0x67, 0x00}));
    EXPECT_EQ(terminal_->DisplayText(), std::string(command.begin() + 3, command.end())) << "the display kept its text";
    // Whole pieces carry the command through.
    for (size_t at = 0; at < longer.size(); at += 59) {
        // The pieces start at 0, 59 and 118. The last one is found by 118 + 59 = 177 reaching past
        // 153, and it carries 35 bytes. That the first is accepted shows that the refused attempt
        // above left no half-gathered command behind.
        const bool last = at + 59 >= longer.size();
        Bytes piece(longer.begin() + static_cast<long>(at), longer.begin() + static_cast<long>(std::min(longer.size(), at + 59)));
        EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, piece), 4), Answer(0xF5, {0x90, static_cast<uint8_t>(last ? 0x00 : 0x01)}));
    }
    EXPECT_EQ(terminal_->DisplayText(), std::string(150, 'y'));
}

TEST_F(WireTest, ScheduledRefusalAndWrongFinalByte)
{
    // The fault is aimed at channel 5F and command 89, and its status 6F replaces the normal
    // answer. The value 1 after the status lets it strike once.
    terminal_->ArmFault({sim::FaultKind::RefuseFrame, 0x5F, 0x89, 0x6F, 1, 0});
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, {0x89, 0x00, 0x00}), 22), Answer(0xF5, {0x6F, 0x00}));
    // With -1 for both channel and command the fault is not tied to a particular frame, so it
    // strikes the display size query that follows.
    terminal_->ArmFault({sim::FaultKind::WrongFinalByte, -1, -1, 0, 1, 0});
    Bytes damaged = wire_.Ask(KeypadFrame(0x5F, {0x85, 0x00, 0x00}), 5);
    ASSERT_EQ(damaged.size(), 5u);
    EXPECT_NE(damaged.back(), XorOf(Bytes(damaged.begin(), damaged.end() - 1)));
    // The same query now gets a correct XOR, which shows that the fault was used up by one reply.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, {0x85, 0x00, 0x00}), 5), Answer(0xF5, {0x90, 0x02, 0x10}));
}

TEST_F(WireTest, KeysAreReadOneByOneAfterKeyInputStarts)
{
    // Each entry is a delay in milliseconds and the key pressed after it. Both keys are down after
    // 200 ms, so the sleep of 250 ms below covers them.
    terminal_->ScriptKeys({{100, '7'}, {100, sim::kKeyEnter}});
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x3F, {0x84, 0x00, 0x00}), 4), Answer(0xF3, {0x90, 0x00}));
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x3F, {0x89, 0x00, 0x00}), 4), Answer(0xF3, {0x90, 0x00})) << "not yet pressed";
    Wire::Sleep(Wire::Ms(250));
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x3F, {0x89, 0x00, 0x00}), 4), Answer(0xF3, {0x90, '7'}));
    // Both keys were pressed before the first of these reads. Enter is still there for the second
    // one, so presses wait in order and a read takes one of them.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x3F, {0x89, 0x00, 0x00}), 4), Answer(0xF3, {0x90, sim::kKeyEnter}));
}

// ---------------------------------------------------------------------------------------------
// The PIN step

class PinStep : public WireTest {
protected:
    // The card is kept in the fixture because the tests look into its application afterwards for
    // the command it received. Powering on also reads the whole ATR, so no card data is left over
    // to mix with the first command.
    void Start(std::shared_ptr<sim::ProtocolCard> card, size_t atrLength)
    {
        card_ = card;
        terminal_->InsertCard(card);
        ASSERT_EQ(wire_.PowerOn(atrLength).size(), atrLength);
    }
    // Sends and reads in two steps because the reply does not come until the entry has ended. The
    // default wait of 10 s outlasts the 4 s entry timeout, so a timeout arrives as a reply and not
    // as an empty read. The tests set bit 80 of p for T=1 cards and leave it clear for T=0 cards.
    Bytes Open(uint8_t row, uint8_t p, LONGLONG wait = Wire::Ms(10000))
    {
        EXPECT_EQ(wire_.Out(KeypadFrame(0x3F, {row, p, 0x00})), usbbus::kUsbdSuccess);
        return wire_.In(4, wait).data;
    }
    // The check byte is written out: 3F ^ 85 = BA, and the zero bytes do not change it.
    Bytes Close() { return wire_.Ask({0x3F, 0x85, 0x00, 0x00, 0xBA}, 4); }
    // VERIFY with eight filler bytes, by T=0.
    Bytes VerifyT0()
    {
        // T=0 sends the five header bytes alone. The card asks for the data by returning the
        // instruction byte 20, and the eight bytes must not go out before that.
        wire_.SendToCard({0x00, 0x20, 0x00, 0x80, 0x08});
        EXPECT_EQ(wire_.ReadCard(1), (Bytes{0x20}));
        wire_.SendToCard(Bytes(8, 0xFF));
        return wire_.ReadCard(2);
    }
    std::shared_ptr<sim::ProtocolCard> card_;
};

// The same PIN in two layouts. Row 86 sends a character for each digit and fills up with FF. Row
// 87 starts with 24, for format 2 and four digits, and packs two digits into a byte: 12 34.
struct PinFormat {
    const char* name;
    uint8_t row;
    Bytes field;  // what the card must receive for the PIN 1234
};

void PrintTo(const PinFormat& f, std::ostream* os) { *os << f.name; }

class PinStepFormats : public PinStep, public ::testing::WithParamInterface<PinFormat> {};

TEST_P(PinStepFormats, FillerBytesReachTheT0CardAsDigits)
{
    Start(std::make_shared<sim::T0Card>(), 18);
    terminal_->ScriptPin("1234");
    LONGLONG opened = Wire::Now();
    EXPECT_EQ(Open(GetParam().row, 0x05), Answer(0xF3, {0x90, 0x04}));
    // The five presses are the four digits and Enter, at 100 ms each.
    EXPECT_GE(Wire::Now() - opened, Wire::Ms(500)) << "the answer waits for the five key presses";
    EXPECT_TRUE(terminal_->PinStepOpen());
    EXPECT_EQ(VerifyT0(), (Bytes{0x90, 0x00}));
    // Reads the command on the card's side, because the host sent filler and never sees the
    // digits.
    EXPECT_EQ(card_->App().CommandsSeen().back().data, GetParam().field);
    EXPECT_TRUE(card_->App().PinVerified());
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
    EXPECT_FALSE(terminal_->PinStepOpen());
    // Without a step the filler goes to the card unchanged and is no PIN.
    EXPECT_EQ(VerifyT0(), (Bytes{0x6A, 0x80}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PinStepFormats,
    ::testing::Values(PinFormat{"Ascii", 0x86, {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}},
                      PinFormat{"Iso9564Format2", 0x87, {0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinStep, T1BlockGetsTheDigitsAndANewEdc)
{
    auto card = std::make_shared<sim::T1Card>();
    Start(card, 18);
    ASSERT_EQ(wire_.Ask({0x1F, 0xF3, 0x00, 0x57, 0x3F, 0xFC}), (Bytes{0xF1, 0x90}));
    // The two nines are dropped by Clear, so the entry counts four digits and the card must see
    // 1234. All presses take 1000 ms, well within the entry timeout.
    terminal_->ScriptKeys({{200, '9'}, {200, '9'}, {100, sim::kKeyClear}, {100, '1'}, {100, '2'}, {100, '3'},
                           {100, '4'}, {100, sim::kKeyEnter}});
    EXPECT_EQ(Open(0x86, 0x80 | 0x0C), Answer(0xF3, {0x90, 0x04}));
    Bytes inf = {0x00, 0x20, 0x00, 0x80, 0x08};
    // The information field holds the 5 header bytes and 8 filler bytes.
    inf.resize(13, 0xFF);
    wire_.SendBlock(0x00, inf);
    Bytes reply = wire_.ReadBlock();
    EXPECT_EQ(reply, sim::t1::Build(0, 0x00, {0x90, 0x00}, false));
    // The host computed its check byte over the filler. Had the terminal put in the digits without
    // a new one, the card would have counted a bad block.
    EXPECT_EQ(card->Stats().blocksWithBadEdc, 0u);
    EXPECT_EQ(card->App().CommandsSeen().back().data, (Bytes{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
}

TEST_F(PinStep, RepeatedT1BlockGetsTheSameDigits)
{
    auto card = std::make_shared<sim::T1Card>();
    Start(card, 18);
    ASSERT_EQ(wire_.Ask({0x1F, 0xF3, 0x00, 0x57, 0x3F, 0xFC}), (Bytes{0xF1, 0x90}));
    terminal_->ScriptPin("4321");
    EXPECT_EQ(Open(0x87, 0x80), Answer(0xF3, {0x90, 0x04}));
    Bytes inf = {0x00, 0x20, 0x00, 0x80, 0x08};
    inf.resize(13, 0xFF);
    card->LoseNextBlocks(1);  // the card's answer is lost: the host sends its block again
    wire_.SendBlock(0x00, inf);
    EXPECT_TRUE(wire_.ReadBlock(Wire::Ms(2000)).empty());
    // Sent with the step still open, so the terminal has to put the digits in a second time.
    wire_.SendBlock(0x00, inf);
    // The card took the first copy; the repetition is a sequence error to it, answered by an
    // R-block, and the digits it saw were the same.
    Bytes reply = wire_.ReadBlock();
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_TRUE(sim::t1::IsR(reply[1]));
    auto seen = card->App().CommandsSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().data, (Bytes{0x24, 0x43, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(card->Stats().blocksWithBadEdc, 0u);
    // Looks at what left the terminal: the last two entries are the two copies of the block, equal
    // byte for byte.
    auto sent = terminal_->BytesToCard();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 1], sent[sent.size() - 2]);
}

TEST_F(PinStep, CancelledOrTimedOutEntryIsRefused)
{
    Start(std::make_shared<sim::T0Card>(), 18);
    terminal_->ScriptKeys({{100, '1'}, {100, '2'}, {100, sim::kKeyCancel}});
    // The second status byte tells the two endings apart: 01 after Cancel and 00 after the
    // timeout.
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x64, 0x01}));
    EXPECT_FALSE(terminal_->PinStepOpen());
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x3F, {0x8B, 0x00, 0x00}), 5), Answer(0xF3, {0x90, 0x00, 0x01}));

    // Nobody types: the refusal comes when the entry timeout (4 s) has passed.
    LONGLONG opened = Wire::Now();
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x64, 0x00}));
    EXPECT_GE(Wire::Now() - opened, 4 * ntos::kTicksPerSecond);
    // The 10 ms leave room for the latency of the two transfers, 1 ms each by default.
    EXPECT_LT(Wire::Now() - opened, 4 * ntos::kTicksPerSecond + Wire::Ms(10));
    // Enter with too few digits is ignored; the timeout still ends the entry.
    terminal_->ScriptKeys({{100, '1'}, {100, sim::kKeyEnter}});
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x64, 0x00}));
    // The second byte is 00 because no step was open to be closed; with one open it is 01.
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x00}));
    EXPECT_EQ(VerifyT0(), (Bytes{0x6A, 0x80})) << "no digits enter the card command";
}

// The keypad waits for the PIN: keys typed while it waits count, and the answer comes with the
// Enter key, not at the entry's time-out.
TEST_F(PinStep, KeysTypedWhileTheKeypadWaitsCount)
{
    Start(std::make_shared<sim::T0Card>(), 18);
    const LONGLONG opened = Wire::Now();
    ASSERT_EQ(wire_.Out(KeypadFrame(0x3F, {0x86, 0x00, 0x00})), usbbus::kUsbdSuccess);
    Wire::Sleep(Wire::Ms(1500));
    terminal_->ScriptPin("1234");  // typed now, well inside the entry time
    EXPECT_EQ(wire_.In(4, Wire::Ms(10000)).data, Answer(0xF3, {0x90, 0x04}));
    EXPECT_LT(Wire::Now() - opened, 4 * ntos::kTicksPerSecond) << "answered at the Enter key";
    EXPECT_EQ(VerifyT0(), (Bytes{0x90, 0x00}));
    EXPECT_TRUE(card_->App().PinVerified());
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
    // A cancel typed while it waits ends the entry as cancelled.
    ASSERT_EQ(wire_.Out(KeypadFrame(0x3F, {0x86, 0x00, 0x00})), usbbus::kUsbdSuccess);
    Wire::Sleep(Wire::Ms(500));
    terminal_->ScriptKeys({{100, '9'}, {100, sim::kKeyCancel}});
    EXPECT_EQ(wire_.In(4, Wire::Ms(10000)).data, Answer(0xF3, {0x64, 0x01}));
}

// Whatever was typed and not taken by an entry is gone when the entry ends or is refused: no
// later entry verifies with digits nobody typed for it.
TEST_F(PinStep, KeysLeftOverBelongToNoLaterEntry)
{
    Start(std::make_shared<sim::T0Card>(), 18);
    terminal_->ScriptPin("1234");
    terminal_->ScriptPin("5678");  // typed twice
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x90, 0x04}));
    EXPECT_EQ(VerifyT0(), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x64, 0x00})) << "the second PIN went with the first entry";
    // Typed for an opening the terminal refuses (a step is already open): dropped with it.
    terminal_->ScriptPin("1234");
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x90, 0x04}));
    terminal_->ScriptPin("4321");
    EXPECT_EQ(Open(0x87, 0x00), Answer(0xF3, {0x69, 0x85}));
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x64, 0x00}));
}

TEST_F(PinStep, SecondOpeningIsOutOfOrder)
{
    Start(std::make_shared<sim::T0Card>(), 18);
    terminal_->ScriptPin("5678");
    EXPECT_EQ(Open(0x86, 0x00), Answer(0xF3, {0x90, 0x04}));
    EXPECT_EQ(Open(0x87, 0x00), Answer(0xF3, {0x69, 0x85}));
    // The refused opening left the first step open, or this would answer 90 00.
    EXPECT_EQ(Close(), Answer(0xF3, {0x90, 0x01}));
}

}  // namespace
}  // namespace simtest
