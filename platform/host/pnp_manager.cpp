// The Plug and Play manager: terminals arrive on the bus, are added to their function driver and
// started; they stop and start again for a rebalance, leave in order when ejected, and in a
// surprise when their cable is pulled. Every request is sent as the platform sends it: a new one
// per step, allocated for the whole stack, status STATUS_NOT_SUPPORTED and information 0 before
// any driver has seen it, to the top of the stack, waited for until it completed.
#include <cstdio>

#include "host_internal.h"
#include "ntos/machine.h"
#include "usb.h"

namespace tallix_host {

using detail::MachineState;
using detail::StackAnswer;
using detail::TerminalRecord;

namespace detail {

namespace {

// The originator's completion routine of every request the host sends: completion stops here,
// the waiting sender takes the request back, reads its outcome and frees it.
NTSTATUS NTAPI SenderTakesRequestBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // Once the event is set, the waiting sender may already have freed the request and left the
    // stack frame that holds the event. That is why the signal is the last thing done here, and
    // neither the request nor the context may be touched after it.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Takes over the request: the caller fills the next stack location first and must not use the
// request afterwards, because it is freed here. The event lives in this frame and the completion
// routine writes to it, so the wait has no timeout. A driver that never completes the request
// therefore holds the calling thread for good.
StackAnswer CallAndWait(PDEVICE_OBJECT target, PIRP irp, const char* what)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ntos::NameObject(&done, what);
    // The three TRUE values ask for the routine on success, on error and on cancellation. With one
    // of them missing, a request that ended that way would leave the wait below without its
    // signal.
    IoSetCompletionRoutine(irp, SenderTakesRequestBack, &done, TRUE, TRUE, TRUE);
    // Read before the send, because from then on the request and its stack locations belong to the
    // drivers.
    const bool power = IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
    if (power) {
        PoCallDriver(target, irp);
    } else {
        IofCallDriver(target, irp);
    }
    // Whatever the dispatch routine returned, the request is the driver's until it completed.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The name is taken off while the event still exists, since the event goes away with this
    // frame.
    ntos::NameObject(&done, nullptr);
    // The outcome is copied out first, because the status block is part of the request that the
    // next line frees.
    StackAnswer answer{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return answer;
}

// Reads the state and the physical device object without taking the machine's lock, so the caller
// must hold it. StartFailed, Stopped and SurpriseRemoved count as having a stack: their device
// objects are still attached and still need a remove request.
bool HasStack(const TerminalRecord& terminal)
{
    switch (terminal.state) {
    case PnpState::Arrived:
    case PnpState::AddFailed:
    case PnpState::Removed:
        return false;
    default:
        return terminal.pdo != nullptr;
    }
}

// Builds one request for the whole stack and returns its outcome. The lock is held just long
// enough to copy the pointer, so driver code that runs during the request can end up in functions
// that take it. The answer is returned without touching the terminal's state, which is the
// caller's job.
StackAnswer SendToStack(TerminalRecord& terminal, UCHAR major, UCHAR minor,
                        const std::function<void(IO_STACK_LOCATION&)>& setup)
{
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard guard(terminal.machine->lock);
        pdo = terminal.pdo;
    }
    if (pdo == nullptr) return {};
    PDEVICE_OBJECT top = ntos::TopOfStack(pdo);
    // The top device's StackSize counts one location for each device from the top down to the bus.
    // The sender needs none of its own, because its completion routine is kept in the location of
    // the first driver called.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    // What no driver has answered yet: a Plug and Play or power request starts out unsupported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    // Runs after the function codes are set and before the send, so the callback has just the
    // parameters left to fill in. An empty callback leaves them as they were allocated.
    if (setup) setup(*stack);
    return CallAndWait(top, irp, major == IRP_MJ_POWER ? PowerMinorName(minor) : PnpMinorName(minor));
}

namespace {

// Describes a device for a verifier message. DriverName is a counted string whose Length is in
// bytes, so it is divided by the size of a WCHAR: a name of 14 characters has Length 28. Text that
// does not fit the buffer is cut off by snprintf.
std::string DeviceText(PDEVICE_OBJECT device)
{
    char text[200];
    std::snprintf(text, sizeof text, "device %p of driver %s", static_cast<void*>(device),
                  Narrow(std::u16string_view(device->DriverObject->DriverName.Buffer,
                                             device->DriverObject->DriverName.Length / sizeof(WCHAR)))
                      .c_str());
    return text;
}

// After a surprise removal the platform disables the device's interfaces itself, so that no
// application opens the reader any more.
void DisableInterfacesOf(PDEVICE_OBJECT pdo)
{
    for (const ntos::DeviceInterfaceRecord& record : ntos::DeviceInterfaces()) {
        if (record.physicalDeviceObject != pdo || !record.enabled) continue;
        // UNICODE_STRING wants a writable buffer, so the name is copied. The structure points into
        // this copy and is good for this pass of the loop only.
        std::u16string name = record.symbolicLinkName;
        UNICODE_STRING text;
        text.Buffer = name.data();
        // Length is in bytes and leaves out a terminator: 40 characters give 80. MaximumLength
        // equals it because nothing is appended.
        text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        text.MaximumLength = text.Length;
        IoSetDeviceInterfaceState(&text, FALSE);
    }
}

// Takes the stack down and marks the terminal Removed whatever the drivers answered. PnpStep calls
// it once it has seen that a stack exists. What happens to the physical device object depends on
// the cable: while plugged it stays for a later AddDevice, otherwise it goes back to the bus here.
NTSTATUS RemoveStep(TerminalRecord& terminal)
{
    MachineState& machine = *terminal.machine;
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard guard(machine.lock);
        // Raised before the wait begins and lowered together with the change to Removed, so
        // whoever takes the lock sees the removal for its whole duration.
        terminal.removing = true;
        pdo = terminal.pdo;
    }
    // The requests of applications that are inside a dispatch routine leave it first: once the
    // removal is through, the stack's device objects are gone.
    ntos::NameObject(&terminal.drained, "applications' requests leaving the dispatch routines before a removal");
    // Plug creates this event signalled, so a terminal that has had no request inside a dispatch
    // routine passes at once. There is no timeout: a request that stays inside holds up the
    // removal.
    KeWaitForSingleObject(&terminal.drained, Executive, KernelMode, FALSE, nullptr);
    ntos::NameObject(&terminal.drained, nullptr);
    const StackAnswer answer = SendToStack(terminal, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
    bool plugged;
    {
        std::lock_guard guard(machine.lock);
        terminal.state = PnpState::Removed;
        terminal.removing = false;
        // Unplug may have left a removal waiting for the last handle to close. This removal
        // settles it, so the mark is cleared.
        terminal.removeWhenClosed = false;
        plugged = terminal.plugged;
    }
    MarkFilesDeviceGone(machine, terminal);
    machine.Log(terminal.number, PnpMinorName(IRP_MN_REMOVE_DEVICE), IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, answer.status,
                answer.information);
    // Looks for a device that did not detach itself. The check has to come before the bus takes
    // the physical device object back, because it starts from that object.
    if (PDEVICE_OBJECT left = ntos::AttachedDevice(pdo)) {
        ntos::VerifierStop("IRP_MN_REMOVE_DEVICE of terminal %u completed with %s, but %s is still attached to its "
                           "physical device object",
                           terminal.number, NtStatusName(answer.status), DeviceText(left).c_str());
    }
    if (!plugged) {
        // The device is gone from the bus too: its physical device object goes with the removal.
        machine.bus->Remove(pdo);
        std::lock_guard guard(machine.lock);
        terminal.pdo = nullptr;
    }
    return answer.status;
}

}  // namespace

// Calls the driver's AddDevice routine directly, as no request exists for this step. It is
// accepted in Arrived, AddFailed and Removed, which are the states without a stack, so a terminal
// cannot get a second stack over the first. The lock is released during the driver's call.
NTSTATUS AddDeviceStep(TerminalRecord& terminal)
{
    MachineState& machine = *terminal.machine;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard guard(machine.lock);
        const bool addable = terminal.state == PnpState::Arrived || terminal.state == PnpState::AddFailed ||
                             terminal.state == PnpState::Removed;
        // A terminal plugged without a named driver gets the first one in the list that has a
        // driver object. The choice is stored, so later calls keep it, even if this call is then
        // turned down for its state.
        if (terminal.driver == nullptr) {
            for (const auto& record : machine.drivers) {
                if (record->object != nullptr) {
                    terminal.driver = record.get();
                    break;
                }
            }
        }
        if (terminal.pdo == nullptr || !addable || terminal.driver == nullptr || terminal.driver->object == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        pdo = terminal.pdo;
        driver = terminal.driver->object;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    // A driver without an AddDevice routine counts as a failed add and leaves the terminal in
    // AddFailed, from where the step can be tried again.
    const NTSTATUS status = addDevice != nullptr ? addDevice(driver, pdo) : STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard guard(machine.lock);
        terminal.state = NT_SUCCESS(status) ? PnpState::Added : PnpState::AddFailed;
    }
    // The -1 takes the place of the minor code, which a plain call does not have.
    machine.Log(terminal.number, "AddDevice", IRP_MJ_PNP, -1, status, 0);
    // A successful add is meant to leave a device attached, so the search is made after a failure
    // only.
    if (PDEVICE_OBJECT left = NT_SUCCESS(status) ? nullptr : ntos::AttachedDevice(pdo)) {
        ntos::VerifierStop("AddDevice of terminal %u failed with %s but left %s attached to its physical device object",
                           terminal.number, NtStatusName(status), DeviceText(left).c_str());
    }
    return status;
}

// The common path of the Plug and Play requests: check for a stack, send, then move the state by
// minor code and answer. The order of steps is not checked, so a start can be sent to a started
// terminal. Without a stack nothing is sent and STATUS_INVALID_DEVICE_STATE comes back. In that
// case, and for a removal, the information output stays unwritten.
NTSTATUS PnpStep(TerminalRecord& terminal, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup,
                 ULONG_PTR* information)
{
    MachineState& machine = *terminal.machine;
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard guard(machine.lock);
        if (!HasStack(terminal)) return STATUS_INVALID_DEVICE_STATE;
        pdo = terminal.pdo;
        // Remembers where a cancel has to return to. A started terminal goes from Started to
        // StopPending on an accepted query-stop, and the cancel puts Started back.
        if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE) terminal.beforeQuery = terminal.state;
    }
    // Removal has its own steps before and after the request, so it leaves here, and the setup
    // callback is not used for it.
    if (minor == IRP_MN_REMOVE_DEVICE) return RemoveStep(terminal);
    const StackAnswer answer = SendToStack(terminal, IRP_MJ_PNP, minor, setup);
    if (information != nullptr) *information = answer.information;
    const bool succeeded = NT_SUCCESS(answer.status);
    {
        std::lock_guard guard(machine.lock);
        switch (minor) {
        case IRP_MN_START_DEVICE:
            // A failed start keeps the stack attached. StartFailed still counts as having one, so
            // the caller can follow up with a remove request.
            terminal.state = succeeded ? PnpState::Started : PnpState::StartFailed;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            if (succeeded) terminal.state = PnpState::StopPending;
            break;
        case IRP_MN_STOP_DEVICE:
            // Stop, like surprise removal below, is not a question to the drivers: the state moves
            // on even if the answer is a failure.
            terminal.state = PnpState::Stopped;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (succeeded) terminal.state = PnpState::RemovePending;
            break;
        // A cancel ends its own query only: the platform also sends a cancel-remove to stacks
        // that saw no query-remove, and a stop pending there stays pending.
        case IRP_MN_CANCEL_STOP_DEVICE:
            // The answer's status is not looked at, so a cancel that a driver failed still ends
            // the pending state.
            if (terminal.state == PnpState::StopPending) terminal.state = terminal.beforeQuery;
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (terminal.state == PnpState::RemovePending) terminal.state = terminal.beforeQuery;
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            terminal.state = PnpState::SurpriseRemoved;
            break;
        // Other minor codes, which SendPnp lets through, are sent and logged but change no state.
        default:
            break;
        }
    }
    // Done after the drivers have handled the request and outside the lock, using the pointer
    // copied at the start.
    if (minor == IRP_MN_SURPRISE_REMOVAL) DisableInterfacesOf(pdo);
    machine.Log(terminal.number, PnpMinorName(minor), IRP_MJ_PNP, minor, answer.status, answer.information);
    return answer.status;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Terminals

namespace {

// Both numbers stay 0 when the device gives too short a descriptor, and the registry path is then
// built with zeros.
struct DeviceIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

DeviceIdentity IdentityOf(usbbus::UsbDevice& device)
{
    const std::vector<uint8_t> descriptor = device.DeviceDescriptor();
    DeviceIdentity identity;
    if (descriptor.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
        // USB descriptors store 16-bit fields with the low byte first: the vendor is at offset 8
        // and the product at offset 10. The bytes 34 12 give 0x1234.
        identity.vendorId = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
        identity.productId = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
    }
    return identity;
}

// Widens byte by byte, which suits the plain ASCII paths built below. The step through unsigned
// char prevents sign extension: byte E9 becomes 00E9 and not FFE9.
std::u16string Widen(const char* text)
{
    std::u16string wide;
    for (; *text != '\0'; ++text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return wide;
}

}  // namespace

// Returns null only when there is no device or the bus refuses it. A failed add or start still
// returns the terminal, so the caller has to look at State(). The record belongs to the machine
// and owns the returned object, so the caller must not delete it.
Terminal* Machine::Plug(std::shared_ptr<usbbus::UsbDevice> device, PlugOptions options)
{
    if (!device) return nullptr;
    MachineState& machine = *state_;
    // Declared before the turn, so on every way out the turn is given up first and the participant
    // ends after it.
    ntos::Participant participant("pnp manager");
    MachineState::ManagerTurn turn(machine);
    PDEVICE_OBJECT pdo = nullptr;
    try {
        pdo = machine.bus->Plug(device, options.bus);
    } catch (const std::exception&) {
        return nullptr;
    }
    // Must be read here, because the device pointer is moved into the record a few lines below.
    const DeviceIdentity identity = IdentityOf(*device);

    auto record = std::make_unique<TerminalRecord>();
    record->machine = &machine;
    record->device = std::move(device);
    record->pdo = pdo;
    if (options.driver != nullptr) record->driver = options.driver->record_;
    // Starts signalled, since no application request is inside a dispatch routine yet. Otherwise
    // the first removal would wait for requests that never came.
    KeInitializeEvent(&record->drained, NotificationEvent, TRUE);
    record->facade.reset(new Terminal(record.get()));
    {
        std::lock_guard guard(machine.lock);
        // Numbers start at 1. The record joins the list under a later hold of the lock, and the
        // manager's turn, kept in between, stops another Plug from taking the same number.
        // Terminal::Trace compares this number with the bus address.
        record->number = static_cast<unsigned>(machine.terminals.size() + 1);
        char driverKey[160];
        // Each terminal uses up one class instance, padded to four digits: instance 3 becomes the
        // subkey 0003.
        std::snprintf(driverKey, sizeof driverKey,
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                      "{50dd5230-ba8a-11d1-bf5d-0000f805f530}\\%04u",
                      machine.nextClassInstance++);
        char deviceKey[160];
        // Vendor 12AB and product 5 on terminal 2 give VID_12AB&PID_0005\2. The terminal number
        // keeps two devices of the same model apart.
        std::snprintf(deviceKey, sizeof deviceKey,
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_%04X&PID_%04X\\%u\\Device Parameters",
                      identity.vendorId, identity.productId, record->number);
        record->driverKey = Widen(driverKey);
        record->deviceKey = Widen(deviceKey);
    }
    // The keys and values are in place before AddDevice runs, so the driver finds them when it
    // looks during add or start.
    ntos::RegistryCreateKey(record->driverKey);
    ntos::RegistryCreateKey(record->deviceKey);
    ntos::SetDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, record->driverKey);
    ntos::SetDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, record->deviceKey);
    // An option that was not given leaves its value out of the registry altogether, which differs
    // from storing an empty one.
    if (options.vendorName) ntos::RegistrySetString(record->driverKey, u"VendorName", *options.vendorName);
    if (options.ifdType) ntos::RegistrySetString(record->driverKey, u"IfdType", *options.ifdType);

    // Taken before the record is moved into the list. Only the owning pointer moves and the record
    // stays at its address, so the reference remains good.
    TerminalRecord& terminal = *record;
    {
        std::lock_guard guard(machine.lock);
        machine.terminals.push_back(std::move(record));
    }
    if (options.addAndStart && NT_SUCCESS(detail::AddDeviceStep(terminal))) {
        // A stack that does not start is taken down again at once, as the platform does.
        if (!NT_SUCCESS(detail::PnpStep(terminal, IRP_MN_START_DEVICE))) detail::PnpStep(terminal, IRP_MN_REMOVE_DEVICE);
    }
    return terminal.facade.get();
}

// The number, the device and the key paths are filled in by Plug before the record joins the
// machine's list, so they are read without the lock. State, Plugged and Pdo read values that
// change later and take it.
unsigned Terminal::Number() const { return record_->number; }

std::shared_ptr<usbbus::UsbDevice> Terminal::Device() const { return record_->device; }

PnpState Terminal::State() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->state;
}

bool Terminal::Plugged() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->plugged;
}

PDEVICE_OBJECT Terminal::Pdo() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->pdo;
}

// The device attached directly over the physical one, whereas TopOfStack goes to the uppermost.
// The two differ once a further device is attached above the function driver's.
PDEVICE_OBJECT Terminal::FunctionDevice() const
{
    PDEVICE_OBJECT pdo = Pdo();
    return pdo != nullptr ? ntos::AttachedDevice(pdo) : nullptr;
}

PDEVICE_OBJECT Terminal::TopOfStack() const
{
    PDEVICE_OBJECT pdo = Pdo();
    return pdo != nullptr ? ntos::TopOfStack(pdo) : nullptr;
}

// Null until a driver has been named at Plug or picked by the first AddDevice.
Driver* Terminal::FunctionDriver() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->driver != nullptr ? record_->driver->facade.get() : nullptr;
}

std::u16string Terminal::DriverKeyPath() const { return record_->driverKey; }

std::u16string Terminal::DeviceKeyPath() const { return record_->deviceKey; }

void Terminal::SetDriverKeyString(std::u16string_view valueName, std::u16string_view value, ULONG type)
{
    ntos::RegistrySetString(record_->driverKey, valueName, value, type);
}

void Terminal::SetDriverKeyValue(std::u16string_view valueName, ULONG type, std::span<const uint8_t> data)
{
    ntos::RegistrySetValue(record_->driverKey, valueName, type, data.data(), static_cast<ULONG>(data.size()));
}

void Terminal::DeleteDriverKeyValue(std::u16string_view valueName)
{
    ntos::RegistryDeleteValue(record_->driverKey, valueName);
}

namespace {

// One Plug and Play operation of the terminal on the calling thread, in the manager's turn.
template <typename Operation>
NTSTATUS InManagersTurn(TerminalRecord& terminal, Operation operation)
{
    // The turn is held until the operation returns, so an operation made of several requests is
    // not mixed with another one. Composite operations therefore call the detail steps and not the
    // public methods, which would ask for a turn again.
    ntos::Participant participant("pnp manager");
    MachineState::ManagerTurn turn(*terminal.machine);
    return operation();
}

}  // namespace

NTSTATUS Terminal::AddDevice()
{
    return InManagersTurn(*record_, [this] { return detail::AddDeviceStep(*record_); });
}

NTSTATUS Terminal::Start()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_START_DEVICE); });
}

NTSTATUS Terminal::QueryStop()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_QUERY_STOP_DEVICE); });
}

NTSTATUS Terminal::Stop()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_STOP_DEVICE); });
}

NTSTATUS Terminal::CancelStop()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_CANCEL_STOP_DEVICE); });
}

NTSTATUS Terminal::QueryRemove()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_QUERY_REMOVE_DEVICE); });
}

NTSTATUS Terminal::CancelRemove()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_CANCEL_REMOVE_DEVICE); });
}

NTSTATUS Terminal::SurpriseRemove()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_SURPRISE_REMOVAL); });
}

NTSTATUS Terminal::RemoveDevice()
{
    return InManagersTurn(*record_, [this] { return detail::PnpStep(*record_, IRP_MN_REMOVE_DEVICE); });
}

// Sends a minor code of the caller's choice through the same state handling as the named methods.
// Capturing by reference is fine because the operation runs on this thread before the call
// returns.
NTSTATUS Terminal::SendPnp(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup, ULONG_PTR* information)
{
    return InManagersTurn(*record_, [&] { return detail::PnpStep(*record_, minor, setup, information); });
}

// Query-stop, stop and start under one turn. The result is the refused query's status or else that
// of the start; the stop's own status is not used. A failed start leaves the terminal in
// StartFailed with its stack in place, unlike in Plug.
NTSTATUS Terminal::Rebalance()
{
    return InManagersTurn(*record_, [this] {
        const NTSTATUS query = detail::PnpStep(*record_, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(query)) {
            // A refused query is cancelled for the whole stack, the refusing driver included.
            if (query != STATUS_INVALID_DEVICE_STATE) detail::PnpStep(*record_, IRP_MN_CANCEL_STOP_DEVICE);
            return query;
        }
        detail::PnpStep(*record_, IRP_MN_STOP_DEVICE);
        return detail::PnpStep(*record_, IRP_MN_START_DEVICE);
    });
}

// Leaves the plugged flag alone, so the removal keeps the physical device object and AddDevice can
// bring the terminal back without a new Plug.
NTSTATUS Terminal::Eject()
{
    return InManagersTurn(*record_, [this] {
        const NTSTATUS query = detail::PnpStep(*record_, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(query)) {
            if (query != STATUS_INVALID_DEVICE_STATE) detail::PnpStep(*record_, IRP_MN_CANCEL_REMOVE_DEVICE);
            return query;
        }
        return detail::PnpStep(*record_, IRP_MN_REMOVE_DEVICE);
    });
}

// The cable is pulled first and the drivers hear of it afterwards. A stack gets a surprise removal
// and then, once no handle is open, the removal. Calling it again while handles are open sends no
// second surprise removal but checks the handles again.
NTSTATUS Terminal::Unplug()
{
    return InManagersTurn(*record_, [this] {
        MachineState& machine = *record_->machine;
        PDEVICE_OBJECT pdo = nullptr;
        bool wasPlugged = false;
        {
            std::lock_guard guard(machine.lock);
            pdo = record_->pdo;
            wasPlugged = record_->plugged;
            // Cleared before any removal is sent, because RemoveStep reads it to decide whether
            // the physical device object goes back to the bus.
            record_->plugged = false;
        }
        if (pdo == nullptr) return wasPlugged ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
        if (wasPlugged) machine.bus->Unplug(pdo);
        bool hasStack;
        bool surprised;
        {
            std::lock_guard guard(machine.lock);
            hasStack = detail::HasStack(*record_);
            surprised = record_->state == PnpState::SurpriseRemoved;
        }
        // With no stack there is nobody to send a removal to, so the physical device object is
        // given back here and not in RemoveStep.
        if (!hasStack) {
            machine.bus->Remove(pdo);
            std::lock_guard guard(machine.lock);
            record_->pdo = nullptr;
            return STATUS_SUCCESS;
        }
        // The test may already have sent the surprise removal through SurpriseRemove, and a stack
        // gets it once.
        const NTSTATUS status = surprised ? STATUS_SUCCESS : detail::PnpStep(*record_, IRP_MN_SURPRISE_REMOVAL);
        bool handlesOpen;
        {
            // Counting and marking share one hold of the lock, so a close that takes the lock
            // cannot slip in between the two.
            std::lock_guard guard(machine.lock);
            handlesOpen = detail::OpenFilesOf(machine, *record_) != 0;
            // With handles open the removal waits until the last of them closes.
            record_->removeWhenClosed = handlesOpen;
        }
        // The removal's status is dropped: the caller gets that of the surprise removal.
        if (!handlesOpen) detail::PnpStep(*record_, IRP_MN_REMOVE_DEVICE);
        return status;
    });
}

std::vector<std::u16string> Terminal::InterfaceNames(bool enabledOnly) const
{
    PDEVICE_OBJECT pdo = Pdo();
    std::vector<std::u16string> names;
    if (pdo == nullptr) return names;
    for (const ntos::DeviceInterfaceRecord& record : ntos::DeviceInterfaces()) {
        // Disabled interfaces stay in the list, so after a surprise removal they are still found
        // when enabledOnly is false.
        if (record.physicalDeviceObject == pdo && (record.enabled || !enabledOnly)) names.push_back(record.symbolicLinkName);
    }
    return names;
}

std::vector<usbbus::TraceEntry> Terminal::Trace(bool withControl) const
{
    // Bus addresses are given in plug order, as the terminals are numbered.
    std::vector<usbbus::TraceEntry> entries;
    for (usbbus::TraceEntry& entry : record_->machine->bus->Trace()) {
        if (entry.device != record_->number) continue;
        // Without control transfers only bulk entries pass. With them, entries of any kind do, not
        // just control and bulk.
        if (withControl || entry.kind == usbbus::TransferKind::Bulk) entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tallix_host
