// The application side: opening readers by their names (one at a time on an exclusive device),
// device-control requests built as the I/O manager builds them, waiting on the machine's clock,
// cancelling (also against a completion at the same moment), cleanup and close, several
// application threads at once, and the list of readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_fixture.h"
#include "ntos/machine.h"

namespace {

using namespace host_test;

TEST_F(HostTest, AReaderOpensByItsInterfaceNameOrAnyLinkToIt)
{
    Terminal* terminal = PlugTerminal();
    const std::u16string interfaceName = terminal->InterfaceNames().at(0);
    EXPECT_EQ(terminal->LinkNames(), (std::vector<std::u16string>{u"\\DosDevices\\Probe0"}));
    for (std::u16string name : {interfaceName, std::u16string(u"\\DosDevices\\Probe0"), std::u16string(u"\\??\\probe0"),
                                std::u16string(u"Probe0"), std::u16string(u"\\GLOBAL??\\Probe0")}) {
        Handle reader = machine.Open(name, {.application = "opener"});
        EXPECT_EQ(reader.Status(), STATUS_SUCCESS) << std::string(name.begin(), name.end());
        EXPECT_EQ(reader.Reader(), terminal);
        // Closing inside the loop matters: the probe is exclusive unless configured otherwise, so
        // a handle left open would make the next pass fail.
        EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(reader.Reader(), nullptr);
    }
    const std::vector<probe::Seen> seen = probe::record.All();
    ASSERT_GE(seen.size(), 3u);
    // A pass leaves create, cleanup and close in this order, so the last three entries belong to
    // the last name tried. The size check above keeps the unsigned subtraction from wrapping on a
    // short record.
    const probe::Seen& create = seen[seen.size() - 3];
    EXPECT_EQ(create.major, IRP_MJ_CREATE);
    EXPECT_EQ(create.requestorMode, UserMode);
    EXPECT_NE(create.file, nullptr);
    EXPECT_EQ(seen[seen.size() - 2].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen.back().major, IRP_MJ_CLOSE);
    // The same file object in the create and the close ties both requests to one open.
    EXPECT_EQ(seen.back().file, create.file);

    // One terminal is plugged, so Probe9 names nothing. An empty name gets the same status instead
    // of being matched to some reader.
    EXPECT_EQ(machine.Open(u"\\DosDevices\\Probe9").Status(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(machine.Open(u"").Status(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(HostTest, AnExclusiveDeviceTakesOneOpenAtATime)
{
    // Relies on the probe's default of an exclusive device, which other tests switch off before
    // they plug.
    Terminal* terminal = PlugTerminal();
    Handle first = OpenReader(terminal);
    ASSERT_TRUE(first);
    Handle second = OpenReader(terminal);
    EXPECT_EQ(second.Status(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(probe::record.Count(IRP_MJ_CREATE), 1u);  // the driver never saw the second
    // The refused open is not counted as a handle of the terminal.
    EXPECT_EQ(terminal->OpenHandles(), 1u);

    // A test that shows the driver's own rule lets the second one through.
    Handle bypassing = OpenReader(terminal, {.bypassExclusiveCheck = true});
    // The count goes from 1 to 2 because the create now passes the manager's check. What the
    // driver answers is deliberately not looked at here.
    EXPECT_EQ(probe::record.Count(IRP_MJ_CREATE), 2u);
    bypassing.Close();

    // Both earlier handles are closed by now, so the device is free again for an ordinary open.
    first.Close();
    Handle again = OpenReader(terminal);
    EXPECT_EQ(again.Status(), STATUS_SUCCESS);
}

TEST_F(HostTest, ANonExclusiveDeviceTakesSeveralOpens)
{
    // Has to be set before the terminal is plugged, because plugging runs the driver's AddDevice,
    // where its device is created.
    probe::config.exclusive = false;
    Terminal* terminal = PlugTerminal();
    Handle first = OpenReader(terminal);
    Handle second = OpenReader(terminal);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(terminal->OpenHandles(), 2u);
}

// One buffered, direct or neither request: the first fields say what the application sends, the
// rest what it must get back and what the driver must have seen.
struct ControlCase {
    const char* name;
    ULONG code;
    std::string input;
    ULONG outputLength;
    NTSTATUS status;
    // The count reported with the status, which is not always the number of bytes copied: the
    // failing case reports 4 and yet returns no output.
    ULONG_PTR information;
    std::vector<uint8_t> output;
    // False when the I/O manager itself answers the request; the driver's record then has no
    // device-control entry.
    bool reachesDriver;
    // Compared only when reachesDriver is true, since otherwise no request exists to look at.
    bool systemBuffer;
};

class BufferedControl : public HostTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(BufferedControl, IsBuiltAndReportedAsTheIoManagerDoes)
{
    const ControlCase& test = GetParam();
    Handle reader = OpenReader(PlugTerminal());
    const IoResult result = reader.Control(test.code, Bytes(test.input), test.outputLength);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.information, test.information);
    EXPECT_EQ(result.output, test.output);
    const std::vector<probe::Seen> seen = probe::record.All();
    // The open has already left a create in the record, so the last entry exists in either case.
    // It is that create when the manager refuses the request, and the device-control request when
    // it passes it on.
    EXPECT_EQ(seen.back().major == IRP_MJ_DEVICE_CONTROL, test.reachesDriver);
    if (test.reachesDriver) {
        EXPECT_EQ(seen.back().code, test.code);
        // The driver sees the lengths the caller gave, not the number of bytes that end up being
        // copied.
        EXPECT_EQ(seen.back().inputLength, test.input.size());
        EXPECT_EQ(seen.back().outputLength, test.outputLength);
        EXPECT_EQ(seen.back().hasSystemBuffer, test.systemBuffer);
        EXPECT_EQ(seen.back().requestorMode, UserMode);
        EXPECT_NE(seen.back().file, nullptr);
    }
}

// A buffered request uses one system buffer for input and output, and none when both lengths are
// 0. "hello" with room for 3 comes back as "hel" with information 3, while "hi" with room for 16
// reports 2. The copy back depends on the kind of status: STATUS_BUFFER_OVERFLOW is a warning, so
// its 3 bytes arrive, but STATUS_IO_DEVICE_ERROR is an error and its 4 reported bytes do not.
INSTANTIATE_TEST_SUITE_P(
    Requests, BufferedControl,
    ::testing::Values(
        ControlCase{"EchoCutToTheOutput", probe::kEcho, "hello", 3, STATUS_SUCCESS, 3, Bytes("hel"), true, true},
        ControlCase{"EchoInAnOutputLargerThanTheInput", probe::kEcho, "hi", 16, STATUS_SUCCESS, 2, Bytes("hi"), true, true},
        ControlCase{"NoBuffersNoSystemBuffer", probe::kEcho, "", 0, STATUS_SUCCESS, 0, {}, true, false},
        ControlCase{"AFailureCopiesNothingBack", probe::kFail, "", 8, STATUS_IO_DEVICE_ERROR, 4, {}, true, true},
        ControlCase{"AWarningCopiesBack", probe::kWarning, "", 3, STATUS_BUFFER_OVERFLOW, 3, {0x5A, 0x5A, 0x5A}, true, true},
        ControlCase{"NeitherPassesTheCallersBuffers", probe::kNeitherEcho, "raw", 8, STATUS_SUCCESS, 3, Bytes("raw"), true,
                    false},
        ControlCase{"DirectIsRefusedBeforeAnyDriver", probe::kDirect, "x", 4, STATUS_INVALID_PARAMETER, 0, {}, false, false},
        ControlCase{"AnUnknownCodeIsTheDriversToRefuse", SCARD_CTL_CODE(0x9FF), "", 0, STATUS_INVALID_DEVICE_REQUEST, 0,
                    {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, APendingRequestIsWaitedForOnTheMachinesClock)
{
    Handle reader = OpenReader(PlugTerminal());
    // Submit returns while the driver still holds the request, whereas Control gives back a
    // finished result.
    Request pending = reader.Submit(probe::kPend);
    ASSERT_TRUE(pending.Valid());
    EXPECT_FALSE(pending.Done());
    EXPECT_EQ(pending.Result().status, STATUS_PENDING);
    const LONGLONG before = Machine::ElapsedMs();
    // A timeout ends the wait, not the request: it stays with the driver and can still complete or
    // be cancelled later.
    EXPECT_EQ(pending.Wait(250), STATUS_TIMEOUT);
    // Exactly 250 can be demanded because the wait is measured on the machine's clock and not on
    // the host's, where scheduling would add to it.
    EXPECT_EQ(Machine::ElapsedMs() - before, 250);
    EXPECT_FALSE(pending.Done());

    // Another request of the same application lets the driver complete it.
    EXPECT_EQ(reader.Control(probe::kComplete).status, STATUS_SUCCESS);
    EXPECT_TRUE(pending.Done());
    // Waiting on a completed request gives its final status, with or without a limit, and may be
    // repeated.
    EXPECT_EQ(pending.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(pending.Wait(10), STATUS_SUCCESS);
    EXPECT_EQ(pending.Code(), probe::kPend);
}

TEST_F(HostTest, CancelRunsTheDriversCancelRoutineOnce)
{
    Handle reader = OpenReader(PlugTerminal());
    Request pending = reader.Submit(probe::kPend);
    EXPECT_TRUE(pending.Cancel());
    EXPECT_EQ(pending.Wait(), STATUS_CANCELLED);
    EXPECT_FALSE(pending.Cancel());  // completed: there is nothing to cancel
    // Still 1 after the second Cancel, so that call did not run the routine again.
    EXPECT_EQ(probe::record.cancelRoutines, 1u);
    // The Request object is still in scope here; it does not keep the finished IRP alive.
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(HostTest, CloseCleansUpWaitsForTheHandlesRequestsThenCloses)
{
    Handle reader = OpenReader(PlugTerminal());
    Request first = reader.Submit(probe::kPend);
    Request second = reader.Submit(probe::kPend);
    // Close sends the cleanup first. Its wait for the two pending requests can end only because
    // the probe cancels them there.
    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    // The probe's cleanup cancelled both; the close came after they completed.
    EXPECT_EQ(first.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(second.Result().status, STATUS_CANCELLED);
    const std::vector<probe::Seen> seen = probe::record.All();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen.back().major, IRP_MJ_CLOSE);
    // A closed handle sends nothing more.
    EXPECT_EQ(reader.Control(probe::kEcho).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(reader.Cleanup(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(reader.Close(), STATUS_INVALID_HANDLE);
    // The record has not grown since before the three calls, so their STATUS_INVALID_HANDLE came
    // without the driver being asked.
    EXPECT_EQ(probe::record.All().size(), seen.size());
}

TEST_F(HostTest, CleanupAloneLeavesTheHandlesOtherRequestsToTheDriver)
{
    Handle reader = OpenReader(PlugTerminal());
    Request pending = reader.Submit(probe::kPend);
    EXPECT_EQ(reader.Cleanup(), STATUS_SUCCESS);
    // The cancellation is the probe's own doing in its cleanup handler; the manager leaves pending
    // requests to the driver.
    EXPECT_EQ(pending.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(reader.Cleanup(), STATUS_SUCCESS);  // once per open
    // The second Cleanup reported success without sending another request, as the count of 1
    // shows.
    EXPECT_EQ(probe::record.Count(IRP_MJ_CLEANUP), 1u);
    // After the cleanup the handle takes no new requests, even though it has not been closed yet.
    EXPECT_EQ(reader.Submit(probe::kEcho).Result().status, STATUS_INVALID_HANDLE);
}

// The request completes on a system thread of the driver while the application cancels it: one
// of the two completes it, exactly once, and no one touches it after it was released.
TEST_F(HostTest, CancelIsSafeAgainstACompletionAtTheSameMoment)
{
    Handle reader = OpenReader(PlugTerminal());
    // Counted from the statuses the application sees, to be compared with the driver's own count
    // after the loop.
    unsigned cancelled = 0;
    for (int round = 0; round < 300; ++round) {
        Request request = reader.Submit(probe::kCompleteOnThread);
        // The return value is ignored because either side may win. The rounds are repeated so that
        // the two can meet at different moments.
        request.Cancel();
        const NTSTATUS status = request.Wait();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << NtStatusName(status);
        if (status == STATUS_CANCELLED) ++cancelled;
    }
    // Every cancelled request went through the cancel routine, and only those did.
    EXPECT_EQ(probe::record.cancelRoutines, cancelled);
    // A request may be finished before the thread that completed it has ended, so the machine gets
    // time to run before the outstanding IRPs are counted.
    machine.Pause(1);  // the completer threads end
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

// A cancel from another application thread at the moment the driver completes the request. The
// machine's threads take turns at their waits (joining the canceller is one), so the cancel
// comes wherever the completing request first waits, or after it.
TEST_F(HostTest, CancelFromAnotherThreadWhileTheDriverCompletes)
{
    Handle reader = OpenReader(PlugTerminal());
    for (int round = 0; round < 100; ++round) {
        Request request = reader.Submit(probe::kPend);
        // The thread captures the request by reference, so it must be joined before the round ends
        // and the request goes out of scope.
        tallix_host::ApplicationThread canceller("canceller", [&request] { request.Cancel(); });
        // Its status is not checked: the cancel may already have taken the pending request away.
        reader.Control(probe::kComplete);
        canceller.Join();
        const NTSTATUS status = request.Wait();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << NtStatusName(status);
    }
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(HostTest, SeveralApplicationThreadsUseTheirHandlesAtOnce)
{
    // On an exclusive device the opens of the threads would refuse one another.
    probe::config.exclusive = false;
    Terminal* terminal = PlugTerminal();
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // The threads count their mismatches here, and the main thread does the checking once they
    // have all been joined.
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<tallix_host::ApplicationThread>> applications;
    for (int index = 0; index < kThreads; ++index) {
        // The index is captured by value, as the loop changes it while the threads run. The rest
        // is captured by reference and outlives them, because they are joined further down.
        applications.push_back(std::make_unique<tallix_host::ApplicationThread>("application " + std::to_string(index), [&, index] {
            Handle reader = OpenReader(terminal, {.application = "application " + std::to_string(index)});
            for (int round = 0; round < kRounds; ++round) {
                const std::string text = std::to_string(index) + ":" + std::to_string(round);
                // The longest text is four characters, such as "3:49", so it fits the 16 bytes and
                // must come back whole. Another thread's prefix in the answer would show up as a
                // mismatch.
                if (reader.Control(probe::kEcho, Bytes(text), 16).output != Bytes(text)) wrong++;
                // Waiting on the clock lets it move while the others work.
                Request pending = reader.Submit(probe::kPend);
                // Nobody completes this request, so the wait has to run out. The cancel that
                // follows then has no rival, and its status is certain.
                if (pending.Wait(10) != STATUS_TIMEOUT) wrong++;
                pending.Cancel();
                if (pending.Wait() != STATUS_CANCELLED) wrong++;
            }
        }));
    }
    for (auto& application : applications) application->Join();
    EXPECT_EQ(wrong.load(), 0);
    // No thread calls Close; the handle closes when it goes out of scope at the end of the
    // thread's function.
    EXPECT_EQ(terminal->OpenHandles(), 0u);
    EXPECT_EQ(probe::record.Count(IRP_MJ_CREATE), static_cast<size_t>(kThreads));
    EXPECT_EQ(probe::record.Count(IRP_MJ_CLOSE), static_cast<size_t>(kThreads));
}

TEST_F(HostTest, RequestsOnAHandleWhoseStackWasRemovedReachNoDriver)
{
    Terminal* terminal = PlugTerminal();
    Handle reader = OpenReader(terminal);
    // The removal is sent directly, without a query or a surprise before it, so the handle is
    // still open when its stack goes.
    ASSERT_EQ(terminal->RemoveDevice(), STATUS_SUCCESS);
    // Taken after the removal, so that a cleanup or close sent later would make the record grow.
    const size_t sent = probe::record.All().size();
    EXPECT_EQ(reader.Control(probe::kEcho).status, STATUS_DELETE_PENDING);
    // Closing succeeds for the application although there is no driver left to receive the cleanup
    // and the close.
    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(probe::record.All().size(), sent);
}

// Uses no fixture, because the machine has to be destroyed while the handle lives on. The probe's
// state is therefore reset by hand.
TEST(HandleLifetime, AHandleOutlivingItsMachineFailsEveryCall)
{
    probe::Reset();
    // Declared outside the inner block so that it is destroyed after the machine.
    Handle reader;
    {
        Machine machine;
        machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry});
        Terminal* terminal = machine.Plug(sim::Terminal::Create());
        reader = machine.Open(terminal->InterfaceNames().at(0));
        ASSERT_TRUE(reader);
    }
    // The machine closed it on the way out.
    EXPECT_EQ(probe::record.Count(IRP_MJ_CLOSE), 1u);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.Reader(), nullptr) << "its terminal went with the machine";
    EXPECT_EQ(reader.Control(probe::kEcho).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(reader.Close(), STATUS_INVALID_HANDLE);
}

TEST_F(HostTest, ReadersAreListedWithTheirLinksStateAndHandles)
{
    Terminal* first = PlugTerminal();
    Terminal* second = PlugTerminal();
    Handle reader = OpenReader(second);
    std::vector<tallix_host::ReaderInfo> readers = machine.Readers();
    ASSERT_EQ(readers.size(), 2u);
    // Readers come in plug order. Link numbers start at 0 and terminal numbers at 1, so the first
    // terminal has Probe0.
    EXPECT_EQ(readers[0].terminal, first->Number());
    EXPECT_EQ(readers[0].linkNames, (std::vector<std::u16string>{u"\\DosDevices\\Probe0"}));
    EXPECT_EQ(readers[0].state, PnpState::Started);
    EXPECT_EQ(readers[0].openHandles, 0u);
    EXPECT_EQ(readers[1].terminal, second->Number());
    EXPECT_EQ(readers[1].openHandles, 1u);
    EXPECT_TRUE(readers[1].enabled);

    // The first terminal has no open handle, so its ejection is not refused. It then leaves the
    // list, and the second one moves up to index 0.
    ASSERT_EQ(first->Eject(), STATUS_SUCCESS);
    readers = machine.Readers();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].terminal, second->Number());
}

// Runs in the child process of the death test below, so it sets up a probe and a machine of its
// own.
void DriverReportsMoreThanTheOutputHolds()
{
    probe::Reset();
    Machine machine;
    machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry});
    Terminal* terminal = machine.Plug(sim::Terminal::Create());
    Handle reader = machine.Open(terminal->InterfaceNames().at(0));
    // The output has room for 4 bytes and the probe reports 5. The call is expected not to return.
    reader.Control(probe::kOverReport, {}, 4);
}

TEST(IoManagerDeathTest, ADriverReportingMoreThanTheOutputHoldsStopsTheMachine)
{
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The request's address differs between runs and is matched as hexadecimal digits; the code
    // and both byte counts must match exactly.
    EXPECT_DEATH(DriverReportsMoreThanTheOutputHolds(),
                 "VERIFIER STOP: device-control request 0x[0-9a-f]+ \\(code 0x00312418\\) completed with information 5 "
                 "for an output buffer of 4 bytes");
}

}  // namespace
