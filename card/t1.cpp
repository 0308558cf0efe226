// T=1 transmission: the library runs the block protocol (ISO/IEC 7816-3 clause 11: sequence
// numbers, chaining, R- and S-blocks, error recovery); this callback only moves its blocks. Each
// block the library builds goes to the card through the terminal, the card's block is collected
// (its prologue within the block waiting time, extended when the card asked for more time, then
// its information field and its error detection code), and the library judges it and decides
// whether another block follows.

#include <cstring>

#include "card/card.h"

namespace {

constexpr ULONG T1_PROLOGUE_LENGTH = 3;  // NAD PCB LEN

ULONG EpilogueLength(PSMARTCARD_EXTENSION smartcardExtension)
{
    return (smartcardExtension->CardCapabilities.T1.EDC & SCARD_T1_EDC_CRC) ? 2 : 1;
}

ULONG ExtendedTimeout(ULONG timeout, UCHAR factor)
{
    const ULONGLONG extended = (ULONGLONG)timeout * factor;
    return extended > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)extended;
}

// Collects the card's block into SmartcardReply. A waiting time extension covers the wait for
// the prologue only; the rest of the block comes within the plain block waiting time. What came
// is handed to the library even when it is short or empty: the library judges a cut block as
// damaged and an empty one as a mute card, and recovers as T=1 says.
NTSTATUS CollectBlock(PSMARTCARD_EXTENSION smartcardExtension)
{
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    const ULONG blockWaiting = reader->ReadTimeout;
    const UCHAR extension = smartcardExtension->T1.Wtx;
    if (extension != 0) {
        reader->ReadTimeout = ExtendedTimeout(blockWaiting, extension);
    }
    ULONG collected = T1_PROLOGUE_LENGTH;
    NTSTATUS status = RdrReadCardData(reader, reply.Buffer, &collected);
    reader->ReadTimeout = blockWaiting;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // LEN information bytes and the epilogue the card's error detection code takes: one LRC
    // byte or two CRC bytes. A block longer than the reply buffer is cut to it.
    ULONG rest = reply.Buffer[2] + EpilogueLength(smartcardExtension);
    if (rest > reply.BufferSize - T1_PROLOGUE_LENGTH) {
        rest = reply.BufferSize - T1_PROLOGUE_LENGTH;
    }
    status = RdrReadCardData(reader, reply.Buffer + T1_PROLOGUE_LENGTH, &rest);
    reply.BufferLength = T1_PROLOGUE_LENGTH + rest;
    return status;
}

}  // namespace

NTSTATUS CardTransmitT1(PSMARTCARD_EXTENSION smartcardExtension)
{
    auto& io = smartcardExtension->IoRequest;
    SMARTCARD_REQUEST& request = smartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    if (io.ReplyBuffer == nullptr || io.ReplyBufferLength < sizeof(SCARD_IO_REQUEST)) {
        return STATUS_BUFFER_TOO_SMALL;  // no room for the answer's header: nothing sent
    }
    if (reply.Buffer == nullptr || reply.BufferSize <= T1_PROLOGUE_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const SCARD_IO_REQUEST header = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    RtlCopyMemory(io.ReplyBuffer, &header, sizeof(header));

    NTSTATUS status;
    do {
        request.BufferLength = 0;
        smartcardExtension->T1.NAD = 0;
        status = SmartcardT1Request(smartcardExtension);
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = CardSendToCard(smartcardExtension->ReaderExtension, request.Buffer, request.BufferLength);
        reply.BufferLength = 0;
        if (!NT_SUCCESS(status)) {
            break;  // the terminal did not pass the block on; the library cannot help with that
        }
        status = CollectBlock(smartcardExtension);
        if (status == STATUS_CRC_ERROR || status == STATUS_IO_TIMEOUT) {
            status = STATUS_SUCCESS;  // a short or missing block is the library's to recover from
        }
        if (NT_SUCCESS(status)) {
            status = SmartcardT1Reply(smartcardExtension);
        }
    } while (status == STATUS_MORE_PROCESSING_REQUIRED);
    // A card that stayed silent to the end broke the protocol; the time-out is not the caller's.
    return status == STATUS_IO_TIMEOUT ? STATUS_DEVICE_PROTOCOL_ERROR : status;
}
