// System threads on the virtual clock run as fibers that share one host thread. What belongs to
// a thread must still be its own across every wait: the thread object the platform reports, the
// mutexes it owns, the exception it is handling; its stack must be as deep as a host thread's,
// and an ended thread must give its stack back. The same cases run on the real clock, where
// each system thread is a host thread of its own, as the reference.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/thread_helpers.h"
#include "ntos/machine.h"
#include "wdm.h"

namespace {

using namespace kernel_test;

class FiberThreads : public ::testing::TestWithParam<ntos::ClockMode> {
protected:
    ntos::MachineOptions Options() const { return {.clock = GetParam()}; }
};

std::string ClockName(const ::testing::TestParamInfo<ntos::ClockMode>& info)
{
    return info.param == ntos::ClockMode::Virtual ? "VirtualClock" : "RealClock";
}

// ---------------------------------------------------------------------------------------------
// Several threads hand the turn around through one synchronization event each round; after
// every wait each checks that the platform still reports its own thread object and that the
// mutex it took before its first wait is still its own (a release by anyone else is a verifier
// stop).

constexpr int kRelayThreads = 5;
constexpr int kRelayRounds = 40;

struct Relay {
    KEVENT baton[kRelayThreads];
    KMUTEX owned[kRelayThreads];
    PKTHREAD objects[kRelayThreads] = {};
    KEVENT objectsKnown;
    std::atomic<int> wrongThread{0};
    std::atomic<int> wrongOwner{0};
    std::atomic<int> turns{0};
};

struct RelaySeat {
    Relay* relay;
    int index;
};

VOID NTAPI RunRelay(PVOID context)
{
    auto* seat = static_cast<RelaySeat*>(context);
    Relay& relay = *seat->relay;
    const int self = seat->index;
    KeWaitForSingleObject(&relay.objectsKnown, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&relay.owned[self], Executive, KernelMode, FALSE, nullptr);
    for (int round = 0; round < kRelayRounds; ++round) {
        KeWaitForSingleObject(&relay.baton[self], Executive, KernelMode, FALSE, nullptr);
        if (KeGetCurrentThread() != relay.objects[self]) relay.wrongThread++;
        if (relay.owned[self].OwnerThread != relay.objects[self]) relay.wrongOwner++;
        relay.turns++;
        KeSetEvent(&relay.baton[(self + 1) % kRelayThreads], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseMutex(&relay.owned[self], FALSE);
}

TEST_P(FiberThreads, EachThreadKeepsItsObjectAndItsMutexesAcrossWaits)
{
    ntos::Machine machine(Options());
    Relay relay;
    KeInitializeEvent(&relay.objectsKnown, NotificationEvent, FALSE);
    RelaySeat seats[kRelayThreads];
    HANDLE handles[kRelayThreads];
    for (int i = 0; i < kRelayThreads; ++i) {
        KeInitializeEvent(&relay.baton[i], SynchronizationEvent, FALSE);
        KeInitializeMutex(&relay.owned[i], 0);
        seats[i] = {&relay, i};
        handles[i] = StartThread(RunRelay, &seats[i]);
        relay.objects[i] = static_cast<PKTHREAD>(ReferenceThread(handles[i]));
    }
    KeSetEvent(&relay.objectsKnown, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&relay.baton[0], IO_NO_INCREMENT, FALSE);
    for (int i = 0; i < kRelayThreads; ++i) {
        JoinThread(handles[i]);
        ObDereferenceObject(relay.objects[i]);
    }
    EXPECT_EQ(relay.turns, kRelayThreads * kRelayRounds);
    EXPECT_EQ(relay.wrongThread, 0);
    EXPECT_EQ(relay.wrongOwner, 0);
}

// ---------------------------------------------------------------------------------------------
// One thread waits inside an exception handler; meanwhile another throws and catches its own.
// The second must not see the first one's exception as its current one, and the first must
// find its own when it rethrows after the wait.

struct Handlers {
    KEVENT firstHandling;
    KEVENT secondDone;
    bool secondSawNoCurrent = false;
    std::string secondCaught;
    std::string firstRethrown;
    int firstUncaughtAfterWait = -1;
};

VOID NTAPI WaitInsideAHandler(PVOID context)
{
    auto* handlers = static_cast<Handlers*>(context);
    try {
        throw std::runtime_error("the first thread's");
    } catch (const std::exception&) {
        KeSetEvent(&handlers->firstHandling, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&handlers->secondDone, Executive, KernelMode, FALSE, nullptr);
        handlers->firstUncaughtAfterWait = std::uncaught_exceptions();
        try {
            throw;
        } catch (const std::runtime_error& again) {
            handlers->firstRethrown = again.what();
        }
    }
}

VOID NTAPI ThrowWhileTheOtherHandles(PVOID context)
{
    auto* handlers = static_cast<Handlers*>(context);
    KeWaitForSingleObject(&handlers->firstHandling, Executive, KernelMode, FALSE, nullptr);
    handlers->secondSawNoCurrent = std::current_exception() == nullptr;
    try {
        throw std::logic_error("the second thread's");
    } catch (const std::logic_error& caught) {
        handlers->secondCaught = caught.what();
    }
    KeSetEvent(&handlers->secondDone, IO_NO_INCREMENT, FALSE);
}

TEST_P(FiberThreads, AnExceptionBeingHandledStaysWithItsThreadAcrossAWait)
{
    ntos::Machine machine(Options());
    Handlers handlers;
    KeInitializeEvent(&handlers.firstHandling, NotificationEvent, FALSE);
    KeInitializeEvent(&handlers.secondDone, NotificationEvent, FALSE);
    HANDLE first = StartThread(WaitInsideAHandler, &handlers);
    HANDLE second = StartThread(ThrowWhileTheOtherHandles, &handlers);
    JoinThread(first);
    JoinThread(second);
    EXPECT_TRUE(handlers.secondSawNoCurrent) << "the second thread saw the first one's exception as its own";
    EXPECT_EQ(handlers.secondCaught, "the second thread's");
    EXPECT_EQ(handlers.firstRethrown, "the first thread's");
    EXPECT_EQ(handlers.firstUncaughtAfterWait, 0);
}

// ---------------------------------------------------------------------------------------------
// A system thread may use as much stack as a host thread gets by default (8 MiB): here a few
// MiB, touched page by page, giving the turn to the other one every few levels.

struct DeepStack {
    std::atomic<unsigned> checksum{0};
};

unsigned UseStack(int levels)
{
    volatile unsigned char block[64 * 1024];
    for (size_t i = 0; i < sizeof block; i += 512) block[i] = static_cast<unsigned char>(levels + i / 512);
    if (levels % 8 == 0) ntos::YieldTurn();
    unsigned sum = levels > 0 ? UseStack(levels - 1) : 0;
    return sum + block[512 * static_cast<size_t>(levels % 128)];
}

VOID NTAPI UseAFewMegabytesOfStack(PVOID context)
{
    static_cast<DeepStack*>(context)->checksum = UseStack(48);  // 3 MiB
}

TEST_P(FiberThreads, AThreadHasTheStackOfAHostThread)
{
    ntos::Machine machine(Options());
    DeepStack first, second;
    HANDLE one = StartThread(UseAFewMegabytesOfStack, &first);
    HANDLE two = StartThread(UseAFewMegabytesOfStack, &second);
    JoinThread(one);
    JoinThread(two);
    EXPECT_NE(first.checksum, 0u);
    EXPECT_EQ(first.checksum, second.checksum);
}

INSTANTIATE_TEST_SUITE_P(Clocks, FiberThreads, ::testing::Values(ntos::ClockMode::Virtual, ntos::ClockMode::Real),
                         ClockName);

// ---------------------------------------------------------------------------------------------
// Threads that end give their stacks back: many short-lived threads, some ending by return and
// some through PsTerminateSystemThread, leave the process with as many memory mappings as
// before, give or take what the allocator and the host keep.

size_t MappingCount()
{
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    size_t lines = 0;
    for (int c = std::fgetc(maps); c != EOF; c = std::fgetc(maps)) lines += c == '\n';
    std::fclose(maps);
    return lines;
}

VOID NTAPI WaitOnceAndReturn(PVOID)
{
    LARGE_INTEGER interval = Relative(1);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID NTAPI WaitOnceAndTerminate(PVOID)
{
    LARGE_INTEGER interval = Relative(1);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(FiberStacks, EndedThreadsGiveTheirStacksBack)
{
    constexpr int kBatches = 8;
    constexpr int kPerBatch = 32;
    ntos::Machine machine;
    auto batch = [] {
        std::vector<HANDLE> handles;
        for (int i = 0; i < kPerBatch; ++i) handles.push_back(StartThread(i % 2 ? WaitOnceAndTerminate : WaitOnceAndReturn, nullptr));
        for (HANDLE handle : handles) JoinThread(handle);
    };
    batch();  // the allocator's and the host's own mappings settle
    const size_t before = MappingCount();
    ASSERT_GT(before, 0u) << "no /proc/self/maps";
    for (int i = 1; i < kBatches; ++i) batch();
    // Two mappings per stack (the stack and its guard page): a leak of every stack would add
    // some 450, of a quarter of them over 100. What the host maps meanwhile (the thread
    // sanitizer maps its own records of new memory) stays well below that.
    constexpr size_t kThreadsEnded = (kBatches - 1) * kPerBatch;
    EXPECT_LT(MappingCount(), before + kThreadsEnded / 2);
}

}  // namespace
