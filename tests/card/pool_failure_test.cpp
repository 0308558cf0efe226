// Every request of the card services with every pool allocation of the reader link beneath it
// failing in turn: the request fails, no block of the driver's is left, and the run without a
// failure succeeds.
#include <gtest/gtest.h>

#include "card_rig.h"
#include "sim/atr.h"
#include "support/pool_failures.h"

namespace card_test {
namespace {

const Bytes kEsteid = sim::AtrPresetBytes("dual-esteid");

enum class Card { Present, Negotiable, T0, T1 };

// A reader over a run's scripted device, which it keeps at hand.
class PoolFailureReader : public LibraryReader {
public:
    PoolFailureReader(std::shared_ptr<usbbus::ScriptedDevice> device, Options options)
        : LibraryReader(device, CardServices(), options), device_(std::move(device))
    {
    }
    bool AllFramesSent() const { return device_->Finished(); }

private:
    std::shared_ptr<usbbus::ScriptedDevice> device_;
};

tallix_test::PoolFailureRig ReaderWith(Card card)
{
    return [card](std::shared_ptr<usbbus::ScriptedDevice> device,
                  tallix_test::ReaderOnUsb::Options options) -> std::shared_ptr<tallix_test::ReaderOnUsb> {
        auto reader = std::make_shared<PoolFailureReader>(std::move(device), options);
        switch (card) {
        case Card::Present: reader->Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT; break;
        case Card::Negotiable: PrepareNegotiableCard(*reader, kEsteid); break;
        case Card::T0: PrepareCard(*reader, kT0Atr, SCARD_PROTOCOL_T0); break;
        case Card::T1:
            PrepareCard(*reader, kT1Atr, SCARD_PROTOCOL_T1);
            SuppressIfsRequest(*reader);
            break;
        }
        return reader;
    };
}

PoolFailureReader& AsLibrary(tallix_test::ReaderOnUsb& rig) { return static_cast<PoolFailureReader&>(rig); }

// The timing registers are written after a reset and after a protocol selection without their
// status being consulted, so a failure there leaves the request successful; it shows as the
// register frames that were never sent.
NTSTATUS WithEveryFrameSent(tallix_test::ReaderOnUsb& rig, NTSTATUS status)
{
    return NT_SUCCESS(status) && !AsLibrary(rig).AllFramesSent() ? STATUS_UNSUCCESSFUL : status;
}

TEST(CardPoolFailure, ColdReset)
{
    tallix_test::ForEachPoolFailure("> 1F 87 | < F1 90\n" + PowerOn(kEsteid) + AfterReset(10 * 960 * 512),
                                    ReaderWith(Card::Present), [](tallix_test::ReaderOnUsb& rig) {
                                        return WithEveryFrameSent(rig, AsLibrary(rig).Power(SCARD_COLD_RESET).status);
                                    });
}

TEST(CardPoolFailure, WarmReset)
{
    tallix_test::ForEachPoolFailure(PowerOn(kT1Atr) + FullTimingT1(), ReaderWith(Card::T1),
                                    [](tallix_test::ReaderOnUsb& rig) {
                                        return WithEveryFrameSent(rig, AsLibrary(rig).Power(SCARD_WARM_RESET).status);
                                    });
}

TEST(CardPoolFailure, PowerDown)
{
    tallix_test::ForEachPoolFailure("> 1F 87 | < F1 90\n", ReaderWith(Card::T1), [](tallix_test::ReaderOnUsb& rig) {
        return AsLibrary(rig).Power(SCARD_POWER_DOWN).status;
    });
}

TEST(CardPoolFailure, ProtocolSelection)
{
    const Bytes pts = {0xFF, 0x11, 0x94, 0x7A};
    tallix_test::ForEachPoolFailure(ToCard(pts) + FromCard(pts) + FullTimingT1(), ReaderWith(Card::Negotiable),
                                    [](tallix_test::ReaderOnUsb& rig) {
                                        return WithEveryFrameSent(rig, AsLibrary(rig).SetProtocol(SCARD_PROTOCOL_T1).status);
                                    });
}

TEST(CardPoolFailure, T0Exchange)
{
    tallix_test::ForEachPoolFailure(ToCard({0x00, 0xB0, 0x00, 0x00, 0x02}) + FromCard({0xB0}) +
                                        FromCard({0x11, 0x22, 0x90, 0x00}),
                                    ReaderWith(Card::T0), [](tallix_test::ReaderOnUsb& rig) {
                                        return AsLibrary(rig).Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x02}).status;
                                    });
}

TEST(CardPoolFailure, T1Exchange)
{
    const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    tallix_test::ForEachPoolFailure(ToCard(T1Block(0x00, select)) + CardBlock(T1Block(0x00, {0x90, 0x00})),
                                    ReaderWith(Card::T1), [select](tallix_test::ReaderOnUsb& rig) {
                                        return AsLibrary(rig).Transmit(SCARD_PROTOCOL_T1, select).status;
                                    });
}

TEST(CardPoolFailure, CardStatusRead)
{
    tallix_test::ForEachPoolFailure("> 1F 89 | < F1 01\n", ReaderWith(Card::Present), [](tallix_test::ReaderOnUsb& rig) {
        return DRIVER_ROUTINE(rig.Symbols(), CardUpdateState)(AsLibrary(rig).Smartcard());
    });
}

}  // namespace
}  // namespace card_test
