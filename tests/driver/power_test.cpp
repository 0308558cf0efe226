// Power management on the host machine: the driver's own device requests for a system sleep
// and wake, the terminal and card steps of each, the waiting tracking request at the return to
// full power, the requests the driver passes or answers, and how each finishes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"

namespace {

using namespace driver_test;

constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

POWER_STATE System(SYSTEM_POWER_STATE state)
{
    POWER_STATE power;
    power.SystemState = state;
    return power;
}

TEST(SystemQuery, IsAnsweredAtOnceInEveryState)
{
    StartedReader rig;
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPower, IRP_MN_QUERY_POWER, STATUS_UNSUCCESSFUL));
    const uint64_t fired = ntos::FaultsFired();
    for (SYSTEM_POWER_STATE state : {PowerSystemSleeping1, PowerSystemSleeping3, PowerSystemHibernate, PowerSystemShutdown,
                                     PowerSystemWorking}) {
        EXPECT_EQ(rig.terminal->SendSystemPower(IRP_MN_QUERY_POWER, state), STATUS_SUCCESS);
    }
    EXPECT_EQ(ntos::FaultsFired(), fired) << "the lower driver never saw one";
    ntos::ClearFaults();
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
}

TEST(Sleep, PowersTheCardDownDeactivatesTheTerminalAndEndsThePollingThread)
{
    StartedReader rig;
    ASSERT_EQ(rig.reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_GT(rig.CardState(), static_cast<ULONG>(SCARD_PRESENT));
    const size_t mark = FramesSent(rig.terminal).size();
    const uint64_t startNext = ntos::StartNextPowerIrpCalls();

    ASSERT_EQ(rig.terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    std::vector<std::string> frames = rig.FramesSince(mark);
    EXPECT_EQ(frames, (std::vector<std::string>{"1F 87", "1F 85"})) << "card power-off, then standby";
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_DOWN);
    EXPECT_EQ(rig.CardState(), static_cast<ULONG>(SCARD_PRESENT));
    EXPECT_EQ(rig.terminal->DevicePower(), PowerDeviceD3);
    EXPECT_FALSE(rig.simulator->Active());
    EXPECT_EQ(ReaderOf(rig.terminal)->PollThreadHandle, nullptr) << "ended, not only told to";
    // Once for each request at each of the two drivers: the system request and the device request
    // the driver made for it.
    EXPECT_EQ(ntos::StartNextPowerIrpCalls() - startNext, 4u);

    // Asleep: the next sleep request is answered at once, with no device request.
    const size_t asleep = FramesSent(rig.terminal).size();
    EXPECT_EQ(rig.terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->DevicePower(), PowerDeviceD3);
    rig.machine.Pause(2000);
    EXPECT_EQ(FramesSent(rig.terminal).size(), asleep) << "nothing polls a sleeping reader";
}

TEST(Sleep, WithoutACardSendsOnlyTheStandby)
{
    StartedReader rig("");
    const size_t mark = FramesSent(rig.terminal).size();
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping1), STATUS_SUCCESS);
    std::vector<std::string> frames = rig.FramesSince(mark);
    EXPECT_EQ(frames, std::vector<std::string>{"1F 85"});
}

TEST(Wake, WhileWorkingIsAnsweredAtOnce)
{
    StartedReader rig;
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPower, IRP_MN_SET_POWER, STATUS_UNSUCCESSFUL));
    const uint64_t fired = ntos::FaultsFired();
    EXPECT_EQ(rig.terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ntos::FaultsFired(), fired);
    ntos::ClearFaults();
}

TEST(Wake, ActivatesTheTerminalReadsTheCardAndStartsOnePollingThread)
{
    StartedReader rig;
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    const size_t mark = FramesSent(rig.terminal).size();
    const uint64_t startNext = ntos::StartNextPowerIrpCalls();
    ASSERT_EQ(rig.machine.Wake(), STATUS_SUCCESS);
    // Once for each request at each of the two drivers: the system request and the device D0
    // request the driver made for it.
    EXPECT_EQ(ntos::StartNextPowerIrpCalls() - startNext, 4u);
    std::vector<std::string> frames = FramesSent(rig.terminal);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(mark));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], "1F 84");
    EXPECT_EQ(frames[1], "1F 89");
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
    EXPECT_EQ(rig.terminal->DevicePower(), PowerDeviceD0);
    EXPECT_TRUE(rig.simulator->Active());
    EXPECT_NE(ReaderOf(rig.terminal)->PollThreadHandle, nullptr);
    // The card was powered down for the sleep: a power-up works as after any reset.
    EXPECT_EQ(rig.reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
}

// The tracking request that waits across a sleep, by what happened to the card meanwhile.
struct WakeCase {
    const char* name;
    bool cardBefore;
    bool cardAfter;
    ULONG tracking;          // IOCTL_SMARTCARD_IS_PRESENT or IOCTL_SMARTCARD_IS_ABSENT
    bool completesAtWake;
    ULONG stateAfterWake;
};

const WakeCase kWakeCases[] = {
    // A card that may have been changed is reported removed; the first poll reports it anew.
    {"CardKept", true, true, IOCTL_SMARTCARD_IS_ABSENT, true, SCARD_ABSENT},
    {"CardRemoved", true, false, IOCTL_SMARTCARD_IS_ABSENT, true, SCARD_ABSENT},
    {"CardInserted", false, true, IOCTL_SMARTCARD_IS_PRESENT, true, SCARD_PRESENT},
    {"NoCardBeforeOrAfter", false, false, IOCTL_SMARTCARD_IS_PRESENT, false, SCARD_ABSENT},
};

class WakeWithTracking : public testing::TestWithParam<WakeCase> {};

TEST_P(WakeWithTracking, AnswersTheWaitingRequestAsTheCardWent)
{
    const WakeCase& c = GetParam();
    StartedReader rig(c.cardBefore ? "t1-jcop" : "");
    Request tracking = c.tracking == IOCTL_SMARTCARD_IS_PRESENT ? rig.reader.WaitForPresent() : rig.reader.WaitForAbsent();
    rig.machine.Pause(1000);
    ASSERT_FALSE(tracking.Done());

    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    if (c.cardBefore && !c.cardAfter) rig.simulator->RemoveCard();
    if (!c.cardBefore && c.cardAfter) {
        rig.simulator->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t0-hist-14")));
    }
    ASSERT_EQ(rig.machine.Wake(), STATUS_SUCCESS);
    EXPECT_EQ(tracking.Done(), c.completesAtWake);
    EXPECT_EQ(rig.CardState(), c.stateAfterWake);
    if (c.completesAtWake) {
        EXPECT_EQ(tracking.Result().status, STATUS_SUCCESS);
        EXPECT_EQ(tracking.Result().information, 0u);
    }
    // The first poll of the new thread brings the state up to date.
    rig.machine.Pause(600);
    EXPECT_EQ(rig.CardState(), static_cast<ULONG>(c.cardAfter ? SCARD_PRESENT : SCARD_ABSENT));
    if (!c.completesAtWake) {
        EXPECT_FALSE(tracking.Done());
        EXPECT_TRUE(tracking.Cancel());
        EXPECT_EQ(tracking.Wait(), STATUS_CANCELLED);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, WakeWithTracking, testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRequests, ForD1AndD2ArePassedDownWithNoOtherEffect)
{
    StartedReader rig;
    const size_t mark = FramesSent(rig.terminal).size();
    for (DEVICE_POWER_STATE state : {PowerDeviceD1, PowerDeviceD2}) {
        EXPECT_EQ(rig.terminal->RequestDevicePower(IRP_MN_SET_POWER, state), STATUS_SUCCESS);
        EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
    }
    std::vector<std::string> frames = rig.FramesSince(mark);
    EXPECT_TRUE(frames.empty());
}

// Requests that fit no row of the driver's power table go down; like every other they give the
// remove lock back (the removal at the end would wait for it) and start the next power request.
TEST(OtherPowerRequests, AreForwardedAndStartTheNextOne)
{
    StartedReader rig;
    struct Sent {
        const char* name;
        std::function<NTSTATUS()> send;
        uint64_t startNext;  // 2: this driver's and the bus's; 1: answered here
    };
    const Sent requests[] = {
        {"device query", [&] { return rig.terminal->RequestDevicePower(IRP_MN_QUERY_POWER, PowerDeviceD3); }, 2},
        {"wait-wake", [&] { return rig.terminal->SendPower(IRP_MN_WAIT_WAKE, SystemPowerState, System(PowerSystemWorking)); },
         2},
        {"power sequence",
         [&] { return rig.terminal->SendPower(IRP_MN_POWER_SEQUENCE, SystemPowerState, System(PowerSystemWorking)); }, 2},
        {"unspecified system state",
         [&] { return rig.terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemUnspecified); }, 1},
    };
    for (const Sent& request : requests) {
        SCOPED_TRACE(request.name);
        const uint64_t before = ntos::StartNextPowerIrpCalls();
        (void)request.send();
        EXPECT_EQ(ntos::StartNextPowerIrpCalls() - before, request.startNext);
    }
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->Eject(), STATUS_SUCCESS) << "every hold of the remove lock came back";
}

// The lower driver fails the system request: the wake reports that failure and no device D0 is
// requested, but the system works again, so the reader wakes its terminal all the same.
TEST(Wake, ThatTheLowerDriverFailsRequestsNoD0ButWakesTheTerminal)
{
    StartedReader rig;
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ntos::FaultRule refusal = LowerFails(ntos::FaultPoint::LowerPower, IRP_MN_SET_POWER, STATUS_UNSUCCESSFUL);
    ntos::ArmFault(refusal);
    const uint64_t startNext = ntos::StartNextPowerIrpCalls();
    EXPECT_EQ(rig.machine.Wake(), STATUS_UNSUCCESSFUL);
    ntos::ClearFaults();
    EXPECT_EQ(ntos::StartNextPowerIrpCalls() - startNext, 2u) << "once at this driver and once at the bus: no D0";
    EXPECT_EQ(rig.terminal->DevicePower(), PowerDeviceD3);
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
    EXPECT_TRUE(rig.simulator->Active());
    EXPECT_NE(ReaderOf(rig.terminal)->PollThreadHandle, nullptr);

    // The next sleep asks for D3 again, and the next wake goes the whole way.
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_FALSE(rig.simulator->Active());
    ASSERT_EQ(rig.machine.Wake(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->DevicePower(), PowerDeviceD0);
    EXPECT_TRUE(rig.simulator->Active());
    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->Eject(), STATUS_SUCCESS);
}

// A wake whose activation fails, by the fault that makes it fail.
struct WakeFault {
    const char* name;
    std::function<void(StartedReader&)> arm;
    NTSTATUS wakeStatus;
    bool lasts;  // a terminal fault that stays until cleared: the reader stays in standby meanwhile
};

sim::TerminalFault TerminalFault(sim::FaultKind kind, unsigned count = 0, uint32_t value = 0)
{
    sim::TerminalFault fault;
    fault.kind = kind;
    fault.count = count;
    fault.value = value;
    return fault;
}

const WakeFault kWakeFaults[] = {
    {"TerminalStalls", [](StartedReader& rig) { rig.simulator->ArmFault(TerminalFault(sim::FaultKind::Stall)); },
     STATUS_SUCCESS, true},
    {"TerminalIsSlow",
     [](StartedReader& rig) {
         rig.simulator->ArmFault(TerminalFault(sim::FaultKind::SlowTransfers, 0, 3000 * kMs));
     },
     STATUS_SUCCESS, true},
    {"TerminalRefusesTheActivation",
     [](StartedReader& rig) {
         sim::TerminalFault refusal = TerminalFault(sim::FaultKind::RefuseFrame, 1);
         refusal.channel = 0x1F;
         refusal.code = 0x84;
         refusal.status = 0xA6;
         rig.simulator->ArmFault(refusal);
     },
     STATUS_SUCCESS, false},
    {"NoMemoryForTheActivation",
     [](StartedReader&) {
         ntos::FaultRule noBlock;
         noBlock.point = ntos::FaultPoint::PoolAllocation;
         noBlock.tag = kScs4;
         ntos::ArmFault(noBlock);
     },
     STATUS_SUCCESS, false},
    {"NoDevicePowerRequest",
     [](StartedReader&) {
         ntos::FaultRule noRequest;
         noRequest.point = ntos::FaultPoint::PoRequestPowerIrp;
         noRequest.status = STATUS_INSUFFICIENT_RESOURCES;
         ntos::ArmFault(noRequest);
     },
     STATUS_SUCCESS, false},
    {"LowerDriverFailsTheWake",
     [](StartedReader&) {
         ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPower, IRP_MN_SET_POWER, STATUS_UNSUCCESSFUL));
     },
     STATUS_UNSUCCESSFUL, false},
};

size_t StartFailures(Machine& machine)
{
    size_t count = 0;
    for (const tallix_host::LoggedEvent& event : machine.EventLog()) count += event.code == DRV_EVENT_START_FAILED ? 1 : 0;
    return count;
}

void PrintTo(const WakeFault& c, std::ostream* os) { *os << c.name; }

class FailedWake : public testing::TestWithParam<WakeFault> {};

// The polls of the open reader try the activation again: once the fault is gone the reader
// works, reports card changes, and the failure was logged once however often the tries failed.
TEST_P(FailedWake, IsRetriedByThePollsUntilTheTerminalAnswers)
{
    const WakeFault& c = GetParam();
    StartedReader rig;
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    rig.machine.ClearEventLog();
    c.arm(rig);
    EXPECT_EQ(rig.machine.Wake(), c.wakeStatus);
    if (c.lasts) {
        rig.machine.Pause(3000);
        EXPECT_FALSE(rig.simulator->Active()) << "still in standby while the terminal does not answer";
    }
    ntos::ClearFaults();
    rig.simulator->ClearFaults();
    // A transfer that went out while the terminal was slow ends first (within the transport's
    // bound); a poll after it activates the terminal.
    EXPECT_TRUE(rig.RunUntil([&] { return rig.simulator->Active(); }, 5000)) << "a poll activated the terminal";
    EXPECT_EQ(StartFailures(rig.machine), 1u) << "the failed wake is logged once";

    Request absent = rig.reader.WaitForAbsent();
    rig.simulator->RemoveCard();
    EXPECT_EQ(absent.Wait(1500), STATUS_SUCCESS) << "the removal is reported";
    rig.simulator->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop")));
    rig.machine.Pause(1000);
    EXPECT_EQ(rig.reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(StartFailures(rig.machine), 1u);
    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->Eject(), STATUS_SUCCESS) << "every hold of the remove lock came back";
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedWake, testing::ValuesIn(kWakeFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing polls a reader no application holds open: the first request after the open tries the
// activation again before it uses the terminal.
TEST(FailedWakeOfAClosedReader, IsRetriedByTheNextRequest)
{
    StartedReader rig("t1-jcop", false);
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    rig.machine.ClearEventLog();
    rig.simulator->ArmFault(TerminalFault(sim::FaultKind::Stall));
    EXPECT_EQ(rig.machine.Wake(), STATUS_SUCCESS);
    rig.simulator->ClearFaults();
    rig.machine.Pause(2000);
    ASSERT_FALSE(rig.simulator->Active()) << "no poll talks to a closed reader";

    Handle reader = rig.machine.Open(rig.terminal->InterfaceNames().at(0));
    ASSERT_EQ(reader.Status(), STATUS_SUCCESS);
    const IoResult power = reader.PowerCard(SCARD_COLD_RESET);
    EXPECT_EQ(power.status, STATUS_SUCCESS);
    EXPECT_TRUE(rig.simulator->Active());
    EXPECT_EQ(StartFailures(rig.machine), 1u);
    // Activated once: no request after it sends the command again.
    const size_t mark = FramesSent(rig.terminal).size();
    EXPECT_EQ(reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(CountFrames(rig.terminal, "1F 84", mark), 0u);
}

TEST(Sleep, WhoseDeviceRequestCannotBeMadeCompletesWithSuccess)
{
    StartedReader rig;
    ntos::FaultRule noRequest;
    noRequest.point = ntos::FaultPoint::PoRequestPowerIrp;
    noRequest.status = STATUS_INSUFFICIENT_RESOURCES;
    ntos::ArmFault(noRequest);
    EXPECT_EQ(rig.terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    ntos::ClearFaults();
    EXPECT_EQ(rig.PowerState(), RDR_POWER_STATE_WORKING);
    EXPECT_TRUE(rig.simulator->Active());
}

// A request in the middle of its exchange with the terminal finishes it before the terminal is
// put to sleep: no frame of the power-down comes between its frames.
TEST(Sleep, WaitsForTheExchangeInProgress)
{
    StartedReader rig;
    rig.simulator->SetLatency(300 * kMs);
    const size_t mark = FramesSent(rig.terminal).size();
    RequestThread power(rig.reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    for (int waited = 0; waited < 5000 && IoCountOf(rig.terminal) == 0; ++waited) rig.machine.Pause(1);
    rig.machine.Pause(350);  // the power-up's first frames are out
    ASSERT_FALSE(power.Done());
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(power.Join().status, STATUS_SUCCESS);
    std::vector<std::string> frames = rig.FramesSince(mark);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[frames.size() - 2], "1F 87") << "the card the request powered is powered down";
    EXPECT_EQ(frames.back(), "1F 85");
}

}  // namespace
