// The host machine: drives a driver the way the platform does. It loads the driver, holds the
// registry values a user sets, plugs terminals onto the USB bus and runs the Plug and Play
// manager's requests for them, runs the power manager's sleep and wake, and gives applications
// handles on readers with the I/O manager's create, device-control, cleanup and close requests.
// Tests, tallixctl and the PC/SC bridge all drive the stack through this interface.
//
//     tallix_host::Machine machine;
//     tallix_host::Driver* driver = machine.LoadDriver({});           // the Tallix driver
//     tallix_host::Terminal* terminal = machine.Plug(sim::Terminal::Create());
//     tallix_host::Handle reader = machine.Open(terminal->InterfaceNames().at(0));
//     tallix_host::IoResult state = reader.Control(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
//
// Threads. Every call that sends a request makes the calling thread a participant of the
// machine for its length (ntos::Participant), so the virtual clock stands still while it runs
// and moves only while it waits in a platform wait. Any number of application threads may use
// handles at once; Plug and Play and power operations are serialised among themselves by the
// machine (one at a time, as the platform's managers run them), and the host never holds a lock
// of its own while a driver runs. Every call runs at passive level.
//
// Lifetime. One Machine at a time per process (it owns the kernel stand-in's ntos::Machine). Its
// destructor closes the handles still open, unplugs every terminal (surprise removal, then
// removal), unloads every driver and then lets the kernel check that nothing is left: no pool
// block, request, device, thread or registry handle. Driver, Terminal and Request objects the
// machine hands out stay valid until the Machine is destroyed; a Handle may outlive it (every
// call on it then fails with STATUS_INVALID_HANDLE).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntos/machine.h"
#include "usb_bus.h"
#include "wdm.h"

namespace sim {
class Terminal;
}

namespace tallix_host {

using Bytes = std::vector<uint8_t>;

class Machine;
class Driver;
class LoadedImage;
class Terminal;
class Handle;
class Request;

namespace detail {
struct MachineState;
struct DriverRecord;
struct TerminalRecord;
struct OpenFile;
struct RequestRecord;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Names and keys the platform and the installation give

// The device interface class of smart card readers, {50DD5230-BA8A-11D1-BF5D-0000F805F530}; it is
// also the setup class under which a reader's driver key lives.
extern const GUID kSmartCardReaderClass;
// The key of the driver-wide settings ("SingleName").
inline constexpr std::u16string_view kTallixSoftwareKey = u"\\Registry\\Machine\\SOFTWARE\\Quillon\\Marlet";
inline constexpr std::u16string_view kTallixDriverName = u"\\Driver\\Tallix";

// Text of a Plug and Play minor code ("IRP_MN_START_DEVICE"), of a power minor code
// ("IRP_MN_SET_POWER"), of a system or device power state ("S3", "D0").
const char* PnpMinorName(UCHAR minor);
const char* PowerMinorName(UCHAR minor);
const char* SystemPowerName(SYSTEM_POWER_STATE state);
const char* DevicePowerName(DEVICE_POWER_STATE state);

// ---------------------------------------------------------------------------------------------
// Drivers

// One entry of a driver's message table: the event code and its text as the message compiler
// stores it (8-bit characters, each line ending in CR LF; "%1" stands for the logging device and
// "%2", "%3"... for the entry's insertion strings).
struct MessageText {
    ULONG id = 0;
    std::string text;
};
using MessageTable = std::vector<MessageText>;

// What the installation gives the platform about a driver.
struct DriverImage {
    // The driver object's name; its registry path is
    // "\Registry\Machine\System\CurrentControlSet\Services\<last part of the name>".
    std::u16string name = std::u16string(kTallixDriverName);
    // The driver's entry point. Null: the Tallix driver's DriverEntry (TallixDriverEntry()).
    PDRIVER_INITIALIZE entry = nullptr;
    // A driver image to load instead of a linked-in entry point: a PE32+ file for x64, such as
    // build/sys/x64/tallix.sys, mapped by the image loader (image_loader.h), whose DriverEntry is
    // then called. When neither this nor `entry` is given and the environment variable
    // TALLIX_DRIVER_IMAGE names an image, that image is the Tallix driver: so every suite and tool
    // runs the image unchanged.
    std::string imagePath;
    // Its message table, for the event log's texts; may also be set later (Driver::SetMessages).
    // A driver loaded from an image takes the image's own table instead (its message table
    // resource; empty, with a line on stderr saying why, when that cannot be read).
    MessageTable messages;
};

// The Tallix driver's DriverEntry.
PDRIVER_INITIALIZE TallixDriverEntry();

// A loaded driver: its driver object from DriverEntry to the unload.
class Driver {
public:
    const std::u16string& Name() const;
    std::u16string RegistryPath() const;
    PDRIVER_OBJECT Object() const;  // null once unloaded
    bool Loaded() const;
    NTSTATUS EntryStatus() const;   // what DriverEntry returned
    // The image the driver was loaded from, or null for a linked-in driver.
    const LoadedImage* Image() const;
    // Terminals whose stack this driver's AddDevice built and that have not been removed.
    std::vector<Terminal*> Terminals() const;
    // Unloads the driver once every device of it has left: DriverUnload, then the driver object
    // is deleted. STATUS_DEVICE_BUSY (nothing done) while the driver still owns a device object.
    // The platform unloads an idle driver by itself; the host does it when asked, or at the end.
    NTSTATUS Unload();

    const MessageTable& Messages() const;
    void SetMessages(MessageTable messages);

private:
    friend class Machine;
    friend struct detail::MachineState;
    explicit Driver(detail::DriverRecord* record) : record_(record) {}
    detail::DriverRecord* record_;
};

// ---------------------------------------------------------------------------------------------
// Terminals and the Plug and Play manager

// Where a terminal's device stack stands, as the Plug and Play manager sees it.
enum class PnpState {
    Arrived,          // on the bus; no function driver added (yet)
    AddFailed,        // the driver's AddDevice failed; the terminal has no function device
    Added,            // AddDevice succeeded; not started
    Started,
    StartFailed,      // the start request failed; a removal follows (Plug does it at once)
    StopPending,      // a query-stop was accepted
    Stopped,
    RemovePending,    // a query-remove was accepted
    SurpriseRemoved,  // unplugged; the surprise removal was sent, the removal is still to come
    Removed,          // the removal request was sent; the function driver's stack is gone
};
const char* PnpStateName(PnpState state);

struct PlugOptions {
    usbbus::PlugOptions bus;
    // Add and start at once, as the Plug and Play manager does when a device arrives. False: the
    // terminal only arrives on the bus; AddDevice and Start are then separate steps.
    bool addAndStart = true;
    // The strings a user sets in the terminal's driver key before it is added (REG_SZ).
    std::optional<std::u16string> vendorName;  // "VendorName"
    std::optional<std::u16string> ifdType;     // "IfdType"
    // The driver to add the terminal to; null: the driver loaded first.
    Driver* driver = nullptr;
};

// What the host sent and what came back, in order: one record per AddDevice call and per Plug and
// Play or power request the host sent (not the requests drivers send one another).
struct PnpRecord {
    unsigned terminal = 0;       // Terminal::Number()
    std::string what;            // "AddDevice", "IRP_MN_START_DEVICE", "IRP_MN_SET_POWER S3", ...
    UCHAR major = IRP_MJ_PNP;    // IRP_MJ_PNP or IRP_MJ_POWER; IRP_MJ_PNP for AddDevice too
    int minor = -1;              // -1 for AddDevice
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    LONGLONG time = 0;           // virtual time since boot, 100 ns units, when it finished
};

// A terminal plugged onto the bus, with the device stack the function driver built over its
// physical device object (PDO). Each Plug and Play step below sends exactly what the platform
// sends: a new request per step (IoAllocateIrp with the stack's size, status
// STATUS_NOT_SUPPORTED and information 0 before any driver sees it) to the top of the stack, and
// waits until it has completed. A step returns the request's final status. A step that does not
// fit the terminal's state (a start without a function driver, a request after the removal)
// returns STATUS_INVALID_DEVICE_STATE and sends nothing.
class Terminal {
public:
    unsigned Number() const;  // the bus address: 1, 2, ... in plug order
    std::shared_ptr<usbbus::UsbDevice> Device() const;
    PnpState State() const;
    bool Plugged() const;               // still on the bus (the cable is in)
    PDEVICE_OBJECT Pdo() const;         // null once the bus deleted it
    PDEVICE_OBJECT FunctionDevice() const;  // the device the driver attached over the PDO, or null
    PDEVICE_OBJECT TopOfStack() const;  // where requests for the terminal go; null without a PDO
    Driver* FunctionDriver() const;

    // The terminal's keys: the driver key (IoOpenDeviceRegistryKey, PLUGPLAY_REGKEY_DRIVER) under
    // "\Registry\Machine\System\CurrentControlSet\Control\Class\{50dd5230-...}\NNNN" and the
    // device key (PLUGPLAY_REGKEY_DEVICE) under "...\Enum\USB\VID_vvvv&PID_pppp\N\Device Parameters".
    std::u16string DriverKeyPath() const;
    std::u16string DeviceKeyPath() const;
    void SetDriverKeyString(std::u16string_view valueName, std::u16string_view value, ULONG type = REG_SZ);
    void SetDriverKeyValue(std::u16string_view valueName, ULONG type, std::span<const uint8_t> data);
    void DeleteDriverKeyValue(std::u16string_view valueName);

    // Plug and Play, step by step.
    NTSTATUS AddDevice();      // the driver's AddDevice with the PDO (again after a removal)
    NTSTATUS Start();          // IRP_MN_START_DEVICE
    NTSTATUS QueryStop();      // IRP_MN_QUERY_STOP_DEVICE
    NTSTATUS Stop();           // IRP_MN_STOP_DEVICE
    NTSTATUS CancelStop();     // IRP_MN_CANCEL_STOP_DEVICE
    NTSTATUS QueryRemove();    // IRP_MN_QUERY_REMOVE_DEVICE
    NTSTATUS CancelRemove();   // IRP_MN_CANCEL_REMOVE_DEVICE
    NTSTATUS SurpriseRemove(); // IRP_MN_SURPRISE_REMOVAL (the interfaces of the PDO are disabled after it)
    NTSTATUS RemoveDevice();   // IRP_MN_REMOVE_DEVICE; the driver's stack must be gone afterwards
    // Any Plug and Play request; `setup` fills the driver's stack location's parameters. What a
    // driver hands back in the information (a relations list, a text) belongs to the caller.
    NTSTATUS SendPnp(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup = {},
                     ULONG_PTR* information = nullptr);

    // Plug and Play, as the platform sequences it.
    // Resource rebalance: query-stop; accepted: stop, then start with the new resources;
    // refused: cancel-stop (sent to the whole stack, as the platform does). The status of the
    // query when refused, else that of the start.
    NTSTATUS Rebalance();
    // Orderly removal (the user ejects the device): query-remove; accepted: removal; refused:
    // cancel-remove. The status of the query when refused, else that of the removal.
    NTSTATUS Eject();
    // The cable is pulled: the device leaves the bus (its transfers end with
    // USBD_STATUS_DEVICE_GONE), the surprise removal is sent, and the removal follows as soon as
    // no handle is open on the reader any more (at once, or when the last one closes). Returns
    // the surprise removal's status.
    NTSTATUS Unplug();

    // Power requests of the terminal's stack (sent to its top; one at a time per device and
    // kind, as PoCallDriver serialises them).
    NTSTATUS SendPower(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                       POWER_ACTION action = PowerActionNone);
    NTSTATUS SendSystemPower(UCHAR minor, SYSTEM_POWER_STATE state);
    // A device power request through PoRequestPowerIrp, as a power policy owner asks for one:
    // the request's final status, or the call's own refusal.
    NTSTATUS RequestDevicePower(UCHAR minor, DEVICE_POWER_STATE state);
    // The device power state the function device last reported (PoSetPowerState).
    DEVICE_POWER_STATE DevicePower() const;

    // The terminal's reader as applications reach it.
    std::vector<std::u16string> InterfaceNames(bool enabledOnly = true) const;  // its device interfaces
    std::vector<std::u16string> LinkNames() const;  // symbolic links that lead to one of them
    unsigned OpenHandles() const;

    // Its transfers in the bus's wire trace (bulk only, or with the control requests too).
    std::vector<usbbus::TraceEntry> Trace(bool withControl = false) const;

private:
    friend class Machine;
    friend struct detail::MachineState;
    explicit Terminal(detail::TerminalRecord* record) : record_(record) {}
    detail::TerminalRecord* record_;
};

// ---------------------------------------------------------------------------------------------
// Applications

// The outcome of a request: its final status, its information, and for a buffered request the
// first `information` bytes of its buffer (what the I/O manager copies back: only when the
// status is no error status, as the platform does).
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes output;
};

struct OpenOptions {
    // Names the application's thread while it takes part in the machine (waits, deadlock reports).
    std::string application = "application";
    // Tests only: let a second open of an exclusive device reach the driver, to show the driver's
    // own one-application rule. The platform's I/O manager refuses it with STATUS_ACCESS_DENIED.
    bool bypassExclusiveCheck = false;
};

// A device-control request left pending. The request belongs to the machine; this object only
// looks at it, and may be dropped at any time (the request then completes on its own).
class Request {
public:
    Request() = default;
    bool Valid() const { return record_ != nullptr; }
    ULONG Code() const;
    bool Done() const;
    // Waits until the request has completed and returns its final status.
    NTSTATUS Wait();
    // Waits at most `milliseconds` of the machine's clock: STATUS_TIMEOUT if the request is still
    // pending then (it stays pending), else its final status.
    NTSTATUS Wait(LONGLONG milliseconds);
    // Cancels the request as the platform does (IoCancelIrp): true when the driver's cancel
    // routine was called. Safe at any moment, also while the request completes on another thread;
    // false once it has completed.
    bool Cancel();
    // Status STATUS_PENDING while the request has not completed.
    IoResult Result() const;

private:
    friend class Handle;
    // The result of a completed request, moved out: for the one who sent it and waits for it
    // alone (Handle::Control), so the answer's bytes are not copied again.
    IoResult TakeResult();
    explicit Request(std::shared_ptr<detail::RequestRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<detail::RequestRecord> record_;
};

// An application's open reader: one file object, created with IRP_MJ_CREATE. Device-control
// requests are built as the I/O manager builds them: IRP_MJ_DEVICE_CONTROL with the file object,
// user mode as requestor, and for METHOD_BUFFERED one system buffer of the larger of the two
// lengths holding the input; METHOD_NEITHER passes the input and output buffers as they are. Codes
// of the direct methods are refused with STATUS_INVALID_PARAMETER (the platform stand-in has no
// memory descriptor lists).
class Handle {
public:
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle();  // closes the handle if it is still open
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    NTSTATUS Status() const;   // of the open: STATUS_SUCCESS, or why it failed
    bool IsOpen() const;
    explicit operator bool() const { return IsOpen(); }
    const std::u16string& Name() const;  // as it was opened
    Terminal* Reader() const;         // the terminal whose reader it has open; null unless open
    PFILE_OBJECT FileObject() const;  // null unless open

    // One device-control request, waited for until it completes.
    IoResult Control(ULONG ioControlCode, std::span<const uint8_t> input = {}, ULONG outputLength = 0);
    // One device-control request, left to complete in its own time. When the platform cannot send
    // it, the request comes back completed already: STATUS_INVALID_HANDLE on a handle that is not
    // open, STATUS_DELETE_PENDING once the reader's stack is being removed or gone,
    // STATUS_INVALID_PARAMETER for a code of a direct method. Invalid only for an empty Handle.
    Request Submit(ULONG ioControlCode, std::span<const uint8_t> input = {}, ULONG outputLength = 0);
    // The same with the input in two pieces (a header and what follows it), joined in the
    // request's buffer: no copy of the caller's own to join them.
    IoResult Control(ULONG ioControlCode, std::span<const uint8_t> input, std::span<const uint8_t> inputMore,
                     ULONG outputLength);
    Request Submit(ULONG ioControlCode, std::span<const uint8_t> input, std::span<const uint8_t> inputMore,
                   ULONG outputLength);

    // IRP_MJ_CLEANUP, as when the application closes its last handle to the file object; its
    // requests may still be pending afterwards. Done at most once per open.
    NTSTATUS Cleanup();
    // Cleanup (if not done yet), then waits until every request of this handle has completed
    // (they hold the file object), then IRP_MJ_CLOSE. Returns the close's status; the handle is
    // closed whatever it is.
    NTSTATUS Close();

    // The standard smart card requests, with their buffer layouts.
    IoResult PowerCard(ULONG action);                 // IOCTL_SMARTCARD_POWER: the ATR on power-up
    IoResult SetProtocol(ULONG protocols);            // IOCTL_SMARTCARD_SET_PROTOCOL: the protocol chosen
    // IOCTL_SMARTCARD_TRANSMIT with an SCARD_IO_REQUEST header; `output` holds the card's answer
    // without the header, `information` counts what the driver returned, header included.
    IoResult Transmit(ULONG protocol, std::span<const uint8_t> command, ULONG answerCapacity = 258);
    IoResult GetAttribute(ULONG attribute, ULONG capacity = 64);  // IOCTL_SMARTCARD_GET_ATTRIBUTE
    IoResult GetState();                              // IOCTL_SMARTCARD_GET_STATE
    Request WaitForPresent();                         // IOCTL_SMARTCARD_IS_PRESENT
    Request WaitForAbsent();                          // IOCTL_SMARTCARD_IS_ABSENT

private:
    friend class Machine;
    friend struct detail::MachineState;
    explicit Handle(std::shared_ptr<detail::OpenFile> file) : file_(std::move(file)) {}
    // A request the platform answers itself, without sending it (the handle is closed, the
    // device gone, the method unsupported).
    static Request Refused(const std::shared_ptr<detail::OpenFile>& file, ULONG code, NTSTATUS status);
    std::shared_ptr<detail::OpenFile> file_;
};

// An application's thread that takes part in the machine for its whole life: counted as running
// from its start (the virtual clock cannot move before it first waits) until its body returns,
// and joined with a platform wait, so the clock keeps moving while the joining thread waits. For
// application threads that wait on the clock (Request::Wait with a time-out, Machine::Pause)
// while another participant, such as a test's main thread, waits for them to end.
class ApplicationThread {
public:
    ApplicationThread(const std::string& name, std::function<void()> body);
    ~ApplicationThread();  // joins unless joined
    ApplicationThread(const ApplicationThread&) = delete;
    ApplicationThread& operator=(const ApplicationThread&) = delete;
    void Join();

private:
    HANDLE thread_ = nullptr;
};

// A reader as the system lists it: one device interface of the smart card reader class.
struct ReaderInfo {
    std::u16string interfaceName;
    bool enabled = false;
    std::vector<std::u16string> linkNames;  // symbolic links that lead to the interface
    unsigned terminal = 0;                  // Terminal::Number(); 0 when the PDO is not a terminal's
    PnpState state = PnpState::Arrived;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
    unsigned openHandles = 0;
};

// ---------------------------------------------------------------------------------------------
// The event log

struct LoggedEvent {
    NTSTATUS code = 0;
    NTSTATUS finalStatus = 0;
    ULONG uniqueErrorValue = 0;
    std::u16string insertion;       // insertion strings, joined by NUL characters
    std::vector<ULONG> dumpData;
    std::u16string driverName;      // the driver whose driver or device object logged it
    std::u16string sourceName;      // the logging object as "%1" shows it
    std::optional<std::string> text;  // the message table's text (final CR LF dropped, insertions
                                      // substituted, CR LF inside as "\n"); none without an entry
    LONGLONG time = 0;              // virtual time since boot, 100 ns units
};
// "0xC0100003  An internal i/o buffer is too small." or the code alone.
std::string FormatEvent(const LoggedEvent& event);

// ---------------------------------------------------------------------------------------------
// The machine

struct MachineOptions {
    ntos::MachineOptions kernel;  // clock (virtual by default), seed, shutdown checks, debug echo
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loading. Loads the image when one is given, creates the driver object, fills its extension
    // and calls DriverEntry with the registry path. Null (with the status) when the image is
    // refused or DriverEntry fails; *error then says why (a refused image is also reported on
    // stderr when no error string is given).
    Driver* LoadDriver(DriverImage image, NTSTATUS* status = nullptr, std::string* error = nullptr);
    std::vector<Driver*> Drivers() const;

    // The registry a user sets. Single-name mode on: "SingleName" (REG_SZ, `value`) under
    // kTallixSoftwareKey; off: the key removed. The driver reads it once, at DriverEntry.
    void SetSingleName(bool on, std::u16string_view value = u"1");
    // Any value under an absolute key (REG_SZ strings as UTF-16 without their terminating NUL).
    void SetRegistryString(std::u16string_view keyPath, std::u16string_view valueName, std::u16string_view value,
                           ULONG type = REG_SZ);
    void DeleteRegistryValue(std::u16string_view keyPath, std::u16string_view valueName);

    // The Plug and Play manager. The terminal arrives on the bus and, unless asked otherwise, is
    // added (the driver's AddDevice with its PDO) and started. A failed start is followed by the
    // removal, as the platform does. Returns the terminal (also when a step failed: see State()
    // and PnpLog()); null only when the bus refuses the device.
    Terminal* Plug(std::shared_ptr<usbbus::UsbDevice> device, PlugOptions options = {});
    std::vector<Terminal*> Terminals() const;
    Terminal* TerminalByNumber(unsigned number) const;
    std::vector<PnpRecord> PnpLog() const;
    void ClearPnpLog();

    // The power manager. Sleep: a system query-power request for `state` to every stack a
    // function driver built (and that was not pulled out); if one refuses, the queried stacks get a set-power for the working state and the
    // refusal is returned; else a system set-power request for `state` to every stack. Wake: a
    // system set-power request for the working state to every stack. Each returns the first
    // failure, else STATUS_SUCCESS. States: PowerSystemSleeping1 to PowerSystemShutdown.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state);
    NTSTATUS Wake();
    SYSTEM_POWER_STATE SystemPower() const;

    // Applications. Opens a reader by its device interface name or by a symbolic link name that
    // leads to one ("\DosDevices\SCReader0", "\??\SCReader0" or "SCReader0"). The interface must
    // be enabled. The I/O manager refuses, without sending anything, a second open of an
    // exclusive device (DO_EXCLUSIVE on any device of the stack; a file counts until its close
    // completed) with STATUS_ACCESS_DENIED, an unknown name or a disabled interface with
    // STATUS_OBJECT_NAME_NOT_FOUND, a stack being removed with STATUS_DELETE_PENDING and one still
    // initialising with STATUS_NO_SUCH_DEVICE; otherwise the driver's create decides. The handle
    // tells the status.
    Handle Open(std::u16string_view name, OpenOptions options = {});
    // Every device interface of the smart card reader class, enabled ones only unless asked.
    std::vector<ReaderInfo> Readers(bool enabledOnly = true) const;

    // The event log, each entry with the text of its driver's message table.
    std::vector<LoggedEvent> EventLog() const;
    void ClearEventLog();

    // The clock: lets `milliseconds` of machine time pass on the calling thread (a platform
    // delay; on the virtual clock it costs no wall time). Virtual time since boot in ms.
    void Pause(LONGLONG milliseconds);
    static LONGLONG ElapsedMs();

    usbbus::Bus& Bus();

private:
    std::unique_ptr<detail::MachineState> state_;
};

// ---------------------------------------------------------------------------------------------
// The common case: the Tallix driver loaded, one simulated terminal (with a card) plugged in and
// started, and an application handle open on its reader.

struct TallixReaderOptions {
    MachineOptions machine;
    // The card in the slot: an ATR preset name of sim/cards.h ("t1-jcop", "t0-hist-14", ...);
    // empty: no card.
    std::string card = "t1-jcop";
    // The driver: null entry is the Tallix driver linked into the program.
    DriverImage driver;
    bool singleName = false;
    std::optional<std::u16string> vendorName;
    std::optional<std::u16string> ifdType;
    bool open = true;  // open a handle on the reader
    // Runs after the driver is loaded and before the terminal is plugged (faults, registry...).
    std::function<void(Machine&)> beforePlug;
};

class TallixReader {
public:
    explicit TallixReader(TallixReaderOptions options = {});
    ~TallixReader();
    TallixReader(const TallixReader&) = delete;
    TallixReader& operator=(const TallixReader&) = delete;

    // STATUS_SUCCESS when every step worked, else the first failure (load, start or open).
    NTSTATUS Status() const { return status_; }
    Machine& GetMachine() { return machine_; }
    Driver* GetDriver() { return driver_; }
    Terminal* GetTerminal() { return terminal_; }
    sim::Terminal& Simulator() { return *simulator_; }
    Handle& Reader() { return handle_; }

private:
    Machine machine_;
    std::shared_ptr<sim::Terminal> simulator_;
    Driver* driver_ = nullptr;
    Terminal* terminal_ = nullptr;
    Handle handle_;
    NTSTATUS status_ = STATUS_SUCCESS;
};

}  // namespace tallix_host
