// The reader link: the terminal's byte protocol on the reader channel 0x1F, the card data
// receive, the card timing registers and the USB transport beneath them. This header is the
// reader link's interface to the rest of the driver.
//
// Every routine here runs at passive level in a thread that may wait, and the callers hold the
// reader's DeviceControlMutex, so two exchanges with one terminal never interleave.
#pragma once

#include "smclib.h"
#include "wdm.h"

// Pool tag of every block the driver takes ("SCS4" as it reads in a pool dump).
#define SCS4_POOL_TAG ((ULONG)0x34534353)  // 'S' 'C' 'S' '4' in memory order

#define RDR_RESIDUAL_BUFFER_SIZE 288

// Selector of RdrSetActive.
#define RDR_POWER_UP 1
#define RDR_POWER_DOWN 2

// Reader power state kept in READER_EXTENSION.PowerState.
#define RDR_POWER_STATE_WORKING 1
#define RDR_POWER_STATE_DOWN 2

struct _READER_EXTENSION {
    UCHAR FirmwareMajor;        // terminal firmware major version, from RdrGetFirmwareVersion
    UCHAR FirmwareMinor;        // terminal firmware minor version
    LONG PowerState;            // RDR_POWER_STATE_WORKING or RDR_POWER_STATE_DOWN
    ULONG ReadTimeout;          // milliseconds bounding each wait for card data; keeps its last value
    PDEVICE_OBJECT ReaderDevice;  // the reader's own device object, set at start
    UCHAR ResidualBuffer[RDR_RESIDUAL_BUFFER_SIZE];  // card bytes delivered beyond what a receive asked for
    ULONG ResidualCount;        // valid bytes at the start of ResidualBuffer
    HANDLE PollThreadHandle;    // the card polling thread
    PSMARTCARD_EXTENSION SmartcardExtension;  // back pointer
    BOOLEAN AtrMode;            // raised only while RdrCommand collects the answer to 0x83
};
typedef struct _READER_EXTENSION READER_EXTENSION;

// Reader command protocol
NTSTATUS RdrWriteRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, const UCHAR* data);
NTSTATUS RdrReadRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, UCHAR* data);
NTSTATUS RdrCommand(PREADER_EXTENSION reader, UCHAR command, ULONG length, const UCHAR* data, UCHAR* response,
                    ULONG* responseLength);
NTSTATUS RdrWriteCardData(PREADER_EXTENSION reader, UCHAR channel, const UCHAR* data, ULONG length);
NTSTATUS RdrGetFirmwareVersion(PREADER_EXTENSION reader);
NTSTATUS RdrSetActive(PREADER_EXTENSION reader, ULONG selector);
NTSTATUS RdrMapStatus(const UCHAR* reply);
UCHAR RdrChecksum(const UCHAR* bytes, ULONG count);

// Card data receive
NTSTATUS RdrReadCardData(PREADER_EXTENSION reader, UCHAR* data, ULONG* length);
BOOLEAN RdrIsAtrComplete(const UCHAR* atr, ULONG count);

// Card timing registers
NTSTATUS RdrProgramTiming(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS RdrSetEtu(PREADER_EXTENSION reader, ULONG value);
NTSTATUS RdrSetGuardTime(PREADER_EXTENSION reader, ULONG value);
NTSTATUS RdrSetWaitingTime(PREADER_EXTENSION reader, ULONG value);
NTSTATUS RdrSetBlockWaitingTime(PREADER_EXTENSION reader, ULONG value);

// USB transport
struct _URB;
typedef struct _URB URB;
typedef URB* PURB;
struct _DEVICE_EXTENSION;
typedef struct _DEVICE_EXTENSION DEVICE_EXTENSION;
typedef DEVICE_EXTENSION* PDEVICE_EXTENSION;

NTSTATUS UsbBulkWrite(PREADER_EXTENSION reader, const UCHAR* bytes, ULONG count);
NTSTATUS UsbBulkRead(PREADER_EXTENSION reader, UCHAR* buffer, ULONG capacity, ULONG* received);
NTSTATUS UsbSubmitUrb(PDEVICE_OBJECT readerDevice, PURB urb);
NTSTATUS UsbCallUsbdi(PDEVICE_EXTENSION deviceExtension, PURB urb, ULONG ioControlCode, PVOID argument2);
NTSTATUS UsbConfigure(PDEVICE_OBJECT readerDevice);
NTSTATUS UsbSelectConfiguration(PDEVICE_OBJECT readerDevice, struct _USB_CONFIGURATION_DESCRIPTOR* descriptor);
VOID RdrDelay(ULONG milliseconds);
