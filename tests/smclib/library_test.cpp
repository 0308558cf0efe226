// The library beside a reader: initialisation and its failures, exit, the remove lock and its
// verifier rules, reader link names and event-log entries.
#include "smclib_support.h"

namespace {

using namespace smclib_test;

// Kernel intervals count 100 ns ticks, so this factor turns milliseconds into ticks for a delay
// and turns measured ticks back into milliseconds.
constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

// Unlike LibraryTest, SetUp stops short of SmartcardInitialize, so each test can change the
// extension or arm a fault first and then judge the initialisation itself.
class LibraryLife : public testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed memory matters: the failure tests expect OsData and the request buffer to be null
        // afterwards, and they would mean nothing on an extension that began with stray pointers.
        extension_ = static_cast<PSMARTCARD_EXTENSION>(std::calloc(1, sizeof(SMARTCARD_EXTENSION)));
        DescribeReader(extension_);
    }
    void TearDown() override
    {
        // Runs after every test, including those whose initialisation failed or that already
        // called exit, so SmartcardExit has to accept an extension that holds nothing. It must
        // come before the free, because it reads the extension.
        SmartcardExit(extension_);
        std::free(extension_);
        EXPECT_EQ(LibraryBlocks(), 0u);
    }
    ntos::Machine machine_;
    PSMARTCARD_EXTENSION extension_ = nullptr;
};

TEST_F(LibraryLife, InitialiseGivesBuffersAndOsData)
{
    // Only the request size is cleared. The reply keeps the 288 from DescribeReader, so the checks
    // below show that the two sizes are treated separately.
    extension_->SmartcardRequest.BufferSize = 0;  // a driver that names no size gets the least
    ASSERT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);
    ASSERT_NE(extension_->OsData, nullptr);
    EXPECT_NE(extension_->OsData->Library, nullptr);
    EXPECT_EQ(extension_->OsData->CurrentIrp, nullptr);
    EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
    ASSERT_NE(extension_->SmartcardRequest.Buffer, nullptr);
    ASSERT_NE(extension_->SmartcardReply.Buffer, nullptr);
    EXPECT_EQ(extension_->SmartcardRequest.BufferSize, static_cast<ULONG>(SMCLIB_MINIMUM_BUFFER_SIZE));
    EXPECT_EQ(extension_->SmartcardReply.BufferSize, 288u);
    EXPECT_EQ(extension_->CardCapabilities.ClockRateConversion, SmartcardClockRateConversion);
    EXPECT_EQ(extension_->CardCapabilities.BitRateAdjustment, SmartcardBitRateAdjustment);
    // Four blocks under the library's tag is the baseline of an initialised extension. The loop
    // bound in EachAllocationFailingLeavesNothing and the sum in EveryNumberTaken rest on the same
    // number, so an added allocation in the library means changing them together.
    EXPECT_EQ(LibraryBlocks(), 4u);
    // The whole buffers are usable.
    memset(extension_->SmartcardRequest.Buffer, 0xA5, extension_->SmartcardRequest.BufferSize);
    memset(extension_->SmartcardReply.Buffer, 0x5A, extension_->SmartcardReply.BufferSize);

    SmartcardExit(extension_);
    EXPECT_EQ(extension_->OsData, nullptr);
    EXPECT_EQ(extension_->SmartcardRequest.Buffer, nullptr);
    EXPECT_EQ(LibraryBlocks(), 0u);
    SmartcardExit(extension_);  // a second exit finds nothing to do
}

TEST_F(LibraryLife, InjectedFailure)
{
    // The armed status must come back unchanged, and the failed call must leave the extension fit
    // for another attempt, which the last line makes with the same extension.
    ntos::ArmFault({.point = ntos::FaultPoint::SmartcardInitialize, .status = STATUS_NO_MEMORY});
    EXPECT_EQ(SmartcardInitialize(extension_), STATUS_NO_MEMORY);
    EXPECT_EQ(extension_->OsData, nullptr);
    EXPECT_EQ(LibraryBlocks(), 0u);
    EXPECT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);  // the rule fired once
}

TEST_F(LibraryLife, EachAllocationFailingLeavesNothing)
{
    // Each round fails a later allocation. With nth = 1 there is nothing to undo; with nth = 4
    // three blocks are already held and must be given back. The rounds share one extension, so
    // each also starts from what the previous failure left.
    for (uint64_t nth = 1; nth <= 4; ++nth) {
        ntos::ClearFaults();
        ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .nth = nth, .tag = SMCLIB_POOL_TAG});
        EXPECT_EQ(SmartcardInitialize(extension_), STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(extension_->OsData, nullptr) << nth;
        EXPECT_EQ(extension_->SmartcardRequest.Buffer, nullptr) << nth;
        EXPECT_EQ(LibraryBlocks(), 0u) << nth;
    }
    ntos::ClearFaults();
}

TEST_F(LibraryLife, VersionsItCannotServe)
{
    // Both sides of the accepted version are tried: one above the library's own, then zero.
    // Neither refusal may leave a block allocated.
    extension_->Version = SMCLIB_VERSION + 1;
    EXPECT_EQ(SmartcardInitialize(extension_), STATUS_UNSUCCESSFUL);
    extension_->Version = 0;
    EXPECT_EQ(SmartcardInitialize(extension_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LibraryBlocks(), 0u);
}

TEST_F(LibraryLife, InitialisedTwice)
{
    ASSERT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);
    // The refusal must come before anything is replaced. A second set of allocations would show as
    // more than 4 blocks, and the first set would have lost its pointers.
    EXPECT_EQ(SmartcardInitialize(extension_), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(LibraryBlocks(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Remove lock.
class RemoveLock : public LibraryTest {};

// Lives on the test's stack while another thread reads it, so the test has to join that thread
// before returning. The hold time is in ticks.
struct HolderContext {
    PSMARTCARD_EXTENSION extension;
    LONGLONG holdFor;
};

VOID NTAPI HoldThenRelease(PVOID context)
{
    auto* holder = static_cast<HolderContext*>(context);
    LARGE_INTEGER interval;
    interval.QuadPart = -holder->holdFor;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    SmartcardReleaseRemoveLock(holder->extension);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Takes a reference on the thread object first, so the handle can be closed at once and the object
// still be waited on. The wait has no timeout and ends when the thread terminates.
void Join(HANDLE handle)
{
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
}

TEST_F(RemoveLock, AcquireAndReleaseBalance)
{
    // Nothing here checks the count directly. The proof is in TearDown, where SmartcardExit stops
    // the run if a hold is left over.
    for (int index = 0; index < 3; ++index) ASSERT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_SUCCESS);
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(extension_, 0x74736554), STATUS_SUCCESS);
    SmartcardReleaseRemoveLockWithTag(extension_, 0x74736554);
    for (int index = 0; index < 3; ++index) SmartcardReleaseRemoveLock(extension_);
    // Balanced: the exit finds only the library's own hold.
}

TEST_F(RemoveLock, RemovalWaitsForTheOtherHoldsThenRefusesNewOnes)
{
    // A request in flight holds the lock for 5 s; the removal (with a hold of its own) waits.
    HolderContext holder{extension_, 5000 * kMs};
    // Acquired here and not in the new thread, so the hold exists before the removal starts,
    // whichever thread happens to run first.
    ASSERT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_SUCCESS);  // the request's hold
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HoldThenRelease, &holder),
              STATUS_SUCCESS);
    // SmartcardReleaseRemoveLockAndWait gives up one hold of its caller before waiting, so the
    // removal must own one besides the request's.
    ASSERT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_SUCCESS);  // the removal's hold
    const LONGLONG before = ntos::ElapsedSinceBoot();
    SmartcardReleaseRemoveLockAndWait(extension_);
    EXPECT_EQ((ntos::ElapsedSinceBoot() - before) / kMs, 5000);
    EXPECT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_DELETE_PENDING);
    // The release that ended the wait is not the thread's last step, and its context is a local of
    // this test, so the thread must be gone before the test returns.
    Join(thread);
}

TEST_F(RemoveLock, RemovalWithoutOtherHoldsDoesNotWait)
{
    ASSERT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_SUCCESS);
    const LONGLONG before = ntos::ElapsedSinceBoot();
    SmartcardReleaseRemoveLockAndWait(extension_);
    // Compared in raw ticks, not milliseconds, so even a wait shorter than a millisecond would
    // fail.
    EXPECT_EQ(ntos::ElapsedSinceBoot(), before);
    EXPECT_EQ(SmartcardAcquireRemoveLock(extension_), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLock, NotInitialisedRefuses)
{
    // An all-zero extension has a null OsData, so the acquisition must refuse without following
    // that pointer.
    SMARTCARD_EXTENSION bare{};
    EXPECT_EQ(SmartcardAcquireRemoveLock(&bare), STATUS_DELETE_PENDING);
}

// The verifier's stops: each runs a machine of its own inside the death statement.
class RemoveLockVerifier : public testing::Test {
protected:
    // In this style the death test's child starts the test program afresh and runs only this test,
    // instead of continuing from a fork of a process that may have other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. The exit after the body
// is part of the test: a hold the body leaves behind is found there.
void WithLibrary(void (*body)(PSMARTCARD_EXTENSION))
{
    ntos::Machine machine;
    auto* extension = static_cast<PSMARTCARD_EXTENSION>(std::calloc(1, sizeof(SMARTCARD_EXTENSION)));
    DescribeReader(extension);
    // An abort also counts as a death, but without the expected VERIFIER STOP text, so a failed
    // initialisation fails the test instead of passing for a stop.
    if (SmartcardInitialize(extension) != STATUS_SUCCESS) std::abort();
    body(extension);
    SmartcardExit(extension);
    std::free(extension);
}

TEST_F(RemoveLockVerifier, HoldLeftAtExit)
{
    // The body itself returns normally and the stop comes from the exit in WithLibrary. The count
    // of 1 covers only the leaked hold, not the library's own.
    EXPECT_DEATH(WithLibrary([](PSMARTCARD_EXTENSION extension) { (void)SmartcardAcquireRemoveLock(extension); }),
                 "VERIFIER STOP: SmartcardExit: remove lock .* not balanced at removal: 1 hold");
}

TEST_F(RemoveLockVerifier, ReleasedMoreOftenThanAcquired)
{
    EXPECT_DEATH(WithLibrary([](PSMARTCARD_EXTENSION extension) {
                     (void)SmartcardAcquireRemoveLock(extension);
                     // This release balances the acquisition; the next one must stop inside the
                     // call, before the exit is reached.
                     SmartcardReleaseRemoveLock(extension);
                     SmartcardReleaseRemoveLock(extension);
                 }),
                 "VERIFIER STOP: SmartcardReleaseRemoveLock: .* released more often than it was acquired");
}

TEST_F(RemoveLockVerifier, OneReleaseWithoutAnAcquisition)
{
    // Caught where it happens: left alone it would use up the library's own hold, and a later
    // removal would stop waiting while a request still held the lock.
    EXPECT_DEATH(WithLibrary([](PSMARTCARD_EXTENSION extension) { SmartcardReleaseRemoveLock(extension); }),
                 "VERIFIER STOP: SmartcardReleaseRemoveLock: .* released more often than it was acquired");
}

TEST_F(RemoveLockVerifier, HoldNeverGivenBackDuringRemoval)
{
    EXPECT_DEATH(WithLibrary([](PSMARTCARD_EXTENSION extension) {
                     (void)SmartcardAcquireRemoveLock(extension);  // leaked by a request
                     (void)SmartcardAcquireRemoveLock(extension);  // the removal's own
                     // Gives up the removal's own hold, which leaves the leaked one that nobody
                     // will release. The verifier reports it instead of letting the wait go on
                     // forever.
                     SmartcardReleaseRemoveLockAndWait(extension);
                 }),
                 "VERIFIER STOP: SmartcardReleaseRemoveLockAndWait: remove lock .* not balanced at removal: 1 hold");
}

// ---------------------------------------------------------------------------------------------
// Reader link names.
class Links : public LibraryTest {
protected:
    // The returned string points at the caller's characters without copying them, which suits the
    // literals used here because they last for the whole program.
    UNICODE_STRING Device(const char16_t* name)
    {
        UNICODE_STRING device;
        RtlInitUnicodeString(&device, reinterpret_cast<PCWSTR>(name));
        return device;
    }
    // Length counts bytes, hence the division, and the text is taken by length without relying on
    // a terminator.
    static std::u16string Text(const UNICODE_STRING& string)
    {
        return std::u16string(reinterpret_cast<const char16_t*>(string.Buffer), string.Length / sizeof(WCHAR));
    }
};

TEST_F(Links, LowestFreeNumber)
{
    UNICODE_STRING device = Device(u"\\Device\\Reader0");
    UNICODE_STRING links[3];
    for (UNICODE_STRING& link : links) ASSERT_EQ(SmartcardCreateLink(&link, &device), STATUS_SUCCESS);
    EXPECT_EQ(Text(links[0]), u"\\DosDevices\\SCReader0");
    EXPECT_EQ(Text(links[2]), u"\\DosDevices\\SCReader2");
    EXPECT_EQ(ntos::SymbolicLinks().at(u"\\DosDevices\\SCReader1"), u"\\Device\\Reader0");

    // Removes the link and also frees the name, leaving a null Buffer. This opens a gap at 1 while
    // 0 and 2 stay taken, so the next link must get 1 and not 3.
    ASSERT_EQ(SmartcardDeleteLink(&links[1]), STATUS_SUCCESS);
    EXPECT_EQ(links[1].Buffer, nullptr);
    UNICODE_STRING again;
    ASSERT_EQ(SmartcardCreateLink(&again, &device), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), u"\\DosDevices\\SCReader1");

    // The caller releases a name with RtlFreeUnicodeString.
    IoDeleteSymbolicLink(&again);
    // Freed only after the link is deleted, since IoDeleteSymbolicLink reads the name from this
    // buffer.
    RtlFreeUnicodeString(&again);
    EXPECT_EQ(SmartcardDeleteLink(&links[0]), STATUS_SUCCESS);
    EXPECT_EQ(SmartcardDeleteLink(&links[2]), STATUS_SUCCESS);
    EXPECT_TRUE(ntos::SymbolicLinks().empty());
}

TEST_F(Links, TwoDigitNumbersAndFailures)
{
    UNICODE_STRING device = Device(u"\\Device\\Reader1");
    // Twelve links take the numbers 0 to 11, so the last name needs a second digit.
    std::vector<UNICODE_STRING> links(12);
    for (UNICODE_STRING& link : links) ASSERT_EQ(SmartcardCreateLink(&link, &device), STATUS_SUCCESS);
    EXPECT_EQ(Text(links[11]), u"\\DosDevices\\SCReader11");
    for (UNICODE_STRING& link : links) SmartcardDeleteLink(&link);

    UNICODE_STRING empty{};
    // Left uninitialised on purpose of the check below: a null Buffer can only be relied on if the
    // failing call writes it.
    UNICODE_STRING link;
    EXPECT_EQ(SmartcardCreateLink(&link, &empty), STATUS_INVALID_PARAMETER);
    ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .tag = SMCLIB_POOL_TAG});
    EXPECT_EQ(SmartcardCreateLink(&link, &device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_TRUE(ntos::SymbolicLinks().empty());
}

TEST_F(Links, EveryNumberTaken)
{
    UNICODE_STRING device = Device(u"\\Device\\Reader2");
    // The constant is a count, not the highest number: 100 links run from 0 to 99.
    std::vector<UNICODE_STRING> links(SMCLIB_MAXIMUM_LINK_NUMBER);
    for (UNICODE_STRING& link : links) ASSERT_EQ(SmartcardCreateLink(&link, &device), STATUS_SUCCESS);
    EXPECT_EQ(Text(links.back()), u"\\DosDevices\\SCReader99");
    // Guards the read below. The name has 22 characters, so Length is 44 bytes and the terminator
    // sits at index 22, which must lie inside the buffer.
    ASSERT_LT(links.back().Length, links.back().MaximumLength);
    EXPECT_EQ(links.back().Buffer[links.back().Length / sizeof(WCHAR)], u'\0');  // still terminated
    UNICODE_STRING refused;
    EXPECT_EQ(SmartcardCreateLink(&refused, &device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(refused.Buffer, nullptr);
    EXPECT_EQ(ntos::SymbolicLinks().size(), static_cast<size_t>(SMCLIB_MAXIMUM_LINK_NUMBER));
    // Each link name owns one block on top of the 4 from initialisation, 104 in all.
    EXPECT_EQ(LibraryBlocks(), 4u + SMCLIB_MAXIMUM_LINK_NUMBER);  // the refused name left nothing
    for (UNICODE_STRING& link : links) EXPECT_EQ(SmartcardDeleteLink(&link), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Event log.
class EventLog : public LibraryTest {};

TEST_F(EventLog, CodeInsertionAndDumpData)
{
    // Only the address of this variable matters; it serves as the object the entry is logged
    // against.
    int source = 0;
    UNICODE_STRING insertion;
    RtlInitUnicodeString(&insertion, u"Tallix");
    SmartcardLogError(&source, static_cast<NTSTATUS>(0xC0100003), &insertion, 0x1234);
    // Without an insertion string the entry is still written, with empty text, and a dump value of
    // 0 is still recorded as one word.
    SmartcardLogError(&source, static_cast<NTSTATUS>(0xC0100002), nullptr, 0);
    const std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].errorCode, static_cast<NTSTATUS>(0xC0100003));
    EXPECT_EQ(log[0].insertion, u"Tallix");
    EXPECT_EQ(log[0].dumpData, std::vector<ULONG>{0x1234});
    EXPECT_EQ(log[0].source, &source);
    EXPECT_EQ(log[1].errorCode, static_cast<NTSTATUS>(0xC0100002));
    EXPECT_TRUE(log[1].insertion.empty());
    EXPECT_EQ(log[1].dumpData, std::vector<ULONG>{0});
}

TEST_F(EventLog, LongInsertionIsCutToTheEntrySize)
{
    int source = 0;
    // 400 characters are 800 bytes, more than an entry can hold yet well within the USHORT length.
    std::u16string text(400, u'x');
    UNICODE_STRING insertion;
    insertion.Buffer = text.data();
    insertion.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    // Equal lengths mean no terminator is promised, so the library has to copy by Length.
    insertion.MaximumLength = insertion.Length;
    SmartcardLogError(&source, static_cast<NTSTATUS>(0xC0100003), &insertion, 7);
    const std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), 1u);
    // What the packet header leaves of the largest entry, in characters, less one for the
    // terminator. If 100 bytes were left, 49 characters would fit.
    const size_t room = (ERROR_LOG_MAXIMUM_SIZE - sizeof(IO_ERROR_LOG_PACKET)) / sizeof(WCHAR) - 1;
    EXPECT_EQ(log[0].insertion, std::u16string(room, u'x'));
    EXPECT_EQ(log[0].dumpData, std::vector<ULONG>{7});
}

TEST_F(EventLog, NoObjectNoEntry)
{
    // With no object to log against, the call must return quietly and add nothing.
    SmartcardLogError(nullptr, static_cast<NTSTATUS>(0xC0100003), nullptr, 0);
    EXPECT_TRUE(ntos::EventLog().empty());
}

}  // namespace
