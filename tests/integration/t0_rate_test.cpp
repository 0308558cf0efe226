// T=0 commands through the transmit request at the answer-to-reset's rate and after a protocol
// type selection at a higher one: the terminal's work waiting time must give the card the time
// ISO/IEC 7816-3 grants it (960 x WI x Fi clock cycles) at any rate.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

struct T0RateCase {
    const char* name;
    const char* card;
    Rate rate;
    uint32_t etuCycles;
};

void PrintTo(const T0RateCase& c, std::ostream* os) { *os << c.name; }

class T0Rate : public ::testing::TestWithParam<T0RateCase> {};

TEST_P(T0Rate, ACardWorkingWithinItsWaitingTimeIsAnswered)
{
    const T0RateCase& c = GetParam();
    SimReader reader(sim::CardFromPreset(c.card));
    StartSession(reader, SCARD_PROTOCOL_T0, &c.rate);
    SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
    EXPECT_EQ(smartcard->CardCapabilities.Fl, c.rate.fl);
    EXPECT_EQ(smartcard->CardCapabilities.Dl, c.rate.dl);
    EXPECT_EQ(reader.Card().EtuCycles(), c.etuCycles);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), c.etuCycles);

    const TransmitResult select = reader.Transmit(SCARD_PROTOCOL_T0, kSelectEf0101);
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    EXPECT_EQ(select.answer, WithStatus({}));
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x40});
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 64)));

    const uint32_t fi = sim::FiValue(reader.Card().Atr().fi);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_WAITING_TIME), reader.Card().Atr().workWaitingIndex * 960u * fi);
    reader.Card().SetWorkMicros(0xB0, smartcard->CardCapabilities.T0.WT * 3 / 4);
    const TransmitResult slow = reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x40});
    EXPECT_EQ(slow.status, STATUS_SUCCESS) << "the terminal gave up on a card still within its waiting time";
    EXPECT_EQ(slow.answer, WithStatus(FileBytes(0x0101, 0, 64)));
}

INSTANTIATE_TEST_SUITE_P(Rates, T0Rate,
                         ::testing::Values(T0RateCase{"beid_atr_rate", "t0-beid", {1, 1}, 372},
                                           T0RateCase{"beid_d4", "t0-beid", {1, 3}, 93},
                                           T0RateCase{"esteid_t0_f512_d8", "dual-esteid", {9, 4}, 64}),
                         [](const ::testing::TestParamInfo<T0RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallix_integration
