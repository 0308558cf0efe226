// A PIN entered on the simulated terminal's keypad into a VERIFY that the simulated card checks,
// on a T=0 and on a T=1 card, end to end: the application's standard power and protocol
// requests, then IOCTL_VENDOR_KEYPAD_3F through the library to the card-bound transaction, the
// terminal's PIN step, the card's retry counter. The virtual clock runs the key presses and the
// entry time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim/terminal.h"
#include "support/sim_reader.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

// VERIFY of PIN reference 0x80 with an 8-byte field: 08 is also the number of filler bytes.
const Bytes kVerify = {0x00, 0x20, 0x00, 0x80, 0x08};

struct PinCase {
    const char* name;
    bool t1;
};

std::shared_ptr<sim::ProtocolCard> CardFor(const PinCase& c)
{
    if (c.t1) return std::make_shared<sim::T1Card>();
    return std::make_shared<sim::T0Card>();
}

class PinEntry : public testing::TestWithParam<PinCase> {
protected:
    PinEntry() : reader_(CardFor(GetParam()), {}, VendorCallbacks())
    {
        EXPECT_EQ(reader_.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
        const ULONG protocol = GetParam().t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        const RequestResult selected = reader_.SetProtocol(protocol);
        EXPECT_EQ(selected.status, STATUS_SUCCESS);
        EXPECT_EQ(tallix_test::ResultUlong(selected), protocol);
    }

    // The request an application sends: the row (0x86 digits, 0x87 format 2 block), the
    // parameter byte, the VERIFY. The output can take the command behind its header on T=1.
    RequestResult EnterPin(UCHAR row = 0x86)
    {
        return reader_.Send(IOCTL_VENDOR_KEYPAD_3F, Join({row, 0x00, static_cast<UCHAR>(kVerify.size())}, kVerify), 32);
    }

    // Whether any bulk transfer, in either direction, carried the PIN as the card receives it.
    bool PinCrossedTheWire(const Bytes& pin = {'1', '2', '3', '4'}) const
    {
        for (const usbbus::TraceEntry& entry : reader_.Trace()) {
            if (std::search(entry.bytes.begin(), entry.bytes.end(), pin.begin(), pin.end()) != entry.bytes.end()) {
                return true;
            }
        }
        return false;
    }

    sim::Terminal& Terminal() { return reader_.Terminal(); }
    sim::ProtocolCard& Card() { return reader_.Card(); }

    tallix_test::SimReader reader_;
};

TEST_P(PinEntry, RightPinIsVerified)
{
    Terminal().ScriptPin("1234");
    const RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_SUCCESS) << NtStatusName(result.status);
    EXPECT_EQ(result.output, (Bytes{0x90, 0x00}));
    EXPECT_TRUE(Card().App().PinVerified());
    EXPECT_EQ(Card().App().PinTriesLeft(), 3);
    EXPECT_FALSE(Terminal().PinStepOpen()) << "the step was closed";
    EXPECT_FALSE(PinCrossedTheWire()) << "the PIN goes from the keypad to the card, never to the host";
}

TEST_P(PinEntry, RightPinAsAFormat2Block)
{
    Terminal().ScriptPin("1234");
    const RequestResult result = EnterPin(0x87);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x90, 0x00}));
    EXPECT_TRUE(Card().App().PinVerified());
    EXPECT_FALSE(PinCrossedTheWire({0x24, 0x12, 0x34})) << "the PIN block goes from the keypad to the card only";
}

TEST_P(PinEntry, WrongPinCountsDown)
{
    Terminal().ScriptPin("9999");
    RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x63, 0xC2}));
    Terminal().ScriptPin("4321");
    result = EnterPin();
    EXPECT_EQ(result.output, (Bytes{0x63, 0xC1}));
    EXPECT_EQ(Card().App().PinTriesLeft(), 1);
    EXPECT_FALSE(Card().App().PinVerified());

    Terminal().ScriptPin("1234");
    result = EnterPin();
    EXPECT_EQ(result.output, (Bytes{0x90, 0x00})) << "the right PIN still works, and resets the counter";
    EXPECT_EQ(Card().App().PinTriesLeft(), 3);
}

TEST_P(PinEntry, CancelOnTheKeypadSendsNothingToTheCard)
{
    Terminal().ScriptKeys({{100, '1'}, {100, '2'}, {100, sim::kKeyCancel}});
    const size_t commandsBefore = Card().App().CommandsSeen().size();
    const RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x64, 0x01}));
    EXPECT_EQ(Card().App().CommandsSeen().size(), commandsBefore);
    EXPECT_EQ(Card().App().PinTriesLeft(), 3);
    EXPECT_FALSE(Terminal().PinStepOpen());
}

// Nobody presses a key: the terminal gives up after its 4 s entry time-out, which the driver
// waits out across one transport time-out of its read.
TEST_P(PinEntry, EntryTimeOutOnTheKeypad)
{
    const LONGLONG start = reader_.Elapsed();
    const RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, (Bytes{0x64, 0x00}));
    EXPECT_GE(reader_.Elapsed() - start, 4000);
    EXPECT_LT(reader_.Elapsed() - start, 5000);
    EXPECT_EQ(Card().App().PinTriesLeft(), 3);
}

TEST_P(PinEntry, CardRemovedDuringTheStep)
{
    Terminal().ScriptPin("1234");
    Terminal().RemoveCardAfter(200 * ntos::kTicksPerMillisecond);  // while the keys are pressed
    const RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_NO_MEDIA) << NtStatusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_FALSE(Terminal().PinStepOpen());
    EXPECT_FALSE(Card().App().PinVerified());
}

// The card takes its time over the VERIFY and is pulled out meanwhile.
TEST_P(PinEntry, CardRemovedWhileItWorks)
{
    Card().SetWorkMicros(0x20, 300000);
    Terminal().ScriptPin("1234", 10);
    Terminal().RemoveCardAfter(150 * ntos::kTicksPerMillisecond);
    const RequestResult result = EnterPin();
    EXPECT_EQ(result.status, STATUS_NO_MEDIA) << NtStatusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_FALSE(Terminal().PinStepOpen());
}

INSTANTIATE_TEST_SUITE_P(Cards, PinEntry, testing::Values(PinCase{"T0", false}, PinCase{"T1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendor_test
