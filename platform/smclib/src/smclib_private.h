// The library's own state beside each SMARTCARD_EXTENSION, and the helpers its files share.
// Nothing here is visible to a reader driver.
#pragma once

#include "smclib.h"

// Kind of a T=1 block, from its PCB.
enum class T1BlockKind : UCHAR { None, Information, Receipt, Supervisory };

// Types of S-blocks (PCB bits 5 to 1).
constexpr UCHAR kT1SResynch = 0x00;
constexpr UCHAR kT1SIfs = 0x01;
constexpr UCHAR kT1SAbort = 0x02;
constexpr UCHAR kT1SWtx = 0x03;
constexpr UCHAR kT1SResponse = 0x20;

// A block before its NAD and its error detection code are added: those two are put on when the
// block is emitted, since the driver may set T1.NAD between two blocks.
struct T1_BLOCK {
    UCHAR Pcb;
    UCHAR Length;
    UCHAR Information[SCARD_T1_MAXIMUM_IFS];
};

// One T=1 exchange: one application command and its answer.
struct T1_EXCHANGE {
    BOOLEAN Active;
    PUCHAR Command;           // private copy of the command (pool), so the answer may overwrite the
                              // shared request/reply buffer while the command can still be resent
    ULONG CommandLength;
    ULONG CommandAcknowledged;  // command bytes the card has acknowledged
    ULONG ChunkLength;          // bytes in the I-block that is outstanding
    BOOLEAN IBlockOutstanding;  // our last I-block is not yet acknowledged
    BOOLEAN IBlockChained;      // ... and it had its more-data bit set
    PUCHAR Reply;               // where the answer goes: behind the SCARD_IO_REQUEST header
    ULONG ReplyCapacity;
    ULONG ReplyLength;
    BOOLEAN ReplyOverflow;      // the answer did not fit; the chain is still followed to its end
    T1_BLOCK Next;              // the block T1Request emits next
    T1_BLOCK Sent;              // the block sent last, for retransmission
    BOOLEAN SentIsRequest;      // Sent is an S(... request)
    UCHAR RequestedIfsd;        // INF of our S(IFS request)
    ULONG ErrorCount;           // consecutive errors since the last block that made progress
    ULONG ResynchCount;         // S(RESYNCH request) blocks sent in this exchange
    BOOLEAN LastErrorTimeout;   // the last error was a mute card
    BOOLEAN AbortAcknowledged;  // we answered S(ABORT request); the exchange ends after the next block
    ULONG BlocksSent;
    ULONG BlocksReceived;
};

// The library's private record of a reader, allocated by SmartcardInitialize.
struct SMCLIB_PRIVATE {
    ULONG Signature;

    // Remove lock: starts with one hold of the library's own, which release-and-wait gives up.
    LONG RemoveCount;
    LONG Removed;               // removal began: acquisitions fail
    KEVENT RemoveEvent;         // signalled when RemoveCount reaches zero

    // A standard transmit request validated at dispatch: where its command lies in the request
    // buffer. Captured before the callback runs, because a driver may write the reply's header
    // over the request's (they share one buffer).
    PIRP TransmitIrp;
    ULONG TransmitOffset;
    ULONG TransmitLength;

    // T=0 transmission unit in flight: whether the card answers with data.
    BOOLEAN T0Receiving;
    ULONG T0Expected;           // most data bytes the answer may carry

    // T=1 session: valid from the answer-to-reset (or a protocol selection) to the next.
    BOOLEAN T1IfsRequestPending;  // ask the card for our IFSD before the first command
    BOOLEAN T1ResynchPending;     // an exchange broke off; resynchronise before the next
    BOOLEAN SuppressIfsRequest;   // SCARD_ATTR_SUPRESS_T1_IFS_REQUEST was set
    T1_EXCHANGE T1;
};

// OsData.NotificationIrp is read and written under the OsData spin lock and, inside it, the
// cancel spin lock: the reader's cancel routine and its completion path reach the slot under
// the cancel spin lock alone, and the reader's teardown under both in this order.
class NotificationSlotLock {
public:
    explicit NotificationSlotLock(POS_DEP_DATA osData) : osData_(osData)
    {
        KeAcquireSpinLock(&osData_->SpinLock, &osDataIrql_);
        IoAcquireCancelSpinLock(&cancelIrql_);
    }
    ~NotificationSlotLock()
    {
        IoReleaseCancelSpinLock(cancelIrql_);
        KeReleaseSpinLock(&osData_->SpinLock, osDataIrql_);
    }
    NotificationSlotLock(const NotificationSlotLock&) = delete;
    NotificationSlotLock& operator=(const NotificationSlotLock&) = delete;

private:
    POS_DEP_DATA osData_;
    KIRQL osDataIrql_;
    KIRQL cancelIrql_;
};

constexpr ULONG kSmclibSignature = 0x62694C53;  // "SLib"

// The private record of an extension, or null before SmartcardInitialize / after SmartcardExit.
SMCLIB_PRIVATE* SmclibPrivate(PSMARTCARD_EXTENSION smartcardExtension);

// Waiting times, guard time and elementary time unit from the parameters in force.
VOID SmclibComputeTimes(PSMARTCARD_EXTENSION smartcardExtension);

// Start a new T=1 session (after an answer-to-reset or a protocol selection).
VOID SmclibResetT1Session(PSMARTCARD_EXTENSION smartcardExtension);

// Drop a T=1 exchange that the driver did not carry to its end.
VOID SmclibAbandonT1Exchange(PSMARTCARD_EXTENSION smartcardExtension);

// The command of a transmit: the bytes behind the SCARD_IO_REQUEST header of the request
// buffer, as captured at dispatch or, for a driver that calls the protocol routines itself,
// as the header in the buffer says.
NTSTATUS SmclibTransmitCommand(PSMARTCARD_EXTENSION smartcardExtension, ULONG protocol, PUCHAR* command,
                               PULONG commandLength);

// Room for `length` more bytes in SmartcardRequest behind what the reader put there already, or
// null when they do not fit.
inline PUCHAR SmclibRequestSpace(PSMARTCARD_EXTENSION smartcardExtension, ULONG length)
{
    const SMARTCARD_REQUEST& request = smartcardExtension->SmartcardRequest;
    if (request.Buffer == nullptr || request.BufferLength > request.BufferSize ||
        request.BufferSize - request.BufferLength < length) {
        return nullptr;
    }
    return request.Buffer + request.BufferLength;
}

// Error detection codes.
UCHAR SmclibLrc(const UCHAR* bytes, ULONG count);
USHORT SmclibCrc(const UCHAR* bytes, ULONG count);

// D of an index of the bit rate adjustment table as a whole number (0 for RFU entries).
ULONG SmclibD(UCHAR dl);
ULONG SmclibF(UCHAR fl);

// Store a 32-bit value little-endian.
inline VOID SmclibStoreUlong(PUCHAR destination, ULONG value) { memcpy(destination, &value, sizeof value); }
inline ULONG SmclibLoadUlong(const UCHAR* source)
{
    ULONG value;
    memcpy(&value, source, sizeof value);
    return value;
}
