// Plug and Play on the host machine: the start's exchange with the terminal and its failures,
// the query requests gated on the open reader and on the requests inside the gate, stop and
// restart, and the removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"
#include "vendor/vendor.h"

namespace {

using namespace driver_test;

constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

TEST(Start, ResetsTheTerminalReadsItsVersionAndTheCardAndOpensTheReader)
{
    for (const char* card : {"t1-jcop", ""}) {
        SCOPED_TRACE(*card ? "card in the slot" : "no card");
        StartedReader rig(card, false);
        ASSERT_EQ(rig.terminal->State(), PnpState::Started);
        EXPECT_EQ(FramesSent(rig.terminal), (std::vector<std::string>{"1F 85", "1F 84", "1F 80", "1F 89"}));
        SMARTCARD_EXTENSION* smartcard = SmartcardOf(rig.terminal);
        EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMajor, 3);
        EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMinor, 12);
        EXPECT_EQ(smartcard->ReaderCapabilities.CurrentState, static_cast<ULONG>(*card ? SCARD_PRESENT : SCARD_ABSENT));
        EXPECT_EQ(ReaderOf(rig.terminal)->ReaderDevice, rig.terminal->FunctionDevice());
        EXPECT_NE(ReaderOf(rig.terminal)->PollThreadHandle, nullptr);
        EXPECT_NE(ExtensionOf(rig.terminal)->InterfaceInformation, nullptr);
        EXPECT_TRUE(Signalled(ExtensionOf(rig.terminal)->ReaderStarted));
        EXPECT_EQ(IoCountOf(rig.terminal), 0);
        EXPECT_TRUE(ReaderIsEnabled(rig.terminal));
        EXPECT_TRUE(rig.simulator->Active());
    }
}

// A request that arrives while the start talks to the terminal waits until the start's first
// commands are through: it neither finds the pipes half made nor comes between the start's frames.
TEST(Start, HasTheTerminalToItselfUntilItsFirstCommandsAreThrough)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    std::shared_ptr<sim::Terminal> simulator = SimTerminal();
    Terminal* terminal = machine.Plug(simulator, AddOnly());
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    simulator->SetLatency(300 * kMs);
    NTSTATUS started = STATUS_PENDING;
    MachineThread start([&] { started = terminal->Start(); });
    machine.Pause(400);  // the standby command is on its way
    ASSERT_FALSE(start.Done());
    ASSERT_EQ(FramesSent(terminal), std::vector<std::string>{"1F 85"});

    // Register 3 (the guard time), read through a vendor code that goes straight to the terminal.
    KernelRequest read(terminal->FunctionDevice(), IOCTL_VENDOR_READ_REGISTER, Bytes{3, 2}, 2);
    EXPECT_EQ(read.Wait(), STATUS_SUCCESS);
    start.Join();
    EXPECT_EQ(started, STATUS_SUCCESS);
    EXPECT_EQ(FramesSent(terminal), (std::vector<std::string>{"1F 85", "1F 84", "1F 80", "1F 89", "1F E1"}))
        << "the request's frame comes after the start's";
}

TEST(Start, ThatTheLowerDriverFailsSendsNothingToTheTerminal)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    Terminal* terminal = machine.Plug(SimTerminal(), AddOnly());
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_START_DEVICE, STATUS_DEVICE_POWER_FAILURE));
    EXPECT_EQ(terminal->Start(), STATUS_DEVICE_POWER_FAILURE);
    ntos::ClearFaults();
    EXPECT_TRUE(terminal->Trace(true).empty()) << "not even the configuration is read";
    EXPECT_FALSE(Signalled(ExtensionOf(terminal)->ReaderStarted));
    EXPECT_EQ(ReaderOf(terminal)->PollThreadHandle, nullptr);
    EXPECT_TRUE(machine.EventLog().empty());
}

struct StartRefusal {
    const char* name;
    UCHAR refusedCommand;
    std::vector<std::string> framesSent;
};

const StartRefusal kStartRefusals[] = {
    {"StandbyRefused", 0x85, {"1F 85"}},
    {"ActivationRefused", 0x84, {"1F 85", "1F 84"}},
};

class StartRefused : public testing::TestWithParam<StartRefusal> {};

TEST_P(StartRefused, LogsOneStartFailureAndLeavesTheReaderStopped)
{
    const StartRefusal& c = GetParam();
    Machine machine;
    machine.LoadDriver(TallixImage());
    std::shared_ptr<sim::Terminal> simulator = SimTerminal();
    Terminal* terminal = machine.Plug(simulator, AddOnly());
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    sim::TerminalFault refusal;
    refusal.kind = sim::FaultKind::RefuseFrame;
    refusal.channel = 0x1F;
    refusal.code = c.refusedCommand;
    refusal.status = 0xA6;
    simulator->ArmFault(refusal);

    EXPECT_FALSE(NT_SUCCESS(terminal->Start()));
    EXPECT_EQ(FramesSent(terminal), c.framesSent);
    const std::vector<tallix_host::LoggedEvent> events = machine.EventLog();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, DRV_EVENT_START_FAILED);
    EXPECT_EQ(events[0].sourceName.empty(), false);
    EXPECT_FALSE(events[0].text.has_value()) << "the message table has no entry for it";
    EXPECT_EQ(tallix_host::FormatEvent(events[0]), "0xC0100002");
    EXPECT_FALSE(Signalled(ExtensionOf(terminal)->ReaderStarted));
    EXPECT_FALSE(ReaderIsEnabled(terminal));
    EXPECT_EQ(ReaderOf(terminal)->PollThreadHandle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Commands, StartRefused, testing::ValuesIn(kStartRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Start, WhoseConfigurationFailsLogsNothing)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    Terminal* terminal = machine.Plug(SimTerminal(), AddOnly());
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    ntos::FaultRule noBlock;
    noBlock.point = ntos::FaultPoint::PoolAllocation;
    noBlock.tag = kScs4;
    ntos::ArmFault(noBlock);
    EXPECT_EQ(terminal->Start(), STATUS_NO_MEMORY);
    ntos::ClearFaults();
    EXPECT_TRUE(FramesSent(terminal).empty());
    EXPECT_TRUE(machine.EventLog().empty());
    EXPECT_FALSE(Signalled(ExtensionOf(terminal)->ReaderStarted));
}

TEST(QueryRemove, IsRefusedWhileAnApplicationHoldsTheReaderOpen)
{
    StartedReader rig;
    Handle& reader = rig.reader;
    ASSERT_EQ(reader.Status(), STATUS_SUCCESS);
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY));
    const uint64_t fired = ntos::FaultsFired();
    EXPECT_EQ(rig.terminal->QueryRemove(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ntos::FaultsFired(), fired) << "the lower driver never saw the refused query";
    ntos::ClearFaults();
    EXPECT_TRUE(ReaderIsEnabled(rig.terminal)) << "enabled again after the refusal";
    EXPECT_EQ(reader.GetState().status, STATUS_SUCCESS) << "the open stays valid";

    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->Eject(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->FunctionDevice(), nullptr);
}

TEST(QueryRemove, ThatIsCancelledEnablesTheInterfaceAgain)
{
    StartedReader rig("t1-jcop", false);
    ASSERT_EQ(rig.terminal->QueryRemove(), STATUS_SUCCESS);
    EXPECT_FALSE(ReaderIsEnabled(rig.terminal));
    EXPECT_EQ(rig.terminal->CancelRemove(), STATUS_SUCCESS);
    EXPECT_TRUE(ReaderIsEnabled(rig.terminal));
    Handle reader = rig.machine.Open(rig.terminal->InterfaceNames().at(0));
    EXPECT_EQ(reader.Status(), STATUS_SUCCESS);
}

// A request stays inside the gate while the terminal answers slowly.
constexpr LONGLONG kSlowTransfer = 400 * kMs;

TEST(QueryStop, IsRefusedWhileARequestIsInsideTheGate)
{
    StartedReader rig;
    Handle& reader = rig.reader;
    rig.simulator->SetLatency(kSlowTransfer);
    RequestThread power(reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    ASSERT_TRUE(rig.RunUntil([&] { return IoCountOf(rig.terminal) == 1; }));

    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_QUERY_STOP_DEVICE, STATUS_UNSUCCESSFUL));
    const uint64_t fired = ntos::FaultsFired();
    EXPECT_EQ(rig.terminal->QueryStop(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(ntos::FaultsFired(), fired);
    ntos::ClearFaults();
    EXPECT_EQ(IoCountOf(rig.terminal), 1);
    EXPECT_TRUE(Signalled(ExtensionOf(rig.terminal)->ReaderStarted));
    EXPECT_EQ(power.Join().status, STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
}

// Accepted with nothing inside: the gate holds new requests until the stop is cancelled, or until
// the reader is started again after the stop.
TEST(QueryStop, HoldsNewRequestsUntilACancelledStopOrAStart)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stop and start" : "cancelled stop");
        StartedReader rig;
        Handle& reader = rig.reader;
        ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
        EXPECT_EQ(IoCountOf(rig.terminal), -1);
        EXPECT_FALSE(Signalled(ExtensionOf(rig.terminal)->ReaderStarted));

        RequestThread state(reader, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
        rig.machine.Pause(3000);
        EXPECT_FALSE(state.Done()) << "held at the gate";
        EXPECT_EQ(IoCountOf(rig.terminal), -1);

        if (restart) {
            ASSERT_EQ(rig.terminal->Stop(), STATUS_SUCCESS);
            rig.machine.Pause(1000);
            EXPECT_FALSE(state.Done());
            ASSERT_EQ(rig.terminal->Start(), STATUS_SUCCESS) << "enabling the interface enabled before counts";
        } else {
            ASSERT_EQ(rig.terminal->CancelStop(), STATUS_SUCCESS);
        }
        EXPECT_EQ(state.Join().status, STATUS_SUCCESS);
        EXPECT_EQ(IoCountOf(rig.terminal), 0) << "the gate counts from 0 again";
    }
}

// A restart whose firmware answer arrives cut short still goes through, and the reader keeps
// reporting the version the first start read, not the zeros the cut answer lacked.
TEST(Restart, WhoseFirmwareAnswerIsCutKeepsTheVersionReadBefore)
{
    StartedReader rig;
    // The restart's frames and answers: 85, its answer, 84, its answer, 80, and then the
    // firmware answer, cut to its channel byte.
    sim::TerminalFault cut;
    cut.kind = sim::FaultKind::ShortTransfer;
    cut.value = 1;
    cut.fromTransfer = rig.simulator->Transfers() + 6;
    rig.simulator->ArmFault(cut);
    const size_t before = FramesSent(rig.terminal).size();
    ASSERT_EQ(rig.terminal->Rebalance(), STATUS_SUCCESS);
    EXPECT_EQ(rig.FramesSince(before), (std::vector<std::string>{"1F 85", "1F 84", "1F 80"}));
    SMARTCARD_EXTENSION* smartcard = SmartcardOf(rig.terminal);
    EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMajor, 3);
    EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMinor, 12);
    const tallix_host::IoResult info = rig.reader.Control(IOCTL_VENDOR_READER_INFO, {}, VENDOR_READER_INFO_LENGTH);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_GE(info.output.size(), size_t{VENDOR_READER_INFO_HEADER});
    EXPECT_EQ(info.output[6], 3);
    EXPECT_EQ(info.output[7], 12);
    EXPECT_EQ(rig.CardState(), static_cast<ULONG>(SCARD_PRESENT)) << "the card status after it was the terminal's own";
}

// After a stop and a start the gate counts the requests inside it again, so that the next
// query-stop still sees one that is in progress.
TEST(QueryStop, AfterAStopAndAStartStillSeesARequestInside)
{
    StartedReader rig;
    ASSERT_EQ(rig.terminal->Rebalance(), STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
    Handle& reader = rig.reader;
    rig.simulator->SetLatency(kSlowTransfer);
    RequestThread power(reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    ASSERT_TRUE(rig.RunUntil([&] { return IoCountOf(rig.terminal) == 1; }));
    EXPECT_EQ(rig.terminal->QueryStop(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(power.Join().status, STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
}

// The platform sends the cancelled stop to the whole stack also when this driver refused the
// query: the requests inside the gate are still counted, and the gate stays open after them.
TEST(CancelStop, AfterARefusedQueryKeepsCountingTheRequestsInside)
{
    StartedReader rig;
    rig.simulator->SetLatency(kSlowTransfer);
    RequestThread power(rig.reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    ASSERT_TRUE(rig.RunUntil([&] { return IoCountOf(rig.terminal) == 1; }));
    EXPECT_EQ(rig.terminal->Rebalance(), STATUS_DEVICE_BUSY) << "refused, then cancelled";
    EXPECT_EQ(IoCountOf(rig.terminal), 1);
    EXPECT_EQ(power.Join().status, STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
    rig.simulator->SetLatency(kMs);
    EXPECT_EQ(rig.reader.GetState().status, STATUS_SUCCESS) << "the gate is open";
    EXPECT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS) << "and nothing is counted inside it";
}

TEST(CancelStop, OpensTheGateEvenWhenTheLowerDriverFailsIt)
{
    StartedReader rig;
    ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_CANCEL_STOP_DEVICE, STATUS_UNSUCCESSFUL));
    EXPECT_EQ(rig.terminal->CancelStop(), STATUS_UNSUCCESSFUL);
    ntos::ClearFaults();
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
    EXPECT_TRUE(Signalled(ExtensionOf(rig.terminal)->ReaderStarted));
}

// An open reader is polled once every 500 ms: twice as many card status reads would mean two
// polling threads.
size_t PollsIn(StartedReader& rig, LONGLONG milliseconds)
{
    const size_t before = FramesSent(rig.terminal).size();
    rig.machine.Pause(milliseconds);
    return CountFrames(rig.terminal, "1F 89", before);
}

TEST(PollingThread, EndsAtAStopAndAStartBeginsTheOnlyNewOne)
{
    StartedReader rig;
    EXPECT_NEAR(static_cast<double>(PollsIn(rig, 5000)), 10.0, 1.0);

    ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
    ASSERT_EQ(rig.terminal->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(ReaderOf(rig.terminal)->PollThreadHandle, nullptr) << "the stop waited for the thread's end";
    EXPECT_EQ(PollsIn(rig, 2000), 0u);
    ASSERT_EQ(rig.terminal->Start(), STATUS_SUCCESS);
    EXPECT_NE(ReaderOf(rig.terminal)->PollThreadHandle, nullptr);
    EXPECT_NEAR(static_cast<double>(PollsIn(rig, 5000)), 10.0, 1.0);

    ASSERT_EQ(rig.terminal->Rebalance(), STATUS_SUCCESS);
    EXPECT_NEAR(static_cast<double>(PollsIn(rig, 5000)), 10.0, 1.0);
    ASSERT_EQ(rig.machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(rig.machine.Wake(), STATUS_SUCCESS);
    EXPECT_NEAR(static_cast<double>(PollsIn(rig, 5000)), 10.0, 1.0);
}

TEST(Removal, CompletesWithTheLowerDriversStatusOnceTheDeviceIsGone)
{
    StartedReader rig("t1-jcop", false);
    const size_t blocks = ntos::PoolBlocksOutstanding(kScs4);
    EXPECT_GT(blocks, 0u);
    ASSERT_EQ(rig.terminal->QueryRemove(), STATUS_SUCCESS);
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_REMOVE_DEVICE, STATUS_UNSUCCESSFUL));
    EXPECT_EQ(rig.terminal->RemoveDevice(), STATUS_UNSUCCESSFUL);
    ntos::ClearFaults();
    EXPECT_EQ(rig.terminal->FunctionDevice(), nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kSmclib), 0u) << "the library's blocks went before the device";
    EXPECT_EQ(UnitSlots(rig.machine).at(0), 0);
    EXPECT_TRUE(rig.terminal->InterfaceNames().empty());
}

// A driver above sends a request (no open, so the query-remove is accepted) that is still inside
// the gate when the removal comes: the teardown waits until it has left.
TEST(Removal, WaitsForARequestStillInsideTheGate)
{
    StartedReader rig("t1-jcop", false);
    rig.simulator->SetLatency(300 * kMs);
    KernelRequest power(rig.terminal->FunctionDevice(), IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64,
                        KernelRequest::When::OnDispatch);
    MachineThread sender([&] { power.Dispatch(); });
    ASSERT_TRUE(rig.RunUntil([&] { return IoCountOf(rig.terminal) == 1; }));
    ASSERT_EQ(rig.terminal->QueryRemove(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(power.Completed()) << "the removal returned only after the request had been served";
    EXPECT_EQ(power.Status().Status, STATUS_SUCCESS);
    sender.Join();
    EXPECT_EQ(rig.terminal->FunctionDevice(), nullptr);
}

// The terminal is pulled while a stop holds requests at the gate: no start will come, so they
// fail as the device is gone, and the reader goes once the application lets go.
TEST(SurpriseRemoval, ReleasesTheRequestsAStopHeldBack)
{
    StartedReader rig;
    ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
    ASSERT_EQ(rig.terminal->Stop(), STATUS_SUCCESS);
    RequestThread power(rig.reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    rig.machine.Pause(2000);
    ASSERT_FALSE(power.Done()) << "held while the reader is stopped";
    EXPECT_EQ(rig.terminal->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(power.Join().status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(rig.reader.GetState().status, STATUS_DEVICE_REMOVED) << "and so do new ones";
    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->State(), PnpState::Removed);
}

sim::TerminalFault RefusedStandby()
{
    sim::TerminalFault refusal;
    refusal.kind = sim::FaultKind::RefuseFrame;
    refusal.channel = 0x1F;
    refusal.code = 0x85;
    refusal.status = 0xA6;
    return refusal;
}

// A restart after a stop that the terminal refuses: the request the stop held back and every
// request after it fail at once, as the reader is not ready, instead of waiting for a start
// that will not come; the platform's removal then goes through. No request reaches the terminal.
TEST(FailedRestart, RefusesHeldAndNewRequestsAndLetsTheRemovalThrough)
{
    StartedReader rig;
    ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
    RequestThread held(rig.reader, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    rig.machine.Pause(1000);
    ASSERT_FALSE(held.Done()) << "held while the stop is pending";
    ASSERT_EQ(rig.terminal->Stop(), STATUS_SUCCESS);
    rig.simulator->ArmFault(RefusedStandby());
    const size_t mark = FramesSent(rig.terminal).size();
    EXPECT_FALSE(NT_SUCCESS(rig.terminal->Start()));
    EXPECT_EQ(rig.terminal->State(), PnpState::StartFailed);

    EXPECT_EQ(held.Join().status, STATUS_DEVICE_NOT_READY);
    Request submitted = rig.reader.Submit(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    EXPECT_TRUE(submitted.Done()) << "Submit returned without waiting at the gate";
    EXPECT_EQ(submitted.Result().status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.reader.PowerCard(SCARD_COLD_RESET).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(FramesSent(rig.terminal).size(), mark + 1) << "only the refused standby of the start went out";
    EXPECT_EQ(IoCountOf(rig.terminal), -1) << "nothing entered the gate";

    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_EQ(rig.terminal->FunctionDevice(), nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u);
}

// A rebalance whose start fails leaves the reader refusing requests; a start that succeeds
// later admits them again.
TEST(FailedRestart, OfARebalanceEndsWithTheNextStartThatWorks)
{
    StartedReader rig;
    rig.simulator->ArmFault(RefusedStandby());
    EXPECT_EQ(rig.terminal->Rebalance(), STATUS_UNSUCCESSFUL);
    Request submitted = rig.reader.Submit(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    EXPECT_TRUE(submitted.Done());
    EXPECT_EQ(submitted.Result().status, STATUS_DEVICE_NOT_READY);

    rig.simulator->ClearFaults();
    ASSERT_EQ(rig.terminal->Start(), STATUS_SUCCESS);
    EXPECT_EQ(rig.reader.GetState().status, STATUS_SUCCESS);
    EXPECT_EQ(rig.reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
}

// A driver above sends a request (no open) that a stop holds at the gate, and the removal comes
// without a start: the request leaves, refused as the device is gone, before the teardown takes
// the record it waits in.
TEST(Removal, RefusesTheRequestsAStopHeldBack)
{
    StartedReader rig("t1-jcop", false);
    ASSERT_EQ(rig.terminal->QueryStop(), STATUS_SUCCESS);
    ASSERT_EQ(rig.terminal->Stop(), STATUS_SUCCESS);
    KernelRequest held(rig.terminal->FunctionDevice(), IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG),
                       KernelRequest::When::OnDispatch);
    MachineThread sender([&] { held.Dispatch(); });
    rig.machine.Pause(1000);
    ASSERT_FALSE(sender.Done()) << "held while the reader is stopped";
    EXPECT_EQ(rig.terminal->RemoveDevice(), STATUS_SUCCESS);
    sender.Join();
    EXPECT_EQ(held.Wait(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(rig.terminal->FunctionDevice(), nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u);
}

TEST(OtherRequests, ArePassedDownAndCompletedWithTheLowerDriversAnswer)
{
    StartedReader rig;
    ULONG_PTR information = 1;
    // The bus answers no IRP_MN_QUERY_ID for this device: the request keeps its first status.
    EXPECT_EQ(rig.terminal->SendPnp(IRP_MN_QUERY_ID, {}, &information), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(information, 0u);
    ntos::ArmFault(LowerFails(ntos::FaultPoint::LowerPnp, IRP_MN_QUERY_CAPABILITIES, STATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(rig.terminal->SendPnp(IRP_MN_QUERY_CAPABILITIES), STATUS_INVALID_DEVICE_STATE);
    ntos::ClearFaults();
    EXPECT_EQ(rig.terminal->SurpriseRemove(), STATUS_SUCCESS) << "passed down like any other";
}

}  // namespace
