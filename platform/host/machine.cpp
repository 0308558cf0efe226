// The machine: its lifetime, loading and unloading drivers, the registry values a user sets,
// the record of what the managers sent, the clock, and the names of codes and states.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "host_internal.h"
#include "image_loader.h"

namespace tallix_host {

const GUID kSmartCardReaderClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

namespace detail {

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

// Folds a to z and leaves other letters as they are: u"usb é" becomes u"USB é". Two names that
// differ just in ASCII case fold to the same string and can then be compared with ==.
std::u16string Folded(std::u16string_view text)
{
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return folded;
}

// For u"\\Driver\\Foo" this gives u"Foo". A path without a backslash comes back whole, and one
// that ends in a backslash gives an empty string.
std::u16string LastComponent(std::u16string_view path)
{
    const size_t separator = path.rfind(u'\\');
    return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

// The kernel member is built in the initializer list, so it stands before the body creates the bus
// and initializes a kernel mutex.
MachineState::MachineState(const MachineOptions& options) : kernel(options.kernel)
{
    bus = std::make_unique<usbbus::Bus>();
    KeInitializeMutex(&managerMutex, 0);
    ntos::NameObject(&managerMutex, "Plug and Play and power manager");
}

// The verifier's names outlive nothing they name: a later object at the same address must not
// be reported under this one's name, and a process that runs machine after machine must not grow.
MachineState::~MachineState() { ntos::NameObject(&managerMutex, nullptr); }

// Holds the managers' mutex for a scope. The wait has no timeout, so a second thread blocks here
// until the first one's turn ends. Callers declare their ntos::Participant before the turn:
// destruction runs in reverse, so the mutex is released while the thread is still a participant.
MachineState::ManagerTurn::ManagerTurn(MachineState& machine) : machine_(machine)
{
    KeWaitForSingleObject(&machine_.managerMutex, Executive, KernelMode, FALSE, nullptr);
}

// A kernel mutex belongs to the thread that acquired it, so a turn must end on the thread it began
// on.
MachineState::ManagerTurn::~ManagerTurn() { KeReleaseMutex(&machine_.managerMutex, FALSE); }

// The record is filled and stamped before the lock is taken, which keeps the locked part to the
// push. Two threads logging at once may therefore append in the opposite order to their times.
void MachineState::Log(unsigned terminal, std::string what, UCHAR major, int minor, NTSTATUS status,
                       ULONG_PTR information)
{
    PnpRecord record;
    record.terminal = terminal;
    record.what = std::move(what);
    record.major = major;
    record.minor = minor;
    record.status = status;
    record.information = information;
    record.time = ntos::ElapsedSinceBoot();
    std::lock_guard guard(lock);
    pnpLog.push_back(std::move(record));
}

// Takes no lock although it walks the terminals list, so guarding the list is left to the caller.
// The pointer returned still belongs to the list.
TerminalRecord* MachineState::TerminalOfPdo(PDEVICE_OBJECT pdo) const
{
    for (const auto& terminal : terminals) {
        // The null test matters for a terminal that has no PDO: without it, a lookup of null would
        // match that terminal.
        if (terminal->pdo == pdo && pdo != nullptr) return terminal.get();
    }
    return nullptr;
}

}  // namespace detail

using detail::DriverRecord;
using detail::MachineState;
using detail::TerminalRecord;

// ---------------------------------------------------------------------------------------------
// Names

const char* PnpMinorName(UCHAR minor)
{
    // The byte has a meaning only together with its major code: minor 0 is IRP_MN_START_DEVICE
    // here and IRP_MN_WAIT_WAKE in PowerMinorName. Callers have to choose the function by major
    // code.
    switch (minor) {
    case IRP_MN_START_DEVICE: return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE: return "IRP_MN_STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE: return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "IRP_MN_QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_INTERFACE: return "IRP_MN_QUERY_INTERFACE";
    case IRP_MN_QUERY_CAPABILITIES: return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_QUERY_RESOURCES: return "IRP_MN_QUERY_RESOURCES";
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: return "IRP_MN_QUERY_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_DEVICE_TEXT: return "IRP_MN_QUERY_DEVICE_TEXT";
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return "IRP_MN_FILTER_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_ID: return "IRP_MN_QUERY_ID";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "IRP_MN_QUERY_PNP_DEVICE_STATE";
    case IRP_MN_QUERY_BUS_INFORMATION: return "IRP_MN_QUERY_BUS_INFORMATION";
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: return "IRP_MN_DEVICE_USAGE_NOTIFICATION";
    case IRP_MN_SURPRISE_REMOVAL: return "IRP_MN_SURPRISE_REMOVAL";
    default: return "IRP_MN_(unknown)";
    }
}

const char* PowerMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
    default: return "IRP_MN_(unknown power)";
    }
}

const char* SystemPowerName(SYSTEM_POWER_STATE state)
{
    // The enumerator's value is one above the number in the name: PowerSystemWorking is 1 and
    // gives "S0", PowerSystemHibernate is 5 and gives "S4". There is no default label, so a value
    // outside the enumeration falls through to "S?".
    switch (state) {
    case PowerSystemUnspecified: return "unspecified";
    case PowerSystemWorking: return "S0";
    case PowerSystemSleeping1: return "S1";
    case PowerSystemSleeping2: return "S2";
    case PowerSystemSleeping3: return "S3";
    case PowerSystemHibernate: return "S4";
    case PowerSystemShutdown: return "S5";
    case PowerSystemMaximum: return "maximum";
    }
    return "S?";
}

const char* DevicePowerName(DEVICE_POWER_STATE state)
{
    // Offset by one like the system states: PowerDeviceD0 is 1 and PowerDeviceD3 is 4.
    switch (state) {
    case PowerDeviceUnspecified: return "unspecified";
    case PowerDeviceD0: return "D0";
    case PowerDeviceD1: return "D1";
    case PowerDeviceD2: return "D2";
    case PowerDeviceD3: return "D3";
    case PowerDeviceMaximum: return "maximum";
    }
    return "D?";
}

const char* PnpStateName(PnpState state)
{
    switch (state) {
    case PnpState::Arrived: return "arrived";
    case PnpState::AddFailed: return "add failed";
    case PnpState::Added: return "added";
    case PnpState::Started: return "started";
    case PnpState::StartFailed: return "start failed";
    case PnpState::StopPending: return "stop pending";
    case PnpState::Stopped: return "stopped";
    case PnpState::RemovePending: return "remove pending";
    case PnpState::SurpriseRemoved: return "surprise removed";
    case PnpState::Removed: return "removed";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Drivers

const std::u16string& Driver::Name() const { return record_->image.name; }

// Only the last component of the image's name goes into the path, so a driver named
// u"\\Driver\\Foo" has its key at ...\\Services\\Foo.
std::u16string Driver::RegistryPath() const
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + detail::LastComponent(record_->image.name);
}

// Read under the lock because Unload clears the pointer under it. The result is a snapshot, and
// null means the driver has been unloaded.
PDRIVER_OBJECT Driver::Object() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->object;
}

bool Driver::Loaded() const { return Object() != nullptr; }

// LoadDriver stores this before the record joins the list, and Unload leaves it alone, so it can
// still be read after the driver is gone.
NTSTATUS Driver::EntryStatus() const { return record_->entryStatus; }

// Lists terminals bound to this driver that still have a device stack; one whose stack is gone is
// left out. The pointers are borrowed from the terminal records.
std::vector<Terminal*> Driver::Terminals() const
{
    MachineState& machine = *record_->machine;
    std::lock_guard guard(machine.lock);
    std::vector<Terminal*> terminals;
    for (const auto& terminal : machine.terminals) {
        if (terminal->driver == record_ && detail::HasStack(*terminal)) terminals.push_back(terminal->facade.get());
    }
    return terminals;
}

// Holds the managers' turn throughout, so a load or another unload cannot come between the checks
// and the deletion. The record stays in the machine's list, so Driver pointers held by callers
// remain valid and a second call gets STATUS_INVALID_DEVICE_STATE.
NTSTATUS Driver::Unload()
{
    MachineState& machine = *record_->machine;
    ntos::Participant participant("pnp manager");
    MachineState::ManagerTurn turn(machine);
    PDRIVER_OBJECT object = Object();
    if (object == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // DeviceObject heads the list of devices the driver has created; while one is left, the
    // driver's code is still needed and it stays loaded.
    if (object->DeviceObject != nullptr) return STATUS_DEVICE_BUSY;
    // Called without the machine's lock, because DriverUnload is the driver's own code and may run
    // for long. Until the pointer is cleared below, Loaded() still answers true.
    ntos::DeleteDriver(object);  // runs DriverUnload first
    std::lock_guard guard(machine.lock);
    record_->object = nullptr;
    return STATUS_SUCCESS;
}

const MessageTable& Driver::Messages() const
{
    std::lock_guard guard(record_->machine->lock);
    return record_->image.messages;
}

// Replaces the whole table, including texts LoadDriver took from an image's resource section.
void Driver::SetMessages(MessageTable messages)
{
    std::lock_guard guard(record_->machine->lock);
    record_->image.messages = std::move(messages);
}

// ---------------------------------------------------------------------------------------------
// The machine

Machine::Machine(MachineOptions options) : state_(std::make_unique<MachineState>(options)) {}

Machine::~Machine()
{
    MachineState& machine = *state_;
    {
        ntos::Participant participant("machine shutdown");
        // Applications first: their closes reach the drivers while the stacks stand.
        std::vector<std::shared_ptr<detail::OpenFile>> files;
        {
            std::lock_guard guard(machine.lock);
            // The copy lets CloseFile run without the machine's lock, and its shared pointers keep
            // the files alive through the loop and the detaching at the end.
            files = machine.files;
        }
        for (const auto& file : files) detail::CloseFile(*file);
        // Then every terminal leaves as when its cable is pulled, and the idle drivers unload.
        for (Terminal* terminal : Terminals()) {
            // Either condition is enough: a terminal may be unplugged already while its stack
            // still stands.
            if (terminal->Plugged() || detail::HasStack(*terminal->record_)) terminal->Unplug();
        }
        // Comes after the unplugging because Unload refuses with STATUS_DEVICE_BUSY while a driver
        // has device objects.
        for (Driver* driver : Drivers()) {
            if (driver->Loaded()) driver->Unload();
        }
        std::lock_guard guard(machine.lock);
        for (const auto& file : files) {
            std::lock_guard fileGuard(file->lock);
            // A file object is shared and may outlive the machine, so its pointer back is cleared.
            // Locks are taken in the order machine, then file.
            file->machine = nullptr;
        }
    }
    // The bus goes after the terminals have been unplugged and while the rest of the state still
    // exists; state_ itself is destroyed after this body.
    machine.bus.reset();
}

namespace {

// Whether a routine type has the platform's calling convention (NTAPI: ms_abi on x86-64).
template <typename Routine>
struct HasPlatformConvention : std::false_type {};
// Matches a pointer to an ms_abi function with a fixed argument list. Other types, a variadic
// routine among them, fall to the primary template and give false.
template <typename Result, typename... Arguments>
struct HasPlatformConvention<Result(__attribute__((ms_abi))*)(Arguments...)> : std::true_type {};

// The driver image at `path`, mapped, or null with the status and the message saying why.
std::unique_ptr<LoadedImage> LoadImage(const std::string& path, NTSTATUS* status, std::string* error)
{
    std::unique_ptr<LoadedImage> image = LoadedImage::Load(path, PlatformRoutines(), error);
    if (image == nullptr) {
        // The error_code overload does not throw; if the lookup itself fails it answers false, and
        // the status is then STATUS_OBJECT_NAME_NOT_FOUND. A file that is there but would not load
        // gives STATUS_INVALID_IMAGE_FORMAT.
        std::error_code ignored;
        *status = std::filesystem::exists(path, ignored) ? STATUS_INVALID_IMAGE_FORMAT : STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    // The image calls the platform's routines and the host calls its callbacks directly, with
    // the platform's convention; a build whose routines have another cannot run it.
    if constexpr (!HasPlatformConvention<PDRIVER_INITIALIZE>::value) {
        *status = STATUS_NOT_SUPPORTED;
        *error = path + ": this build's platform routines do not have the platform's calling convention (NTAPI), so it "
                        "cannot run a driver image";
        return nullptr;
    }
    return image;
}

}  // namespace

// Null for a driver that was given as an entry point and not loaded from an image file. The record
// keeps ownership.
const LoadedImage* Driver::Image() const { return record_->loaded.get(); }

// The entry point is chosen in this order: the image at imagePath, the caller's entry, the image
// named by the environment, then TallixDriverEntry. Null means failure, and status and error may
// each be null. The Driver returned belongs to the machine.
Driver* Machine::LoadDriver(DriverImage image, NTSTATUS* status, std::string* error)
{
    MachineState& machine = *state_;
    ntos::Participant participant("pnp manager");
    MachineState::ManagerTurn turn(machine);
    // The environment counts only when the caller named neither an entry nor a path, so an
    // explicit choice is not overridden. An empty variable is treated as unset.
    if (image.entry == nullptr && image.imagePath.empty()) {
        const char* fromEnvironment = std::getenv("TALLIX_DRIVER_IMAGE");
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') image.imagePath = fromEnvironment;
    }
    // Built privately and added to the list as the last step, so a failed load leaves nothing
    // there: an early return destroys the record together with any image it holds.
    auto record = std::make_unique<DriverRecord>();
    record->machine = &machine;
    if (!image.imagePath.empty()) {
        std::string refusal;
        NTSTATUS refused = STATUS_SUCCESS;
        record->loaded = LoadImage(image.imagePath, &refused, &refusal);
        if (record->loaded == nullptr) {
            if (status != nullptr) *status = refused;
            if (error != nullptr) *error = refusal;
            else std::fprintf(stderr, "%s\n", refusal.c_str());
            return nullptr;
        }
        // Overrides an entry the caller passed along with a path.
        image.entry = record->loaded->Entry();
        // An image's event texts are its own, read from its resource section as the platform's
        // event viewer reads them: a table given beside the image is not the one that ships.
        image.messages.clear();
        for (const ImageMessage& message : record->loaded->Messages()) image.messages.push_back({message.id, message.text});
        // A faulty message table is reported on stderr but does not stop the load.
        if (!record->loaded->MessageTableProblem().empty())
            std::fprintf(stderr, "%s: %s\n", record->loaded->Name().c_str(), record->loaded->MessageTableProblem().c_str());
    }
    if (image.entry == nullptr) image.entry = TallixDriverEntry();
    // From here on image has been moved from, so the code below reads record->image.
    record->image = std::move(image);
    NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;
    // A driver linked into the host has no mapped image, so it gets a null base and size 0.
    PVOID imageBase = record->loaded ? reinterpret_cast<PVOID>(record->loaded->Base()) : nullptr;
    const ULONG imageSize = record->loaded ? static_cast<ULONG>(record->loaded->Size()) : 0;
    // DriverEntry runs in here under the managers' turn but without the machine's lock, since the
    // record is not yet visible to others.
    PDRIVER_OBJECT object = ntos::CreateDriver(record->image.name, record->image.entry, &entryStatus, imageBase, imageSize);
    if (status != nullptr) *status = entryStatus;
    if (object == nullptr) {
        if (error != nullptr) *error = "DriverEntry failed with " + std::string(NtStatusName(entryStatus));
        return nullptr;
    }
    record->object = object;
    record->entryStatus = entryStatus;
    record->facade.reset(new Driver(record.get()));
    // Fetched before the move below empties record. The record itself does not change address when
    // its unique_ptr moves into the list, so the facade's pointer to it stays good.
    Driver* driver = record->facade.get();
    std::lock_guard guard(machine.lock);
    machine.drivers.push_back(std::move(record));
    return driver;
}

// In load order, with unloaded drivers included because Unload keeps their records; check Loaded()
// before relying on the driver object.
std::vector<Driver*> Machine::Drivers() const
{
    std::lock_guard guard(state_->lock);
    std::vector<Driver*> drivers;
    for (const auto& record : state_->drivers) drivers.push_back(record->facade.get());
    return drivers;
}

// With on false the value is ignored, and anything else stored under the same key goes too.
void Machine::SetSingleName(bool on, std::u16string_view value)
{
    if (on) {
        ntos::RegistrySetString(kTallixSoftwareKey, u"SingleName", value);
    } else {
        // The whole key goes, as on a system where the setting was never written: a query of a
        // key that is there succeeds even without the value.
        ntos::RegistryDeleteKey(kTallixSoftwareKey);
    }
}

void Machine::SetRegistryString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value,
                                ULONG type)
{
    ntos::RegistrySetString(keyPath, valueName, value, type);
}

void Machine::DeleteRegistryValue(std::u16string_view keyPath, std::u16string_view valueName)
{
    ntos::RegistryDeleteValue(keyPath, valueName);
}

std::vector<Terminal*> Machine::Terminals() const
{
    std::lock_guard guard(state_->lock);
    std::vector<Terminal*> terminals;
    for (const auto& record : state_->terminals) terminals.push_back(record->facade.get());
    return terminals;
}

Terminal* Machine::TerminalByNumber(unsigned number) const
{
    std::lock_guard guard(state_->lock);
    for (const auto& record : state_->terminals) {
        if (record->number == number) return record->facade.get();
    }
    return nullptr;
}

// Returns a copy, so the caller can walk it without the lock while the managers go on logging.
std::vector<PnpRecord> Machine::PnpLog() const
{
    std::lock_guard guard(state_->lock);
    return state_->pnpLog;
}

void Machine::ClearPnpLog()
{
    std::lock_guard guard(state_->lock);
    state_->pnpLog.clear();
}

void Machine::Pause(LONGLONG milliseconds)
{
    ntos::Participant participant("application");
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns; a positive one would be an
    // absolute time. At 10,000 ticks a millisecond, a pause of 5 gives -50,000.
    interval.QuadPart = -milliseconds * ntos::kTicksPerMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Integer division drops the part of a millisecond that has not completed.
LONGLONG Machine::ElapsedMs() { return ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond; }

// The reference is good until the machine's destructor releases the bus.
usbbus::Bus& Machine::Bus() { return *state_->bus; }

// The thread is started during construction, so body may already be running before the constructor
// returns; whatever it captures must be ready by then.
ApplicationThread::ApplicationThread(const std::string& name, std::function<void()> body)
    : thread_(ntos::StartThread(name, std::move(body)))
{
}

// Waits for the body to finish, so what the body refers to must outlive this object, and a body
// that does not return blocks here.
ApplicationThread::~ApplicationThread() { Join(); }

void ApplicationThread::Join()
{
    if (thread_ == nullptr) return;
    ntos::Participant participant("application");
    ntos::JoinThread(thread_);
    // Marks the thread as joined, so the destructor's Join after an explicit one returns at once.
    thread_ = nullptr;
}

}  // namespace tallix_host
