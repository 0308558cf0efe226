// The Plug and Play manager: what it sends a driver and in which order, as the platform sends it,
// when terminals arrive, are rebalanced, ejected and pulled out; and what it does with failures.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "ntos/machine.h"

namespace {

using namespace host_test;

TEST_F(HostTest, AnArrivingTerminalIsAddedAndStartedWithNewRequestsAsThePlatformSendsThem)
{
    Terminal* terminal = PlugTerminal();
    EXPECT_EQ(terminal->State(), PnpState::Started);
    // The step log includes AddDevice, which is a call into the driver and not a request. That is
    // why the probe's record below holds a single entry.
    EXPECT_EQ(Steps(machine, terminal->Number()), (std::vector<std::string>{"AddDevice", "IRP_MN_START_DEVICE"}));
    ASSERT_NE(terminal->FunctionDevice(), nullptr);
    EXPECT_EQ(terminal->FunctionDevice()->DriverObject, driver->Object());
    // The driver's device is the top of the stack, so the probe is the first to see a request sent
    // to it.
    EXPECT_EQ(terminal->TopOfStack(), terminal->FunctionDevice());

    const std::vector<probe::Seen> seen = probe::record.All();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].major, IRP_MJ_PNP);
    EXPECT_EQ(seen[0].minor, IRP_MN_START_DEVICE);
    // Nobody has answered a Plug and Play request yet when the top driver gets it.
    EXPECT_EQ(seen[0].status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(seen[0].information, 0u);
    EXPECT_EQ(seen[0].device, terminal->FunctionDevice());
    EXPECT_EQ(seen[0].irql, PASSIVE_LEVEL);

    // The next step is a request of its own.
    EXPECT_EQ(terminal->QueryStop(), STATUS_SUCCESS);
    const std::vector<probe::Seen> after = probe::record.All();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].minor, IRP_MN_QUERY_STOP_DEVICE);
    // Had the start's IRP been reused, its final STATUS_SUCCESS would appear here instead of the
    // initial status.
    EXPECT_EQ(after[1].status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(terminal->State(), PnpState::StopPending);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(HostTest, PlugWithoutStartLeavesEachStepToTheTest)
{
    // Plugging creates just the bus's side of the terminal; the driver has not been called yet.
    Terminal* terminal = PlugTerminal({.addAndStart = false});
    EXPECT_EQ(terminal->State(), PnpState::Arrived);
    EXPECT_EQ(terminal->Start(), STATUS_INVALID_DEVICE_STATE);  // nothing to start yet
    EXPECT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->State(), PnpState::Added);
    EXPECT_EQ(terminal->Start(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->State(), PnpState::Started);
    // The refused Start left no entry: a step that is not allowed in the present state is turned
    // down before anything is sent.
    EXPECT_EQ(Steps(machine, terminal->Number()), (std::vector<std::string>{"AddDevice", "IRP_MN_START_DEVICE"}));
}

// A table of the platform's sequences: what the manager sends, and where the terminal ends up.
struct SequenceCase {
    const char* name;
    bool refuseQueryStop;
    bool openReader;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the
    // terminal as their argument.
    NTSTATUS (*operation)(Terminal&);
    NTSTATUS status;
    // Lists what the probe received, so a step handled without a request to the driver does not
    // appear in it.
    std::vector<UCHAR> minors;  // after the start
    PnpState state;
};

class PnpSequence : public HostTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PnpSequence, SendsWhatThePlatformSendsInItsOrder)
{
    const SequenceCase& test = GetParam();
    probe::config.refuseQueryStop = test.refuseQueryStop;
    Terminal* terminal = PlugTerminal();
    // Declared outside the condition so that an opened reader stays open while the operation runs
    // and its results are checked.
    Handle reader;
    if (test.openReader) reader = OpenReader(terminal);
    EXPECT_EQ(test.operation(*terminal), test.status);
    std::vector<UCHAR> minors = probe::record.Minors(IRP_MJ_PNP);
    // Erasing the first element of an empty vector is undefined, so the test stops here if the
    // probe saw no start.
    ASSERT_FALSE(minors.empty());
    minors.erase(minors.begin());  // the start of the plug
    EXPECT_EQ(minors, test.minors);
    EXPECT_EQ(terminal->State(), test.state);
}

// When a query fails, the matching cancel follows, the operation returns the query's status and
// the terminal is Started again. A refused rebalance thus gives query-stop, cancel-stop and
// STATUS_DEVICE_BUSY. An unplug sends no query. With a reader open it still returns
// STATUS_SUCCESS, but the terminal stays in SurpriseRemoved and the remove request is not sent
// yet.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpSequence,
    ::testing::Values(
        SequenceCase{"RebalanceStopsAndStartsAgain", false, false, [](Terminal& t) { return t.Rebalance(); },
                     STATUS_SUCCESS, {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
                     PnpState::Started},
        SequenceCase{"RefusedRebalanceIsCancelledForTheWholeStack", true, false,
                     [](Terminal& t) { return t.Rebalance(); }, STATUS_DEVICE_BUSY,
                     {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}, PnpState::Started},
        SequenceCase{"EjectRemoves", false, false, [](Terminal& t) { return t.Eject(); }, STATUS_SUCCESS,
                     {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}, PnpState::Removed},
        SequenceCase{"EjectRefusedWhileOpenIsCancelled", false, true, [](Terminal& t) { return t.Eject(); },
                     STATUS_UNSUCCESSFUL, {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}, PnpState::Started},
        SequenceCase{"UnplugIsASurpriseThenTheRemoval", false, false, [](Terminal& t) { return t.Unplug(); },
                     STATUS_SUCCESS, {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}, PnpState::Removed},
        SequenceCase{"UnplugWithTheReaderOpenWaitsForItsClose", false, true, [](Terminal& t) { return t.Unplug(); },
                     STATUS_SUCCESS, {IRP_MN_SURPRISE_REMOVAL}, PnpState::SurpriseRemoved},
        // A cancel answers its own query only: the other query stays pending (the platform sends
        // a cancel-remove to every stack when a removal fails somewhere, stopping or not).
        SequenceCase{"ACancelRemoveLeavesAPendingStopPending", false, false,
                     [](Terminal& t) { t.QueryStop(); return t.CancelRemove(); }, STATUS_SUCCESS,
                     {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}, PnpState::StopPending},
        SequenceCase{"ACancelStopLeavesAPendingRemovalPending", false, false,
                     [](Terminal& t) { t.QueryRemove(); return t.CancelStop(); }, STATUS_SUCCESS,
                     {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}, PnpState::RemovePending},
        SequenceCase{"OtherMinorCodesGoAsTheyAre", false, false,
                     [](Terminal& t) { return t.SendPnp(IRP_MN_QUERY_CAPABILITIES); }, STATUS_SUCCESS,
                     {IRP_MN_QUERY_CAPABILITIES}, PnpState::Started}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, TheRemovalAfterAnUnplugFollowsTheLastClose)
{
    Terminal* terminal = PlugTerminal();
    Handle reader = OpenReader(terminal);
    ASSERT_TRUE(reader);
    // The unplug does not wait for the open reader; it returns with the removal still to come.
    EXPECT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    EXPECT_FALSE(terminal->Plugged());
    // The platform took the reader's interface away: nobody opens it any more.
    EXPECT_TRUE(terminal->InterfaceNames().empty());
    // Passing false also gives the names of interfaces that are no longer enabled, so the old name
    // can be tried and must not be found.
    EXPECT_EQ(machine.Open(terminal->InterfaceNames(false).at(0)).Status(), STATUS_OBJECT_NAME_NOT_FOUND);
    // The open handle still reaches the driver until it closes; then the removal comes.
    EXPECT_EQ(reader.Control(probe::kEcho, Bytes("hi"), 2).status, STATUS_SUCCESS);
    // The removal has been sent by the time Close returns, since the record is read straight
    // afterwards without any wait.
    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    const std::vector<probe::Seen> seen = probe::record.All();
    ASSERT_GE(seen.size(), 3u);
    // Cleanup, close and removal must be the last three in this order: the driver may not lose its
    // device while a file object is open on it.
    EXPECT_EQ(seen[seen.size() - 3].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[seen.size() - 2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(seen.back().minor, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(terminal->State(), PnpState::Removed);
    EXPECT_EQ(terminal->Pdo(), nullptr);  // the bus let the device go with the removal
}

TEST_F(HostTest, AnEjectedTerminalStillPluggedIsAddedAgainWithTheSameKeys)
{
    Terminal* terminal = PlugTerminal({.vendorName = u"Vorn"});
    ASSERT_EQ(terminal->Eject(), STATUS_SUCCESS);
    EXPECT_TRUE(terminal->Plugged());
    // The bus keeps its device because the terminal was ejected but not pulled out. The driver's
    // own device is gone.
    EXPECT_NE(terminal->Pdo(), nullptr);
    EXPECT_EQ(terminal->FunctionDevice(), nullptr);
    // Changed while no driver device exists, so the new value can reach the probe only if it reads
    // the key again for the second stack.
    terminal->SetDriverKeyString(u"VendorName", u"Quillon");
    EXPECT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->Start(), STATUS_SUCCESS);
    // Two entries, one for each time the stack was built: the key outlived the removal, and its
    // value was not remembered from the first time.
    EXPECT_EQ(probe::record.vendorNames, (std::vector<std::u16string>{u"Vorn", u"Quillon"}));
}

TEST_F(HostTest, TerminalsHaveTheirOwnDriverKeysAndNumbersInPlugOrder)
{
    Terminal* first = PlugTerminal({.vendorName = u"First"});
    // Plugged without a vendor name, which the probe records as an empty string between the two
    // others.
    Terminal* second = PlugTerminal();
    Terminal* third = PlugTerminal({.vendorName = u"Third"});
    EXPECT_EQ(first->Number(), 1u);
    EXPECT_EQ(third->Number(), 3u);
    EXPECT_NE(first->DriverKeyPath(), second->DriverKeyPath());
    // Numbering differs by key: the first terminal has number 1 and the driver key 0000, while the
    // second terminal's device key ends in its number, 2.
    EXPECT_NE(first->DriverKeyPath().find(u"Control\\Class\\{50dd5230-ba8a-11d1-bf5d-0000f805f530}\\0000"),
              std::u16string::npos);
    EXPECT_NE(second->DeviceKeyPath().find(u"Enum\\USB\\VID_2F5A&PID_0141\\2"), std::u16string::npos);
    EXPECT_EQ(probe::record.vendorNames, (std::vector<std::u16string>{u"First", u"", u"Third"}));
    EXPECT_EQ(machine.TerminalByNumber(2), second);
    // The driver's list holds the three terminals, including the one without a vendor name.
    EXPECT_EQ(driver->Terminals().size(), 3u);
}

TEST_F(HostTest, AStartTheBusRefusesIsFollowedByTheRemoval)
{
    // The fault strikes below the probe, so the probe sees the start request and then gets a
    // failure back from the lower driver. It has to be armed before the plug, which already
    // performs the start.
    ntos::ArmFault({.point = ntos::FaultPoint::LowerPnp, .minor = IRP_MN_START_DEVICE, .status = STATUS_IO_DEVICE_ERROR});
    Terminal* terminal = PlugTerminal();
    EXPECT_EQ(Steps(machine, terminal->Number()),
              (std::vector<std::string>{"AddDevice", "IRP_MN_START_DEVICE", "IRP_MN_REMOVE_DEVICE"}));
    // Entry 0 is AddDevice and entry 1 the start, which keeps the lower driver's status even
    // though a removal follows.
    EXPECT_EQ(machine.PnpLog()[1].status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(terminal->State(), PnpState::Removed);
    // A failed start takes down the driver's stack, not the terminal: it stays on the bus.
    EXPECT_TRUE(terminal->Plugged());
    EXPECT_EQ(terminal->FunctionDevice(), nullptr);
    // The probe logged its failed start; the terminal can be tried again.
    ASSERT_EQ(machine.EventLog().size(), 1u);
    EXPECT_EQ(machine.EventLog()[0].code, probe::kStartFailedEvent);
    // The armed fault was used up by the first start, so this second attempt goes through without
    // disarming anything.
    EXPECT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->Start(), STATUS_SUCCESS);
}

TEST_F(HostTest, AFailedAddDeviceLeavesTheTerminalWithoutAStack)
{
    // The bus creates the terminal's physical device object first; the second creation is the probe's.
    ntos::ArmFault({.point = ntos::FaultPoint::IoCreateDevice, .nth = 2, .status = STATUS_INSUFFICIENT_RESOURCES});
    Terminal* terminal = PlugTerminal();
    // Differs from Removed: no stack was ever built, so there is nothing to send a remove request
    // to, and the log ends with AddDevice.
    EXPECT_EQ(terminal->State(), PnpState::AddFailed);
    EXPECT_EQ(Steps(machine, terminal->Number()), (std::vector<std::string>{"AddDevice"}));
    EXPECT_EQ(machine.PnpLog()[0].status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(terminal->Start(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(probe::record.Count(IRP_MJ_PNP), 0u);
    // A terminal without a stack can still be pulled out. The bus then lets its device go,
    // although the probe received no request at all.
    EXPECT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->Pdo(), nullptr);
}

TEST_F(HostTest, ALowerDriversFailureBecomesTheStepsStatus)
{
    Terminal* terminal = PlugTerminal();
    // Armed after the plug and limited to the query-stop, so the start has already succeeded.
    ntos::ArmFault({.point = ntos::FaultPoint::LowerPnp, .minor = IRP_MN_QUERY_STOP_DEVICE, .status = STATUS_UNSUCCESSFUL});
    // The probe did not refuse, yet the rebalance fails with exactly the lower driver's status.
    EXPECT_EQ(terminal->Rebalance(), STATUS_UNSUCCESSFUL);
    // The cancel goes to the probe as well: it saw the query and may have prepared for a stop that
    // will not come.
    EXPECT_EQ(probe::record.Minors(IRP_MJ_PNP),
              (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}));
    EXPECT_EQ(terminal->State(), PnpState::Started);
}

TEST_F(HostTest, StepsAfterTheRemovalSendNothing)
{
    Terminal* terminal = PlugTerminal();
    ASSERT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    // Taken once the removal is done, as the baseline for the calls below.
    const size_t sent = probe::record.All().size();
    EXPECT_EQ(terminal->Start(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(terminal->RemoveDevice(), STATUS_INVALID_DEVICE_STATE);
    // Power requests are refused like the Plug and Play steps, since they need a stack too.
    EXPECT_EQ(terminal->SendSystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(terminal->Unplug(), STATUS_INVALID_DEVICE_STATE);
    // An unchanged record shows that the four calls were refused before reaching the driver.
    EXPECT_EQ(probe::record.All().size(), sent);
}

void RemovalLeavesTheDeviceAttached()
{
    probe::Reset();
    // Set after the reset, which would otherwise be free to undo it, and before the unplug that
    // sends the removal.
    probe::config.leaveDeviceAtRemove = true;
    Machine machine;
    machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry});
    Terminal* terminal = machine.Plug(sim::Terminal::Create());
    // No reader is open, so the removal comes within this call, and the machine is expected to
    // stop there.
    terminal->Unplug();
}

TEST(PnpManagerDeathTest, ARemovalThatLeavesTheStackStandingStopsTheMachine)
{
    // Chosen for the same reason as in the I/O manager's death test: the child starts as a fresh
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A successful remove request must leave the driver's device detached, so the status alone is
    // not believed. The terminal is number 1 because the child's machine plugs just one; the
    // device's address varies and is matched loosely.
    EXPECT_DEATH(RemovalLeavesTheDeviceAttached(),
                 "VERIFIER STOP: IRP_MN_REMOVE_DEVICE of terminal 1 completed with STATUS_SUCCESS, but device "
                 "0x[0-9a-f]+ of driver .*Probe is still attached");
}

}  // namespace
