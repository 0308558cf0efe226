// Keypad channel 0x3F, the PIN pad: its plain rows, and the card-bound transaction of rows 0x86
// and 0x87. That one opens a keypad step in which the user enters a PIN, sends a card command
// whose 0xFF filler bytes the terminal replaces by the PIN on its way to the card, and closes
// the step, all inside one request, so no other exchange comes between them. The PIN never
// passes through the driver.

#include <cstring>

#include "card/card.h"
#include "vendor/vendor.h"

namespace {

struct CARD_COMMAND_SCRATCH {
    UCHAR Command[VENDOR_SCRATCH_SIZE];  // the caller's command bytes, then the filler
    UCHAR OpeningAnswer[VENDOR_KEYPAD_FAILURE_ANSWER];
    UCHAR ClosingAnswer[VENDOR_KEYPAD_FAILURE_ANSWER];
    UCHAR Reply[sizeof(SCARD_IO_REQUEST) + VENDOR_CARD_ANSWER_MAX];  // a T=1 answer behind its header
};

// The smallest command each protocol can carry: the T=0 header (CLA INS P1 P2 P3), the APDU
// header (CLA INS P1 P2).
constexpr ULONG kT0HeaderLength = 5;
constexpr ULONG kApduHeaderLength = 4;

const VENDOR_KEYPAD_ROW Keypad3FRows[] = {
    // command  served by              input               output counted E
    {0x84, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x85, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x86, VendorRowCardCommand, VendorInputCounted, 3, FALSE, 0},
    {0x87, VendorRowCardCommand, VendorInputCounted, 3, FALSE, 0},
    {0x89, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x8A, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8B, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8D, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x8E, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
};

const VENDOR_KEYPAD_CHANNEL Keypad3F = {VENDOR_CHANNEL_3F, 0, Keypad3FRows,
                                        sizeof(Keypad3FRows) / sizeof(Keypad3FRows[0])};

// Bit 7 of the parameter tells the terminal how the card command will reach the card.
UCHAR MarkProtocol(UCHAR parameter, ULONG selected)
{
    switch (selected) {
    case SCARD_PROTOCOL_T0: return (UCHAR)(parameter & ~VENDOR_KEYPAD_PROTOCOL_T1);
    case SCARD_PROTOCOL_T1: return (UCHAR)(parameter | VENDOR_KEYPAD_PROTOCOL_T1);
    default: return parameter;
    }
}

// What the command and the caller's block must be for the card step to run, judged before the
// keypad step opens: a PIN is never asked for a command that cannot go out, or whose answer the
// caller could not receive.
NTSTATUS CheckCardCommand(ULONG selected, const UCHAR* cardCommand, ULONG length, ULONG blockLength,
                          ULONG outputLength)
{
    switch (selected) {
    case SCARD_PROTOCOL_T0: {
        // A T=0 command is its header, then P3 data bytes to send, or nothing when P3 bytes come
        // back; the answer lands in the caller's output.
        if (length < kT0HeaderLength) return STATUS_INVALID_PARAMETER;
        const ULONG p3 = cardCommand[4];
        ULONG answerRoom = 2;  // SW1 SW2
        if (length == kT0HeaderLength) {
            answerRoom = (p3 == 0 ? 256 : p3) + 2;
        } else if (length != kT0HeaderLength + p3) {
            return STATUS_INVALID_PARAMETER;
        }
        return outputLength < answerRoom ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    }
    case SCARD_PROTOCOL_T1:
        // The command goes to the engine through the request block, behind a transmit header.
        if (length < kApduHeaderLength) return STATUS_INVALID_PARAMETER;
        return blockLength < sizeof(SCARD_IO_REQUEST) + length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    default:
        return STATUS_SUCCESS;  // no card step will run
    }
}

// The card step by the selected protocol. On success the card's answer (data, SW1, SW2) stands at
// the start of the reply buffer and `answerLength` holds its length, on either protocol.
NTSTATUS SendCardCommand(PSMARTCARD_EXTENSION smartcardExtension, ULONG selected, CARD_COMMAND_SCRATCH* scratch,
                         ULONG length, ULONG outputLength, ULONG_PTR* answerLength)
{
    auto& io = smartcardExtension->IoRequest;
    switch (selected) {
    case SCARD_PROTOCOL_T0: {
        ULONG count = 0;
        const NTSTATUS status =
            CardT0Exchange(smartcardExtension->ReaderExtension, scratch->Command, length, io.ReplyBuffer, &count);
        if (NT_SUCCESS(status)) {
            *answerLength = count;
        }
        return status;
    }
    case SCARD_PROTOCOL_T1: {
        // Arranged as a transmit request: a header for T=1 and the command in the request block.
        // The answer comes into a reply block of our own, as long as the caller's output can
        // take, and the library's count into a local, so the caller receives the answer alone.
        const SCARD_IO_REQUEST header = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
        RtlCopyMemory(io.RequestBuffer, &header, sizeof(header));
        RtlCopyMemory(io.RequestBuffer + sizeof(header), scratch->Command, length);
        const auto saved = io;
        ULONG_PTR delivered = 0;
        const ULONG answerRoom = outputLength < VENDOR_CARD_ANSWER_MAX ? outputLength : VENDOR_CARD_ANSWER_MAX;
        io.RequestBufferLength = sizeof(header) + length;
        io.ReplyBuffer = scratch->Reply;
        io.ReplyBufferLength = sizeof(header) + answerRoom;
        io.Information = &delivered;
        NTSTATUS status = CardTransmitT1(smartcardExtension);
        io = saved;
        if (NT_SUCCESS(status)) {
            if (delivered < sizeof(header) || delivered - sizeof(header) > answerRoom) {
                return STATUS_DEVICE_PROTOCOL_ERROR;  // never more than the reply block holds
            }
            *answerLength = delivered - sizeof(header);
            RtlCopyMemory(io.ReplyBuffer, scratch->Reply + sizeof(header), *answerLength);
        }
        return status;
    }
    default:
        // Neither engine can carry it: the keypad step was opened and is closed for nothing.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS VendorKeypad3F(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength)
{
    return VendorKeypadRequest(smartcardExtension->ReaderExtension, &Keypad3F, input, inputLength, output,
                               outputLength, reportedLength);
}

NTSTATUS VendorKeypadCardCommand(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* command, ULONG inputLength,
                                 ULONG outputLength, PULONG_PTR reportedLength)
{
    if (outputLength < 3 || inputLength < 3 || inputLength != (ULONG)command[2] + 3) {
        return STATUS_INVALID_PARAMETER;
    }
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    const auto& io = smartcardExtension->IoRequest;
    const ULONG blockLength = inputLength > outputLength ? inputLength : outputLength;
    const ULONG selected = smartcardExtension->CardCapabilities.Protocol.Selected;
    // The last command byte counts the filler bytes behind the command (with no command bytes,
    // that is the count byte itself, 0).
    const ULONG commandBytes = command[2];
    const ULONG fillerBytes = command[commandBytes + 2];
    const ULONG length = commandBytes + fillerBytes;
    if (length > VENDOR_SCRATCH_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    CARD_COMMAND_SCRATCH* scratch = static_cast<CARD_COMMAND_SCRATCH*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CARD_COMMAND_SCRATCH), SCS4_POOL_TAG));
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(scratch->Command, command + 3, commandBytes);
    RtlFillMemory(scratch->Command + commandBytes, fillerBytes, VENDOR_CARD_COMMAND_FILLER);
    NTSTATUS status = CheckCardCommand(selected, scratch->Command, length, blockLength, outputLength);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
        return status;
    }

    // The opening frame carries the row, the marked parameter and a count of 0: the card command
    // itself never goes to the keypad channel.
    const UCHAR opening[3] = {command[0], MarkProtocol(command[1], selected), 0};
    ULONG answerLength = VENDOR_KEYPAD_FAILURE_ANSWER;
    status = VendorKeypadExchange(reader, VENDOR_CHANNEL_3F, opening, sizeof(opening), scratch->OpeningAnswer,
                                  &answerLength);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
        return status;  // the step never opened, so there is nothing to close
    }
    const BOOLEAN refused = scratch->OpeningAnswer[0] != RDR_STATUS_OK;
    ULONG_PTR answered = 0;
    if (refused) {
        // Cancel, the entry time-out or any other refusal: the terminal's failure answer (64 01,
        // 64 00, ...) is the caller's answer, as on every keypad channel.
        answered = VENDOR_KEYPAD_FAILURE_ANSWER;
    } else {
        status = SendCardCommand(smartcardExtension, selected, scratch, length, outputLength, &answered);
    }

    // The step is closed on every road that opened it; a failed card step keeps its own status.
    const UCHAR closing[3] = {VENDOR_KEYPAD_CLOSE_STEP, 0, 0};
    ULONG closingLength = VENDOR_KEYPAD_FAILURE_ANSWER;
    const NTSTATUS closed = VendorKeypadExchange(reader, VENDOR_CHANNEL_3F, closing, sizeof(closing),
                                                 scratch->ClosingAnswer, &closingLength);
    if (NT_SUCCESS(status) && !NT_SUCCESS(closed)) {
        status = closed;
    }
    if (NT_SUCCESS(status)) {
        if (refused) {
            RtlCopyMemory(io.ReplyBuffer, scratch->OpeningAnswer, VENDOR_KEYPAD_FAILURE_ANSWER);
        }
        *reportedLength = answered;
    }
    ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
    return status;
}
