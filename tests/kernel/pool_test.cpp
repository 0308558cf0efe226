// The pool and the fault plan: per-tag accounting, failure injection (the nth call, persistent
// failure, tag filters), the seeded random numbers, and the verifier's stops on double frees,
// leaks at shutdown and paged pool at dispatch level.
#include <gtest/gtest.h>

#include <vector>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

// Exercises the pool routines on a simulated machine and checks the counters, fault rules and
// verifier messages that go with them. PoolTest holds a Machine for the length of a test, and by
// default that machine stops if pool is still held when it is destroyed, so these tests free what
// they got. Since a second machine alongside the first is itself a stop, the death tests use a
// fixture without one, and each function they call builds its own.
constexpr ULONG kDriverTag = ntos::MakeTag("SCS4");
constexpr ULONG kOtherTag = ntos::MakeTag("Othr");

class PoolTest : public ::testing::Test {
protected:
    ntos::Machine machine;
};

TEST_F(PoolTest, BlocksAndBytesAreCountedPerTag)
{
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 100, kDriverTag);
    PVOID second = ExAllocatePoolWithTag(PagedPool, 28, kDriverTag);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kDriverTag), 2u);
    // 100 + 28 = 128: paged and nonpaged blocks of one tag are summed, by the size asked for, with
    // no rounding or header.
    EXPECT_EQ(ntos::PoolBytesOutstanding(kDriverTag), 128u);
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 3u);

    // One block is freed with its tag and one without; both ways must bring the same counters
    // down.
    ExFreePoolWithTag(first, kDriverTag);
    ExFreePool(second);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kDriverTag), 0u);
    EXPECT_EQ(ntos::PoolBytesOutstanding(kDriverTag), 0u);
    // This count is cumulative, so it stays at 2 after both blocks are freed.
    EXPECT_EQ(ntos::PoolAllocationsMade(kDriverTag), 2u);
    ntos::VerifyPoolReleased(kDriverTag, "the test");  // nothing left: no stop
    // Still held during the check above, which shows that the check looks at one tag alone. It
    // must go before the machine does.
    ExFreePool(other);
}

TEST_F(PoolTest, FreshBlocksAreNotZeroed)
{
    // Code that forgets to clear its pool must not pass by luck.
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kDriverTag));
    // The OR is zero only if both end bytes are zero, so one nonzero byte is enough to pass.
    EXPECT_NE(block[0] | block[15], 0);
    ExFreePool(block);
}

// The length of expected also sets how many rounds the test runs; name becomes the suffix of the
// test's name.
struct InjectionCase {
    const char* name;
    ntos::FaultRule rule;
    std::vector<bool> expected;  // per call of the driver's tag: did it fail?
};

class PoolInjection : public PoolTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(PoolInjection, FailsExactlyTheCallsTheRuleNames)
{
    const InjectionCase& test = GetParam();
    // Armed before the first allocation, so the rule's count starts with round one.
    ntos::ArmFault(test.rule);
    std::vector<bool> failed;
    std::vector<PVOID> blocks;
    for (size_t call = 0; call < test.expected.size(); ++call) {
        // Allocations of another tag in between must not count against a tag filter.
        PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag);
        // A rule without a tag filter may hit this allocation too, so null is kept out of the list
        // to free.
        if (other != nullptr) blocks.push_back(other);
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
        failed.push_back(block == nullptr);
        if (block != nullptr) blocks.push_back(block);
    }
    EXPECT_EQ(failed, test.expected);
    for (PVOID block : blocks) ExFreePool(block);
    ntos::ClearFaults();
    // In the persistent case this call would still fail if the rules had not been cleared.
    PVOID after = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
    EXPECT_NE(after, nullptr);  // cleared rules fail nothing
    ExFreePool(after);
}

// AnyTagFourthCall traced: round one makes calls 1 (other tag) and 2 (driver), round two calls 3
// and 4, so the driver's second call fails. Where nth is left out, the next matching call fails,
// and without persistent a rule fires once.
INSTANTIATE_TEST_SUITE_P(
    Rules, PoolInjection,
    ::testing::Values(
        InjectionCase{"ThirdCallOfTag", {.nth = 3, .tag = kDriverTag}, {false, false, true, false, false}},
        InjectionCase{"PersistentFromSecond", {.nth = 2, .persistent = true, .tag = kDriverTag},
                      {false, true, true, true}},
        InjectionCase{"NextCallOfTag", {.tag = kDriverTag}, {true, false, false}},
        // Without a tag filter every allocation counts: the other tag's come first in each round.
        InjectionCase{"AnyTagFourthCall", {.nth = 4}, {false, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, FaultsFiredCountsInjectedFailures)
{
    ntos::ArmFault({.nth = 1, .persistent = true, .tag = kOtherTag});
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag), nullptr);
    EXPECT_EQ(ntos::FaultsFired(), 2u);
    // An injected failure does not count as an allocation made.
    EXPECT_EQ(ntos::PoolAllocationsMade(kOtherTag), 0u);
}

TEST_F(PoolTest, FaultRulesFilterLowerDriverAnswersByMinorCode)
{
    ntos::ArmFault({.point = ntos::FaultPoint::LowerPnp, .minor = IRP_MN_START_DEVICE, .status = STATUS_IO_DEVICE_ERROR});
    NTSTATUS status = STATUS_SUCCESS;
    // Right point but wrong minor code here, right minor code but wrong point on the next line.
    // Neither uses up the rule, which still fires on the third call.
    EXPECT_FALSE(ntos::ShouldFail(ntos::FaultPoint::LowerPnp, 0, IRP_MN_QUERY_CAPABILITIES, &status));
    EXPECT_FALSE(ntos::ShouldFail(ntos::FaultPoint::LowerPower, 0, IRP_MN_START_DEVICE, &status));
    EXPECT_TRUE(ntos::ShouldFail(ntos::FaultPoint::LowerPnp, 0, IRP_MN_START_DEVICE, &status));
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
}

// The machine is gone when this returns, so two calls in one comparison never have two machines
// alive together.
std::vector<uint64_t> Draws(uint64_t seed)
{
    ntos::Machine machine({.seed = seed});
    std::vector<uint64_t> values;
    for (int i = 0; i < 4; ++i) values.push_back(ntos::Random());
    return values;
}

TEST(MachineRandom, SameSeedSameSequenceOtherSeedOtherSequence)
{
    EXPECT_EQ(Draws(7), Draws(7));
    EXPECT_NE(Draws(7), Draws(8));
    std::vector<uint64_t> values = Draws(7);
    // Equal sequences alone would also pass with a generator that repeats one value.
    EXPECT_NE(values[0], values[1]);
}

// ---------------------------------------------------------------------------------------------
class PoolVerifierDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for each death statement instead of
    // continuing in a bare fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Two blocks of 10 + 6 = 16 bytes, the totals the message must show. The stop comes from the
// machine's destructor at the closing brace.
void LeakTwoBlocks()
{
    ntos::Machine machine;
    ExAllocatePoolWithTag(NonPagedPool, 10, kDriverTag);
    ExAllocatePoolWithTag(PagedPool, 6, kDriverTag);
}

void FreeTwice()
{
    ntos::Machine machine;
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kDriverTag);
    ExFreePool(block);
    ExFreePool(block);
}

void WriteAfterFree()
{
    ntos::Machine machine;
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 12, kDriverTag));
    ExFreePool(block);
    block[11] = 0;  // a stale pointer still in use; caught when the machine shuts down
}

void WriteInsideAFreedBlock()
{
    ntos::Machine machine;
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 300, kDriverTag));
    ExFreePool(block);
    block[150] = 0xDE;  // one bit from the fill, in the middle of the block
}

void WriteAfterFreeCaughtWhenItLeavesTheWindow()
{
    ntos::Machine machine({.checkAtShutdown = false});
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 5, kDriverTag));
    ExFreePool(block);
    block[0] = 1;
    for (size_t i = 0; i < ntos::kPoolFreedWindowBlocks; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag));
}

// A small block that left the window may wait for reuse; a write into it meanwhile is caught
// when an allocation of its size takes it (an address-sanitizer build, which gives it back to
// the heap, stops at the write itself).
void WriteAfterTheWindowCaughtAtReuse()
{
    ntos::Machine machine({.checkAtShutdown = false});
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 40, kDriverTag));
    ExFreePool(block);
    for (size_t i = 0; i < ntos::kPoolFreedWindowBlocks; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag));
    block[39] = 1;
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 40, kDriverTag));
}

// The window holds the newest frees only: the oldest one's record is gone once it is full, and
// its second free reads as a free of a block the pool never had.
void FreeTwiceLongAfter()
{
    ntos::Machine machine;
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kDriverTag);
    ExFreePool(block);
    for (size_t i = 0; i < ntos::kPoolFreedWindowBlocks; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag));
    ExFreePool(block);
}

void FreeTwiceAtTheWindowsEdge()
{
    ntos::Machine machine;
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kDriverTag);
    ExFreePool(block);
    for (size_t i = 0; i + 1 < ntos::kPoolFreedWindowBlocks; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1, kOtherTag));
    ExFreePool(block);
}

void FreeUnknown()
{
    ntos::Machine machine;
    static int notPool;
    ExFreePool(&notPool);
}

void FreeWithWrongTag()
{
    ntos::Machine machine;
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 4, kDriverTag);
    ExFreePoolWithTag(block, kOtherTag);
}

// Taking the spin lock raises the level to DISPATCH_LEVEL, the 2 in the expected message, where
// paged pool may not be requested.
void PagedAtDispatch()
{
    ntos::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    ExAllocatePoolWithTag(PagedPool, 4, kDriverTag);
}

void OwnerGoneWithBlocks()
{
    // With the shutdown check off, the stop can come only from the explicit check below.
    ntos::Machine machine({.checkAtShutdown = false});
    ExAllocatePoolWithTag(NonPagedPool, 3, kDriverTag);
    ntos::VerifyPoolReleased(kDriverTag, "reader removal");
}

void SecondMachine()
{
    ntos::Machine first;
    ntos::Machine second;
}

TEST_F(PoolVerifierDeathTest, MisusedPoolStopsTheMachine)
{
    EXPECT_DEATH(LeakTwoBlocks(), "VERIFIER STOP: pool blocks still held at machine shutdown: 'SCS4' 2 block\\(s\\), 16 bytes");
    EXPECT_DEATH(FreeTwice(), "VERIFIER STOP: ExFreePool: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 24 bytes\\) freed twice");
    EXPECT_DEATH(FreeUnknown(), "VERIFIER STOP: ExFreePool: 0x[0-9a-f]+ is not a pool block");
    EXPECT_DEATH(WriteAfterFree(), "VERIFIER STOP: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 12 bytes\\) was written after it was freed");
    EXPECT_DEATH(WriteInsideAFreedBlock(), "VERIFIER STOP: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 300 bytes\\) was written after it was freed");
    EXPECT_DEATH(WriteAfterFreeCaughtWhenItLeavesTheWindow(),
                 "VERIFIER STOP: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 5 bytes\\) was written after it was freed");
    EXPECT_DEATH(WriteAfterTheWindowCaughtAtReuse(),
                 "VERIFIER STOP: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 40 bytes\\) was written after it was freed|"
                 "heap-use-after-free");
    EXPECT_DEATH(FreeTwiceAtTheWindowsEdge(), "VERIFIER STOP: ExFreePool: pool block 0x[0-9a-f]+ \\(tag 'SCS4', 24 bytes\\) freed twice");
    EXPECT_DEATH(FreeTwiceLongAfter(), "VERIFIER STOP: ExFreePool: 0x[0-9a-f]+ is not a pool block");
    EXPECT_DEATH(FreeWithWrongTag(), "VERIFIER STOP: ExFreePoolWithTag: .* has tag 'SCS4', freed with tag 'Othr'");
    EXPECT_DEATH(PagedAtDispatch(), "VERIFIER STOP: ExAllocatePoolWithTag: paged pool .* at IRQL 2");
    EXPECT_DEATH(OwnerGoneWithBlocks(), "VERIFIER STOP: 1 pool block\\(s\\) of tag 'SCS4' \\(3 bytes\\) still held after reader removal");
    EXPECT_DEATH(SecondMachine(), "VERIFIER STOP: .*machine");
}

TEST(MachineShutdown, CheckCanBeTurnedOffForAMachineThatLeaksOnPurpose)
{
    {
        // The inner scope destroys this machine, with its block still held, before the next one is
        // built.
        ntos::Machine machine({.checkAtShutdown = false});
        ExAllocatePoolWithTag(NonPagedPool, 3, kDriverTag);
    }
    ntos::Machine next;  // a new machine starts with an empty pool
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 0u);
}

}  // namespace
