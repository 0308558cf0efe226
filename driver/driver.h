// The driver frame: driver entry, the per-device record, device lifecycle, Plug and Play,
// power management and the request gate. This header is the frame's interface to the rest of
// the driver.
//
// Locks and events of a reader, in the order they are taken: SpinLock (IoCount only, never
// across a wait), the library's remove lock, DeviceControlMutex, the library's OsData spin lock,
// the platform's cancel spin lock. DeviceControlMutex is held around every exchange with the
// terminal: each device-control request, each poll of the polling thread, the start's
// configuration and first commands, and the terminal steps of a power transition. A
// device-control request takes its remove-lock hold (a count, not a lock anyone waits to own)
// before its place in IoCount, and keeps it while the gate holds it back, so that a removal
// waits for it to have left.
#pragma once

#include "reader/reader.h"
#include "smclib.h"
#include "usbdi.h"
#include "wdm.h"

struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT DeviceObject;          // the device object that owns this record
    PDEVICE_OBJECT PhysicalDeviceObject;  // the terminal's PDO; device power requests go to it
    SMARTCARD_EXTENSION SmartcardExtension;  // the library's record of this reader
    PDEVICE_OBJECT AttachedDeviceObject;  // the device directly below; every request sent down goes here
    UNICODE_STRING InterfaceName;         // symbolic link of the reader's device interface; freed at teardown
    UNICODE_STRING LinkName;              // reader link name from the library; empty when none was made
    LONG IoCount;                         // device-control requests inside the gate; -1 while a stop is pending
    KSPIN_LOCK SpinLock;                  // guards IoCount, never held across a wait
    KEVENT PollStop;                      // set to end the card polling thread
    KEVENT ReaderStarted;                 // signalled while the reader is started; the gate waits for it
    KEVENT ReaderClosed;                  // signalled while no application holds the reader open
    KMUTEX DeviceControlMutex;            // held around every exchange with the terminal (see above)
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;      // of the configuration selected at start
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;   // nonpaged copy with the pipe handles; freed at teardown
    // Signalled while the gate lets waiting requests go on: with ReaderStarted, and while the
    // gate refuses requests (GateRefusal). Cleared with ReaderStarted by an accepted query-stop.
    KEVENT GateOpen;
    // STATUS_SUCCESS while the gate admits requests; else the status every request gets at once:
    // STATUS_DEVICE_NOT_READY after a failed start (until a start succeeds), STATUS_DEVICE_REMOVED
    // from a removal on. Under SpinLock.
    NTSTATUS GateRefusal;
    // The terminal should be working but did not take its activation (command 0x84) at the
    // return to full power: the next request and the next poll try again. Under
    // DeviceControlMutex.
    BOOLEAN ActivationPending;
};

// Readers that can exist at once; a reader's unit number is its slot, 0 to 15.
#define DRV_MAXIMUM_UNITS 16
// Entries of the data-rate list that every reader's capabilities point to.
#define DRV_DATA_RATE_COUNT 5

// Event-log codes. 0xC0100003 has the message table's text "An internal i/o buffer is too
// small." and is logged when a reader cannot be created; 0xC0100002 (a reader cannot start)
// has no entry in the table.
#define DRV_EVENT_CREATE_FAILED ((NTSTATUS)0xC0100003L)
#define DRV_EVENT_START_FAILED ((NTSTATUS)0xC0100002L)

// A wide string literal in the platform's WCHAR, which is wchar_t there and char16_t here.
#if defined(_WIN32)
#define DRV_WIDE(text) L##text
#else
#define DRV_WIDE(text) u##text
#endif

// The software key whose value "SingleName" turns single-name mode on, and the value.
#define DRV_SOFTWARE_KEY DRV_WIDE("\\Registry\\Machine\\SOFTWARE\\Quillon\\Marlet")
#define DRV_SINGLE_NAME_VALUE DRV_WIDE("SingleName")
// Values of the device's driver key that replace the reader's vendor strings.
#define DRV_VENDOR_NAME_VALUE DRV_WIDE("VendorName")
#define DRV_IFD_TYPE_VALUE DRV_WIDE("IfdType")

// Driver-wide state, set at driver entry and touched only by the routines of driver entry and
// device lifecycle, which the Plug and Play manager runs one at a time.
extern UCHAR DrvUnitSlots[DRV_MAXIMUM_UNITS];   // 0 free, 1 taken
extern UCHAR DrvSingleName;                     // 1 while single-name mode is on
extern ULONG DrvDataRates[DRV_DATA_RATE_COUNT];  // bits per second, lowest first

// Completes a request the driver ends itself: `status`, information 0, no priority boost.
// Returns `status`.
NTSTATUS DrvCompleteRequest(PIRP irp, NTSTATUS status);

// Driver entry and device lifecycle (passive level)
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
VOID NTAPI DrvUnload(PDRIVER_OBJECT driverObject);
NTSTATUS NTAPI DrvAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS DrvCreateDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject);
// Waits for the polling thread's end, for the request or poll that holds DeviceControlMutex and
// for every remove-lock hold to be given back (an open reader's too: the platform removes a reader
// only once it is closed), then releases everything the reader owns. A null device object does
// nothing.
VOID DrvRemoveDevice(PDEVICE_OBJECT deviceObject);

// Registry values (passive level)
// Single-name mode is on exactly when the software key's query succeeds.
BOOLEAN DrvQuerySingleName();
// Copies VendorName and IfdType from the device's driver key over the reader's defaults when
// both are usable (each 1 to 32 bytes as 8-bit text); returns whether they were taken.
BOOLEAN DrvTakeVendorStrings(PDEVICE_EXTENSION deviceExtension);

// Plug and Play (passive level)
NTSTATUS NTAPI DrvPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvCallLowerSync(PDEVICE_OBJECT lowerDeviceObject, PIRP irp);
NTSTATUS DrvStartDevice(PDEVICE_OBJECT deviceObject);

// Opens the request gate: a count that an accepted query-stop left at -1 starts again from 0,
// a refusal after a failed start ends, and ReaderStarted and GateOpen let the requests held back
// go in. Both events are set only here and by DrvRefuseRequests, under SpinLock with the count,
// so a request that wakes for them never finds the count negative and no refusal.
VOID DrvOpenGate(PDEVICE_EXTENSION deviceExtension);
// From now on every request at the gate, held or new, fails at once with `refusal`
// (STATUS_DEVICE_NOT_READY or STATUS_DEVICE_REMOVED; a removal's refusal is never replaced).
VOID DrvRefuseRequests(PDEVICE_EXTENSION deviceExtension, NTSTATUS refusal);

// How DrvForwardAndWait hands a request to the lower driver.
enum DRV_LOWER_CALL {
    DrvCallPlain,  // IofCallDriver: Plug and Play requests
    DrvCallPower,  // PoCallDriver: power requests
};
// Hands the request down with the current stack location copied and waits, at passive level,
// until the lower drivers have finished it; the request comes back to the caller, who completes
// it. Returns the lower drivers' final status.
NTSTATUS DrvForwardAndWait(PDEVICE_OBJECT lowerDeviceObject, PIRP irp, DRV_LOWER_CALL call);

// Power management (passive level: the device object is power-pageable)
NTSTATUS NTAPI DrvPower(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvRequestDevicePower(PDEVICE_EXTENSION deviceExtension, DEVICE_POWER_STATE state);
// The power-up steps of a device D0 request, run by DrvPower once the lower drivers have
// finished it (they wait for the terminal, which a completion routine must not). Gives back the
// request's remove-lock hold and starts the next power request.
NTSTATUS DrvPowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID smartcardExtension);
// The steps after the lower drivers have finished a system request for the working state: the
// device D0 request when they succeeded, then the request's remove-lock hold goes back.
NTSTATUS DrvSystemWorkingComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
// Activates the terminal when its activation at the return to full power failed: called by the
// gate and the polling thread, with DeviceControlMutex held, before they use the terminal. A
// failure leaves the activation pending for the next try.
VOID DrvRetryActivation(PDEVICE_EXTENSION deviceExtension);

// Request gate (passive level, on the applications' threads)
NTSTATUS NTAPI DrvDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS NTAPI DrvCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS NTAPI DrvCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
