// The USB driver interface library: configuration descriptor parsing and the select-configuration
// request builder. Both read the descriptor only within its wTotalLength.
#include <cstring>

#include "ntos/machine.h"
#include "usbdlib.h"

namespace {

// Searches a configuration descriptor for interfaces that match given criteria, and builds a
// select-configuration URB from a list of chosen interface descriptors. A caller typically puts
// the search results into that list and ends it with an entry whose InterfaceDescriptor is null.
// Search results point into the caller's descriptor, and the URB keeps a pointer to it too, so
// that buffer must outlive both. The URB comes from nonpaged pool and passes to the caller, who
// has to free it.
constexpr ULONG kUsbdPoolTag = ntos::MakeTag("USBD");

// Comparing the remaining distance avoids forming a pointer past the end: with a total length of
// 32, 7 bytes at offset 25 fit and 8 do not.
bool InsideDescriptor(PUSB_CONFIGURATION_DESCRIPTOR descriptor, const UCHAR* at, size_t bytes)
{
    const auto* begin = reinterpret_cast<const UCHAR*>(descriptor);
    const UCHAR* end = begin + descriptor->wTotalLength;
    return at >= begin && at <= end && static_cast<size_t>(end - at) >= bytes;
}

}  // namespace

// A criterion of -1 matches any value; the parameters are LONG so that -1 stays distinct from the
// byte value 255. The start position must lie on a descriptor boundary, since the walk steps by
// bLength. To find a further match, start again beyond the one returned.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol)
{
    if (configurationDescriptor == nullptr || startPosition == nullptr) return nullptr;
    auto* at = static_cast<UCHAR*>(startPosition);
    // The two header bytes must be inside before bLength can be read at all; the full length is
    // checked afterwards.
    while (InsideDescriptor(configurationDescriptor, at, sizeof(USB_COMMON_DESCRIPTOR))) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A zero or overlong length would loop for ever or run past the end: the walk stops there.
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) ||
            !InsideDescriptor(configurationDescriptor, at, common->bLength)) {
            return nullptr;
        }
        // An interface descriptor too short for its fields is stepped over like any other type and
        // does not end the walk.
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(at);
            if ((interfaceNumber == -1 || candidate->bInterfaceNumber == interfaceNumber) &&
                (alternateSetting == -1 || candidate->bAlternateSetting == alternateSetting) &&
                (interfaceClass == -1 || candidate->bInterfaceClass == interfaceClass) &&
                (interfaceSubClass == -1 || candidate->bInterfaceSubClass == interfaceSubClass) &&
                (interfaceProtocol == -1 || candidate->bInterfaceProtocol == interfaceProtocol)) {
                return candidate;
            }
        }
        at += common->bLength;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList)
{
    if (configurationDescriptor == nullptr || interfaceList == nullptr) return nullptr;
    // This exit comes before any allocation and looks to the caller just like an exhausted pool.
    if (ntos::ShouldFail(ntos::FaultPoint::UsbdCreateConfigurationRequest)) return nullptr;

    // Counting starts at the offset of Interface, not at the structure's full size, because the
    // first interface record occupies that embedded member and is added by the loop.
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG interfaces = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    // The header holds the size in 16 bits, so a request above 65535 bytes could not state its own
    // length.
    if (interfaces == 0 || size > 0xFFFF) return nullptr;

    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (urb == nullptr) return nullptr;
    // Fields not set below, such as the handles, must read as zero and not as old pool contents.
    std::memset(urb, 0, size);
    urb->UrbSelectConfiguration.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;

    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    // This pass must visit the same entries and use the same size macro as the measuring pass, or
    // the records would overrun the allocation.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // as many as the record was sized for
        for (ULONG pipe = 0; pipe < descriptor->bNumEndpoints; ++pipe) {
            pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // The list entry now points into the URB, so it is valid only until the URB is freed.
        entry->Interface = info;
        at += info->Length;
    }
    return urb;
}
