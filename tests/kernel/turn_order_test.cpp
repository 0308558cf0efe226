// The virtual clock's turns: one participant runs at a time, the ones ready at the same instant
// run in an order that follows from the machine's seed alone (the order they became ready for
// seed 0), another seed reaches interleavings the fixed order never shows (a thread ready at the
// edge of a host call or between two timer callbacks goes first), and a verifier stop names the
// seed that replays the run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/thread_helpers.h"
#include "ntos/machine.h"
#include "wdm.h"

namespace {

using namespace kernel_test;

void Delay(LONGLONG milliseconds)
{
    LARGE_INTEGER interval = Relative(milliseconds);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---------------------------------------------------------------------------------------------
// Four system threads wake at the same instants, 1 ms apart, and each does a little host work
// per turn. Each notes its number at every turn and whether another was inside its work at the
// same time; the log is what the seed decided.

constexpr int kThreads = 4;
constexpr int kRounds = 6;

struct Crowd {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex logLock;    // only for a scheduler that lets them run at once
    std::vector<int> log;  // the thread numbers in the order they took their turns
};

struct Member {
    Crowd* crowd;
    int number;
};

VOID NTAPI TakeTurns(PVOID context)
{
    auto* member = static_cast<Member*>(context);
    Crowd& crowd = *member->crowd;
    for (int round = 0; round < kRounds; ++round) {
        if (crowd.inside.fetch_add(1) != 0) crowd.overlaps++;
        {
            std::lock_guard guard(crowd.logLock);
            crowd.log.push_back(member->number);
        }
        // Work on the host that takes a while, giving a thread running beside this one every
        // chance to show.
        for (int pass = 0; pass < 100; ++pass) std::this_thread::yield();
        crowd.inside.fetch_sub(1);
        Delay(1);
    }
}

struct CrowdRun {
    std::vector<int> log;
    int overlaps;
};

CrowdRun RunCrowd(uint64_t seed)
{
    ntos::Machine machine({.seed = seed});
    Crowd crowd;
    Member members[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        members[i] = {&crowd, i};
        threads[i] = StartThread(TakeTurns, &members[i]);
    }
    for (HANDLE thread : threads) JoinThread(thread);
    EXPECT_EQ(NowMs(), kRounds);
    return {crowd.log, crowd.overlaps.load()};
}

class TurnsBySeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TurnsBySeed, OneThreadRunsAtATimeAndTheSameSeedGivesTheSameOrder)
{
    const CrowdRun first = RunCrowd(GetParam());
    const CrowdRun second = RunCrowd(GetParam());
    EXPECT_EQ(first.overlaps, 0) << "threads ready at the same instant ran at once";
    ASSERT_EQ(first.log.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(first.log, second.log);
    // Every instant gives each thread one turn, whatever the order.
    for (int round = 0; round < kRounds; ++round) {
        std::set<int> turns(first.log.begin() + round * kThreads, first.log.begin() + (round + 1) * kThreads);
        EXPECT_EQ(turns.size(), static_cast<size_t>(kThreads)) << "instant " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TurnsBySeed, ::testing::Values(0u, 1u, 7u, 12345u));

TEST(TurnOrder, SeedZeroTakesTheReadyInTheOrderTheyBecameReadyAndOtherSeedsReorder)
{
    const std::vector<int> fixed = RunCrowd(0).log;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(fixed[round * kThreads + i], i) << "instant " << round;
    }
    std::set<std::vector<int>> orders;
    for (uint64_t seed = 1; seed <= 8; ++seed) orders.insert(RunCrowd(seed).log);
    orders.erase(fixed);
    EXPECT_GE(orders.size(), 7u) << "other seeds should each give an order of their own";
}

// ---------------------------------------------------------------------------------------------
// Points where the running thread could be preempted: a thread made ready meanwhile runs at the
// edge of the running thread's next host call, or between two timer callbacks of one instant,
// for some seeds; for seed 0 only once the running thread waits.

VOID NTAPI NoteRan(PVOID context) { *static_cast<bool*>(context) = true; }

// Whether the thread created before a host call ran before that call's body.
bool RanBeforeTheCall(uint64_t seed)
{
    ntos::Machine machine({.seed = seed});
    bool ran = false;
    HANDLE thread = StartThread(NoteRan, &ran);
    bool seen;
    {
        ntos::Participant call("host call");
        seen = ran;
    }
    JoinThread(thread);
    EXPECT_TRUE(ran);
    return seen;
}

TEST(TurnOrder, AThreadReadyAtTheEdgeOfAHostCallGoesFirstForSomeSeeds)
{
    EXPECT_FALSE(RanBeforeTheCall(0));
    int first = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        const bool seen = RanBeforeTheCall(seed);
        EXPECT_EQ(seen, RanBeforeTheCall(seed)) << "seed " << seed;
        first += seen ? 1 : 0;
    }
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 16);
}

struct TwoTimers {
    KEVENT first;
    std::atomic<bool> secondRan{false};
    bool secondRanBeforeTheWaiter = false;
};

VOID NTAPI WaitForTheFirstTimer(PVOID context)
{
    auto* timers = static_cast<TwoTimers*>(context);
    KeWaitForSingleObject(&timers->first, Executive, KernelMode, FALSE, nullptr);
    timers->secondRanBeforeTheWaiter = timers->secondRan;
}

// Whether the second of two timers due at one instant ran before the thread the first one woke.
bool SecondTimerFirst(uint64_t seed)
{
    ntos::Machine machine({.seed = seed});
    TwoTimers timers;
    KeInitializeEvent(&timers.first, NotificationEvent, FALSE);
    HANDLE thread = StartThread(WaitForTheFirstTimer, &timers);
    ntos::ScheduleTimerAfter(10 * kMs, [&] { KeSetEvent(&timers.first, IO_NO_INCREMENT, FALSE); }, "first");
    ntos::ScheduleTimerAfter(10 * kMs, [&] { timers.secondRan = true; }, "second");
    JoinThread(thread);
    EXPECT_EQ(NowMs(), 10);
    Delay(1);  // the clock's worker may still hold the second timer; it runs before time moves
    EXPECT_TRUE(timers.secondRan);
    return timers.secondRanBeforeTheWaiter;
}

TEST(TurnOrder, AThreadWokenByATimerRunsBeforeTheNextTimerOfTheInstantForSomeSeeds)
{
    EXPECT_TRUE(SecondTimerFirst(0));
    int between = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        const bool second = SecondTimerFirst(seed);
        EXPECT_EQ(second, SecondTimerFirst(seed)) << "seed " << seed;
        between += second ? 0 : 1;
    }
    EXPECT_GT(between, 0);
    EXPECT_LT(between, 16);
}

// A thread that waits for another in host code gives its turn away, and time stands still.
TEST(TurnOrder, YieldLetsTheReadyRunWithoutMovingTheClock)
{
    for (uint64_t seed : {0u, 5u}) {
        ntos::Machine machine({.seed = seed});
        bool ran = false;
        HANDLE thread = StartThread(NoteRan, &ran);
        while (!ran) ntos::YieldTurn();
        EXPECT_EQ(NowMs(), 0);
        JoinThread(thread);
    }
}

// ---------------------------------------------------------------------------------------------

class TurnOrderDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TurnOrderDeathTest, AVerifierStopNamesTheSeedThatReplaysTheRun)
{
    EXPECT_DEATH(
        {
            ntos::Machine machine({.seed = 4242});
            KEVENT neverSet;
            KeInitializeEvent(&neverSet, NotificationEvent, FALSE);
            KeWaitForSingleObject(&neverSet, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER STOP: virtual-time deadlock(.|\n)*with seed 4242");
}

}  // namespace
