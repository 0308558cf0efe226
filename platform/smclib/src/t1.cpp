// The T=1 block protocol of ISO/IEC 7816-3 (clause 11) on the interface device's side.
//
// The driver moves the blocks: it calls SmartcardT1Request, sends SmartcardRequest to the card,
// collects the card's block into SmartcardReply (length 0 when the card stayed mute within the
// block waiting time, times T1.Wtx when that is not 0) and calls SmartcardT1Reply, as long as
// that answers STATUS_MORE_PROCESSING_REQUIRED. Everything else is here: sequence numbers,
// chaining both ways against IFSC and IFSD, R-blocks, S-blocks and error recovery.
#include "smclib_private.h"

#include "ntos/machine.h"

namespace {

// Bounds an exchange with a card that never stops chaining or asking for time: an answer has
// at most 65536 + 2 bytes, so no sound exchange needs more blocks than this.
constexpr ULONG kMaximumBlocksPerExchange = 70000;
constexpr ULONG kMaximumAnswerLength = 65538;

constexpr UCHAR kPcbIBlockSequence = 0x40;
constexpr UCHAR kPcbIBlockMore = 0x20;
constexpr UCHAR kPcbRBlock = 0x80;
constexpr UCHAR kPcbRBlockSequence = 0x10;
constexpr UCHAR kPcbSBlock = 0xC0;
constexpr UCHAR kRErrorEdc = 0x01;    // EDC or parity error
constexpr UCHAR kRErrorOther = 0x02;  // other errors (also a block that never came)

enum class Verdict { Valid, Mute, EdcError, Malformed };

struct ReceivedBlock {
    T1BlockKind Kind;
    UCHAR Pcb;
    UCHAR Length;
    const UCHAR* Information;
};

ULONG EdcLength(PSMARTCARD_EXTENSION smartcardExtension)
{
    return (smartcardExtension->CardCapabilities.T1.EDC & SCARD_T1_EDC_CRC) ? 2 : 1;
}

Verdict Judge(PSMARTCARD_EXTENSION smartcardExtension, ReceivedBlock* block)
{
    const SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    ULONG length = reply.BufferLength;
    if (reply.Buffer == nullptr || length == 0) return Verdict::Mute;
    if (length > reply.BufferSize) length = reply.BufferSize;
    const UCHAR* bytes = reply.Buffer;
    const ULONG edcLength = EdcLength(smartcardExtension);
    if (length < 3 + edcLength) return Verdict::Malformed;
    const UCHAR len = bytes[2];
    if (len == 0xFF) return Verdict::Malformed;  // LEN 255 is RFU
    if (length != 3 + static_cast<ULONG>(len) + edcLength) return Verdict::Malformed;
    const ULONG covered = 3 + len;
    if (edcLength == 1) {
        if (SmclibLrc(bytes, covered) != bytes[covered]) return Verdict::EdcError;
    } else {
        const USHORT crc = SmclibCrc(bytes, covered);
        if (bytes[covered] != static_cast<UCHAR>(crc >> 8) || bytes[covered + 1] != static_cast<UCHAR>(crc)) {
            return Verdict::EdcError;
        }
    }
    block->Pcb = bytes[1];
    block->Length = len;
    block->Information = bytes + 3;
    if ((block->Pcb & 0x80) == 0) {
        block->Kind = T1BlockKind::Information;
        if (len > smartcardExtension->T1.IFSD) return Verdict::Malformed;
    } else if ((block->Pcb & 0xC0) == kPcbRBlock) {
        block->Kind = T1BlockKind::Receipt;
        if (len != 0) return Verdict::Malformed;
    } else {
        block->Kind = T1BlockKind::Supervisory;
        const UCHAR type = static_cast<UCHAR>(block->Pcb & 0x1F);
        if (type == kT1SIfs || type == kT1SWtx) {
            if (len != 1) return Verdict::Malformed;
        } else if (type == kT1SResynch || type == kT1SAbort) {
            if (len != 0) return Verdict::Malformed;
        } else {
            return Verdict::Malformed;
        }
    }
    return Verdict::Valid;
}

VOID PrepareIBlock(PSMARTCARD_EXTENSION smartcardExtension, T1_EXCHANGE& exchange)
{
    const ULONG remaining = exchange.CommandLength - exchange.CommandAcknowledged;
    ULONG ifsc = smartcardExtension->T1.IFSC;
    if (ifsc == 0 || ifsc > SCARD_T1_MAXIMUM_IFS) ifsc = SCARD_T1_IFSC_DEFAULT;
    const ULONG chunk = remaining < ifsc ? remaining : ifsc;
    const BOOLEAN more = remaining > chunk;
    exchange.Next.Pcb = static_cast<UCHAR>((smartcardExtension->T1.SSN ? kPcbIBlockSequence : 0) | (more ? kPcbIBlockMore : 0));
    exchange.Next.Length = static_cast<UCHAR>(chunk);
    memcpy(exchange.Next.Information, exchange.Command + exchange.CommandAcknowledged, chunk);
    exchange.ChunkLength = chunk;
    exchange.IBlockOutstanding = TRUE;
    exchange.IBlockChained = more;
    smartcardExtension->T1.State = SCARD_T1_STATE_SENDING;
}

VOID PrepareRBlock(PSMARTCARD_EXTENSION smartcardExtension, T1_EXCHANGE& exchange, UCHAR error)
{
    exchange.Next.Pcb = static_cast<UCHAR>(kPcbRBlock | (smartcardExtension->T1.RSN ? kPcbRBlockSequence : 0) | error);
    exchange.Next.Length = 0;
}

VOID PrepareSBlock(T1_EXCHANGE& exchange, UCHAR type, BOOLEAN response, BOOLEAN hasInformation, UCHAR information)
{
    exchange.Next.Pcb = static_cast<UCHAR>(kPcbSBlock | (response ? kT1SResponse : 0) | type);
    exchange.Next.Length = hasInformation ? 1 : 0;
    exchange.Next.Information[0] = information;
}

UCHAR RequestedIfsd(PSMARTCARD_EXTENSION smartcardExtension)
{
    ULONG ifsd = smartcardExtension->ReaderCapabilities.MaxIFSD;
    if (ifsd > SCARD_T1_MAXIMUM_IFS) ifsd = SCARD_T1_MAXIMUM_IFS;
    return static_cast<UCHAR>(ifsd);
}

// The parameters both sides start with, after the answer-to-reset and after a
// resynchronisation: the card's IFSC from its ATR, the default IFSD, sequence numbers 0. A
// reader that states a MaxIFSD other than the default (larger, or smaller: it could not take
// a block of the default size) tells the card before the first command.
VOID StartT1Parameters(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    T1_DATA& t1 = smartcardExtension->T1;
    const UCHAR cardIfsc = smartcardExtension->CardCapabilities.T1.IFSC;
    t1.IFSC = cardIfsc != 0 ? cardIfsc : static_cast<UCHAR>(SCARD_T1_IFSC_DEFAULT);
    t1.IFSD = SCARD_T1_IFSD_DEFAULT;
    t1.SSN = 0;
    t1.RSN = 0;
    if (library != nullptr) {
        const UCHAR ifsd = RequestedIfsd(smartcardExtension);
        library->T1IfsRequestPending = ifsd != 0 && ifsd != SCARD_T1_IFSD_DEFAULT;
    }
}

// The first block of the command: a pending resynchronisation or IFSD request, else its first
// I-block.
VOID PrepareStart(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    T1_EXCHANGE& exchange = library->T1;
    if (library->T1ResynchPending) {
        ++exchange.ResynchCount;
        PrepareSBlock(exchange, kT1SResynch, FALSE, FALSE, 0);
        smartcardExtension->T1.State = SCARD_T1_STATE_RESYNCH;
    } else if (library->T1IfsRequestPending && !library->SuppressIfsRequest) {
        exchange.RequestedIfsd = RequestedIfsd(smartcardExtension);
        PrepareSBlock(exchange, kT1SIfs, FALSE, TRUE, exchange.RequestedIfsd);
        smartcardExtension->T1.State = SCARD_T1_STATE_IFS;
    } else {
        PrepareIBlock(smartcardExtension, exchange);
    }
}

NTSTATUS Finish(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library, NTSTATUS status, BOOLEAN broken)
{
    T1_EXCHANGE& exchange = library->T1;
    if (exchange.Command != nullptr) ExFreePoolWithTag(exchange.Command, SMCLIB_POOL_TAG);
    exchange = T1_EXCHANGE{};
    smartcardExtension->T1.State = SCARD_T1_STATE_IDLE;
    smartcardExtension->T1.Wtx = 0;
    // After an exchange that broke off, neither side's sequence numbers can be trusted.
    if (broken) library->T1ResynchPending = TRUE;
    return status;
}

NTSTATUS GiveUp(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    const NTSTATUS status = library->T1.LastErrorTimeout ? STATUS_IO_TIMEOUT : STATUS_DEVICE_PROTOCOL_ERROR;
    return Finish(smartcardExtension, library, status, TRUE);
}

// Rule 7.4: after the retries, resynchronise; after the resynchronisations, give up.
NTSTATUS Resynchronise(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    T1_EXCHANGE& exchange = library->T1;
    if (exchange.ResynchCount >= SCARD_T1_MAXIMUM_RESYNCHS) return GiveUp(smartcardExtension, library);
    ++exchange.ResynchCount;
    exchange.ErrorCount = 0;
    PrepareSBlock(exchange, kT1SResynch, FALSE, FALSE, 0);
    smartcardExtension->T1.State = SCARD_T1_STATE_RESYNCH;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A block that did not come, did not check, or has no place at this point of the exchange.
NTSTATUS Recover(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library, Verdict verdict)
{
    T1_EXCHANGE& exchange = library->T1;
    exchange.LastErrorTimeout = verdict == Verdict::Mute;
    const BOOLEAN resynchronising = exchange.SentIsRequest && (exchange.Sent.Pcb & 0x1F) == kT1SResynch;
    if (resynchronising) {
        // Rule 7.3 for S(RESYNCH request): send it again, within the resynchronisation bound.
        if (exchange.ResynchCount >= SCARD_T1_MAXIMUM_RESYNCHS) return GiveUp(smartcardExtension, library);
        ++exchange.ResynchCount;
        exchange.Next = exchange.Sent;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (++exchange.ErrorCount > SCARD_T1_MAXIMUM_RETRIES) return Resynchronise(smartcardExtension, library);
    if (exchange.SentIsRequest || (exchange.Sent.Pcb & 0xC0) == kPcbRBlock) {
        // Rule 7.3: an S(... request) is sent again; rule 7.2: so is an R-block.
        exchange.Next = exchange.Sent;
    } else {
        // Rule 7.1 (after an I-block) and 7.3 (after an S(... response)): an R-block asks for the
        // card's I-block with N(S) = N(R).
        PrepareRBlock(smartcardExtension, exchange, verdict == Verdict::EdcError ? kRErrorEdc : kRErrorOther);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DeliverAnswer(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library)
{
    T1_EXCHANGE& exchange = library->T1;
    if (exchange.ReplyOverflow || exchange.Reply == nullptr) {
        return Finish(smartcardExtension, library, STATUS_BUFFER_TOO_SMALL, FALSE);
    }
    auto& io = smartcardExtension->IoRequest;
    SmclibStoreUlong(io.ReplyBuffer, SCARD_PROTOCOL_T1);
    SmclibStoreUlong(io.ReplyBuffer + 4, sizeof(SCARD_IO_REQUEST));
    if (io.Information != nullptr) *io.Information = sizeof(SCARD_IO_REQUEST) + exchange.ReplyLength;
    return Finish(smartcardExtension, library, STATUS_SUCCESS, FALSE);
}

NTSTATUS OnInformation(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library, const ReceivedBlock& block)
{
    T1_EXCHANGE& exchange = library->T1;
    T1_DATA& t1 = smartcardExtension->T1;
    // The card must acknowledge a chained I-block with an R-block, answer an S(... request)
    // with its response, and send its I-blocks in sequence.
    if (exchange.SentIsRequest || (exchange.IBlockOutstanding && exchange.IBlockChained)) {
        return Recover(smartcardExtension, library, Verdict::Malformed);
    }
    const UCHAR sequence = (block.Pcb & kPcbIBlockSequence) ? 1 : 0;
    if (sequence != t1.RSN) return Recover(smartcardExtension, library, Verdict::Malformed);

    if (exchange.IBlockOutstanding) {
        // The card's first I-block acknowledges our last one.
        exchange.IBlockOutstanding = FALSE;
        exchange.CommandAcknowledged += exchange.ChunkLength;
        t1.SSN ^= 1;
    }
    t1.RSN ^= 1;
    exchange.ErrorCount = 0;
    if (exchange.ReplyLength + block.Length > kMaximumAnswerLength) {
        return Finish(smartcardExtension, library, STATUS_DEVICE_PROTOCOL_ERROR, TRUE);
    }
    if (!exchange.ReplyOverflow && exchange.Reply != nullptr && exchange.ReplyCapacity - exchange.ReplyLength >= block.Length) {
        memcpy(exchange.Reply + exchange.ReplyLength, block.Information, block.Length);
    } else {
        exchange.ReplyOverflow = TRUE;
    }
    exchange.ReplyLength += block.Length;

    if (block.Pcb & kPcbIBlockMore) {
        // Rule 5: acknowledge the chained block, asking for the next.
        PrepareRBlock(smartcardExtension, exchange, 0);
        t1.State = SCARD_T1_STATE_RECEIVING;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return DeliverAnswer(smartcardExtension, library);
}

NTSTATUS OnReceipt(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library, const ReceivedBlock& block)
{
    T1_EXCHANGE& exchange = library->T1;
    T1_DATA& t1 = smartcardExtension->T1;
    if (exchange.SentIsRequest || !exchange.IBlockOutstanding) {
        // Rule 7.3 (an S-request needs its response) and 7.2 (while the card chains to us, an
        // R-block from it means our R-block was lost: send that again).
        return Recover(smartcardExtension, library, Verdict::Malformed);
    }
    const UCHAR sequence = (block.Pcb & kPcbRBlockSequence) ? 1 : 0;
    if (sequence == t1.SSN) {
        // The card asks for our I-block again (it came damaged or not at all): rule 7.1 on the
        // card's side, so send it again, within the retry bound.
        exchange.LastErrorTimeout = FALSE;
        if (++exchange.ErrorCount > SCARD_T1_MAXIMUM_RETRIES) return Resynchronise(smartcardExtension, library);
        PrepareIBlock(smartcardExtension, exchange);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (!exchange.IBlockChained) {
        // Our last I-block ended the command: the card must answer it with an I-block.
        return Recover(smartcardExtension, library, Verdict::Malformed);
    }
    // Rule 5: the chained block is acknowledged; send the next part of the command.
    exchange.IBlockOutstanding = FALSE;
    exchange.CommandAcknowledged += exchange.ChunkLength;
    t1.SSN ^= 1;
    exchange.ErrorCount = 0;
    PrepareIBlock(smartcardExtension, exchange);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnSupervisory(PSMARTCARD_EXTENSION smartcardExtension, SMCLIB_PRIVATE* library, const ReceivedBlock& block)
{
    T1_EXCHANGE& exchange = library->T1;
    T1_DATA& t1 = smartcardExtension->T1;
    const UCHAR type = static_cast<UCHAR>(block.Pcb & 0x1F);
    const BOOLEAN response = (block.Pcb & kT1SResponse) != 0;

    if (response) {
        // Only an answer to the S(... request) we sent is acceptable.
        if (!exchange.SentIsRequest || type != (exchange.Sent.Pcb & 0x1F)) {
            return Recover(smartcardExtension, library, Verdict::Malformed);
        }
        if (type == kT1SIfs) {
            if (block.Information[0] != exchange.RequestedIfsd) return Recover(smartcardExtension, library, Verdict::Malformed);
            t1.IFSD = exchange.RequestedIfsd;
            library->T1IfsRequestPending = FALSE;
            exchange.ErrorCount = 0;
            PrepareIBlock(smartcardExtension, exchange);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // S(RESYNCH response): both sides start afresh; the command is sent again from its start.
        library->T1ResynchPending = FALSE;
        StartT1Parameters(smartcardExtension, library);
        exchange.CommandAcknowledged = 0;
        exchange.ReplyLength = 0;
        exchange.ReplyOverflow = FALSE;
        exchange.IBlockOutstanding = FALSE;
        exchange.ErrorCount = 0;
        PrepareStart(smartcardExtension, library);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Requests from the card: never in answer to our own S(... request) (rule 7.3).
    if (exchange.SentIsRequest) return Recover(smartcardExtension, library, Verdict::Malformed);
    switch (type) {
    case kT1SWtx:
        if (block.Information[0] == 0) return Recover(smartcardExtension, library, Verdict::Malformed);
        // The extension applies to the wait for the card's next block only.
        t1.Wtx = block.Information[0];
        exchange.ErrorCount = 0;
        PrepareSBlock(exchange, kT1SWtx, TRUE, TRUE, block.Information[0]);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case kT1SIfs:
        if (block.Information[0] == 0 || block.Information[0] > SCARD_T1_MAXIMUM_IFS) {
            return Recover(smartcardExtension, library, Verdict::Malformed);
        }
        t1.IFSC = block.Information[0];
        exchange.ErrorCount = 0;
        PrepareSBlock(exchange, kT1SIfs, TRUE, TRUE, block.Information[0]);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case kT1SAbort:
        // The card abandons the chain: acknowledge, take its next block, and end the command.
        exchange.AbortAcknowledged = TRUE;
        PrepareSBlock(exchange, kT1SAbort, TRUE, FALSE, 0);
        t1.State = SCARD_T1_STATE_ABORTED;
        return STATUS_MORE_PROCESSING_REQUIRED;
    default:
        // S(RESYNCH request) is the interface device's alone.
        return Recover(smartcardExtension, library, Verdict::Malformed);
    }
}

}  // namespace

VOID SmclibResetT1Session(PSMARTCARD_EXTENSION smartcardExtension)
{
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    SmclibAbandonT1Exchange(smartcardExtension);
    StartT1Parameters(smartcardExtension, library);
    smartcardExtension->T1.Wtx = 0;
    smartcardExtension->T1.State = SCARD_T1_STATE_IDLE;
    if (library != nullptr) library->T1ResynchPending = FALSE;
}

VOID SmclibAbandonT1Exchange(PSMARTCARD_EXTENSION smartcardExtension)
{
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr || !library->T1.Active) return;
    Finish(smartcardExtension, library, STATUS_CANCELLED, library->T1.BlocksSent != 0);
}

NTSTATUS NTAPI SmartcardT1Request(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr) return STATUS_INVALID_DEVICE_STATE;
    T1_EXCHANGE& exchange = library->T1;

    if (!exchange.Active) {
        PUCHAR command;
        ULONG length;
        NTSTATUS status = SmclibTransmitCommand(smartcardExtension, SCARD_PROTOCOL_T1, &command, &length);
        if (!NT_SUCCESS(status)) return status;
        if (length < 4) return STATUS_INVALID_PARAMETER;  // CLA INS P1 P2 at least
        PUCHAR copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, SMCLIB_POOL_TAG));
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        memcpy(copy, command, length);
        exchange = T1_EXCHANGE{};
        exchange.Active = TRUE;
        exchange.Command = copy;
        exchange.CommandLength = length;
        auto& io = smartcardExtension->IoRequest;
        const ULONG header = sizeof(SCARD_IO_REQUEST);
        if (io.ReplyBuffer != nullptr && io.ReplyBufferLength >= header) {
            exchange.Reply = io.ReplyBuffer + header;
            exchange.ReplyCapacity = io.ReplyBufferLength - header;
        }
        smartcardExtension->T1.Wtx = 0;
        PrepareStart(smartcardExtension, library);
    }

    // Emit the prepared block behind whatever prefix the reader put in the buffer.
    const T1_BLOCK& block = exchange.Next;
    const ULONG edcLength = EdcLength(smartcardExtension);
    const ULONG blockLength = 3 + block.Length + edcLength;
    PUCHAR out = SmclibRequestSpace(smartcardExtension, blockLength);
    if (out == nullptr) return Finish(smartcardExtension, library, STATUS_BUFFER_TOO_SMALL, exchange.BlocksSent != 0);
    out[0] = smartcardExtension->T1.NAD;
    out[1] = block.Pcb;
    out[2] = block.Length;
    memcpy(out + 3, block.Information, block.Length);
    if (edcLength == 1) {
        out[3 + block.Length] = SmclibLrc(out, 3 + block.Length);
    } else {
        const USHORT crc = SmclibCrc(out, 3 + block.Length);
        out[3 + block.Length] = static_cast<UCHAR>(crc >> 8);
        out[4 + block.Length] = static_cast<UCHAR>(crc);
    }
    smartcardExtension->SmartcardRequest.BufferLength += blockLength;
    ++exchange.BlocksSent;
    exchange.Sent = block;
    exchange.SentIsRequest = (block.Pcb & 0xC0) == kPcbSBlock && (block.Pcb & kT1SResponse) == 0;
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    if (library == nullptr || !library->T1.Active) return STATUS_INVALID_DEVICE_STATE;
    T1_EXCHANGE& exchange = library->T1;

    // A waiting time extension covers the one wait that has just ended.
    smartcardExtension->T1.Wtx = 0;
    if (++exchange.BlocksReceived > kMaximumBlocksPerExchange) {
        return Finish(smartcardExtension, library, STATUS_DEVICE_PROTOCOL_ERROR, TRUE);
    }
    if (exchange.AbortAcknowledged) {
        // After S(ABORT response) the card has the turn once more; whatever it sends, the
        // command is over, and the next one starts by resynchronising.
        return Finish(smartcardExtension, library, STATUS_DEVICE_PROTOCOL_ERROR, TRUE);
    }

    ReceivedBlock block{};
    const Verdict verdict = Judge(smartcardExtension, &block);
    if (verdict != Verdict::Valid) return Recover(smartcardExtension, library, verdict);
    switch (block.Kind) {
    case T1BlockKind::Information:
        return OnInformation(smartcardExtension, library, block);
    case T1BlockKind::Receipt:
        return OnReceipt(smartcardExtension, library, block);
    default:
        return OnSupervisory(smartcardExtension, library, block);
    }
}
