// The stand-in's own control interface: what the host, the simulator and tests use to run the
// machine, move and read its clock, inject faults and read what the verifier, the debug output,
// the event log and the registry hold. The driver never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../wdm.h"

namespace ntos {

// ---------------------------------------------------------------------------------------------
// The clock. On the virtual clock one participant runs at a time, in an order set by the
// machine's seed; time advances only when every participant is blocked in a platform wait, and
// then jumps to the earliest deadline. Real time follows the wall clock, its threads run freely.
enum class ClockMode { Virtual, Real };

// System time at which a virtual clock starts: 2026-01-01 00:00:00 UTC in 100 ns since 1601.
constexpr LONGLONG kVirtualEpoch = 134115552000000000LL;
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;

ClockMode CurrentClockMode();
LONGLONG SystemTime();           // what KeQuerySystemTime reports
LONGLONG ElapsedSinceBoot();     // system time minus the machine's start time

// The page in which the platform's clock keeps the time for code that reads it with plain loads
// (an x64 image's KeQuerySystemTime, KeQueryInterruptTime and KeQueryTickCount are inline reads
// of it at a fixed kernel address, which a loaded image is rebound to read here instead). The
// clock publishes the time at every point a participant may next read it: when the virtual clock
// moves, and on the real clock whenever a thread enters the machine, returns from a platform wait
// or runs a timer. Only these three fields are kept; the rest of the page stays zero.
constexpr size_t kSharedUserDataSize = 0x1000;
enum class SharedUserDataOffset : size_t {
    InterruptTime = 0x008,  // 100 ns since the machine started
    SystemTime = 0x014,     // what KeQuerySystemTime reports
    TickCount = 0x320,      // clock ticks since the machine started
};
// The platform's clock tick, 15.625 ms, in 100 ns units: what the tick count counts.
constexpr LONGLONG kClockTickIncrement = 156250;
const void* SharedUserDataPage();
LONGLONG SharedUserDataField(SharedUserDataOffset field);

using TimerId = uint64_t;

// What a timer runs: any callable taking nothing, moved in. One that fits `kInlineBytes` (the
// device models' callbacks, a std::function) is kept inside the record itself, so scheduling a
// timer costs no heap allocation; a larger one is kept on the heap.
class TimerCallback {
public:
    static constexpr size_t kInlineBytes = 48;

    TimerCallback() = default;
    template <typename F, typename Callable = std::decay_t<F>,
              std::enable_if_t<!std::is_same_v<Callable, TimerCallback> && std::is_invocable_r_v<void, Callable&>, int> = 0>
    TimerCallback(F&& callable)  // NOLINT: converts like std::function
    {
        if constexpr (kFitsInline<Callable>) {
            ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(callable));
            ops_ = &kInlineOps<Callable>;
        } else {
            ::new (static_cast<void*>(storage_)) Callable*(new Callable(std::forward<F>(callable)));
            ops_ = &kHeapOps<Callable>;
        }
    }
    TimerCallback(TimerCallback&& other) noexcept { TakeFrom(other); }
    TimerCallback& operator=(TimerCallback&& other) noexcept
    {
        if (this != &other) {
            Reset();
            TakeFrom(other);
        }
        return *this;
    }
    TimerCallback(const TimerCallback&) = delete;
    TimerCallback& operator=(const TimerCallback&) = delete;
    ~TimerCallback() { Reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->invoke(storage_); }

private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*move)(void* from, void* to);  // leaves `from` to be destroyed
        void (*destroy)(void* storage);
    };
    template <typename Callable>
    static constexpr bool kFitsInline = sizeof(Callable) <= kInlineBytes &&
                                        alignof(Callable) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<Callable>;
    template <typename Callable>
    static constexpr Ops kInlineOps = {
        [](void* storage) { (*std::launder(static_cast<Callable*>(storage)))(); },
        [](void* from, void* to) { ::new (to) Callable(std::move(*std::launder(static_cast<Callable*>(from)))); },
        [](void* storage) { std::launder(static_cast<Callable*>(storage))->~Callable(); },
    };
    template <typename Callable>
    static constexpr Ops kHeapOps = {
        [](void* storage) { (**static_cast<Callable**>(storage))(); },
        [](void* from, void* to) { ::new (to) Callable*(std::exchange(*static_cast<Callable**>(from), nullptr)); },
        [](void* storage) { delete *static_cast<Callable**>(storage); },
    };

    void TakeFrom(TimerCallback& other) noexcept
    {
        if (other.ops_ == nullptr) return;
        other.ops_->move(other.storage_, storage_);
        other.ops_->destroy(other.storage_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
    }
    void Reset() noexcept
    {
        if (ops_ == nullptr) return;
        ops_->destroy(storage_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

// Runs `callback` once at `dueTime` (absolute system time) as a participant of the machine: as
// the clock's worker, on the worker's own thread or on the thread of a waiter that carries the
// worker's turn meanwhile (one callback at a time either way). The callback may set events,
// complete requests and schedule further timers; it must not wait, nor take a lock that a waiter
// may hold across its wait. Cancelling a timer that already ran returns false.
TimerId ScheduleTimerAt(LONGLONG dueTime, TimerCallback callback, const char* name);
TimerId ScheduleTimerAfter(LONGLONG delay, TimerCallback callback, const char* name);
bool CancelTimer(TimerId timer);

// A thread outside the kernel's own threads takes part in the machine while one of these
// lives on it: time stands still while it runs and moves only while it waits in a platform wait.
// A scope is a host call (the platform's code runs from its edge, which holds nothing of the
// caller's: on the real clock a wait inside it may carry timer callbacks), or the whole time a
// thread drives the machine from outside, calling the kernel's routines itself.
enum class ParticipantScope { HostCall, Driving };
class Participant {
public:
    explicit Participant(const char* name, ParticipantScope scope = ParticipantScope::HostCall);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

private:
    bool joined_;    // it made the thread a participant
    bool call_;      // a host call of a thread that already took part
    bool hostCall_;  // counted in the thread's host calls
};

// A thread of the host's own (an application's, a tool's) that takes part in the machine for its
// whole life: counted as running from this call, so the clock cannot move before it first waits,
// until `body` returns. JoinThread waits for it as a platform wait (the clock moves meanwhile) and
// closes the handle.
HANDLE StartThread(const std::string& name, std::function<void()> body);
void JoinThread(HANDLE thread);

// The calling participant lets every other participant ready at this instant take its turn
// before it goes on; time does not move meanwhile. For a thread that waits for another one in
// host code (a loop that looks at a flag) rather than in a platform wait. On the real clock it
// yields the processor.
void YieldTurn();

// How many threads are blocked in a wait on `object` (an event, mutex or thread) now: for a
// test that must know another thread has blocked before it goes on.
size_t WaitersOf(const void* object);

// Names an object (event, mutex, thread, request) for the verifier's and the deadlock report's
// messages. The name must outlive the object's use.
void NameObject(const void* object, const char* name);
const char* ObjectName(const void* object);

// ---------------------------------------------------------------------------------------------
// The machine: one at a time per process. Its constructor resets every part of the stand-in
// and makes the constructing thread a participant; its destructor checks that nothing is left
// (pool blocks, requests, threads) and stops with a verifier message if something is.
struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    // One seed, one run: it chooses the order in which participants of the virtual clock that
    // are ready at the same instant take their turns (0: the order they became ready) and seeds
    // Random().
    uint64_t seed = 0;
    bool checkAtShutdown = true;
    bool echoDebugOutput = false;  // also write DbgPrint text to stderr
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    uint64_t Seed() const { return options_.seed; }

private:
    MachineOptions options_;
    Participant* participant_;
};

// A deterministic random number from the machine's seed.
uint64_t Random();

// ---------------------------------------------------------------------------------------------
// The verifier. A violation prints "VERIFIER STOP: <what>" naming the object and the call, and
// aborts the process.
[[noreturn]] void VerifierStop(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The check a platform call makes of its caller's IRQL: a call that the platform allows only up
// to `highest` (PASSIVE_LEVEL for the I/O manager's setup calls, the registry, counted-string
// conversions and handles) stops the machine when made above it, naming the call and the thread.
void VerifyIrql(KIRQL highest, const char* call);

size_t PoolBlocksOutstanding(ULONG tag);
// How many of the newest frees the verifier keeps (their memory too), to catch a second free of
// one by its tag and a write to one after its free; older frees are forgotten.
constexpr size_t kPoolFreedWindowBlocks = 1024;
size_t PoolBytesOutstanding(ULONG tag);
size_t PoolBlocksOutstandingAll();
uint64_t PoolAllocationsMade(ULONG tag);  // successful allocations since the machine started
// Stops the machine when blocks of `tag` are still held (their owner is gone).
void VerifyPoolReleased(ULONG tag, const char* owner);
size_t IrpsOutstanding();
constexpr ULONG MakeTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// ---------------------------------------------------------------------------------------------
// The fault plan: rules armed by tests (or drawn from the seed) that make platform calls fail.
enum class FaultPoint {
    PoolAllocation,             // ExAllocatePoolWithTag returns null
    IoCreateDevice,
    IoAttachDeviceToDeviceStack,  // returns null
    IoRegisterDeviceInterface,
    IoBuildDeviceIoControlRequest,  // returns null
    SmartcardInitialize,
    PoRequestPowerIrp,
    LowerPnp,                   // a bus driver's answer to a PnP request (minor code filter)
    LowerPower,                 // a bus driver's answer to a power request (minor code filter)
    UsbdCreateConfigurationRequest,  // returns null
    Count,
};

struct FaultRule {
    FaultPoint point = FaultPoint::PoolAllocation;
    uint64_t nth = 1;           // fail the nth matching call (1 is the next one)
    bool persistent = false;    // and every matching call after it
    ULONG tag = 0;              // pool allocations only: 0 matches any tag
    int minor = -1;             // LowerPnp and LowerPower only: -1 matches any minor code
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;  // for points that return a status
};

void ArmFault(const FaultRule& rule);
void ClearFaults();
// Asked by the platform at each fault point; true (with the status to return) when it fails.
bool ShouldFail(FaultPoint point, ULONG tag = 0, int minor = -1, NTSTATUS* status = nullptr);
uint64_t FaultsFired();  // failures injected since the machine started

// ---------------------------------------------------------------------------------------------
// Debug output (DbgPrint) and the event log (IoWriteErrorLogEntry)
// The debug output keeps its newest text (about kDebugOutputKept bytes at most) and the event
// log its newest kEventLogEntriesKept entries, so that a long run keeps flat memory.
constexpr size_t kDebugOutputKept = 1 << 20;
constexpr size_t kEventLogEntriesKept = 4096;
std::string DebugOutput();
void ClearDebugOutput();

struct EventLogEntry {
    NTSTATUS errorCode;
    NTSTATUS finalStatus;
    ULONG uniqueErrorValue;
    std::u16string insertion;        // the insertion strings, joined by NUL characters
    std::vector<ULONG> dumpData;
    const void* source;              // the device or driver object that logged it
    LONGLONG time;
    std::u16string driverName;       // the name of the driver that owns the source, when it wrote the entry
};
std::vector<EventLogEntry> EventLog();
void ClearEventLog();

// ---------------------------------------------------------------------------------------------
// The registry: an in-memory hive of keys ("\Registry\Machine\SOFTWARE\...", case-insensitive)
// holding typed values.
void RegistrySetValue(std::u16string_view keyPath, std::u16string_view valueName, ULONG type,
                      const void* data, ULONG length);
void RegistrySetString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value,
                       ULONG type = REG_SZ);
void RegistrySetDword(std::u16string_view keyPath, std::u16string_view valueName, ULONG value);
void RegistryCreateKey(std::u16string_view keyPath);
void RegistryDeleteValue(std::u16string_view keyPath, std::u16string_view valueName);
void RegistryDeleteKey(std::u16string_view keyPath);
// The key that IoOpenDeviceRegistryKey opens for a physical device object.
void SetDeviceRegistryKey(PDEVICE_OBJECT physicalDeviceObject, ULONG keyType, std::u16string_view keyPath);

// ---------------------------------------------------------------------------------------------
// Device interfaces and symbolic links
struct DeviceInterfaceRecord {
    std::u16string symbolicLinkName;
    GUID interfaceClass;
    PDEVICE_OBJECT physicalDeviceObject;
    bool enabled;
};
std::vector<DeviceInterfaceRecord> DeviceInterfaces();
std::map<std::u16string, std::u16string> SymbolicLinks();  // link name -> device name

// ---------------------------------------------------------------------------------------------
// Drivers, requests and power for the host
// Creates a driver object with every dispatch entry set to the platform's default handler
// (which refuses the request with STATUS_INVALID_DEVICE_REQUEST) and calls `initialize`.
// `imageBase` and `imageSize`: where the driver's image was loaded (DriverStart, DriverSize), or
// null for a driver linked into the host.
PDRIVER_OBJECT CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE initialize, NTSTATUS* status,
                            PVOID imageBase = nullptr, ULONG imageSize = 0);
// Calls the unload routine (if any) and deletes the driver object; its devices must be gone.
void DeleteDriver(PDRIVER_OBJECT driverObject);
// The device at the top of the stack that `deviceObject` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject);
// The device attached directly above `deviceObject`, or null (also for a device deleted
// meanwhile); read under the I/O manager's lock, so a driver attaching or detaching on another
// thread is no race.
PDEVICE_OBJECT AttachedDevice(PDEVICE_OBJECT deviceObject);
// Whether any device of the stack that `deviceObject` belongs to was created exclusive.
bool StackIsExclusive(PDEVICE_OBJECT deviceObject);
// The last power state PoSetPowerState recorded for a device (PowerDeviceUnspecified if none).
DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT deviceObject);
SYSTEM_POWER_STATE RecordedSystemPowerState(PDEVICE_OBJECT deviceObject);
uint64_t StartNextPowerIrpCalls();

}  // namespace ntos
