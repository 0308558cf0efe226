// Protocol type selection at a higher rate: the card switches its rate on the PTS answer, the
// terminal's ETU register must follow within the card's tolerance, and the waiting times the
// terminal enforces must leave the card the time ISO/IEC 7816-3 grants it at the new rate.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"
#include "sim/atr.h"

namespace tallix_integration {
namespace {

const std::vector<uint8_t> kSelectEf0101 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<uint8_t> kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};

// The selection as protocol selection sends it: request written as card data, 0x82, the 4-byte
// answer compared with the request; on agreement the indices take effect and the terminal is
// reprogrammed. Returns the status of the exchange; `agreed` tells whether the card echoed.
NTSTATUS SelectT1AtRate(SimSlot& slot, UCHAR fl, UCHAR dl, bool* agreed)
{
    SMARTCARD_EXTENSION* smartcard = slot.Smartcard();
    READER_EXTENSION* reader = slot.Reader();
    const UCHAR request[4] = {0xFF, 0x11, static_cast<UCHAR>((fl << 4) | dl),
                              static_cast<UCHAR>(0xFF ^ 0x11 ^ ((fl << 4) | dl))};
    smartcard->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    (void)RdrWriteCardData(reader, RDR_CHANNEL, request, sizeof(request));
    NTSTATUS status = RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
    UCHAR answer[4] = {};
    ULONG collected = sizeof(answer);
    status = RdrReadCardData(reader, answer, &collected);
    if (!NT_SUCCESS(status)) return status;
    *agreed = collected == sizeof(answer) && std::memcmp(answer, request, sizeof(request)) == 0;
    if (*agreed) {
        smartcard->CardCapabilities.Fl = fl;
        smartcard->CardCapabilities.Dl = dl;
        (void)RdrProgramTiming(smartcard);
    }
    reader->ReadTimeout = smartcard->CardCapabilities.T1.BWT / 1000;
    smartcard->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    return STATUS_SUCCESS;
}

struct RateCase {
    const char* name;
    const char* card;
    UCHAR fl, dl;         // requested indices
    uint32_t etuCycles;   // the card's ETU at that rate (F / D)
};

class PtsRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PtsRate, AnExchangeAtTheNegotiatedRateWorks)
{
    const RateCase& c = GetParam();
    SimSlot slot(sim::CardFromPreset(c.card));
    ASSERT_TRUE(slot.Ready());
    ASSERT_EQ(slot.PowerOn(), STATUS_SUCCESS);
    bool agreed = false;
    ASSERT_EQ(SelectT1AtRate(slot, c.fl, c.dl, &agreed), STATUS_SUCCESS);
    ASSERT_TRUE(agreed);
    EXPECT_EQ(slot.Card().EtuCycles(), c.etuCycles);
    EXPECT_EQ(slot.Terminal().Register(RDR_REGISTER_ETU), c.etuCycles) << "the terminal's ETU misses the card's rate";
    // Block waiting time: 11 ETUs at the new rate plus 2^BWI x 960 x 372 cycles at any rate;
    // character waiting time: 11 + 2^CWI ETUs at the new rate.
    const sim::AtrInfo& atr = slot.Card().Atr();
    EXPECT_EQ(slot.Terminal().Register(RDR_REGISTER_BLOCK_WAITING_TIME),
              (1u << atr.bwi) * 960u * 372u + 11u * c.etuCycles);
    EXPECT_EQ(slot.Terminal().Register(RDR_REGISTER_WAITING_TIME), ((1u << atr.cwi) + 11u) * c.etuCycles);

    T1Result select = TransmitT1(slot.Smartcard(), kSelectEf0101);
    EXPECT_EQ(select.status, STATUS_SUCCESS);
    T1Result read = TransmitT1(slot.Smartcard(), kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    EXPECT_EQ(read.blocks, 2u);
    EXPECT_EQ(slot.Terminal().RateMismatches(), 0u);
    EXPECT_EQ(slot.Card().Stats().protocolErrors, 0u);
}

// A card that works for most of its block waiting time without asking for an extension is within
// its rights at every rate: the block waiting time is counted at the default F, not in the
// negotiated ETU, so a higher rate must not shorten the terminal's wait for the card's block.
TEST_P(PtsRate, ACardAnsweringWithinItsBlockWaitingTimeIsNotCutOff)
{
    const RateCase& c = GetParam();
    SimSlot slot(sim::CardFromPreset(c.card));
    ASSERT_TRUE(slot.Ready());
    ASSERT_EQ(slot.PowerOn(), STATUS_SUCCESS);
    bool agreed = false;
    ASSERT_EQ(SelectT1AtRate(slot, c.fl, c.dl, &agreed), STATUS_SUCCESS);
    ASSERT_TRUE(agreed);
    ASSERT_EQ(TransmitT1(slot.Smartcard(), kSelectEf0101).status, STATUS_SUCCESS);

    const uint64_t blockWaitingMicros = slot.Smartcard()->CardCapabilities.T1.BWT;
    slot.Card().SetWorkMicros(0xB0, blockWaitingMicros * 3 / 4);
    T1Result read = TransmitT1(slot.Smartcard(), kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
    EXPECT_EQ(slot.Card().Stats().wtxRequests, 0u);
    EXPECT_EQ(read.blocks, 2u) << "the card's block was dropped by the terminal and asked for again";
}

INSTANTIATE_TEST_SUITE_P(HigherRates, PtsRate,
                         ::testing::Values(RateCase{"jcop_d4", "t1-jcop", 1, 3, 93},
                                           RateCase{"jcop_d2", "t1-jcop", 1, 2, 186},
                                           RateCase{"df18_f372_d8", "t1-df18", 1, 8, 31},
                                           RateCase{"esteid_f512_d8", "dual-esteid", 9, 4, 64},
                                           RateCase{"default_rate", "t1-jcop", 1, 1, 372}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallix_integration
