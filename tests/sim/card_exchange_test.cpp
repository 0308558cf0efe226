// The cards spoken to through the terminal at the wire: answer-to-reset timing, T=0 procedure
// bytes, T=1 blocks, protocol type selection.
#include "wire.h"

#include "sim/atr.h"
#include "sim/iso7816_app.h"

namespace simtest {
namespace {

LONGLONG CycleTicks(uint64_t cycles) { return static_cast<LONGLONG>(cycles * 10000000ull / 3580000ull); }

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AtrPresets, ParseAsTheirProtocols)
{
    struct Case {
        const char* name;
        uint32_t protocols;
        uint8_t ifsc;
    };
    for (const Case& c : {Case{"t0-multiflex", 1, 32}, Case{"t0-hist-14", 1, 32}, Case{"t0-beid", 1, 32},
                          Case{"t0-fast-96", 1, 32}, Case{"t1-jcop", 2, 254}, Case{"t1-generic", 2, 254},
                          Case{"t1-df18", 2, 254}, Case{"dual-esteid", 3, 250}, Case{"dual-storage", 3, 32}}) {
        const Bytes& atr = sim::AtrPresetBytes(c.name);
        sim::AtrInfo info = sim::ParseAtr(atr);
        EXPECT_TRUE(info.valid) << c.name;
        EXPECT_EQ(info.length, atr.size()) << c.name;
        EXPECT_EQ(info.protocols, c.protocols) << c.name;
        EXPECT_EQ(info.ifsc, c.ifsc) << c.name;
    }
    Bytes broken = sim::AtrPresetBytes("t1-jcop");
    broken.back() ^= 1;
    EXPECT_FALSE(sim::ParseAtr(broken).valid) << "a wrong TCK";
    EXPECT_EQ(sim::ParseAtr(sim::AtrPresetBytes("t0-beid")).workWaitingIndex, 0x0A);
    EXPECT_EQ(sim::EtuCycles(9, 6), 16u);
}

// A card that serves a long session keeps flat memory: its record of commands holds the newest
// ones only.
TEST(CardApplication, KeepsOnlyItsNewestCommands)
{
    sim::Iso7816App app;
    const size_t total = sim::Iso7816App::kCommandsKept + 5;
    for (size_t number = 0; number < total; ++number) {
        sim::Apdu apdu;
        apdu.ins = 0xCA;  // unknown to the application: refused, and still recorded
        apdu.p1 = static_cast<uint8_t>(number >> 8);
        apdu.p2 = static_cast<uint8_t>(number);
        EXPECT_EQ(app.Process(apdu).sw1, 0x6D);
    }
    const std::vector<sim::Apdu> seen = app.CommandsSeen();
    ASSERT_EQ(seen.size(), sim::Iso7816App::kCommandsKept);
    EXPECT_EQ(seen.front().p1 << 8 | seen.front().p2, 5);
    EXPECT_EQ(static_cast<size_t>(seen.back().p1 << 8 | seen.back().p2), total - 1);
}

// A terminal that does not model the card line: the card's bytes all arrive together, after
// the card's own answer delay only.
TEST_F(WireTest, AnUnmodelledCardLineCostsNoTime)
{
    sim::TerminalSettings settings;
    settings.modelCardLine = false;
    UseTerminal(settings);
    terminal_->InsertCard(std::make_shared<sim::T1Card>());
    EXPECT_EQ(terminal_->CardByteTicks(), 0);
    ASSERT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0x90}));
    const LONGLONG poweredAt = Wire::Now() - Wire::Ms(1);
    EXPECT_EQ(wire_.ReadCard(18, Wire::Ms(500)), sim::AtrPresetBytes("t1-jcop"));
    auto arrivals = terminal_->CardBytesArrived();
    ASSERT_EQ(arrivals.size(), 18u);
    for (const auto& arrival : arrivals) EXPECT_EQ(arrival.first - poweredAt, 3000);  // the 300 us answer delay
}

// A terminal that answers at once (no latency, the line unmodelled, a card that thinks no time)
// completes each transfer inside its Submit, on the submitter's thread, with no timer between:
// the frame's own reply comes first, and the card's answer to bytes sent with 1F 82 is there at
// the very next read request. With latency the same transfer waits for the clock.
TEST_F(WireTest, ATerminalThatAnswersAtOnceCompletesEachTransferInsideItsSubmit)
{
    struct Seen {
        bool completed = false;
        usbbus::UsbdStatus status = 0;
        Bytes data;
    };
    // Submits one transfer and reports what had completed by the time Submit returned.
    auto submit = [this](uint8_t endpoint, Bytes out, const std::shared_ptr<Seen>& seen) {
        auto transfer = std::make_shared<usbbus::Transfer>(endpoint, std::move(out), endpoint & 0x80 ? 64 : 0, true,
                                                           [seen](usbbus::UsbdStatus status, Bytes data) {
                                                               seen->completed = true;
                                                               seen->status = status;
                                                               seen->data = std::move(data);
                                                           });
        terminal_->Submit(transfer);
        return transfer;
    };
    auto ask = [&](Bytes frame) {
        auto out = std::make_shared<Seen>(), in = std::make_shared<Seen>();
        submit(0x01, std::move(frame), out);
        EXPECT_TRUE(out->completed) << "the OUT transfer waited";
        submit(0x82, {}, in);
        EXPECT_TRUE(in->completed) << "the IN transfer waited";
        return in->data;
    };

    // With the default latency nothing completes inside Submit.
    {
        auto out = std::make_shared<Seen>();
        auto transfer = submit(0x01, {0x1F, 0x80}, out);
        EXPECT_FALSE(out->completed);
        EXPECT_EQ(wire_.In().data, (Bytes{0xF1, 3, 12}));  // the clock moves it on
        EXPECT_TRUE(out->completed);
    }

    sim::TerminalSettings settings;
    settings.latency = 0;
    settings.modelCardLine = false;
    UseTerminal(settings);
    sim::CardSettings instant = sim::CardFromPreset("t1-jcop");
    instant.atrDelayMicros = 0;
    instant.answerDelayMicros = 0;
    terminal_->InsertCard(std::make_shared<sim::ProtocolCard>(instant));
    const LONGLONG start = Wire::Now();

    EXPECT_EQ(ask({0x1F, 0x80}), (Bytes{0xF1, 3, 12}));
    // An IN transfer waiting for a reply completes inside the Submit of the frame that makes it.
    auto waiting = std::make_shared<Seen>(), frame = std::make_shared<Seen>();
    submit(0x82, {}, waiting);
    EXPECT_FALSE(waiting->completed);
    submit(0x01, {0x1F, 0x89}, frame);
    EXPECT_TRUE(frame->completed);
    EXPECT_TRUE(waiting->completed);
    EXPECT_EQ(waiting->data, (Bytes{0xF1, 0x05}));  // a card, unpowered, inserted since the last look

    EXPECT_EQ(ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0x90}));
    Bytes atr = ask({0x1F, 18});
    ASSERT_EQ(atr.size(), 20u);
    EXPECT_EQ(Bytes(atr.begin() + 2, atr.end()), sim::AtrPresetBytes("t1-jcop"));

    // An IFS request: the reply to 1F 82 first, then the card's whole answer at the first read.
    const Bytes ifsRequest = sim::t1::Build(0, 0xC1, {0xFE}, false);
    ASSERT_EQ(ask(Piece(ifsRequest)), (Bytes{0xF1, 0x90}));
    EXPECT_EQ(ask({0x1F, 0x82}), (Bytes{0xF1, 0x90}));
    const Bytes ifsResponse = sim::t1::Build(0, 0xE1, {0xFE}, false);
    Bytes answer = ask({0x1F, static_cast<uint8_t>(ifsResponse.size())});
    ASSERT_EQ(answer.size(), ifsResponse.size() + 2);
    EXPECT_EQ(answer[1], ifsResponse.size());
    EXPECT_EQ(Bytes(answer.begin() + 2, answer.end()), ifsResponse);
    EXPECT_EQ(Wire::Now(), start) << "no time passed";
}

class PowerOn : public WireTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(PowerOn, DeliversTheT1AtrAtTheDefaultRateWhateverTheGuardTime)
{
    const uint16_t guard = GetParam();
    terminal_->InsertCard(std::make_shared<sim::T1Card>());
    // A fast ETU left from an earlier card: the power-on must reset it, since every ATR comes
    // at F 372, D 1.
    ASSERT_EQ(wire_.Ask({0x1F, 0xF0, 0x00, 0x10}), (Bytes{0xF1, 0x90}));
    ASSERT_EQ(wire_.Ask({0x1F, 0xF1, 0x82, static_cast<uint8_t>(guard)}), (Bytes{0xF1, 0x90}));
    ASSERT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0x90}));
    const LONGLONG poweredAt = Wire::Now() - Wire::Ms(1);  // the reply took one latency
    EXPECT_EQ(terminal_->Register(1), 372u);
    // The guard time stretches what the terminal sends; the card uses no extra guard time.
    EXPECT_EQ(terminal_->CardByteTicks(), CycleTicks(uint64_t{std::max<uint16_t>(guard, 12)} * 372));
    const LONGLONG byteTicks = CycleTicks(12ull * 372);

    // Part way through, a read request gets exactly the bytes whose time has come.
    Wire::Sleep(byteTicks * 6);
    Bytes early = wire_.Ask({0x1F, 59});
    auto arrivals = terminal_->CardBytesArrived();
    LONGLONG readAt = Wire::Now() - Wire::Ms(1) - Wire::Ms(1);  // the request was taken one latency after it was sent
    size_t due = 0;
    for (const auto& a : arrivals) due += a.first <= readAt + Wire::Ms(1) ? 1 : 0;
    ASSERT_GE(early.size(), 2u);
    EXPECT_EQ(early[1], due);
    EXPECT_LT(due, 18u);

    Bytes atr(early.begin() + 2, early.end());
    atr = Concat(atr, wire_.ReadCard(18 - atr.size(), Wire::Ms(500)));
    EXPECT_EQ(atr, sim::AtrPresetBytes("t1-jcop"));
    arrivals = terminal_->CardBytesArrived();
    ASSERT_EQ(arrivals.size(), 18u);
    // First byte after the card's answer delay (300 us), then one byte time apart.
    EXPECT_EQ(arrivals[0].first - poweredAt, 3000 + byteTicks);
    for (size_t i = 1; i < arrivals.size(); ++i) EXPECT_EQ(arrivals[i].first - arrivals[i - 1].first, byteTicks);
    EXPECT_EQ(terminal_->RateMismatches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(GuardTimes, PowerOn, ::testing::Values(13, 22));

TEST_F(WireTest, AnAtrNamingASpecificRateStillComesAtTheDefaultRate)
{
    sim::CardSettings settings = sim::T0Card::Defaults();
    settings.atr = {0x3B, 0x90, 0x13, 0x10, 0x00};  // TA1 13 (F 372, D 4); TA2 00: specific mode, T=0
    ASSERT_TRUE(sim::ParseAtr(settings.atr).specificMode);
    auto card = std::make_shared<sim::T0Card>(settings);
    terminal_->InsertCard(card);
    EXPECT_EQ(wire_.PowerOn(5), settings.atr);
    EXPECT_EQ(terminal_->RateMismatches(), 0u);
    EXPECT_EQ(card->EtuCycles(), 93u) << "after the answer-to-reset the card runs at the rate of TA1";
}

TEST_F(WireTest, PowerOnAtAVoltageTheCardRefusesStaysMute)
{
    sim::CardSettings settings = sim::T0Card::Defaults();
    settings.voltageClasses = 0x01;  // answers at class A only
    terminal_->InsertCard(std::make_shared<sim::T0Card>(settings));
    uint8_t status = 0;
    EXPECT_EQ(wire_.Ask({0x1F, 0x83, 0x02, 0x20}), (Bytes{0xF1, 0x90}));
    EXPECT_TRUE(wire_.ReadCard(18, Wire::Ms(300), &status).empty());
    EXPECT_EQ(status, 0xA4) << "the terminal gave up on the card";
    EXPECT_EQ(wire_.PowerOn(18, 0x01), sim::AtrPresetBytes("t0-hist-14"));
}

// ---------------------------------------------------------------------------------------------
// T=0

struct T0Case {
    const char* name;
    sim::T0Behaviour behaviour;
};

void PrintTo(const T0Case& c, std::ostream* os) { *os << c.name; }

class T0ReadBinary : public WireTest, public ::testing::WithParamInterface<T0Case> {
protected:
    void SetUp() override
    {
        sim::CardSettings settings = sim::T0Card::Defaults();
        settings.t0 = GetParam().behaviour;
        card_ = std::make_shared<sim::T0Card>(settings);
        terminal_->InsertCard(card_);
        ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    }
    // Runs one T=0 command as a host would, following the procedure bytes; returns the answer.
    Bytes Command(const Bytes& tpdu)
    {
        wire_.SendToCard(Bytes(tpdu.begin(), tpdu.begin() + 5));
        const uint8_t ins = tpdu[1];
        size_t pos = 5;
        bool receiving = tpdu.size() == 5;
        size_t p3 = tpdu[4] == 0 && receiving ? 256 : tpdu[4];
        Bytes answer;
        while (true) {
            Bytes b = wire_.ReadCard(1);
            if (b.empty()) return answer;
            uint8_t proc = b[0];
            seen_.push_back(proc);
            if (proc == 0x60) continue;
            if ((proc & 0xFE) == (ins & 0xFE)) {
                if (!receiving) {
                    wire_.SendToCard(Bytes(tpdu.begin() + static_cast<long>(pos), tpdu.end()));
                    pos = tpdu.size();
                    receiving = true;
                    p3 = 0;
                    continue;
                }
                Bytes rest = wire_.ReadCard(p3 - answer.size() + 2);
                return Concat(answer, rest);
            }
            if (((proc ^ ins) & 0xFE) == 0xFE) {
                if (!receiving) {
                    wire_.SendToCard({tpdu[pos++]});
                    if (pos == tpdu.size()) {
                        receiving = true;
                        p3 = 0;
                    }
                    continue;
                }
                answer = Concat(answer, wire_.ReadCard(1));
                continue;
            }
            answer.push_back(proc);
            return Concat(answer, wire_.ReadCard(1));
        }
    }
    std::shared_ptr<sim::T0Card> card_;
    Bytes seen_;  // procedure bytes as they came
};

TEST_P(T0ReadBinary, Reads256BytesFollowingTheProcedureBytes)
{
    EXPECT_EQ(Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    seen_.clear();
    Bytes answer = Command({0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(answer, Concat(FileBytes(0x0101, 0, 256), {0x90, 0x00}));
    const sim::T0Behaviour& b = GetParam().behaviour;
    size_t nulls = 0;
    while (nulls < seen_.size() && seen_[nulls] == 0x60) ++nulls;
    EXPECT_EQ(nulls, b.nullBytes);
    uint8_t ack = b.ackWithInsXor1 ? 0xB1 : 0xB0;
    ASSERT_GT(seen_.size(), nulls);
    EXPECT_EQ(seen_[nulls], b.singleByteAck ? static_cast<uint8_t>(~ack) : ack);
    size_t singles = 0;
    for (uint8_t p : seen_) singles += p == static_cast<uint8_t>(~ack) ? 1 : 0;
    EXPECT_EQ(singles, b.singleByteAck ? 256u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Procedures, T0ReadBinary,
    ::testing::Values(T0Case{"AckForAllBytes", {}}, T0Case{"AckWithInsXor1", {false, true, 0, 5000}},
                      T0Case{"ComplementForEachByte", {true, false, 0, 5000}},
                      T0Case{"NullBytesFirst", {false, false, 3, 200000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WireTest, T0NullBytesDoNotShortenTheWorkingTime)
{
    sim::CardSettings settings = sim::T0Card::Defaults();
    settings.t0 = {false, false, 3, 5000};
    settings.workMicros[0x84] = 600000;
    terminal_->InsertCard(std::make_shared<sim::T0Card>(settings));
    ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
    const size_t before = terminal_->CardBytesArrived().size();
    wire_.SendToCard({0x00, 0x84, 0x00, 0x00, 0x02});
    EXPECT_EQ(wire_.ReadCard(3), (Bytes{0x60, 0x60, 0x60}));
    Bytes rest = wire_.ReadCard(5);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[0], 0x84);
    auto arrivals = terminal_->CardBytesArrived();
    ASSERT_EQ(arrivals.size(), before + 8);
    EXPECT_GE(arrivals[before + 3].first - arrivals[before + 2].first, Wire::Ms(600))
        << "the answer follows the last NULL byte by the working time";
}

class T0Card : public T0ReadBinary {};

TEST_P(T0Card, WrongLengthAndGetResponse)
{
    EXPECT_EQ(Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    // 8 bytes are left at offset 592: a request for 256 is answered 6C 08 at once.
    EXPECT_EQ(Command({0x00, 0xB0, 0x02, 0x50, 0x00}), (Bytes{0x6C, 0x08}));
    EXPECT_EQ(Command({0x00, 0xB0, 0x02, 0x50, 0x08}), Concat(FileBytes(0x0101, 592, 8), {0x90, 0x00}));
    // A SELECT that returns its FCP says 61 xx; GET RESPONSE fetches it.
    Bytes status = Command({0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10});
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], 0x61);
    Bytes fcp = Command({0x00, 0xC0, 0x00, 0x00, status[1]});
    ASSERT_EQ(fcp.size(), status[1] + 2u);
    EXPECT_EQ(fcp[0], 0x62);
    EXPECT_EQ(Bytes(fcp.end() - 2, fcp.end()), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xC0, 0x00, 0x00, 0x10}), (Bytes{0x69, 0x85})) << "nothing left to get";
    EXPECT_EQ(Command({0x00, 0x6A, 0x00, 0x00, 0x00}), (Bytes{0x6D, 0x00})) << "INS 6x is invalid";
    // UPDATE BINARY of EF 0101 needs the PIN.
    EXPECT_EQ(Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}), (Bytes{0x69, 0x82}));
    EXPECT_EQ(Command({0x00, 0x20, 0x00, 0x80, 0x04, '1', '1', '1', '1'}), (Bytes{0x63, 0xC2}));
    EXPECT_EQ(Command({0x00, 0x20, 0x00, 0x80, 0x04, '1', '2', '3', '4'}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(card_->App().FileContents(0x0101)[1], 0xBB);
    // Refusals known from the header come at once, before any data byte.
    seen_.clear();
    EXPECT_EQ(Command({0x80, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}), (Bytes{0x6E, 0x00}));
    EXPECT_EQ(seen_, (Bytes{0x6E}));
    // SELECT by DF name, then an EF of that DF.
    EXPECT_EQ(Command({0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x6F, 0x01}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xB0, 0x01, 0x00, 0x2C}), Concat(FileBytes(0x6F01, 256, 44), {0x90, 0x00}));
    EXPECT_EQ(Command({0x00, 0xB0, 0x01, 0x2C, 0x01}), (Bytes{0x6B, 0x00}));
    EXPECT_EQ(Command({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x12, 0x34}), (Bytes{0x6A, 0x82}));
}

INSTANTIATE_TEST_SUITE_P(Procedures, T0Card,
                         ::testing::Values(T0Case{"AckForAllBytes", {}},
                                           T0Case{"ComplementForEachByte", {true, false, 0, 5000}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// T=1

class T1Exchange : public WireTest {
protected:
    void SetUp() override
    {
        card_ = std::make_shared<sim::T1Card>();
        terminal_->InsertCard(card_);
        ASSERT_EQ(wire_.PowerOn(18).size(), 18u);
        // The block waiting time of BWI 4 and the character waiting time of CWI 5 (ETU 372).
        ASSERT_EQ(wire_.Ask({0x1F, 0xF3, 0x00, 0x57, 0x3F, 0xFC}), (Bytes{0xF1, 0x90}));
        ASSERT_EQ(wire_.Ask({0x1F, 0xF2, 0x00, 0x00, 0x3E, 0x7C}), (Bytes{0xF1, 0x90}));
    }
    // Sends an APDU in I-blocks of at most `ifsc` bytes and collects the chained answer.
    Bytes Transmit(const Bytes& apdu, size_t ifsc = 254)
    {
        size_t pos = 0;
        Bytes answer;
        Bytes block;
        while (true) {
            size_t chunk = std::min(ifsc, apdu.size() - pos);
            bool more = pos + chunk < apdu.size();
            wire_.SendBlock(sim::t1::MakeI(ns_, more), Bytes(apdu.begin() + static_cast<long>(pos),
                                                             apdu.begin() + static_cast<long>(pos + chunk)));
            ns_ ^= 1;
            pos += chunk;
            block = wire_.ReadBlock();
            if (!more) break;
            EXPECT_EQ(block, sim::t1::Build(0, sim::t1::MakeR(ns_, 0), {}, false)) << "chaining acknowledged";
        }
        while (true) {
            if (block.size() >= 3 && block[1] == 0xC3) {  // S(WTX request)
                wtxFactors_.push_back(block[3]);
                wire_.SendBlock(0xE3, {block[3]});
                block = wire_.ReadBlock(Wire::Ms(20000));
                continue;
            }
            EXPECT_GE(block.size(), 4u);
            if (block.size() < 4 || !sim::t1::IsI(block[1])) return answer;
            EXPECT_EQ(sim::t1::INs(block[1]), nr_);
            nr_ ^= 1;
            answer = Concat(answer, Bytes(block.begin() + 3, block.end() - 1));
            blocksIn_++;
            if (!sim::t1::IMore(block[1])) return answer;
            wire_.SendBlock(sim::t1::MakeR(nr_, 0), {});
            block = wire_.ReadBlock();
        }
    }
    std::shared_ptr<sim::T1Card> card_;
    uint8_t ns_ = 0, nr_ = 0;
    std::vector<uint8_t> wtxFactors_;
    int blocksIn_ = 0;
};

TEST_F(T1Exchange, ChainedBothWaysWithAWaitingTimeExtension)
{
    // The card needs 4 s for READ BINARY, more than its block waiting time of about 1.6 s.
    card_->SetWorkMicros(0xB0, 4000000);
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, 4), (Bytes{0x90, 0x00}));  // chained out
    LONGLONG start = Wire::Now();
    Bytes answer = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(answer, Concat(FileBytes(0x0101, 0, 256), {0x90, 0x00}));
    EXPECT_EQ(blocksIn_, 1 + 9) << "258 bytes come in blocks of the default IFSD of 32";
    ASSERT_EQ(wtxFactors_.size(), 1u);
    EXPECT_GE(wtxFactors_[0], 3);
    EXPECT_GE(Wire::Now() - start, Wire::Ms(4000));
    sim::CardStats stats = card_->Stats();
    EXPECT_EQ(stats.wtxRequests, 1u);
    EXPECT_EQ(stats.blocksWithBadEdc, 0u);
}

TEST_F(T1Exchange, WithoutTheWtxResponseTheTerminalStopsListening)
{
    card_->SetWorkMicros(0xB0, 4000000);
    wire_.SendBlock(sim::t1::MakeI(0, false), {0x00, 0xB0, 0x00, 0x00, 0x10});
    Bytes wtx = wire_.ReadBlock();
    ASSERT_EQ(wtx.size(), 5u);
    EXPECT_EQ(wtx[1], 0xC3);
    uint8_t status = 0;
    EXPECT_TRUE(wire_.ReadCard(1, Wire::Ms(3000), &status).empty());
    EXPECT_EQ(status, 0xA4);
}

TEST_F(T1Exchange, IfsResynchAndErrorRecovery)
{
    wire_.SendBlock(0xC1, {0xFE});
    EXPECT_EQ(wire_.ReadBlock(), sim::t1::Build(0, 0xE1, {0xFE}, false));
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    Bytes answer = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(answer.size(), 258u);
    EXPECT_EQ(blocksIn_, 1 + 2) << "IFSD 254: 254 + 4 bytes";

    // A block with a wrong LRC is answered by an R-block with the EDC error bit.
    Bytes bad = sim::t1::Build(0, sim::t1::MakeI(ns_, false), {0x00, 0xB0, 0x00, 0x00, 0x02}, false);
    bad.back() ^= 0x01;
    wire_.SendToCard(bad);
    EXPECT_EQ(wire_.ReadBlock(), sim::t1::Build(0, sim::t1::MakeR(ns_, 1), {}, false));
    EXPECT_EQ(card_->Stats().blocksWithBadEdc, 1u);

    // A corrupted answer: the host asks again with an R-block and gets the block anew.
    card_->CorruptNextBlocks(1);
    wire_.SendBlock(sim::t1::MakeI(ns_, false), {0x00, 0xB0, 0x00, 0x00, 0x02});
    Bytes corrupted = wire_.ReadBlock();
    ASSERT_EQ(corrupted.size(), 8u);
    sim::t1::Block parsed;
    EXPECT_EQ(sim::t1::Parse(corrupted, false, &parsed), sim::t1::ParseResult::BadEdc);
    wire_.SendBlock(sim::t1::MakeR(nr_, 1), {});
    Bytes good = wire_.ReadBlock();
    EXPECT_EQ(sim::t1::Parse(good, false, &parsed), sim::t1::ParseResult::Ok);
    EXPECT_EQ(parsed.inf, Concat(FileBytes(0x0101, 0, 2), {0x90, 0x00}));

    // A lost block: nothing comes, the host asks again.
    card_->LoseNextBlocks(1);
    ns_ ^= 1;
    nr_ ^= 1;
    wire_.SendBlock(sim::t1::MakeI(ns_, false), {0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_TRUE(wire_.ReadBlock(Wire::Ms(2000)).empty());
    wire_.SendBlock(sim::t1::MakeR(nr_, 0), {});
    EXPECT_EQ(sim::t1::Parse(wire_.ReadBlock(), false, &parsed), sim::t1::ParseResult::Ok);
    EXPECT_EQ(sim::t1::INs(parsed.pcb), nr_);

    wire_.SendBlock(0xC0, {});
    EXPECT_EQ(wire_.ReadBlock(), sim::t1::Build(0, 0xE0, {}, false));
    EXPECT_EQ(card_->Stats().resynchs, 1u);
}

TEST_F(WireTest, T1CardWithCrcBlocks)
{
    // TD1 81, TD2 31: TA3 FE, TB3 45, TC3 01 (CRC).
    sim::CardSettings settings = sim::T1Card::Defaults();
    settings.atr = sim::WithTck({0x3B, 0x80, 0x81, 0x71, 0xFE, 0x45, 0x01});
    ASSERT_TRUE(sim::ParseAtr(settings.atr).crc);
    auto card = std::make_shared<sim::T1Card>(settings);
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(8), settings.atr);
    wire_.SendToCard(sim::t1::Build(0, 0x00, {0x00, 0x84, 0x00, 0x00, 0x08}, true));
    Bytes prologue = wire_.ReadCard(3);
    ASSERT_EQ(prologue.size(), 3u);
    Bytes block = Concat(prologue, wire_.ReadCard(prologue[2] + 2u));
    sim::t1::Block parsed;
    ASSERT_EQ(sim::t1::Parse(block, true, &parsed), sim::t1::ParseResult::Ok);
    EXPECT_EQ(parsed.inf.size(), 10u);
    // A block whose CRC is wrong is answered by an R-block with the EDC error, in CRC.
    Bytes bad = sim::t1::Build(0, 0x40, {0x00, 0x84, 0x00, 0x00, 0x08}, true);
    bad.back() ^= 0x80;
    wire_.SendToCard(bad);
    EXPECT_EQ(wire_.ReadCard(5), sim::t1::Build(0, sim::t1::MakeR(1, 1), {}, true));
}

// ---------------------------------------------------------------------------------------------
// Protocol type selection

struct PtsCase {
    const char* name;
    sim::PtsMode mode;
    bool answered;
    bool speedChanges;
};

void PrintTo(const PtsCase& c, std::ostream* os) { *os << c.name; }

class Pts : public WireTest, public ::testing::WithParamInterface<PtsCase> {};

TEST_P(Pts, ChangesTheByteTimingOnlyWhenEchoed)
{
    sim::CardSettings settings = sim::CardFromPreset("t0-fast-96");  // TA1 96: F 512, D 32
    settings.ptsMode = GetParam().mode;
    auto card = std::make_shared<sim::T0Card>(settings);
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(20).size(), 20u);
    ASSERT_EQ(wire_.Ask({0x1F, 0xF1, 0x82, 0x0E}), (Bytes{0xF1, 0x90}));  // guard 14
    const Bytes request = {0xFF, 0x10, 0x96, 0x79};
    wire_.SendToCard(request);
    Bytes answer = wire_.ReadCard(4, Wire::Ms(1500));
    EXPECT_EQ(answer.size(), GetParam().answered ? 4u : 0u);
    EXPECT_EQ(answer == request, GetParam().speedChanges);
    EXPECT_EQ(card->EtuCycles(), GetParam().speedChanges ? 16u : 372u);
    if (GetParam().speedChanges) {
        ASSERT_EQ(wire_.Ask({0x1F, 0xF0, 0x00, 0x10}), (Bytes{0xF1, 0x90}));  // ETU 16
    }
    // The next command's bytes go out, and the card's come, at the rate of the programmed
    // registers: what the terminal sends takes the guard time of 14 ETUs a byte.
    const uint64_t etu = GetParam().speedChanges ? 16 : 372;
    EXPECT_EQ(terminal_->CardByteTicks(), CycleTicks(14 * etu));
    size_t before = terminal_->CardBytesArrived().size();
    wire_.SendToCard({0x00, 0x84, 0x00, 0x00, 0x10});  // GET CHALLENGE of 16 bytes
    LONGLONG sentAt = 0;
    for (const sim::LogEntry& entry : terminal_->Log()) {
        if (entry.kind == sim::LogEntry::Kind::ToCard) sentAt = entry.time;
    }
    Bytes reply = wire_.ReadCard(19);
    ASSERT_EQ(reply.size(), 19u);
    EXPECT_EQ(reply[0], 0x84);
    EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x00}));
    auto arrivals = terminal_->CardBytesArrived();
    ASSERT_EQ(arrivals.size(), before + 19);
    // The procedure byte: the 5 header bytes on the line, the card's 100 us, its own 12 ETUs.
    EXPECT_EQ(arrivals[before].first - sentAt, 5 * CycleTicks(14 * etu) + 1000 + CycleTicks(12 * etu));
    LONGLONG spacing = arrivals.back().first - arrivals[arrivals.size() - 2].first;
    EXPECT_EQ(spacing, CycleTicks(12 * etu)) << "the card's bytes take 12 ETUs";
    EXPECT_EQ(terminal_->RateMismatches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, Pts,
                         ::testing::Values(PtsCase{"Echo", sim::PtsMode::Echo, true, true},
                                           PtsCase{"Different", sim::PtsMode::Different, true, false},
                                           PtsCase{"Silent", sim::PtsMode::Silent, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WireTest, ATerminalLeftAtTheOldSpeedGarblesTheCard)
{
    auto card = std::make_shared<sim::T0Card>(sim::CardFromPreset("t0-fast-96"));
    terminal_->InsertCard(card);
    ASSERT_EQ(wire_.PowerOn(20).size(), 20u);
    wire_.SendToCard({0xFF, 0x10, 0x96, 0x79});
    ASSERT_EQ(wire_.ReadCard(4), (Bytes{0xFF, 0x10, 0x96, 0x79}));
    // Register 1 still says 372 while the card runs at 16.
    wire_.SendToCard({0x00, 0xB0, 0x00, 0x00, 0x04});
    wire_.ReadCard(7, Wire::Ms(300));
    EXPECT_GT(terminal_->RateMismatches(), 0u);
}

}  // namespace
}  // namespace simtest
