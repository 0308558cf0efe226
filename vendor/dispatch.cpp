// The vendor control-code dispatcher: the single entry for the terminal's sixteen vendor codes.
// It serves eight of them itself (reader information, register write and read, card data write
// and read, reader command 0x8D, a new bit rate factor, one reserved code) and hands the others
// to their handlers.
//
// Each code's input layout and output needs are checked against the request block before a byte
// of it is read or written: a short input is STATUS_INVALID_PARAMETER, an output without room
// for what the code returns STATUS_BUFFER_TOO_SMALL, and nothing is sent then.

#include <cstring>

#include "card/card.h"
#include "driver/driver.h"
#include "vendor/vendor.h"

namespace {

// The request as every code sees it: the buffered block, its two lengths and the reported length.
struct VENDOR_REQUEST {
    PSMARTCARD_EXTENSION SmartcardExtension;
    PREADER_EXTENSION Reader;
    PUCHAR Block;
    ULONG InputLength;
    ULONG OutputLength;
    PULONG_PTR ReportedLength;
};

typedef NTSTATUS (*VENDOR_CODE_ROUTINE)(const VENDOR_REQUEST& request);

struct VENDOR_CODE {
    ULONG Code;
    VENDOR_CODE_ROUTINE Routine;
};

// Byte 0 of the output of the register write and the card data write: the outcome.
UCHAR OutcomeByte(NTSTATUS status)
{
    return NT_SUCCESS(status) ? 0 : 1;
}

// Library version, driver version and firmware version, then the terminal's identification
// from row 0x89 of channel 0x5F. A terminal that does not answer only shortens the report.
NTSTATUS ReaderInfo(const VENDOR_REQUEST& request)
{
    if (request.OutputLength < VENDOR_READER_INFO_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR info = request.Block;
    VendorStoreUlong(info, request.SmartcardExtension->Version);
    info[4] = VENDOR_DRIVER_VERSION_MAJOR;
    info[5] = VENDOR_DRIVER_VERSION_MINOR;
    info[6] = request.Reader->FirmwareMajor;
    info[7] = request.Reader->FirmwareMinor;
    // What a short identification leaves unfilled is reported as zeros, not as the caller's bytes.
    RtlZeroMemory(info + VENDOR_READER_INFO_HEADER, VENDOR_READER_INFO_LENGTH - VENDOR_READER_INFO_HEADER);
    *request.ReportedLength = VENDOR_READER_INFO_HEADER;

    UCHAR* scratch = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, VENDOR_SCRATCH_SIZE, SCS4_POOL_TAG));
    if (scratch == nullptr) {
        return STATUS_SUCCESS;  // no query, as if the terminal had not answered
    }
    scratch[0] = 0x89;
    scratch[1] = 0x00;
    scratch[2] = 0x00;
    ULONG_PTR answerLength = 0;
    const NTSTATUS status = VendorKeypad5F(request.Reader, scratch, 3, scratch, VENDOR_SCRATCH_SIZE - 2, &answerLength);
    if (NT_SUCCESS(status)) {
        // The answer block from its third byte on (not the status byte, not the count), as far
        // as the information block reaches.
        const ULONG room = VENDOR_READER_INFO_LENGTH - VENDOR_READER_INFO_HEADER;
        ULONG copied = answerLength > 2 ? (ULONG)answerLength - 2 : 0;
        if (copied > room) {
            copied = room;
        }
        RtlCopyMemory(info + VENDOR_READER_INFO_HEADER, scratch + 2, copied);
        *request.ReportedLength = VENDOR_READER_INFO_IDENTIFIED;
    }
    ExFreePoolWithTag(scratch, SCS4_POOL_TAG);
    return STATUS_SUCCESS;
}

// Input: register number, count n, n data bytes. Output: the outcome byte, also on failure.
NTSTATUS WriteRegister(const VENDOR_REQUEST& request)
{
    if (request.InputLength < 2) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR registerNumber = request.Block[0];
    const ULONG count = request.Block[1];
    // A count the terminal cannot take is refused by the register write itself, without a look
    // at the data; one it can take must be backed by the input.
    if (count <= RDR_MAX_REGISTER_DATA && request.InputLength < 2 + count) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request.OutputLength < 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const NTSTATUS status = RdrWriteRegister(request.Reader, registerNumber, count, request.Block + 2);
    request.Block[0] = OutcomeByte(status);
    *request.ReportedLength = 1;
    return status;
}

// Input: register number, count n. Output: the n register bytes.
NTSTATUS ReadRegister(const VENDOR_REQUEST& request)
{
    if (request.InputLength < 2) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR registerNumber = request.Block[0];
    const ULONG count = request.Block[1];
    if (count <= RDR_MAX_REGISTER_DATA && request.OutputLength < count) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const NTSTATUS status = RdrReadRegister(request.Reader, registerNumber, count, request.Block);
    if (NT_SUCCESS(status)) {
        *request.ReportedLength = count;
    }
    return status;
}

// Input: count n, n bytes for the card, which the terminal sends to the card on command 0x82;
// the answer to 0x82 decides, as for every card exchange. Output: the outcome byte, also on
// failure.
NTSTATUS SendCardData(const VENDOR_REQUEST& request)
{
    if (request.InputLength < 1 || request.InputLength < 1 + (ULONG)request.Block[0]) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request.OutputLength < 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const NTSTATUS status = CardSendToCard(request.Reader, request.Block + 1, request.Block[0]);
    request.Block[0] = OutcomeByte(status);
    *request.ReportedLength = 1;
    return status;
}

// Input: count n. Output: n card bytes, collected within the ReadTimeout the last exchange left.
NTSTATUS ReadCardData(const VENDOR_REQUEST& request)
{
    if (request.InputLength < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length = request.Block[0];
    if (request.OutputLength < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const NTSTATUS status = RdrReadCardData(request.Reader, request.Block, &length);
    if (NT_SUCCESS(status)) {
        *request.ReportedLength = length;
    }
    return status;
}

// Input: the data bytes of command 0x8D, at most what one command frame carries.
NTSTATUS ReaderCommand(const VENDOR_REQUEST& request)
{
    if (request.InputLength > RDR_MAX_COMMAND_DATA) {
        return STATUS_INVALID_PARAMETER;
    }
    return RdrCommand(request.Reader, RDR_CMD_VENDOR, request.InputLength, request.Block, nullptr, nullptr);
}

// Input: Dl, 1 to 5. A protocol negotiation with the new factor, for the protocols the library
// names in MinorIoControlCode; its result (the protocol selected, 4 bytes) is the output.
NTSTATUS SetPtsDl(const VENDOR_REQUEST& request)
{
    if (request.InputLength < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR dl = request.Block[0];
    if (dl == 0 || dl > 5) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request.OutputLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    request.SmartcardExtension->CardCapabilities.PtsData.Dl = dl;  // stays, whatever the negotiation does
    return CardSetProtocol(request.SmartcardExtension);
}

NTSTATUS Reserved(const VENDOR_REQUEST& request)
{
    return request.OutputLength < 2 ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS Keypad3F(const VENDOR_REQUEST& request)
{
    return VendorKeypad3F(request.SmartcardExtension, request.Block, request.InputLength, request.Block,
                          request.OutputLength, request.ReportedLength);
}

NTSTATUS Keypad4F(const VENDOR_REQUEST& request)
{
    return VendorKeypad4F(request.Reader, request.Block, request.InputLength, request.Block, request.OutputLength,
                          request.ReportedLength);
}

NTSTATUS Keypad5F(const VENDOR_REQUEST& request)
{
    return VendorKeypad5F(request.Reader, request.Block, request.InputLength, request.Block, request.OutputLength,
                          request.ReportedLength);
}

// The pipes belong to the reader's device object, which holds the selected configuration.
PDEVICE_EXTENSION ReaderDeviceExtension(const VENDOR_REQUEST& request)
{
    PDEVICE_OBJECT readerDevice = request.Reader->ReaderDevice;
    return readerDevice == nullptr ? nullptr : static_cast<PDEVICE_EXTENSION>(readerDevice->DeviceExtension);
}

NTSTATUS PipeWrite(const VENDOR_REQUEST& request)
{
    PDEVICE_EXTENSION deviceExtension = ReaderDeviceExtension(request);
    if (deviceExtension == nullptr) {
        return STATUS_UNSUCCESSFUL;  // not started: no pipe
    }
    return VendorPipeWrite(deviceExtension, request.Block, request.ReportedLength, request.InputLength,
                           request.OutputLength);
}

NTSTATUS PipeRead(const VENDOR_REQUEST& request)
{
    PDEVICE_EXTENSION deviceExtension = ReaderDeviceExtension(request);
    if (deviceExtension == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return VendorPipeRead(deviceExtension, request.Block, request.ReportedLength, request.OutputLength);
}

NTSTATUS CardExchange(const VENDOR_REQUEST& request)
{
    return VendorCardExchange(request.Reader, request.Block, request.InputLength, request.Block, request.OutputLength,
                              request.ReportedLength);
}

NTSTATUS WriteData(const VENDOR_REQUEST& request)
{
    return VendorWriteData(request.SmartcardExtension, request.Block, request.InputLength);
}

const VENDOR_CODE VendorCodes[] = {
    {IOCTL_VENDOR_READER_INFO, ReaderInfo},
    {IOCTL_VENDOR_WRITE_REGISTER, WriteRegister},
    {IOCTL_VENDOR_READ_REGISTER, ReadRegister},
    {IOCTL_VENDOR_SEND_CARD_DATA, SendCardData},
    {IOCTL_VENDOR_READ_CARD_DATA, ReadCardData},
    {IOCTL_VENDOR_KEYPAD_3F, Keypad3F},
    {IOCTL_VENDOR_KEYPAD_4F, Keypad4F},
    {IOCTL_VENDOR_KEYPAD_5F, Keypad5F},
    {IOCTL_VENDOR_PIPE_WRITE, PipeWrite},
    {IOCTL_VENDOR_PIPE_READ, PipeRead},
    {IOCTL_VENDOR_READER_COMMAND, ReaderCommand},
    {IOCTL_VENDOR_CARD_EXCHANGE, CardExchange},
    {IOCTL_VENDOR_SET_PTS_DL, SetPtsDl},
    {IOCTL_VENDOR_RESERVED, Reserved},
    {IOCTL_VENDOR_WRITE_DATA_9A, WriteData},
    {IOCTL_VENDOR_WRITE_DATA_9B, WriteData},
};

}  // namespace

VOID VendorStoreUlong(PUCHAR destination, ULONG value)
{
    for (ULONG index = 0; index < sizeof(ULONG); ++index) {
        destination[index] = (UCHAR)(value >> (8 * index));
    }
}

NTSTATUS NTAPI VendorDeviceControl(PSMARTCARD_EXTENSION smartcardExtension)
{
    PIRP irp = smartcardExtension->OsData != nullptr ? smartcardExtension->OsData->CurrentIrp : nullptr;
    if (irp == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only ever called for the library's current request
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    VENDOR_REQUEST request;
    request.SmartcardExtension = smartcardExtension;
    request.Reader = smartcardExtension->ReaderExtension;
    request.Block = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.ReportedLength = &irp->IoStatus.Information;
    if (request.Block == nullptr) {
        request.InputLength = 0;  // no block: nothing to read, no room to write
        request.OutputLength = 0;
    }
    *request.ReportedLength = 0;

    for (const VENDOR_CODE& code : VendorCodes) {
        if (code.Code == smartcardExtension->MajorIoControlCode) {
            return code.Routine(request);
        }
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}
