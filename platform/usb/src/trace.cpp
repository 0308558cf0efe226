// The wire trace's printer and the descriptor helpers.
#include <cstdio>

#include "usb_bus.h"
#include "usbdi.h"

namespace usbbus {

// Turns recorded transfers into readable text lines, and builds raw device and configuration
// descriptors as byte vectors. The text side runs from the whole trace down to single entries, and
// each line combines a fixed-format head, the payload in hex and the name of the completion
// status. The descriptor side is independent of it and writes 16-bit fields low byte first, as USB
// requires. Nothing here keeps state between calls.
std::string Hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters per byte is one more than needed, as no space precedes the first: two bytes
    // reserve 6 and use 5, as in "12 AF".
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string UsbdStatusName(UsbdStatus status)
{
    switch (static_cast<USBD_STATUS>(status)) {
// The argument is both pasted onto the constant's prefix and turned into the returned text, so
// USBD_STATUS_STALL_PID prints as STALL_PID.
#define USBD_NAME(name) \
    case USBD_STATUS_##name: return #name;
        USBD_NAME(SUCCESS)
        USBD_NAME(CRC)
        USBD_NAME(BTSTUFF)
        USBD_NAME(DATA_TOGGLE_MISMATCH)
        USBD_NAME(STALL_PID)
        USBD_NAME(DEV_NOT_RESPONDING)
        USBD_NAME(PID_CHECK_FAILURE)
        USBD_NAME(UNEXPECTED_PID)
        USBD_NAME(DATA_OVERRUN)
        USBD_NAME(DATA_UNDERRUN)
        USBD_NAME(BUFFER_OVERRUN)
        USBD_NAME(BUFFER_UNDERRUN)
        USBD_NAME(NOT_ACCESSED)
        USBD_NAME(FIFO)
        USBD_NAME(XACT_ERROR)
        USBD_NAME(BABBLE_DETECTED)
        USBD_NAME(DATA_BUFFER_ERROR)
        USBD_NAME(ENDPOINT_HALTED)
        USBD_NAME(INVALID_URB_FUNCTION)
        USBD_NAME(INVALID_PARAMETER)
        USBD_NAME(ERROR_BUSY)
        USBD_NAME(INVALID_PIPE_HANDLE)
        USBD_NAME(NO_BANDWIDTH)
        USBD_NAME(INTERNAL_HC_ERROR)
        USBD_NAME(ERROR_SHORT_TRANSFER)
        USBD_NAME(NOT_SUPPORTED)
        USBD_NAME(INSUFFICIENT_RESOURCES)
        USBD_NAME(BUFFER_TOO_SMALL)
        USBD_NAME(INTERFACE_NOT_FOUND)
        USBD_NAME(TIMEOUT)
        USBD_NAME(DEVICE_GONE)
        USBD_NAME(CANCELED)
#undef USBD_NAME
    default: {
        // "0x", eight digits and the terminator take 11 characters, so a 32-bit status fits.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", status);
        return text;
    }
    }
}

std::string FormatTraceEntry(const TraceEntry& entry)
{
    char head[96];
    // 10000 units make one millisecond, so a completion value of 15000 prints as 1.500.
    const double milliseconds = static_cast<double>(entry.completed) / 10000.0;
    if (entry.kind == TransferKind::Control) {
        // The pair with the slash is bytes held by the entry against bytes requested, so 18 of 64
        // shows as " 18/64 ". "IN " is padded to the width of "OUT" to keep the columns aligned.
        std::snprintf(head, sizeof head, "%12.3f ms  dev %u  CTRL %s %02X %04X %3zu/%-3u ", milliseconds, entry.device,
                      entry.in ? "IN " : "OUT", entry.request, entry.value, entry.bytes.size(), entry.requested);
    } else {
        std::snprintf(head, sizeof head, "%12.3f ms  dev %u  EP%02X %s %3zu/%-3u ", milliseconds, entry.device,
                      entry.endpoint, entry.in ? "IN " : "OUT", entry.bytes.size(), entry.requested);
    }
    // The payload has no fixed bound, so it is appended to a growing string and not formatted into
    // head.
    std::string line = head;
    line += Hex(entry.bytes);
    line += "  ";
    line += UsbdStatusName(entry.status);
    return line;
}

std::string FormatTrace(const std::vector<TraceEntry>& trace)
{
    std::string text;
    for (const TraceEntry& entry : trace) {
        text += FormatTraceEntry(entry);
        text += '\n';
    }
    return text;
}

std::vector<uint8_t> MakeDeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice,
                                          uint8_t maxPacketSize0)
{
    return {
        18, USB_DEVICE_DESCRIPTOR_TYPE,
        0x00, 0x02,  // USB 2.0
        0x00, 0x00, 0x00,  // class per interface
        maxPacketSize0,
        static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
        static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8),
        static_cast<uint8_t>(bcdDevice), static_cast<uint8_t>(bcdDevice >> 8),
        1, 2, 0,  // manufacturer, product, no serial number
        1,        // one configuration
    };
}

std::vector<uint8_t> MakeConfigurationDescriptor(const std::vector<InterfaceSpec>& interfaces,
                                                 uint8_t configurationValue, uint8_t attributes, uint8_t maxPower)
{
    // Total length (bytes 2 and 3) and interface count (byte 4) start as zeros, because they are
    // known only after the loop.
    std::vector<uint8_t> bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, configurationValue, 0, attributes,
                                  maxPower};
    uint8_t interfaceCount = 0;
    for (const InterfaceSpec& interface : interfaces) {
        // Alternate settings share one interface, so only setting 0 is counted: interface 0 with
        // settings 0 and 1 plus interface 1 with setting 0 gives 2, although three descriptors are
        // written.
        if (interface.alternateSetting == 0) ++interfaceCount;
        bytes.insert(bytes.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, interface.number, interface.alternateSetting,
                                   static_cast<uint8_t>(interface.endpoints.size()), interface.interfaceClass,
                                   interface.interfaceSubClass, interface.interfaceProtocol, 0});
        // Endpoint descriptors carry no interface number; they belong to the interface descriptor
        // they follow, so they must be written directly after it.
        for (const EndpointSpec& endpoint : interface.endpoints) {
            bytes.insert(bytes.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, endpoint.address, endpoint.attributes,
                                       static_cast<uint8_t>(endpoint.maxPacketSize),
                                       static_cast<uint8_t>(endpoint.maxPacketSize >> 8), endpoint.interval});
        }
    }
    // One interface with two endpoints gives 9 + 9 + 2 * 7 = 32, stored as 20 00.
    bytes[2] = static_cast<uint8_t>(bytes.size());
    bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[4] = interfaceCount;
    return bytes;
}

}  // namespace usbbus
