// Card power-on of every simulated card through the power request: the answer-to-reset arrives
// at the card's real byte timing, the receive ends when the answer is whole, the requester and
// the library get it byte for byte, and the terminal's timing follows what the library made of it.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

class AtrPowerOn : public ::testing::TestWithParam<sim::AtrPreset> {};

TEST_P(AtrPowerOn, DeliversThePresetByteForByteAndTheLibraryAcceptsIt)
{
    const sim::AtrPreset& preset = GetParam();
    const sim::AtrInfo info = sim::ParseAtr(preset.atr);
    ASSERT_TRUE(info.valid) << preset.name;

    SimReader reader(sim::CardFromPreset(preset.name));
    const LONGLONG start = reader.Elapsed();
    const tallix_test::RequestResult power = reader.Power(SCARD_COLD_RESET);
    const LONGLONG took = reader.Elapsed() - start;
    EXPECT_EQ(power.status, STATUS_SUCCESS);
    EXPECT_EQ(power.output, preset.atr) << "the reader link lost or added answer-to-reset bytes";
    const SCARD_CARD_CAPABILITIES& caps = reader.Smartcard()->CardCapabilities;
    EXPECT_EQ(std::vector<uint8_t>(caps.ATR.Buffer, caps.ATR.Buffer + caps.ATR.Length), preset.atr);
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u) << "bytes past the answer stayed behind";
    EXPECT_FALSE(reader.Reader()->AtrMode);
    EXPECT_EQ(reader.Terminal().RateMismatches(), 0u);
    // The receive stops at the first empty poll after a whole answer, however short.
    EXPECT_LT(took, RDR_TIMEOUT_RESPONSE) << "the answer's end was not recognised";

    ULONG offered = 0;
    if (info.protocols & 1u) offered |= SCARD_PROTOCOL_T0;
    if (info.protocols & 2u) offered |= SCARD_PROTOCOL_T1;
    EXPECT_EQ(caps.Protocol.Supported, offered);
    const ULONG state = reader.State();
    EXPECT_GE(state, static_cast<ULONG>(SCARD_NEGOTIABLE));
    if (info.protocols & 2u) {
        EXPECT_EQ(caps.T1.IFSC, info.ifsc);
        EXPECT_EQ(caps.T1.BWI, info.bwi);
        EXPECT_EQ(caps.T1.EDC & SCARD_T1_EDC_CRC, info.crc ? SCARD_T1_EDC_CRC : 0);
    }
    // A card the library put into the specific mode gets its protocol's full timing at once; a
    // negotiable one only the guard time, until its protocol is selected.
    if (state == SCARD_SPECIFIC) {
        EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), 372u);
        EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_GUARD_TIME), 14u + (info.extraGuardTime == 255 ? 0 : info.extraGuardTime));
        EXPECT_EQ(reader.Reader()->ReadTimeout, DRIVER_ROUTINE(reader.Symbols(), CardProtocolReadTimeout)(reader.Smartcard()));
    } else {
        EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_GUARD_TIME), 13u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPreset, AtrPowerOn, ::testing::ValuesIn(sim::AtrPresets()),
                         [](const ::testing::TestParamInfo<sim::AtrPreset>& info) { return TestName(info.param.name); });

}  // namespace
}  // namespace tallix_integration
