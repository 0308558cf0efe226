// The card services end to end on the simulated terminal and its cards, through an application's
// standard requests: resets, the power-on retry, protocol selection with answers that agree,
// differ or never come and the fallback reset, T=0 cards of every procedure-byte style, mute
// cards, and presence tracking with the real polling thread.
#include <gtest/gtest.h>

#include <atomic>

#include "card_rig.h"
#include "sim/atr.h"
#include "support/card_files.h"
#include "support/sim_reader.h"

namespace card_test {
namespace {

using tallix_test::FileBytes;
using tallix_test::kSelectEf0101;
using tallix_test::SimReader;
using tallix_test::WithStatus;

// Compares whole frames, so "1F 83 02 20" counts that exact power-on and not one with another
// attempt byte. The count covers what FramesSent finds in the trace, so a test that wants just one
// step's frames clears the trace before it.
size_t CountFrames(const LibraryReader& reader, const std::string& hex)
{
    const std::vector<std::string> frames = FramesSent(reader);
    return static_cast<size_t>(std::count(frames.begin(), frames.end(), hex));
}

// The PTS requests the card received (FF, PTS0, PTS1, PCK), in order.
std::vector<std::string> PtsRequests(sim::Terminal& terminal)
{
    std::vector<std::string> requests;
    for (const std::vector<uint8_t>& sent : terminal.BytesToCard()) {
        // A request without PTS2 or PTS3 is four bytes long and starts with FF. A five-byte T=0
        // command header fails the length check and so stays out of the list.
        if (sent.size() == 4 && sent[0] == 0xFF) requests.push_back(usbbus::Hex(sent));
    }
    return requests;
}

// ---------------------------------------------------------------------------------------------
// Power

TEST(EndToEndPower, ColdAndWarmResetsHandBackTheAnswerAndProgramTheTiming)
{
    SimReader reader(sim::T1Card::Defaults());  // t1-jcop: TA1 13, negotiable
    const Bytes atr = sim::AtrPresetBytes("t1-jcop");
    const RequestResult cold = reader.Power(SCARD_COLD_RESET);
    ASSERT_EQ(cold.status, STATUS_SUCCESS);
    EXPECT_EQ(cold.output, atr);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_NEGOTIABLE));
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_GUARD_TIME), 13u) << "no protocol yet: the guard time only";
    // 1F 87 is the power-off frame: a cold reset sends it once, and the warm reset below must not
    // send it at all.
    EXPECT_EQ(CountFrames(reader, "1F 87"), 1u);

    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);
    // One bit lasts F / D clock cycles: TA1 13 gives 372 / 4 = 93, programmed once the card has
    // agreed to the request.
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), 93u) << "F 372, D 4";
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_SPECIFIC));

    // Warm: the powered card is reset without being powered off, and starts again at the
    // answer-to-reset's rate.
    reader.ClearTrace();
    const RequestResult warm = reader.Power(SCARD_WARM_RESET);
    ASSERT_EQ(warm.status, STATUS_SUCCESS);
    EXPECT_EQ(warm.output, atr);
    EXPECT_EQ(CountFrames(reader, "1F 87"), 0u);
    EXPECT_EQ(CountFrames(reader, "1F 83 02 20"), 1u);
    // The reset drops the selected protocol, so the card is negotiable again and SetProtocol has
    // to run a second time before Transmit.
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_NEGOTIABLE));
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 1);
    // With D back at 1 a bit lasts 372 / 1 = 372 cycles; if the register had stayed at 93, the
    // terminal would misread the new answer-to-reset.
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), 372u);
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS) << "the answer to the PTS request was cut";
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).answer, WithStatus({}));
}

TEST(EndToEndPower, APowerOnThatTimesOutIsRetriedOnceAtTheOtherSetting)
{
    // A card that answers only at class A (5 V): silent on the first attempt (2 20), it answers
    // the retry (1 20).
    sim::CardSettings settings = sim::T1Card::Defaults();
    settings.voltageClasses = 0x01;
    SimReader reader(settings);
    // Taken before the power-on, so that the difference below includes the whole silent first
    // attempt.
    const LONGLONG start = reader.Elapsed();
    const RequestResult power = reader.Power(SCARD_COLD_RESET);
    EXPECT_EQ(power.status, STATUS_SUCCESS);
    EXPECT_EQ(power.output, sim::AtrPresetBytes("t1-jcop"));
    // The first attempt has to run into its response timeout; a shorter time would mean that
    // something other than the card's silence set off the retry.
    EXPECT_GE(reader.Elapsed() - start, RDR_TIMEOUT_RESPONSE);
    EXPECT_EQ(CountFrames(reader, "1F 83 02 20"), 1u);
    // One frame of either setting shows that the retry happens once and does not repeat the first
    // setting.
    EXPECT_EQ(CountFrames(reader, "1F 83 01 20"), 1u);
}

TEST(EndToEndPower, AMuteCardIsRefusedAndLeftUnpowered)
{
    SimReader reader(sim::T1Card::Defaults());
    reader.Card().SetMute(true);
    const RequestResult power = reader.Power(SCARD_COLD_RESET);
    EXPECT_EQ(power.status, STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_TRUE(power.output.empty());
    const std::vector<std::string> frames = FramesSent(reader);
    // back() on an empty vector is undefined, so the test stops here if nothing was sent.
    ASSERT_FALSE(frames.empty());
    // The power-off has to be the very last frame: a power-on attempt after it would leave the
    // mute card powered.
    EXPECT_EQ(frames.back(), "1F 87");
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_PRESENT));
    // No card parameters are in force after the failure, so the reader waits its general response
    // timeout and not a time derived from a card.
    EXPECT_EQ(reader.Reader()->ReadTimeout, static_cast<ULONG>(RDR_TIMEOUT_RESPONSE));
}

// ---------------------------------------------------------------------------------------------
// Protocol selection

TEST(EndToEndProtocol, TheRequestBytesForT1AndForT0)
{
    SimReader reader(sim::CardFromPreset("dual-esteid"));  // TA1 94: F 512, D 8
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    // Both protocols are offered and the selection settles on T=1, as the card itself confirms in
    // the next line.
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Card().SelectedProtocol(), 1);
    // The selection above left the card in T=1; the reset makes it negotiable again, so that T=0
    // can be requested from the same card.
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T0).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Card().SelectedProtocol(), 0);
    // The low half of PTS0 names the protocol and its bit 0x10 announces PTS1, which repeats TA1.
    // PCK makes the XOR of the four bytes zero: FF ^ 11 ^ 94 = 7A for T=1 and FF ^ 10 ^ 94 = 7B
    // for T=0.
    EXPECT_EQ(PtsRequests(reader.Terminal()), (std::vector<std::string>{"FF 11 94 7A", "FF 10 94 7B"}));
    // 512 / 8 = 64 cycles for a bit. Card and terminal are checked separately because both have to
    // switch, or the bytes after the PTS exchange are unreadable.
    EXPECT_EQ(reader.Card().EtuCycles(), 64u);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), 64u);
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, kSelectEf0101).answer, WithStatus({}));
}

TEST(EndToEndProtocol, ACardThatAnswersTheDefaultSpeedWorksAtIt)
{
    sim::CardSettings settings = sim::CardFromPreset("t1-jcop");
    // The card answers the request for TA1's speed with other parameters, and the selection must
    // succeed with what the card answered.
    settings.ptsMode = sim::PtsMode::Different;
    SimReader reader(settings);
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    const RequestResult selected = reader.SetProtocol(SCARD_PROTOCOL_T1);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    // The request hands back the protocol that was selected.
    EXPECT_EQ(tallix_test::ResultUlong(selected), static_cast<ULONG>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 1);
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_ETU), 372u);
    // The terminal waits the block waiting time of the protocol now in force.
    const sim::AtrInfo& atr = reader.Card().Atr();
    // The block waiting time is 2^BWI * 960 * 372 cycles plus 11 bit times, and a bit lasts 372
    // cycles at the default speed. A BWI of 4 would give 16 * 960 * 372 + 11 * 372 = 5718012.
    EXPECT_EQ(reader.Terminal().Register(RDR_REGISTER_BLOCK_WAITING_TIME), (1u << atr.bwi) * 960u * 372u + 11u * 372u);
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).answer, WithStatus({}));
    // Counts bytes exchanged while card and terminal ran at different rates, which a register
    // check at one moment could miss.
    EXPECT_EQ(reader.Terminal().RateMismatches(), 0u);
}

TEST(EndToEndProtocol, ARefusedRequestFallsBackToOneColdResetAndTheDefaultSpeed)
{
    SimReader reader(sim::CardFromPreset("t1-jcop"));
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    // The power-on above sent the same 1F 83 02 20 frame that is counted below, so it has to leave
    // the trace first.
    reader.ClearTrace();
    // Armed after the power-on, so that the frame it hits is the one passing the PTS request on to
    // the card.
    reader.Terminal().ArmFault({.kind = sim::FaultKind::RefuseFrame, .channel = RDR_CHANNEL, .code = RDR_CMD_SEND_TO_CARD});
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);
    EXPECT_EQ(CountFrames(reader, "1F 83 02 20"), 1u) << "one cold reset between the attempts";
    // PTS1 11 asks for F 372 and D 1, and PCK is FF ^ 11 ^ 11 = FF.
    EXPECT_EQ(PtsRequests(reader.Terminal()), (std::vector<std::string>{"FF 11 11 FF"}))
        << "the refused request never reached the card; the second asks for the default speed";
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Dl, 1);
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).answer, WithStatus({}));
}

TEST(EndToEndProtocol, ACardThatNeverAnswersFailsTheSelection)
{
    sim::CardSettings settings = sim::CardFromPreset("t1-jcop");
    settings.ptsMode = sim::PtsMode::Silent;
    SimReader reader(settings);
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    const RequestResult selected = reader.SetProtocol(SCARD_PROTOCOL_T1);
    EXPECT_EQ(selected.status, STATUS_IO_TIMEOUT);
    // A failed selection must not leave T=1 recorded as selected; together with the negotiable
    // state this keeps the card from passing for one that is ready for commands.
    EXPECT_EQ(reader.Smartcard()->CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_NEGOTIABLE));
}

// ---------------------------------------------------------------------------------------------
// T=0

struct T0Style {
    // Also becomes the test's name suffix, so it has to be unique and made of characters
    // GoogleTest accepts in a name.
    const char* name;
    sim::T0Behaviour behaviour;
};

// GoogleTest finds this by argument-dependent lookup and prints the style's name in place of the
// struct's raw bytes.
void PrintTo(const T0Style& c, std::ostream* os) { *os << c.name; }

class EndToEndT0 : public testing::TestWithParam<T0Style> {};

TEST_P(EndToEndT0, CommandsThatSendAndReceiveData)
{
    sim::CardSettings settings = sim::T0Card::Defaults();
    settings.t0 = GetParam().behaviour;
    SimReader reader(settings);
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    // No SetProtocol follows: the answer-to-reset leaves nothing to negotiate, so the card is in
    // the specific mode at once.
    ASSERT_EQ(reader.State(), static_cast<ULONG>(SCARD_SPECIFIC)) << "a T=0 card at the default speed";

    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, kSelectEf0101).answer, WithStatus({}));
    // READ BINARY of 0x40 = 64 bytes from offset 0 of the file selected just before.
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x40});
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.answer, WithStatus(FileBytes(0x0101, 0, 64)));
    // UPDATE BINARY writes three bytes at offset 2. The same command is sent twice, refused before
    // the PIN is presented and accepted after it.
    const Bytes update = {0x00, 0xD6, 0x00, 0x02, 0x03, 0xC1, 0xC2, 0xC3};
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, update).answer, Bytes({0x69, 0x82})) << "the PIN is not verified yet";
    // VERIFY with the PIN 1234, padded with FF to the eight bytes that Lc announces.
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF})
                  .answer,
              WithStatus({}));
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, update).answer, WithStatus({}));
    // Reads across both edges of the update: bytes 0 and 1 and byte 5 still hold the file's
    // default content, and bytes 2 to 4 the new values.
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x06}).answer,
              WithStatus(Join(FileBytes(0x0101, 0, 2), {0xC1, 0xC2, 0xC3, sim::DefaultFileByte(0x0101, 5)})));
    // A file that does not exist: the status instead of an acknowledgement.
    EXPECT_EQ(reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x09, 0x99}).answer, Bytes({0x6A, 0x82}));
    EXPECT_EQ(reader.Card().Stats().protocolErrors, 0u);
    EXPECT_EQ(reader.Reader()->ResidualCount, 0u);
}

// The whole command sequence runs once for each style, and a style departs from the default
// behaviour in at most one field.
INSTANTIATE_TEST_SUITE_P(ProcedureBytes, EndToEndT0,
                         testing::Values(T0Style{"Acknowledgement", {}},
                                         T0Style{"AcknowledgementWithInsXor1", {.ackWithInsXor1 = true}},
                                         T0Style{"SingleByteAcknowledgements", {.singleByteAck = true}},
                                         T0Style{"NullBytesFirst", {.nullBytes = 3}}),
                         [](const testing::TestParamInfo<T0Style>& info) { return std::string(info.param.name); });

TEST(EndToEndT0Mute, ACardThatStopsAnsweringEndsAtItsWorkWaitingTime)
{
    SimReader reader(sim::T0Card::Defaults());
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    // Muted only after the reset; a card that is mute from the start would already fail the
    // power-on.
    reader.Card().SetMute(true);
    const LONGLONG start = reader.Elapsed();
    const TransmitResult read = reader.Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x40});
    EXPECT_EQ(read.status, STATUS_IO_TIMEOUT);
    const ULONG waiting = reader.Reader()->ReadTimeout;
    // The lower bound shows that the reader gave the card its full waiting time, the upper one
    // that little was added to it.
    EXPECT_GE(reader.Elapsed() - start, static_cast<LONGLONG>(waiting));
    EXPECT_LT(reader.Elapsed() - start, static_cast<LONGLONG>(waiting) + 100);
}

// ---------------------------------------------------------------------------------------------
// Presence tracking with the polling thread

TEST(EndToEndTracking, InsertionAndRemovalAreSeenWithinOnePoll)
{
    // A null card leaves the slot empty.
    SimReader reader(std::shared_ptr<sim::ProtocolCard>{});
    StartReader(reader);
    // Declared after the reader, so it is destroyed first and the thread has stopped before the
    // reader it polls goes away.
    PollingThread polling(reader);
    polling.Start();
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_ABSENT));

    std::unique_ptr<tallix_test::PendingRequest> present = reader.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // Longer than two polling periods of 500 ms, so polls that find the slot still empty must
    // leave the request pending.
    DelayMs(1200);
    EXPECT_FALSE(present->Completed());
    auto card = std::make_shared<sim::T1Card>();
    reader.Terminal().InsertCard(card);
    const LONGLONG inserted = NowMs();
    // The wait exceeds one period, so a late completion fails the tighter check below with its
    // measured time.
    ASSERT_TRUE(present->Wait(600));
    EXPECT_LE(NowMs() - inserted, 500 + 10) << "within one poll";
    EXPECT_EQ(present->Result().status, STATUS_SUCCESS);

    // A session on the new card, then it is pulled out.
    ASSERT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    // Submitted while the card is still in the slot, so that it has to wait for the removal.
    std::unique_ptr<tallix_test::PendingRequest> absent = reader.Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader.Terminal().RemoveCard();
    const LONGLONG removed = NowMs();
    ASSERT_TRUE(absent->Wait(600));
    EXPECT_LE(NowMs() - removed, 500 + 10);
    EXPECT_EQ(absent->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(reader.State(), static_cast<ULONG>(SCARD_ABSENT));
    EXPECT_EQ(reader.Power(SCARD_COLD_RESET).status, STATUS_NO_MEDIA);
}

// A tracking request of our own, whose completion routine keeps it alive until the test frees
// it, so that it can be cancelled while the polling thread may be completing it, and counts how
// often it was completed.
class HeldTrackingRequest {
public:
    // Builds the request by hand and sends it. The stack location and the completion routine have
    // to be set before IoCallDriver, after which the driver may complete the request at any
    // moment. The slot must be empty, so that a wait for a card stays pending.
    HeldTrackingRequest(PDEVICE_OBJECT device, ULONG code)
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        irp_ = IoAllocateIrp(device->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        // The three TRUE values call Done on success, error and cancellation alike; without the
        // last one a cancelled request might never signal the event, and Wait would hang.
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device, irp_), STATUS_PENDING);
    }
    // The request must have completed by now, so Wait has to come before the end of the object's
    // life; freeing a request that the driver still holds would corrupt memory.
    ~HeldTrackingRequest() { IoFreeIrp(irp_); }
    HeldTrackingRequest(const HeldTrackingRequest&) = delete;
    HeldTrackingRequest& operator=(const HeldTrackingRequest&) = delete;

    // May come after the completion, because the IRP stays allocated until the destructor.
    void Cancel() { IoCancelIrp(irp_); }
    NTSTATUS Wait()
    {
        // Waits without a time limit. The status is read after the event is set, when the
        // completion has filled it in.
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        return irp_->IoStatus.Status;
    }
    unsigned Completions() const { return completions_; }

private:
    static NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* request = static_cast<HeldTrackingRequest*>(context);
        // Counted before the event is set, so that a thread woken by Wait already sees this
        // completion.
        ++request->completions_;
        KeSetEvent(&request->done_, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager from processing the IRP any further, which leaves its memory to
        // this object and its destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KEVENT done_;
    PIRP irp_ = nullptr;
    // Atomic because the completion may run on the polling thread while the test thread reads the
    // count.
    std::atomic<unsigned> completions_{0};
};

// Lets virtual time pass until `ticks` since the machine started.
void DelayUntil(LONGLONG ticks)
{
    LARGE_INTEGER interval;
    // A negative interval is relative: with 100 ticks elapsed and 160 asked for, it is -60.
    interval.QuadPart = -(ticks - ntos::ElapsedSinceBoot());
    // A moment already reached gives zero or more, which the kernel would take as an absolute
    // time, so the delay is skipped.
    if (interval.QuadPart < 0) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

TEST(EndToEndTracking, ACancelRacingTheCompletionOfAChangeCompletesTheRequestOnce)
{
    // Transfers without latency put every poll 500 ms after the one before, so the test thread
    // can cancel at the very instant the thread finds the new card.
    SimReader reader(std::shared_ptr<sim::ProtocolCard>{});
    reader.Terminal().SetLatency(0);
    StartReader(reader);
    PollingThread polling(reader);
    const LONGLONG period = 500 * ntos::kTicksPerMillisecond;
    // Taken just before the thread starts, since its first poll marks the point from which the
    // later ones are counted.
    LONGLONG poll = ntos::ElapsedSinceBoot();
    polling.Start();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(reader.State(), static_cast<ULONG>(SCARD_ABSENT));
        // A round spans two polls. Counted in ms from the first poll, round 0 inserts for the poll
        // at 500 and sees the slot empty at 1000, and round 1 uses 1500 and 2000.
        poll += period;
        {
            // Sent before the card is inserted, so that it is pending when the poll and the cancel
            // meet.
            HeldTrackingRequest tracking(reader.ReaderDevice(), IOCTL_SMARTCARD_IS_PRESENT);
            reader.Terminal().InsertCard(std::make_shared<sim::T1Card>());
            DelayUntil(poll);
            tracking.Cancel();
            const NTSTATUS status = tracking.Wait();
            // Either side may win the race, so both outcomes are right; what matters is that the
            // request completes exactly once.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << NtStatusName(status);
            DelayMs(1);  // a second completion by the side that lost would come meanwhile
            EXPECT_EQ(tracking.Completions(), 1u);
        }
        // The request was freed at the end of the block above, so a pointer still kept here would
        // dangle.
        EXPECT_EQ(reader.Smartcard()->OsData->NotificationIrp, nullptr);
        reader.Terminal().RemoveCard();
        poll += period;
        // One millisecond beyond the poll lets the thread record the removal before the next round
        // expects the absent state and inserts a new card.
        DelayUntil(poll + ntos::kTicksPerMillisecond);  // past the poll that finds the slot empty
    }
}

}  // namespace
}  // namespace card_test
