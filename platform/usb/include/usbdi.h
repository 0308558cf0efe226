// The USB driver interface: the USB request blocks (URBs) a client driver hands to the bus driver
// with IOCTL_INTERNAL_USB_SUBMIT_URB, the interface and pipe information of a selected
// configuration, and their function codes and flags (public values).
#pragma once

#include "usb.h"

struct _MDL;
typedef struct _MDL MDL;
typedef MDL* PMDL;

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// Internal device-control codes of the USB bus driver (device type FILE_DEVICE_USB, METHOD_NEITHER).
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_PORT_STATUS 4
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit code has its public value");

// URB function codes
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028

// Transfer flags
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION 1  // the bit that carries the direction
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // filled by the bus driver
    UCHAR EndpointAddress;     // filled by the bus driver
    UCHAR Interval;            // filled by the bus driver
    USBD_PIPE_TYPE PipeType;   // filled by the bus driver
    USBD_PIPE_HANDLE PipeHandle;  // filled by the bus driver: names the pipe in transfers
    ULONG MaximumTransferSize;  // given by the client
    ULONG PipeFlags;            // given by the client
};
typedef struct _USBD_PIPE_INFORMATION USBD_PIPE_INFORMATION;
typedef USBD_PIPE_INFORMATION* PUSBD_PIPE_INFORMATION;

// One interface of a configuration: Length covers the record and all its pipes.
struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;     // the remaining fields are filled by the bus driver
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
typedef struct _USBD_INTERFACE_INFORMATION USBD_INTERFACE_INFORMATION;
typedef USBD_INTERFACE_INFORMATION* PUSBD_INTERFACE_INFORMATION;

// Size of an interface record with `pipes` pipes.
#define GET_USBD_INTERFACE_SIZE(pipes) \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (pipes) - sizeof(USBD_PIPE_INFORMATION))

struct _URB_HEADER {
    USHORT Length;    // size of the whole request block
    USHORT Function;  // URB_FUNCTION_...
    USBD_STATUS Status;  // set by the bus driver when the request completes
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// The host controller's private part of a transfer request: eight pointers, so that a request
// has the size a client built for the 64-bit platform reserves for it.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: deconfigure the device
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // filled by the bus driver
    USBD_INTERFACE_INFORMATION Interface;  // first of the interfaces, back to back up to Hdr.Length
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // bytes to move; afterwards the bytes moved
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};
// The platform's sizes: 24, 128 and 136 bytes on a 64-bit platform (16, 72 and 80 on a 32-bit one).
static_assert(sizeof(struct _URB_HEADER) == (sizeof(PVOID) == 8 ? 24 : 16), "an URB header has its platform size");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == (sizeof(PVOID) == 8 ? 128 : 72),
              "a bulk request has its platform size");

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // capacity; afterwards the bytes received
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == (sizeof(PVOID) == 8 ? 136 : 80),
              "a descriptor request has its platform size");

// An isochronous transfer and its packets. The bus driver here serves no isochronous pipe; the
// record is declared because it is the largest of the request block's forms on the platform, so
// it gives URB its size there.
struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};
typedef struct _USBD_ISO_PACKET_DESCRIPTOR USBD_ISO_PACKET_DESCRIPTOR;
typedef USBD_ISO_PACKET_DESCRIPTOR* PUSBD_ISO_PACKET_DESCRIPTOR;

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// The request block: one header and the function's own fields. (A structure around a union, so
// that code which names it `struct _URB` before this header sees the same type.)
struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
};
typedef struct _URB URB;
typedef URB* PURB;

// Size of a select-configuration request with `interfaces` interfaces of `pipes` pipes each.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes)                          \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                           \
     ((interfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                            \
     ((pipes) - 1) * sizeof(USBD_PIPE_INFORMATION))
