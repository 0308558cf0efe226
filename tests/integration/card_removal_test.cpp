// The card taken out while the driver collects its answer: the request ends at once with the
// card's absence (seen by the poll or reported by the terminal), nothing is left behind, and a
// card put in afterwards works from a fresh power-on. For the answer-to-reset, a T=1 block and a
// T=0 answer.
#include <gtest/gtest.h>

#include <string>

#include "integration/sim_rig.h"

namespace tallix_integration {
namespace {

enum class Removal {
    InAnswer,          // the terminal's fault: the card goes after sending some bytes of its answer
    AfterDelay,        // the card goes at a time within the answer
    AfterDelayPolled,  // ... and the poll marks it absent at that moment
    Swapped,           // the card goes and another one comes in before the host looks again
};

enum class Operation { PowerOn, T1ReadBinary, T0ReadBinary };

struct RemovalCase {
    const char* name;
    Operation operation;
    Removal removal;
    uint32_t value;  // bytes of the answer sent, or milliseconds after the operation began
    NTSTATUS expected;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

sim::CardSettings CardFor(Operation operation)
{
    return operation == Operation::T0ReadBinary ? sim::T0Card::Defaults() : sim::T1Card::Defaults();
}

ULONG ProtocolFor(Operation operation)
{
    return operation == Operation::T0ReadBinary ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

class CardRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(CardRemoval, TheRequestEndsAtOnceAndALaterCardWorks)
{
    const RemovalCase& c = GetParam();
    SimReader reader(CardFor(c.operation));
    SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
    const ULONG protocol = ProtocolFor(c.operation);
    if (c.operation != Operation::PowerOn) {
        StartSession(reader, protocol | SCARD_PROTOCOL_DEFAULT);
        ASSERT_EQ(reader.Transmit(protocol, kSelectEf0101).status, STATUS_SUCCESS);
    }
    const ULONG timeoutBefore = reader.Reader()->ReadTimeout;

    ntos::TimerId markAbsent = 0;
    ntos::TimerId insertOther = 0;
    const LONGLONG delay = static_cast<LONGLONG>(c.value) * ntos::kTicksPerMillisecond;
    switch (c.removal) {
    case Removal::InAnswer:
        reader.Terminal().ArmFault({.kind = sim::FaultKind::RemoveCardInAnswer, .value = c.value});
        break;
    case Removal::AfterDelayPolled:
        markAbsent = ntos::ScheduleTimerAfter(
            delay, [smartcard] { smartcard->ReaderCapabilities.CurrentState = SCARD_ABSENT; }, "poll marks absent");
        reader.Terminal().RemoveCardAfter(delay);
        break;
    case Removal::AfterDelay:
        reader.Terminal().RemoveCardAfter(delay);
        break;
    case Removal::Swapped: {
        reader.Terminal().RemoveCardAfter(delay);
        sim::Terminal* terminal = &reader.Terminal();
        // At the same instant, after the removal: no request of the receive falls between them.
        insertOther = ntos::ScheduleTimerAfter(
            delay, [terminal] { terminal->InsertCard(std::make_shared<sim::T1Card>()); },
            "other card in");
        break;
    }
    }

    const LONGLONG start = reader.Elapsed();
    NTSTATUS status;
    if (c.operation == Operation::PowerOn) {
        const tallix_test::RequestResult power = reader.Power(SCARD_COLD_RESET);
        status = power.status;
        EXPECT_TRUE(power.output.empty()) << "a cut answer-to-reset was delivered";
        EXPECT_EQ(smartcard->CardCapabilities.ATR.Length, 0u);
        EXPECT_FALSE(reader.Reader()->AtrMode);
    } else {
        const TransmitResult read = reader.Transmit(protocol, kReadBinary256);
        status = read.status;
        EXPECT_TRUE(read.answer.empty());
        EXPECT_EQ(reader.Reader()->ReadTimeout, timeoutBefore);
    }
    const LONGLONG took = reader.Elapsed() - start;
    EXPECT_EQ(status, c.expected) << NtStatusName(status);
    // The request ends when the card goes, not at the deadline of the wait.
    EXPECT_LT(took, static_cast<LONGLONG>(c.value) + 100);
    if (markAbsent != 0) ntos::CancelTimer(markAbsent);
    if (insertOther != 0) ntos::CancelTimer(insertOther);

    // A card put in afterwards starts over from its power-on, whatever the library held. The
    // polls see the slot empty, then the new card (a swap within one poll goes unseen).
    if (c.removal != Removal::Swapped) {
        const auto updateState = DRIVER_ROUTINE(reader.Symbols(), CardUpdateState);
        ASSERT_EQ(updateState(smartcard), STATUS_SUCCESS);
        ASSERT_EQ(smartcard->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_ABSENT));
        reader.Terminal().InsertCard(std::make_shared<sim::ProtocolCard>(CardFor(c.operation)));
        ASSERT_EQ(updateState(smartcard), STATUS_SUCCESS);
        ASSERT_EQ(smartcard->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_PRESENT));
    }
    const ULONG nextProtocol = c.removal == Removal::Swapped ? SCARD_PROTOCOL_T1 : protocol;
    StartSession(reader, nextProtocol | SCARD_PROTOCOL_DEFAULT);
    ASSERT_EQ(reader.Transmit(nextProtocol, kSelectEf0101).status, STATUS_SUCCESS);
    const TransmitResult read = reader.Transmit(nextProtocol, kReadBinary256);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 256)));
}

INSTANTIATE_TEST_SUITE_P(
    MidAnswer, CardRemoval,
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
                                  STATUS_MEDIA_CHANGED},
                      RemovalCase{"t0_answer_cut_after_the_procedure_byte", Operation::T0ReadBinary, Removal::InAnswer,
                                  1, STATUS_NO_MEDIA},
                      RemovalCase{"t0_answer_cut_in_the_data", Operation::T0ReadBinary, Removal::InAnswer, 100,
                                  STATUS_NO_MEDIA},
                      RemovalCase{"t0_card_gone_at_30ms_poll_saw_it", Operation::T0ReadBinary,
                                  Removal::AfterDelayPolled, 30, STATUS_NO_MEDIA}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallix_integration
