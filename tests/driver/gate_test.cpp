// The request gate on the host machine: one application at a time, requests reaching the library
// one after the other and counted while inside, a tracking request that leaves the gate at once,
// the cleanup, and a request that comes before the first start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"

namespace {

using namespace driver_test;

constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

TEST(Open, OneApplicationAtATime)
{
    StartedReader rig;
    const std::u16string name = rig.terminal->InterfaceNames().at(0);
    EXPECT_FALSE(Signalled(ExtensionOf(rig.terminal)->ReaderClosed));

    // The platform refuses a second open of the exclusive device itself; past it, the driver does.
    EXPECT_EQ(rig.machine.Open(name).Status(), STATUS_ACCESS_DENIED);
    tallix_host::OpenOptions past;
    past.bypassExclusiveCheck = true;
    Handle second = rig.machine.Open(name, past);
    EXPECT_EQ(second.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(rig.reader.GetState().status, STATUS_SUCCESS) << "the first open stays valid";

    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);
    EXPECT_TRUE(Signalled(ExtensionOf(rig.terminal)->ReaderClosed));
    Handle third = rig.machine.Open(name);
    EXPECT_EQ(third.Status(), STATUS_SUCCESS);
    EXPECT_EQ(third.Close(), STATUS_SUCCESS);
    // The refused open gave its remove-lock hold back: the removal finds the lock balanced.
    EXPECT_EQ(rig.terminal->Eject(), STATUS_SUCCESS);
}

// Two requests at once: both are counted inside the gate, and the second reaches the terminal
// only after the first has finished with it.
TEST(DeviceControl, RequestsReachTheLibraryOneAfterTheOther)
{
    StartedReader rig;
    rig.simulator->SetLatency(200 * kMs);
    const size_t mark = FramesSent(rig.terminal).size();
    RequestThread first(rig.reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    for (int waited = 0; waited < 5000 && IoCountOf(rig.terminal) < 1; ++waited) rig.machine.Pause(1);
    RequestThread second(rig.reader, IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    LONG most = 0;
    while (!first.Done() || !second.Done()) {
        most = std::max(most, IoCountOf(rig.terminal));
        rig.machine.Pause(10);
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(first.Join().status, STATUS_SUCCESS);
    EXPECT_EQ(second.Join().status, STATUS_SUCCESS);
    EXPECT_EQ(IoCountOf(rig.terminal), 0);

    // Each cold reset begins with the card's power-off: the second's comes after the first's
    // power-on was answered in full.
    std::vector<std::string> frames = FramesSent(rig.terminal);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(mark));
    std::erase(frames, "1F 89");
    const auto secondReset = std::find(std::find(frames.begin(), frames.end(), "1F 83 02 20"), frames.end(), "1F 87");
    ASSERT_NE(secondReset, frames.end());
    EXPECT_EQ(std::count(frames.begin(), secondReset, "1F 87"), 1);
    EXPECT_EQ(std::count(secondReset, frames.end(), "1F 83 02 20"), 1);
}

TEST(DeviceControl, ATrackingRequestLeavesTheGateAtOnce)
{
    StartedReader rig("");
    Request tracking = rig.reader.WaitForPresent();
    rig.machine.Pause(100);
    EXPECT_FALSE(tracking.Done());
    EXPECT_EQ(IoCountOf(rig.terminal), 0);
    EXPECT_EQ(KeReadStateMutex(&ExtensionOf(rig.terminal)->DeviceControlMutex), 1) << "the mutex is free";
    EXPECT_EQ(rig.reader.GetState().status, STATUS_SUCCESS);
    EXPECT_TRUE(tracking.Cancel());
    EXPECT_EQ(tracking.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(tracking.Result().information, 0u);
}

TEST(Cleanup, CancelsAWaitingTrackingRequest)
{
    StartedReader rig("");
    Request tracking = rig.reader.WaitForPresent();
    rig.machine.Pause(100);
    ASSERT_FALSE(tracking.Done());
    EXPECT_EQ(rig.reader.Cleanup(), STATUS_SUCCESS);
    ASSERT_TRUE(tracking.Done());
    EXPECT_EQ(tracking.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(tracking.Result().information, 0u);
    EXPECT_EQ(SmartcardOf(rig.terminal)->OsData->NotificationIrp, nullptr);
    EXPECT_EQ(rig.reader.Close(), STATUS_SUCCESS);

    // Without a waiting request the cleanup only completes itself.
    Handle again = rig.machine.Open(rig.terminal->InterfaceNames().at(0));
    EXPECT_EQ(again.Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(again.Close(), STATUS_SUCCESS);
}

// The cleanup and the polling thread both go for the waiting request when the card arrives at
// the moment the application lets go: it is completed exactly once either way. The cleanup comes
// before the poll that finds the card (the request is cancelled), at the very instant of it, or
// after it (the request has its answer).
TEST(Cleanup, AndACardArrivingAtOnceCompleteTheRequestOnce)
{
    for (const LONGLONG fromPoll : {-400, -200, -50, -1, 0, 1, 50, 100}) {
        SCOPED_TRACE("cleanup " + std::to_string(fromPoll) + " ms from the poll that finds the card");
        StartedReader rig("");
        // Transfers without latency: each poll comes exactly 500 ms after the end of the one
        // before, and takes no time.
        rig.simulator->SetLatency(0);
        Request tracking = rig.reader.WaitForPresent();
        const LONGLONG lastPoll = rig.terminal->Trace().back().completed;
        ASSERT_EQ(lastPoll % kMs, 0) << "the polls keep to whole milliseconds";
        const LONGLONG pollMs = lastPoll / kMs + 500;
        rig.machine.Pause(pollMs - 400 - Machine::ElapsedMs());
        rig.simulator->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop")));
        rig.machine.Pause(pollMs + fromPoll - Machine::ElapsedMs());
        EXPECT_EQ(rig.reader.Cleanup(), STATUS_SUCCESS);
        const NTSTATUS status = tracking.Wait();
        EXPECT_EQ(tracking.Result().information, 0u);
        if (fromPoll < 0) {
            EXPECT_EQ(status, STATUS_CANCELLED) << NtStatusName(status);
        } else if (fromPoll > 0) {
            EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
        } else {
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << NtStatusName(status);
        }
        EXPECT_EQ(SmartcardOf(rig.terminal)->OsData->NotificationIrp, nullptr);
    }
}

// Before the first start there are no pipes: a request that would talk to the terminal fails
// with STATUS_DEVICE_NOT_READY and nothing crosses the wire.
TEST(DeviceControl, BeforeTheFirstStartFailsWithoutATransfer)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    tallix_host::PlugOptions options;
    options.addAndStart = false;
    Terminal* terminal = machine.Plug(SimTerminal(), options);
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    SmartcardOf(terminal)->ReaderCapabilities.CurrentState = SCARD_PRESENT;  // as if a card were known
    KernelRequest power(terminal->FunctionDevice(), IOCTL_SMARTCARD_POWER, UlongBytes(SCARD_COLD_RESET), 64);
    EXPECT_EQ(power.Wait(), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(terminal->Trace(true).empty());
    EXPECT_EQ(machine.ElapsedMs(), 0) << "no transfer, so no pause after a failed one";
    EXPECT_EQ(IoCountOf(terminal), 0);

    // The start that follows runs as on a fresh reader.
    EXPECT_EQ(terminal->Start(), STATUS_SUCCESS);
    EXPECT_EQ(FramesSent(terminal), (std::vector<std::string>{"1F 85", "1F 84", "1F 80", "1F 89"}));
}

}  // namespace
