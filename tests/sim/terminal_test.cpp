// The terminal's USB identity, raw pipes, registers and its refusals of malformed frames.
#include "wire.h"

namespace simtest {
namespace {

// Bytes are read at their fixed descriptor offsets, so a shifted field shows up as a wrong ID. The
// two vendor and product bytes come low byte first: 0x34 then 0x12 gives 0x1234.
TEST(TerminalIdentity, DescriptorsListInFirstThenOut)
{
    ntos::Machine machine;
    sim::TerminalSettings settings;
    settings.vendorId = 0x1234;
    settings.productId = 0xABCD;
    auto terminal = sim::Terminal::Create(settings);
    Bytes device = terminal->DeviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[1], 0x01);
    EXPECT_EQ(device[8] | device[9] << 8, 0x1234);
    EXPECT_EQ(device[10] | device[11] << 8, 0xABCD);
    Bytes config = terminal->ConfigurationDescriptor();
    ASSERT_GE(config.size(), 9u);
    size_t total = config[2] | config[3] << 8;
    EXPECT_GT(total, 25u);  // a host that reads 25 bytes first must read again
    EXPECT_EQ(total, config.size());
    // Walk the descriptors: interface 0, then its endpoints in order.
    std::vector<uint8_t> endpoints;
    bool inInterface0 = false;
    // Each step advances by the descriptor's own length byte, and the bound keeps the type byte at
    // i + 1 readable. A zero length would never advance, so the assertion below ends the test
    // first.
    for (size_t i = 0; i + 1 < config.size(); i += config[i]) {
        ASSERT_GT(config[i], 0);
        // An endpoint belongs to the interface descriptor before it, so the flag is set again at
        // each one and endpoints of other interfaces are passed over.
        if (config[i + 1] == 0x04) inInterface0 = config[i + 2] == 0;
        if (config[i + 1] == 0x05 && inInterface0) {
            EXPECT_EQ(config[i + 3] & 0x03, 0x02) << "bulk";
            endpoints.push_back(config[i + 2]);
        }
    }
    // Bit 7 of an endpoint address marks the IN direction: 0x82 is IN endpoint 2, 0x01 is OUT
    // endpoint 1. The vector comparison also fixes their order.
    EXPECT_EQ(endpoints, (std::vector<uint8_t>{0x82, 0x01}));
}

TEST_F(WireTest, TransfersStallUntilConfiguredAndOnUnknownEndpoints)
{
    UseTerminal({});
    // UseTerminal has already selected configuration 1, so selecting 0 is what takes the terminal
    // back to the unconfigured state.
    terminal_->ConfigurationSelected(0);
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdStall);
    terminal_->ConfigurationSelected(1);
    EXPECT_EQ(wire_.Transfer(0x03, {0x1F, 0x80}, 0).status, usbbus::kUsbdStall);
    // 0x81 shares its number with the OUT pipe 0x01 but has the direction bit set, so a match on
    // the number alone would wrongly accept it.
    EXPECT_EQ(wire_.Transfer(0x81, {}, 64).status, usbbus::kUsbdStall);
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));
}

// Exact equality works because time is virtual. The read at the end picks up the reply to the
// first frame, which is already waiting, so the measured time is the latency alone and not a wait
// for data.
TEST_F(WireTest, EachTransferTakesTheLatency)
{
    LONGLONG start = Wire::Now();
    EXPECT_EQ(wire_.Out({0x1F, 0x89}), usbbus::kUsbdSuccess);
    EXPECT_EQ(Wire::Now() - start, Wire::Ms(1));
    terminal_->SetLatency(Wire::Ms(5));
    start = Wire::Now();
    wire_.In();
    EXPECT_EQ(Wire::Now() - start, Wire::Ms(5));
}

TEST_F(WireTest, RawPipes)
{
    // Bytes without a channel are taken in and not answered.
    EXPECT_EQ(wire_.Out({0x00, 0x11, 0x22}), usbbus::kUsbdSuccess);
    EXPECT_EQ(wire_.Out({}), usbbus::kUsbdSuccess);
    // Transfer boundaries are kept: the empty transfer is an entry of its own and is not merged
    // into the one before it.
    EXPECT_EQ(terminal_->RawOut(), (std::vector<Bytes>{{0x00, 0x11, 0x22}, {}}));
    // With nothing to deliver, the read stays pending until the two virtual seconds run out.
    // Wire::Transfer then cancels it and returns a result whose completed flag is still false.
    InResult nothing = wire_.In(64, Wire::Ms(2000));
    EXPECT_FALSE(nothing.completed);
    // A raw read gets a reply still waiting, else queued raw data.
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    terminal_->QueueRawIn({0xDE, 0xAD});
    EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 3, 12}));
    EXPECT_EQ(wire_.In().data, (Bytes{0xDE, 0xAD}));
}

// In these frames F0 to F4 write and E0 to E2 and E4 read back. The bytes 01 74 stand for 0x0174 =
// 372, and 00 57 3F FC for 0x00573FFC = 5718012, the number Register(11) returns.
TEST_F(WireTest, RegistersAreWrittenAndReadBackMostSignificantFirst)
{
    EXPECT_EQ(wire_.Ask({0x1F, 0xF0, 0x01, 0x74}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0xE0}), (Bytes{0xF1, 0x01, 0x74}));
    EXPECT_EQ(wire_.Ask({0x1F, 0xF2, 0x00, 0x36, 0x7E, 0x00}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0xE2}), (Bytes{0xF1, 0x00, 0x36, 0x7E, 0x00}));
    EXPECT_EQ(wire_.Ask({0x1F, 0xF3, 0x00, 0x57, 0x3F, 0xFC}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(terminal_->Register(11), 5718012u);
    EXPECT_EQ(wire_.Ask({0x1F, 0xF4, 0xAB}), (Bytes{0xF1, 0x90}));
    // The one byte written above lands in the most significant place and the other three read as
    // zero; right-aligned storage would give 00 00 00 AB.
    EXPECT_EQ(wire_.Ask({0x1F, 0xE4}), (Bytes{0xF1, 0xAB, 0x00, 0x00, 0x00}));
}

TEST_F(WireTest, RegisterThreeKeepsItsSettingsBits)
{
    // The terminal's settings bits come back on a read; a write stores them as written.
    EXPECT_EQ(wire_.Ask({0x1F, 0xE1}), (Bytes{0xF1, 0x82, 13}));
    EXPECT_EQ(wire_.Ask({0x1F, 0xF1, 0x83, 0xFE}), (Bytes{0xF1, 0x90}));
    // The low bit of the first byte is bit 8 of the value and the rest are settings: 83 FE splits
    // into settings 0x82 and value 0x1FE = 510. Likewise the initial 82 0D means settings 0x82 and
    // value 13.
    EXPECT_EQ(terminal_->Register(3), 510u);
    EXPECT_EQ(terminal_->Register3Settings(), 0x82);
    EXPECT_EQ(wire_.Ask({0x1F, 0xE1}), (Bytes{0xF1, 0x83, 0xFE}));
}

TEST_F(WireTest, FirmwareStatusAndCardStatus)
{
    EXPECT_EQ(wire_.Ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x00}));
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x05}));  // present, changed
    // Reading the status clears the changed bit (0x04), so the same query now returns only the
    // present bit (0x01).
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x01}));
    wire_.PowerOn(18);
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x03}));  // present, powered
    EXPECT_EQ(wire_.Ask({0x1F, 0x87}), (Bytes{0xF1, 0x90}));
    // Command 87 drops the powered bit (0x02) while the card stays present.
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x01}));
}

TEST_F(WireTest, WriteDataFramesFillTheDisplayAndMemory)
{
    // Builds a write-data frame: channel, op, count, text, then the XOR of everything before it,
    // so the check byte must be pushed last. For empty text, 1F ^ 9A ^ 00 = 85.
    auto frame = [](uint8_t op, const std::string& text) {
        Bytes f = {0x1F, op, static_cast<uint8_t>(text.size())};
        f.insert(f.end(), text.begin(), text.end());
        f.push_back(XorOf(f));
        return f;
    };
    EXPECT_EQ(frame(0x9A, ""), (Bytes{0x1F, 0x9A, 0x00, 0x85}));
    EXPECT_EQ(wire_.Ask(frame(0x9A, "HELLO ")), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask(frame(0x9A, "WORLD")), (Bytes{0xF1, 0x90}));
    // Display frames that follow each other directly are joined. The memory writes below end that
    // run, which is why the later NEW replaces the text and is not appended.
    EXPECT_EQ(terminal_->DisplayText(), "HELLO WORLD");
    EXPECT_EQ(wire_.Ask(frame(0x9B, "AB")), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask(frame(0x9B, "CD")), (Bytes{0xF1, 0x90}));
    Bytes memory = terminal_->MemoryBlock(0);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 4), (Bytes{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(wire_.Ask(frame(0x9A, "NEW")), (Bytes{0xF1, 0x90}));  // a new run starts over
    EXPECT_EQ(terminal_->DisplayText(), "NEW");
}

// One table row: the complete bytes to send, any check byte included, and the complete reply
// expected. The name becomes part of the test name, so it must be unique and made of letters,
// digits or underscores.
struct Malformed {
    const char* name;
    Bytes frame;
    Bytes reply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed. It prints the row's name in place of a dump of its bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class MalformedReaderFrame : public WireTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedReaderFrame, IsRefused)
{
    // Without a card, card commands would be refused with A1 before their own fault could show. It
    // is left unpowered, which the A7 rows rely on.
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    uint64_t before = terminal_->Refusals();
    EXPECT_EQ(wire_.Ask(GetParam().frame), GetParam().reply);
    EXPECT_EQ(terminal_->Refusals(), before + 1);
    // The refusal changed nothing: the terminal still answers and holds no card data.
    EXPECT_EQ(wire_.Ask({0x1F, 0xE0}), (Bytes{0xF1, 0x01, 0x74}));
}

// Appends a correct check byte, so that a row built with it is refused for its length or count and
// not for its XOR.
Bytes WithXor(Bytes f)
{
    f.push_back(XorOf(f));
    return f;
}

// The rows expect A2 for a wrong check byte, A3 for a bad length or value, A5 for a command that
// does not fit the current state, A6 for an unknown command or selector and A7 for an unpowered
// card. A piece carries its count in the low six bits of 0x40 | n, so 0x43 announces three bytes
// where two follow, and 0x7C announces 60, one above the limit of 59.
INSTANTIATE_TEST_SUITE_P(
    Classes, MalformedReaderFrame,
    ::testing::Values(
        Malformed{"ChannelByteAlone", {0x1F}, {0xF1, 0xA3}},
        Malformed{"PieceCheckByteWrong", {0x1F, 0x42, 0x00, 0xA4, 0x00}, {0xF1, 0xA2}},
        Malformed{"PieceShorterThanItsCount", WithXor({0x1F, 0x43, 0x00, 0xA4}), {0xF1, 0xA3}},
        Malformed{"PieceLongerThanItsCount", WithXor({0x1F, 0x41, 0x00, 0xA4}), {0xF1, 0xA3}},
        Malformed{"PieceOfSixtyBytes", WithXor([] { Bytes f = {0x1F, 0x7C}; f.resize(62, 0x11); return f; }()),
                  {0xF1, 0xA3}},
        Malformed{"ReadRequestAboveFiftyNine", {0x1F, 0x3C}, {0xF1, 0xA3}},
        Malformed{"ReadRequestWithPayload", {0x1F, 0x05, 0x00}, {0xF1, 0xA3}},
        Malformed{"EtuRegisterShort", {0x1F, 0xF0, 0x01}, {0xF1, 0xA3}},
        Malformed{"EtuOutOfRange", {0x1F, 0xF0, 0x0F, 0xFF}, {0xF1, 0xA3}},
        Malformed{"EtuZero", {0x1F, 0xF0, 0x00, 0x00}, {0xF1, 0xA3}},
        Malformed{"WaitingTimeThreeBytes", {0x1F, 0xF2, 0x00, 0x01, 0x02}, {0xF1, 0xA3}},
        Malformed{"RegisterReadWithPayload", {0x1F, 0xE1, 0x00}, {0xF1, 0xA3}},
        Malformed{"PowerOnWithoutItsBytes", {0x1F, 0x83}, {0xF1, 0xA3}},
        Malformed{"PowerOnUnknownVoltage", {0x1F, 0x83, 0x03, 0x20}, {0xF1, 0xA3}},
        Malformed{"FirmwareQueryWithPayload", {0x1F, 0x80, 0x00}, {0xF1, 0xA3}},
        Malformed{"UnknownCommand", {0x1F, 0x99}, {0xF1, 0xA6}},
        Malformed{"WriteDataCheckByteWrong", {0x1F, 0x9A, 0x01, 0x41, 0x00}, {0xF1, 0xA2}},
        Malformed{"WriteDataCountWrong", WithXor({0x1F, 0x9B, 0x02, 0x41}), {0xF1, 0xA3}},
        Malformed{"WriteDataOfSixtyBytes", WithXor([] { Bytes f = {0x1F, 0x9A, 60}; f.resize(63, 0x20); return f; }()),
                  {0xF1, 0xA3}},
        Malformed{"AnswerWithoutPassThrough", {0x1F, 0x8C}, {0xF1, 0xA5}},
        Malformed{"SendToUnpoweredCard", {0x1F, 0x82}, {0xF1, 0xA7}},
        Malformed{"PassThroughToUnpoweredCard", {0x1F, 0x8A}, {0xF1, 0xA7}},
        Malformed{"ControlWithoutSelector", {0x1F, 0x8D}, {0xF1, 0xA3}},
        Malformed{"ControlUnknownSelector", {0x1F, 0x8D, 0x07}, {0xF1, 0xA6}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same power-on frame is sent three times and gets a different answer as the state changes: A1
// with no card, A5 in standby, 90 once command 84 has ended standby.
TEST_F(WireTest, CardCommandsAreRefusedInStandbyAndWithoutACard)
{
    EXPECT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0xA1}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x05}), (Bytes{0xF1, 0xA1}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x87}), (Bytes{0xF1, 0xA1}));
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    EXPECT_EQ(wire_.Ask({0x1F, 0x85}), (Bytes{0xF1, 0x90}));
    EXPECT_FALSE(terminal_->Active());
    EXPECT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0xA5}));
    // The keypad channel reports standby in its own format, status bytes 69 85 followed by an XOR,
    // and not with the reader channel's A5.
    EXPECT_EQ(wire_.Ask(KeypadFrame(0x5F, {0x89, 0x00, 0x00})), (Bytes{0xF5, 0x69, 0x85, 0xF5 ^ 0x69 ^ 0x85}));
    // The changed bit is still set because this is the first status query since the card was
    // inserted.
    EXPECT_EQ(wire_.Ask({0x1F, 0x89}), (Bytes{0xF1, 0x05}));  // status still answered
    EXPECT_EQ(wire_.Ask({0x1F, 0x84}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0x90}));
}

TEST_F(WireTest, ControlCommandShowsTextAndTheLogKeepsWhatCameIn)
{
    EXPECT_EQ(wire_.Ask({0x1F, 0x8D, 0x02, 'P', 'I', 'N', '?'}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(terminal_->DisplayText(), "PIN?");
    EXPECT_EQ(wire_.Ask({0x1F, 0x8D, 0x01, 0x05}), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask({0x1F, 0x8D, 0x01}), (Bytes{0xF1, 0xA3}));
    std::vector<Bytes> framesIn, refusals;
    for (const sim::LogEntry& e : terminal_->Log()) {
        if (e.kind == sim::LogEntry::Kind::FrameIn) framesIn.push_back(e.bytes);
        if (e.kind == sim::LogEntry::Kind::Refusal) refusals.push_back(e.bytes);
    }
    // The refused frame is logged as incoming too, so three frames stand against one refusal,
    // whose entry holds the reply bytes and not the frame.
    EXPECT_EQ(framesIn, (std::vector<Bytes>{{0x1F, 0x8D, 0x02, 'P', 'I', 'N', '?'}, {0x1F, 0x8D, 0x01, 0x05}, {0x1F, 0x8D, 0x01}}));
    EXPECT_EQ(refusals, (std::vector<Bytes>{{0xF1, 0xA3}}));
}

TEST_F(WireTest, UnpluggedTerminalCompletesNothing)
{
    // This leaves a reply waiting, so the read after unplugging proves that even a finished reply
    // is no longer delivered.
    EXPECT_EQ(wire_.Out({0x1F, 0x80}), usbbus::kUsbdSuccess);
    terminal_->Unplugged();
    EXPECT_FALSE(wire_.In().completed);
    EXPECT_FALSE(wire_.Transfer(0x01, {0x1F, 0x80}, 0).completed);
}

TEST_F(WireTest, CardDataBeyondTheBufferIsRefused)
{
    terminal_->InsertCard(std::make_shared<sim::T0Card>());
    Bytes piece(59, 0x33);
    // Five full pieces store 5 x 59 = 295 bytes, leaving room for five more.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(wire_.Ask(Piece(piece)), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(wire_.Ask(Piece(piece)), (Bytes{0xF1, 0xA5}));  // 354 bytes would not fit 300
    // A refused piece must be dropped whole. Had its first five bytes been kept, the buffer would
    // be full at 300 and this single byte would be refused as well.
    EXPECT_EQ(wire_.Ask(Piece({0x01})), (Bytes{0xF1, 0x90}));
}

// A long session keeps flat memory: each history holds the newest entries only, and says how
// many it let go.
TEST_F(WireTest, HistoriesKeepOnlyTheNewestEntries)
{
    sim::TerminalSettings settings;
    // The limit has to be set before UseTerminal, which creates a new terminal from these settings
    // in place of the fixture's.
    settings.historyLimit = 16;
    UseTerminal(settings);
    // Frames of changing lengths, so an entry that takes the place of an older one must not
    // keep any of its bytes.
    const auto frame = [](int i) {
        Bytes bytes{0x2A, static_cast<uint8_t>(i)};
        // The lengths cycle through 2, 4, 6, 3, 5, so a short frame regularly follows a longer
        // one, and the fill value i shows which frame a leftover byte came from.
        bytes.resize(2 + static_cast<size_t>((i * 7) % 5), static_cast<uint8_t>(i));
        return bytes;
    };
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(wire_.Out(frame(i)), usbbus::kUsbdSuccess);  // raw: logged, kept
    }
    std::vector<Bytes> newest;
    // Of 40 frames the last 16 remain, which are numbers 24 to 39, oldest first.
    for (int i = 24; i < 40; ++i) newest.push_back(frame(i));
    EXPECT_EQ(terminal_->RawOut(), newest);
    const std::vector<sim::LogEntry> log = terminal_->Log();
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log.back().bytes, frame(39));
    for (size_t i = 1; i < log.size(); ++i) EXPECT_LE(log[i - 1].time, log[i].time) << "entry " << i;
    // The raw history alone lets go of 40 - 16 = 24 entries, so a count above 40 is reached only
    // if the log's losses are added in.
    EXPECT_GT(terminal_->HistoryDropped(), 40u);
}

}  // namespace
}  // namespace simtest
