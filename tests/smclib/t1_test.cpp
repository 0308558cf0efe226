// The T=1 block protocol against a card written separately here, from the card's side of
// ISO/IEC 7816-3: chaining both ways, waiting time extensions, IFS requests, blocks damaged or
// lost in either direction, resynchronisation and giving up. The test plays the driver: it
// loops over SmartcardT1Request and SmartcardT1Reply as a reader's transmit callback does, and
// stands for the wire, which can lose, damage or cut blocks.
#include <functional>
#include <optional>
#include <set>

#include "smclib_support.h"

namespace {

using namespace smclib_test;

// ---------------------------------------------------------------------------------------------
// The card's error detection: CRC-16 with polynomial 0x1021 run most significant bit first over
// bit-reversed bytes, the result reversed (the same CRC as the reflected form, computed the
// other way round), and the LRC.
UCHAR Reverse8(UCHAR value)
{
    UCHAR result = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (value & (1 << bit)) result |= static_cast<UCHAR>(0x80 >> bit);
    return result;
}

USHORT Reverse16(USHORT value)
{
    USHORT result = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (value & (1 << bit)) result |= static_cast<USHORT>(0x8000 >> bit);
    return result;
}

USHORT CardCrc(const UCHAR* bytes, size_t count)
{
    USHORT crc = 0xFFFF;
    for (size_t index = 0; index < count; ++index) {
        crc ^= static_cast<USHORT>(Reverse8(bytes[index]) << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<USHORT>((crc << 1) ^ 0x1021) : static_cast<USHORT>(crc << 1);
    }
    return Reverse16(crc);
}

TEST(CardCrc, MatchesTheCatalogueCheckValue)
{
    // CRC-16 with this polynomial, reflected, initial FFFF, no final XOR: check value 6F91.
    const char* text = "123456789";
    EXPECT_EQ(CardCrc(reinterpret_cast<const UCHAR*>(text), 9), 0x6F91);
}

// ---------------------------------------------------------------------------------------------
// The card.
struct CardBehaviour {
    bool crc = false;
    UCHAR ifsc = 32;             // the card's own IFSC (what it accepts)
    UCHAR wtx = 0;               // ask for this extension before each answer
    UCHAR ifsRequest = 0;        // ask for this IFSC before the first answer
    bool abortInsteadOfAnswer = false;
    // Answers a command. Default: echo the command's data behind a 90 00.
    std::function<Bytes(const Bytes&)> application = [](const Bytes& command) {
        Bytes answer(command.begin() + 4, command.end());
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    };
};

class T1Card {
public:
    explicit T1Card(CardBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

    // One block from the reader; the card's block back.
    Bytes Receive(const Bytes& block)
    {
        const size_t edc = behaviour_.crc ? 2 : 1;
        if (block.size() < 3 + edc || block[2] == 0xFF || block.size() != 3 + block[2] + edc) return Invalid(2);
        if (!EdcOk(block)) return Invalid(1);
        const UCHAR pcb = block[1];
        const Bytes inf(block.begin() + 3, block.begin() + 3 + block[2]);
        if ((pcb & 0x80) == 0) return OnIBlock((pcb >> 6) & 1, (pcb & 0x20) != 0, inf);
        if ((pcb & 0xC0) == 0x80) return OnRBlock((pcb >> 4) & 1);
        return OnSBlock(pcb, inf);
    }

    std::vector<Bytes> commands;   // every whole command the card received
    std::vector<size_t> chunkSizes;  // INF sizes of the reader's I-blocks the card accepted
    int resynchs = 0;
    UCHAR ifsd = 32;               // the reader's IFSD as the card knows it

private:
    bool EdcOk(const Bytes& block) const
    {
        const size_t covered = 3 + block[2];
        if (!behaviour_.crc) {
            UCHAR lrc = 0;
            for (size_t index = 0; index < covered; ++index) lrc ^= block[index];
            return lrc == block[covered];
        }
        const USHORT crc = CardCrc(block.data(), covered);
        return block[covered] == (crc >> 8) && block[covered + 1] == (crc & 0xFF);
    }

    Bytes Make(UCHAR pcb, const Bytes& inf)
    {
        Bytes block{0x00, pcb, static_cast<UCHAR>(inf.size())};
        block.insert(block.end(), inf.begin(), inf.end());
        if (behaviour_.crc) {
            const USHORT crc = CardCrc(block.data(), block.size());
            block.push_back(static_cast<UCHAR>(crc >> 8));
            block.push_back(static_cast<UCHAR>(crc));
        } else {
            UCHAR lrc = 0;
            for (UCHAR byte : block) lrc ^= byte;
            block.push_back(lrc);
        }
        last_ = block;
        return block;
    }

    Bytes MakeR(UCHAR error) { return Make(static_cast<UCHAR>(0x80 | (expected_ << 4) | error), {}); }

    // A block the card cannot use: an S-request of its own goes out again, else an R-block asks
    // for the reader's I-block with the expected sequence number.
    Bytes Invalid(UCHAR error)
    {
        if (awaiting_ != 0) return last_;
        return MakeR(error);
    }

    Bytes SendAnswerPart()
    {
        const size_t remaining = answer_.size() - answerSent_;
        const size_t chunk = std::min<size_t>(remaining, ifsd);
        const bool more = remaining > chunk;
        const Bytes inf(answer_.begin() + answerSent_, answer_.begin() + answerSent_ + chunk);
        chunk_ = chunk;
        outstanding_ = true;
        outstandingChained_ = more;
        lastIns_ = next_;
        return Make(static_cast<UCHAR>((next_ << 6) | (more ? 0x20 : 0)), inf);
    }

    Bytes Answer()
    {
        if (behaviour_.abortInsteadOfAnswer) return Make(0xC2, {});
        if (behaviour_.ifsRequest != 0 && !ifsAsked_) {
            ifsAsked_ = true;
            awaiting_ = 0xE1;
            return Make(0xC1, {behaviour_.ifsRequest});
        }
        if (behaviour_.wtx != 0 && !wtxAsked_) {
            wtxAsked_ = true;
            awaiting_ = 0xE3;
            return Make(0xC3, {behaviour_.wtx});
        }
        return SendAnswerPart();
    }

    Bytes OnIBlock(int ns, bool more, const Bytes& inf)
    {
        if (awaiting_ != 0) return last_;       // an S-request wants its response
        if (ns != expected_) return MakeR(2);   // not the block expected
        if (inf.size() > behaviour_.ifsc) return MakeR(2);
        expected_ ^= 1;
        if (outstanding_) {
            // The reader's new command acknowledges the card's last answer.
            outstanding_ = false;
            next_ ^= 1;
        }
        chunkSizes.push_back(inf.size());
        command_.insert(command_.end(), inf.begin(), inf.end());
        if (more) return MakeR(0);
        commands.push_back(command_);
        answer_ = behaviour_.application(command_);
        command_.clear();
        answerSent_ = 0;
        wtxAsked_ = false;
        return Answer();
    }

    Bytes OnRBlock(int nr)
    {
        if (awaiting_ != 0) return last_;
        if (outstanding_) {
            if (nr == lastIns_) return Retransmit();
            if (outstandingChained_) {
                answerSent_ += chunk_;
                outstanding_ = false;
                next_ ^= 1;
                return SendAnswerPart();
            }
            return MakeR(2);
        }
        // Nothing of the card's is unacknowledged: the reader must send its I-block.
        return MakeR(0);
    }

    Bytes Retransmit()
    {
        const Bytes inf(answer_.begin() + answerSent_, answer_.begin() + answerSent_ + chunk_);
        return Make(static_cast<UCHAR>((lastIns_ << 6) | (outstandingChained_ ? 0x20 : 0)), inf);
    }

    Bytes OnSBlock(UCHAR pcb, const Bytes& inf)
    {
        switch (pcb) {
        case 0xC0:  // RESYNCH request
            ++resynchs;
            expected_ = 0;
            next_ = 0;
            ifsd = 32;
            outstanding_ = false;
            awaiting_ = 0;
            command_.clear();
            return Make(0xE0, {});
        case 0xC1:  // IFS request: the reader's IFSD
            if (inf.size() != 1) return MakeR(2);
            ifsd = inf[0];
            return Make(0xE1, inf);
        case 0xE3:  // WTX response
            if (awaiting_ != 0xE3 || inf.size() != 1 || inf[0] != behaviour_.wtx) return Invalid(2);
            awaiting_ = 0;
            return SendAnswerPart();
        case 0xE1:  // IFS response to the card's request
            if (awaiting_ != 0xE1 || inf.size() != 1 || inf[0] != behaviour_.ifsRequest) return Invalid(2);
            awaiting_ = 0;
            behaviour_.ifsc = behaviour_.ifsRequest;
            return Answer();
        case 0xE2:  // ABORT response: the card gives the turn back
            return MakeR(0);
        default:
            return Invalid(2);
        }
    }

    CardBehaviour behaviour_;
    int expected_ = 0;  // N(S) expected from the reader
    int next_ = 0;      // N(S) of the card's next I-block
    Bytes command_;
    Bytes answer_;
    size_t answerSent_ = 0;
    size_t chunk_ = 0;
    bool outstanding_ = false;  // the card's last I-block is unacknowledged
    bool outstandingChained_ = false;
    int lastIns_ = 0;
    UCHAR awaiting_ = 0;  // PCB of the S-response the card waits for
    bool wtxAsked_ = false;
    bool ifsAsked_ = false;
    Bytes last_;
};

// ---------------------------------------------------------------------------------------------
// The wire between reader and card; blocks numbered from 0 in the order the reader sends them.
struct Wire {
    std::set<int> loseToCard;
    std::set<int> damageToCard;
    std::set<int> loseToReader;
    std::set<int> damageToReader;
    std::set<int> cutToReader;  // only the prologue and a part of the rest arrive
    int muteFrom = -1;          // from this block on the card hears nothing
};

struct Outcome {
    NTSTATUS status;
    Bytes answer;                    // the reply behind its header
    std::vector<std::string> sent;   // blocks the reader sent, as hex
    std::vector<int> wtxWhileSent;   // T1.Wtx as the driver saw it after building each block
    ULONG_PTR information = 0;
    Bytes replyHeader;
};

class T1Test : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // A T=1 card negotiated and in the specific state; IFSD stays at its default of 32 so
        // that the first block is the command, unless a test asks for an IFS request.
        extension_->ReaderCapabilities.MaxIFSD = 32;
        ASSERT_EQ(LoadAtr(Hex("3B 80 81 31 20 45 55")), STATUS_SUCCESS);  // TA3 IFSC 32, TB3 45
        extension_->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    }

    void UseCrc()
    {
        ASSERT_EQ(LoadAtr(Hex("3B 80 81 71 20 45 01 14")), STATUS_SUCCESS);
        extension_->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    }

    // One transmit, as a reader's T=1 callback carries it, in one shared request/reply buffer.
    Outcome Exchange(T1Card& card, const Bytes& command, ULONG replyCapacity = 300)
    {
        Outcome outcome{};
        const ULONG inputLength = static_cast<ULONG>(8 + command.size());
        buffer_.assign(std::max<ULONG>(inputLength, replyCapacity), 0xCC);
        SmclibStore(buffer_.data(), SCARD_PROTOCOL_T1);
        SmclibStore(buffer_.data() + 4, 8);
        memcpy(buffer_.data() + 8, command.data(), command.size());
        auto& io = extension_->IoRequest;
        io.RequestBuffer = buffer_.data();
        io.RequestBufferLength = inputLength;
        io.ReplyBuffer = buffer_.data();
        io.ReplyBufferLength = replyCapacity;
        io.Information = &outcome.information;
        // The reader writes the reply header first, over the request's.
        SmclibStore(buffer_.data(), SCARD_PROTOCOL_T1);
        SmclibStore(buffer_.data() + 4, 8);

        for (int round = 0; round < 200; ++round) {
            extension_->SmartcardRequest.BufferLength = 0;
            extension_->T1.NAD = 0;
            NTSTATUS status = SmartcardT1Request(extension_);
            if (!NT_SUCCESS(status)) {
                outcome.status = status;
                return outcome;
            }
            const Bytes block(extension_->SmartcardRequest.Buffer,
                              extension_->SmartcardRequest.Buffer + extension_->SmartcardRequest.BufferLength);
            outcome.sent.push_back(ToHex(block));
            outcome.wtxWhileSent.push_back(extension_->T1.Wtx);
            const int number = blockNumber_++;

            Bytes toCard = block;
            Bytes reply;
            const bool heard = !wire_.loseToCard.count(number) && !(wire_.muteFrom >= 0 && number >= wire_.muteFrom);
            if (heard) {
                if (wire_.damageToCard.count(number)) toCard.back() ^= 0x01;
                reply = card.Receive(toCard);
            }
            if (wire_.loseToReader.count(number)) reply.clear();
            if (wire_.damageToReader.count(number) && !reply.empty()) reply.back() ^= 0x01;
            if (wire_.cutToReader.count(number) && reply.size() > 3) reply.resize(reply.size() - 2);

            extension_->SmartcardReply.BufferLength = static_cast<ULONG>(reply.size());
            if (!reply.empty()) memcpy(extension_->SmartcardReply.Buffer, reply.data(), reply.size());
            status = SmartcardT1Reply(extension_);
            if (status != STATUS_MORE_PROCESSING_REQUIRED) {
                outcome.status = status;
                if (NT_SUCCESS(status)) {
                    outcome.replyHeader.assign(buffer_.begin(), buffer_.begin() + 8);
                    outcome.answer.assign(buffer_.begin() + 8, buffer_.begin() + static_cast<long>(outcome.information));
                }
                return outcome;
            }
        }
        ADD_FAILURE() << "the exchange did not end";
        return outcome;
    }

    // Points IoRequest at a transmit request and a reply buffer (they may be one), as a reader's
    // callback finds them.
    void UseBuffers(UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyCapacity,
                    ULONG_PTR* information = nullptr)
    {
        auto& io = extension_->IoRequest;
        io.RequestBuffer = request;
        io.RequestBufferLength = requestLength;
        io.ReplyBuffer = reply;
        io.ReplyBufferLength = replyCapacity;
        io.Information = information;
        extension_->SmartcardRequest.BufferLength = 0;
    }

    static void SmclibStore(UCHAR* at, ULONG value) { memcpy(at, &value, 4); }

    static Bytes Sequence(size_t count, UCHAR start = 0)
    {
        Bytes bytes(count);
        for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<UCHAR>(start + index);
        return bytes;
    }

    static Bytes Echoed(const Bytes& command)
    {
        Bytes answer(command.begin() + 4, command.end());
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    }

    Wire wire_;
    int blockNumber_ = 0;
    Bytes buffer_;
};

const Bytes kSelect = Hex("00 A4 04 00 02 3F 00");

TEST_F(T1Test, OneBlockEachWayWithAlternatingSequenceNumbers)
{
    T1Card card({});
    Outcome first = Exchange(card, kSelect);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.sent, (std::vector<std::string>{"00 00 07 00 A4 04 00 02 3F 00 9A"}));
    EXPECT_EQ(ToHex(first.answer), "02 3F 00 90 00");
    EXPECT_EQ(ToHex(first.replyHeader), "02 00 00 00 08 00 00 00");
    EXPECT_EQ(first.information, 8u + 5u);

    Outcome second = Exchange(card, kSelect);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.sent, (std::vector<std::string>{"00 40 07 00 A4 04 00 02 3F 00 DA"}));
    EXPECT_EQ(card.commands.size(), 2u);
    EXPECT_EQ(extension_->T1.State, SCARD_T1_STATE_IDLE);
}

TEST_F(T1Test, CommandChainedAgainstIfsc)
{
    // IFSC 32: a 70-byte command goes as 32 + 32 + 6, each chained block acknowledged.
    T1Card card({});
    Bytes command = Hex("80 E2 00 00 42");
    Bytes data = Sequence(65);
    command.insert(command.end(), data.begin(), data.end());
    Outcome outcome = Exchange(card, command);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], command);
    EXPECT_EQ(card.chunkSizes, (std::vector<size_t>{32, 32, 6}));
    ASSERT_EQ(outcome.sent.size(), 5u);  // 3 I-blocks, then 2 R-blocks for the answer
    EXPECT_EQ(outcome.sent[0].substr(0, 8), "00 20 20");  // N(S) 0, more
    EXPECT_EQ(outcome.sent[1].substr(0, 8), "00 60 20");  // N(S) 1, more
    EXPECT_EQ(outcome.sent[2].substr(0, 8), "00 00 06");  // N(S) 0, last
    EXPECT_EQ(outcome.answer, Echoed(command));
}

TEST_F(T1Test, AnswerChainedAgainstIfsd)
{
    // IFSD 32: a 100-byte answer comes in 4 blocks; each chained one is acknowledged with an
    // R-block carrying the next expected sequence number.
    CardBehaviour behaviour;
    behaviour.application = [](const Bytes&) {
        Bytes answer = Sequence(98, 0x40);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    };
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, Hex("00 B0 00 00 62"));
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(outcome.sent.size(), 4u);
    EXPECT_EQ(outcome.sent[1], "00 90 00 90");  // R(1)
    EXPECT_EQ(outcome.sent[2], "00 80 00 80");  // R(0)
    EXPECT_EQ(outcome.sent[3], "00 90 00 90");  // R(1)
    EXPECT_EQ(outcome.answer.size(), 100u);
    EXPECT_EQ(outcome.information, 108u);
    EXPECT_EQ(Bytes(outcome.answer.begin(), outcome.answer.begin() + 98), Sequence(98, 0x40));
}

TEST_F(T1Test, IfsdRequestedBeforeTheFirstCommand)
{
    extension_->ReaderCapabilities.MaxIFSD = 254;
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 31 20 45 55")), STATUS_SUCCESS);
    extension_->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    CardBehaviour behaviour;
    behaviour.application = [](const Bytes&) {
        Bytes answer = Sequence(200);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    };
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, Hex("00 B0 00 00 C8"));
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.sent[0], "00 C1 01 FE 3E");  // S(IFS request 254)
    EXPECT_EQ(card.ifsd, 254);
    EXPECT_EQ(extension_->T1.IFSD, 254);
    EXPECT_EQ(outcome.sent.size(), 2u);  // the 202-byte answer in one block
    EXPECT_EQ(outcome.answer.size(), 202u);

    // Once agreed, it is not asked for again.
    Outcome next = Exchange(card, Hex("00 B0 00 00 C8"));
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.sent.size(), 1u);
}

TEST_F(T1Test, WaitingTimeExtensionCoversOneWait)
{
    CardBehaviour behaviour;
    behaviour.wtx = 3;
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, kSelect);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(outcome.sent.size(), 2u);
    EXPECT_EQ(outcome.sent[1], "00 E3 01 03 E1");  // S(WTX response 3)
    // The driver multiplies the wait for the answer to the S(WTX response) only.
    EXPECT_EQ(outcome.wtxWhileSent, (std::vector<int>{0, 3}));
    EXPECT_EQ(extension_->T1.Wtx, 0);
    EXPECT_EQ(outcome.answer, Echoed(kSelect));
}

TEST_F(T1Test, CardChangesItsIfsc)
{
    // The card asks for IFSC 64 before its first answer; the next command's chunks follow it.
    CardBehaviour behaviour;
    behaviour.ifsRequest = 64;
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, kSelect);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.sent[1], "00 E1 01 40 A0");  // S(IFS response 64)
    EXPECT_EQ(extension_->T1.IFSC, 64);

    Bytes command = Hex("80 E2 00 00 46");
    Bytes data = Sequence(70);
    command.insert(command.end(), data.begin(), data.end());
    ASSERT_EQ(Exchange(card, command).status, STATUS_SUCCESS);
    EXPECT_EQ(card.chunkSizes.back(), 11u);
    EXPECT_EQ(card.chunkSizes[card.chunkSizes.size() - 2], 64u);
}

struct RecoveryCase {
    const char* name;
    Wire wire;
    size_t blocksSent;
};

// Each is recovered within the retry bound and ends with the echoed answer.
const RecoveryCase kRecoveries[] = {
    // The card gets our I-block damaged and asks for it again with R(0, EDC error).
    {"DamagedToCard", {.damageToCard = {0}}, 2},
    // Our I-block never arrives: the card is mute; our R-block makes it ask for the I-block.
    {"LostToCard", {.loseToCard = {0}}, 3},
    // The card's answer arrives damaged: R(N(R) 0, EDC error) asks for it again.
    {"DamagedToReader", {.damageToReader = {0}}, 2},
    // The card's answer is lost: after the time-out the R-block asks for it again.
    {"LostToReader", {.loseToReader = {0}}, 2},
    // Only part of the answer arrives.
    {"CutToReader", {.cutToReader = {0}}, 2},
    // Two failures in a row are still within the two retries.
    {"TwoInARow", {.loseToReader = {0, 1}}, 3},
};

class T1Recovery : public T1Test, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(T1Recovery, EndsWithTheAnswer)
{
    wire_ = GetParam().wire;
    T1Card card({});
    Outcome outcome = Exchange(card, kSelect);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.answer, Echoed(kSelect));
    EXPECT_EQ(outcome.sent.size(), GetParam().blocksSent);
    EXPECT_EQ(card.commands.size(), 1u);  // the command ran once
    EXPECT_EQ(card.resynchs, 0);
    // Sequence numbers stayed in step: the next command goes with N(S) 1 and succeeds at once.
    wire_ = {};
    Outcome next = Exchange(card, kSelect);
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.sent.size(), 1u);
    EXPECT_EQ(next.sent[0].substr(0, 5), "00 40");
}

INSTANTIATE_TEST_SUITE_P(OneFault, T1Recovery, testing::ValuesIn(kRecoveries),
                         [](const testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST_F(T1Test, RecoveryInTheMiddleOfBothChains)
{
    CardBehaviour behaviour;
    behaviour.application = [](const Bytes&) {
        Bytes answer = Sequence(80, 0x10);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    };
    T1Card card(behaviour);
    Bytes command = Hex("80 E2 00 00 3C");
    Bytes data = Sequence(60);
    command.insert(command.end(), data.begin(), data.end());
    // Block 1 (our second chained I-block) damaged on its way; block 4 (the card's second
    // chained answer block) damaged on its way back; block 5's R-block lost on its way.
    wire_.damageToCard = {1};
    wire_.damageToReader = {4};
    wire_.loseToCard = {6};
    Outcome outcome = Exchange(card, command);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], command);
    EXPECT_EQ(outcome.answer.size(), 82u);
    EXPECT_EQ(Bytes(outcome.answer.begin(), outcome.answer.begin() + 80), Sequence(80, 0x10));
    EXPECT_EQ(card.resynchs, 0);
}

TEST_F(T1Test, CrcBlocks)
{
    UseCrc();
    CardBehaviour behaviour;
    behaviour.crc = true;
    T1Card card(behaviour);
    wire_.damageToReader = {0};
    Outcome outcome = Exchange(card, kSelect);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    const Bytes first = Hex(outcome.sent[0]);
    ASSERT_EQ(first.size(), 3u + 7u + 2u);
    const USHORT crc = CardCrc(first.data(), first.size() - 2);
    EXPECT_EQ(first[first.size() - 2], crc >> 8);
    EXPECT_EQ(first.back(), crc & 0xFF);
    // The damaged answer is asked for again with the EDC error code.
    const Bytes second = Hex(outcome.sent[1]);
    EXPECT_EQ(second[1], 0x81);
    EXPECT_EQ(outcome.answer, Echoed(kSelect));
}

TEST_F(T1Test, ResynchronisesAfterTheRetriesAndSendsTheCommandAgain)
{
    // Three answers in a row lost: after two retries the reader resynchronises, both sides
    // start again at N(S) 0 and the command is sent anew.
    T1Card card({});
    ASSERT_EQ(Exchange(card, kSelect).status, STATUS_SUCCESS);  // N(S) now 1 on both sides
    wire_.loseToReader = {1, 2, 3};
    Outcome outcome = Exchange(card, kSelect);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(outcome.sent.size(), 5u);
    EXPECT_EQ(outcome.sent[0].substr(0, 5), "00 40");
    EXPECT_EQ(outcome.sent[3], "00 C0 00 C0");      // S(RESYNCH request)
    EXPECT_EQ(outcome.sent[4].substr(0, 5), "00 00");  // the command again, N(S) 0
    EXPECT_EQ(card.resynchs, 1);
    EXPECT_EQ(outcome.answer, Echoed(kSelect));
    EXPECT_EQ(extension_->T1.SSN, 1);
}

TEST_F(T1Test, AtMostThreeResynchronisationsPerExchange)
{
    // The card takes every S(RESYNCH request) and answers it, but every other answer of its is
    // lost: each resynchronisation is followed by the command and two R-blocks, and after the
    // third the exchange gives up instead of resynchronising a fourth time.
    T1Card card({});
    for (int number = 0; number < 40; ++number) {
        if (number % 4 != 3) wire_.loseToReader.insert(number);
    }
    Outcome outcome = Exchange(card, kSelect);
    EXPECT_EQ(outcome.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(std::count(outcome.sent.begin(), outcome.sent.end(), "00 C0 00 C0"), 3);
    EXPECT_EQ(card.resynchs, 3);
    EXPECT_EQ(outcome.sent.size(), 4u * SCARD_T1_MAXIMUM_RESYNCHS + 3u);
}

TEST_F(T1Test, MuteCardGivesUpWithATimeOut)
{
    wire_.muteFrom = 0;
    T1Card card({});
    Outcome outcome = Exchange(card, kSelect);
    EXPECT_EQ(outcome.status, STATUS_IO_TIMEOUT);
    // The I-block, two R-blocks asking for the answer, three resynchronisation attempts.
    ASSERT_EQ(outcome.sent.size(), 6u);
    EXPECT_EQ(outcome.sent[1], "00 82 00 82");
    EXPECT_EQ(outcome.sent[2], "00 82 00 82");
    EXPECT_EQ(outcome.sent[3], "00 C0 00 C0");
    EXPECT_EQ(outcome.sent[5], "00 C0 00 C0");
    EXPECT_EQ(extension_->T1.State, SCARD_T1_STATE_IDLE);

    // The next command begins by resynchronising, and the card (listening again) answers it.
    wire_ = {};
    Outcome next = Exchange(card, kSelect);
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.sent[0], "00 C0 00 C0");
    EXPECT_EQ(next.answer, Echoed(kSelect));
}

TEST_F(T1Test, CardThatBreaksTheProtocolGivesAProtocolError)
{
    // A card that answers everything with S(RESYNCH request), which only a reader may send.
    ULONG rounds = 0;
    for (;; ++rounds) {
        extension_->SmartcardRequest.BufferLength = 0;
        if (rounds == 0) {
            Bytes request = Hex("02 00 00 00 08 00 00 00 00 A4 04 00 02 3F 00");
            buffer_ = request;
            buffer_.resize(64);
            extension_->IoRequest.RequestBuffer = buffer_.data();
            extension_->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
            extension_->IoRequest.ReplyBuffer = buffer_.data();
            extension_->IoRequest.ReplyBufferLength = 64;
        }
        ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
        const Bytes rogue = Hex("00 C0 00 C0");
        memcpy(extension_->SmartcardReply.Buffer, rogue.data(), rogue.size());
        extension_->SmartcardReply.BufferLength = 4;
        const NTSTATUS status = SmartcardT1Reply(extension_);
        if (status != STATUS_MORE_PROCESSING_REQUIRED) {
            EXPECT_EQ(status, STATUS_DEVICE_PROTOCOL_ERROR);
            break;
        }
        ASSERT_LT(rounds, 20u);
    }
    // The I-block, two R-blocks, three S(RESYNCH request) blocks.
    EXPECT_EQ(rounds + 1, 6u);
}

TEST_F(T1Test, AnswerLargerThanTheReplyBufferIsFollowedToItsEnd)
{
    CardBehaviour behaviour;
    behaviour.application = [](const Bytes&) { return Sequence(100); };
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, Hex("00 B0 00 00 64"), 8 + 50);
    EXPECT_EQ(outcome.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(outcome.sent.size(), 4u);  // every part of the answer acknowledged
    // The protocol is still in step: the next command needs no resynchronisation.
    Outcome next = Exchange(card, Hex("00 B0 00 00 64"));
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.sent[0].substr(0, 5), "00 40");
    EXPECT_EQ(card.resynchs, 0);
}

TEST_F(T1Test, CardAbortEndsTheCommandAndTheNextOneResynchronises)
{
    CardBehaviour behaviour;
    behaviour.abortInsteadOfAnswer = true;
    T1Card card(behaviour);
    Outcome outcome = Exchange(card, kSelect);
    EXPECT_EQ(outcome.status, STATUS_DEVICE_PROTOCOL_ERROR);
    ASSERT_EQ(outcome.sent.size(), 2u);
    EXPECT_EQ(outcome.sent[1], "00 E2 00 E2");  // S(ABORT response)
    Outcome next = Exchange(card, kSelect);
    EXPECT_EQ(next.sent[0], "00 C0 00 C0");
}

TEST_F(T1Test, RefusesCommandsTooShortOrWithTheWrongHeader)
{
    struct Case {
        const char* request;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"02 00 00 00 08 00 00 00 00 A4 04", STATUS_INVALID_PARAMETER},        // 3 command bytes
        {"02 00 00 00 07 00 00 00 00 A4 04 00", STATUS_INVALID_PARAMETER},     // PCI length below 8
        {"02 00 00 00 40 00 00 00 00 A4 04 00", STATUS_INVALID_PARAMETER},     // PCI length beyond the request
        {"01 00 00 00 08 00 00 00 00 A4 04 00", STATUS_INVALID_DEVICE_REQUEST},  // a T=0 header
        {"02 00 00 00", STATUS_INVALID_PARAMETER},                             // no whole header
    };
    for (const Case& c : cases) {
        Bytes request = Hex(c.request);
        extension_->IoRequest.RequestBuffer = request.data();
        extension_->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
        extension_->SmartcardRequest.BufferLength = 0;
        EXPECT_EQ(SmartcardT1Request(extension_), c.status) << c.request;
        EXPECT_EQ(extension_->SmartcardRequest.BufferLength, 0u) << c.request;
    }
    EXPECT_EQ(LibraryBlocks(), 4u);  // no command copy left behind
}

TEST_F(T1Test, BlockBehindAReaderPrefixAndTheNodeAddress)
{
    Bytes request = Hex("02 00 00 00 08 00 00 00 00 A4 04 00");
    Bytes reply(64);
    UseBuffers(request.data(), static_cast<ULONG>(request.size()), reply.data(), 64);
    extension_->SmartcardRequest.Buffer[0] = 0x1F;  // a reader's own framing byte
    extension_->SmartcardRequest.BufferLength = 1;
    extension_->T1.NAD = 0x21;
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength),
              "1F 21 00 04 00 A4 04 00 85");

    const Bytes answer = Hex("12 00 02 90 00 80");
    memcpy(extension_->SmartcardReply.Buffer, answer.data(), answer.size());
    extension_->SmartcardReply.BufferLength = static_cast<ULONG>(answer.size());
    ASSERT_EQ(SmartcardT1Reply(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(reply.data(), 10), "02 00 00 00 08 00 00 00 90 00");
    // A reply without an exchange in progress is refused.
    EXPECT_EQ(SmartcardT1Reply(extension_), STATUS_INVALID_DEVICE_STATE);
}

}  // namespace

namespace {

TEST_F(T1Test, DamagedAnswersToTheEndGiveAProtocolError)
{
    for (int number = 0; number < 10; ++number) wire_.damageToReader.insert(number);
    T1Card card({});
    Outcome outcome = Exchange(card, kSelect);
    EXPECT_EQ(outcome.status, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(outcome.sent.size(), 6u);
    EXPECT_EQ(outcome.sent[1], "00 81 00 81");  // R(0) with the EDC error code
}

TEST_F(T1Test, InformationFieldLongerThanIfsdIsRefused)
{
    Bytes request = Hex("02 00 00 00 08 00 00 00 00 A4 04 00");
    Bytes reply(300);
    UseBuffers(request.data(), static_cast<ULONG>(request.size()), reply.data(), 300);
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    // An I-block with 33 information bytes while IFSD is 32.
    Bytes block{0x00, 0x00, 33};
    block.resize(3 + 33, 0x11);
    UCHAR lrc = 0;
    for (UCHAR byte : block) lrc ^= byte;
    block.push_back(lrc);
    memcpy(extension_->SmartcardReply.Buffer, block.data(), block.size());
    extension_->SmartcardReply.BufferLength = static_cast<ULONG>(block.size());
    ASSERT_EQ(SmartcardT1Reply(extension_), STATUS_MORE_PROCESSING_REQUIRED);
    extension_->SmartcardRequest.BufferLength = 0;
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength), "00 82 00 82");
    // A length beyond the reply buffer's size is not believed either.
    extension_->SmartcardReply.BufferLength = 100000;
    EXPECT_EQ(SmartcardT1Reply(extension_), STATUS_MORE_PROCESSING_REQUIRED);
}

TEST_F(T1Test, WhateverTheCardSendsTheExchangeEnds)
{
    // Seeded garbage and near-valid blocks: no read or write outside the buffers (the sanitizer
    // builds watch), and every exchange ends within a few blocks with a defined status.
    uint64_t state = ntos::Random() | 1;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    Bytes request = Hex("02 00 00 00 08 00 00 00 00 A4 04 00 02 3F 00");
    for (int exchange = 0; exchange < 300; ++exchange) {
        Bytes shared(64);
        memcpy(shared.data(), request.data(), request.size());
        extension_->IoRequest.RequestBuffer = shared.data();
        extension_->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
        extension_->IoRequest.ReplyBuffer = shared.data();
        extension_->IoRequest.ReplyBufferLength = 64;
        ULONG_PTR information = 0;
        extension_->IoRequest.Information = &information;
        NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
        int rounds = 0;
        while (status == STATUS_MORE_PROCESSING_REQUIRED) {
            ASSERT_LT(++rounds, 40);
            extension_->SmartcardRequest.BufferLength = 0;
            ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
            const ULONG length = static_cast<ULONG>(next() % 12);
            Bytes block(length);
            for (UCHAR& byte : block) byte = static_cast<UCHAR>(next());
            if (length >= 4 && (next() & 1)) {
                // Make it well formed: LEN fits, the LRC checks.
                block[2] = static_cast<UCHAR>(length - 4);
                UCHAR lrc = 0;
                for (ULONG index = 0; index + 1 < length; ++index) lrc ^= block[index];
                block[length - 1] = lrc;
            }
            if (length != 0) memcpy(extension_->SmartcardReply.Buffer, block.data(), length);
            extension_->SmartcardReply.BufferLength = length;
            status = SmartcardT1Reply(extension_);
        }
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_PROTOCOL_ERROR || status == STATUS_IO_TIMEOUT ||
                    status == STATUS_BUFFER_TOO_SMALL)
            << NtStatusName(status);
        if (status == STATUS_SUCCESS) {
            EXPECT_LE(information, 64u);
        }
    }
    EXPECT_EQ(LibraryBlocks(), 4u);
}

}  // namespace

namespace {

// A card that never lets an exchange finish by itself: the library must still end it, within
// its bound on blocks per exchange, and the next command must start by resynchronising.
struct EndlessCase {
    const char* name;
    std::function<Bytes(ULONG round)> card;  // the card's block for each round
};

Bytes LrcBlock(UCHAR pcb, const Bytes& inf)
{
    Bytes block{0x00, pcb, static_cast<UCHAR>(inf.size())};
    block.insert(block.end(), inf.begin(), inf.end());
    UCHAR lrc = 0;
    for (UCHAR byte : block) lrc ^= byte;
    block.push_back(lrc);
    return block;
}

const EndlessCase kEndless[] = {
    {"AsksForTimeForever", [](ULONG) { return LrcBlock(0xC3, {0xFF}); }},
    {"ChangesItsIfscForever", [](ULONG) { return LrcBlock(0xC1, {0x20}); }},
    // Chained I-blocks without information, in sequence: the answer never grows, so no
    // bound on its length ends the chain.
    {"ChainsEmptyBlocksForever", [](ULONG round) { return LrcBlock(static_cast<UCHAR>((round & 1) ? 0x60 : 0x20), {}); }},
    // A damaged block after each waiting time extension.
    {"DamagesEveryBlockBetweenTimeRequests",
     [](ULONG round) { return (round & 1) ? LrcBlock(0xC3, {0x01}) : Hex("00 00 02 90 00 00"); }},
};

class T1Endless : public T1Test, public testing::WithParamInterface<EndlessCase> {};

TEST_P(T1Endless, ExchangeEndsWithAProtocolError)
{
    Bytes shared = Hex("02 00 00 00 08 00 00 00 00 A4 04 00 02 3F 00");
    const ULONG requestLength = static_cast<ULONG>(shared.size());
    shared.resize(300);
    ULONG_PTR information = 0;
    UseBuffers(shared.data(), requestLength, shared.data(), 300, &information);

    constexpr ULONG kRoundsAllowed = 70001;
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    ULONG round = 0;
    for (; round < kRoundsAllowed && status == STATUS_MORE_PROCESSING_REQUIRED; ++round) {
        extension_->SmartcardRequest.BufferLength = 0;
        ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS) << round;
        const Bytes block = GetParam().card(round);
        memcpy(extension_->SmartcardReply.Buffer, block.data(), block.size());
        extension_->SmartcardReply.BufferLength = static_cast<ULONG>(block.size());
        status = SmartcardT1Reply(extension_);
    }
    ASSERT_NE(status, STATUS_MORE_PROCESSING_REQUIRED) << "still in the protocol after " << round << " blocks";
    EXPECT_EQ(status, STATUS_DEVICE_PROTOCOL_ERROR) << NtStatusName(status);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(extension_->T1.Wtx, 0);
    EXPECT_EQ(extension_->T1.State, SCARD_T1_STATE_IDLE);
    EXPECT_EQ(LibraryBlocks(), 4u);  // the command copy was released

    extension_->SmartcardRequest.BufferLength = 0;
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength), "00 C0 00 C0");
}

INSTANTIATE_TEST_SUITE_P(HostileCard, T1Endless, testing::ValuesIn(kEndless),
                         [](const testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The first block of the first command after the answer-to-reset, by the reader's MaxIFSD: the
// card learns any IFSD other than the default before it answers, and learns it again after a
// resynchronisation, which puts IFSD back to the default.
struct FirstBlockCase {
    const char* name;
    ULONG maxIfsd;
    const char* firstBlock;
};

const FirstBlockCase kFirstBlocks[] = {
    {"Larger", 254, "00 C1 01 FE 3E"},
    {"BeyondTheLargestBlock", 1000, "00 C1 01 FE 3E"},
    {"Smaller", 16, "00 C1 01 10 D0"},
    {"Default", 32, "00 00 04 00 A4 04 00 A4"},
    {"NotStated", 0, "00 00 04 00 A4 04 00 A4"},
};

class T1FirstBlock : public T1Test, public testing::WithParamInterface<FirstBlockCase> {};

TEST_P(T1FirstBlock, TellsTheCardAnIfsdOtherThanTheDefault)
{
    extension_->ReaderCapabilities.MaxIFSD = GetParam().maxIfsd;
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 31 20 45 55")), STATUS_SUCCESS);
    Bytes request = Hex("02 00 00 00 08 00 00 00 00 A4 04 00");
    Bytes reply(64);
    UseBuffers(request.data(), static_cast<ULONG>(request.size()), reply.data(), 64);
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength),
              GetParam().firstBlock);

    // The card's S(RESYNCH response) to a resynchronisation: the same first block follows.
    T1_DATA& t1 = extension_->T1;
    extension_->SmartcardReply.BufferLength = 0;  // mute: R-blocks, then S(RESYNCH request)
    std::string sent;
    for (int round = 0; round < 10 && sent != "00 C0 00 C0"; ++round) {
        ASSERT_EQ(SmartcardT1Reply(extension_), STATUS_MORE_PROCESSING_REQUIRED);
        extension_->SmartcardRequest.BufferLength = 0;
        ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
        sent = ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength);
        extension_->SmartcardReply.BufferLength = 0;
    }
    ASSERT_EQ(sent, "00 C0 00 C0");
    const Bytes response = Hex("00 E0 00 E0");
    memcpy(extension_->SmartcardReply.Buffer, response.data(), response.size());
    extension_->SmartcardReply.BufferLength = 4;
    ASSERT_EQ(SmartcardT1Reply(extension_), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(t1.IFSD, SCARD_T1_IFSD_DEFAULT);
    extension_->SmartcardRequest.BufferLength = 0;
    ASSERT_EQ(SmartcardT1Request(extension_), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(extension_->SmartcardRequest.Buffer, extension_->SmartcardRequest.BufferLength),
              GetParam().firstBlock);
}

INSTANTIATE_TEST_SUITE_P(MaxIfsd, T1FirstBlock, testing::ValuesIn(kFirstBlocks),
                         [](const testing::TestParamInfo<FirstBlockCase>& info) { return std::string(info.param.name); });

}  // namespace
