// The keypad channels: one request and one answer on a keypad channel, the steps the three
// keypad handlers share, and the command sets of channels 0x5F and 0x4F with the block read of
// row 0x86.
//
// A keypad frame carries no length byte; its answer is read with the length the row expects, so
// every table row says how long its answer is. A refusal by the terminal is data for the caller
// (the status byte and the byte after it), never an error.

#include <cstring>

#include "vendor/vendor.h"

namespace {

struct KEYPAD_SCRATCH {
    UCHAR Frame[VENDOR_KEYPAD_MAX_PIECE + 2];  // channel, one piece, XOR
    UCHAR Answer[RDR_MAX_REPLY];               // E + 2 bytes at most
    RDR_BULK_REQUEST Transfer;                 // taken with the frame: nothing to take once it went out
};

// The longest command any row takes: a count byte of 255 and the three bytes before the data.
constexpr ULONG kLongestKeypadCommand = 255 + 3;

UCHAR SwappedChannel(UCHAR channel)
{
    return (UCHAR)((channel << 4) | (channel >> 4));
}

// One answer frame. The transport gives up after 2 seconds; a keypad answer may still be on its
// way (a key entry), so one time-out is asked again. An answer that comes later still is read
// and dropped by the transport before the next frame goes out.
NTSTATUS ReadKeypadAnswer(PREADER_EXTENSION reader, RDR_BULK_REQUEST* transfer, UCHAR* answer, ULONG capacity,
                          ULONG* received)
{
    NTSTATUS status = UsbBulkReadWith(reader, transfer, answer, capacity, received);
    if (status == STATUS_IO_TIMEOUT) {
        status = UsbBulkReadWith(reader, transfer, answer, capacity, received);
    }
    return status;
}

// Puts the answer block of one answer frame at the start of `output` and returns its length.
ULONG TakeAnswerBlock(UCHAR channel, const UCHAR* answer, ULONG received, ULONG expected, UCHAR* output)
{
    if (answer[0] == SwappedChannel(channel) && answer[1] == RDR_STATUS_OK) {
        // The status byte and the answer bytes, without the final byte; an answer cut before
        // its final byte still hands back its status.
        ULONG length = received > 2 ? received - 2 : 1;
        if (length > expected) {
            length = expected;
        }
        RtlCopyMemory(output, &answer[1], length);
        return length;
    }
    // A refusal, or an answer that is not this channel's: its status and the byte after it.
    output[0] = answer[1];
    output[1] = answer[2];
    return VENDOR_KEYPAD_FAILURE_ANSWER;
}

const VENDOR_KEYPAD_ROW* FindKeypadRow(const VENDOR_KEYPAD_CHANNEL* channel, UCHAR command)
{
    for (ULONG index = 0; index < channel->RowCount; ++index) {
        if (channel->Rows[index].Command == command) {
            return &channel->Rows[index];
        }
    }
    return nullptr;
}

// Byte 2 is read only once the input is known to hold it.
BOOLEAN KeypadLengthsFit(const VENDOR_KEYPAD_ROW* row, const UCHAR* command, ULONG inputLength, ULONG outputLength)
{
    switch (row->Input) {
    case VendorInputThree:
        if (inputLength != 3) return FALSE;
        break;
    case VendorInputCounted:
        if (inputLength < 3 || inputLength != (ULONG)command[2] + 3) return FALSE;
        break;
    case VendorInputAny:
        break;
    }
    ULONG leastOutput = row->Output;
    if (row->OutputCounted) {
        if (inputLength < 3) return FALSE;
        leastOutput += command[2];
    }
    return outputLength >= leastOutput;
}

// Row 0x86 of channel 0x5F: N memory bytes (input byte 2) read in passes of at most 59. Each
// pass says how many bytes are still wanted; the terminal answers with the next 59 of them at
// most, and the caller receives 0x90, N and the bytes gathered.
NTSTATUS KeypadBlockRead(PREADER_EXTENSION reader, const UCHAR* command, UCHAR* output, PULONG_PTR reportedLength)
{
    UCHAR* gathered = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, VENDOR_SCRATCH_SIZE, SCS4_POOL_TAG));
    if (gathered == nullptr) {
        return STATUS_NO_MEMORY;
    }
    const UCHAR wanted = command[2];
    UCHAR pass[3] = {command[0], command[1], 0};
    ULONG remaining = wanted;
    ULONG gatheredLength = 0;  // at most `wanted`: a pass appends no more than it asked for
    NTSTATUS status;
    for (;;) {
        const BOOLEAN lastPass = remaining <= VENDOR_KEYPAD_MAX_PIECE;
        ULONG answerLength = lastPass ? remaining + 2 : VENDOR_KEYPAD_MAX_PIECE + 2;
        pass[2] = (UCHAR)remaining;
        // The output holds N + 2 bytes, and every pass's answer block fits in that.
        status = VendorKeypadExchange(reader, VENDOR_CHANNEL_5F, pass, sizeof(pass), output, &answerLength);
        if (!NT_SUCCESS(status) || output[0] != RDR_STATUS_OK) {
            break;
        }
        if (answerLength < 2) {
            // Cut before its count byte: the bytes of this pass are lost, and so is the place
            // of the following ones in the block.
            status = STATUS_DEVICE_DATA_ERROR;
            break;
        }
        RtlCopyMemory(gathered + gatheredLength, output + 2, answerLength - 2);
        gatheredLength += answerLength - 2;
        if (lastPass) {
            break;
        }
        remaining -= VENDOR_KEYPAD_MAX_PIECE;
    }
    if (NT_SUCCESS(status)) {
        if (output[0] == RDR_STATUS_OK) {
            output[1] = wanted;
            RtlCopyMemory(output + 2, gathered, gatheredLength);
            *reportedLength = gatheredLength + 2;
        } else {
            *reportedLength = VENDOR_KEYPAD_FAILURE_ANSWER;  // the last pass's refusal
        }
    }
    ExFreePoolWithTag(gathered, SCS4_POOL_TAG);
    return status;
}

NTSTATUS ServeKeypadRow(PREADER_EXTENSION reader, const VENDOR_KEYPAD_CHANNEL* channel, const VENDOR_KEYPAD_ROW* row,
                        const UCHAR* command, ULONG inputLength, UCHAR* output, ULONG outputLength,
                        PULONG_PTR reportedLength)
{
    switch (row->Action) {
    case VendorRowExchange: {
        ULONG answerLength = row->Answer;
        const NTSTATUS status =
            VendorKeypadExchange(reader, channel->Channel, command, inputLength, output, &answerLength);
        if (NT_SUCCESS(status)) {
            *reportedLength = answerLength;
        }
        return status;
    }
    case VendorRowFirmware:
        output[0] = RDR_STATUS_OK;
        output[1] = 0x02;
        output[2] = reader->FirmwareMajor;
        output[3] = reader->FirmwareMinor;
        *reportedLength = 4;
        return STATUS_SUCCESS;
    case VendorRowBlockRead:
        return KeypadBlockRead(reader, command, output, reportedLength);
    case VendorRowAccept:
        return STATUS_SUCCESS;
    case VendorRowCardCommand:
        return VendorKeypadCardCommand(reader->SmartcardExtension, command, inputLength, outputLength,
                                       reportedLength);
    }
    return STATUS_UNSUCCESSFUL;
}

// Channel 0x5F: the terminal's display, memory, identification and keypad state.
const VENDOR_KEYPAD_ROW Keypad5FRows[] = {
    // command  served by           input               output counted E
    {0x80, VendorRowFirmware, VendorInputThree, 4, FALSE, 0},
    {0x84, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x85, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x86, VendorRowBlockRead, VendorInputThree, 2, TRUE, 0},
    {0x89, VendorRowExchange, VendorInputThree, 20, FALSE, 20},
    {0x8A, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x8B, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8F, VendorRowExchange, VendorInputCounted, 2, FALSE, 2},
    {0xC0, VendorRowAccept, VendorInputAny, 0, FALSE, 0},
    {0xC1, VendorRowAccept, VendorInputAny, 0, FALSE, 0},
};

// Channel 0x4F: the terminal's security module.
const VENDOR_KEYPAD_ROW Keypad4FRows[] = {
    // command  served by           input               output counted E
    {0x84, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x85, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x86, VendorRowExchange, VendorInputThree, 2, FALSE, 2},
    {0x87, VendorRowExchange, VendorInputCounted, 20, FALSE, 20},
    {0x88, VendorRowExchange, VendorInputCounted, 10, FALSE, 10},
    {0x89, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8A, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8B, VendorRowExchange, VendorInputThree, 3, FALSE, 3},
    {0x8C, VendorRowExchange, VendorInputCounted, 2, FALSE, 2},
    {0x8D, VendorRowExchange, VendorInputCounted, 2, FALSE, 2},
    {0x8E, VendorRowExchange, VendorInputCounted, 2, FALSE, 2},
    {0x8F, VendorRowExchange, VendorInputCounted, 2, FALSE, 2},
};

const VENDOR_KEYPAD_CHANNEL Keypad5F = {VENDOR_CHANNEL_5F, VENDOR_TIMEOUT_KEYPAD_5F, Keypad5FRows,
                                        sizeof(Keypad5FRows) / sizeof(Keypad5FRows[0])};
const VENDOR_KEYPAD_CHANNEL Keypad4F = {VENDOR_CHANNEL_4F, 0, Keypad4FRows,
                                        sizeof(Keypad4FRows) / sizeof(Keypad4FRows[0])};

}  // namespace

NTSTATUS VendorKeypadExchange(PREADER_EXTENSION reader, UCHAR channel, const UCHAR* command, ULONG commandLength,
                              UCHAR* output, PULONG length)
{
    if (command == nullptr || commandLength == 0 || output == nullptr || length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG expected = *length;
    if (expected < VENDOR_KEYPAD_FAILURE_ANSWER || expected > VENDOR_KEYPAD_MAX_ANSWER) {
        return STATUS_INVALID_PARAMETER;
    }
    KEYPAD_SCRATCH* scratch =
        static_cast<KEYPAD_SCRATCH*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEYPAD_SCRATCH), SCS4_POOL_TAG));
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    reader->ResidualCount = 0;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG answerLength = 0;
    ULONG sent = 0;
    while (sent < commandLength) {
        const ULONG remaining = commandLength - sent;
        const ULONG pieceLength = remaining > VENDOR_KEYPAD_MAX_PIECE ? VENDOR_KEYPAD_MAX_PIECE : remaining;
        scratch->Frame[0] = channel;
        RtlCopyMemory(&scratch->Frame[1], command + sent, pieceLength);
        scratch->Frame[pieceLength + 1] = RdrChecksum(scratch->Frame, pieceLength + 1);
        status = UsbBulkWriteWith(reader, &scratch->Transfer, scratch->Frame, pieceLength + 2);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG received = 0;
        status = ReadKeypadAnswer(reader, &scratch->Transfer, scratch->Answer, expected + 2, &received);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Each piece is answered; the answer to the last one is the command's.
        answerLength = TakeAnswerBlock(channel, scratch->Answer, received, expected, output);
        sent += pieceLength;
    }
    if (NT_SUCCESS(status)) {
        *length = answerLength;
    }
    ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
    return status;
}

NTSTATUS VendorKeypadRequest(PREADER_EXTENSION reader, const VENDOR_KEYPAD_CHANNEL* channel, const UCHAR* input,
                             ULONG inputLength, UCHAR* output, ULONG outputLength, PULONG_PTR reportedLength)
{
    if (input == nullptr || output == nullptr || reportedLength == nullptr || inputLength == 0 || outputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (channel->ReadTimeout != 0) {
        // The keypad frames do not use it; it stays for the card data receives that follow.
        reader->ReadTimeout = channel->ReadTimeout;
    }
    // The answer goes into the block the command came in, so the command is read from a copy.
    // No row takes more than the longest command; a longer input fails every row's rule.
    const ULONG copyLength = inputLength < kLongestKeypadCommand ? inputLength : kLongestKeypadCommand;
    UCHAR* command = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, copyLength, SCS4_POOL_TAG));
    if (command == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(command, input, copyLength);

    NTSTATUS status;
    const VENDOR_KEYPAD_ROW* row = FindKeypadRow(channel, command[0]);
    if (row == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (!KeypadLengthsFit(row, command, inputLength, outputLength)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = ServeKeypadRow(reader, channel, row, command, inputLength, output, outputLength, reportedLength);
    }
    ExFreePoolWithTag(command, SCS4_POOL_TAG);
    return status;
}

NTSTATUS VendorKeypad5F(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength)
{
    return VendorKeypadRequest(reader, &Keypad5F, input, inputLength, output, outputLength, reportedLength);
}

NTSTATUS VendorKeypad4F(PREADER_EXTENSION reader, const UCHAR* input, ULONG inputLength, UCHAR* output,
                        ULONG outputLength, PULONG_PTR reportedLength)
{
    return VendorKeypadRequest(reader, &Keypad4F, input, inputLength, output, outputLength, reportedLength);
}
