// T=1 exchanges carried the way the driver's T=1 transmission carries them: the library's blocks
// through the reader link to a simulated T=1 card and back, with chaining, waiting time
// extensions and recovery from damaged and lost blocks.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"
#include "sim/atr.h"

namespace tallix_integration {
namespace {

const std::vector<uint8_t> kSelectEf0101 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<uint8_t> kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};

// t1-generic with TC3 01: the same card checking its blocks with a CRC.
sim::CardSettings CrcCard()
{
    sim::CardSettings settings = sim::T1Card::Defaults();
    settings.name = "t1-crc";
    settings.atr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x71, 0xFE, 0x45, 0x01});
    return settings;
}

// t1-generic with IFSC 32: every command above 32 bytes travels in a chain.
sim::CardSettings SmallFieldCard()
{
    sim::CardSettings settings = sim::T1Card::Defaults();
    settings.name = "t1-ifsc32";
    settings.atr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0x20, 0x45});
    return settings;
}

sim::CardSettings CardNamed(const std::string& name)
{
    if (name == "t1-crc") return CrcCard();
    if (name == "t1-ifsc32") return SmallFieldCard();
    return sim::CardFromPreset(name);
}

std::string TestName(const std::string& name)
{
    std::string out;
    for (char c : name) out += (c == '-') ? '_' : c;
    return out;
}

class T1Slot {
public:
    explicit T1Slot(const std::string& cardName) : slot_(CardNamed(cardName)) {}

    // Power-on and T=1 selected at the answer-to-reset's rate, as the reset and protocol selection
    // leave the reader.
    void Start()
    {
        ASSERT_TRUE(slot_.Ready());
        ASSERT_EQ(slot_.PowerOn(), STATUS_SUCCESS);
        ASSERT_TRUE(slot_.Smartcard()->CardCapabilities.Protocol.Supported & SCARD_PROTOCOL_T1);
        ASSERT_EQ(slot_.SelectT1(), STATUS_SUCCESS);
        ASSERT_GT(slot_.Reader()->ReadTimeout, 0u);
    }

    SimSlot& Slot() { return slot_; }
    T1Result Send(const std::vector<uint8_t>& apdu) { return TransmitT1(slot_.Smartcard(), apdu); }

private:
    SimSlot slot_;
};

class T1Cards : public ::testing::TestWithParam<std::string> {};

TEST_P(T1Cards, SelectAndReadBinaryOf256BytesComeBackWhole)
{
    T1Slot t1(GetParam());
    t1.Start();
    const sim::AtrInfo info = t1.Slot().Card().Atr();
    EXPECT_EQ(t1.Slot().Smartcard()->CardCapabilities.T1.IFSC, info.ifsc);

    T1Result select = t1.Send(kSelectEf0101);
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    EXPECT_EQ(select.answer, WithStatus({}));

    T1Result read = t1.Send(kReadBinary256);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));

    // The answer of 258 bytes needs two I-blocks at IFSD 252, so the card chained it; the reader's
    // IFSD was announced once.
    const sim::CardStats stats = t1.Slot().Card().Stats();
    EXPECT_EQ(stats.ifsRequests, 1u);
    EXPECT_EQ(stats.blocksWithBadEdc, 0u);
    EXPECT_EQ(stats.protocolErrors, 0u);
    EXPECT_EQ(read.blocks, 2u) << "one I-block and one R-block asking for the chain's rest";
    EXPECT_EQ(t1.Slot().Terminal().RateMismatches(), 0u);
    EXPECT_EQ(t1.Slot().Reader()->ResidualCount, 0u);
}

TEST_P(T1Cards, ACommandLongerThanTheCardsFieldSizeIsChainedAndTakenWhole)
{
    T1Slot t1(GetParam());
    t1.Start();
    ASSERT_EQ(t1.Send({0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}).answer, WithStatus({}));
    ASSERT_EQ(t1.Send(kSelectEf0101).answer, WithStatus({}));

    std::vector<uint8_t> update = {0x00, 0xD6, 0x00, 0x10, 0xFF};
    std::vector<uint8_t> written;
    for (unsigned i = 0; i < 255; ++i) written.push_back(static_cast<uint8_t>(0xA5 ^ i));
    update.insert(update.end(), written.begin(), written.end());
    T1Result result = t1.Send(update);  // 260 bytes: more than any IFSC, so two I-blocks at least
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.answer, WithStatus({}));
    EXPECT_GE(result.blocks, 2u);

    const std::vector<uint8_t> contents = t1.Slot().Card().App().FileContents(0x0101);
    ASSERT_GE(contents.size(), 0x10u + 255u);
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + 0x10, contents.begin() + 0x10 + 255), written);
    EXPECT_EQ(t1.Slot().Card().Stats().protocolErrors, 0u);
}

INSTANTIATE_TEST_SUITE_P(LrcAndCrc, T1Cards, ::testing::Values("t1-jcop", "t1-generic", "t1-df18", "t1-crc", "t1-ifsc32"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

TEST(T1WaitingTimeExtension, ASlowCommandIsAwaitedUnderTheExtendedDeadlineOnly)
{
    for (const std::string card : {"t1-jcop", "t1-crc"}) {
        SCOPED_TRACE(card);
        T1Slot t1(card);
        t1.Start();
        ASSERT_EQ(t1.Send(kSelectEf0101).status, STATUS_SUCCESS);
        const ULONG blockWaiting = t1.Slot().Reader()->ReadTimeout;
        t1.Slot().Card().SetWorkMicros(0xB0, 5'000'000);  // longer than three block waiting times

        const LONGLONG start = tallix_integration::SimSlot::Elapsed();
        T1Result read = t1.Send(kReadBinary256);
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
        EXPECT_GE(tallix_integration::SimSlot::Elapsed() - start, 5000);
        EXPECT_GE(t1.Slot().Card().Stats().wtxRequests, 1u);

        bool extended = false;
        for (ULONG timeout : read.readTimeouts) extended |= timeout > blockWaiting;
        EXPECT_TRUE(extended) << "no prologue was awaited beyond the block waiting time";
        EXPECT_EQ(t1.Slot().Reader()->ReadTimeout, blockWaiting);
        EXPECT_EQ(t1.Slot().Smartcard()->T1.Wtx, 0u) << "the extension outlived the block it was granted for";
    }
}

struct RecoveryCase {
    const char* name;
    const char* card;
    bool lose;        // blocks not sent at all (otherwise sent with a wrong EDC)
    unsigned count;
};

class T1Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(T1Recovery, TheAnswerArrivesWholeAfterTheCardSendsAgain)
{
    const RecoveryCase& c = GetParam();
    T1Slot t1(c.card);
    t1.Start();
    ASSERT_EQ(t1.Send(kSelectEf0101).status, STATUS_SUCCESS);
    const ULONG blockWaiting = t1.Slot().Reader()->ReadTimeout;

    if (c.lose) {
        t1.Slot().Card().LoseNextBlocks(c.count);
    } else {
        t1.Slot().Card().CorruptNextBlocks(c.count);
    }
    const LONGLONG start = tallix_integration::SimSlot::Elapsed();
    T1Result read = t1.Send(kReadBinary256);
    const LONGLONG took = tallix_integration::SimSlot::Elapsed() - start;

    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    EXPECT_EQ(read.blocks, 2u + c.count) << "one R-block per block that did not arrive intact";
    if (c.lose) {
        EXPECT_GE(took, static_cast<LONGLONG>(blockWaiting) * c.count);
    } else {
        EXPECT_LT(took, static_cast<LONGLONG>(blockWaiting)) << "a damaged block was waited out";
    }
    EXPECT_EQ(t1.Slot().Reader()->ReadTimeout, blockWaiting);

    // The session goes on in step afterwards.
    T1Result again = t1.Send(kSelectEf0101);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.blocks, 1u);
}

INSTANTIATE_TEST_SUITE_P(DamagedAndLost, T1Recovery,
                         ::testing::Values(RecoveryCase{"corrupt_one_lrc", "t1-jcop", false, 1},
                                           RecoveryCase{"corrupt_two_lrc", "t1-jcop", false, 2},
                                           RecoveryCase{"corrupt_one_crc", "t1-crc", false, 1},
                                           RecoveryCase{"lose_one_lrc", "t1-jcop", true, 1},
                                           RecoveryCase{"lose_two_lrc", "t1-jcop", true, 2},
                                           RecoveryCase{"lose_one_crc", "t1-crc", true, 1}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST(T1MuteCard, EveryAttemptTimesOutAndTheExchangeEndsAsAProtocolError)
{
    T1Slot t1("t1-jcop");
    t1.Start();
    ASSERT_EQ(t1.Send(kSelectEf0101).status, STATUS_SUCCESS);
    t1.Slot().Card().SetMute(true);
    T1Result read = t1.Send(kReadBinary256);
    EXPECT_EQ(read.status, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_TRUE(read.answer.empty());
    EXPECT_GT(read.blocks, 1u);
    EXPECT_LE(read.blocks, 1u + SCARD_T1_MAXIMUM_RETRIES + SCARD_T1_MAXIMUM_RESYNCHS * (1u + SCARD_T1_MAXIMUM_RETRIES));
}

}  // namespace
}  // namespace tallix_integration
