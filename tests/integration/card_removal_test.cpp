// The card taken out while the reader link collects its answer: the receive ends at once with the
// card's absence (seen by the poll or reported by the terminal), nothing is left behind, and a
// card put in afterwards works from a fresh power-on.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"
#include "sim/atr.h"

namespace tallix_integration {
namespace {

const std::vector<uint8_t> kSelectEf0101 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<uint8_t> kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};

enum class Removal {
    InAnswer,          // the terminal's fault: the card goes after sending some bytes of its answer
    AfterDelay,        // the card goes at a time within the answer
    AfterDelayPolled,  // ... and the poll marks it absent at that moment
    Swapped,           // the card goes and another one comes in before the host looks again
};

enum class Operation { PowerOn, T1ReadBinary };

struct RemovalCase {
    const char* name;
    Operation operation;
    Removal removal;
    uint32_t value;  // bytes of the answer sent, or milliseconds after the operation began
    NTSTATUS expected;
};

class CardRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(CardRemoval, TheReceiveEndsAtOnceAndALaterCardWorks)
{
    const RemovalCase& c = GetParam();
    SimSlot slot(sim::T1Card::Defaults());
    ASSERT_TRUE(slot.Ready());
    SMARTCARD_EXTENSION* smartcard = slot.Smartcard();
    READER_EXTENSION* reader = slot.Reader();
    if (c.operation == Operation::T1ReadBinary) {
        ASSERT_EQ(slot.PowerOn(), STATUS_SUCCESS);
        ASSERT_EQ(slot.SelectT1(), STATUS_SUCCESS);
        ASSERT_EQ(TransmitT1(smartcard, kSelectEf0101).status, STATUS_SUCCESS);
    }
    const ULONG timeoutBefore = reader->ReadTimeout;

    ntos::TimerId markAbsent = 0;
    ntos::TimerId insertOther = 0;
    const LONGLONG delay = static_cast<LONGLONG>(c.value) * ntos::kTicksPerMillisecond;
    switch (c.removal) {
    case Removal::InAnswer:
        slot.Terminal().ArmFault({.kind = sim::FaultKind::RemoveCardInAnswer, .value = c.value});
        break;
    case Removal::AfterDelayPolled:
        markAbsent = ntos::ScheduleTimerAfter(
            delay, [smartcard] { smartcard->ReaderCapabilities.CurrentState = SCARD_ABSENT; }, "poll marks absent");
        slot.Terminal().RemoveCardAfter(delay);
        break;
    case Removal::AfterDelay:
        slot.Terminal().RemoveCardAfter(delay);
        break;
    case Removal::Swapped: {
        slot.Terminal().RemoveCardAfter(delay);
        sim::Terminal* terminal = &slot.Terminal();
        insertOther = ntos::ScheduleTimerAfter(
            delay + ntos::kTicksPerMillisecond / 2,
            [terminal] { terminal->InsertCard(std::make_shared<sim::T1Card>()); }, "other card in");
        break;
    }
    }

    const LONGLONG start = tallix_integration::SimSlot::Elapsed();
    NTSTATUS status;
    if (c.operation == Operation::PowerOn) {
        std::vector<uint8_t> atr;
        status = slot.PowerOn(&atr);
        EXPECT_TRUE(atr.empty()) << "a cut answer-to-reset was delivered";
        EXPECT_FALSE(reader->AtrMode);
    } else {
        T1Result result = TransmitT1(smartcard, kReadBinary256);
        status = result.status;
        EXPECT_TRUE(result.answer.empty());
        EXPECT_EQ(reader->ReadTimeout, timeoutBefore);
    }
    const LONGLONG took = tallix_integration::SimSlot::Elapsed() - start;
    EXPECT_EQ(status, c.expected) << "0x" << std::hex << static_cast<ULONG>(status);
    // The receive ends when the card goes, not at the deadline of the wait.
    EXPECT_LT(took, static_cast<LONGLONG>(c.value) + 100);
    if (markAbsent != 0) ntos::CancelTimer(markAbsent);
    if (insertOther != 0) ntos::CancelTimer(insertOther);

    // A card put in afterwards starts over from its power-on, whatever the library held.
    if (c.removal != Removal::Swapped) slot.Terminal().InsertCard(std::make_shared<sim::T1Card>());
    smartcard->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    ASSERT_EQ(slot.PowerOn(), STATUS_SUCCESS);
    ASSERT_EQ(slot.SelectT1(), STATUS_SUCCESS);
    ASSERT_EQ(TransmitT1(smartcard, kSelectEf0101).status, STATUS_SUCCESS);
    T1Result read = TransmitT1(smartcard, kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
}

INSTANTIATE_TEST_SUITE_P(
    MidReceive, CardRemoval,
    ::testing::Values(RemovalCase{"atr_cut_after_3_bytes", Operation::PowerOn, Removal::InAnswer, 3, STATUS_NO_MEDIA},
                      RemovalCase{"atr_cut_after_7_bytes", Operation::PowerOn, Removal::InAnswer, 7, STATUS_NO_MEDIA},
                      RemovalCase{"t1_answer_cut_in_prologue", Operation::T1ReadBinary, Removal::InAnswer, 2,
                                  STATUS_NO_MEDIA},
                      RemovalCase{"t1_answer_cut_in_information", Operation::T1ReadBinary, Removal::InAnswer, 100,
                                  STATUS_NO_MEDIA},
                      RemovalCase{"t1_card_gone_at_50ms", Operation::T1ReadBinary, Removal::AfterDelay, 50,
                                  STATUS_NO_MEDIA},
                      RemovalCase{"t1_card_gone_at_50ms_poll_saw_it", Operation::T1ReadBinary,
                                  Removal::AfterDelayPolled, 50, STATUS_NO_MEDIA},
                      RemovalCase{"t1_card_swapped_at_50ms", Operation::T1ReadBinary, Removal::Swapped, 50,
                                  STATUS_MEDIA_CHANGED}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallix_integration
