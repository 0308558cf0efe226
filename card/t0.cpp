// Transmission: CardTransmit hands a transmit request to the engine of the selected protocol.
// The T=0 engine, CardT0Exchange, runs one command's character exchange with the card through
// the terminal (ISO/IEC 7816-3 clause 10): the 5-byte header goes out, and each procedure byte
// of the card decides what follows: a NULL byte asks for patience, an acknowledgement for all
// remaining data at once, its complement for one byte, and SW1 ends the command.
//
// The exchange never sends a byte beyond the request and never stores one beyond the reply's
// limit (P3 + 2 for a command that receives data, 2 for one that sends), whatever the card asks.
//
// A command that sends data and breaks off before its last data byte went out leaves the card
// waiting for the rest: the next command's header would reach it as those data bytes, and its
// answer would belong to no command the application sent. The card is then taken to be powered
// in an unknown mode, so that no transmission reaches it until the application resets it.

#include "card/card.h"

namespace {

constexpr ULONG T0_HEADER_LENGTH = 5;
constexpr ULONG T0_STATUS_LENGTH = 2;  // SW1 SW2
constexpr ULONG T0_LONGEST_ANSWER = 256;
constexpr UCHAR T0_NULL = 0x60;

// Where one exchange stands. In the sending phase `Position` is the offset of the next request
// byte to send and `Remaining` the data bytes still to send; in the receiving phase `Position`
// counts the reply bytes stored and `Remaining` the bytes still expected, SW1 SW2 included.
struct T0_EXCHANGE {
    BOOLEAN Sending;
    ULONG Position;
    ULONG Remaining;
};

// The reply a request can have: P3 data bytes (256 for P3 0) and the status for a command of
// exactly 5 bytes, the status alone for one that sends its P3 data bytes; 0 for a request whose
// length agrees with neither.
ULONG T0ReplyLimit(const UCHAR* request, ULONG requestLength)
{
    if (request == nullptr || requestLength < T0_HEADER_LENGTH) {
        return 0;
    }
    const ULONG p3 = request[4];
    if (requestLength == T0_HEADER_LENGTH) {
        return (p3 == 0 ? T0_LONGEST_ANSWER : p3) + T0_STATUS_LENGTH;
    }
    return requestLength == T0_HEADER_LENGTH + p3 ? T0_STATUS_LENGTH : 0;
}

VOID StartReceiving(T0_EXCHANGE* exchange)
{
    exchange->Sending = FALSE;
    exchange->Position = 0;
    exchange->Remaining = T0_STATUS_LENGTH;
}

NTSTATUS Collect(PREADER_EXTENSION reader, UCHAR* into, ULONG wanted, ULONG* collected)
{
    ULONG length = wanted;
    const NTSTATUS status = RdrReadCardData(reader, into, &length);
    *collected = length;
    return status;
}

// SW1 has come: SW2 follows it, and the command is over. Command data not yet sent are dropped.
NTSTATUS FinishWithStatus(PREADER_EXTENSION reader, T0_EXCHANGE* exchange, UCHAR sw1, UCHAR* reply)
{
    if (exchange->Sending) {
        StartReceiving(exchange);
    }
    reply[exchange->Position] = sw1;
    ULONG collected = 0;
    const NTSTATUS status = Collect(reader, reply + exchange->Position + 1, 1, &collected);
    if (NT_SUCCESS(status)) {
        exchange->Position += T0_STATUS_LENGTH;
    }
    return status;
}

BOOLEAN IsSw1(UCHAR procedure)
{
    return (procedure & 0x60) == 0x60 || (procedure & 0x90) == 0x90;
}

}  // namespace

NTSTATUS NTAPI CardTransmit(PSMARTCARD_EXTENSION smartcardExtension)
{
    switch (smartcardExtension->CardCapabilities.Protocol.Selected) {
    case SCARD_PROTOCOL_T0: return CardTransmitT0(smartcardExtension);
    case SCARD_PROTOCOL_T1: return CardTransmitT1(smartcardExtension);
    case SCARD_PROTOCOL_RAW: return STATUS_UNSUCCESSFUL;  // the raw protocol goes through the vendor codes
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CardTransmitT0(PSMARTCARD_EXTENSION smartcardExtension)
{
    SMARTCARD_REQUEST& request = smartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    request.BufferLength = 0;
    NTSTATUS status = SmartcardT0Request(smartcardExtension);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The exchange stores up to the reply's limit; the library's buffer must hold it.
    const ULONG replyLimit = T0ReplyLimit(request.Buffer, request.BufferLength);
    if (reply.Buffer == nullptr || replyLimit == 0 || reply.BufferSize < replyLimit) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    status = CardT0Exchange(smartcardExtension->ReaderExtension, request.Buffer, request.BufferLength, reply.Buffer,
                            &reply.BufferLength);
    if (NT_SUCCESS(status)) {
        return SmartcardT0Reply(smartcardExtension);
    }
    // Whatever broke the exchange, a card that is gone is the news the application needs.
    if (smartcardExtension->ReaderCapabilities.CurrentState <= SCARD_ABSENT) {
        return STATUS_NO_MEDIA;
    }
    return status;
}

namespace {

// The exchange itself. `cardWaits` tells, once it returns, whether the card may still be waiting
// for data bytes of this command.
NTSTATUS RunT0Exchange(PREADER_EXTENSION reader, const UCHAR* request, ULONG requestLength, ULONG replyLimit,
                       UCHAR* reply, ULONG* replyLength, BOOLEAN* cardWaits)
{
    T0_EXCHANGE exchange;
    if (requestLength == T0_HEADER_LENGTH) {
        exchange.Sending = FALSE;
        exchange.Position = 0;
        exchange.Remaining = replyLimit;
    } else {
        exchange.Sending = TRUE;
        exchange.Position = T0_HEADER_LENGTH;
        exchange.Remaining = requestLength - T0_HEADER_LENGTH;
    }
    const UCHAR ins = request[1] & 0xFE;

    // From the moment the header may have reached the card until the last data byte went out.
    *cardWaits = exchange.Sending;
    NTSTATUS status = CardSendToCard(reader, request, T0_HEADER_LENGTH);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (;;) {
        UCHAR procedure = 0;
        ULONG collected = 0;
        status = Collect(reader, &procedure, 1, &collected);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (procedure == T0_NULL) {
            continue;  // the card is still working; each NULL byte earns a whole waiting time
        }
        if ((procedure & 0xFE) == ins) {
            // Acknowledgement: everything that remains, in one go.
            if (exchange.Sending) {
                status = CardSendToCard(reader, request + exchange.Position, exchange.Remaining);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                StartReceiving(&exchange);
                *cardWaits = FALSE;
                continue;
            }
            status = Collect(reader, reply + exchange.Position, exchange.Remaining, &collected);
            exchange.Position += collected;
            break;  // the last two of these bytes are SW1 SW2
        }
        if (((procedure ^ ins) & 0xFE) == 0xFE) {
            // The complement of INS: one byte.
            if (exchange.Sending) {
                status = CardSendToCard(reader, request + exchange.Position, 1);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                ++exchange.Position;
                if (--exchange.Remaining == 0) {
                    StartReceiving(&exchange);
                    *cardWaits = FALSE;
                }
                continue;
            }
            if (exchange.Remaining <= T0_STATUS_LENGTH) {
                // A data byte more than the command asked for would leave no room for SW1 SW2.
                return STATUS_DEVICE_PROTOCOL_ERROR;
            }
            status = Collect(reader, reply + exchange.Position, 1, &collected);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            ++exchange.Position;
            --exchange.Remaining;
            continue;
        }
        if (IsSw1(procedure)) {
            *cardWaits = FALSE;  // the card ended the command, with or without all its data
            status = FinishWithStatus(reader, &exchange, procedure, reply);
            break;
        }
        return STATUS_UNSUCCESSFUL;  // neither NULL, acknowledgement nor status
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (replyLength != nullptr) {
        *replyLength = exchange.Position;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CardT0Exchange(PREADER_EXTENSION reader, const UCHAR* request, ULONG requestLength, UCHAR* reply,
                        ULONG* replyLength)
{
    const ULONG replyLimit = T0ReplyLimit(request, requestLength);
    if (reader == nullptr || reply == nullptr || replyLimit == 0) {
        return STATUS_INVALID_PARAMETER;  // nothing sent: the request's length disagrees with P3
    }
    BOOLEAN cardWaits = FALSE;
    const NTSTATUS status = RunT0Exchange(reader, request, requestLength, replyLimit, reply, replyLength, &cardWaits);
    PSMARTCARD_EXTENSION smartcardExtension = reader->SmartcardExtension;
    if (!NT_SUCCESS(status) && cardWaits && smartcardExtension != nullptr &&
        smartcardExtension->ReaderCapabilities.CurrentState > SCARD_POWERED) {
        smartcardExtension->ReaderCapabilities.CurrentState = SCARD_POWERED;
    }
    return status;
}
