// The I/O manager's application side: names resolved to a reader's device stack, file objects
// created with IRP_MJ_CREATE (one at a time on an exclusive device), device-control requests
// built as the platform builds them and left to complete in their own time, cancel, cleanup and
// close, and the list of readers.
//
// A request's record outlives its request: the completion routine takes the request back with
// STATUS_MORE_PROCESSING_REQUIRED, keeps its outcome and releases it, unless a Cancel is inside
// IoCancelIrp at that moment, in which case the canceller releases it once the call returned. So
// no one ever cancels a released request, whatever the timing.
#include <algorithm>
#include <cstring>
#include <map>

#include "host_internal.h"

namespace tallix_host {

using detail::FileState;
using detail::MachineState;
using detail::OpenFile;
using detail::RequestRecord;
using detail::TerminalRecord;

namespace detail {

// Counts one call into the terminal's stack. The first dispatch in (0 to 1) clears drained and the
// last one out (1 to 0) sets it again, so two overlapping dispatches touch the event once each
// way. Ordinary requests are turned away as soon as removing is set, while teardown still gets
// through as long as there is a stack. Each true result needs one EndDispatch; a false result
// counted nothing and must not be paired with one.
bool BeginDispatch(TerminalRecord& terminal, DispatchKind kind)
{
    std::lock_guard guard(terminal.machine->lock);
    if (!HasStack(terminal) || (kind == DispatchKind::Request && terminal.removing)) return false;
    if (terminal.dispatching++ == 0) KeClearEvent(&terminal.drained);
    return true;
}

// Runs under the same lock as BeginDispatch, so the count and the event change together and a new
// dispatch cannot slip in between reaching zero and setting drained.
void EndDispatch(TerminalRecord& terminal)
{
    std::lock_guard guard(terminal.machine->lock);
    if (--terminal.dispatching == 0) KeSetEvent(&terminal.drained, IO_NO_INCREMENT, FALSE);
}

// After this, cleanup and close send nothing for the terminal's files, Submit refuses them with
// STATUS_DELETE_PENDING, and OpenFilesOf stops counting them.
void MarkFilesDeviceGone(MachineState& machine, TerminalRecord& terminal)
{
    std::vector<std::shared_ptr<OpenFile>> files;
    {
        std::lock_guard guard(machine.lock);
        // The copied pointers keep each file alive while it is marked, and let the machine's lock
        // go before any file's lock is taken.
        files = machine.files;
    }
    for (const auto& file : files) {
        if (file->terminal != &terminal) continue;
        std::lock_guard guard(file->lock);
        file->deviceGone = true;
    }
}

// The caller holds machine.lock, because the list is walked here without taking it. File locks are
// taken inside it, so the order is machine first, then file; code that holds a file's lock must
// not go on to take the machine's.
unsigned OpenFilesOf(const MachineState& machine, const TerminalRecord& terminal)
{
    unsigned open = 0;
    for (const auto& file : machine.files) {
        if (file->terminal != &terminal) continue;
        std::lock_guard guard(file->lock);
        // A file that is still Opening or already CleanedUp counts as open. Only Closed files and
        // those whose device has gone are left out.
        if (file->state != FileState::Closed && !file->deviceGone) ++open;
    }
    return open;
}

// Carries out a removal that was put off until the terminal's last file closed. Call it without
// machine.lock, which the test below takes for itself, and after the file has left the count.
void FileClosed(MachineState& machine, TerminalRecord* terminal)
{
    if (terminal == nullptr) return;
    auto removalDue = [&] {
        std::lock_guard guard(machine.lock);
        return terminal->removeWhenClosed && OpenFilesOf(machine, *terminal) == 0;
    };
    // The first test spares most closes the wait for the manager's turn. It has to be repeated
    // once the turn is held, since another thread may have opened a file or done the removal
    // during the wait.
    if (!removalDue()) return;
    ntos::Participant participant("pnp manager");
    MachineState::ManagerTurn turn(machine);
    if (removalDue()) PnpStep(*terminal, IRP_MN_REMOVE_DEVICE);
}

namespace {

constexpr CSHORT kIoTypeFile = 5;
constexpr ULONG kFileOpen = 1;  // the create disposition: open an existing device

// Builds a request around the file's own FILE_OBJECT, so the driver sees the same file object from
// create to close. Parameters go into the next stack location, the one the first driver called
// will find as its current one. Returns null when no IRP can be allocated.
PIRP NewFileRequest(OpenFile& file, UCHAR major)
{
    PIRP irp = IoAllocateIrp(file.target->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = &file.fileObject;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = &file.fileObject;
    return irp;
}

// Create, cleanup and close: sent and waited for.
NTSTATUS SendFileRequest(OpenFile& file, UCHAR major)
{
    PIRP irp = NewFileRequest(file, major);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The create disposition sits in the top 8 bits of Options and the create options in the lower
    // 24, so kFileOpen becomes 0x01000000.
    if (major == IRP_MJ_CREATE) IoGetNextIrpStackLocation(irp)->Parameters.Create.Options = kFileOpen << 24;
    const char* what = major == IRP_MJ_CREATE ? "IRP_MJ_CREATE" : major == IRP_MJ_CLEANUP ? "IRP_MJ_CLEANUP" : "IRP_MJ_CLOSE";
    return CallAndWait(file.target, irp, what).status;
}

// Reads the state and the machine pointer under one lock, so both belong to the same moment.
// Opening and Closed both answer false, and so does a file whose machine pointer was cleared when
// the machine was destroyed.
bool FileIsOpen(OpenFile& file, MachineState** machine = nullptr)
{
    std::lock_guard guard(file.lock);
    if (machine != nullptr) *machine = file.machine;
    return file.machine != nullptr && (file.state == FileState::Open || file.state == FileState::CleanedUp);
}

}  // namespace

// Sends IRP_MJ_CLEANUP at most once per file: a second call finds CleanedUp and reports success
// without reaching the driver. It also succeeds silently when the device or its stack is gone, as
// there is no one left to tell.
NTSTATUS CleanupFile(OpenFile& file)
{
    {
        std::lock_guard guard(file.lock);
        if (file.machine == nullptr || (file.state != FileState::Open && file.state != FileState::CleanedUp)) {
            return STATUS_INVALID_HANDLE;
        }
        if (file.state == FileState::CleanedUp) return STATUS_SUCCESS;
        // The state changes before the request is sent. Submit accepts only Open files, so it
        // refuses this one from here on, and a concurrent cleanup does not send a second request.
        file.state = FileState::CleanedUp;
        if (file.deviceGone) return STATUS_SUCCESS;
    }
    ntos::Participant participant(file.application.c_str());
    if (!BeginDispatch(*file.terminal, DispatchKind::Teardown)) return STATUS_SUCCESS;
    const NTSTATUS status = SendFileRequest(file, IRP_MJ_CLEANUP);
    EndDispatch(*file.terminal);
    return status;
}

NTSTATUS CloseFile(OpenFile& file)
{
    MachineState* machine = nullptr;
    if (!FileIsOpen(file, &machine)) return STATUS_INVALID_HANDLE;
    ntos::Participant participant(file.application.c_str());
    CleanupFile(file);
    // Each request holds the file object: the close waits for the last of them.
    ntos::NameObject(&file.idle, "requests of a handle being closed");
    KeWaitForSingleObject(&file.idle, Executive, UserMode, FALSE, nullptr);
    ntos::NameObject(&file.idle, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    bool gone;
    {
        std::lock_guard guard(file.lock);
        gone = file.deviceGone;
    }
    if (!gone && BeginDispatch(*file.terminal, DispatchKind::Teardown)) {
        status = SendFileRequest(file, IRP_MJ_CLOSE);
        EndDispatch(*file.terminal);
    }
    {
        std::lock_guard guard(file.lock);
        file.state = FileState::Closed;
    }
    {
        // The machine keeps the files that are open; the handle keeps its own.
        std::lock_guard guard(machine->lock);
        std::erase_if(machine->files, [&](const std::shared_ptr<OpenFile>& open) { return open.get() == &file; });
    }
    FileClosed(*machine, file.terminal);
    return status;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Names

// One spelling for the object namespace's aliases of the global directory.
std::u16string Canonical(std::u16string_view name)
{
    std::u16string folded = Folded(name);
    for (std::u16string_view alias : {std::u16string_view(u"\\DOSDEVICES\\"), std::u16string_view(u"\\GLOBAL??\\")}) {
        if (folded.compare(0, alias.size(), alias) == 0) return u"\\??\\" + folded.substr(alias.size());
    }
    if (!folded.empty() && folded.front() != u'\\') return u"\\??\\" + folded;
    return folded;
}

// The defaults describe a failed lookup, so returning {} means "not found" with no device.
struct Resolved {
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    PDEVICE_OBJECT pdo = nullptr;
};

// A symbolic link leads to another name; a device interface name leads to its physical device
// object while the interface is enabled.
Resolved Resolve(std::u16string_view name)
{
    std::map<std::u16string, std::u16string> links;
    // Keys are stored in canonical form because current is too; a raw link name would miss on case
    // or on an alias.
    for (const auto& [link, target] : ntos::SymbolicLinks()) links[Canonical(link)] = target;
    const std::vector<ntos::DeviceInterfaceRecord> interfaces = ntos::DeviceInterfaces();
    std::u16string current = Canonical(name);
    // The limit ends a chain of links that leads back to itself. Eight names are examined, the
    // given one and seven link targets, so an interface behind seven links is found and one behind
    // eight is not.
    for (int hop = 0; hop < 8; ++hop) {
        for (const ntos::DeviceInterfaceRecord& record : interfaces) {
            if (Canonical(record.symbolicLinkName) != current) continue;
            // A disabled interface ends the search as not found, even if a symbolic link has the
            // same name.
            if (!record.enabled) return {};
            return {STATUS_SUCCESS, record.physicalDeviceObject};
        }
        auto link = links.find(current);
        if (link == links.end()) return {};
        current = Canonical(link->second);
    }
    return {};
}

}  // namespace

}  // namespace detail

using detail::DispatchKind;

// ---------------------------------------------------------------------------------------------
// Opening

Handle Machine::Open(std::u16string_view name, OpenOptions options)
{
    // Whatever happens, the caller gets a Handle with a file in it, and the outcome is read from
    // openStatus. The file is bound to a terminal and listed first, then IRP_MJ_CREATE is sent
    // without the lock, and its status decides between Open and Closed.
    MachineState& machine = *state_;
    auto file = std::make_shared<OpenFile>();
    file->machine = &machine;
    file->name = name;
    file->application = options.application;
    // Closed until a terminal accepts the file, so a Handle returned early has nothing to close.
    file->state = FileState::Closed;
    // Starts signalled because no request is outstanding. Submit clears it for the first one, and
    // a close without requests passes straight through.
    KeInitializeEvent(&file->idle, NotificationEvent, TRUE);
    ntos::Participant participant(file->application.c_str());

    const detail::Resolved resolved = detail::Resolve(name);
    file->openStatus = resolved.status;
    if (!NT_SUCCESS(resolved.status)) return Handle(file);
    {
        std::lock_guard guard(machine.lock);
        TerminalRecord* terminal = machine.TerminalOfPdo(resolved.pdo);
        if (terminal == nullptr) {
            file->openStatus = STATUS_NO_SUCH_DEVICE;
        } else if (!detail::HasStack(*terminal) || terminal->removing || terminal->state == PnpState::SurpriseRemoved) {
            // The terminal is known but on its way out, which is reported differently from a
            // device that was never there.
            file->openStatus = STATUS_DELETE_PENDING;
        } else if (ntos::TopOfStack(resolved.pdo)->Flags & DO_DEVICE_INITIALIZING) {
            // The top device has not finished initialising and does not take opens yet.
            file->openStatus = STATUS_NO_SUCH_DEVICE;
        } else if (ntos::StackIsExclusive(resolved.pdo) && !options.bypassExclusiveCheck &&
                   detail::OpenFilesOf(machine, *terminal) != 0) {
            // An exclusive device takes one file object at a time; the driver never sees this open.
            file->openStatus = STATUS_ACCESS_DENIED;
        } else {
            file->terminal = terminal;
            file->target = ntos::TopOfStack(resolved.pdo);
            file->fileObject.Type = detail::kIoTypeFile;
            file->fileObject.Size = sizeof(FILE_OBJECT);
            file->fileObject.DeviceObject = resolved.pdo;
            // Opening already counts in OpenFilesOf. As the exclusive check and the listing below
            // share one hold of the lock, two simultaneous opens of an exclusive device cannot
            // both find a count of zero.
            file->state = FileState::Opening;
            machine.files.push_back(file);
        }
    }
    if (file->state != FileState::Opening) return Handle(file);

    // Stands if removal begins after the lock above was released: BeginDispatch then refuses and
    // no create is sent.
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (detail::BeginDispatch(*file->terminal, DispatchKind::Request)) {
        status = detail::SendFileRequest(*file, IRP_MJ_CREATE);
        detail::EndDispatch(*file->terminal);
    }
    file->openStatus = status;
    {
        std::lock_guard guard(file->lock);
        file->state = NT_SUCCESS(status) ? FileState::Open : FileState::Closed;
    }
    // A refused create sends neither cleanup nor close; a removal may have waited for it.
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard guard(machine.lock);
            std::erase(machine.files, file);
        }
        detail::FileClosed(machine, file->terminal);
    }
    return Handle(file);
}

std::vector<ReaderInfo> Machine::Readers(bool enabledOnly) const
{
    // Gives one entry per device interface of the smart card reader class, not one per terminal.
    // An interface whose device belongs to no terminal is still listed, with the terminal fields
    // left at their defaults.
    MachineState& machine = *state_;
    const std::map<std::u16string, std::u16string> links = ntos::SymbolicLinks();
    std::vector<ReaderInfo> readers;
    for (const ntos::DeviceInterfaceRecord& record : ntos::DeviceInterfaces()) {
        if (std::memcmp(&record.interfaceClass, &kSmartCardReaderClass, sizeof(GUID)) != 0) continue;
        if (enabledOnly && !record.enabled) continue;
        ReaderInfo info;
        info.interfaceName = record.symbolicLinkName;
        info.enabled = record.enabled;
        const std::u16string canonical = detail::Canonical(record.symbolicLinkName);
        for (const auto& [link, target] : links) {
            // Both sides are brought to canonical form, since a link's target may use another
            // alias or case than the interface name. Only links that point directly at the
            // interface are found, not links to links.
            if (detail::Canonical(target) == canonical) info.linkNames.push_back(link);
        }
        TerminalRecord* terminal = nullptr;
        {
            std::lock_guard guard(machine.lock);
            terminal = machine.TerminalOfPdo(record.physicalDeviceObject);
            if (terminal != nullptr) {
                info.terminal = terminal->number;
                info.state = terminal->state;
                info.openHandles = detail::OpenFilesOf(machine, *terminal);
            }
        }
        // Asked only after the machine's lock is released; the pointer stays good because terminal
        // records live as long as the machine.
        if (terminal != nullptr) info.devicePower = terminal->facade->DevicePower();
        readers.push_back(std::move(info));
    }
    return readers;
}

std::vector<std::u16string> Terminal::LinkNames() const
{
    // Collects the links whose target is one of this terminal's interface names, compared in
    // canonical form as in Machine::Readers.
    std::vector<std::u16string> names;
    const std::vector<std::u16string> interfaces = InterfaceNames(false);
    for (const auto& [link, target] : ntos::SymbolicLinks()) {
        const std::u16string canonical = detail::Canonical(target);
        for (const std::u16string& name : interfaces) {
            if (detail::Canonical(name) == canonical) names.push_back(link);
        }
    }
    return names;
}

unsigned Terminal::OpenHandles() const
{
    std::lock_guard guard(record_->machine->lock);
    return detail::OpenFilesOf(*record_->machine, *record_);
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace detail {
namespace {

NTSTATUS NTAPI RequestCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* record = static_cast<RequestRecord*>(context);
    std::shared_ptr<RequestRecord> keep;
    PIRP release = nullptr;
    {
        std::lock_guard guard(record->lock);
        const NTSTATUS status = irp->IoStatus.Status;
        const ULONG_PTR information = irp->IoStatus.Information;
        // The I/O manager copies back what the driver reported, unless the request failed. The
        // system buffer itself becomes the output: its storage moves, so the request's pointer
        // to it stays good until the request is released.
        if (!NT_ERROR(status) && information != 0 && record->method != METHOD_NEITHER) {
            if (information > record->outputLength) {
                ntos::VerifierStop("device-control request %p (code 0x%08X) completed with information %zu for an "
                                   "output buffer of %u bytes",
                                   static_cast<void*>(irp), record->code, static_cast<size_t>(information),
                                   record->outputLength);
            }
            record->result.output = std::move(record->systemBuffer);
            record->result.output.resize(information);
        } else if (!NT_ERROR(status) && record->method == METHOD_NEITHER) {
            const size_t written = std::min<size_t>(information, record->userOutput.size());
            record->result.output.assign(record->userOutput.begin(),
                                         record->userOutput.begin() + static_cast<std::ptrdiff_t>(written));
        }
        record->result.status = status;
        record->result.information = information;
        record->completed = true;
        if (record->cancelling == 0) {
            release = irp;
            record->irp = nullptr;
        }
        keep = std::move(record->self);
    }
    if (release != nullptr) IoFreeIrp(release);
    KeSetEvent(&record->done, IO_NO_INCREMENT, FALSE);
    OpenFile& file = *record->file;
    {
        std::lock_guard guard(file.lock);
        if (--file.outstanding == 0) KeSetEvent(&file.idle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace
}  // namespace detail

Request Handle::Refused(const std::shared_ptr<OpenFile>& file, ULONG code, NTSTATUS status)
{
    // Makes a Request that is finished from the start: done is already signalled, so Wait returns
    // at once, and with no IRP Cancel returns false. The file's count of outstanding requests is
    // not touched.
    auto record = std::make_shared<RequestRecord>();
    record->file = file;
    record->code = code;
    KeInitializeEvent(&record->done, NotificationEvent, TRUE);
    record->completed = true;
    record->result.status = status;
    return Request(std::move(record));
}

Request Handle::Submit(ULONG ioControlCode, std::span<const uint8_t> input, ULONG outputLength)
{
    return Submit(ioControlCode, input, {}, outputLength);
}

Request Handle::Submit(ULONG ioControlCode, std::span<const uint8_t> input, std::span<const uint8_t> inputMore,
                       ULONG outputLength)
{
    if (!file_) return {};
    OpenFile& file = *file_;
    {
        std::lock_guard guard(file.lock);
        if (file.machine == nullptr || file.state != FileState::Open) {
            return Refused(file_, ioControlCode, STATUS_INVALID_HANDLE);
        }
        if (file.deviceGone) return Refused(file_, ioControlCode, STATUS_DELETE_PENDING);
    }
    const ULONG method = ioControlCode & 3;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        return Refused(file_, ioControlCode, STATUS_INVALID_PARAMETER);
    }
    ntos::Participant participant(file.application.c_str());
    auto record = std::make_shared<RequestRecord>();
    record->file = file_;
    record->code = ioControlCode;
    record->method = method;
    record->outputLength = outputLength;
    KeInitializeEvent(&record->done, NotificationEvent, FALSE);
    if (!detail::BeginDispatch(*file.terminal, DispatchKind::Request)) {
        return Refused(file_, ioControlCode, STATUS_DELETE_PENDING);
    }
    PIRP irp = detail::NewFileRequest(file, IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) {
        detail::EndDispatch(*file.terminal);
        return Refused(file_, ioControlCode, STATUS_INSUFFICIENT_RESOURCES);
    }
    const ULONG inputLength = static_cast<ULONG>(input.size() + inputMore.size());
    if (method == METHOD_BUFFERED) {
        // One system buffer for both directions, the input copied in, the rest zero.
        record->systemBuffer.assign(std::max(inputLength, outputLength), 0);
        if (!input.empty()) std::memcpy(record->systemBuffer.data(), input.data(), input.size());
        if (!inputMore.empty()) std::memcpy(record->systemBuffer.data() + input.size(), inputMore.data(), inputMore.size());
        irp->AssociatedIrp.SystemBuffer = record->systemBuffer.empty() ? nullptr : record->systemBuffer.data();
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength != 0 ? IRP_INPUT_OPERATION : 0);
    } else {
        record->input.assign(input.begin(), input.end());
        record->input.insert(record->input.end(), inputMore.begin(), inputMore.end());
        record->userOutput.assign(outputLength, 0);
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer =
            record->input.empty() ? nullptr : record->input.data();
        irp->UserBuffer = record->userOutput.empty() ? nullptr : record->userOutput.data();
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    IoSetCompletionRoutine(irp, detail::RequestCompleted, record.get(), TRUE, TRUE, TRUE);
    record->irp = irp;
    record->self = record;
    {
        std::lock_guard guard(file.lock);
        if (file.outstanding++ == 0) KeClearEvent(&file.idle);
    }
    IofCallDriver(file.target, irp);
    detail::EndDispatch(*file.terminal);
    return Request(record);
}

IoResult Handle::Control(ULONG ioControlCode, std::span<const uint8_t> input, ULONG outputLength)
{
    return Control(ioControlCode, input, {}, outputLength);
}

IoResult Handle::Control(ULONG ioControlCode, std::span<const uint8_t> input, std::span<const uint8_t> inputMore,
                         ULONG outputLength)
{
    Request request = Submit(ioControlCode, input, inputMore, outputLength);
    if (!request.Valid()) return {STATUS_INVALID_HANDLE, 0, {}};
    request.Wait();
    return request.TakeResult();
}

ULONG Request::Code() const { return record_ ? record_->code : 0; }

bool Request::Done() const
{
    if (!record_) return false;
    std::lock_guard guard(record_->lock);
    return record_->completed;
}

NTSTATUS Request::Wait()
{
    if (!record_) return STATUS_INVALID_HANDLE;
    {
        ntos::Participant participant(record_->file->application.c_str());
        KeWaitForSingleObject(&record_->done, Executive, UserMode, FALSE, nullptr);
    }
    std::lock_guard guard(record_->lock);
    return record_->result.status;
}

// A timeout only ends the wait: the request stays with the driver and can be waited for again or
// cancelled. A driver may itself complete with STATUS_TIMEOUT, so Done is what tells the two
// apart.
NTSTATUS Request::Wait(LONGLONG milliseconds)
{
    if (!record_) return STATUS_INVALID_HANDLE;
    LARGE_INTEGER timeout;
    // Negative due times are relative to now in kernel waits, positive ones absolute. Zero
    // milliseconds only polls the event.
    timeout.QuadPart = -milliseconds * ntos::kTicksPerMillisecond;
    NTSTATUS waited;
    {
        ntos::Participant participant(record_->file->application.c_str());
        waited = KeWaitForSingleObject(&record_->done, Executive, UserMode, FALSE, &timeout);
    }
    if (waited == STATUS_TIMEOUT) return STATUS_TIMEOUT;
    std::lock_guard guard(record_->lock);
    return record_->result.status;
}

// Returns true if a cancel routine was called, which does not say how the request ended; the final
// status comes from Wait or Result. It returns false for a request already completed.
bool Request::Cancel()
{
    if (!record_) return false;
    RequestRecord& record = *record_;
    PIRP irp;
    {
        std::lock_guard guard(record.lock);
        if (record.completed || record.irp == nullptr) return false;
        irp = record.irp;
        // Raised under the lock before the IRP is used, so a completion from now on leaves the IRP
        // unfreed. It is a count because several threads may cancel the same request.
        record.cancelling++;
    }
    ntos::Participant participant(record.file->application.c_str());
    // Called without the record's lock: a cancel routine may complete the request within this
    // call, and RequestCompleted takes that lock.
    const BOOLEAN cancelled = IoCancelIrp(irp);
    PIRP release = nullptr;
    {
        std::lock_guard guard(record.lock);
        // Completed meanwhile: its routine left the release to the last canceller.
        if (--record.cancelling == 0 && record.completed && record.irp != nullptr) {
            release = record.irp;
            record.irp = nullptr;
        }
    }
    if (release != nullptr) IoFreeIrp(release);
    return cancelled != FALSE;
}

IoResult Request::Result() const
{
    if (!record_) return {STATUS_INVALID_HANDLE, 0, {}};
    std::lock_guard guard(record_->lock);
    return record_->result;
}

IoResult Request::TakeResult()
{
    if (!record_) return {STATUS_INVALID_HANDLE, 0, {}};
    std::lock_guard guard(record_->lock);
    return std::move(record_->result);
}

// ---------------------------------------------------------------------------------------------
// Handles

Handle::Handle(Handle&& other) noexcept = default;

Handle& Handle::operator=(Handle&& other) noexcept
{
    // The handle's own file is closed before the other is taken over, or it would stay open with
    // no handle to it. The self test keeps a handle assigned to itself from closing its file.
    if (this != &other) {
        if (IsOpen()) Close();
        file_ = std::move(other.file_);
    }
    return *this;
}

Handle::~Handle()
{
    // IsOpen is false after Close, after a refused open, after a move and once the machine is
    // gone, so none of these closes again.
    if (IsOpen()) Close();
}

// The outcome of the open, which a later Cleanup or Close does not change.
NTSTATUS Handle::Status() const { return file_ ? file_->openStatus : STATUS_INVALID_HANDLE; }

bool Handle::IsOpen() const { return file_ && detail::FileIsOpen(*file_); }

const std::u16string& Handle::Name() const
{
    static const std::u16string kNone;
    return file_ ? file_->name : kNone;
}

// Only while open: the terminal's record lives as long as the machine, which a closed handle may
// outlive.
Terminal* Handle::Reader() const { return IsOpen() ? file_->terminal->facade.get() : nullptr; }

PFILE_OBJECT Handle::FileObject() const { return IsOpen() ? &file_->fileObject : nullptr; }

NTSTATUS Handle::Cleanup() { return file_ ? detail::CleanupFile(*file_) : STATUS_INVALID_HANDLE; }

// A second call returns STATUS_INVALID_HANDLE, because the file is Closed by then. The file itself
// is kept, so Name and Status still answer.
NTSTATUS Handle::Close()
{
    if (!file_) return STATUS_INVALID_HANDLE;
    return detail::CloseFile(*file_);
}

}  // namespace tallix_host
