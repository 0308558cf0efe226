// The host gives back the process memory it takes: a machine that is built, used and torn
// down leaves the heap as it found it. A program that runs machine after machine (a fuzzer
// run, a test binary, a daemon that plugs and unplugs terminals all day) must not grow.
//
// Every operator new and delete of this test binary is counted; the cycle runs once to let
// the process's one-time allocations happen, then again under the count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "host.h"
#include "sim/terminal.h"
#include "wdm.h"

namespace {
std::atomic<long long> liveAllocations{0};
}  // namespace

void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}
void operator delete(void* block) noexcept
{
    if (block == nullptr) return;
    liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

// A machine's life with everything that names a platform object for the verifier's reports:
// the managers' mutex, an open and closed handle, a removal.
void MachineCycle()
{
    tallix_host::Machine machine;
    ASSERT_NE(machine.LoadDriver({}), nullptr);
    tallix_host::Terminal* terminal = machine.Plug(sim::Terminal::Create());
    ASSERT_EQ(terminal->State(), tallix_host::PnpState::Started);
    {
        tallix_host::Handle reader = machine.Open(terminal->InterfaceNames().at(0));
        ASSERT_TRUE(reader.IsOpen());
        EXPECT_EQ(reader.GetState().status, STATUS_SUCCESS);
        EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    }
    EXPECT_EQ(terminal->Unplug(), STATUS_SUCCESS);
}

TEST(HostMemory, AMachineLeavesTheHeapAsItFoundIt)
{
    MachineCycle();
    const long long before = liveAllocations.load();
    MachineCycle();
    EXPECT_EQ(liveAllocations.load() - before, 0) << "blocks the second machine left behind";
}

}  // namespace
