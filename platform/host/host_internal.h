// The machine's own records behind host.h, shared by the files that implement its managers
// (machine.cpp, pnp_manager.cpp, power_manager.cpp, io_manager.cpp, event_log.cpp). Not for the
// host's users.
//
// Locks. MachineState::lock (a host mutex) guards the records' fields and is held only for a
// look or a change, never while a driver runs or a platform wait is made. Plug and Play and
// power operations are serialised by MachineState::managerMutex, a kernel mutex (so a thread
// waiting for it counts as waiting on the virtual clock), held while a manager sends its
// requests. A request record's and an open file's own locks are innermost.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

namespace tallix_host::detail {

// The bytes of a little-endian value, and back.
template <typename T>
Bytes BytesOf(const T& value)
{
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

std::string Narrow(std::u16string_view text);
std::u16string Folded(std::u16string_view text);
std::u16string LastComponent(std::u16string_view path);

struct DriverRecord {
    MachineState* machine = nullptr;
    DriverImage image;
    // The mapped image of a driver loaded from one. It stays mapped until the machine goes, as
    // the platform keeps an unloaded driver's code until nothing can return into it.
    std::unique_ptr<LoadedImage> loaded;
    PDRIVER_OBJECT object = nullptr;  // null once unloaded
    NTSTATUS entryStatus = STATUS_PENDING;
    std::unique_ptr<Driver> facade;
};

struct TerminalRecord {
    MachineState* machine = nullptr;
    unsigned number = 0;
    std::shared_ptr<usbbus::UsbDevice> device;
    DriverRecord* driver = nullptr;  // the function driver it is added to
    std::u16string driverKey;
    std::u16string deviceKey;
    std::unique_ptr<Terminal> facade;

    // Guarded by MachineState::lock.
    PDEVICE_OBJECT pdo = nullptr;       // null once the bus deleted it
    bool plugged = true;
    PnpState state = PnpState::Arrived;
    PnpState beforeQuery = PnpState::Started;  // what a cancelled query returns to
    bool removeWhenClosed = false;      // unplugged with handles open: the removal waits for the last close
    bool removing = false;              // the removal is about to be sent: no new device-control request
    int dispatching = 0;                // requests of applications inside a dispatch routine
    KEVENT drained;                     // signalled while `dispatching` is 0
};

struct OpenFile;

// One device-control request of an application, from its building to its release.
struct RequestRecord {
    std::shared_ptr<OpenFile> file;
    ULONG code = 0;
    ULONG method = METHOD_BUFFERED;
    ULONG outputLength = 0;
    Bytes systemBuffer;  // METHOD_BUFFERED: the platform's one buffer for both directions
    Bytes input;         // METHOD_NEITHER: the caller's buffers as they are
    Bytes userOutput;
    KEVENT done;         // signalled once the request completed

    std::mutex lock;  // guards the fields below
    PIRP irp = nullptr;          // null once released
    bool completed = false;
    int cancelling = 0;          // Cancel calls inside IoCancelIrp: the request outlives them
    IoResult result;
    std::shared_ptr<RequestRecord> self;  // keeps the record until its request completed
};

enum class FileState { Opening, Open, CleanedUp, Closed };

// One file object: an application's open reader.
struct OpenFile {
    MachineState* machine = nullptr;  // null once the machine is gone
    std::u16string name;
    std::string application;
    TerminalRecord* terminal = nullptr;
    PDEVICE_OBJECT target = nullptr;  // the top of the stack the create went to
    FILE_OBJECT fileObject{};
    NTSTATUS openStatus = STATUS_PENDING;

    std::mutex lock;  // guards the fields below
    FileState state = FileState::Opening;
    bool deviceGone = false;  // the terminal's stack was removed: nothing more reaches a driver
    int outstanding = 0;      // requests built and not yet completed
    KEVENT idle;              // signalled while `outstanding` is 0
};

struct MachineState {
    explicit MachineState(const MachineOptions& options);
    ~MachineState();

    ntos::Machine kernel;  // first in, last out: everything below lives on it
    std::unique_ptr<usbbus::Bus> bus;
    KMUTEX managerMutex;   // one Plug and Play or power operation at a time

    mutable std::mutex lock;
    std::vector<std::unique_ptr<DriverRecord>> drivers;
    std::vector<std::unique_ptr<TerminalRecord>> terminals;
    std::vector<std::shared_ptr<OpenFile>> files;  // the files being opened or open, until their close
    std::vector<PnpRecord> pnpLog;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    unsigned nextClassInstance = 0;

    // Holds the manager mutex for one operation on the calling thread.
    class ManagerTurn {
    public:
        explicit ManagerTurn(MachineState& machine);
        ~ManagerTurn();
        ManagerTurn(const ManagerTurn&) = delete;
        ManagerTurn& operator=(const ManagerTurn&) = delete;

    private:
        MachineState& machine_;
    };

    void Log(unsigned terminal, std::string what, UCHAR major, int minor, NTSTATUS status, ULONG_PTR information);
    TerminalRecord* TerminalOfPdo(PDEVICE_OBJECT pdo) const;  // caller holds `lock`
};

// ---------------------------------------------------------------------------------------------
// Between the managers

// Sends a new request of `major` / `minor` to the top of the terminal's stack (PoCallDriver for a
// power request), with `setup` filling the first driver's location, and waits until it
// completed. Its final status and information; STATUS_INVALID_DEVICE_STATE without a stack.
struct StackAnswer {
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    ULONG_PTR information = 0;
};
StackAnswer SendToStack(TerminalRecord& terminal, UCHAR major, UCHAR minor,
                        const std::function<void(IO_STACK_LOCATION&)>& setup);
// Sends a request built by the host to `target` (PoCallDriver for a power request) with the
// originator's completion routine, waits until it completed, frees it and returns its outcome.
// `what` names the wait in a deadlock report.
StackAnswer CallAndWait(PDEVICE_OBJECT target, PIRP irp, const char* what);

// The terminal has a function driver's stack that Plug and Play and power requests may reach.
bool HasStack(const TerminalRecord& terminal);  // caller holds `lock`

// Plug and Play steps, the caller holding the manager's turn.
NTSTATUS AddDeviceStep(TerminalRecord& terminal);
NTSTATUS PnpStep(TerminalRecord& terminal, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup = {},
                 ULONG_PTR* information = nullptr);

// The application side's part of a removal: a request of an application may enter a dispatch
// routine only while the stack stands (device-control requests and creates not even while the
// removal is about to be sent); the removal waits until none is inside.
enum class DispatchKind { Request, Teardown };  // Teardown: cleanup and close
bool BeginDispatch(TerminalRecord& terminal, DispatchKind kind);
void EndDispatch(TerminalRecord& terminal);
// Every open file of the terminal: the stack is gone.
void MarkFilesDeviceGone(MachineState& machine, TerminalRecord& terminal);
unsigned OpenFilesOf(const MachineState& machine, const TerminalRecord& terminal);  // caller holds `lock`
// Called once a file's close went through: a removal that waited for the last close follows.
void FileClosed(MachineState& machine, TerminalRecord* terminal);

// IRP_MJ_CLEANUP once per open (nothing is sent once the stack is gone); CloseFile adds the
// wait for the file's requests and IRP_MJ_CLOSE. STATUS_INVALID_HANDLE for a file not open.
NTSTATUS CleanupFile(OpenFile& file);
NTSTATUS CloseFile(OpenFile& file);

}  // namespace tallix_host::detail
