// The USB transport of the reader link: selects the terminal's configuration when a reader
// starts, and carries every frame as one bulk transfer through the bus driver below, each bounded
// by a fixed time limit.
//
// Runs at passive level in a thread that may wait; the callers serialise the exchanges of one
// reader, and each submit has its own event and status block.
#include <cstring>

#include "driver/driver.h"
#include "reader/reader.h"
#include "usbdlib.h"

namespace {

// A submitted request is waited for at most 2 seconds (relative, 100 ns units).
constexpr LONGLONG kUsbSubmitTimeout = -20000000LL;
// After any failure the submitting thread pauses 1 second before it returns.
constexpr ULONG kUsbFailurePauseMs = 1000;
// The first read of the configuration descriptor: the descriptor and one interface with one
// endpoint, enough to learn wTotalLength.
constexpr ULONG kUsbFirstDescriptorRead = 25;

// Who finishes a submitted request: its completion and a time-out that cancels it meet here.
enum : LONG {
    UsbSubmitWaiting = 0,     // handed to the lower driver, not completed yet
    UsbSubmitCompleted = 1,   // completion ran; the platform finishes it into event and status block
    UsbSubmitCancelling = 2,  // the time ran out and the submitter cancels it
};

struct USB_SUBMIT_CONTEXT {
    LONG volatile State;
    KEVENT Held;  // signalled when completion stopped for the cancelling submitter
};

// Completion step of a submitted request. Normally it lets completion go on, and the platform
// writes the status block, signals the event and releases the request. While the submitter is
// cancelling after a time-out the request must outlive the cancel call, so completion stops here
// and the submitter resumes it.
NTSTATUS NTAPI UsbSubmitCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    UNREFERENCED_PARAMETER(irp);
    auto* submit = static_cast<USB_SUBMIT_CONTEXT*>(context);
    if (InterlockedExchange(&submit->State, UsbSubmitCompleted) == UsbSubmitCancelling) {
        KeSetEvent(&submit->Held, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

// One URB to the lower device object, waited for within the time limit. Any failure costs the
// pause before the status is returned.
NTSTATUS UsbSendUrb(PDEVICE_OBJECT lowerDevice, PURB urb, ULONG ioControlCode, BOOLEAN setArgument2,
                    PVOID argument2, BOOLEAN reportTimeout)
{
    NTSTATUS status;
    if (lowerDevice == nullptr) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        KEVENT event;
        IO_STATUS_BLOCK ioStatus;
        USB_SUBMIT_CONTEXT submit;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KeInitializeEvent(&submit.Held, NotificationEvent, FALSE);
        submit.State = UsbSubmitWaiting;
        ioStatus.Status = STATUS_PENDING;
        ioStatus.Information = 0;

        PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, lowerDevice, nullptr, 0, nullptr, 0, TRUE, &event,
                                                 &ioStatus);
        if (irp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->Parameters.Others.Argument1 = urb;
            if (setArgument2) next->Parameters.Others.Argument2 = argument2;
            IoSetCompletionRoutine(irp, UsbSubmitCompletion, &submit, TRUE, TRUE, TRUE);

            status = IoCallDriver(lowerDevice, irp);
            if (status == STATUS_PENDING) {
                LARGE_INTEGER timeout;
                timeout.QuadPart = kUsbSubmitTimeout;
                const NTSTATUS wait = KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, &timeout);
                if (wait == STATUS_TIMEOUT) {
                    if (reportTimeout) DbgPrint("****CallUSBDI TimeOut\n");
                    if (InterlockedCompareExchange(&submit.State, UsbSubmitCancelling, UsbSubmitWaiting) ==
                        UsbSubmitWaiting) {
                        // Still outstanding: cancel it, wait until its completion has stopped in
                        // UsbSubmitCompletion, then let the platform finish it into our event
                        // and status block, which live in this frame.
                        IoCancelIrp(irp);
                        KeWaitForSingleObject(&submit.Held, Suspended, KernelMode, FALSE, nullptr);
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        status = STATUS_IO_TIMEOUT;
                    } else {
                        // It completed as the time ran out: its own status stands.
                        status = STATUS_PENDING;
                    }
                    KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr);
                    if (status == STATUS_PENDING) status = ioStatus.Status;
                } else {
                    status = ioStatus.Status;
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) RdrDelay(kUsbFailurePauseMs);
    return status;
}

PDEVICE_EXTENSION UsbDeviceExtension(PDEVICE_OBJECT readerDevice)
{
    return readerDevice == nullptr ? nullptr : static_cast<PDEVICE_EXTENSION>(readerDevice->DeviceExtension);
}

// The pipe at `index` of the kept interface information, if the configuration has one there.
BOOLEAN UsbPipeAt(PDEVICE_EXTENSION deviceExtension, ULONG index, USBD_PIPE_HANDLE* pipeHandle)
{
    if (deviceExtension == nullptr || deviceExtension->AttachedDeviceObject == nullptr) return FALSE;
    PUSBD_INTERFACE_INFORMATION information = deviceExtension->InterfaceInformation;
    if (information == nullptr || index >= information->NumberOfPipes) return FALSE;
    // Only what the copy holds: its Length bounds the pipes as well as NumberOfPipes does.
    const size_t needed = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + (index + 1) * sizeof(USBD_PIPE_INFORMATION);
    if (information->Length < needed) return FALSE;
    PUSBD_PIPE_INFORMATION pipes = information->Pipes;
    *pipeHandle = pipes[index].PipeHandle;
    return *pipeHandle != nullptr;
}

// Pipes by their position in interface 0: the bulk IN pipe first, the bulk OUT pipe second.
constexpr ULONG kUsbReadPipe = 0;
constexpr ULONG kUsbWritePipe = 1;

PURB UsbAllocateBulkUrb()
{
    auto urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), SCS4_POOL_TAG));
    if (urb != nullptr) RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    return urb;
}

}  // namespace

VOID RdrDelay(ULONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS UsbSubmitUrb(PDEVICE_OBJECT readerDevice, PURB urb)
{
    PDEVICE_EXTENSION deviceExtension = UsbDeviceExtension(readerDevice);
    PDEVICE_OBJECT lowerDevice = deviceExtension == nullptr ? nullptr : deviceExtension->AttachedDeviceObject;
    return UsbSendUrb(lowerDevice, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, FALSE, nullptr, FALSE);
}

NTSTATUS UsbCallUsbdi(PDEVICE_EXTENSION deviceExtension, PURB urb, ULONG ioControlCode, PVOID argument2)
{
    PDEVICE_OBJECT lowerDevice = deviceExtension == nullptr ? nullptr : deviceExtension->AttachedDeviceObject;
    return UsbSendUrb(lowerDevice, urb, ioControlCode, TRUE, argument2, TRUE);
}

namespace {

// Whether a read took one of the terminal's answers off the pipe: it delivered one, or one came
// that the buffer could not take (babble, a short transfer refused) and is gone all the same. A
// read that timed out, was cancelled or stalled left the answer in the terminal.
BOOLEAN UsbAnswerTaken(NTSTATUS status, PURB urb)
{
    if (NT_SUCCESS(status)) return TRUE;
    switch (urb->UrbHeader.Status) {
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_OVERRUN:
    case USBD_STATUS_BABBLE_DETECTED:
    case USBD_STATUS_ERROR_SHORT_TRANSFER: return TRUE;
    default: return FALSE;
    }
}

// Reads and drops the answers still owed to earlier frames. The terminal answers in order, so
// once they are read the next answer is the next frame's. An answer that does not come within
// the transport's limit stays owed, and the caller's frame must not go out. That is reported as
// a data error, not as the time-out it was: the callers read a time-out as a card that kept
// silent (and ask it again), while this is a terminal whose answers are not in step yet.
NTSTATUS UsbDropLateAnswers(PREADER_EXTENSION reader, RDR_BULK_REQUEST* request)
{
    UCHAR late[RDR_MAX_REPLY];
    NTSTATUS status = STATUS_SUCCESS;
    while (reader->UnansweredFrames != 0) {
        const ULONG owedBefore = reader->UnansweredFrames;
        ULONG received = 0;
        status = UsbBulkReadWith(reader, request, late, sizeof(late), &received);
        if (reader->UnansweredFrames == owedBefore) {
            // Nothing came off the pipe: the terminal is silent (or the read could not be made).
            return NT_SUCCESS(status) || status == STATUS_IO_TIMEOUT ? STATUS_DEVICE_DATA_ERROR : status;
        }
    }
    return status;
}

}  // namespace

NTSTATUS UsbBulkWriteWith(PREADER_EXTENSION reader, RDR_BULK_REQUEST* request, const UCHAR* bytes, ULONG count)
{
    PDEVICE_OBJECT readerDevice = reader->ReaderDevice;
    USBD_PIPE_HANDLE pipe = nullptr;
    // Before the configuration was selected there is no pipe: nothing goes on the wire.
    if (!UsbPipeAt(UsbDeviceExtension(readerDevice), kUsbWritePipe, &pipe)) return STATUS_DEVICE_NOT_READY;

    NTSTATUS status = UsbDropLateAnswers(reader, request);
    if (!NT_SUCCESS(status)) return status;

    PURB urb = reinterpret_cast<PURB>(request);
    RtlZeroMemory(request, sizeof(*request));
    // The bus only reads an OUT transfer's buffer.
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(*request), pipe, const_cast<UCHAR*>(bytes), nullptr, count,
                                           USBD_TRANSFER_DIRECTION_OUT, nullptr);
    status = UsbSubmitUrb(readerDevice, urb);
    // A frame the terminal took is answered, whatever becomes of the exchange.
    if (NT_SUCCESS(status)) ++reader->UnansweredFrames;
    return status;
}

NTSTATUS UsbBulkReadWith(PREADER_EXTENSION reader, RDR_BULK_REQUEST* request, UCHAR* buffer, ULONG capacity,
                         ULONG* received)
{
    PDEVICE_OBJECT readerDevice = reader->ReaderDevice;
    USBD_PIPE_HANDLE pipe = nullptr;
    // A missing reply reads as zeros, also when there is no pipe to ask.
    if (capacity != 0) RtlZeroMemory(buffer, capacity);
    if (!UsbPipeAt(UsbDeviceExtension(readerDevice), kUsbReadPipe, &pipe)) {
        if (received != nullptr) *received = 0;
        return STATUS_DEVICE_NOT_READY;
    }
    PURB urb = reinterpret_cast<PURB>(request);
    RtlZeroMemory(request, sizeof(*request));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(*request), pipe, buffer, nullptr, capacity,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    const NTSTATUS status = UsbSubmitUrb(readerDevice, urb);
    if (UsbAnswerTaken(status, urb) && reader->UnansweredFrames != 0) --reader->UnansweredFrames;
    // Never more than the buffer holds, whatever the lower driver reports.
    ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (length > capacity) length = capacity;
    if (received != nullptr) *received = length;
    return status;
}

NTSTATUS UsbBulkWrite(PREADER_EXTENSION reader, const UCHAR* bytes, ULONG count)
{
    USBD_PIPE_HANDLE pipe = nullptr;
    if (!UsbPipeAt(UsbDeviceExtension(reader->ReaderDevice), kUsbWritePipe, &pipe)) return STATUS_DEVICE_NOT_READY;
    PURB urb = UsbAllocateBulkUrb();
    if (urb == nullptr) return STATUS_NO_MEMORY;
    const NTSTATUS status = UsbBulkWriteWith(reader, reinterpret_cast<RDR_BULK_REQUEST*>(urb), bytes, count);
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbBulkRead(PREADER_EXTENSION reader, UCHAR* buffer, ULONG capacity, ULONG* received)
{
    USBD_PIPE_HANDLE pipe = nullptr;
    if (!UsbPipeAt(UsbDeviceExtension(reader->ReaderDevice), kUsbReadPipe, &pipe)) {
        // A missing reply reads as zeros, also when there is no pipe to ask.
        if (capacity != 0) RtlZeroMemory(buffer, capacity);
        if (received != nullptr) *received = 0;
        return STATUS_DEVICE_NOT_READY;
    }
    PURB urb = UsbAllocateBulkUrb();
    if (urb == nullptr) return STATUS_NO_MEMORY;  // the buffer and `received` are untouched then
    const NTSTATUS status = UsbBulkReadWith(reader, reinterpret_cast<RDR_BULK_REQUEST*>(urb), buffer, capacity,
                                            received);
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbSelectConfiguration(PDEVICE_OBJECT readerDevice, struct _USB_CONFIGURATION_DESCRIPTOR* descriptor)
{
    PDEVICE_EXTENSION deviceExtension = UsbDeviceExtension(readerDevice);
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, -1, -1, -1);
    // A configuration without interface 0 has none of the pipes the reader uses.
    if (interfaceDescriptor == nullptr) return STATUS_DEVICE_CONFIGURATION_ERROR;

    USBD_INTERFACE_LIST_ENTRY interfaces[2];
    interfaces[0].InterfaceDescriptor = interfaceDescriptor;
    interfaces[0].Interface = nullptr;
    interfaces[1].InterfaceDescriptor = nullptr;
    interfaces[1].Interface = nullptr;
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, interfaces);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = UsbSubmitUrb(readerDevice, urb);
    if (NT_SUCCESS(status)) {
        // The bus runs the new configuration now, and the pipes of a copy kept from an earlier
        // start went with the old one: that copy goes, whether or not the new one can be kept.
        if (deviceExtension->InterfaceInformation != nullptr) {
            ExFreePool(deviceExtension->InterfaceInformation);
            deviceExtension->InterfaceInformation = nullptr;
        }
        deviceExtension->ConfigurationHandle = nullptr;

        PUSBD_INTERFACE_INFORMATION selected = &urb->UrbSelectConfiguration.Interface;
        const ULONG length = selected->Length;
        const ULONG room = urb->UrbHeader.Length - FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
        PUSBD_INTERFACE_INFORMATION copy = nullptr;
        if (length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) || length > room) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        } else {
            copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, length, SCS4_POOL_TAG));
            if (copy == nullptr) status = STATUS_NO_MEMORY;
        }
        if (copy != nullptr) {
            RtlCopyMemory(copy, selected, length);
            deviceExtension->InterfaceInformation = copy;
            deviceExtension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        }
        // Setting the configuration resets the terminal's endpoints, and with them the answers
        // it still held: none is owed any more.
        PREADER_EXTENSION reader = deviceExtension->SmartcardExtension.ReaderExtension;
        if (reader != nullptr) reader->UnansweredFrames = 0;
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbConfigure(PDEVICE_OBJECT readerDevice)
{
    PURB urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), SCS4_POOL_TAG));
    if (urb == nullptr) return STATUS_NO_MEMORY;

    NTSTATUS status;
    ULONG size = kUsbFirstDescriptorRead;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor;
    for (;;) {
        descriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, size, SCS4_POOL_TAG));
        if (descriptor == nullptr) {
            ExFreePool(urb);
            return STATUS_NO_MEMORY;
        }
        // Zeroed, so that a descriptor shorter than the buffer reads as ending where it ended.
        RtlZeroMemory(descriptor, size);
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr, size, nullptr);
        status = UsbSubmitUrb(readerDevice, urb);
        if (!NT_SUCCESS(status)) {
            ExFreePool(descriptor);
            ExFreePool(urb);
            return status;
        }
        if (urb->UrbControlDescriptorRequest.TransferBufferLength > 0 && descriptor->wTotalLength > size) {
            size = descriptor->wTotalLength;
            ExFreePool(descriptor);
            continue;
        }
        break;
    }
    status = UsbSelectConfiguration(readerDevice, descriptor);
    ExFreePool(urb);
    ExFreePool(descriptor);
    return status;
}
