// Protocol type selection at a higher rate through the set-protocol request: the card switches
// its rate on the PTS answer, the terminal's ETU register must follow within the card's
// tolerance, and the waiting times the terminal enforces must leave the card the time ISO/IEC
// 7816-3 grants it at the new rate.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

struct RateCase {
    const char* name;
    const char* card;
    Rate rate;            // requested indices
    uint32_t etuCycles;   // the card's ETU at that rate (F / D)
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class PtsRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PtsRate, AnExchangeAtTheNegotiatedRateWorks)
{
    const RateCase& c = GetParam();
    SimReader reader(sim::CardFromPreset(c.card));
    StartSession(reader, SCARD_PROTOCOL_T1, &c.rate);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Fl, c.rate.fl) << "the card did not agree";
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, c.rate.dl);
    EXPECT_EQ(reader.Card().EtuCycles(), c.etuCycles);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), c.etuCycles) << "the terminal's ETU misses the card's rate";
    // Block waiting time: 11 ETUs at the new rate plus 2^BWI x 960 x 372 cycles at any rate;
    // character waiting time: 11 + 2^CWI ETUs at the new rate.
    const sim::AtrInfo& atr = reader.Card().Atr();
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_BLOCK_WAITING_TIME),
              (1u << atr.bwi) * 960u * 372u + 11u * c.etuCycles);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_WAITING_TIME), ((1u << atr.cwi) + 11u) * c.etuCycles);

    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).status, STATUS_SUCCESS);
    reader.ClearTrace();
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T1, kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    EXPECT_EQ(reader.SentToCard(), 2u) << "one I-block and one R-block asking for the chain's rest";
    EXPECT_EQ(reader.Terminal().RateMismatches(), 0u);
    EXPECT_EQ(reader.Card().Stats().protocolErrors, 0u);
}

// A card that works for most of its block waiting time without asking for an extension is within
// its rights at every rate: the block waiting time is counted at the default F, not in the
// negotiated ETU, so a higher rate must not shorten the terminal's wait for the card's block.
TEST_P(PtsRate, ACardAnsweringWithinItsBlockWaitingTimeIsNotCutOff)
{
    const RateCase& c = GetParam();
    SimReader reader(sim::CardFromPreset(c.card));
    StartSession(reader, SCARD_PROTOCOL_T1, &c.rate);
    ASSERT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).status, STATUS_SUCCESS);

    const uint64_t blockWaitingMicros = reader.Smartcard()->CardCapabilities.T1.BWT;
    reader.Card().SetWorkMicros(0xB0, blockWaitingMicros * 3 / 4);
    reader.ClearTrace();
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T1, kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    EXPECT_EQ(reader.Card().Stats().wtxRequests, 0u);
    EXPECT_EQ(reader.SentToCard(), 2u) << "the card's block was dropped by the terminal and asked for again";
}

INSTANTIATE_TEST_SUITE_P(HigherRates, PtsRate,
                         ::testing::Values(RateCase{"jcop_d4", "t1-jcop", {1, 3}, 93},
                                           RateCase{"jcop_d2", "t1-jcop", {1, 2}, 186},
                                           RateCase{"df18_f372_d12", "t1-df18", {1, 8}, 31},
                                           RateCase{"esteid_f512_d8", "dual-esteid", {9, 4}, 64},
                                           RateCase{"default_rate", "t1-jcop", {1, 1}, 372}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// What an application gets without asking for a rate: the library's proposal for the card's
// TA1, agreed by the card.
TEST(PtsProposal, TheLibrarysChoiceIsAgreedAndTimedExactly)
{
    for (const char* card : {"t1-jcop", "t1-df18", "dual-esteid"}) {
        SCOPED_TRACE(card);
        SimReader reader(sim::CardFromPreset(card));
        StartSession(reader, SCARD_PROTOCOL_T1);
        const SCARD_CARD_CAPABILITIES& caps = reader.Smartcard()->CardCapabilities;
        EXPECT_EQ(caps.Fl, caps.PtsData.Fl);
        EXPECT_EQ(caps.Dl, caps.PtsData.Dl);
        EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), reader.Card().EtuCycles());
        EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).status, STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace tallix_integration
