// Direct pipe transfers: raw blocks on the terminal's bulk pipes, found by endpoint number, with
// no framing of the terminal's protocol. The outcome is a 4-byte status word at the start of the
// request block, followed by the packet a read received.

#include <cstring>

#include "driver/driver.h"
#include "usbdlib.h"
#include "vendor/vendor.h"

namespace {

static_assert(VENDOR_PIPE_STATUS_LENGTH == sizeof(ULONG), "the status word is stored as a ULONG");

// One transfer request and the transfer buffer it points to, taken for one call.
struct PIPE_TRANSFER {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    UCHAR Buffer[VENDOR_PIPE_TRANSFER_BUFFER];
};

PIPE_TRANSFER* TakePipeTransfer()
{
    auto* transfer =
        static_cast<PIPE_TRANSFER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PIPE_TRANSFER), SCS4_POOL_TAG));
    if (transfer != nullptr) {
        RtlZeroMemory(transfer, sizeof(PIPE_TRANSFER));
    }
    return transfer;
}

// A pipe the transfer buffer can serve: a packet of at least one byte that fits it.
BOOLEAN PacketFitsTransferBuffer(USHORT maximumPacketSize)
{
    return maximumPacketSize != 0 && maximumPacketSize <= VENDOR_PIPE_TRANSFER_BUFFER;
}

// Submits one transfer of `length` bytes. A request the bus driver completed well can still
// carry a failed URB; that is a failure too.
NTSTATUS SubmitPipeTransfer(PDEVICE_EXTENSION deviceExtension, PIPE_TRANSFER* transfer, USBD_PIPE_HANDLE pipe,
                            ULONG length, ULONG flags)
{
    PURB urb = reinterpret_cast<PURB>(&transfer->Urb);
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           transfer->Buffer, nullptr, length, flags, nullptr);
    NTSTATUS status = UsbCallUsbdi(deviceExtension, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// The reader link's own pipes: a raw packet on them meets the terminal's answers in order.
BOOLEAN IsLinkPipe(PDEVICE_EXTENSION deviceExtension, USBD_PIPE_HANDLE pipe, ULONG index)
{
    PUSBD_INTERFACE_INFORMATION information = deviceExtension->InterfaceInformation;
    const ULONG needed = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + (index + 1) * sizeof(USBD_PIPE_INFORMATION);
    return information != nullptr && index < information->NumberOfPipes && information->Length >= needed &&
           information->Pipes[index].PipeHandle == pipe;
}

// A raw packet that begins with a channel byte is a frame the terminal answers, and the reader
// link must not take that answer for the answer to its own next frame: it counts as owed until
// a raw read takes it, or the link drops it before its next frame.
VOID NoteRawFrame(PDEVICE_EXTENSION deviceExtension, USBD_PIPE_HANDLE pipe, const UCHAR* packet, ULONG length)
{
    PREADER_EXTENSION reader = deviceExtension->SmartcardExtension.ReaderExtension;
    if (reader == nullptr || length == 0 || !IsLinkPipe(deviceExtension, pipe, 1)) {
        return;
    }
    switch (packet[0]) {
    case RDR_CHANNEL:
    case VENDOR_CHANNEL_3F:
    case VENDOR_CHANNEL_4F:
    case VENDOR_CHANNEL_5F: ++reader->UnansweredFrames; break;
    default: break;  // no channel: the terminal takes it in without an answer
    }
}

// A raw read on the link's IN pipe takes the oldest answer the terminal holds.
VOID NoteRawAnswer(PDEVICE_EXTENSION deviceExtension, USBD_PIPE_HANDLE pipe)
{
    PREADER_EXTENSION reader = deviceExtension->SmartcardExtension.ReaderExtension;
    if (reader != nullptr && reader->UnansweredFrames != 0 && IsLinkPipe(deviceExtension, pipe, 0)) {
        --reader->UnansweredFrames;
    }
}

ULONG PipeStatusWord(NTSTATUS status)
{
    if (NT_SUCCESS(status)) return VENDOR_PIPE_STATUS_OK;
    return status == STATUS_IO_TIMEOUT ? VENDOR_PIPE_STATUS_TIMEOUT : VENDOR_PIPE_STATUS_FAILED;
}

}  // namespace

BOOLEAN VendorFindPipe(UCHAR endpoint, PUSBD_INTERFACE_INFORMATION interfaceInformation, PUSHORT maximumPacketSize,
                       USBD_PIPE_HANDLE* pipeHandle)
{
    if (interfaceInformation == nullptr) {
        return FALSE;  // not configured yet
    }
    // Only the pipes the kept copy holds: its Length bounds them as well as NumberOfPipes does.
    const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    const ULONG room = interfaceInformation->Length > header
                           ? (interfaceInformation->Length - header) / sizeof(USBD_PIPE_INFORMATION)
                           : 0;
    const ULONG pipes = interfaceInformation->NumberOfPipes < room ? interfaceInformation->NumberOfPipes : room;
    for (ULONG index = 0; index < pipes; ++index) {
        const USBD_PIPE_INFORMATION& pipe = interfaceInformation->Pipes[index];
        // The direction bit is not looked at: the first pipe with the number is taken.
        if ((pipe.EndpointAddress & 0x0F) == endpoint) {
            *maximumPacketSize = pipe.MaximumPacketSize;
            *pipeHandle = pipe.PipeHandle;
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS VendorPipeWrite(PDEVICE_EXTENSION deviceExtension, PUCHAR block, PULONG_PTR reportedLength,
                         ULONG inputLength, ULONG outputLength)
{
    USHORT packetSize = 0;
    USBD_PIPE_HANDLE pipe = nullptr;
    if (!VendorFindPipe(VENDOR_PIPE_ENDPOINT_WRITE, deviceExtension->InterfaceInformation, &packetSize, &pipe)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!PacketFitsTransferBuffer(packetSize)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The status word goes where the block has room for it, and reaches the caller whose output
    // has; a write whose caller wants no output still runs.
    const BOOLEAN blockHoldsWord =
        block != nullptr && (inputLength > outputLength ? inputLength : outputLength) >= VENDOR_PIPE_STATUS_LENGTH;
    const BOOLEAN outputHoldsWord = blockHoldsWord && outputLength >= VENDOR_PIPE_STATUS_LENGTH;
    PIPE_TRANSFER* transfer = TakePipeTransfer();
    if (transfer == nullptr) {
        if (blockHoldsWord) VendorStoreUlong(block, VENDOR_PIPE_STATUS_NO_MEMORY);
        if (outputHoldsWord) *reportedLength = VENDOR_PIPE_STATUS_LENGTH;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG remaining = inputLength;
    while (remaining > 0) {
        const ULONG pieceLength = remaining < packetSize ? remaining : packetSize;
        RtlCopyMemory(transfer->Buffer, block + (inputLength - remaining), pieceLength);
        status = SubmitPipeTransfer(deviceExtension, transfer, pipe, pieceLength, USBD_TRANSFER_DIRECTION_OUT);
        if (!NT_SUCCESS(status)) {
            break;  // the packets before it stay sent
        }
        NoteRawFrame(deviceExtension, pipe, transfer->Buffer, pieceLength);
        remaining -= pieceLength;
    }
    // Written once every input byte has gone out or the transfers stopped, so it never
    // overwrites bytes still to be sent.
    if (blockHoldsWord) VendorStoreUlong(block, PipeStatusWord(status));
    if (outputHoldsWord) *reportedLength = VENDOR_PIPE_STATUS_LENGTH;
    ExFreePoolWithTag(transfer, SCS4_POOL_TAG);
    return status;
}

NTSTATUS VendorPipeRead(PDEVICE_EXTENSION deviceExtension, PUCHAR block, PULONG_PTR reportedLength,
                        ULONG outputLength)
{
    USHORT packetSize = 0;
    USBD_PIPE_HANDLE pipe = nullptr;
    if (!VendorFindPipe(VENDOR_PIPE_ENDPOINT_READ, deviceExtension->InterfaceInformation, &packetSize, &pipe)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!PacketFitsTransferBuffer(packetSize)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (block == nullptr || outputLength < VENDOR_PIPE_STATUS_LENGTH + (ULONG)packetSize) {
        return STATUS_BUFFER_TOO_SMALL;  // a whole packet must fit behind the status word
    }
    PIPE_TRANSFER* transfer = TakePipeTransfer();
    if (transfer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // One packet: whatever the terminal holds beyond it waits for the next request. A packet
    // shorter than the largest is a whole one too.
    const NTSTATUS status = SubmitPipeTransfer(deviceExtension, transfer, pipe, packetSize,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    ULONG received = 0;
    if (NT_SUCCESS(status)) {
        NoteRawAnswer(deviceExtension, pipe);
        received = transfer->Urb.TransferBufferLength;
        if (received > packetSize) {
            received = packetSize;  // never more than was asked for, whatever the bus reports
        }
        RtlCopyMemory(block + VENDOR_PIPE_STATUS_LENGTH, transfer->Buffer, received);
    }
    VendorStoreUlong(block, PipeStatusWord(status));
    *reportedLength = VENDOR_PIPE_STATUS_LENGTH + received;
    ExFreePoolWithTag(transfer, SCS4_POOL_TAG);
    return status;
}
