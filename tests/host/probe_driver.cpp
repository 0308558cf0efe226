/*
 * Acts as a small function driver that tests steer and observe: it attaches a device to each
 * stack, answers the requests sent there and remembers what it saw. ProbeDriverEntry installs the
 * dispatch routines, ProbeAddDevice builds a ProbeDevice for a stack, and the remove request tears
 * it down again. A dispatch routine first notes the request, then completes it, keeps it pending
 * or passes it to the lower device. Tests choose the behaviour through `config` and read the
 * results from `record`, which several threads share under its lock. Reset belongs before the
 * driver's entry, because it clears fields the entry fills in.
 */
#include "probe_driver.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "host.h"
#include "ntos/machine.h"

namespace probe {

// The dispatch routines read this without taking a lock, so change it while no request that
// depends on it is under way.
Config config;
Record record;

namespace {

constexpr GUID kReaderClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// What the probe keeps per device (the device extension holds a pointer to it).
struct ProbeDevice {
    // `pdo` is the bottom device that names the stack to the system (interface, registry key,
    // power requests); `lower` is what the probe attached to and where it sends requests on.
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    UNICODE_STRING interfaceName{};
    // Owns the characters of the symbolic link's name; CountedString only points into it.
    std::u16string linkText;
    // Set once the symbolic link exists, so that a repeated start does not create it again and
    // removal deletes only what was created.
    bool linked = false;
    // Creates minus closes, changed by interlocked calls. A query-remove is refused while it is
    // not zero.
    LONG opens = 0;
    KSPIN_LOCK lock = 0;               // guards `pending`
    std::vector<PIRP> pending;
};

// Guards `heldPower`. It is not recursive, so no power request may be forwarded while it is held.
std::mutex heldLock;
// Device set-power requests kept back under `config.holdDevicePower`, oldest first. Each has been
// marked pending and waits for ReleaseDevicePower.
std::deque<PIRP> heldPower;
unsigned nextUnit = 0;

ProbeDevice* Of(PDEVICE_OBJECT device) { return *static_cast<ProbeDevice**>(device->DeviceExtension); }

// Must run before the request is completed or passed on: it reads the probe's own stack location,
// and the status it keeps is the one the request arrived with.
void Note(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Seen seen;
    seen.major = stack->MajorFunction;
    seen.minor = stack->MinorFunction;
    seen.status = irp->IoStatus.Status;
    seen.information = irp->IoStatus.Information;
    seen.irp = irp;
    seen.device = device;
    seen.file = stack->FileObject;
    seen.requestorMode = irp->RequestorMode;
    seen.irql = KeGetCurrentIrql();
    if (seen.major == IRP_MJ_DEVICE_CONTROL) {
        seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
        seen.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        seen.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        seen.hasSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
    }
    if (seen.major == IRP_MJ_POWER) {
        seen.powerType = stack->Parameters.Power.Type;
        // System and device state share a union, so this one read serves both; a reader must look
        // at `powerType` before casting the number back.
        seen.powerState = static_cast<ULONG>(stack->Parameters.Power.State.SystemState);
        seen.shutdownType = stack->Parameters.Power.ShutdownType;
    }
    std::lock_guard guard(record.lock);
    record.seen.push_back(seen);
}

// The request may be gone once IoCompleteRequest returns, so the result comes from the argument
// and not from the request.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The entry is one block: the packet, then the optional string with its terminating zero. The
// whole size has to fit a UCHAR. For u"probe" the string takes (5 + 1) * 2 = 12 bytes after the
// packet. If no entry can be allocated, the event is dropped.
void LogEvent(PVOID source, NTSTATUS code, const char16_t* insertion)
{
    const size_t stringBytes = insertion != nullptr ? (std::char_traits<char16_t>::length(insertion) + 1) * 2 : 0;
    const size_t size = sizeof(IO_ERROR_LOG_PACKET) + stringBytes;
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(source, static_cast<UCHAR>(size)));
    if (entry == nullptr) return;
    std::memset(entry, 0, size);
    entry->ErrorCode = code;
    entry->FinalStatus = code;
    if (insertion != nullptr) {
        entry->NumberOfStrings = 1;
        entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        std::memcpy(reinterpret_cast<char*>(entry) + sizeof(IO_ERROR_LOG_PACKET), insertion, stringBytes);
    }
    IoWriteErrorLogEntry(entry);
}

// ---------------------------------------------------------------------------------------------
// Passing down and waiting

NTSTATUS NTAPI LowerDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the request still belongs to the probe, which completes it a
    // second time in ProbePnp when its own work is done.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns only when the lower drivers are finished with it. The caller
// still owns the request afterwards and must complete it. The event lives on this stack, so
// returning before it is set would leave LowerDone a dead pointer.
NTSTATUS CallLowerAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LowerDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Taken from the request because IoCallDriver's own result may be just STATUS_PENDING.
    return irp->IoStatus.Status;
}

// ---------------------------------------------------------------------------------------------
// Pending requests, cancel-safe: whoever takes the cancel routine away completes the request.

VOID NTAPI ProbeCancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager calls a cancel routine with the global cancel lock held. It is released
    // first, with the level saved in the request, so the two spin locks are never nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ProbeDevice* probe = Of(device);
    KIRQL irql;
    KeAcquireSpinLock(&probe->lock, &irql);
    std::erase(probe->pending, irp);
    KeReleaseSpinLock(&probe->lock, irql);
    {
        // Counted before the completion, so whoever waits for the request finds the count already
        // raised.
        std::lock_guard guard(record.lock);
        record.cancelRoutines++;
    }
    Complete(irp, STATUS_CANCELLED);
}

// Returns STATUS_PENDING even if the request is cancelled on the spot, because it has been marked
// pending by then. The caller must not touch the request afterwards: another thread may already
// have completed it.
NTSTATUS KeepPending(ProbeDevice* probe, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&probe->lock, &irql);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, ProbeCancel);
    // Cancellation may have come before the routine was set. If the routine can still be taken
    // back, ProbeCancel will not run and the request is completed here. If it is already gone,
    // ProbeCancel is waiting for the probe's lock, so the request is queued below and ProbeCancel
    // takes it out.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&probe->lock, irql);
        Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    probe->pending.push_back(irp);
    KeReleaseSpinLock(&probe->lock, irql);
    return STATUS_PENDING;
}

// Completes the pending requests (of one file, or all) whose cancel routine it can still take.
void CompletePending(ProbeDevice* probe, NTSTATUS status, PFILE_OBJECT file = nullptr)
{
    std::vector<PIRP> taken;
    KIRQL irql;
    KeAcquireSpinLock(&probe->lock, &irql);
    for (auto it = probe->pending.begin(); it != probe->pending.end();) {
        PIRP irp = *it;
        const bool mine = file == nullptr || IoGetCurrentIrpStackLocation(irp)->FileObject == file;
        if (mine && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            taken.push_back(irp);
            it = probe->pending.erase(it);
        } else {
            ++it;  // the cancel routine owns it and takes it out
        }
    }
    KeReleaseSpinLock(&probe->lock, irql);
    // Completed after the lock is released, since completion can run other code that comes back to
    // this device and needs the lock.
    for (PIRP irp : taken) Complete(irp, status);
}

// Finishes everything pending on the device, not just the request that started the thread.
VOID NTAPI CompleterThread(PVOID context)
{
    CompletePending(static_cast<ProbeDevice*>(context), STATUS_SUCCESS);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Dispatch routines

NTSTATUS NTAPI ProbeCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    Note(device, irp);
    ProbeDevice* probe = Of(device);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
        InterlockedIncrement(&probe->opens);
    } else {
        InterlockedDecrement(&probe->opens);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI ProbeCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    Note(device, irp);
    // Only the requests of the file being closed are cancelled; those of other open files stay
    // pending.
    CompletePending(Of(device), STATUS_CANCELLED, IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI ProbeDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Note(device, irp);
    ProbeDevice* probe = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
        // With buffered I/O, input and output share the system buffer, so the data is already in
        // place and only its length is reported: 10 bytes in and room for 4 gives 4.
        return Complete(irp, STATUS_SUCCESS, std::min(in, out));
    case kFail:
        if (out >= 4) std::memcpy(buffer, "junk", 4);
        return Complete(irp, STATUS_IO_DEVICE_ERROR, out >= 4 ? 4 : 0);
    case kWarning:
        if (out != 0) std::memset(buffer, 0x5A, out);
        // A warning status: NT_SUCCESS is false for it, yet the filled output counts as valid
        // data.
        return Complete(irp, STATUS_BUFFER_OVERFLOW, out);
    case kPend:
        return KeepPending(probe, irp);
    case kCompleteOnThread: {
        // The status is kept because the new thread may complete the request before this routine
        // returns. If the thread cannot be created, the request simply stays pending until
        // something else completes or cancels it.
        const NTSTATUS status = KeepPending(probe, irp);
        HANDLE thread = nullptr;
        if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CompleterThread, probe))) {
            // Closing the handle does not end the thread; it only gives up this reference.
            ZwClose(thread);
        }
        return status;
    }
    case kComplete:
        CompletePending(probe, STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS);
    case kOverReport:
        return Complete(irp, STATUS_SUCCESS, out + 1);
    case kNeitherEcho: {
        const ULONG copied = std::min(in, out);
        if (copied != 0) std::memcpy(irp->UserBuffer, stack->Parameters.DeviceIoControl.Type3InputBuffer, copied);
        return Complete(irp, STATUS_SUCCESS, copied);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void SetInterface(ProbeDevice* probe, BOOLEAN enable) { IoSetDeviceInterfaceState(&probe->interfaceName, enable); }

// Borrows the text, which must outlive the result and stay unchanged. Lengths are in bytes without
// a terminator: "\DosDevices\Probe0" has 18 characters, so Length is 36.
UNICODE_STRING CountedString(std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

NTSTATUS NTAPI ProbePnp(PDEVICE_OBJECT device, PIRP irp)
{
    Note(device, irp);
    ProbeDevice* probe = Of(device);
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower drivers must start the device first; the interface and link are offered only
        // after they succeed.
        status = CallLowerAndWait(probe->lower, irp);
        if (!NT_SUCCESS(status)) {
            LogEvent(device, kStartFailedEvent, u"probe");
            break;
        }
        SetInterface(probe, TRUE);
        if (!probe->linked) {
            UNICODE_STRING link = CountedString(probe->linkText);
            probe->linked = NT_SUCCESS(IoCreateSymbolicLink(&link, &probe->interfaceName));
        }
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (config.refuseQueryStop) return Complete(irp, STATUS_DEVICE_BUSY);
        status = CallLowerAndWait(probe->lower, irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refusal ends here and the lower drivers never see the query. Otherwise the interface
        // is switched off before the query goes down, so no new user finds the device, and a
        // cancelled removal switches it on again.
        if (probe->opens != 0) return Complete(irp, STATUS_UNSUCCESSFUL);
        SetInterface(probe, FALSE);
        status = CallLowerAndWait(probe->lower, irp);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = CallLowerAndWait(probe->lower, irp);
        if (NT_SUCCESS(status)) SetInterface(probe, TRUE);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        SetInterface(probe, FALSE);
        CompletePending(probe, STATUS_DELETE_PENDING);
        if (probe->linked) {
            UNICODE_STRING link = CountedString(probe->linkText);
            IoDeleteSymbolicLink(&link);
        }
        PDEVICE_OBJECT lower = probe->lower;
        // The probe needs no completion routine for the removal, so it hands over its stack
        // location and returns directly; reaching the Complete at the end would finish the request
        // twice.
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
        // Leaves the device attached and its ProbeDevice allocated, although the lower drivers
        // have handled the removal.
        if (config.leaveDeviceAtRemove) return status;
        RtlFreeUnicodeString(&probe->interfaceName);
        IoDetachDevice(lower);
        delete probe;
        IoDeleteDevice(device);
        return status;
    }
    default:
        status = CallLowerAndWait(probe->lower, irp);
        break;
    }
    // Passes on the information the lower drivers left. The default of 0 would wipe out the answer
    // to a query that returns its result there.
    return Complete(irp, status, irp->IoStatus.Information);
}

// ---------------------------------------------------------------------------------------------
// Power: the probe owns its stack's power policy.

struct PowerWait {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

// Runs when the requested device power change is finished. The status must be stored before the
// event is set, because the waiter's PowerWait goes out of scope soon after it wakes.
VOID NTAPI DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* wait = static_cast<PowerWait*>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// Asks for a device power state and waits for it. The request enters at the top of the stack, so
// it comes back through ProbePower while the system request is still waiting here. With
// `config.holdDevicePower` set, this wait lasts until another thread calls ReleaseDevicePower.
void RequestDevicePower(ProbeDevice* probe, DEVICE_POWER_STATE state)
{
    PowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    POWER_STATE power{};
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(probe->pdo, IRP_MN_SET_POWER, power, DevicePowerDone, &wait, nullptr);
    // Any other status means no request was sent and DevicePowerDone will not run, so waiting
    // would never end; that status is recorded as the answer itself.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        status = wait.status;
    }
    std::lock_guard guard(record.lock);
    record.devicePowerAnswers.push_back(status);
}

NTSTATUS Forward(ProbeDevice* probe, PIRP irp)
{
    // Has to come before the skip, while the current stack location is still the probe's. It lets
    // the next power request for this device through.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(probe->lower, irp);
}

NTSTATUS NTAPI ProbePower(PDEVICE_OBJECT device, PIRP irp)
{
    Note(device, irp);
    ProbeDevice* probe = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == SystemPowerState && stack->MinorFunction == IRP_MN_QUERY_POWER &&
        config.refuseQueryPower) {
        // A refused request must also make way for the next one, or later power requests would
        // never arrive.
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    if (stack->Parameters.Power.Type == SystemPowerState && stack->MinorFunction == IRP_MN_SET_POWER) {
        const SYSTEM_POWER_STATE state = stack->Parameters.Power.State.SystemState;
        // The device changes state before the system request goes on: S0 asks for D0, and every
        // other system state asks for D3.
        RequestDevicePower(probe, state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3);
    }
    if (stack->Parameters.Power.Type == DevicePowerState && stack->MinorFunction == IRP_MN_SET_POWER) {
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        if (config.holdDevicePower) {
            std::lock_guard guard(heldLock);
            // Marked and queued under the lock, so ReleaseDevicePower cannot forward the request
            // before it is marked pending.
            IoMarkIrpPending(irp);
            heldPower.push_back(irp);
            return STATUS_PENDING;
        }
    }
    return Forward(probe, irp);
}

// Builds the device for one stack. Each failure undoes the steps done so far in reverse order, so
// a failed call leaves nothing attached.
NTSTATUS NTAPI ProbeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(ProbeDevice*), nullptr, FILE_DEVICE_SMARTCARD, 0,
                                     config.exclusive ? TRUE : FALSE, &device);
    if (!NT_SUCCESS(status)) {
        LogEvent(driver, kAddFailedEvent, nullptr);
        return status;
    }
    auto* probe = new ProbeDevice;
    *static_cast<ProbeDevice**>(device->DeviceExtension) = probe;
    probe->self = device;
    probe->pdo = pdo;
    KeInitializeSpinLock(&probe->lock);
    // The number is used up even if a later step fails, so link names may skip a unit.
    const std::string unit = std::to_string(nextUnit++);
    probe->linkText = u"\\DosDevices\\Probe" + std::u16string(unit.begin(), unit.end());
    probe->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (probe->lower == nullptr) {
        delete probe;
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    status = IoRegisterDeviceInterface(pdo, &kReaderClass, nullptr, &probe->interfaceName);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(probe->lower);
        delete probe;
        IoDeleteDevice(device);
        return status;
    }
    // What the user set in the terminal's driver key.
    HANDLE key = nullptr;
    // Its null buffer makes the direct registry query allocate one of the right size, which is
    // freed below. If the key or value cannot be read, it stays empty and an empty name is
    // recorded.
    UNICODE_STRING vendorName{};
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(u"VendorName");
        table[0].EntryContext = &vendorName;
        RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
        ZwClose(key);
    }
    {
        std::lock_guard guard(record.lock);
        record.vendorNames.emplace_back(vendorName.Buffer != nullptr ? vendorName.Buffer : u"",
                                        vendorName.Length / sizeof(WCHAR));
    }
    RtlFreeUnicodeString(&vendorName);
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Cleared last, since the device cannot be opened by name until this flag is gone.
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

VOID NTAPI ProbeUnload(PDRIVER_OBJECT)
{
    std::lock_guard guard(record.lock);
    record.unloads++;
}

}  // namespace

std::vector<Seen> Record::All()
{
    std::lock_guard guard(lock);
    return seen;
}

std::vector<UCHAR> Record::Minors(UCHAR major)
{
    std::lock_guard guard(lock);
    std::vector<UCHAR> minors;
    for (const Seen& entry : seen) {
        if (entry.major == major) minors.push_back(entry.minor);
    }
    return minors;
}

size_t Record::Count(UCHAR major)
{
    std::lock_guard guard(lock);
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& entry) { return entry.major == major; }));
}

// Clears the record field by field because it contains the lock held here. Unit numbers start
// again at 0, so the next device is linked as Probe0.
void Reset()
{
    config = Config{};
    std::lock_guard guard(record.lock);
    record.seen.clear();
    record.devicePowerAnswers.clear();
    record.vendorNames.clear();
    record.singleName = false;
    record.registryPath.clear();
    record.unloads = 0;
    record.cancelRoutines = 0;
    std::lock_guard heldGuard(heldLock);
    heldPower.clear();
    nextUnit = 0;
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    {
        std::lock_guard guard(record.lock);
        record.registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    // Single-name mode, as the Tallix driver reads it: on when the value can be read.
    WCHAR buffer[16];
    // Unlike the vendor name, this value is read into a fixed buffer of 16 characters, 32 bytes
    // including the terminator; a longer one makes the query fail and leaves the mode off.
    UNICODE_STRING value{0, sizeof buffer, buffer};
    // The second, zeroed entry marks the end of the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"SingleName");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_EXPAND_SZ;
    // The key's name is a literal, so the view's data ends with its terminating zero.
    const NTSTATUS query =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tallix_host::kTallixSoftwareKey.data(), table, nullptr, nullptr);
    {
        std::lock_guard guard(record.lock);
        // Success is not enough: an empty value leaves Length at 0, and that counts as off.
        record.singleName = query == STATUS_SUCCESS && value.Length != 0;
    }
    driverObject->MajorFunction[IRP_MJ_CREATE] = ProbeCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = ProbeCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = ProbeCleanup;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProbeDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = ProbePnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = ProbePower;
    driverObject->DriverExtension->AddDevice = ProbeAddDevice;
    driverObject->DriverUnload = ProbeUnload;
    // Returned only after everything is set up, so a test can make the entry fail and still find
    // the registry path and mode recorded.
    return config.entryStatus;
}

size_t HeldDevicePowerRequests()
{
    std::lock_guard guard(heldLock);
    return heldPower.size();
}

// Forwards the oldest held request, or does nothing if there is none. Each call lets one go, so
// two held requests need two calls.
void ReleaseDevicePower()
{
    PIRP irp;
    {
        std::lock_guard guard(heldLock);
        if (heldPower.empty()) return;
        irp = heldPower.front();
        heldPower.pop_front();
    }
    // Done outside `heldLock`: forwarding starts the next power request, which may enter
    // ProbePower at once and take that lock to be held in turn.
    Forward(Of(IoGetCurrentIrpStackLocation(irp)->DeviceObject), irp);
}

}  // namespace probe
