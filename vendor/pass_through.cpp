// Card data pass-through: the caller's bytes handed to the terminal, which runs the selected
// protocol with the card itself, and the card's answer collected; and the write-data frames
// 0x9A and 0x9B, which carry the caller's bytes to the terminal's display or memory.

#include <cstring>

#include "vendor/vendor.h"

namespace {

struct WRITE_DATA_FRAME {
    UCHAR Bytes[VENDOR_WRITE_DATA_FRAME];  // channel, operation, k, k bytes, XOR
    UCHAR Acknowledgement[2];
    RDR_BULK_REQUEST Transfer;
};

// The card's answer to a pass-through and the receive that collects it, taken before the
// caller's bytes go to the terminal.
struct PASS_THROUGH_ANSWER {
    UCHAR Bytes[VENDOR_SCRATCH_SIZE];
    RDR_RECEIVE_BLOCK Receive;
};

// The reader command that has the terminal send the written bytes by the selected protocol, or 0
// when none fits.
UCHAR PassThroughCommand(ULONG selected)
{
    switch (selected) {
    case SCARD_PROTOCOL_T0: return RDR_CMD_PASS_THROUGH_T0;
    case SCARD_PROTOCOL_T1: return RDR_CMD_PASS_THROUGH_T1;
    case SCARD_PROTOCOL_RAW: return RDR_CMD_SEND_TO_CARD;
    default: return 0;
    }
}

}  // namespace

NTSTATUS VendorCardExchange(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                            ULONG outputLength, PULONG_PTR reportedLength)
{
    if (input == nullptr || output == nullptr || reportedLength == nullptr || inputLength == 0 || outputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* answer = static_cast<PASS_THROUGH_ANSWER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PASS_THROUGH_ANSWER), SCS4_POOL_TAG));
    if (answer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = RdrWriteCardData(reader, RDR_CHANNEL, input, inputLength);
    const UCHAR send = PassThroughCommand(reader->SmartcardExtension->CardCapabilities.Protocol.Selected);
    if (NT_SUCCESS(status) && send == 0) {
        status = STATUS_INVALID_DEVICE_REQUEST;  // the bytes stay written in the terminal
    }
    if (NT_SUCCESS(status)) {
        status = RdrCommand(reader, send, 0, nullptr, nullptr, nullptr);
    }
    // The terminal answers 0xA4 while the card works, then the answer's length without SW1 SW2.
    UCHAR answerLengthByte = 0;
    ULONG delivered = 1;
    if (NT_SUCCESS(status)) {
        status = RdrCommand(reader, RDR_CMD_WAIT_CARD_ANSWER, 0, nullptr, &answerLengthByte, &delivered);
    }
    if (NT_SUCCESS(status) && delivered == 0) {
        // The terminal's reply was not a reader channel reply: there is no length to collect by,
        // and guessing one would take its bytes for the card's.
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        ULONG wanted = (answerLengthByte == 0xFF ? 256 : answerLengthByte) + 2;  // 258 at most
        reader->ReadTimeout = VENDOR_TIMEOUT_PASS_THROUGH;
        const NTSTATUS collected = RdrReadCardDataIn(reader, &answer->Receive, answer->Bytes, &wanted);
        reader->ReadTimeout = RDR_TIMEOUT_CARD_ANSWER;
        if (wanted == 0) {
            status = collected;  // an answer cut short is still the card's; no answer at all is a failure
        } else if (wanted > outputLength) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(output, answer->Bytes, wanted);
            *reportedLength = wanted;
            status = STATUS_SUCCESS;
        }
    }
    ExFreePoolWithTag(answer, SCS4_POOL_TAG);
    return status;
}

NTSTATUS VendorWriteData(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* input, ULONG inputLength)
{
    if (inputLength > 0 && input == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    WRITE_DATA_FRAME* frame =
        static_cast<WRITE_DATA_FRAME*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WRITE_DATA_FRAME), SCS4_POOL_TAG));
    if (frame == nullptr) {
        return STATUS_NO_MEMORY;
    }
    reader->ResidualCount = 0;
    const UCHAR operation =
        smartcardExtension->MajorIoControlCode == IOCTL_VENDOR_WRITE_DATA_9B ? VENDOR_WRITE_DATA_9B : VENDOR_WRITE_DATA_9A;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG sent = 0;
    // An empty input still sends one frame of 0 bytes.
    do {
        const ULONG remaining = inputLength - sent;
        const ULONG pieceLength = remaining > RDR_MAX_PIECE_DATA ? RDR_MAX_PIECE_DATA : remaining;
        frame->Bytes[0] = RDR_CHANNEL;
        frame->Bytes[1] = operation;
        frame->Bytes[2] = (UCHAR)pieceLength;
        if (pieceLength > 0) {
            RtlCopyMemory(&frame->Bytes[3], input + sent, pieceLength);
        }
        frame->Bytes[3 + pieceLength] = RdrChecksum(frame->Bytes, 3 + pieceLength);
        status = UsbBulkWriteWith(reader, &frame->Transfer, frame->Bytes, pieceLength + 4);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &frame->Transfer, frame->Acknowledgement, sizeof(frame->Acknowledgement),
                                 &received);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (frame->Acknowledgement[1] != RDR_STATUS_OK) {
            status = RdrMapStatus(frame->Acknowledgement);  // the frames before it stay taken
            break;
        }
        sent += pieceLength;
    } while (sent < inputLength);
    ExFreePoolWithTag(frame, SCS4_POOL_TAG);
    return status;
}
