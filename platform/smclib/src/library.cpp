// The library's life beside a reader: initialisation and exit, the remove lock, reader link
// names and event-log entries.
#include "smclib_private.h"

#include "ntos/machine.h"

namespace {

VOID FreeLibraryBlock(PVOID block)
{
    if (block != nullptr) ExFreePoolWithTag(block, SMCLIB_POOL_TAG);
}

// Gives back one hold of the remove lock; the last one wakes a waiting removal. Until removal
// begins the library's own hold remains, so a release that would take it is one without a
// matching acquisition: let through, it would let a later removal stop waiting while a request
// is still in flight.
//
// Once the count has dropped, only the release that took it to zero may touch the block again:
// any other may race a removal that finishes and frees the block the moment the last hold goes.
// The last hold keeps the block alive, as removal waits for its event; and the count only
// reaches zero after removal has marked itself begun, so that mark is seen here.
VOID ReleaseHold(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    const LONG remaining = InterlockedDecrement(&library->RemoveCount);
    if (remaining > 0) return;
    if (remaining < 0 || __atomic_load_n(&library->Removed, __ATOMIC_SEQ_CST) == 0) {
        ntos::VerifierStop("SmartcardReleaseRemoveLock: remove lock of smart card extension %p released more often "
                           "than it was acquired",
                           static_cast<void*>(smartcardExtension));
    }
    KeSetEvent(&library->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// Completes a card-tracking request the driver left behind: the reader is going away.
VOID CancelLeftoverTracking(POS_DEP_DATA osData)
{
    PIRP irp;
    {
        NotificationSlotLock lock(osData);
        irp = osData->NotificationIrp;
        osData->NotificationIrp = nullptr;
        if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
    }
    if (irp == nullptr) return;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

SMCLIB_PRIVATE* SmclibPrivate(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr || smartcardExtension->OsData == nullptr) return nullptr;
    SMCLIB_PRIVATE* library = smartcardExtension->OsData->Library;
    return (library != nullptr && library->Signature == kSmclibSignature) ? library : nullptr;
}

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION smartcardExtension)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "SmartcardInitialize");
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
    if (ntos::ShouldFail(ntos::FaultPoint::SmartcardInitialize, 0, -1, &injected)) return injected;
    // A driver built for a newer library, or one that set no version, cannot rely on this one.
    if (smartcardExtension->Version < 0x100 || smartcardExtension->Version > SMCLIB_VERSION) return STATUS_UNSUCCESSFUL;
    if (smartcardExtension->OsData != nullptr) return STATUS_INVALID_DEVICE_STATE;

    SMARTCARD_REQUEST& request = smartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    if (request.BufferSize < SMCLIB_MINIMUM_BUFFER_SIZE) request.BufferSize = SMCLIB_MINIMUM_BUFFER_SIZE;
    if (reply.BufferSize < SMCLIB_MINIMUM_BUFFER_SIZE) reply.BufferSize = SMCLIB_MINIMUM_BUFFER_SIZE;

    auto* requestBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, request.BufferSize, SMCLIB_POOL_TAG));
    auto* replyBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, reply.BufferSize, SMCLIB_POOL_TAG));
    auto* osData = static_cast<POS_DEP_DATA>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OS_DEP_DATA), SMCLIB_POOL_TAG));
    auto* library = static_cast<SMCLIB_PRIVATE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMCLIB_PRIVATE), SMCLIB_POOL_TAG));
    if (requestBuffer == nullptr || replyBuffer == nullptr || osData == nullptr || library == nullptr) {
        FreeLibraryBlock(requestBuffer);
        FreeLibraryBlock(replyBuffer);
        FreeLibraryBlock(osData);
        FreeLibraryBlock(library);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(requestBuffer, 0, request.BufferSize);
    memset(replyBuffer, 0, reply.BufferSize);
    memset(osData, 0, sizeof *osData);
    memset(library, 0, sizeof *library);

    library->Signature = kSmclibSignature;
    library->RemoveCount = 1;  // the library's own hold, given up by release-and-wait
    KeInitializeEvent(&library->RemoveEvent, NotificationEvent, FALSE);

    KeInitializeMutex(&osData->Mutex, 0);
    KeInitializeSpinLock(&osData->SpinLock);
    osData->Library = library;

    request.Buffer = requestBuffer;
    request.BufferLength = 0;
    reply.Buffer = replyBuffer;
    reply.BufferLength = 0;
    smartcardExtension->OsData = osData;

    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    capabilities.ClockRateConversion = SmartcardClockRateConversion;
    capabilities.BitRateAdjustment = SmartcardBitRateAdjustment;
    capabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    capabilities.T0.WI = SCARD_T0_WI_DEFAULT;
    capabilities.T1.IFSC = SCARD_T1_IFSC_DEFAULT;
    capabilities.T1.CWI = SCARD_T1_CWI_DEFAULT;
    capabilities.T1.BWI = SCARD_T1_BWI_DEFAULT;
    SmclibResetT1Session(smartcardExtension);
    return STATUS_SUCCESS;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION smartcardExtension)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "SmartcardExit");
    if (smartcardExtension == nullptr || smartcardExtension->OsData == nullptr) return;
    POS_DEP_DATA osData = smartcardExtension->OsData;
    CancelLeftoverTracking(osData);
    if (SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension)) {
        SmclibAbandonT1Exchange(smartcardExtension);
        // Balanced: nothing beyond the library's own hold (or, after release-and-wait, nothing).
        const LONG holds = __atomic_load_n(&library->RemoveCount, __ATOMIC_SEQ_CST);
        if (holds > (library->Removed ? 0 : 1)) {
            ntos::VerifierStop("SmartcardExit: remove lock of smart card extension %p not balanced at removal: %d "
                               "hold(s) still taken",
                               static_cast<void*>(smartcardExtension), static_cast<int>(holds - (library->Removed ? 0 : 1)));
        }
        library->Signature = 0;
        FreeLibraryBlock(library);
    }
    osData->Library = nullptr;
    FreeLibraryBlock(osData);
    smartcardExtension->OsData = nullptr;
    FreeLibraryBlock(smartcardExtension->SmartcardRequest.Buffer);
    smartcardExtension->SmartcardRequest.Buffer = nullptr;
    smartcardExtension->SmartcardRequest.BufferLength = 0;
    FreeLibraryBlock(smartcardExtension->SmartcardReply.Buffer);
    smartcardExtension->SmartcardReply.Buffer = nullptr;
    smartcardExtension->SmartcardReply.BufferLength = 0;
}

NTSTATUS SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION smartcardExtension, ULONG tag)
{
    UNREFERENCED_PARAMETER(tag);
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr) return STATUS_DELETE_PENDING;
    InterlockedIncrement(&library->RemoveCount);
    if (__atomic_load_n(&library->Removed, __ATOMIC_SEQ_CST) != 0) {
        ReleaseHold(smartcardExtension, library);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION smartcardExtension)
{
    return SmartcardAcquireRemoveLockWithTag(smartcardExtension, 0);
}

VOID SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION smartcardExtension, ULONG tag)
{
    UNREFERENCED_PARAMETER(tag);
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr) {
        ntos::VerifierStop("SmartcardReleaseRemoveLock: smart card extension %p has no library state (not "
                           "initialised, or released after SmartcardExit)",
                           static_cast<void*>(smartcardExtension));
    }
    ReleaseHold(smartcardExtension, library);
}

VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION smartcardExtension)
{
    SmartcardReleaseRemoveLockWithTag(smartcardExtension, 0);
}

VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION smartcardExtension)
{
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr) {
        ntos::VerifierStop("SmartcardReleaseRemoveLockAndWait: smart card extension %p has no library state",
                           static_cast<void*>(smartcardExtension));
    }
    if (__atomic_exchange_n(&library->Removed, 1, __ATOMIC_SEQ_CST) != 0) {
        ntos::VerifierStop("SmartcardReleaseRemoveLockAndWait: removal of smart card extension %p began twice",
                           static_cast<void*>(smartcardExtension));
    }
    // The caller's hold, then the library's own; what remains are holds of requests in flight.
    ReleaseHold(smartcardExtension, library);
    ReleaseHold(smartcardExtension, library);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(SMCLIB_REMOVE_WAIT_SECONDS) * 10 * 1000 * 1000;
    const NTSTATUS waited = KeWaitForSingleObject(&library->RemoveEvent, Executive, KernelMode, FALSE, &timeout);
    if (waited == STATUS_TIMEOUT) {
        ntos::VerifierStop("SmartcardReleaseRemoveLockAndWait: remove lock of smart card extension %p not balanced "
                           "at removal: %d hold(s) still taken after %d s",
                           static_cast<void*>(smartcardExtension),
                           static_cast<int>(__atomic_load_n(&library->RemoveCount, __ATOMIC_SEQ_CST)),
                           SMCLIB_REMOVE_WAIT_SECONDS);
    }
}

NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "SmartcardCreateLink");
    if (linkName == nullptr || deviceName == nullptr || deviceName->Buffer == nullptr || deviceName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    static const WCHAR prefix[] = u"\\DosDevices\\SCReader";
    constexpr USHORT prefixCharacters = static_cast<USHORT>(ARRAYSIZE(prefix) - 1);
    constexpr USHORT capacityCharacters = prefixCharacters + 4;  // up to three digits and a terminating zero
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, capacityCharacters * sizeof(WCHAR), SMCLIB_POOL_TAG));
    linkName->Buffer = nullptr;
    linkName->Length = 0;
    linkName->MaximumLength = 0;
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, prefix, prefixCharacters * sizeof(WCHAR));

    static_assert(SMCLIB_MAXIMUM_LINK_NUMBER <= 1000, "link numbers have at most three digits");
    for (ULONG number = 0; number < SMCLIB_MAXIMUM_LINK_NUMBER; ++number) {
        WCHAR digits[3];
        USHORT count = 0;
        ULONG rest = number;
        do {
            digits[count++] = static_cast<WCHAR>(u'0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        for (USHORT index = 0; index < count; ++index) buffer[prefixCharacters + index] = digits[count - 1 - index];
        buffer[prefixCharacters + count] = u'\0';
        UNICODE_STRING candidate;
        candidate.Buffer = buffer;
        candidate.Length = static_cast<USHORT>((prefixCharacters + count) * sizeof(WCHAR));
        candidate.MaximumLength = capacityCharacters * sizeof(WCHAR);
        const NTSTATUS status = IoCreateSymbolicLink(&candidate, deviceName);
        if (NT_SUCCESS(status)) {
            *linkName = candidate;
            return STATUS_SUCCESS;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {  // taken: try the next number
            ExFreePoolWithTag(buffer, SMCLIB_POOL_TAG);
            return status;
        }
    }
    ExFreePoolWithTag(buffer, SMCLIB_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SmartcardDeleteLink(PUNICODE_STRING linkName)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "SmartcardDeleteLink");
    if (linkName == nullptr || linkName->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = IoDeleteSymbolicLink(linkName);
    RtlFreeUnicodeString(linkName);
    return status;
}

VOID SmartcardLogError(PVOID object, NTSTATUS errorCode, PUNICODE_STRING insertion, ULONG dumpData)
{
    if (object == nullptr) return;
    const ULONG packetSize = sizeof(IO_ERROR_LOG_PACKET);  // holds one ULONG of dump data
    ULONG stringBytes = 0;
    if (insertion != nullptr && insertion->Buffer != nullptr && insertion->Length != 0) {
        stringBytes = (insertion->Length & ~1u) + sizeof(WCHAR);
        // An entry is limited in size: a long insertion string is cut, still terminated.
        if (packetSize + stringBytes > ERROR_LOG_MAXIMUM_SIZE) stringBytes = (ERROR_LOG_MAXIMUM_SIZE - packetSize) & ~1u;
    }
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, static_cast<UCHAR>(packetSize + stringBytes)));
    if (entry == nullptr) return;
    memset(entry, 0, packetSize + stringBytes);
    entry->ErrorCode = errorCode;
    entry->FinalStatus = errorCode;
    entry->DumpDataSize = sizeof(ULONG);
    entry->DumpData[0] = dumpData;
    if (stringBytes != 0) {
        entry->NumberOfStrings = 1;
        entry->StringOffset = static_cast<USHORT>(packetSize);
        auto* text = reinterpret_cast<PUCHAR>(entry) + packetSize;
        memcpy(text, insertion->Buffer, stringBytes - sizeof(WCHAR));
        // The terminating zero is already there (the entry was cleared).
    }
    IoWriteErrorLogEntry(entry);
}
