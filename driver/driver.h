// The driver frame: driver entry, the per-device record, device lifecycle, Plug and Play,
// power management and the request gate. This header is the frame's interface to the rest of
// the driver.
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
    KEVENT ReaderStarted;                 // signalled while the reader is started
    KEVENT ReaderClosed;                  // signalled while no application holds the reader open
    KMUTEX DeviceControlMutex;            // held around each device-control request and each card poll
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;      // of the configuration selected at start
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;   // nonpaged copy with the pipe handles; freed at teardown
};

// Driver entry and device lifecycle
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
VOID DrvUnload(PDRIVER_OBJECT driverObject);
NTSTATUS DrvAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS DrvCreateDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject);
VOID DrvRemoveDevice(PDEVICE_OBJECT deviceObject);

// Plug and Play
NTSTATUS DrvPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvCallLowerSync(PDEVICE_OBJECT lowerDeviceObject, PIRP irp);
NTSTATUS DrvStartDevice(PDEVICE_OBJECT deviceObject);

// Power management
NTSTATUS DrvPower(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvRequestDevicePower(PDEVICE_EXTENSION deviceExtension, DEVICE_POWER_STATE state);
NTSTATUS DrvPowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID smartcardExtension);
NTSTATUS DrvSystemWorkingComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// Request gate
NTSTATUS DrvDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DrvCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
