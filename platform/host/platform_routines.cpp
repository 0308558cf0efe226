// The stand-in's routines under the module and name a driver image imports them by: what the
// platform's ntoskrnl.exe, HAL.dll, USBD.SYS and SMCLIB.SYS export and the driver calls.
#include <cstring>
#include <type_traits>

#include "image_loader.h"
#include "smclib.h"
#include "usbdlib.h"
#include "wdm.h"

namespace tallix_host {

namespace {

// The C library routines the platform's kernel exports. A driver image calls them with the
// platform's convention, which is not this host's C library's, so each is a routine of that
// convention of its own. (The platform's headers turn RtlCopyMemory and RtlZeroMemory into
// memcpy and memset calls.)
#define TALLIX_PLATFORM_CALL __attribute__((ms_abi))
void* TALLIX_PLATFORM_CALL KernelMemcpy(void* destination, const void* source, size_t length)
{
    return std::memcpy(destination, source, length);
}
void* TALLIX_PLATFORM_CALL KernelMemmove(void* destination, const void* source, size_t length)
{
    return std::memmove(destination, source, length);
}
void* TALLIX_PLATFORM_CALL KernelMemset(void* destination, int value, size_t length)
{
    return std::memset(destination, value, length);
}
int TALLIX_PLATFORM_CALL KernelMemcmp(const void* first, const void* second, size_t length)
{
    return std::memcmp(first, second, length);
}
size_t TALLIX_PLATFORM_CALL KernelStrlen(const char* text) { return std::strlen(text); }
size_t TALLIX_PLATFORM_CALL KernelWcslen(const WCHAR* text)
{
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}
#undef TALLIX_PLATFORM_CALL

// Whether a routine has the platform's calling convention (NTAPI, and CDECL for the variadic
// DbgPrint: both ms_abi on x86-64). Every routine of the table must: an image calls it directly.
template <typename Routine>
struct HasPlatformConvention : std::false_type {};
template <typename Result, typename... Arguments>
struct HasPlatformConvention<Result(__attribute__((ms_abi))*)(Arguments...)> : std::true_type {};
template <typename Result, typename... Arguments>
struct HasPlatformConvention<Result(__attribute__((ms_abi))*)(Arguments..., ...)> : std::true_type {};

template <typename Routine>
const void* PlatformRoutine(Routine routine)
{
    static_assert(HasPlatformConvention<Routine>::value, "a routine an image imports has the platform's convention");
    return reinterpret_cast<const void*>(routine);
}

RoutineTable MakePlatformRoutines()
{
    RoutineTable table;
    constexpr const char* kKernel = "ntoskrnl.exe";
    constexpr const char* kHal = "HAL.dll";
    constexpr const char* kUsbd = "USBD.SYS";
    constexpr const char* kSmclib = "SMCLIB.SYS";
#define TALLIX_ROUTINE(module, routine) table.Add(module, #routine, PlatformRoutine(&routine))

    // Spin locks and interrupt request levels. On x64 the kernel exports the spin lock routines
    // under these names; the HAL's names are those of the 32-bit platform.
    table.Add(kKernel, "KeAcquireSpinLockRaiseToDpc", PlatformRoutine(&KfAcquireSpinLock));
    table.Add(kKernel, "KeReleaseSpinLock", PlatformRoutine(&KfReleaseSpinLock));
    TALLIX_ROUTINE(kKernel, KeAcquireSpinLockAtDpcLevel);
    TALLIX_ROUTINE(kKernel, KeReleaseSpinLockFromDpcLevel);
    TALLIX_ROUTINE(kKernel, KeInitializeSpinLock);
    TALLIX_ROUTINE(kHal, KfAcquireSpinLock);
    TALLIX_ROUTINE(kHal, KfReleaseSpinLock);
    TALLIX_ROUTINE(kHal, KeGetCurrentIrql);
    TALLIX_ROUTINE(kHal, KeRaiseIrql);
    TALLIX_ROUTINE(kHal, KeLowerIrql);

    // Pool
    TALLIX_ROUTINE(kKernel, ExAllocatePoolWithTag);
    TALLIX_ROUTINE(kKernel, ExAllocatePool);
    TALLIX_ROUTINE(kKernel, ExFreePool);
    TALLIX_ROUTINE(kKernel, ExFreePoolWithTag);

    // Dispatcher objects, waits, time, threads
    TALLIX_ROUTINE(kKernel, KeInitializeEvent);
    TALLIX_ROUTINE(kKernel, KeSetEvent);
    TALLIX_ROUTINE(kKernel, KeClearEvent);
    TALLIX_ROUTINE(kKernel, KeResetEvent);
    TALLIX_ROUTINE(kKernel, KeReadStateEvent);
    TALLIX_ROUTINE(kKernel, KeInitializeMutex);
    TALLIX_ROUTINE(kKernel, KeReleaseMutex);
    TALLIX_ROUTINE(kKernel, KeReadStateMutex);
    TALLIX_ROUTINE(kKernel, KeWaitForSingleObject);
    TALLIX_ROUTINE(kKernel, KeDelayExecutionThread);
    TALLIX_ROUTINE(kKernel, KeQuerySystemTime);
    TALLIX_ROUTINE(kKernel, KeGetCurrentThread);
    TALLIX_ROUTINE(kKernel, PsCreateSystemThread);
    TALLIX_ROUTINE(kKernel, PsTerminateSystemThread);

    // Objects and handles
    TALLIX_ROUTINE(kKernel, ObReferenceObjectByHandle);
    TALLIX_ROUTINE(kKernel, ObfReferenceObject);
    TALLIX_ROUTINE(kKernel, ObfDereferenceObject);
    TALLIX_ROUTINE(kKernel, ZwClose);
    table.Add(kKernel, "PsThreadType", reinterpret_cast<const void*>(&PsThreadType));

    // Counted strings and the registry
    TALLIX_ROUTINE(kKernel, RtlInitUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlInitAnsiString);
    TALLIX_ROUTINE(kKernel, RtlInitString);
    TALLIX_ROUTINE(kKernel, RtlUnicodeStringToAnsiString);
    TALLIX_ROUTINE(kKernel, RtlAnsiStringToUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlFreeUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlFreeAnsiString);
    TALLIX_ROUTINE(kKernel, RtlCopyUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlAppendUnicodeToString);
    TALLIX_ROUTINE(kKernel, RtlAppendUnicodeStringToString);
    TALLIX_ROUTINE(kKernel, RtlIntegerToUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlCompareUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlEqualUnicodeString);
    TALLIX_ROUTINE(kKernel, RtlQueryRegistryValues);

    // The I/O manager
    TALLIX_ROUTINE(kKernel, IoCreateDevice);
    TALLIX_ROUTINE(kKernel, IoDeleteDevice);
    TALLIX_ROUTINE(kKernel, IoAttachDeviceToDeviceStack);
    TALLIX_ROUTINE(kKernel, IoDetachDevice);
    TALLIX_ROUTINE(kKernel, IoAllocateIrp);
    TALLIX_ROUTINE(kKernel, IoFreeIrp);
    TALLIX_ROUTINE(kKernel, IoBuildDeviceIoControlRequest);
    TALLIX_ROUTINE(kKernel, IofCallDriver);
    TALLIX_ROUTINE(kKernel, IofCompleteRequest);
    TALLIX_ROUTINE(kKernel, IoCancelIrp);
    TALLIX_ROUTINE(kKernel, IoAcquireCancelSpinLock);
    TALLIX_ROUTINE(kKernel, IoReleaseCancelSpinLock);
    TALLIX_ROUTINE(kKernel, IoRegisterDeviceInterface);
    TALLIX_ROUTINE(kKernel, IoSetDeviceInterfaceState);
    TALLIX_ROUTINE(kKernel, IoCreateSymbolicLink);
    TALLIX_ROUTINE(kKernel, IoDeleteSymbolicLink);
    TALLIX_ROUTINE(kKernel, IoOpenDeviceRegistryKey);
    TALLIX_ROUTINE(kKernel, IoAllocateErrorLogEntry);
    TALLIX_ROUTINE(kKernel, IoWriteErrorLogEntry);

    // The power manager
    TALLIX_ROUTINE(kKernel, PoCallDriver);
    TALLIX_ROUTINE(kKernel, PoStartNextPowerIrp);
    TALLIX_ROUTINE(kKernel, PoSetPowerState);
    TALLIX_ROUTINE(kKernel, PoRequestPowerIrp);

    // Debug output and the C library routines
    TALLIX_ROUTINE(kKernel, DbgPrint);
    table.Add(kKernel, "memcpy", PlatformRoutine(&KernelMemcpy));
    table.Add(kKernel, "memmove", PlatformRoutine(&KernelMemmove));
    table.Add(kKernel, "memset", PlatformRoutine(&KernelMemset));
    table.Add(kKernel, "memcmp", PlatformRoutine(&KernelMemcmp));
    table.Add(kKernel, "strlen", PlatformRoutine(&KernelStrlen));
    table.Add(kKernel, "wcslen", PlatformRoutine(&KernelWcslen));

    // The USB driver interface library
    TALLIX_ROUTINE(kUsbd, USBD_ParseConfigurationDescriptorEx);
    TALLIX_ROUTINE(kUsbd, USBD_CreateConfigurationRequestEx);

    // The smart card library
    TALLIX_ROUTINE(kSmclib, SmartcardInitialize);
    TALLIX_ROUTINE(kSmclib, SmartcardExit);
    TALLIX_ROUTINE(kSmclib, SmartcardDeviceControl);
    TALLIX_ROUTINE(kSmclib, SmartcardCreateLink);
    TALLIX_ROUTINE(kSmclib, SmartcardDeleteLink);
    TALLIX_ROUTINE(kSmclib, SmartcardLogError);
    TALLIX_ROUTINE(kSmclib, SmartcardAcquireRemoveLock);
    TALLIX_ROUTINE(kSmclib, SmartcardAcquireRemoveLockWithTag);
    TALLIX_ROUTINE(kSmclib, SmartcardReleaseRemoveLock);
    TALLIX_ROUTINE(kSmclib, SmartcardReleaseRemoveLockWithTag);
    TALLIX_ROUTINE(kSmclib, SmartcardReleaseRemoveLockAndWait);
    TALLIX_ROUTINE(kSmclib, SmartcardUpdateCardCapabilities);
    TALLIX_ROUTINE(kSmclib, SmartcardT0Request);
    TALLIX_ROUTINE(kSmclib, SmartcardT0Reply);
    TALLIX_ROUTINE(kSmclib, SmartcardT1Request);
    TALLIX_ROUTINE(kSmclib, SmartcardT1Reply);
    TALLIX_ROUTINE(kSmclib, SmartcardRawRequest);
    TALLIX_ROUTINE(kSmclib, SmartcardRawReply);
#undef TALLIX_ROUTINE
    return table;
}

}  // namespace

const RoutineTable& PlatformRoutines()
{
    static const RoutineTable table = MakePlatformRoutines();
    return table;
}

}  // namespace tallix_host
