// The reader channel: register writes and reads, commands with their status replies, card data
// written to the terminal in pieces, the firmware query, the terminal's power commands, the map
// from the terminal's status bytes to NTSTATUS, and the XOR check byte.
//
// Every frame and reply lives in one scratch block from nonpaged pool for the length of one
// call, with the transfer request that carries them (and, for a command with a data phase, what
// its receive works in); each routine takes it before anything is sent and gives it back on every
// way out, so an exchange never stops for want of memory between a frame and its answer.

#include <cstring>

#include "reader/reader.h"

namespace {

struct FRAME_AND_REPLY {
    UCHAR Frame[RDR_MAX_FRAME];
    UCHAR Reply[6];  // a status reply (2), the firmware version (3) or a register value (up to 6)
    RDR_BULK_REQUEST Transfer;
};

struct COMMAND_SCRATCH {
    UCHAR Frame[RDR_MAX_FRAME];
    UCHAR Reply[2];
    UCHAR Response[RDR_MAX_REPLY];  // the data phase collects at most one reply's worth
    RDR_RECEIVE_BLOCK Receive;      // the data phase's receive; its transfer carries the command too
};

struct PIECE_SCRATCH {
    UCHAR Frame[RDR_MAX_PIECE_FRAME];
    UCHAR Reply[2];
    RDR_BULK_REQUEST Transfer;
};

template <typename T>
T* TakeScratch()
{
    T* block = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), SCS4_POOL_TAG));
    if (block != nullptr) {
        RtlZeroMemory(block, sizeof(T));  // a reply the transport never filled reads as zeros
    }
    return block;
}

void ReleaseScratch(void* block)
{
    ExFreePoolWithTag(block, SCS4_POOL_TAG);
}

UCHAR RegisterWriteCode(UCHAR code)
{
    switch (code) {
    case RDR_REGISTER_ETU: return 0xF0;
    case RDR_REGISTER_GUARD_TIME: return 0xF1;
    case RDR_REGISTER_WAITING_TIME: return 0xF2;
    case RDR_REGISTER_BLOCK_WAITING_TIME: return 0xF3;
    case RDR_REGISTER_VENDOR: return 0xF4;
    default: return code;  // a command byte without data phase, sent as it is
    }
}

UCHAR RegisterReadCode(UCHAR code)
{
    switch (code) {
    case RDR_REGISTER_ETU: return 0xE0;
    case RDR_REGISTER_GUARD_TIME: return 0xE1;
    case RDR_REGISTER_WAITING_TIME: return 0xE2;
    case RDR_REGISTER_BLOCK_WAITING_TIME: return 0xE3;
    case RDR_REGISTER_VENDOR: return 0xE4;
    default: return code;  // e.g. the card status command 0x89
    }
}

LONGLONG SystemTimeNow()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

BOOLEAN SelectedProtocolIsT1(PREADER_EXTENSION reader)
{
    return reader->SmartcardExtension != nullptr &&
           reader->SmartcardExtension->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T1;
}

// Command 0x8C: the terminal answers 0xA4 while the card has not answered a pass-through yet;
// ask again until another byte comes or the deadline passes. `scratch->Reply` holds the first
// status reply, which began with 0xF1.
NTSTATUS WaitForCardAnswer(PREADER_EXTENSION reader, COMMAND_SCRATCH* scratch, ULONG frameLength,
                           NTSTATUS status, UCHAR* response)
{
    reader->ReadTimeout = SelectedProtocolIsT1(reader) ? RDR_TIMEOUT_CARD_ANSWER_T1 : RDR_TIMEOUT_CARD_ANSWER;
    const LONGLONG deadline = SystemTimeNow() + (LONGLONG)reader->ReadTimeout * RDR_SYSTEM_TIME_PER_MS;
    RDR_BULK_REQUEST* transfer = &scratch->Receive.Transfer;

    BOOLEAN answerOwed = FALSE;
    while (scratch->Reply[1] == RDR_STATUS_BUSY) {
        // A repetition whose answer did not come is asked for again by a read alone: sent once
        // more, its frame would be answered twice, and the late answer taken for the new one's.
        status = answerOwed ? STATUS_SUCCESS : UsbBulkWriteWith(reader, transfer, scratch->Frame, frameLength);
        ULONG received = sizeof(scratch->Reply);
        if (NT_SUCCESS(status)) {
            status = UsbBulkReadWith(reader, transfer, scratch->Reply, sizeof(scratch->Reply), &received);
        }
        answerOwed = reader->UnansweredFrames != 0;
        if (NT_SUCCESS(status) && received < sizeof(scratch->Reply)) {
            // The repetition's status byte was lost on the way. It may have been the answer's
            // length, which the terminal gives only once: asking again would be refused, and
            // the zero in its place would pass for a length.
            status = STATUS_DEVICE_DATA_ERROR;
            break;
        }
        if (status == STATUS_IO_TIMEOUT) {
            // Nobody answered this repetition (the transport cleared the reply): that says no
            // more than a busy byte would, so the card is still taken to be working and the
            // deadline decides, as for every other wait for card data.
            scratch->Reply[1] = RDR_STATUS_BUSY;
        } else if (!NT_SUCCESS(status)) {
            // A repetition that could not be exchanged leaves the last reply as it was; asking
            // again would repeat the same failure in a tight loop until the deadline.
            break;
        }
        if (SystemTimeNow() >= deadline) {
            reader->ResidualCount = 0;
            status = STATUS_IO_TIMEOUT;
            break;
        }
    }
    response[0] = scratch->Reply[1];
    return status;
}

// The data phase of an accepted command: collect its response as card data. The receive asks
// for a whole reply's worth, so a shorter response ends by the answer-to-reset test (0x83) or at
// the deadline; a time-out after more than the two bytes of a minimal answer means it ended.
NTSTATUS CollectResponse(PREADER_EXTENSION reader, UCHAR command, COMMAND_SCRATCH* scratch, UCHAR* response,
                         ULONG* responseLength)
{
    if (command == RDR_CMD_CARD_POWER_ON) {
        reader->AtrMode = TRUE;
    }
    reader->ReadTimeout = RDR_TIMEOUT_RESPONSE;
    ULONG collected = sizeof(scratch->Response);
    NTSTATUS status = RdrReadCardDataIn(reader, &scratch->Receive, scratch->Response, &collected);
    if (status == STATUS_IO_TIMEOUT && collected > 2) {
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        if (collected > sizeof(scratch->Response)) {
            collected = sizeof(scratch->Response);  // never trust a count beyond the buffer
        }
        if (*responseLength > collected) {
            *responseLength = collected;
        }
        RtlCopyMemory(response, scratch->Response, *responseLength);
    } else {
        *responseLength = 0;
    }
    reader->AtrMode = FALSE;
    return status;
}

}  // namespace

NTSTATUS RdrMapStatus(const UCHAR* reply)
{
    switch (reply[1]) {
    case RDR_STATUS_OK: return STATUS_SUCCESS;
    case 0xA0: return STATUS_MEDIA_CHANGED;
    case 0xA1: return STATUS_NO_MEDIA;
    case RDR_STATUS_BUSY: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
    }
}

UCHAR RdrChecksum(const UCHAR* bytes, ULONG count)
{
    UCHAR check = 0;
    for (ULONG index = 0; index < count; ++index) {
        check ^= bytes[index];
    }
    return check;
}

NTSTATUS RdrWriteRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, const UCHAR* data)
{
    if (length > RDR_MAX_REGISTER_DATA) {
        return STATUS_UNSUCCESSFUL;
    }
    if (length > 0 && data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    reader->ResidualCount = 0;

    FRAME_AND_REPLY* scratch = TakeScratch<FRAME_AND_REPLY>();
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    scratch->Frame[0] = RDR_CHANNEL;
    scratch->Frame[1] = RegisterWriteCode(code);
    if (length > 0) {
        RtlCopyMemory(&scratch->Frame[2], data, length);
    }
    NTSTATUS status = UsbBulkWriteWith(reader, &scratch->Transfer, scratch->Frame, length + 2);
    if (NT_SUCCESS(status)) {
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &scratch->Transfer, scratch->Reply, 2, &received);
        if (NT_SUCCESS(status)) {
            // Byte 0 is not examined: an empty reply reads as status 0x00, a failure.
            status = RdrMapStatus(scratch->Reply);
        }
    }
    ReleaseScratch(scratch);
    return status;
}

NTSTATUS RdrReadRegister(PREADER_EXTENSION reader, UCHAR code, ULONG length, UCHAR* data)
{
    if (length > RDR_MAX_REGISTER_DATA) {
        return STATUS_UNSUCCESSFUL;
    }
    if (length > 0 && data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The residual card bytes stay: a card status poll between two receives must not lose them.
    FRAME_AND_REPLY* scratch = TakeScratch<FRAME_AND_REPLY>();
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    scratch->Frame[0] = RDR_CHANNEL;
    scratch->Frame[1] = RegisterReadCode(code);
    NTSTATUS status = UsbBulkWriteWith(reader, &scratch->Transfer, scratch->Frame, 2);
    if (NT_SUCCESS(status)) {
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &scratch->Transfer, scratch->Reply, sizeof(scratch->Reply), &received);
        if (NT_SUCCESS(status)) {
            // A reply that ends before the bytes asked for (cut on the line) would deliver the
            // zeros it never carried as the register's value: a card status poll would read an
            // empty slot from a lone F1.
            if (scratch->Reply[0] == RDR_REPLY_CHANNEL && received >= 1 + length) {
                // Byte 1 is already the register's first byte, not a status.
                if (length > 0) {
                    RtlCopyMemory(data, &scratch->Reply[1], length);
                }
            } else {
                status = STATUS_DEVICE_DATA_ERROR;
            }
        }
    }
    ReleaseScratch(scratch);
    return status;
}

NTSTATUS RdrCommand(PREADER_EXTENSION reader, UCHAR command, ULONG length, const UCHAR* data, UCHAR* response,
                    ULONG* responseLength)
{
    if (length > RDR_MAX_COMMAND_DATA) {
        return STATUS_UNSUCCESSFUL;
    }
    if (length > 0 && data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN waitsForCard = command == RDR_CMD_WAIT_CARD_ANSWER;
    const BOOLEAN hasDataPhase = !waitsForCard && responseLength != nullptr && *responseLength > 0;
    // The wait delivers one status byte; a data phase needs somewhere to put its bytes.
    if ((waitsForCard && (response == nullptr || responseLength == nullptr || *responseLength == 0)) ||
        (hasDataPhase && response == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    reader->ResidualCount = 0;

    COMMAND_SCRATCH* scratch = TakeScratch<COMMAND_SCRATCH>();
    if (scratch == nullptr) {
        if (hasDataPhase) {
            *responseLength = 0;
        }
        return STATUS_NO_MEMORY;
    }
    const ULONG frameLength = length + 2;
    scratch->Frame[0] = RDR_CHANNEL;
    scratch->Frame[1] = command;
    if (length > 0) {
        RtlCopyMemory(&scratch->Frame[2], data, length);
    }

    reader->ReadTimeout = RDR_TIMEOUT_COMMAND;
    NTSTATUS status = UsbBulkWriteWith(reader, &scratch->Receive.Transfer, scratch->Frame, frameLength);
    if (NT_SUCCESS(status)) {
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &scratch->Receive.Transfer, scratch->Reply, sizeof(scratch->Reply), &received);
        // A reply cut before its status byte cannot be judged: the zero in its place would
        // count as accepted.
        if (!NT_SUCCESS(status) || scratch->Reply[0] != RDR_REPLY_CHANNEL || received < sizeof(scratch->Reply)) {
            // For the wait, a reply that merely lacks 0xF1 (or its status byte) keeps the read's
            // status and delivers nothing, which the caller learns from a responseLength of 0;
            // every other command reports an unreadable status reply as a data error.
            if (waitsForCard) {
                *responseLength = 0;
            } else {
                status = STATUS_DEVICE_DATA_ERROR;
            }
        } else if (waitsForCard) {
            status = WaitForCardAnswer(reader, scratch, frameLength, status, response);
        } else if ((scratch->Reply[1] & 0xA0) == 0xA0) {
            status = scratch->Reply[1] == RDR_STATUS_BUSY ? STATUS_IO_TIMEOUT : RdrMapStatus(scratch->Reply);
        } else if (hasDataPhase) {
            status = CollectResponse(reader, command, scratch, response, responseLength);
        } else {
            status = STATUS_SUCCESS;
        }
    }
    // A caller that asked for a response learns on every failure that nothing was delivered.
    if (hasDataPhase && !NT_SUCCESS(status)) {
        *responseLength = 0;
    }
    ReleaseScratch(scratch);
    return status;
}

NTSTATUS RdrWriteCardData(PREADER_EXTENSION reader, UCHAR channel, const UCHAR* data, ULONG length)
{
    if (length > 0 && data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    reader->ResidualCount = 0;

    PIECE_SCRATCH* scratch = TakeScratch<PIECE_SCRATCH>();
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG sent = 0;
    // A length of 0 still sends one empty piece; the terminal acknowledges it like any other.
    do {
        const ULONG remaining = length - sent;
        const ULONG pieceLength = remaining > RDR_MAX_PIECE_DATA ? RDR_MAX_PIECE_DATA : remaining;
        scratch->Frame[0] = channel;
        scratch->Frame[1] = (UCHAR)(0x40 | pieceLength);
        if (pieceLength > 0) {
            RtlCopyMemory(&scratch->Frame[2], data + sent, pieceLength);
        }
        scratch->Frame[pieceLength + 2] = RdrChecksum(scratch->Frame, pieceLength + 2);
        status = UsbBulkWriteWith(reader, &scratch->Transfer, scratch->Frame, pieceLength + 3);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &scratch->Transfer, scratch->Reply, sizeof(scratch->Reply), &received);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (scratch->Reply[1] != RDR_STATUS_OK) {
            // The terminal keeps the pieces it acknowledged before this one.
            status = RdrMapStatus(scratch->Reply);
            break;
        }
        sent += pieceLength;
    } while (sent < length);
    ReleaseScratch(scratch);
    return status;
}

NTSTATUS RdrGetFirmwareVersion(PREADER_EXTENSION reader)
{
    FRAME_AND_REPLY* scratch = TakeScratch<FRAME_AND_REPLY>();
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    scratch->Frame[0] = RDR_CHANNEL;
    scratch->Frame[1] = RDR_CMD_FIRMWARE_VERSION;
    NTSTATUS status = UsbBulkWriteWith(reader, &scratch->Transfer, scratch->Frame, 2);
    if (NT_SUCCESS(status)) {
        reader->ReadTimeout = RDR_TIMEOUT_FIRMWARE;
        ULONG received = 0;
        status = UsbBulkReadWith(reader, &scratch->Transfer, scratch->Reply, 3, &received);
        // A reply cut short carries no version: what it lacks would be stored as zeros and
        // reported as the terminal's firmware until the next start.
        if (NT_SUCCESS(status) && received < 3) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
        if (NT_SUCCESS(status)) {
            reader->FirmwareMajor = scratch->Reply[1];
            reader->FirmwareMinor = scratch->Reply[2];
        }
    }
    ReleaseScratch(scratch);
    return status;
}

NTSTATUS RdrSetActive(PREADER_EXTENSION reader, ULONG selector)
{
    switch (selector) {
    case RDR_POWER_UP: return RdrCommand(reader, RDR_CMD_ACTIVATE, 0, nullptr, nullptr, nullptr);
    case RDR_POWER_DOWN: {
        const NTSTATUS status = RdrCommand(reader, RDR_CMD_DEACTIVATE, 0, nullptr, nullptr, nullptr);
        // Standby powers the card down. Whether the command got through or its answer was lost,
        // a card said to be powered may not be any more, and one that still is gets reset before
        // it is used again: never the other way round.
        PSMARTCARD_EXTENSION smartcardExtension = reader->SmartcardExtension;
        if (smartcardExtension != nullptr && smartcardExtension->ReaderCapabilities.CurrentState > SCARD_PRESENT) {
            smartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        }
        return status;
    }
    default: return STATUS_INVALID_PARAMETER;
    }
}
