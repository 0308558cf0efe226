// The reader link: the terminal's byte protocol on the reader channel 0x1F, the card data
// receive, the card timing registers and the USB transport beneath them. This header is the
// reader link's interface to the rest of the driver.
//
// Every routine here runs at passive level in a thread that may wait, and the callers hold the
// reader's DeviceControlMutex, so two exchanges with one terminal never interleave.
#pragma once

#include "smclib.h"
#include "usbdi.h"
#include "wdm.h"

// Pool tag of every block the driver takes ("SCS4" as it reads in a pool dump).
#define SCS4_POOL_TAG ((ULONG)0x34534353)  // 'S' 'C' 'S' '4' in memory order

#define RDR_RESIDUAL_BUFFER_SIZE 288

// Selector of RdrSetActive.
#define RDR_POWER_UP 1
#define RDR_POWER_DOWN 2

// The reader channel: requests begin with 0x1F, the terminal's answers with 0xF1.
#define RDR_CHANNEL 0x1F
#define RDR_REPLY_CHANNEL 0xF1
#define RDR_STATUS_OK 0x90        // status byte of a reply when all went well
#define RDR_STATUS_BUSY 0xA4      // the terminal has nothing yet (a time-out on its side)

// Registers of the terminal, by number (RdrWriteRegister and RdrReadRegister replace them by
// their write and read codes; any other number travels unchanged).
#define RDR_REGISTER_ETU 1
#define RDR_REGISTER_GUARD_TIME 3
#define RDR_REGISTER_WAITING_TIME 5
#define RDR_REGISTER_BLOCK_WAITING_TIME 11
#define RDR_REGISTER_VENDOR 25

// Commands of the reader channel.
#define RDR_CMD_FIRMWARE_VERSION 0x80
#define RDR_CMD_SEND_TO_CARD 0x82
#define RDR_CMD_CARD_POWER_ON 0x83
#define RDR_CMD_ACTIVATE 0x84
#define RDR_CMD_DEACTIVATE 0x85
#define RDR_CMD_CARD_POWER_OFF 0x87
#define RDR_CMD_CARD_STATUS 0x89
#define RDR_CMD_PASS_THROUGH_T0 0x8A
#define RDR_CMD_PASS_THROUGH_T1 0x8B
#define RDR_CMD_WAIT_CARD_ANSWER 0x8C
#define RDR_CMD_VENDOR 0x8D

// Sizes on the wire.
#define RDR_MAX_REGISTER_DATA 4       // data bytes of a register write or read
#define RDR_MAX_COMMAND_DATA 16       // data bytes of a command frame
#define RDR_MAX_FRAME 18              // a register or command frame
#define RDR_MAX_PIECE_DATA 59         // card bytes in one card data piece or read request
#define RDR_MAX_PIECE_FRAME 62        // a card data piece with its check byte
#define RDR_MAX_REPLY 63              // the longest reply of the terminal
#define RDR_MAX_REPLY_DATA 61         // card bytes a 63-byte data reply can carry

// Receive deadlines in milliseconds (READER_EXTENSION.ReadTimeout), and the system time's units
// (100 ns) in one millisecond.
#define RDR_SYSTEM_TIME_PER_MS 10000LL
#define RDR_TIMEOUT_COMMAND 200
#define RDR_TIMEOUT_RESPONSE 2500
#define RDR_TIMEOUT_FIRMWARE 1000
#define RDR_TIMEOUT_CARD_ANSWER 1601
#define RDR_TIMEOUT_CARD_ANSWER_T1 45000

// Reader power state kept in READER_EXTENSION.PowerState.
#define RDR_POWER_STATE_WORKING 1
#define RDR_POWER_STATE_DOWN 2

// The bulk transfer request of one exchange. An exchange takes it with its scratch block, before
// its first frame goes out, and uses it for each of its transfers in turn, so that no allocation
// can fail between a frame and the read of its answer.
typedef struct _URB_BULK_OR_INTERRUPT_TRANSFER RDR_BULK_REQUEST;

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
    // Frames the terminal took whose answer has not been read (0 or 1: a frame goes out only
    // when none is owed). The terminal answers every frame once and in order, so an answer left
    // unread by a failed exchange would be read as the answer to the next frame; the transport
    // reads and drops it before that frame goes out.
    ULONG UnansweredFrames;
};
typedef struct _READER_EXTENSION READER_EXTENSION;

// Reader command protocol
NTSTATUS RdrWriteRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, const UCHAR* data);
NTSTATUS RdrReadRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, UCHAR* data);
// Command 0x8C (the wait for a card's answer) needs `response` and a `responseLength` of 1; it
// asks again while the terminal is busy (or silent) until the deadline, and leaves
// `responseLength` 1 when the final status byte was delivered, 0 when no reader channel reply
// came to deliver it from.
NTSTATUS RdrCommand(PREADER_EXTENSION reader, UCHAR command, ULONG length, const UCHAR* data, UCHAR* response,
                    ULONG* responseLength);
NTSTATUS RdrWriteCardData(PREADER_EXTENSION reader, UCHAR channel, const UCHAR* data, ULONG length);
NTSTATUS RdrGetFirmwareVersion(PREADER_EXTENSION reader);
NTSTATUS RdrSetActive(PREADER_EXTENSION reader, ULONG selector);
NTSTATUS RdrMapStatus(const UCHAR* reply);
UCHAR RdrChecksum(const UCHAR* bytes, ULONG count);

// Card data receive
NTSTATUS RdrReadCardData(PREADER_EXTENSION reader, UCHAR* data, ULONG* length);
// What one card data receive works in: its read request, one reply and its transfer request.
typedef struct _RDR_RECEIVE_BLOCK {
    UCHAR Request[2];
    UCHAR Reply[RDR_MAX_REPLY];
    RDR_BULK_REQUEST Transfer;
} RDR_RECEIVE_BLOCK;
// RdrReadCardData in a block that the caller took with its own, before its exchange's first
// frame went out, so that the receive cannot fail for want of memory once the card answers.
NTSTATUS RdrReadCardDataIn(PREADER_EXTENSION reader, RDR_RECEIVE_BLOCK* block, UCHAR* data, ULONG* length);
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

// UsbBulkWrite and UsbBulkRead on the caller's request. Before a frame goes out, an answer still
// owed to an earlier frame is read and dropped; when it does not come within the transport's
// time limit, the frame is not sent and STATUS_DEVICE_DATA_ERROR is returned (another failure of
// that read is returned as it came).
NTSTATUS UsbBulkWriteWith(PREADER_EXTENSION reader, RDR_BULK_REQUEST* request, const UCHAR* bytes, ULONG count);
NTSTATUS UsbBulkReadWith(PREADER_EXTENSION reader, RDR_BULK_REQUEST* request, UCHAR* buffer, ULONG capacity,
                         ULONG* received);
NTSTATUS UsbSubmitUrb(PDEVICE_OBJECT readerDevice, PURB urb);
NTSTATUS UsbCallUsbdi(PDEVICE_EXTENSION deviceExtension, PURB urb, ULONG ioControlCode, PVOID argument2);
NTSTATUS UsbConfigure(PDEVICE_OBJECT readerDevice);
NTSTATUS UsbSelectConfiguration(PDEVICE_OBJECT readerDevice, struct _USB_CONFIGURATION_DESCRIPTOR* descriptor);
VOID RdrDelay(ULONG milliseconds);
