// The kernel and hardware abstraction layer interface that the driver programs against: the
// platform's names, types and signatures, implemented by this stand-in (platform/kernel/src).
// A driver source includes this header (and smclib.h, usbdi.h, usbdlib.h) and nothing of the
// stand-in's own control interface (ntos/).
#pragma once

#include <cstdarg>
#include <cstring>

#include "ntdef.h"
#include "ntstatus.h"

// ---------------------------------------------------------------------------------------------
// Interlocked operations
inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
// The result is the value found before the operation, so the swap took place exactly when it
// equals the comparand passed in. With 5 stored, comparand 5 and exchange 9, the call stores 9 and
// returns 5; with 7 stored it changes nothing and returns 7.
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand)
{
    // When the comparison fails, the builtin writes the value it found into the local comparand;
    // when it succeeds, comparand already equals the old value. Either way the variable then holds
    // what the target contained. The false asks for the strong form: a weak one may fail
    // spuriously, and the caller would then read a matching result as a swap that had not
    // happened.
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Returns the pointer that was replaced, so of several threads exchanging in null, one gets the
// old pointer and the others get null. IoSetCancelRoutine below rests on this.
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------------------------
// Processor modes, interrupt request levels and spin locks
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

KIRQL NTAPI KeGetCurrentIrql();
VOID NTAPI KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID NTAPI KeLowerIrql(KIRQL newIrql);

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK spinLock);
// Returns the level the processor had before the lock raised it to dispatch level. That value has
// to go back to KfReleaseSpinLock, because the lock itself keeps no copy for the caller.
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK spinLock);
VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);
// This pair leaves the level alone, so the caller must already be at DISPATCH_LEVEL. At a lower
// level the holder could be preempted while another thread spins on the lock.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock);
// The old level is stored after the lock has been taken. Keep it in a local variable of the
// acquiring routine, so that nested or concurrent acquisitions cannot overwrite each other's
// level.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock((SpinLock), (NewIrql))

// Pageable code runs below dispatch level; the stand-in checks it at the top of such routines.
VOID NTAPI NtosCheckPageable(const char* routine);
// __func__ expands to the name of the routine that contains the macro, so the check can report its
// caller. The macro therefore has to stand inside a function body.
#define PAGED_CODE() NtosCheckPageable(__func__)

// ---------------------------------------------------------------------------------------------
// Pool
enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    // The cache-aligned types add 4 to the base type: 0 + 4 is the nonpaged one and 1 + 4 = 5 the
    // paged one, so bit 0 still tells paged from nonpaged.
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID NTAPI ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);
VOID NTAPI ExFreePool(PVOID block);
VOID NTAPI ExFreePoolWithTag(PVOID block, ULONG tag);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects: events, mutexes, threads
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

enum KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
};

// The one-byte underlying type matches DISPATCHER_HEADER::Type. The two event values equal those
// of EVENT_TYPE, so the type given at initialisation and the type in the header share one
// numbering.
enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ThreadObject = 6,
};

// Every waitable object begins with this header, 24 bytes as on the 64-bit platform. The
// stand-in keeps its waiters apart from the object, keyed by its address, so WaitListHead stays
// unused and a zero-filled object that has been initialised is all it needs.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Abandoned;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

struct KEVENT {
    // The header has to stay the first member: waits receive the object as a bare PVOID, and the
    // header is what events and mutexes have in common at that address.
    DISPATCHER_HEADER Header;
};
typedef KEVENT* PKEVENT;
typedef KEVENT* PRKEVENT;

struct _KTHREAD;
typedef struct _KTHREAD KTHREAD;
typedef KTHREAD* PKTHREAD;
typedef KTHREAD* PRKTHREAD;
typedef KTHREAD* PETHREAD;

struct KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 while free, <= 0 while owned (recursion depth)
    LIST_ENTRY MutantListEntry;
    // On a 64-bit target the header takes bytes 0 to 23, the list entry 24 to 39 and this pointer
    // 40 to 47. The two one-byte members follow at 48 and 49, and Level is aligned to 52. The
    // record ends at 56, the size pointer alignment would give it without Level; another member
    // after Level would enlarge it.
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
    // The stand-in's record of the level given at initialisation, for the verifier's order
    // check. It lies in what is the record's tail padding on the platform, so a mutex a driver
    // built for the platform reserves has room for it and the driver never touches it.
    ULONG Level;
};
typedef KMUTEX* PKMUTEX;
typedef KMUTEX* PRKMUTEX;
typedef KMUTEX KMUTANT;

VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state. Passing TRUE for wait promises that a wait call follows at
// once, because the routine may then return without restoring the level it raised; callers with no
// such wait pass FALSE.
LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
VOID NTAPI KeClearEvent(PRKEVENT event);
LONG NTAPI KeResetEvent(PRKEVENT event);
LONG NTAPI KeReadStateEvent(PRKEVENT event);

VOID NTAPI KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// The thread that owns the mutex must release it, once for each wait it satisfied, since ownership
// is recursive. Two successful waits followed by one release leave the mutex owned.
LONG NTAPI KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG NTAPI KeReadStateMutex(PRKMUTEX mutex);

// Timeout: absent waits without limit; negative is relative, positive an absolute system time,
// both in 100-nanosecond units; zero tests the object without waiting.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                                     BOOLEAN alertable, PLARGE_INTEGER timeout);
// Works because a mutex begins with the same dispatcher header as other waitable objects. For
// either name, a timeout is reported as STATUS_TIMEOUT, which NT_SUCCESS accepts, so a caller that
// passes a timeout must compare the status itself before assuming that it owns the object.
#define KeWaitForMutexObject KeWaitForSingleObject

// The interval follows the sign convention of the wait timeout above. A delay of 50 milliseconds
// is 50 * 10,000 = 500,000 units and is passed as -500000; the positive number would mean a moment
// long past.
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);

// System time in 100-nanosecond units since 1 January 1601.
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER currentTime);

PKTHREAD NTAPI KeGetCurrentThread();
#define PsGetCurrentThread() KeGetCurrentThread()

// ---------------------------------------------------------------------------------------------
// Objects and handles
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
typedef OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;

#define OBJ_KERNEL_HANDLE 0x00000200L
// The loop wrapper makes the six assignments one statement, so the macro can stand under an if
// without braces. The argument p is evaluated six times and must have no side effects. Note the
// parameter order: the attribute flags come before the root directory.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
typedef CLIENT_ID* PCLIENT_ID;

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// This is a pointer to the type pointer, so a caller of ObReferenceObjectByHandle passes
// *PsThreadType.
extern POBJECT_TYPE* PsThreadType;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
typedef OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ 0x00020000L
// The value of the Windows 2000 to XP kernels the driver is built for (later kernels widened it).
#define THREAD_ALL_ACCESS 0x001F03FFL
#define KEY_QUERY_VALUE 0x0001
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
// The read mask is the sum of the parts above: STANDARD_RIGHTS_READ 0x20000, query 0x1, enumerate
// 0x8 and notify 0x10 give 0x20019.
#define KEY_READ 0x20019L
#define KEY_WRITE 0x20006L
#define KEY_ALL_ACCESS 0xF003FL

// On success the object carries a new reference that is independent of the handle. The handle may
// be closed with ZwClose straight away, while the object stays valid until ObDereferenceObject
// gives the reference back. For a system thread this is how a handle becomes something
// KeWaitForSingleObject can wait on.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                         KPROCESSOR_MODE accessMode, PVOID* object,
                                         POBJECT_HANDLE_INFORMATION handleInformation);
LONG_PTR FASTCALL ObfReferenceObject(PVOID object);
LONG_PTR FASTCALL ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS NTAPI ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------------------------
// System threads
typedef VOID NTAPI KSTART_ROUTINE(PVOID startContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// The handle returned through threadHandle belongs to the caller and must be closed even if the
// thread has already ended; closing it does not stop the thread. The memory behind startContext
// must outlive the new thread's use of it.
NTSTATUS NTAPI PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                                    HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                                    PVOID startContext);
// Ends the calling thread and does not return, so locks must be released and events signalled
// before the call. It cannot be used to stop another thread; that one has to be told to end
// itself.
[[noreturn]] NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS exitStatus);

// ---------------------------------------------------------------------------------------------
// Counted strings
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// The counted string points into the source's characters and does not copy them, so the source
// must outlive it and the result must not be passed to RtlFreeAnsiString.
VOID NTAPI RtlInitAnsiString(PANSI_STRING destination, PCSZ source);
VOID NTAPI RtlInitString(PSTRING destination, PCSZ source);
// With allocateDestinationString TRUE the routine allocates the buffer and the caller frees it
// with RtlFreeAnsiString. With FALSE the caller must have set Buffer and MaximumLength beforehand,
// and a buffer that is too small yields a failure status.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                            BOOLEAN allocateDestinationString);
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                            BOOLEAN allocateDestinationString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING unicodeString);
VOID NTAPI RtlFreeAnsiString(PANSI_STRING ansiString);
// Copies no more than the destination's MaximumLength and has no status to report truncation, so a
// caller that needs the full text compares the lengths first. The append routines below return a
// status instead when the room runs out.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);

// ---------------------------------------------------------------------------------------------
// Registry
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
// The values 0 to 5 choose a starting key, while this one and the next are flag bits. HANDLE says
// that the path argument is really an open key handle, and OPTIONAL is combined with a starting
// key, as in 0x80000000 | 1 = 0x80000001 for the services key.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// With this flag the value is stored through EntryContext and no callback runs, so QueryRoutine
// may be null. That is why the end of a table needs both a null routine and the absence of this
// flag.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                  ULONG valueLength, PVOID context, PVOID entryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// When a value is missing, DefaultType, DefaultData and DefaultLength supply it unless DefaultType
// is REG_NONE. An entry with the REQUIRED flag fails the query instead. Zero-filling the table
// before use gives it a proper end, provided one entry is left untouched.
struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
typedef RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;

// A table ends with an entry whose QueryRoutine is null and whose Flags do not say DIRECT.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                      PVOID context, PVOID environment);

// ---------------------------------------------------------------------------------------------
// I/O manager: requests, driver and device objects
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Minor codes have meaning only together with their major code, and the sets overlap. The value
// 0x02 is IRP_MN_SET_POWER under IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP, so the
// major code has to be tested first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define DO_VERIFY_VOLUME 0x00000002
// This flag and DO_DIRECT_IO govern how read and write requests carry their buffers. Control
// requests ignore them and follow the method bits of their own code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SMARTCARD 0x00000031
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// The method fills bits 0 and 1, the function starts at bit 2, the access at bit 14 and the device
// type at bit 16. Device type 0x31, function 1, METHOD_BUFFERED and FILE_ANY_ACCESS give 0x310000
// | 0 | 4 | 0 = 0x00310004. A code & 3 recovers the method.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

struct _IRP;
typedef struct _IRP IRP;
typedef IRP* PIRP;
struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
struct _DRIVER_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;
struct _FILE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT;
typedef FILE_OBJECT* PFILE_OBJECT;

// This names a function type, not a pointer, so a driver can declare its dispatch routines with
// it; the pointer type follows separately. The other routine types here are built the same way.
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT driverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
// Called with the cancel spin lock held. The routine must release it with IoReleaseCancelSpinLock,
// passing the request's CancelIrql, before it completes the request.
typedef VOID NTAPI DRIVER_CANCEL(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion from climbing further and leaves the
// request with the driver. With other results completion continues, and the driver must not touch
// the request afterwards.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// Power
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};
// The numbers run one ahead of the names, D0 being 1 and D3 being 4, and a larger number means
// less power. A test such as newState > oldState therefore means powering down.
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};
// The bits do not say which member is valid: 1 is both PowerSystemWorking and PowerDeviceD0. The
// POWER_STATE_TYPE that travels beside it has to be checked before either member is read.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
};

enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
};
enum DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        // The members marked alignas(PVOID) are pointer-aligned as on the 64-bit platform, so
        // that each parameter block lies where a driver built for it reads it (for example
        // Others.Argument1 and Argument2 of an internal request do not overlay IoControlCode).
        struct {
            PVOID SecurityContext;
            ULONG Options;
            alignas(PVOID) USHORT FileAttributes;
            USHORT ShareAccess;
            alignas(PVOID) ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            alignas(PVOID) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            alignas(PVOID) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // On a 64-bit target this block has its members at offsets 0, 8, 16 and 24, the same
            // places as Argument1 to Argument4 below. Argument3 thus shares its bytes with
            // IoControlCode. Without the alignment, the input length would sit at 4 and the
            // control code at 8, over Argument2.
            ULONG OutputBufferLength;
            alignas(PVOID) ULONG InputBufferLength;
            alignas(PVOID) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            alignas(PVOID) DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            PVOID AllocatedResources;
            PVOID AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            alignas(PVOID) POWER_STATE_TYPE Type;
            alignas(PVOID) POWER_STATE State;
            alignas(PVOID) POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;
// On a 64-bit target the four leading bytes are padded to 8, the parameters take 32 and the four
// pointers 32, in all 72. With 4-byte pointers it is 4 + 16 + 16 = 36. Stepping between locations
// is plain pointer arithmetic, so a wrong size would misplace each neighbouring location.
static_assert(sizeof(IO_STACK_LOCATION) == (sizeof(PVOID) == 8 ? 72 : 36), "a stack location has its platform size");

struct _IRP {
    CSHORT Type;
    USHORT Size;
    PVOID MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    // Moves in step with Tail.Overlay.CurrentStackLocation: the helpers below change both
    // together, and changing one alone would leave the index and the pointer naming different
    // locations.
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            // Lets a driver link a request into a list of its own while it holds it. The
            // containing request is found again from this entry's address, and the entry must be
            // unlinked before the request is completed or passed on.
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // The platform's asynchronous procedure call record, which the stand-in does not use:
        // its size keeps the request's.
        struct {
            // On a 64-bit target these 11 pointers take 88 bytes, while the Overlay member takes
            // 32 + 8 + 8 + 16 + 8 + 8 = 80. This member therefore sets the size of the union, and
            // shrinking it would shift the stack locations that follow the request.
            PVOID Reserved[11];
        } Apc;
        PVOID CompletionKey;
    } Tail;
    // The stack locations follow the request in the same allocation.
};

#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// The stack is used from high addresses to low, so the location for the next lower driver is one
// record before the current one. Nothing here checks that such a record exists; the request must
// have been allocated with enough locations.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline VOID IoSetNextIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
// Steps back up by one so that the step down made when the request is passed on lands on this same
// location: from location 2 it goes to 3 and the call returns it to 2. The lower driver then sees
// the parameters unchanged. A driver that needs a completion routine must copy instead, because it
// no longer has a separate next location.
inline VOID IoSkipCurrentIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The copy stops before CompletionRoutine, so the routine and context registered by the driver
    // above are not carried down and run a second time. On a 64-bit target it covers 8 + 32 + 8 +
    // 8 = 56 of the 72 bytes.
    memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Clears the flags that the copy brought along, pending mark included. Since this also wipes
    // the invoke flags, IoSetCompletionRoutine has to come after the copy.
    next->Control = 0;
}
inline VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel)
{
    // The routine is recorded in the next location, not the current one, so the parameters for the
    // lower driver must be set up there as well. It suits the copying helper and not the skipping
    // one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Replaces the whole byte, so flags from an earlier registration do not survive. With the
    // three arguments true the byte becomes 0x40 | 0x80 | 0x20 = 0xE0; with the three false, the
    // routine is stored but not invoked.
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks the current location, so it must run before the request is passed on or made reachable to
// a thread that could complete it. The dispatch routine that marks a request must then return
// STATUS_PENDING.
inline VOID IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// The exchange settles the race between cancelling and completing. A driver that sets null and
// gets its routine back has withdrawn it and may complete the request; if it gets null back after
// having set a routine, cancellation has already claimed it, and the cancel routine will finish
// the request.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine)
{
    return reinterpret_cast<PDRIVER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine),
                                   reinterpret_cast<PVOID>(routine)));
}

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
typedef DRIVER_EXTENSION* PDRIVER_EXTENSION;

typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
struct _FAST_IO_DISPATCH;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;     // where the driver's image lies, and its size; null for a linked-in one
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    struct _FAST_IO_DISPATCH* FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // The major code is the index, and the highest code is 0x1b, so the extra one gives 28 slots,
    // 0 to 27. Without it, IRP_MJ_PNP would fall past the end.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo;  // the device below this one in its stack, or null
};
typedef DEVOBJ_EXTENSION* PDEVOBJ_EXTENSION;

// The device queue and deferred procedure call records a device object embeds. The stand-in has
// no device queues or DPCs; the records keep the object's layout.
struct KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
};
struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PVOID DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
};
struct _IO_TIMER;
struct _VPB;

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    // Links the devices of one driver, starting from the driver object's DeviceObject. This is a
    // different chain from AttachedDevice, which runs up through the devices of one stack.
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;  // the device above this one in its stack, or null
    PIRP CurrentIrp;
    struct _IO_TIMER* Timer;
    ULONG Flags;
    ULONG Characteristics;
    struct _VPB* Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // The number of stack locations a request sent to this device needs. Attaching above another
    // device makes it one more than that device's, so a request for this one has to be allocated
    // with at least this count.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        struct {
            PVOID Reserved[9];  // the platform's wait context block, unused here
        } Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    struct _VPB* Vpb;
    PVOID FsContext;
    PVOID FsContext2;
};

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                              DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                              PDEVICE_OBJECT* deviceObject);
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Returns the device that was on top of the stack before the call, which may lie above
// targetDevice, or null on failure. Keep the result: requests are forwarded to it, and
// IoDetachDevice needs it later.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice);
// Takes the lower device, the one the attach call returned, not the caller's own device. Detach
// before IoDeleteDevice, so that nothing in the stack still points to the deleted object.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT targetDevice);

// The stack size should come from the target device's StackSize. Returns null when memory runs
// out. A driver that allocates its own request frees it with IoFreeIrp, usually from a completion
// routine that returns STATUS_MORE_PROCESSING_REQUIRED so that completion leaves it alone.
PIRP NTAPI IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
VOID NTAPI IoFreeIrp(PIRP irp);
// The I/O manager frees a request built here when it completes, so the caller must not call
// IoFreeIrp on it after sending it. The event and status block must stay valid until completion,
// which means that a caller holding them on its stack has to wait on the event if the call returns
// STATUS_PENDING.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                         ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                         BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// IoStatus must hold the final status and byte count before this call, and the driver must not
// touch the request after it, since its memory may already be gone.
VOID FASTCALL IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
BOOLEAN NTAPI IoCancelIrp(PIRP irp);
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL irql);

// Device interfaces and symbolic links
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                         PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                       PHANDLE devInstRegKey);

// Event log
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // The array is declared with one element but extends to DumpDataSize bytes in the allocated
    // entry. It begins at offset 40, so three values take 12 bytes and end at 52; the entry size
    // requested must cover them and any strings behind them.
    ULONG DumpData[1];
};
typedef IO_ERROR_LOG_PACKET* PIO_ERROR_LOG_PACKET;
// The limit fits the one-byte entrySize below. Check a computed length against it before
// converting: 260 would turn into 4 when narrowed.
#define ERROR_LOG_MAXIMUM_SIZE 240
// May return null, in which case the caller goes without logging. An entry that has been filled in
// is handed over by IoWriteErrorLogEntry and must not be used or freed afterwards.
PVOID NTAPI IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
VOID NTAPI IoWriteErrorLogEntry(PVOID elEntry);

// Power manager
typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                          PVOID context, PIO_STATUS_BLOCK ioStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Call this before the power request is skipped, copied down or completed, while the current stack
// location is still the driver's own. On the kernels named above, omitting it holds back later
// power requests for the device.
VOID NTAPI PoStartNextPowerIrp(PIRP irp);
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
// Success is reported as STATUS_PENDING, not STATUS_SUCCESS, and the outcome reaches the
// completion function later. The context must stay valid until that function has run.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                 PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);

// ---------------------------------------------------------------------------------------------
// Debug output
ULONG CDECL DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
