// Card power-on of every simulated card through the reader link: the answer-to-reset arrives at
// the card's real byte timing, the receive ends when the answer is whole, and the library accepts
// what was delivered.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"
#include "sim/atr.h"

namespace tallix_integration {
namespace {

class AtrPowerOn : public ::testing::TestWithParam<sim::AtrPreset> {};

TEST_P(AtrPowerOn, DeliversThePresetByteForByteAndTheLibraryAcceptsIt)
{
    const sim::AtrPreset& preset = GetParam();
    const sim::AtrInfo info = sim::ParseAtr(preset.atr);
    ASSERT_TRUE(info.valid) << preset.name;

    SimSlot slot(sim::CardFromPreset(preset.name));
    ASSERT_TRUE(slot.Ready());
    const LONGLONG start = tallix_integration::SimSlot::Elapsed();
    std::vector<uint8_t> atr;
    EXPECT_EQ(slot.PowerOn(&atr), STATUS_SUCCESS);
    const LONGLONG took = tallix_integration::SimSlot::Elapsed() - start;

    EXPECT_EQ(atr, preset.atr) << "the reader link lost or added answer-to-reset bytes";
    EXPECT_EQ(slot.Reader()->ResidualCount, 0u) << "bytes past the answer stayed behind";
    EXPECT_FALSE(slot.Reader()->AtrMode);
    EXPECT_EQ(slot.Terminal().RateMismatches(), 0u);

    // The receive stops at the first empty poll after a whole answer; only an answer of 4 bytes
    // or fewer waits for the data phase's deadline.
    if (preset.atr.size() > 4) {
        EXPECT_LT(took, RDR_TIMEOUT_RESPONSE) << "the answer's end was not recognised";
    } else {
        EXPECT_GE(took, RDR_TIMEOUT_RESPONSE);
    }

    const SCARD_CARD_CAPABILITIES& caps = slot.Smartcard()->CardCapabilities;
    ULONG offered = 0;
    if (info.protocols & 1u) offered |= SCARD_PROTOCOL_T0;
    if (info.protocols & 2u) offered |= SCARD_PROTOCOL_T1;
    EXPECT_EQ(caps.Protocol.Supported, offered);
    EXPECT_GE(slot.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_NEGOTIABLE));
    if (info.protocols & 2u) {
        EXPECT_EQ(caps.T1.IFSC, info.ifsc);
        EXPECT_EQ(caps.T1.BWI, info.bwi);
        EXPECT_EQ(caps.T1.EDC & SCARD_T1_EDC_CRC, info.crc ? SCARD_T1_EDC_CRC : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPreset, AtrPowerOn, ::testing::ValuesIn(sim::AtrPresets()),
                         [](const ::testing::TestParamInfo<sim::AtrPreset>& info) {
                             std::string name;
                             for (char c : info.param.name) name += (c == '-') ? '_' : c;
                             return name;
                         });

}  // namespace
}  // namespace tallix_integration
