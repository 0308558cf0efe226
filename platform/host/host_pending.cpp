// Not implemented yet: every entry of host.h answers STATUS_NOT_IMPLEMENTED (or nothing) until
// the machine's managers land in the files beside this one.
#include <stdexcept>

#include "host.h"

namespace tallix_host {

// A namespace-scope const has internal linkage unless an extern declaration comes first, so other
// files can link to this definition only if a header included above declares it extern.
const GUID kSmartCardReaderClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

namespace detail {
// These empty definitions make the types complete, which std::make_unique<detail::MachineState>()
// and the defaulted Machine destructor below both need. host_internal.h defines the same names
// with real fields, so that header cannot be included here, and the two sets of definitions must
// not end up in one program.
struct MachineState {};
struct DriverRecord {};
struct TerminalRecord {};
struct OpenFile {};
struct RequestRecord {};
}  // namespace detail

// The name functions return a string literal, which has static storage: a caller may keep or print
// the pointer without a null check and must not free it.
const char* PnpMinorName(UCHAR) { return "?"; }
const char* PowerMinorName(UCHAR) { return "?"; }
const char* SystemPowerName(SYSTEM_POWER_STATE) { return "?"; }
const char* DevicePowerName(DEVICE_POWER_STATE) { return "?"; }
const char* PnpStateName(PnpState) { return "?"; }
// The entry point is null, so a caller has to test it before calling through it.
PDRIVER_INITIALIZE TallixDriverEntry() { return nullptr; }
std::string FormatEvent(const LoggedEvent&) { return {}; }

// Name() and Messages() return references, so they need objects that outlive the call; returning a
// temporary would leave the caller with a dangling reference. Driver::Name and Handle::Name share
// this one string, which is why it is const.
static const std::u16string kEmpty;
static const MessageTable kNoMessages;

const std::u16string& Driver::Name() const { return kEmpty; }
std::u16string Driver::RegistryPath() const { return {}; }
PDRIVER_OBJECT Driver::Object() const { return nullptr; }
bool Driver::Loaded() const { return false; }
// This is an error status, so NT_SUCCESS is false for it, in agreement with Loaded().
NTSTATUS Driver::EntryStatus() const { return STATUS_NOT_IMPLEMENTED; }
std::vector<Terminal*> Driver::Terminals() const { return {}; }
NTSTATUS Driver::Unload() { return STATUS_NOT_IMPLEMENTED; }
const MessageTable& Driver::Messages() const { return kNoMessages; }
// The table is dropped, and Messages() still returns the empty one afterwards.
void Driver::SetMessages(MessageTable) {}

unsigned Terminal::Number() const { return 0; }
std::shared_ptr<usbbus::UsbDevice> Terminal::Device() const { return nullptr; }
PnpState Terminal::State() const { return PnpState::Arrived; }
bool Terminal::Plugged() const { return false; }
PDEVICE_OBJECT Terminal::Pdo() const { return nullptr; }
PDEVICE_OBJECT Terminal::FunctionDevice() const { return nullptr; }
PDEVICE_OBJECT Terminal::TopOfStack() const { return nullptr; }
Driver* Terminal::FunctionDriver() const { return nullptr; }
std::u16string Terminal::DriverKeyPath() const { return {}; }
std::u16string Terminal::DeviceKeyPath() const { return {}; }
// The key setters return void, so a caller gets no sign that the value was discarded.
void Terminal::SetDriverKeyString(std::u16string_view, std::u16string_view, ULONG) {}
void Terminal::SetDriverKeyValue(std::u16string_view, ULONG, std::span<const uint8_t>) {}
void Terminal::DeleteDriverKeyValue(std::u16string_view) {}
// No step looks at or changes a state, so the order of calls makes no difference: after
// AddDevice() and Start(), State() is still Arrived.
NTSTATUS Terminal::AddDevice() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::Start() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::QueryStop() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::Stop() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::CancelStop() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::QueryRemove() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::CancelRemove() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::SurpriseRemove() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::RemoveDevice() { return STATUS_NOT_IMPLEMENTED; }
// The setup callback is not run and the information pointer is not written. A caller whose
// variable held 7 before the call still finds 7 in it, so it must be initialised and the status
// checked first.
NTSTATUS Terminal::SendPnp(UCHAR, const std::function<void(IO_STACK_LOCATION&)>&, ULONG_PTR*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::Rebalance() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::Eject() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::Unplug() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::SendPower(UCHAR, POWER_STATE_TYPE, POWER_STATE, POWER_ACTION) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::SendSystemPower(UCHAR, SYSTEM_POWER_STATE) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Terminal::RequestDevicePower(UCHAR, DEVICE_POWER_STATE) { return STATUS_NOT_IMPLEMENTED; }
// Unspecified is distinct from D0 to D3, so the answer cannot be taken for a real power state.
DEVICE_POWER_STATE Terminal::DevicePower() const { return PowerDeviceUnspecified; }
std::vector<std::u16string> Terminal::InterfaceNames(bool) const { return {}; }
std::vector<std::u16string> Terminal::LinkNames() const { return {}; }
unsigned Terminal::OpenHandles() const { return 0; }
std::vector<usbbus::TraceEntry> Terminal::Trace(bool) const { return {}; }

ULONG Request::Code() const { return 0; }
// Done() stays false even after Wait() has returned, so a loop must end on the status of Wait()
// and not on this flag.
bool Request::Done() const { return false; }
NTSTATUS Request::Wait() { return STATUS_NOT_IMPLEMENTED; }
// The timeout is ignored: the call returns at once, and with an error rather than STATUS_TIMEOUT.
NTSTATUS Request::Wait(LONGLONG) { return STATUS_NOT_IMPLEMENTED; }
bool Request::Cancel() { return false; }
// The braces fill IoResult by position, status first, so reordering its members would affect each
// such return in this file.
IoResult Request::Result() const { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }

// The moves and the destructor are defaulted here, after the detail types are complete, and not in
// a place where those are only declared. The destructor's own body makes no call to Close().
Handle::Handle(Handle&& other) noexcept = default;
Handle& Handle::operator=(Handle&& other) noexcept = default;
Handle::~Handle() = default;
NTSTATUS Handle::Status() const { return STATUS_NOT_IMPLEMENTED; }
bool Handle::IsOpen() const { return false; }
const std::u16string& Handle::Name() const { return kEmpty; }
Terminal* Handle::Reader() const { return nullptr; }
PFILE_OBJECT Handle::FileObject() const { return nullptr; }
IoResult Handle::Control(ULONG, std::span<const uint8_t>, ULONG) { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
// Submit() has no status of its own. It returns a default Request, and the failure shows when the
// caller asks that object for Wait() or Result().
Request Handle::Submit(ULONG, std::span<const uint8_t>, ULONG) { return {}; }
NTSTATUS Handle::Cleanup() { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Handle::Close() { return STATUS_NOT_IMPLEMENTED; }
IoResult Handle::PowerCard(ULONG) { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
IoResult Handle::SetProtocol(ULONG) { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
IoResult Handle::Transmit(ULONG, std::span<const uint8_t>, ULONG) { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
IoResult Handle::GetAttribute(ULONG, ULONG) { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
IoResult Handle::GetState() { return {STATUS_NOT_IMPLEMENTED, 0, {}}; }
Request Handle::WaitForPresent() { return {}; }
Request Handle::WaitForAbsent() { return {}; }

// The options are taken by value and dropped; the state is still allocated, so state_ is not null.
Machine::Machine(MachineOptions) : state_(std::make_unique<detail::MachineState>()) {}
Machine::~Machine() = default;
Driver* Machine::LoadDriver(DriverImage, NTSTATUS* status)
{
    // The status pointer is optional, hence the test; a caller that passes null learns of the
    // failure from the null driver alone.
    if (status != nullptr) *status = STATUS_NOT_IMPLEMENTED;
    return nullptr;
}
std::vector<Driver*> Machine::Drivers() const { return {}; }
void Machine::SetSingleName(bool, std::u16string_view) {}
void Machine::SetRegistryString(std::u16string_view, std::u16string_view, std::u16string_view, ULONG) {}
void Machine::DeleteRegistryValue(std::u16string_view, std::u16string_view) {}
// The device is passed by value, so its reference is released on return; if the caller moved in
// the last one, the device is destroyed.
Terminal* Machine::Plug(std::shared_ptr<usbbus::UsbDevice>, PlugOptions) { return nullptr; }
std::vector<Terminal*> Machine::Terminals() const { return {}; }
Terminal* Machine::TerminalByNumber(unsigned) const { return nullptr; }
std::vector<PnpRecord> Machine::PnpLog() const { return {}; }
void Machine::ClearPnpLog() {}
NTSTATUS Machine::Sleep(SYSTEM_POWER_STATE) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS Machine::Wake() { return STATUS_NOT_IMPLEMENTED; }
// This matches the initial systemPower in host_internal.h, and Sleep() does not alter it.
SYSTEM_POWER_STATE Machine::SystemPower() const { return PowerSystemWorking; }
// A default Handle comes back instead of a null, so the caller tests IsOpen() or Status() to see
// that the open failed.
Handle Machine::Open(std::u16string_view, OpenOptions) { return {}; }
std::vector<ReaderInfo> Machine::Readers(bool) const { return {}; }
std::vector<LoggedEvent> Machine::EventLog() const { return {}; }
void Machine::ClearEventLog() {}
void Machine::Pause(LONGLONG) {}
// Time stands still here and Pause() returns immediately, so a loop that waits for this value to
// grow would not end.
LONGLONG Machine::ElapsedMs() { return 0; }
// A reference has no null to signal failure with, so this entry throws, and a caller that must
// carry on has to catch std::logic_error.
usbbus::Bus& Machine::Bus() { throw std::logic_error("tallix_host::Machine: not implemented yet"); }

// Construction succeeds without throwing, and the failure is kept in status_.
TallixReader::TallixReader(TallixReaderOptions) : status_(STATUS_NOT_IMPLEMENTED) {}
TallixReader::~TallixReader() = default;

}  // namespace tallix_host
