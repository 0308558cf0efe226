// The event log: entries a driver allocates, fills and writes, kept as records for tests and the
// host. An entry is read within its own size, whatever its offsets and counts claim.
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "services.h"

namespace {

// What the allocation call was told. The size is kept outside the entry, where the driver's writes
// to the packet do not change it, and bounds every read in IoWriteErrorLogEntry.
struct PendingEntry {
    PVOID source;
    UCHAR size;
};

// An entry's address sits in allocated until it is written; then a decoded record goes to entries
// and the memory is freed.
struct EventLogState {
    std::mutex lock;
    std::unordered_map<void*, PendingEntry> allocated;  // allocated, not yet written
    std::vector<ntos::EventLogEntry> entries;
};

EventLogState& TheEventLog()
{
    static EventLogState state;
    return state;
}

}  // namespace

namespace ntos::detail {

// Also frees entries that were allocated but not written, so pointers to them are invalid
// afterwards.
void ResetEventLog()
{
    EventLogState& log = TheEventLog();
    std::lock_guard guard(log.lock);
    for (auto& [entry, pending] : log.allocated) std::free(entry);
    log.allocated.clear();
    log.entries.clear();
}

void CheckEventLogAtShutdown()
{
    EventLogState& log = TheEventLog();
    size_t unwritten;
    void* example = nullptr;
    {
        // Only the count and one address are copied under the lock, so VerifierStop runs without
        // it.
        std::lock_guard guard(log.lock);
        unwritten = log.allocated.size();
        if (unwritten != 0) example = log.allocated.begin()->first;
    }
    if (unwritten != 0) {
        VerifierStop("%zu error log entr%s allocated but never written (for example %p)", unwritten,
                     unwritten == 1 ? "y" : "ies", example);
    }
}

}  // namespace ntos::detail

// Returns null for a null object, a size outside the permitted range or failed memory. The entry
// is zeroed, so fields the driver leaves alone read as 0.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize)
{
    // The lower bound also matters later: it keeps pending.size - dumpStart in
    // IoWriteErrorLogEntry from wrapping below zero.
    if (ioObject == nullptr || entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    void* entry = std::calloc(1, entrySize);
    if (entry == nullptr) return nullptr;
    EventLogState& log = TheEventLog();
    std::lock_guard guard(log.lock);
    log.allocated[entry] = PendingEntry{ioObject, entrySize};
    return entry;
}

// Takes ownership of the entry and frees it, so the caller must not touch it afterwards.
VOID IoWriteErrorLogEntry(PVOID elEntry)
{
    EventLogState& log = TheEventLog();
    std::unique_lock guard(log.lock);
    auto found = log.allocated.find(elEntry);
    if (found == log.allocated.end()) {
        guard.unlock();
        ntos::VerifierStop("IoWriteErrorLogEntry: %p is not an error log entry (written twice?)", elEntry);
    }
    // Copied because erase destroys the map's element. Once erased, the address cannot be claimed
    // by a second write, and decoding can go on without the lock.
    const PendingEntry pending = found->second;
    log.allocated.erase(found);
    guard.unlock();

    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(elEntry);
    const auto* bytes = static_cast<const unsigned char*>(elEntry);
    ntos::EventLogEntry entry;
    entry.errorCode = packet->ErrorCode;
    entry.finalStatus = packet->FinalStatus;
    entry.uniqueErrorValue = packet->UniqueErrorValue;
    entry.source = pending.source;
    entry.time = ntos::SystemTime();
    entry.driverName = ntos::detail::DriverNameOf(pending.source);

    // Dump data starts at DumpData and may reach into the space after the packet.
    const size_t dumpStart = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    // Whole ULONGs only: a DumpDataSize of 10 yields the values at offsets 0 and 4, and the last
    // two bytes are dropped.
    const size_t dumpBytes = std::min<size_t>(packet->DumpDataSize, pending.size - dumpStart);
    for (size_t offset = 0; offset + sizeof(ULONG) <= dumpBytes; offset += sizeof(ULONG)) {
        ULONG value;
        std::memcpy(&value, bytes + dumpStart + offset, sizeof value);
        entry.dumpData.push_back(value);
    }
    // Insertion strings: NUL-terminated wide strings one after another from StringOffset.
    size_t position = packet->StringOffset;
    for (USHORT index = 0; index < packet->NumberOfStrings && position + sizeof(WCHAR) <= pending.size; ++index) {
        // Strings are joined with a NUL between them, so "a" and "b" become a, NUL, b.
        if (index != 0) entry.insertion += u'\0';
        // A string without a terminator ends at the last whole character inside the entry.
        while (position + sizeof(WCHAR) <= pending.size) {
            char16_t c;
            // Copied bytewise because StringOffset comes from the driver and may be odd.
            std::memcpy(&c, bytes + position, sizeof c);
            position += sizeof(WCHAR);
            if (c == u'\0') break;
            entry.insertion += c;
        }
    }
    guard.lock();
    log.entries.push_back(std::move(entry));
    guard.unlock();
    std::free(elEntry);
}

namespace ntos {

std::vector<EventLogEntry> EventLog()
{
    EventLogState& log = TheEventLog();
    std::lock_guard guard(log.lock);
    return log.entries;
}

// Entries allocated but not yet written are kept and still count at shutdown.
void ClearEventLog()
{
    EventLogState& log = TheEventLog();
    std::lock_guard guard(log.lock);
    log.entries.clear();
}

}  // namespace ntos
