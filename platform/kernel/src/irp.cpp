// Requests: allocation, the device-control builder, passing down, completion with its
// completion routines, and cancellation. Every request is in a registry from its allocation to
// its release, so that completing one twice (or one already freed) is caught before its memory
// is touched, and one never completed shows at shutdown.
//
// A freed request's memory waits on a lookaside list of its size (its stack count), filled
// with a pattern, and is handed out again only after several later frees of that size, oldest
// first: a request costs no heap allocation in a steady run, an address is not reused at once
// (so a stale pointer's second free or completion is still a stop that names it), and a write
// into a freed request is a stop when its block is taken again.
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TALLIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLIX_ASAN 1
#endif
#endif
#if defined(TALLIX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "fiber.h"
#include "scheduler.h"
#include "services.h"

namespace {

constexpr CSHORT kIoTypeIrp = 6;

enum class IrpState {
    Idle,        // allocated, or in a driver's hands
    Completing,  // IofCompleteRequest is walking its stack locations
    Completed,   // completion reached the originator; waits for IoFreeIrp
};

struct IrpRecord {
    uint64_t serial = 0;   // tells this request from a later one at the same address
    IrpState state = IrpState::Idle;
    uint64_t completion = 0;  // counts completion walks, to see whether a routine handed the request on
    const void* completingThread = nullptr;  // the stack its completion walk runs on (fiber.h)
    bool threaded = false;    // built by IoBuildDeviceIoControlRequest: released at completion
    void* systemBuffer = nullptr;  // buffered requests: the platform's copy of the caller's data
    PVOID userOutput = nullptr;
    ULONG outputLength = 0;
};

// What a freed request's block holds while it waits on its lookaside list.
constexpr unsigned char kFreedIrpFill = 0xDF;
// A freed block is taken again only once this many later frees of its size wait behind it; the
// list keeps at most kLookasideDepth blocks of a size and gives the oldest back beyond that.
constexpr size_t kLookasideQuarantine = 8;
constexpr size_t kLookasideDepth = 64;
constexpr size_t kSpareRecords = 64;

size_t IrpBytes(CCHAR stackSize) { return sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION); }

// The freed blocks of one stack count, oldest first, in a ring that keeps its capacity.
struct Lookaside {
    std::vector<PIRP> ring;
    size_t oldest = 0;
    size_t count = 0;

    PIRP TakeOldest()
    {
        PIRP irp = ring[oldest];
        oldest = (oldest + 1) % ring.size();
        --count;
        return irp;
    }
};

struct IrpRegistry {
    std::mutex lock;
    std::condition_variable completionEnded;  // a completion walk ended or a routine handed the request on
    std::unordered_map<PIRP, IrpRecord> live;
    // The records of released requests, kept for the next ones, so the registry allocates
    // nothing in a steady run.
    std::vector<std::unordered_map<PIRP, IrpRecord>::node_type> spareRecords;
    std::array<Lookaside, 128> lookaside;  // by stack count (CCHAR: 1 to 127)
    uint64_t nextSerial = 0;
    KSPIN_LOCK cancelLock = 0;

    IrpRegistry() = default;
    IrpRegistry(const IrpRegistry&) = delete;
    IrpRegistry& operator=(const IrpRegistry&) = delete;
    ~IrpRegistry() { ReleaseLookaside(); }
    // Gives every block waiting on the lookaside lists back to the heap.
    void ReleaseLookaside();
};

IrpRegistry& TheRegistry()
{
    static IrpRegistry registry;
    return registry;
}

std::string IrpText(PIRP irp)
{
    char text[160];
    const char* name = ntos::ObjectName(irp);
    if (name != nullptr && *name != '\0') std::snprintf(text, sizeof text, "request %p (%s)", static_cast<void*>(irp), name);
    else std::snprintf(text, sizeof text, "request %p", static_cast<void*>(irp));
    return text;
}

bool HasCurrentLocation(PIRP irp) { return irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount; }

// A cancel may come from any thread while another completes or frees the request, so the two
// fields it writes are read atomically, as IoSetCancelRoutine exchanges the routine.
PDRIVER_CANCEL CancelRoutineOf(PIRP irp) { return __atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE); }
bool IsCancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE; }

// What the platform clears in a stack location once completion has left it.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
}

void PoisonBlock(PIRP irp, size_t bytes)
{
#if defined(TALLIX_ASAN)
    ASAN_POISON_MEMORY_REGION(irp, bytes);
#else
    (void)irp;
    (void)bytes;
#endif
}

void UnpoisonBlock(PIRP irp, size_t bytes)
{
#if defined(TALLIX_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(irp, bytes);
#else
    (void)irp;
    (void)bytes;
#endif
}

// Checks that a block from the lookaside list still holds the fill: anything else was written
// through a pointer to a request after its release.
void CheckFreedBlock(std::unique_lock<std::mutex>& guard, PIRP irp, size_t bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(irp);
    if (data[0] == kFreedIrpFill && std::memcmp(data, data + 1, bytes - 1) == 0) return;
    guard.unlock();
    ntos::VerifierStop("request %p (%zu bytes) was written after it was freed", static_cast<void*>(irp), bytes);
}

// Takes a freed block of this stack count once enough later frees wait behind it; null when
// there is none, and the caller allocates a fresh one.
PIRP TakeFreedBlockLocked(IrpRegistry& registry, std::unique_lock<std::mutex>& guard, CCHAR stackSize)
{
    Lookaside& list = registry.lookaside[static_cast<size_t>(stackSize)];
    if (list.count <= kLookasideQuarantine) return nullptr;
    PIRP irp = list.TakeOldest();
    const size_t bytes = IrpBytes(stackSize);
    UnpoisonBlock(irp, bytes);
    CheckFreedBlock(guard, irp, bytes);
    std::memset(irp, 0, bytes);
    return irp;
}

// A released request's block joins its lookaside list (the registry's lock is held); a full list
// gives its oldest block back to the heap.
void ReleaseBlockLocked(IrpRegistry& registry, std::unique_lock<std::mutex>& guard, PIRP irp)
{
    const CCHAR stackSize = irp->StackCount;
    const size_t bytes = IrpBytes(stackSize);
    Lookaside& list = registry.lookaside[static_cast<size_t>(stackSize)];
    if (list.ring.empty()) list.ring.resize(kLookasideDepth);
    if (list.count == list.ring.size()) {
        PIRP oldest = list.TakeOldest();
        UnpoisonBlock(oldest, bytes);
        CheckFreedBlock(guard, oldest, bytes);
        std::free(oldest);
    }
    std::memset(irp, kFreedIrpFill, bytes);
    PoisonBlock(irp, bytes);
    list.ring[(list.oldest + list.count) % list.ring.size()] = irp;
    ++list.count;
}

// Drops a request's record (the registry's lock is held) and keeps the record for the next one.
void ForgetRecordLocked(IrpRegistry& registry, std::unordered_map<PIRP, IrpRecord>::iterator found)
{
    auto node = registry.live.extract(found);
    if (registry.spareRecords.size() < kSpareRecords) registry.spareRecords.push_back(std::move(node));
}

}  // namespace

void IrpRegistry::ReleaseLookaside()
{
    for (size_t stackSize = 1; stackSize < lookaside.size(); ++stackSize) {
        Lookaside& list = lookaside[stackSize];
        while (list.count != 0) {
            PIRP irp = list.TakeOldest();
            UnpoisonBlock(irp, IrpBytes(static_cast<CCHAR>(stackSize)));
            std::free(irp);
        }
        list.oldest = 0;
    }
}

namespace {

PIRP AllocateIrp(CCHAR stackSize, const char* call)
{
    if (stackSize < 1) ntos::VerifierStop("%s: a request needs at least one stack location (asked for %d)", call, stackSize);
    const size_t bytes = IrpBytes(stackSize);
    IrpRegistry& registry = TheRegistry();
    PIRP irp = nullptr;
    {
        std::unique_lock guard(registry.lock);
        irp = TakeFreedBlockLocked(registry, guard, stackSize);
    }
    if (irp == nullptr) irp = static_cast<PIRP>(std::calloc(1, bytes));
    if (irp == nullptr) return nullptr;
    irp->Type = kIoTypeIrp;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = locations + stackSize;
    irp->RequestorMode = KernelMode;

    std::lock_guard guard(registry.lock);
    IrpRecord fresh;
    fresh.serial = ++registry.nextSerial;
    if (registry.spareRecords.empty()) {
        registry.live[irp] = fresh;
    } else {
        auto node = std::move(registry.spareRecords.back());
        registry.spareRecords.pop_back();
        node.key() = irp;
        node.mapped() = fresh;
        registry.live.insert(std::move(node));
    }
    return irp;
}

}  // namespace

namespace ntos::detail {

void ResetIrps()
{
    IrpRegistry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    for (auto& [irp, record] : registry.live) {
        std::free(record.systemBuffer);
        std::free(irp);
    }
    registry.live.clear();
    registry.ReleaseLookaside();
    registry.cancelLock = 0;
}

void CheckIrpsAtShutdown()
{
    IrpRegistry& registry = TheRegistry();
    std::string left;
    size_t count = 0;
    {
        std::lock_guard guard(registry.lock);
        for (auto& [irp, record] : registry.live) {
            if (++count > 8) continue;
            std::string what;
            if (record.state == IrpState::Completed) {
                what = "completed but never freed";
            } else if (HasCurrentLocation(irp)) {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                char where[128];
                std::snprintf(where, sizeof where, "never completed (major 0x%02X minor 0x%02X, held by device %p)",
                              stack->MajorFunction, stack->MinorFunction, static_cast<void*>(stack->DeviceObject));
                what = where;
            } else {
                what = "never sent and never freed";
            }
            left += (left.empty() ? "" : "; ") + IrpText(irp) + " " + what;
        }
    }
    if (count > 8) left += "; and " + std::to_string(count - 8) + " more";
    if (count != 0) VerifierStop("%zu request(s) outstanding at machine shutdown: %s", count, left.c_str());
}

}  // namespace ntos::detail

bool ntos::detail::IsLiveIrp(PIRP irp)
{
    IrpRegistry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return registry.live.count(irp) != 0;
}

size_t ntos::IrpsOutstanding()
{
    IrpRegistry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return registry.live.size();
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota)
{
    UNREFERENCED_PARAMETER(chargeQuota);
    return AllocateIrp(stackSize, "IoAllocateIrp");
}

VOID IoFreeIrp(PIRP irp)
{
    ntos::detail::ForgetPowerRequest(irp);
    IrpRegistry& registry = TheRegistry();
    std::unique_lock guard(registry.lock);
    auto found = registry.live.find(irp);
    if (found == registry.live.end()) {
        guard.unlock();
        ntos::VerifierStop("IoFreeIrp: %p is not a request (freed twice, or never allocated)", static_cast<void*>(irp));
    }
    // A completion routine that signals its owner and then returns STATUS_MORE_PROCESSING_REQUIRED
    // may wake the owner before the walk on its thread has let go of the request; the owner's
    // free waits for that, as a second completion does.
    while (found->second.state == IrpState::Completing && found->second.completingThread != ntos::detail::RunningStack()) {
        registry.completionEnded.wait(guard);
        found = registry.live.find(irp);
        if (found == registry.live.end()) {
            guard.unlock();
            ntos::VerifierStop("IoFreeIrp: %p was released by its completion while this thread freed it",
                               static_cast<void*>(irp));
        }
    }
    if (CancelRoutineOf(irp) != nullptr) {
        guard.unlock();
        ntos::VerifierStop("IoFreeIrp: %s still has cancel routine %p set", IrpText(irp).c_str(),
                           reinterpret_cast<void*>(CancelRoutineOf(irp)));
    }
    void* systemBuffer = found->second.systemBuffer;
    ForgetRecordLocked(registry, found);
    ReleaseBlockLocked(registry, guard, irp);
    registry.completionEnded.notify_all();
    guard.unlock();
    std::free(systemBuffer);
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (ntos::ShouldFail(ntos::FaultPoint::IoBuildDeviceIoControlRequest)) return nullptr;
    if (!ntos::detail::IsLiveDevice(deviceObject)) {
        ntos::VerifierStop("IoBuildDeviceIoControlRequest: %p is not a device object", static_cast<void*>(deviceObject));
    }
    const ULONG method = ioControlCode & 3;
    void* systemBuffer = nullptr;
    // Buffered requests carry one platform buffer large enough for both directions; the direct
    // methods buffer their input the same way.
    if (method != METHOD_NEITHER) {
        size_t bytes = method == METHOD_BUFFERED ? std::max(inputBufferLength, outputBufferLength) : inputBufferLength;
        if (bytes != 0) {
            systemBuffer = std::calloc(1, bytes);
            if (systemBuffer == nullptr) return nullptr;
            if (inputBuffer != nullptr && inputBufferLength != 0) std::memcpy(systemBuffer, inputBuffer, inputBufferLength);
        }
    }
    PIRP irp = AllocateIrp(deviceObject->StackSize, "IoBuildDeviceIoControlRequest");
    if (irp == nullptr) {
        std::free(systemBuffer);
        return nullptr;
    }
    irp->UserBuffer = outputBuffer;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    if (systemBuffer != nullptr) irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    const bool copyOut = method == METHOD_BUFFERED && outputBuffer != nullptr && outputBufferLength != 0;
    if (copyOut) irp->Flags |= IRP_INPUT_OPERATION;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    if (method == METHOD_NEITHER) stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;

    IrpRegistry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    IrpRecord& record = registry.live.at(irp);
    record.threaded = true;
    record.systemBuffer = systemBuffer;
    if (copyOut) {
        record.userOutput = outputBuffer;
        record.outputLength = outputBufferLength;
    }
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (!ntos::detail::IsLiveDevice(deviceObject)) {
        ntos::VerifierStop("IofCallDriver: %p is not a device object (deleted?)", static_cast<void*>(deviceObject));
    }
    {
        IrpRegistry& registry = TheRegistry();
        std::unique_lock guard(registry.lock);
        auto found = registry.live.find(irp);
        if (found == registry.live.end()) {
            guard.unlock();
            ntos::VerifierStop("IofCallDriver: %p is not a request (freed, or never allocated)", static_cast<void*>(irp));
        }
        if (irp->CurrentLocation <= 1) {
            guard.unlock();
            ntos::VerifierStop("IofCallDriver: %s has no stack location left for device %p", IrpText(irp).c_str(),
                               static_cast<void*>(deviceObject));
        }
        // Sent again (after completion stopped early, or by its owner for reuse): a driver holds it now.
        if (found->second.state != IrpState::Idle) {
            found->second.state = IrpState::Idle;
            registry.completionEnded.notify_all();
        }
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = deviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        ntos::VerifierStop("IofCallDriver: %s has major function 0x%02X", IrpText(irp).c_str(), stack->MajorFunction);
    }
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(deviceObject, irp);
}

namespace {

// Whether the walk that `completion` numbers still owns the request.
bool StillCompleting(IrpRegistry& registry, PIRP irp, uint64_t serial, uint64_t completion)
{
    auto found = registry.live.find(irp);
    return found != registry.live.end() && found->second.serial == serial && found->second.completion == completion &&
           found->second.state == IrpState::Completing;
}

}  // namespace

VOID IofCompleteRequest(PIRP irp, CCHAR priorityBoost)
{
    IrpRegistry& registry = TheRegistry();
    std::unique_lock guard(registry.lock);
    IrpRecord* record = nullptr;
    for (;;) {
        auto found = registry.live.find(irp);
        if (found == registry.live.end()) {
            guard.unlock();
            ntos::VerifierStop("IofCompleteRequest: %p is not a live request (completed twice, or freed)",
                               static_cast<void*>(irp));
        }
        record = &found->second;
        if (record->state == IrpState::Completed) {
            guard.unlock();
            ntos::VerifierStop("IofCompleteRequest: %s completed twice", IrpText(irp).c_str());
        }
        // Another thread is still walking this request's completion routines (one may have
        // signalled an event that woke us before it returned): let it finish first.
        if (record->state == IrpState::Completing && record->completingThread != ntos::detail::RunningStack()) {
            registry.completionEnded.wait(guard);
            continue;
        }
        break;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        guard.unlock();
        ntos::VerifierStop("IofCompleteRequest: %s completed with STATUS_PENDING", IrpText(irp).c_str());
    }
    if (CancelRoutineOf(irp) != nullptr) {
        guard.unlock();
        ntos::VerifierStop("IofCompleteRequest: %s completed with its cancel routine %p still set", IrpText(irp).c_str(),
                           reinterpret_cast<void*>(CancelRoutineOf(irp)));
    }
    if (irp->CurrentLocation > irp->StackCount + 1) {
        guard.unlock();
        ntos::VerifierStop("IofCompleteRequest: %s completed more often than it was passed down", IrpText(irp).c_str());
    }
    const uint64_t serial = record->serial;
    const uint64_t completion = ++record->completion;
    record->state = IrpState::Completing;
    record->completingThread = ntos::detail::RunningStack();
    guard.unlock();

    // Walk up from the location that completed it: each location's completion routine belongs to
    // the driver above, and runs with that driver's location current.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    for (IoSkipCurrentIrpStackLocation(irp); irp->CurrentLocation <= irp->StackCount + 1;
         ++stack, IoSkipCurrentIrpStackLocation(irp)) {
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        const NTSTATUS status = irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        const UCHAR control = stack->Control;
        const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                                   (IsCancelled(irp) && (control & SL_INVOKE_ON_CANCEL)));
        ClearStackLocation(stack);
        if (!invoke) {
            // No routine to see it: the pending mark travels up to the next driver.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            continue;
        }
        PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                    ? nullptr
                                    : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        ntos::detail::EnterCompletionRoutine();
        const NTSTATUS result = routine(device, irp, stack->Context);
        ntos::detail::LeaveCompletionRoutine();
        guard.lock();
        if (!StillCompleting(registry, irp, serial, completion)) {
            // The routine freed, re-sent or completed the request itself: it is no longer ours.
            guard.unlock();
            if (result != STATUS_MORE_PROCESSING_REQUIRED) {
                ntos::VerifierStop("IofCompleteRequest: completion routine %p took request %p over but returned %s",
                                   reinterpret_cast<void*>(routine), static_cast<void*>(irp), NtStatusName(result));
            }
            return;
        }
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            registry.live.at(irp).state = IrpState::Idle;
            registry.completionEnded.notify_all();
            return;
        }
        guard.unlock();
    }

    // Back at the originator: copy a buffered request's output, report, signal, release. A
    // request that failed without ever having been pending (an error status, and the first
    // driver did not return STATUS_PENDING) gives its caller the status as the return value of
    // the call alone: the platform then neither writes the status block nor sets the event.
    guard.lock();
    IrpRecord& finished = registry.live.at(irp);
    const NTSTATUS status = irp->IoStatus.Status;
    const bool failedSynchronously = NT_ERROR(status) && !irp->PendingReturned;
    if (finished.userOutput != nullptr && !NT_ERROR(status)) {
        if (irp->IoStatus.Information > finished.outputLength) {
            guard.unlock();
            ntos::VerifierStop("IofCompleteRequest: %s reports %zu bytes for an output buffer of %u bytes",
                               IrpText(irp).c_str(), static_cast<size_t>(irp->IoStatus.Information),
                               finished.outputLength);
        }
        if (irp->IoStatus.Information != 0) {
            std::memcpy(finished.userOutput, finished.systemBuffer, irp->IoStatus.Information);
        }
    }
    if (irp->UserIosb != nullptr && !failedSynchronously) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    PKEVENT event = failedSynchronously ? nullptr : irp->UserEvent;
    if (finished.threaded) {
        std::free(finished.systemBuffer);
        ForgetRecordLocked(registry, registry.live.find(irp));
        ReleaseBlockLocked(registry, guard, irp);
    } else {
        finished.state = IrpState::Completed;
    }
    registry.completionEnded.notify_all();
    guard.unlock();
    if (event != nullptr) KeSetEvent(event, priorityBoost, FALSE);
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    {
        IrpRegistry& registry = TheRegistry();
        std::lock_guard guard(registry.lock);
        if (registry.live.count(irp) == 0) {
            ntos::VerifierStop("IoCancelIrp: %p is not a live request (already completed and freed?)", static_cast<void*>(irp));
        }
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock with this level.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device = HasCurrentLocation(irp) ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp);
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL irql) { *irql = KfAcquireSpinLock(&TheRegistry().cancelLock); }

VOID IoReleaseCancelSpinLock(KIRQL irql) { KfReleaseSpinLock(&TheRegistry().cancelLock, irql); }
