// Card presence tracking with the real polling thread on the virtual clock and the scripted
// terminal: the card status read, the waiting is-present / is-absent request completed on a
// change or cancelled, the polls that do not happen, and the thread's start and stop.
#include <gtest/gtest.h>

#include "card_rig.h"
#include "kernel/thread_helpers.h"

namespace card_test {
namespace {

using kernel_test::JoinThread;
using kernel_test::StartThread;

// Feeds scripted terminal replies to the status read and checks the card state, the outcome of the
// waiting request and the virtual time at which they change. The code under test is reached by a
// direct call of CardUpdateState, through the polling thread of TrackedReader, or by calling the
// tracking functions with no thread at all. The routes share CurrentState, which decides whether a
// request has to wait, and the library's NotificationIrp, which holds that request and is null
// again once it is completed. In the thread tests a poll uses up one script line, so line count
// and stop time belong together.
const std::string kAbsent = "> 1F 89 | < F1 00\n";
const std::string kPresent = "> 1F 89 | < F1 01\n";
const std::string kPresentAndPowered = "> 1F 89 | < F1 03\n";

// ---------------------------------------------------------------------------------------------
// The status read

struct UpdateCase {
    const char* name;
    std::string reply;   // the terminal's answer to 1F 89
    ULONG stateBefore;
    NTSTATUS status;
    // Equals stateBefore in the failing cases: a read that fails must not disturb what is known of
    // the card.
    ULONG stateAfter;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class CardStatusRead : public testing::TestWithParam<UpdateCase> {};

TEST_P(CardStatusRead, BringsTheStateUpToDate)
{
    const UpdateCase& c = GetParam();
    ScriptedReader reader("> 1F 89 | < " + c.reply + "\n");
    reader.Smartcard()->ReaderCapabilities.CurrentState = c.stateBefore;
    EXPECT_EQ(DRIVER_ROUTINE(reader.Symbols(), CardUpdateState)(reader.Smartcard()), c.status);
    EXPECT_EQ(reader.Smartcard()->ReaderCapabilities.CurrentState, c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CardStatusRead,
    testing::Values(UpdateCase{"EmptySlot", "F1 00", SCARD_SPECIFIC, STATUS_SUCCESS, SCARD_ABSENT},
                    UpdateCase{"CardArrived", "F1 01", SCARD_ABSENT, STATUS_SUCCESS, SCARD_PRESENT},
                    UpdateCase{"FirstLookFindsACard", "F1 01", SCARD_UNKNOWN, STATUS_SUCCESS, SCARD_PRESENT},
                    UpdateCase{"NegotiatedCardKeepsItsState", "F1 01", SCARD_NEGOTIABLE, STATUS_SUCCESS,
                               SCARD_NEGOTIABLE},
                    UpdateCase{"OnlyBit0Counts", "F1 FE", SCARD_SPECIFIC, STATUS_SUCCESS, SCARD_ABSENT},
                    UpdateCase{"ReplyWithoutF1", "00 01", SCARD_SPECIFIC, STATUS_DEVICE_DATA_ERROR, SCARD_SPECIFIC},
                    // Cut before the status byte: the zero in its place is no empty slot.
                    UpdateCase{"ReplyCutAfterF1", "F1", SCARD_SPECIFIC, STATUS_DEVICE_DATA_ERROR, SCARD_SPECIFIC},
                    UpdateCase{"Stalled", "stall", SCARD_ABSENT, STATUS_UNSUCCESSFUL, SCARD_ABSENT}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The polling thread

// A reader an application holds open (unless told otherwise), its card tracked by the polling
// thread, which is stopped before the reader goes.
class TrackedReader : public ScriptedReader {
public:
    explicit TrackedReader(const std::string& script, bool open = true) : ScriptedReader(script), polling_(*this)
    {
        StartReader(*this, open);
    }
    void StartPolling() { polling_.Start(); }
    void StopPolling() { polling_.Stop(); }

private:
    PollingThread polling_;
};

TEST(Polling, AnInsertedCardIsSeenWithinOnePollAndCompletesTheWaitingRequest)
{
    TrackedReader reader(kAbsent + kPresent);
    reader.StartPolling();
    DelayMs(100);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_ABSENT)) << "the first poll comes at once";
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_FALSE(tracking->Completed());
    ASSERT_TRUE(tracking->Wait(1000));
    // The wait ends with the completion and not with its limit, which would be 1100 ms on this
    // clock.
    EXPECT_EQ(NowMs(), 500);
    EXPECT_EQ(tracking->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(tracking->Result().information, 0u);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_PRESENT));
    EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
}

TEST(Polling, ARemovedNegotiatedCardIsSeenAndCompletesTheWaitingRequest)
{
    TrackedReader reader(kPresentAndPowered + kAbsent);
    PrepareCard(reader, {0x3B, 0x02, 0x14, 0x50}, SCARD_PROTOCOL_T0);
    reader.StartPolling();
    DelayMs(100);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_SPECIFIC));
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_TRUE(tracking->Wait(1000));
    EXPECT_EQ(NowMs(), 500);
    EXPECT_EQ(tracking->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_ABSENT));
}

TEST(Polling, ACardStillInItsSlotCompletesNothingAndTheRequestCanBeCancelled)
{
    TrackedReader reader(kPresent + kPresent + kPresent);
    PrepareCard(reader, {0x3B, 0x02, 0x14, 0x50}, SCARD_PROTOCOL_T0);
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
    reader.StartPolling();
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    // Polls at 0, 500 and 1000 ms use up the three lines, and the wait runs out at 1200 ms, ahead
    // of a fourth poll at 1500 ms.
    EXPECT_FALSE(tracking->Wait(1200)) << "a card that stays in its slot completes nothing";
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_NEGOTIABLE));
    EXPECT_TRUE(tracking->Cancel());
    // A limit of 0 lets no time pass: the cancel itself has to complete the request, without help
    // from a later poll.
    ASSERT_TRUE(tracking->Wait(0));
    EXPECT_EQ(tracking->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(tracking->Result().information, 0u);
    EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
    reader.StopPolling();
}

TEST(Polling, NoTrafficWhileNoApplicationHoldsTheReaderOpenOrTheReaderIsStopped)
{
    {
        TrackedReader reader("", /*open=*/false);
        // The thread runs but skips the status read while ReaderClosed is signalled; 2000 ms cover
        // the poll times 0, 500, 1000 and 1500 ms.
        reader.StartPolling();
        DelayMs(2000);
        EXPECT_TRUE(FramesSent(reader).empty());
    }
    {
        TrackedReader reader("");
        KeClearEvent(&reader.Extension()->ReaderStarted);
        reader.StartPolling();
        DelayMs(2000);
        EXPECT_TRUE(FramesSent(reader).empty());
    }
}

TEST(Polling, TheFirstPollAfterTheApplicationOpensBringsTheStateUpToDate)
{
    // One line is enough, because the rounds at 0, 500 and 1000 ms fall while the reader is closed
    // and send nothing.
    TrackedReader reader(kPresent, /*open=*/false);
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    reader.StartPolling();
    DelayMs(1100);
    // Clearing ReaderClosed stands for the application's open; the thread notices it at its next
    // round, here 400 ms later.
    KeClearEvent(&reader.Extension()->ReaderClosed);
    DelayMs(450);  // the poll at 1500 ms
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_PRESENT));
    reader.StopPolling();
}

TEST(PollThreadStop, WhileTheThreadWaitsItEndsAtOnceWithoutAnotherPoll)
{
    TrackedReader reader(kPresent);
    reader.StartPolling();
    DelayMs(250);
    const LONGLONG before = NowMs();
    reader.StopPolling();
    // An unchanged clock shows that the stop broke into the thread's wait: had it sat the wait
    // out, the time would be 500 and not 250.
    EXPECT_EQ(NowMs(), before);
    DelayMs(1000);
    EXPECT_EQ(FramesSent(reader).size(), 1u);
}

// Holds DeviceControlMutex for 3 s from 100 ms on, as a long request does.
VOID NTAPI HoldTheMutex(PVOID context)
{
    auto* extension = static_cast<DEVICE_EXTENSION*>(context);
    DelayMs(100);
    KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
    DelayMs(3000);
    KeReleaseMutex(&extension->DeviceControlMutex, FALSE);
}

TEST(PollThreadStop, WhileALongRequestHoldsTheMutexItEndsAfterItsTurnAtIt)
{
    TrackedReader reader(kPresent);
    reader.StartPolling();
    HANDLE holder = StartThread(HoldTheMutex, reader.Extension());
    DelayMs(1000);  // the poll of 500 ms waits for the mutex
    reader.StopPolling();
    EXPECT_EQ(NowMs(), 3100) << "the stop waits for the thread's end, which comes after its turn at the mutex";
    EXPECT_EQ(FramesSent(reader).size(), 1u) << "the turn it waited for polls nothing once told to end";
    // The holder works on the reader's extension, so it must have ended before the reader is
    // destroyed.
    JoinThread(holder);
}

TEST(PollThreadStart, StartedTwiceThereIsOneThread)
{
    TrackedReader reader(kPresent + kPresent + kPresent);
    reader.StartPolling();
    const HANDLE first = reader.Reader()->PollThreadHandle;
    reader.StartPolling();
    EXPECT_EQ(reader.Reader()->PollThreadHandle, first);
    // Covers the polls at 0, 500 and 1000 ms; a second thread would send frames of its own and
    // push the count above 3.
    DelayMs(1200);
    EXPECT_EQ(FramesSent(reader).size(), 3u) << "one poll each 500 ms";
    reader.StopPolling();
}

TEST(PollThreadStart, AfterTheThreadWasToldToEndAFreshOneStarts)
{
    // The removal path signals PollStop itself; a start afterwards waits for the old thread to
    // end, closes its handle and starts another.
    TrackedReader reader(kPresent + kPresent);
    reader.StartPolling();
    DelayMs(100);
    KeSetEvent(&reader.Extension()->PollStop, IO_NO_INCREMENT, FALSE);
    reader.StartPolling();
    EXPECT_NE(reader.Reader()->PollThreadHandle, nullptr);
    // Ends at 400 ms, before the old thread's next round at 500 ms, so a second frame by then can
    // only be the fresh thread's.
    DelayMs(300);
    EXPECT_EQ(FramesSent(reader).size(), 2u) << "the fresh thread polls at once";
    reader.StopPolling();
}

TEST(PollThreadStop, WithoutAThreadDoesNothingButSignalTheStop)
{
    TrackedReader reader("");
    reader.StopPolling();
    EXPECT_NE(KeReadStateEvent(&reader.Extension()->PollStop), 0);
}

// ---------------------------------------------------------------------------------------------
// The waiting request, without the thread

// The request is cancelled between the library storing it and the callback: the callback runs
// after IoCancelIrp found no cancel routine to call. CancelThenTrack takes the place of the
// driver's tracking callback and calls it.
PIRP cancelledEarly = nullptr;
bool stillInTheSlotAfterTheCallback = false;
PREADER_FUNCTION driversTracking = nullptr;

NTSTATUS NTAPI CancelThenTrack(PSMARTCARD_EXTENSION smartcard)
{
    cancelledEarly = smartcard->OsData->NotificationIrp;
    EXPECT_FALSE(IoCancelIrp(cancelledEarly)) << "no cancel routine yet";
    const NTSTATUS status = driversTracking(smartcard);
    stillInTheSlotAfterTheCallback = smartcard->OsData->NotificationIrp == cancelledEarly;
    return status;
}

TEST(TrackingRequest, CancelledBeforeItsCancelRoutineIsCompletedOnceWhenTheCallbackReturned)
{
    ScriptedReader reader("");
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    driversTracking = reader.Smartcard()->ReaderFunction[RDF_CARD_TRACKING];
    ASSERT_NE(driversTracking, nullptr);
    reader.Smartcard()->ReaderFunction[RDF_CARD_TRACKING] = CancelThenTrack;
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_EQ(tracking->Irp(), cancelledEarly);
    EXPECT_TRUE(stillInTheSlotAfterTheCallback) << "completed before the callback had returned";
    ASSERT_TRUE(tracking->Completed());
    EXPECT_EQ(tracking->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(tracking->Result().information, 0u);
    EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
}

TEST(TrackingRequest, CompletedWithSuccessByTheFramesPaths)
{
    ScriptedReader reader("");
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    const auto completeTracking = DRIVER_ROUTINE(reader.Symbols(), CardCompleteTracking);
    completeTracking(reader.Smartcard());  // none waits: nothing happens
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_FALSE(tracking->Completed());
    completeTracking(reader.Smartcard());
    ASSERT_TRUE(tracking->Completed());
    EXPECT_EQ(tracking->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
}

TEST(TrackingRequest, CancelledLikeTheCleanupPathDoes)
{
    // Cleanup takes the cancel spin lock, stores its level in the request and calls the routine.
    ScriptedReader reader("");
    reader.Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    std::unique_ptr<tallix_test::PendingRequest> tracking = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_FALSE(tracking->Completed());
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = reader.Smartcard()->OsData->NotificationIrp;
    if (irp != tracking->Irp()) {
        IoReleaseCancelSpinLock(irql);
        FAIL() << "the library's slot does not hold the waiting request";
    }
    irp->CancelIrql = irql;
    DRIVER_ROUTINE(reader.Symbols(), CardTrackingCancel)(reader.ReaderDevice(), irp);
    ASSERT_TRUE(tracking->Completed());
    EXPECT_EQ(tracking->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), irql) << "the routine gave the cancel spin lock back";
}

}  // namespace
}  // namespace card_test
