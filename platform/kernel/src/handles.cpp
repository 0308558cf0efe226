// The handle table shared by thread objects and registry keys. Handles are kernel handles:
// multiples of four with the top bit set, never reused within a run.
#include <mutex>
#include <unordered_map>

#include "scheduler.h"

namespace ntos::detail {
namespace {

struct HandleEntry {
    void* object;
    HandleKind kind;
    void (*close)(void* object);
};

std::mutex tableLock;
uint64_t nextHandle = 0;

std::unordered_map<uintptr_t, HandleEntry>& Table()
{
    // Allocated once and not deleted, so the table stays usable while static objects are being
    // destroyed.
    static auto* table = new std::unordered_map<uintptr_t, HandleEntry>;
    return *table;
}

}  // namespace

// Drops the entries without calling their close functions. nextHandle keeps counting, so a handle
// from before the reset does not match a new one.
void ResetHandles()
{
    std::lock_guard<std::mutex> guard(tableLock);
    Table().clear();
}

HANDLE CreateHandle(void* object, HandleKind kind, void (*close)(void* object))
{
    std::lock_guard<std::mutex> guard(tableLock);
    // The first handle is 0x8000000000000004, the next 0x8000000000000008.
    uintptr_t value = (uintptr_t{1} << 63) | (++nextHandle << 2);
    Table().emplace(value, HandleEntry{object, kind, close});
    return reinterpret_cast<HANDLE>(value);
}

void* LookupHandle(HANDLE handle, HandleKind kind, void (*reference)(void* object))
{
    std::lock_guard<std::mutex> guard(tableLock);
    auto found = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (found == Table().end() || found->second.kind != kind) return nullptr;
    // Taken under the table lock, so CloseHandle cannot drop the object between lookup and
    // reference. The callback must not use the table, whose mutex is not recursive.
    if (reference) reference(found->second.object);
    return found->second.object;
}

bool CloseHandle(HANDLE handle)
{
    HandleEntry entry;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto found = Table().find(reinterpret_cast<uintptr_t>(handle));
        if (found == Table().end()) return false;
        entry = found->second;
        Table().erase(found);
    }
    // Runs after the lock is released, so the close function may use the table itself.
    if (entry.close) entry.close(entry.object);
    return true;
}

}  // namespace ntos::detail
