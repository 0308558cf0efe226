// T=1 exchanges through the transmit request: the library's blocks carried by the driver's T=1
// callback through the reader link to a simulated T=1 card and back, with chaining, waiting time
// extensions and recovery from damaged and lost blocks, for LRC and CRC cards.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

// t1-generic with IFSC 32: every command above 32 bytes travels in a chain.
sim::CardSettings SmallFieldCard()
{
    sim::CardSettings settings = sim::T1Card::Defaults();
    settings.name = "t1-ifsc32";
    // The 0x20 in this list is the field size of 32. ISO/IEC 7816-3 wants a check byte at the end
    // of an answer to reset that offers T=1; the list stops before it and goes through WithTck.
    settings.atr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0x20, 0x45});
    return settings;
}

sim::CardSettings CardNamed(const std::string& name)
{
    // Resolved here and not as a preset, so that the test parameters below can mix this card with
    // preset names.
    if (name == "t1-ifsc32") return SmallFieldCard();
    return sim::CardFromPreset(name);
}

// Reset and T=1 at the answer-to-reset's rate, as an application asks for it.
class T1Reader : public SimReader {
public:
    explicit T1Reader(const std::string& cardName) : SimReader(CardNamed(cardName))
    {
        // No Rate is passed, so the PTS keeps what the library proposed. StartSession masks the
        // DEFAULT bit off before it compares, so the protocol it expects back is T=1 alone.
        StartSession(*this, SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_DEFAULT);
    }
    TransmitResult Send(const std::vector<UCHAR>& apdu) { return Transmit(SCARD_PROTOCOL_T1, apdu); }
};

class T1Cards : public ::testing::TestWithParam<std::string> {};

TEST_P(T1Cards, SelectAndReadBinaryOf256BytesComeBackWhole)
{
    T1Reader reader(GetParam());
    // The library's reading of the answer to reset must agree with the card's own, since the
    // library cuts its chains by this number.
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.T1.IFSC, reader.Card().Atr().ifsc);

    const TransmitResult select = reader.Send(kSelectEf0101);
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    EXPECT_EQ(select.protocol, static_cast<ULONG>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(select.answer, WithStatus({}));

    // The select is kept out of the count, so SentToCard below covers the read alone.
    reader.ClearTrace();
    const TransmitResult read = reader.Send(kReadBinary256);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));

    // The answer of 258 bytes needs two I-blocks at IFSD 252, so the card chained it; the reader's
    // IFSD was announced once.
    const sim::CardStats stats = reader.Card().Stats();
    // The card's counters run over the whole session, select included, so 1 here means that the
    // read did not announce the size again. The 258 bytes arrive as 252 and then 6.
    EXPECT_EQ(stats.ifsRequests, 1u);
    EXPECT_EQ(stats.blocksWithBadEdc, 0u);
    EXPECT_EQ(stats.protocolErrors, 0u);
    EXPECT_EQ(reader.SentToCard(), 2u) << "one I-block and one R-block asking for the chain's rest";
    EXPECT_EQ(reader.Terminal().RateMismatches(), 0u);
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u);
}

TEST_P(T1Cards, ACommandLongerThanTheCardsFieldSizeIsChainedAndTakenWhole)
{
    T1Reader reader(GetParam());
    // VERIFY with 1234, filled up to eight bytes with 0xFF, goes ahead of the select and the
    // update.
    ASSERT_EQ(reader.Send({0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}).answer, WithStatus({}));
    ASSERT_EQ(reader.Send(kSelectEf0101).answer, WithStatus({}));

    // UPDATE BINARY at offset 0x0010 with a length byte of 0xFF: 5 header bytes and 255 data bytes
    // make the 260.
    std::vector<uint8_t> update = {0x00, 0xD6, 0x00, 0x10, 0xFF};
    std::vector<uint8_t> written;
    // The 255 values all differ, so a piece that is lost, doubled or out of order in the chain
    // shows up in the comparison.
    for (unsigned i = 0; i < 255; ++i) written.push_back(static_cast<uint8_t>(0xA5 ^ i));
    update.insert(update.end(), written.begin(), written.end());
    reader.ClearTrace();
    const TransmitResult result = reader.Send(update);  // 260 bytes: more than any IFSC, so two I-blocks at least
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.answer, WithStatus({}));
    // Only a lower bound, because the number of blocks follows the card's field size: with 32
    // bytes a block, 260 bytes need nine.
    EXPECT_GE(reader.SentToCard(), 2u);

    // Looked up in the card itself and not read back by a command, so a fault in the read path
    // cannot hide or fake the result.
    const std::vector<uint8_t> contents = reader.Card().App().FileContents(0x0101);
    // Must stop the test on failure: the iterators below would run past the end of a shorter file.
    ASSERT_GE(contents.size(), 0x10u + 255u);
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + 0x10, contents.begin() + 0x10 + 255), written);
    EXPECT_EQ(reader.Card().Stats().protocolErrors, 0u);
}

// The card names contain hyphens, which GoogleTest does not accept in test names, hence TestName.
INSTANTIATE_TEST_SUITE_P(LrcAndCrc, T1Cards, ::testing::Values("t1-jcop", "t1-generic", "t1-df18", "t1-crc", "t1-ifsc32"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

TEST(T1WaitingTimeExtension, ASlowCommandIsAwaitedUnderTheExtendedDeadlineOnly)
{
    for (const std::string card : {"t1-jcop", "t1-crc"}) {
        SCOPED_TRACE(card);
        T1Reader reader(card);
        ASSERT_EQ(reader.Send(kSelectEf0101).status, STATUS_SUCCESS);
        // Taken after an ordinary command, as the value that must be back in force once the
        // extended block is over.
        const ULONG blockWaiting = reader.Reader()->ReadTimeout;
        // Microseconds, and for instruction 0xB0 only: 5,000,000 of them give the 5000 ms that the
        // elapsed time is held against.
        reader.Card().SetWorkMicros(0xB0, 5'000'000);  // longer than three block waiting times

        const LONGLONG start = reader.Elapsed();
        const TransmitResult read = reader.Send(kReadBinary256);
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
        EXPECT_GE(reader.Elapsed() - start, 5000);
        EXPECT_GE(reader.Card().Stats().wtxRequests, 1u);
        EXPECT_EQ(reader.Card().Stats().rBlocksSent, 0u) << "a block was given up on while the card had more time";
        EXPECT_EQ(reader.Reader()->ReadTimeout, blockWaiting);
        EXPECT_EQ(reader.Smartcard()->T1.Wtx, 0u) << "the extension outlived the block it was granted for";
    }
}

struct RecoveryCase {
    const char* name;
    const char* card;
    bool lose;        // blocks not sent at all (otherwise sent with a wrong EDC)
    // How many blocks in a row are hit; each is expected to cost one more R-block.
    unsigned count;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class T1Recovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(T1Recovery, TheAnswerArrivesWholeAfterTheCardSendsAgain)
{
    const RecoveryCase& c = GetParam();
    T1Reader reader(c.card);
    // Done before any damage is set up, so that the one announcement of the IFSD is over and the
    // first block hit belongs to the read.
    ASSERT_EQ(reader.Send(kSelectEf0101).status, STATUS_SUCCESS);
    const ULONG blockWaiting = reader.Reader()->ReadTimeout;

    if (c.lose) {
        reader.Card().LoseNextBlocks(c.count);
    } else {
        reader.Card().CorruptNextBlocks(c.count);
    }
    reader.ClearTrace();
    const LONGLONG start = reader.Elapsed();
    const TransmitResult read = reader.Send(kReadBinary256);
    const LONGLONG took = reader.Elapsed() - start;

    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    // With two damaged blocks the reader sends the command, two R-blocks for the repeats and one
    // for the chain's rest: four.
    EXPECT_EQ(reader.SentToCard(), 2u + c.count) << "one R-block per block that did not arrive intact";
    if (c.lose) {
        // Silence is noticed only when the waiting time runs out, so each lost block costs one in
        // full; a damaged one has arrived and can be refused at once.
        EXPECT_GE(took, static_cast<LONGLONG>(blockWaiting) * c.count);
    } else {
        EXPECT_LT(took, static_cast<LONGLONG>(blockWaiting)) << "a damaged block was waited out";
    }
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u);
    EXPECT_EQ(reader.Reader()->ReadTimeout, blockWaiting);

    // The session goes on in step afterwards.
    reader.ClearTrace();
    const TransmitResult again = reader.Send(kSelectEf0101);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    // A single frame shows that no repeat or resynchronisation is still owed from the recovery.
    EXPECT_EQ(reader.SentToCard(), 1u);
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
    T1Reader reader("t1-jcop");
    ASSERT_EQ(reader.Send(kSelectEf0101).status, STATUS_SUCCESS);
    // Only after the select, so the session is up and the silence meets the read alone.
    reader.Card().SetMute(true);
    reader.ClearTrace();
    const TransmitResult read = reader.Send(kReadBinary256);
    EXPECT_EQ(read.status, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_TRUE(read.answer.empty());
    EXPECT_GT(reader.SentToCard(), 1u);
    // The first sending and its retries, then for each resynchronisation one more sending with its
    // own retries. If both limits were 3, that would be 1 + 3 + 3 x 4 = 16.
    EXPECT_LE(reader.SentToCard(), 1u + SCARD_T1_MAXIMUM_RETRIES + SCARD_T1_MAXIMUM_RESYNCHS * (1u + SCARD_T1_MAXIMUM_RETRIES));
}

}  // namespace
}  // namespace tallix_integration
