// The smart card driver library's interface: the per-reader record SMARTCARD_EXTENSION, the
// reader callback slots, the standard request codes and the library routines a reader driver
// calls. Implemented in platform/smclib/src.
//
// What a reader driver can rely on:
// - SmartcardDeviceControl checks every length and state before a callback runs, fills
//   IoRequest (the request's buffered block as RequestBuffer and ReplyBuffer, its input and
//   output lengths, Information pointing at IoStatus.Information), MajorIoControlCode (the
//   control code), MinorIoControlCode and OsData.CurrentIrp, and completes the request with the
//   callback's status unless that is STATUS_PENDING. MinorIoControlCode holds the power action
//   (power), the protocol mask without SCARD_PROTOCOL_DEFAULT (set protocol), the selected
//   protocol (transmit), and for every code it does not serve itself (RDF_IOCTL_VENDOR) the
//   protocols that the card's last ATR and the reader both offer (0 without a powered card).
// - Is-present and is-absent wait in OsData.NotificationIrp, already marked pending, when the
//   RDF_CARD_TRACKING callback is called; SmartcardDeviceControl then returns STATUS_PENDING.
//   The library looks at and changes that slot holding OsData.SpinLock and, inside it, the
//   cancel spin lock. A reader takes the request out of the slot under the cancel spin lock
//   (its cancel routine before it gives that lock back), and then owns its completion: the
//   library completes only a request it still finds there (one the callback did not keep, or
//   one left at SmartcardExit).
// - A T=1 session tells the card the reader's MaxIFSD (at most 254) by an S(IFS request)
//   before its first command, and again after each resynchronisation, unless MaxIFSD is 0 or
//   the default 32 or SCARD_ATTR_SUPRESS_T1_IFS_REQUEST was set.
// - A T=1 exchange lives within one request; one the driver breaks off ends with that request,
//   and the next command starts with a resynchronisation.
// - SmartcardExit releases everything SmartcardInitialize took (and cancels a card-tracking
//   request still waiting); it must run before the extension's memory goes.
#pragma once

#include "wdm.h"

#define SMCLIB_VERSION 0x150
#define MAXIMUM_ATTR_STRING_LENGTH 32
#define MAXIMUM_SMARTCARD_READERS 10
#define SCARD_ATR_LENGTH 33
#define MAX_ATR_BUFFER 64

// Card states
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

// Protocols
#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000
#define SCARD_PROTOCOL_DEFAULT 0x80000000
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

// Power actions
#define SCARD_POWER_DOWN 0
#define SCARD_COLD_RESET 1
#define SCARD_WARM_RESET 2

// Reader types and mechanical properties
#define SCARD_READER_TYPE_SERIAL 0x01
#define SCARD_READER_TYPE_PARALELL 0x02
#define SCARD_READER_TYPE_KEYBOARD 0x04
#define SCARD_READER_TYPE_SCSI 0x08
#define SCARD_READER_TYPE_IDE 0x10
#define SCARD_READER_TYPE_USB 0x20
#define SCARD_READER_TYPE_PCMCIA 0x40
#define SCARD_READER_TYPE_VENDOR 0xF0

// Protocol type selection requested by a set-protocol request
#define PTS_TYPE_DEFAULT 0x00
#define PTS_TYPE_OPTIMAL 0x01
#define PTS_TYPE_USER 0x02

// Reader callback slots
#define RDF_CARD_POWER 0
#define RDF_TRANSMIT 1
#define RDF_CARD_EJECT 2
#define RDF_READER_SWALLOW 3
#define RDF_CARD_TRACKING 4
#define RDF_SET_PROTOCOL 5
#define RDF_DEBUG_LEVEL 6
#define RDF_CARD_CONFISCATE 7
#define RDF_IOCTL_VENDOR 8
#define RDF_ATR_PARSE 9
#define RDF_MAX_SLOTS 16

// Standard reader requests
#define SCARD_CTL_CODE(code) CTL_CODE(FILE_DEVICE_SMARTCARD, (code), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SMARTCARD_POWER SCARD_CTL_CODE(1)
#define IOCTL_SMARTCARD_GET_ATTRIBUTE SCARD_CTL_CODE(2)
#define IOCTL_SMARTCARD_SET_ATTRIBUTE SCARD_CTL_CODE(3)
#define IOCTL_SMARTCARD_CONFISCATE SCARD_CTL_CODE(4)
#define IOCTL_SMARTCARD_TRANSMIT SCARD_CTL_CODE(5)
#define IOCTL_SMARTCARD_EJECT SCARD_CTL_CODE(6)
#define IOCTL_SMARTCARD_SWALLOW SCARD_CTL_CODE(7)
#define IOCTL_SMARTCARD_IS_PRESENT SCARD_CTL_CODE(10)
#define IOCTL_SMARTCARD_IS_ABSENT SCARD_CTL_CODE(11)
#define IOCTL_SMARTCARD_SET_PROTOCOL SCARD_CTL_CODE(12)
#define IOCTL_SMARTCARD_GET_STATE SCARD_CTL_CODE(14)
#define IOCTL_SMARTCARD_GET_LAST_ERROR SCARD_CTL_CODE(15)
#define IOCTL_SMARTCARD_GET_PERF_CNTR SCARD_CTL_CODE(16)

// Attribute tags of get and set attribute
#define SCARD_ATTR_VALUE(Class, Tag) ((((ULONG)(Class)) << 16) | ((ULONG)(Tag)))
#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_SYSTEM 0x7fff
#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_CHANNEL_ID SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110)
#define SCARD_ATTR_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_DEFAULT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121)
#define SCARD_ATTR_MAX_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122)
#define SCARD_ATTR_DEFAULT_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123)
#define SCARD_ATTR_MAX_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124)
#define SCARD_ATTR_MAX_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125)
#define SCARD_ATTR_POWER_MGMT_SUPPORT SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131)
#define SCARD_ATTR_CHARACTERISTICS SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150)
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201)
#define SCARD_ATTR_CURRENT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202)
#define SCARD_ATTR_CURRENT_F SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203)
#define SCARD_ATTR_CURRENT_D SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204)
#define SCARD_ATTR_CURRENT_N SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205)
#define SCARD_ATTR_CURRENT_W SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206)
#define SCARD_ATTR_CURRENT_IFSC SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207)
#define SCARD_ATTR_CURRENT_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208)
#define SCARD_ATTR_CURRENT_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209)
#define SCARD_ATTR_CURRENT_CWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020a)
#define SCARD_ATTR_CURRENT_EBC_ENCODING SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020b)
#define SCARD_ATTR_EXTENDED_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020c)
#define SCARD_ATTR_ICC_PRESENCE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300)
#define SCARD_ATTR_ICC_INTERFACE_STATUS SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301)
#define SCARD_ATTR_CURRENT_IO_STATE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_ICC_TYPE_PER_ATR SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304)
#define SCARD_ATTR_DEVICE_UNIT SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001)
#define SCARD_ATTR_DEVICE_IN_USE SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002)
#define SCARD_ATTR_SUPRESS_T1_IFS_REQUEST SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0007)

// Header in front of the data of a transmit request and of its reply.
struct SCARD_IO_REQUEST {
    ULONG dwProtocol;
    ULONG cbPciLength;  // length of this header plus any protocol information after it
};
typedef SCARD_IO_REQUEST* PSCARD_IO_REQUEST;

// F and the maximum clock frequency by Fl; RFU entries are zero.
struct CLOCK_RATE_CONVERSION {
    ULONG F;
    ULONG fs;  // maximum clock frequency in Hz
};
typedef const CLOCK_RATE_CONVERSION* PCLOCK_RATE_CONVERSION;

// D as a fraction by Dl; RFU entries are zero.
struct BIT_RATE_ADJUSTMENT {
    ULONG DNumerator;
    ULONG DDivisor;
};
typedef const BIT_RATE_ADJUSTMENT* PBIT_RATE_ADJUSTMENT;

struct PTS_DATA {
    UCHAR Type;  // PTS_TYPE_DEFAULT, PTS_TYPE_OPTIMAL or PTS_TYPE_USER
    UCHAR Fl;
    UCHAR Dl;
    ULONG CLKFrequency;  // kHz
    ULONG DataRate;      // bits per second
    UCHAR StopBits;
};
typedef PTS_DATA* PPTS_DATA;

struct SCARD_CARD_CAPABILITIES {
    BOOLEAN InversConvention;
    ULONG etu;  // elementary time unit in microseconds
    struct {
        UCHAR Buffer[MAX_ATR_BUFFER];
        UCHAR Length;
    } ATR;
    struct {
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    PCLOCK_RATE_CONVERSION ClockRateConversion;
    PBIT_RATE_ADJUSTMENT BitRateAdjustment;
    UCHAR Fl;
    UCHAR Dl;
    UCHAR II;
    UCHAR P;
    UCHAR N;
    ULONG GT;  // guard time in microseconds
    struct {
        ULONG Supported;
        ULONG Selected;
    } Protocol;
    struct {
        UCHAR WI;
        ULONG WT;  // work waiting time in microseconds
    } T0;
    struct {
        UCHAR IFSC;
        UCHAR CWI;
        UCHAR BWI;
        UCHAR EDC;  // bit 0: CRC when set, LRC when clear
        ULONG CWT;  // microseconds
        ULONG BWT;  // microseconds
        ULONG BGT;  // microseconds
    } T1;
    PTS_DATA PtsData;
    // Room the platform's library keeps for itself: PtsData and this make 100 bytes.
    UCHAR Reserved[100 - sizeof(PTS_DATA)];
};
typedef SCARD_CARD_CAPABILITIES* PSCARD_CARD_CAPABILITIES;

struct SCARD_READER_CAPABILITIES {
    ULONG SupportedProtocols;
    ULONG Reserved;
    ULONG ReaderType;
    ULONG MechProperties;
    ULONG CurrentState;
    ULONG Channel;
    struct {
        ULONG Default;
        ULONG Max;
    } CLKFrequency;  // kHz
    struct {
        ULONG Default;
        ULONG Max;
    } DataRate;      // bits per second
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
    struct {
        PULONG List;
        UCHAR Entries;
    } DataRatesSupported;
    struct {
        PULONG List;
        UCHAR Entries;
    } CLKFrequenciesSupported;
    // Reserved: the two lists and this make 96 bytes on either architecture.
    UCHAR Reserved1[96 - 4 * sizeof(PVOID)];
};
typedef SCARD_READER_CAPABILITIES* PSCARD_READER_CAPABILITIES;

struct VENDOR_ATTR {
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    ULONG UnitNo;
    struct {
        USHORT BuildNumber;
        UCHAR VersionMinor;
        UCHAR VersionMajor;
    } IfdVersion;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdSerialNo;
    ULONG Reserved[25];
};
typedef VENDOR_ATTR* PVENDOR_ATTR;

struct SMARTCARD_REQUEST {
    PUCHAR Buffer;
    ULONG BufferSize;
    ULONG BufferLength;
};
typedef SMARTCARD_REQUEST SMARTCARD_REPLY;
typedef SMARTCARD_REQUEST* PSMARTCARD_REQUEST;
typedef SMARTCARD_REPLY* PSMARTCARD_REPLY;

struct T0_DATA {
    ULONG Lc;
    ULONG Le;
};

// The T=1 state the library shows the driver, in the platform's layout. This library keeps its
// exchange in its private state and fills IFSC, IFSD, NAD, SSN, RSN, Wtx and State here; the
// other members are the platform's library's own bookkeeping and stay zero.
struct T1_DATA {
    UCHAR IFSC;           // information field size of the card in force
    UCHAR IFSD;           // information field size of the reader in force
    ULONG BytesReceived;  // bytes of the card's answer received so far
    ULONG BytesSent;      // bytes of the command sent so far
    ULONG BytesToSend;    // bytes of the command still to send
    UCHAR LastError;      // the last transmission error seen
    BOOLEAN MoreData;     // the card's answer is chained
    UCHAR NAD;            // node address byte sent in each block
    ULONG OriginalState;  // the state a retransmission returns to
    UCHAR Resend;         // retransmissions of the last block
    UCHAR Resynch;        // resynchronisations of this exchange
    UCHAR RSN;            // send sequence number expected in the card's next I-block
    UCHAR SSN;            // send sequence number of the next I-block we send
    ULONG State;          // the library's protocol state (SCARD_T1_STATE_...)
    ULONG Wtx;            // waiting time extension multiplier the card asked for (0: none)
    PUCHAR ReplyData;     // where the card's answer is being assembled
    BOOLEAN WaitForReply; // a block was sent and the answer is due
    UCHAR InfBytesSent;   // information bytes of the last I-block
    UCHAR Reserved[6];
};

struct _SMARTCARD_EXTENSION;
typedef struct _SMARTCARD_EXTENSION SMARTCARD_EXTENSION;
typedef SMARTCARD_EXTENSION* PSMARTCARD_EXTENSION;
struct _READER_EXTENSION;
typedef struct _READER_EXTENSION* PREADER_EXTENSION;
struct SMCLIB_PRIVATE;  // the library's own state, out of the driver's sight

struct OS_DEP_DATA {
    PDEVICE_OBJECT DeviceObject;
    PIRP CurrentIrp;
    PIRP NotificationIrp;   // a waiting is-present or is-absent request; see the top of this file
    KMUTEX Mutex;
    KSPIN_LOCK SpinLock;
    SMCLIB_PRIVATE* Library;
};
typedef OS_DEP_DATA* POS_DEP_DATA;

typedef NTSTATUS (NTAPI* PREADER_FUNCTION)(PSMARTCARD_EXTENSION smartcardExtension);

struct _SMARTCARD_EXTENSION {
    ULONG Version;
    VENDOR_ATTR VendorAttr;
    PREADER_FUNCTION ReaderFunction[RDF_MAX_SLOTS];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    struct {
        PULONG_PTR Information;  // the request's IoStatus.Information
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode;
    ULONG MinorIoControlCode;
    POS_DEP_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PREADER_EXTENSION ReaderExtension;
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    T0_DATA T0;
    T1_DATA T1;
    PVOID PerfInfo;
    // Reserved: PerfInfo and this make 100 bytes.
    ULONG Reserved[25 - sizeof(PVOID) / sizeof(ULONG)];
};
// A driver built on this header shares the record with the platform's own library.
static_assert(sizeof(SMARTCARD_EXTENSION) == (sizeof(PVOID) == 8 ? 1024 : 892), "the extension has its platform size");
static_assert(sizeof(T1_DATA) == (sizeof(PVOID) == 8 ? 56 : 48), "T1_DATA has its platform size");

// ---------------------------------------------------------------------------------------------
// The library's own conventions (a driver may rely on them; they are not reader-specific).

// Pool tag of every block the library takes: OsData, its private state, the request and reply
// buffers, link names and the copy of a T=1 command ("SmLb" as it reads in a pool dump).
#define SMCLIB_POOL_TAG ((ULONG)0x624C6D53)

// Smallest SmartcardRequest/SmartcardReply buffer: a T=1 block of 3 + 254 + 2 bytes and a T=0
// transmission unit of 5 + 255 bytes fit with room for a reader's own prefix.
#define SMCLIB_MINIMUM_BUFFER_SIZE 288

// Values ISO/IEC 7816-3 gives when the answer-to-reset leaves a parameter out.
#define SCARD_T0_WI_DEFAULT 10
#define SCARD_T1_IFSC_DEFAULT 32
#define SCARD_T1_IFSD_DEFAULT 32
#define SCARD_T1_BWI_DEFAULT 4
#define SCARD_T1_CWI_DEFAULT 13
#define SCARD_T1_MAXIMUM_IFS 254

// T=1 error recovery bounds: a block is sent again (or asked for again) at most this many times
// before resynchronisation, and an exchange sends at most this many S(RESYNCH request) blocks
// before it gives up.
#define SCARD_T1_MAXIMUM_RETRIES 2
#define SCARD_T1_MAXIMUM_RESYNCHS 3

// T1_DATA.State: where the library's T=1 exchange stands (for traces and debugging).
#define SCARD_T1_STATE_IDLE 0        // no exchange in progress
#define SCARD_T1_STATE_SENDING 1     // sending the command, possibly chained
#define SCARD_T1_STATE_RECEIVING 2   // the card's answer is arriving, possibly chained
#define SCARD_T1_STATE_RESYNCH 3     // an S(RESYNCH request) is outstanding
#define SCARD_T1_STATE_IFS 4         // our S(IFS request) is outstanding
#define SCARD_T1_STATE_ABORTED 5     // the card aborted the chain; the exchange ends

// Error detection codes of T=1 (CardCapabilities.T1.EDC bit 0). The LRC is the XOR of every
// byte of the block before it. The CRC is the ISO/IEC 13239 CRC-16 (x^16 + x^12 + x^5 + 1)
// computed bit-reflected (0x8408) from an initial value of 0xFFFF without final complement, and
// sent most significant byte first.
#define SCARD_T1_EDC_LRC 0x00
#define SCARD_T1_EDC_CRC 0x01

// The mute-card convention of SmartcardT1Reply: a SmartcardReply.BufferLength of 0 means that
// no block arrived within the block waiting time (extended by T1.Wtx when it was not 0); a
// block shorter than its prologue announces is judged as a damaged block.

// Remove lock: one hold of the library's own from SmartcardInitialize on; acquisitions fail
// with STATUS_DELETE_PENDING once SmartcardReleaseRemoveLockAndWait began. That routine gives
// up the caller's hold and the library's own and waits this long (on the machine's clock) for
// the others; the verifier stops the machine when holds remain then, when SmartcardExit finds
// holds beyond the library's own, or when a release has no acquisition to match.
#define SMCLIB_REMOVE_WAIT_SECONDS 60

// Reader link names: "\DosDevices\SCReader<N>", N the lowest free number below this bound.
#define SMCLIB_MAXIMUM_LINK_NUMBER 100

// ISO/IEC 7816-3 tables by index: F and the maximum clock frequency by Fi/Fl, D by Di/Dl. The
// card capabilities point to them; RFU entries are zero.
extern const CLOCK_RATE_CONVERSION SmartcardClockRateConversion[16];
extern const BIT_RATE_ADJUSTMENT SmartcardBitRateAdjustment[16];

// Library routines, exported by their C names as the platform's library has them.
#ifdef __cplusplus
extern "C" {
#endif
NTSTATUS NTAPI SmartcardInitialize(PSMARTCARD_EXTENSION smartcardExtension);
VOID NTAPI SmartcardExit(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardDeviceControl(PSMARTCARD_EXTENSION smartcardExtension, PIRP irp);
NTSTATUS NTAPI SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS NTAPI SmartcardDeleteLink(PUNICODE_STRING linkName);
VOID NTAPI SmartcardLogError(PVOID object, NTSTATUS errorCode, PUNICODE_STRING insertion, ULONG dumpData);
NTSTATUS NTAPI SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION smartcardExtension, ULONG tag);
VOID NTAPI SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION smartcardExtension);
VOID NTAPI SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION smartcardExtension, ULONG tag);
VOID NTAPI SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardT0Request(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardT0Reply(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardT1Request(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardT1Reply(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardRawRequest(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS NTAPI SmartcardRawReply(PSMARTCARD_EXTENSION smartcardExtension);
#ifdef __cplusplus
}
#endif
