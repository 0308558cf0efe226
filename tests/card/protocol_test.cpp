// Protocol selection on the scripted terminal: the application's set-protocol request through
// the library to CardSetProtocol, with the PTS request and the card's answer byte for byte, the
// fallback cold reset once, and what the reader is left with.
#include <gtest/gtest.h>

#include "card_rig.h"
#include "sim/atr.h"

namespace card_test {
namespace {

const Bytes kEsteid = sim::AtrPresetBytes("dual-esteid");  // T=0 and T=1, TA1 94 (F 512, D 8)
const Bytes kBeid = sim::AtrPresetBytes("t0-beid");        // T=0 only, TA1 13 (F 372, D 4)

enum class Start { Negotiable, SpecificT1 };

struct ProtocolCase {
    const char* name;
    Bytes atr;
    Start start;
    ULONG mask;
    std::string wire;
    NTSTATUS status;
    ULONG selected;      // the result value, and Protocol.Selected afterwards
    UCHAR fl, dl;        // the indices in force afterwards
    ULONG readTimeout;   // on success
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

Bytes PtsBytes(UCHAR pts0, UCHAR pts1) { return {0xFF, pts0, pts1, static_cast<UCHAR>(0xFF ^ pts0 ^ pts1)}; }

// A cold reset from the fallback: power off, power on, the answer-to-reset, the guard time.
// (For the dual card: its initial waiting time is WI 10 x 960 x Fi 512 cycles.)
std::string ColdReset(const Bytes& atr) { return "> 1F 87 | < F1 90\n" + PowerOn(atr) + AfterReset(10 * 960 * 512); }

std::vector<ProtocolCase> ProtocolCases()
{
    const Bytes optimalT1 = PtsBytes(0x11, 0x94);
    const Bytes defaultT1 = PtsBytes(0x11, 0x11);
    const ULONG both = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    return {
        {"AlreadySpecificWithAnAcceptedProtocol", kT1Atr, Start::SpecificT1, both, "", STATUS_SUCCESS,
         SCARD_PROTOCOL_T1, 1, 1, 1597},
        // T=1 is preferred; the library proposed F 512 D 8 for TA1 94: FF 11 94 7A.
        {"BothOnADualCardAgreed", kEsteid, Start::Negotiable, both,
         ToCard(optimalT1) + FromCard(optimalT1) + FullTimingT1(), STATUS_SUCCESS, SCARD_PROTOCOL_T1, 9, 4, 1597},
        {"T0AtTheDefaultSpeed", kBeid, Start::Negotiable, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_DEFAULT,
         ToCard(PtsBytes(0x10, 0x11)) + FromCard(PtsBytes(0x10, 0x11)) + FullTimingT0(), STATUS_SUCCESS,
         SCARD_PROTOCOL_T0, 1, 1, 997},
        {"T1OnACardWithoutIt", kBeid, Start::Negotiable, SCARD_PROTOCOL_T1, "", STATUS_INVALID_DEVICE_REQUEST, 0, 1, 1,
         0},
        {"RawIsNoProtocolToNegotiate", kEsteid, Start::Negotiable, SCARD_PROTOCOL_RAW, "", STATUS_INVALID_DEVICE_REQUEST,
         0, 1, 1, 0},
        // An answer other than the echo: the protocol holds at the speed in force, and the
        // terminal still gets that protocol's waiting times.
        {"TheCardAnswersTheDefaultSpeed", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1,
         ToCard(optimalT1) + FromCard(defaultT1) + FullTimingT1(), STATUS_SUCCESS, SCARD_PROTOCOL_T1, 1, 1, 1597},
        // The terminal cannot pass the optimal request on: one cold reset, then the default one.
        {"RefusedTwiceWithOneResetBetween", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1,
         ToCard(optimalT1, 0xA5) + ColdReset(kEsteid) + ToCard(defaultT1, 0xA5), STATUS_UNSUCCESSFUL, 0, 1, 1, 0},
        {"RefusedThenAgreedAtTheDefaultSpeed", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1,
         ToCard(optimalT1, 0xA5) + ColdReset(kEsteid) + ToCard(defaultT1) + FromCard(defaultT1) + FullTimingT1(),
         STATUS_SUCCESS, SCARD_PROTOCOL_T1, 1, 1, 1597},
        // A default request has no fallback.
        {"DefaultRequestRefused", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_DEFAULT,
         ToCard(defaultT1, 0xA4), STATUS_IO_TIMEOUT, 0, 1, 1, 0},
        {"TheFallbackResetFails", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1,
         ToCard(optimalT1, 0xA5) + "> 1F 87 | < F1 90\n> 1F 83 02 20 | < F1 A1\n> 1F 87 | < F1 A1\n",
         STATUS_DEVICE_PROTOCOL_ERROR, 0, 1, 1, 0},
        // No answer within the work waiting time of the answer-to-reset (1372 ms at Fi 512).
        {"NoAnswer", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1, ToCard(optimalT1) + NothingYet(4, 700) + NothingYet(4, 700),
         STATUS_IO_TIMEOUT, 0, 1, 1, 0},
        {"CardGoneBeforeItAnswered", kEsteid, Start::Negotiable, SCARD_PROTOCOL_T1, ToCard(optimalT1) + "> 1F 04 | < F1 A1\n",
         STATUS_NO_MEDIA, 0, 1, 1, 0},
    };
}

class ProtocolSelection : public testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolSelection, FramesOnTheWireAndTheReaderAfterwards)
{
    const ProtocolCase& c = GetParam();
    ScriptedReader reader(c.wire);
    if (c.start == Start::Negotiable) {
        PrepareNegotiableCard(reader, c.atr);
    } else {
        PrepareCard(reader, c.atr, SCARD_PROTOCOL_T1);
    }
    SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
    const ULONG stateBefore = smartcard->ReaderCapabilities.CurrentState;

    const RequestResult result = reader.SetProtocol(c.mask);
    EXPECT_EQ(result.status, c.status) << NtStatusName(result.status);
    EXPECT_EQ(smartcard->CardCapabilities.Protocol.Selected, c.selected);
    EXPECT_EQ(smartcard->CardCapabilities.Fl, c.fl);
    EXPECT_EQ(smartcard->CardCapabilities.Dl, c.dl);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(result.information, sizeof(ULONG));
        EXPECT_EQ(ResultUlong(result), c.selected);
        EXPECT_EQ(smartcard->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_SPECIFIC));
        EXPECT_EQ(reader.Reader()->ReadTimeout, c.readTimeout);
    } else {
        EXPECT_EQ(result.information, 0u);
        // A failure leaves the state as the attempt found it (the fallback's reset renews it).
        if (c.wire.find("1F 83") == std::string::npos) {
            EXPECT_EQ(smartcard->ReaderCapabilities.CurrentState, stateBefore);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, ProtocolSelection, testing::ValuesIn(ProtocolCases()),
                         [](const testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

TEST(ProtocolSelectionFailure, ClearsAProtocolSelectedBefore)
{
    // A T=1 card already negotiated; the application now asks for T=0, which it does not offer.
    ScriptedReader reader("");
    PrepareCard(reader, kT1Atr, SCARD_PROTOCOL_T1);
    EXPECT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_SPECIFIC));
}

// The vendor code that sets a new bit rate reaches the callback with the vendor request's own
// buffer; one without room for the 4-byte result is refused before anything is sent or changed.
// VendorSetsT1 stands in the vendor slot and calls the driver's protocol callback.
PREADER_FUNCTION driversSetProtocol = nullptr;

NTSTATUS NTAPI VendorSetsT1(PSMARTCARD_EXTENSION smartcard)
{
    smartcard->MinorIoControlCode = SCARD_PROTOCOL_T1;
    return driversSetProtocol(smartcard);
}

TEST(ProtocolSelectionReplyBuffer, TooShortForTheResultIsRefusedUntouched)
{
    ScriptedReader reader("");
    PrepareNegotiableCard(reader, kEsteid);
    driversSetProtocol = reader.Smartcard()->ReaderFunction[RDF_SET_PROTOCOL];
    ASSERT_NE(driversSetProtocol, nullptr);
    reader.Smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = VendorSetsT1;
    const RequestResult result = reader.Send(SCARD_CTL_CODE(0x904), {}, 3);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_NEGOTIABLE));
    EXPECT_TRUE(FramesSent(reader).empty());
}

}  // namespace
}  // namespace card_test
