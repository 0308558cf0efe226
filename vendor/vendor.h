// The terminal control codes: the vendor device-control dispatcher and its handlers (keypad
// channels, the card-bound keypad transaction, card data pass-through, direct pipe transfers).
// This header is their interface to the rest of the driver.
//
// Every routine runs at passive level on the thread of a vendor device-control request, inside
// the library's handling of it, while the request gate holds the reader's DeviceControlMutex.
//
// Every vendor code is METHOD_BUFFERED: a request carries one block (the I/O manager's system
// buffer, as long as the larger of the input and output lengths) that holds the input on entry
// and receives the output. The handlers take that block as input and as output, and the
// request's reported length (IoStatus.Information), which must never exceed the output length.
// Nothing the application or the terminal says is used to index the block before it was
// checked against these lengths.
#pragma once

#include "reader/reader.h"
#include "smclib.h"
#include "usbdi.h"
#include "wdm.h"

// The vendor control codes: SCARD_CTL_CODE of a function number (0x310000 + 4 n).
#define IOCTL_VENDOR_READER_INFO SCARD_CTL_CODE(0x801)
#define IOCTL_VENDOR_WRITE_REGISTER SCARD_CTL_CODE(0x805)
#define IOCTL_VENDOR_READ_REGISTER SCARD_CTL_CODE(0x806)
#define IOCTL_VENDOR_SEND_CARD_DATA SCARD_CTL_CODE(0x807)
#define IOCTL_VENDOR_READ_CARD_DATA SCARD_CTL_CODE(0x808)
#define IOCTL_VENDOR_KEYPAD_3F SCARD_CTL_CODE(0x883)
#define IOCTL_VENDOR_KEYPAD_4F SCARD_CTL_CODE(0x884)
#define IOCTL_VENDOR_KEYPAD_5F SCARD_CTL_CODE(0x885)
#define IOCTL_VENDOR_PIPE_WRITE SCARD_CTL_CODE(0x904)
#define IOCTL_VENDOR_PIPE_READ SCARD_CTL_CODE(0x905)
#define IOCTL_VENDOR_READER_COMMAND SCARD_CTL_CODE(0x910)
#define IOCTL_VENDOR_CARD_EXCHANGE SCARD_CTL_CODE(0x911)
#define IOCTL_VENDOR_SET_PTS_DL SCARD_CTL_CODE(0x912)
#define IOCTL_VENDOR_RESERVED SCARD_CTL_CODE(0x914)
#define IOCTL_VENDOR_WRITE_DATA_9A SCARD_CTL_CODE(0x915)
#define IOCTL_VENDOR_WRITE_DATA_9B SCARD_CTL_CODE(0x916)

// The driver's own version, reported by IOCTL_VENDOR_READER_INFO.
#define VENDOR_DRIVER_VERSION_MAJOR 2
#define VENDOR_DRIVER_VERSION_MINOR 7
#define VENDOR_READER_INFO_LENGTH 20         // the output IOCTL_VENDOR_READER_INFO needs
#define VENDOR_READER_INFO_HEADER 8          // library version, driver and firmware versions
#define VENDOR_READER_INFO_IDENTIFIED 18     // ... and the terminal's identification

// The keypad channels. A request frame is the channel, up to 59 command bytes and their XOR;
// the answer begins with the channel's halves swapped and a status byte.
#define VENDOR_CHANNEL_3F 0x3F
#define VENDOR_CHANNEL_4F 0x4F
#define VENDOR_CHANNEL_5F 0x5F
#define VENDOR_KEYPAD_MAX_PIECE 59           // command bytes in one keypad frame
#define VENDOR_KEYPAD_FAILURE_ANSWER 2       // status byte and the byte after it
// The longest answer a keypad row expects (a block read pass: the status byte, the count and
// 59 memory bytes), so that the answer frame, E + 2 bytes, is the terminal's longest reply.
#define VENDOR_KEYPAD_MAX_ANSWER (RDR_MAX_REPLY - 2)

// Scratch blocks of the keypad rows and the pass-through: what one card answer or one
// gathered block read can fill.
#define VENDOR_SCRATCH_SIZE 272

// ReadTimeout left behind by a channel 0x5F request and used by a card data pass-through.
#define VENDOR_TIMEOUT_KEYPAD_5F 10000
#define VENDOR_TIMEOUT_PASS_THROUGH 20000

// The card-bound keypad transaction (rows 0x86 and 0x87 of channel 0x3F).
#define VENDOR_KEYPAD_CLOSE_STEP 0x85
#define VENDOR_KEYPAD_PROTOCOL_T1 0x80       // bit of the parameter byte: the card speaks T=1
#define VENDOR_CARD_COMMAND_FILLER 0xFF      // stands for a PIN byte the terminal puts in
#define VENDOR_CARD_ANSWER_MAX 258           // the longest answer to a short command: 256 + SW1 SW2

// Write-data frames on the reader channel.
#define VENDOR_WRITE_DATA_9A 0x9A
#define VENDOR_WRITE_DATA_9B 0x9B
#define VENDOR_WRITE_DATA_FRAME 288          // the frame buffer

// Direct pipe transfers: endpoint numbers, the transfer buffer and the status word in front of
// the output block.
#define VENDOR_PIPE_ENDPOINT_WRITE 1
#define VENDOR_PIPE_ENDPOINT_READ 2
#define VENDOR_PIPE_TRANSFER_BUFFER 260
#define VENDOR_PIPE_STATUS_LENGTH 4
#define VENDOR_PIPE_STATUS_OK 0
#define VENDOR_PIPE_STATUS_NO_MEMORY 1
#define VENDOR_PIPE_STATUS_TIMEOUT 2
#define VENDOR_PIPE_STATUS_FAILED 3

// RDF_IOCTL_VENDOR: serves every control code the library does not know. The code is
// MajorIoControlCode; the request is OsData->CurrentIrp.
NTSTATUS NTAPI VendorDeviceControl(PSMARTCARD_EXTENSION smartcardExtension);

// Keypad channels.

// How a row of a keypad channel's command table is served.
enum VENDOR_KEYPAD_ACTION : UCHAR {
    VendorRowExchange,   // the whole input goes to the terminal, answered with E bytes
    VendorRowFirmware,   // answered by the driver from the firmware version, no traffic
    VendorRowBlockRead,  // a memory read in passes of 59 bytes
    VendorRowAccept,     // success at once: nothing sent, nothing reported
    VendorRowCardCommand,  // the card-bound transaction
};

// What a row asks of the caller's input.
enum VENDOR_KEYPAD_INPUT : UCHAR {
    VendorInputThree,    // exactly 3 bytes: command, parameter, parameter
    VendorInputCounted,  // at least 3 bytes, and byte 2 + 3 in all
    VendorInputAny,
};

struct VENDOR_KEYPAD_ROW {
    UCHAR Command;
    VENDOR_KEYPAD_ACTION Action;
    VENDOR_KEYPAD_INPUT Input;
    UCHAR Output;           // least output length (input byte 2 more when OutputCounted)
    BOOLEAN OutputCounted;
    UCHAR Answer;           // E, the expected answer length of an exchanged row
};

// A keypad channel's command set: commands not in it are refused with STATUS_UNSUCCESSFUL.
struct VENDOR_KEYPAD_CHANNEL {
    UCHAR Channel;
    ULONG ReadTimeout;      // left in READER_EXTENSION.ReadTimeout by every request; 0: untouched
    const VENDOR_KEYPAD_ROW* Rows;
    ULONG RowCount;
};

// The steps every keypad handler shares: the block checked, a private copy of the input taken
// (the answer is written into the same block), the row found and its length rules checked, and
// the row served.
NTSTATUS VendorKeypadRequest(PREADER_EXTENSION reader, const VENDOR_KEYPAD_CHANNEL* channel, const UCHAR* input,
                             ULONG inputLength, UCHAR* output, ULONG outputLength, PULONG_PTR reportedLength);

// One request and one answer on a keypad channel: the command goes out in frames of up to 59
// command bytes, each answered. `length` holds E, the row's expected answer length (2 to
// VENDOR_KEYPAD_MAX_ANSWER), on entry, and on success the number of bytes of the last answer
// block placed at the start of `output`, which must hold E bytes. A refusal by the terminal is
// data: its 2-byte failure answer, with success.
NTSTATUS VendorKeypadExchange(PREADER_EXTENSION reader, UCHAR channel, const UCHAR* command, ULONG commandLength,
                              UCHAR* output, PULONG length);
// The three keypad codes. `input` and `output` may be the same block; the reported length is set
// on success only.
NTSTATUS VendorKeypad5F(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength);
NTSTATUS VendorKeypad4F(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength);
NTSTATUS VendorKeypad3F(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength);
// Rows 0x86 and 0x87 of channel 0x3F: the keypad step opened, the card command with its filler
// bytes sent by the selected protocol, the step closed. `command` is the handler's private copy
// of the input (`inputLength` bytes); the request block is IoRequest.RequestBuffer/ReplyBuffer.
NTSTATUS VendorKeypadCardCommand(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* command, ULONG inputLength,
                                 ULONG outputLength, PULONG_PTR reportedLength);

// Card data pass-through: the caller's bytes sent to the card by the terminal's own protocol
// engine, and the card's answer collected.
NTSTATUS VendorCardExchange(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                            ULONG outputLength, PULONG_PTR reportedLength);
// Write-data frames 0x9A or 0x9B (by MajorIoControlCode); reports nothing.
NTSTATUS VendorWriteData(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* input, ULONG inputLength);

// `value` in the 4 bytes at `destination`, least significant first, whatever the processor.
VOID VendorStoreUlong(PUCHAR destination, ULONG value);

// Direct pipe transfers.
// The first pipe whose endpoint number (low 4 bits of its address) is `endpoint`.
BOOLEAN VendorFindPipe(UCHAR endpoint, PUSBD_INTERFACE_INFORMATION interfaceInformation, PUSHORT maximumPacketSize,
                       USBD_PIPE_HANDLE* pipeHandle);
// The caller's input out on endpoint 1 in packets; the status word goes to the block's start.
NTSTATUS VendorPipeWrite(PDEVICE_EXTENSION deviceExtension, PUCHAR block, PULONG_PTR reportedLength,
                         ULONG inputLength, ULONG outputLength);
// One packet from endpoint 2 behind the status word.
NTSTATUS VendorPipeRead(PDEVICE_EXTENSION deviceExtension, PUCHAR block, PULONG_PTR reportedLength,
                        ULONG outputLength);
