// Device interfaces (registered per physical device and class, enabled and disabled by their
// drivers) and the symbolic links of the object namespace.
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "services.h"

namespace {

// The reference string is kept apart from the link name because IoRegisterDeviceInterface compares
// it to recognise a repeated registration.
struct InterfaceEntry {
    ntos::DeviceInterfaceRecord record;
    std::u16string referenceString;
};

struct InterfaceRegistry {
    std::mutex lock;
    std::vector<InterfaceEntry> interfaces;
    std::map<PDEVICE_OBJECT, unsigned> instanceNumbers;  // one device instance per physical device
    unsigned nextInstance = 0;
    // Links by folded name; each keeps its name as given and the device name it points to.
    std::map<std::u16string, std::pair<std::u16string, std::u16string>> links;
};

InterfaceRegistry& TheInterfaces()
{
    static InterfaceRegistry registry;
    return registry;
}

// The text is 38 characters (32 hex digits, four hyphens, two braces) and fits the buffer with its
// terminator.
std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// Pads to at least four digits: 7 gives "0007", and 12345 keeps all five.
std::u16string InstanceText(unsigned instance)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04u", instance);
    return std::u16string(text, text + std::strlen(text));
}

// True for the bottom device of a stack. The liveness test comes first so that the extension of an
// unknown pointer is not read.
bool IsPhysicalDevice(PDEVICE_OBJECT deviceObject)
{
    return ntos::detail::IsLiveDevice(deviceObject) && deviceObject->DeviceObjectExtension->AttachedTo == nullptr;
}

}  // namespace

namespace ntos::detail {

void ResetInterfaces()
{
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    registry.interfaces.clear();
    registry.instanceNumbers.clear();
    registry.nextInstance = 0;
    registry.links.clear();
}

// IoDeleteDevice calls this after the object's memory is freed, so the pointer is only compared
// and must not be followed. Without it, a new device at the same address would inherit the old
// interfaces and instance number.
void ForgetDeviceInterfaces(PDEVICE_OBJECT deviceObject)
{
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    std::erase_if(registry.interfaces,
                  [&](const InterfaceEntry& entry) { return entry.record.physicalDeviceObject == deviceObject; });
    registry.instanceNumbers.erase(deviceObject);
}

}  // namespace ntos::detail

using namespace ntos::detail;

// Registers an interface once per device, class and reference string and hands back its link name
// in a newly allocated string. A repeated registration returns the first one's name with
// STATUS_OBJECT_NAME_EXISTS, which NT_SUCCESS counts as success.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    if (ntos::ShouldFail(ntos::FaultPoint::IoRegisterDeviceInterface, 0, -1, &failure)) return failure;
    // Interfaces belong to the device that the bus reported, not to a driver stacked on it.
    if (!IsPhysicalDevice(physicalDeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = ToU16(referenceString);

    InterfaceRegistry& registry = TheInterfaces();
    std::u16string name;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard guard(registry.lock);
        for (const InterfaceEntry& entry : registry.interfaces) {
            if (entry.record.physicalDeviceObject == physicalDeviceObject &&
                std::memcmp(&entry.record.interfaceClass, interfaceClassGuid, sizeof(GUID)) == 0 &&
                Folded(entry.referenceString) == Folded(reference)) {
                name = entry.record.symbolicLinkName;
                status = STATUS_OBJECT_NAME_EXISTS;
                break;
            }
        }
        // An empty name means the loop found no match, since generated names have a fixed prefix.
        if (name.empty()) {
            // The number belongs to the device, not to the interface. The first device to register
            // gets 0000 and keeps it for a second interface class; the next device gets 0001.
            // try_emplace leaves an existing number alone, and nextInstance moves on only when one
            // was used.
            auto [instance, added] = registry.instanceNumbers.try_emplace(physicalDeviceObject, registry.nextInstance);
            if (added) registry.nextInstance++;
            name = u"\\??\\USB#VID_0000&PID_0000#" + InstanceText(instance->second) + u"#" + GuidText(*interfaceClassGuid);
            // The reference string goes after the class: a reference of "abc" makes the name end
            // in "}\abc".
            if (!reference.empty()) name += u"\\" + reference;
            // A new interface starts disabled until IoSetDeviceInterfaceState enables it.
            registry.interfaces.push_back(
                InterfaceEntry{ntos::DeviceInterfaceRecord{name, *interfaceClassGuid, physicalDeviceObject, false}, reference});
        }
    }
    if (!AllocateUnicodeString(name, symbolicLinkName)) {
        // Clears the result so that the caller is not left with a stale buffer or length.
        symbolicLinkName->Buffer = nullptr;
        symbolicLinkName->Length = symbolicLinkName->MaximumLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

// Finds the interface by its folded link name. Enabling one that is already enabled reports
// STATUS_OBJECT_NAME_EXISTS, while disabling one that is already disabled succeeds.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr || symbolicLinkName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = Folded(ToU16(symbolicLinkName));
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    for (InterfaceEntry& entry : registry.interfaces) {
        if (Folded(entry.record.symbolicLinkName) != name) continue;
        if (enable && entry.record.enabled) return STATUS_OBJECT_NAME_EXISTS;
        entry.record.enabled = enable != FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Records a link from a name to a device name. The device name is stored as text and not looked
// up, so the device need not exist.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr || symbolicLinkName->Length == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string link = ToU16(symbolicLinkName);
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    // try_emplace does not touch an existing link, so a collision leaves the old target in place.
    // Names that fold to the same text collide.
    auto [entry, added] = registry.links.try_emplace(Folded(link), link, ToU16(deviceName));
    return added ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

// The name is folded as on creation, so it need not be spelled the way it was when the link was
// made.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr || symbolicLinkName->Length == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    return registry.links.erase(Folded(ToU16(symbolicLinkName))) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace ntos {

// Returns copies in registration order, disabled interfaces included, so the caller can use them
// without the lock.
std::vector<DeviceInterfaceRecord> DeviceInterfaces()
{
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    std::vector<DeviceInterfaceRecord> records;
    for (const InterfaceEntry& entry : registry.interfaces) records.push_back(entry.record);
    return records;
}

// Keyed by the names as they were given, not by the folded ones used for lookup.
std::map<std::u16string, std::u16string> SymbolicLinks()
{
    InterfaceRegistry& registry = TheInterfaces();
    std::lock_guard guard(registry.lock);
    std::map<std::u16string, std::u16string> links;
    for (const auto& [folded, link] : registry.links) links[link.first] = link.second;
    return links;
}

}  // namespace ntos
