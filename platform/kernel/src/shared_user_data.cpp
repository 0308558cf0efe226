// The page the platform's clock keeps its time in, for images whose reads of the time are plain
// loads from that page (see ntos::SharedUserDataPage). The scheduler publishes the time here at
// every point a participant can next look at it; nothing else is kept in the page.
#include <cstring>

#include "sched_internal.h"

namespace ntos {

namespace {

alignas(kSharedUserDataSize) unsigned char sharedUserData[kSharedUserDataSize];

// The platform's KSYSTEM_TIME: a 64-bit value as LowPart and High1Time, with High2Time repeating
// the high half. An x64 reader loads the first eight bytes at once, so those are written with one
// store: a load that overlaps the store sees the old value or the new one, never a mix.
void StoreSystemTime(size_t offset, LONGLONG value)
{
    using UnalignedU64 = uint64_t __attribute__((aligned(1), may_alias));
    using UnalignedU32 = uint32_t __attribute__((aligned(1), may_alias));
    const uint64_t bits = static_cast<uint64_t>(value);
    *reinterpret_cast<volatile UnalignedU32*>(sharedUserData + offset + 8) = static_cast<uint32_t>(bits >> 32);
    *reinterpret_cast<volatile UnalignedU64*>(sharedUserData + offset) = bits;
}

}  // namespace

const void* SharedUserDataPage() { return sharedUserData; }

LONGLONG SharedUserDataField(SharedUserDataOffset field)
{
    LONGLONG value;
    std::memcpy(&value, sharedUserData + static_cast<size_t>(field), sizeof value);
    return value;
}

namespace detail {

void PublishTimeLocked(const Scheduler& scheduler)
{
    const LONGLONG now = scheduler.NowLocked();
    const LONGLONG sinceBoot = now - scheduler.bootTime;
    StoreSystemTime(static_cast<size_t>(SharedUserDataOffset::InterruptTime), sinceBoot);
    StoreSystemTime(static_cast<size_t>(SharedUserDataOffset::SystemTime), now);
    StoreSystemTime(static_cast<size_t>(SharedUserDataOffset::TickCount), sinceBoot / kClockTickIncrement);
}

}  // namespace detail

}  // namespace ntos
