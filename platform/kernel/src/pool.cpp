// The pool: paged and nonpaged blocks counted per tag, with a record of every live block so a
// double free, a free of a block the pool never handed out, a tag mismatch and a leak at
// shutdown are verifier stops that name the block and its tag.
//
// The newest frees stay in a window of a fixed size before their memory goes back: a block in
// it is filled with a pattern that must still be there when it leaves (a write after the free is
// a stop), and its address cannot be handed out again meanwhile, so a second free of it names
// its tag. The window is what keeps a long run's memory flat: nothing else is kept of a free.
// A small block that leaves the window waits, still filled, in a short list of its size class
// for a later allocation of that class, which checks the fill again: so a steady run's pool
// costs no heap allocation. (An address-sanitizer build gives every block back to the heap,
// where the sanitizer watches it, and allocates each at its exact size.)
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "services.h"

namespace ntos::detail {
namespace {

// Fresh blocks are filled with this byte so that code which relies on zeroed pool misbehaves
// visibly instead of by luck.
constexpr unsigned char kFreshPoolFill = 0xA5;
// What a freed block holds while it waits in the window.
constexpr unsigned char kFreedPoolFill = 0xDF;
constexpr size_t kFreedWindowBlocks = ntos::kPoolFreedWindowBlocks;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepReleasedBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepReleasedBlocks = false;
#else
constexpr bool kKeepReleasedBlocks = true;
#endif
#else
constexpr bool kKeepReleasedBlocks = true;
#endif
// Blocks of up to kSizeClasses * kClassBytes bytes are allocated at the size of their class, so
// that any block of a class serves any request of it.
constexpr size_t kClassBytes = 16;
constexpr size_t kSizeClasses = 64;
constexpr size_t kKeptPerClass = 16;

size_t SizeClassOf(size_t bytes) { return (bytes + kClassBytes - 1) / kClassBytes; }  // 1 for 1 to 16 bytes
bool HasSizeClass(size_t bytes) { return kKeepReleasedBlocks && SizeClassOf(bytes) <= kSizeClasses; }

// The size is the one requested, so a zero-byte block is recorded as 0 bytes although one byte is
// really allocated for it.
struct PoolBlock {
    ULONG tag;
    SIZE_T size;
    bool paged;
};

// Blocks and bytes rise and fall with what is live now; allocations only rises until the next
// reset.
struct TagCounters {
    size_t blocks = 0;
    size_t bytes = 0;
    uint64_t allocations = 0;
};

struct FreedBlock {
    void* address = nullptr;
    PoolBlock record{};
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, PoolBlock> live;
    // The window of the newest frees, oldest at freedNext once it is full, and the same blocks
    // by address.
    std::array<FreedBlock, kFreedWindowBlocks> freedWindow{};
    size_t freedNext = 0;
    std::unordered_map<void*, PoolBlock> freed;
    std::map<ULONG, TagCounters> tags;
    // A block's record moves from `live` to `freed` at its free and back into `live` for a later
    // allocation once it leaves the window, so the bookkeeping allocates nothing in a steady run.
    std::vector<std::unordered_map<void*, PoolBlock>::node_type> spareRecords;
    // Released small blocks by size class (index 0 unused), each with its record from its
    // free: it still holds the freed fill over the size it had.
    struct KeptBlock {
        void* address;
        PoolBlock record;  // what it was when it was freed
    };
    std::array<std::vector<KeptBlock>, kSizeClasses + 1> kept;
};

constexpr size_t kSpareRecords = 64;

Pool& ThePool()
{
    static Pool pool;
    return pool;
}

bool IsPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

bool StillFreedFill(const FreedBlock& freed)
{
    const auto* bytes = static_cast<const unsigned char*>(freed.address);
    const SIZE_T size = freed.record.size;
    if (size == 0) return true;
    // Every byte is the fill when the first is and the block equals itself shifted by one byte
    // (the library's compare runs many bytes at a step).
    return bytes[0] == kFreedPoolFill && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

[[noreturn]] void WrittenAfterFree(std::unique_lock<std::mutex>& guard, const FreedBlock& freed)
{
    const std::string tag = TagText(freed.record.tag);
    const void* address = freed.address;
    const size_t size = freed.record.size;
    guard.unlock();
    ntos::VerifierStop("pool block %p (tag '%s', %zu bytes) was written after it was freed", address, tag.c_str(), size);
}

// Takes the oldest block out of the window, checks it and gives its memory back.
void ReleaseOldestFreed(Pool& pool, std::unique_lock<std::mutex>& guard)
{
    FreedBlock& oldest = pool.freedWindow[pool.freedNext];
    if (oldest.address == nullptr) return;
    if (!StillFreedFill(oldest)) WrittenAfterFree(guard, oldest);
    auto record = pool.freed.extract(oldest.address);
    if (!record.empty() && pool.spareRecords.size() < kSpareRecords) pool.spareRecords.push_back(std::move(record));
    const size_t size = oldest.record.size == 0 ? 1 : oldest.record.size;
    auto* kept = HasSizeClass(size) ? &pool.kept[SizeClassOf(size)] : nullptr;
    if (kept != nullptr && kept->size() < kKeptPerClass) {
        if (kept->capacity() < kKeptPerClass) kept->reserve(kKeptPerClass);
        kept->push_back(Pool::KeptBlock{oldest.address, oldest.record});
    } else {
        std::free(oldest.address);
    }
    oldest = FreedBlock{};
}

// A kept block of the class of `bytes`, checked to hold the freed fill still; null when there is
// none.
void* TakeKeptBlock(Pool& pool, size_t bytes)
{
    if (!HasSizeClass(bytes)) return nullptr;
    std::unique_lock guard(pool.lock);
    auto& kept = pool.kept[SizeClassOf(bytes)];
    if (kept.empty()) return nullptr;
    const Pool::KeptBlock block = kept.back();
    kept.pop_back();
    const FreedBlock freed{block.address, block.record};
    if (!StillFreedFill(freed)) WrittenAfterFree(guard, freed);
    return block.address;
}

}  // namespace

// Reads the tag from its lowest byte up and leaves a dot for each byte that is not printable
// ASCII: 0x00636261 gives "abc.".
std::string TagText(ULONG tag)
{
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) text[i] = static_cast<char>(c);
    }
    return text;
}

void ResetPool()
{
    Pool& pool = ThePool();
    std::lock_guard guard(pool.lock);
    for (auto& [block, record] : pool.live) std::free(block);
    pool.live.clear();
    for (FreedBlock& freed : pool.freedWindow) {
        std::free(freed.address);
        freed = FreedBlock{};
    }
    pool.freedNext = 0;
    pool.freed.clear();
    pool.tags.clear();
    for (auto& kept : pool.kept) {
        for (const Pool::KeptBlock& block : kept) std::free(block.address);
        kept.clear();
    }
}

void CheckPoolAtShutdown()
{
    Pool& pool = ThePool();
    std::string leaks;
    {
        std::unique_lock guard(pool.lock);
        for (const FreedBlock& freed : pool.freedWindow) {
            if (freed.address != nullptr && !StillFreedFill(freed)) WrittenAfterFree(guard, freed);
        }
        for (const auto& kept : pool.kept) {
            for (const Pool::KeptBlock& block : kept) {
                const FreedBlock freed{block.address, block.record};
                if (!StillFreedFill(freed)) WrittenAfterFree(guard, freed);
            }
        }
        for (auto& [tag, counters] : pool.tags) {
            if (counters.blocks == 0) continue;
            char line[128];
            std::snprintf(line, sizeof line, "%s'%s' %zu block(s), %zu bytes", leaks.empty() ? "" : "; ",
                          TagText(tag).c_str(), counters.blocks, counters.bytes);
            leaks += line;
        }
    }
    if (!leaks.empty()) VerifierStop("pool blocks still held at machine shutdown: %s", leaks.c_str());
}

}  // namespace ntos::detail

using namespace ntos::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag)
{
    const bool paged = IsPaged(poolType);
    if (paged && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ntos::VerifierStop("ExAllocatePoolWithTag: paged pool (tag '%s', %zu bytes) requested at IRQL %u",
                           TagText(tag).c_str(), numberOfBytes, static_cast<unsigned>(KeGetCurrentIrql()));
    }
    if (ntos::ShouldFail(ntos::FaultPoint::PoolAllocation, tag)) return nullptr;

    // A zero-byte request still yields a distinct block, as the platform's does.
    const size_t blockBytes = numberOfBytes == 0 ? 1 : numberOfBytes;
    Pool& pool = ThePool();
    void* block = TakeKeptBlock(pool, blockBytes);
    if (block == nullptr) {
        block = std::malloc(HasSizeClass(blockBytes) ? SizeClassOf(blockBytes) * kClassBytes : blockBytes);
    }
    if (block == nullptr) return nullptr;
    std::memset(block, kFreshPoolFill, numberOfBytes);

    std::lock_guard guard(pool.lock);
    if (pool.spareRecords.empty()) {
        pool.live[block] = PoolBlock{tag, numberOfBytes, paged};
    } else {
        auto record = std::move(pool.spareRecords.back());
        pool.spareRecords.pop_back();
        record.key() = block;
        record.mapped() = PoolBlock{tag, numberOfBytes, paged};
        pool.live.insert(std::move(record));
    }
    TagCounters& counters = pool.tags[tag];
    counters.blocks++;
    counters.bytes += numberOfBytes;
    counters.allocations++;
    return block;
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes)
{
    return ExAllocatePoolWithTag(poolType, numberOfBytes, ntos::MakeTag("None"));
}

namespace {

void FreeBlock(PVOID block, const ULONG* expectedTag, const char* call)
{
    if (block == nullptr) ntos::VerifierStop("%s: freeing a null pool block", call);
    Pool& pool = ThePool();
    std::unique_lock guard(pool.lock);
    auto found = pool.live.find(block);
    if (found == pool.live.end()) {
        auto previous = pool.freed.find(block);
        if (previous != pool.freed.end()) {
            std::string tag = TagText(previous->second.tag);
            size_t size = previous->second.size;
            guard.unlock();
            ntos::VerifierStop("%s: pool block %p (tag '%s', %zu bytes) freed twice", call, block, tag.c_str(), size);
        }
        guard.unlock();
        ntos::VerifierStop("%s: %p is not a pool block (never allocated, or freed twice)", call, block);
    }
    PoolBlock record = found->second;
    if (expectedTag != nullptr && *expectedTag != record.tag) {
        guard.unlock();
        ntos::VerifierStop("%s: pool block %p has tag '%s', freed with tag '%s'", call, block,
                           TagText(record.tag).c_str(), TagText(*expectedTag).c_str());
    }
    auto node = pool.live.extract(found);
    TagCounters& counters = pool.tags[record.tag];
    counters.blocks--;
    counters.bytes -= record.size;
    std::memset(block, kFreedPoolFill, record.size);
    ReleaseOldestFreed(pool, guard);
    pool.freedWindow[pool.freedNext] = FreedBlock{block, record};
    pool.freedNext = (pool.freedNext + 1) % kFreedWindowBlocks;
    pool.freed.insert(std::move(node));
}

}  // namespace

VOID ExFreePool(PVOID block) { FreeBlock(block, nullptr, "ExFreePool"); }

// The tag goes by address so that even a tag of 0 is compared.
VOID ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, &tag, "ExFreePoolWithTag"); }

namespace ntos {

// Uses find rather than indexing, so asking about an unknown tag adds no entry.
size_t PoolBlocksOutstanding(ULONG tag)
{
    detail::Pool& pool = detail::ThePool();
    std::lock_guard guard(pool.lock);
    auto found = pool.tags.find(tag);
    return found == pool.tags.end() ? 0 : found->second.blocks;
}

size_t PoolBytesOutstanding(ULONG tag)
{
    detail::Pool& pool = detail::ThePool();
    std::lock_guard guard(pool.lock);
    auto found = pool.tags.find(tag);
    return found == pool.tags.end() ? 0 : found->second.bytes;
}

size_t PoolBlocksOutstandingAll()
{
    detail::Pool& pool = detail::ThePool();
    std::lock_guard guard(pool.lock);
    return pool.live.size();
}

// Includes blocks freed since.
uint64_t PoolAllocationsMade(ULONG tag)
{
    detail::Pool& pool = detail::ThePool();
    std::lock_guard guard(pool.lock);
    auto found = pool.tags.find(tag);
    return found == pool.tags.end() ? 0 : found->second.allocations;
}

// Tests blocks rather than bytes, because a held zero-byte block adds 0 bytes. The lock is not
// recursive, so it must not be held here: both helpers take it.
void VerifyPoolReleased(ULONG tag, const char* owner)
{
    size_t blocks = PoolBlocksOutstanding(tag);
    if (blocks != 0) {
        VerifierStop("%zu pool block(s) of tag '%s' (%zu bytes) still held after %s", blocks,
                     detail::TagText(tag).c_str(), PoolBytesOutstanding(tag), owner);
    }
}

}  // namespace ntos
