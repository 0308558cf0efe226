// Driver and device objects: creation, the per-driver device list, device stacks (attach,
// detach, top of stack) and deletion, with the verifier's checks on deleting a device that is
// still part of a stack and on objects left at shutdown.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "services.h"

namespace {

constexpr CSHORT kIoTypeDriver = 4;
constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDeviceObjectExtension = 13;
constexpr const char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Backing store for one driver. The UNICODE_STRINGs in the object and its extension point into the
// strings kept here, so a record must stay at one address and its strings must not be changed
// while the driver is registered.
struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;          // buffers of the counted strings below
    std::u16string serviceKey;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
};

// The block is a raw calloc pointer with no destructor behind it: whoever removes a record from
// the map must free it first, as IoDeleteDevice and ResetIoManager do.
struct DeviceRecord {
    void* allocation;  // object, its DEVOBJ_EXTENSION and its device extension in one block
    std::u16string name;
};

// The registry of live objects. Callers hand in raw pointers, so methods look an address up in
// these maps before they read through it; a map hit under the lock means that the object has not
// been freed. The mutex is not recursive: driver entry and unload routines call back into
// functions that take it, so it must be released before they run.
struct IoManager {
    std::mutex lock;  // guards the maps and every device stack's links
    std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers;
    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::map<std::u16string, PDEVICE_OBJECT> deviceNames;  // folded name -> device
};

IoManager& TheIoManager()
{
    static IoManager manager;
    return manager;
}

// Points the counted string at the text without copying, so the text must outlive it. Lengths are
// in bytes: a text of 5 characters gives Length 10 and MaximumLength 12, the extra 2 being the
// terminator that data() guarantees.
void SetCountedString(UNICODE_STRING& string, std::u16string& text)
{
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
}

NTSTATUS NTAPI DefaultDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UNREFERENCED_PARAMETER(deviceObject);
    // A refused power request still lets the device take the next one.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    // The status goes into the request before completion, because the IRP may no longer exist once
    // IoCompleteRequest has run. For the same reason the return value repeats the constant instead
    // of reading it back.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Describes a device for verifier messages, leaving the name out when it is null or empty.
// snprintf cuts a long name to fit the buffer and still terminates it.
std::string DeviceText(PDEVICE_OBJECT deviceObject)
{
    char text[160];
    const char* name = ntos::ObjectName(deviceObject);
    if (name != nullptr && *name != '\0') std::snprintf(text, sizeof text, "device %p (%s)", static_cast<void*>(deviceObject), name);
    else std::snprintf(text, sizeof text, "device %p", static_cast<void*>(deviceObject));
    return text;
}

// Follows the upward links to the device with nothing above it, which is the argument itself when
// it stands alone. The caller holds the manager's lock, since attaching and detaching rewrite
// these links.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT deviceObject)
{
    while (deviceObject->AttachedDevice != nullptr) deviceObject = deviceObject->AttachedDevice;
    return deviceObject;
}

}  // namespace

namespace ntos::detail {

// Only compares the address and never reads through it, so a pointer to a deleted device may be
// passed. The answer holds for the moment of the call, as the lock is released on return.
bool IsLiveDevice(PDEVICE_OBJECT deviceObject)
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    return io.devices.count(deviceObject) != 0;
}

// Accepts a device or a driver. An address found among the devices leads to its owning driver; any
// other is tried as a driver, and one that is neither gives an empty string.
std::u16string DriverNameOf(const void* ioObject)
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    auto device = io.devices.find(static_cast<PDEVICE_OBJECT>(const_cast<void*>(ioObject)));
    PDRIVER_OBJECT driver = device != io.devices.end() ? device->first->DriverObject
                                                       : static_cast<PDRIVER_OBJECT>(const_cast<void*>(ioObject));
    auto found = io.drivers.find(driver);
    return found == io.drivers.end() ? std::u16string() : found->second->name;
}

// Drops everything without running unload routines or the checks that IoDeleteDevice makes. Device
// blocks need an explicit free, while driver records go with their unique_ptr.
void ResetIoManager()
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    for (auto& [device, record] : io.devices) std::free(record.allocation);
    io.devices.clear();
    io.deviceNames.clear();
    io.drivers.clear();
}

void CheckIoAtShutdown()
{
    IoManager& io = TheIoManager();
    // The list is built under the lock, because it reads the objects, and reported after the lock
    // is released. One leftover device and its driver read as "device A of driver B, driver N".
    std::string left;
    {
        std::lock_guard guard(io.lock);
        for (auto& [device, record] : io.devices) {
            left += (left.empty() ? "" : ", ") + DeviceText(device);
            char owner[64];
            std::snprintf(owner, sizeof owner, " of driver %p", static_cast<void*>(device->DriverObject));
            left += owner;
        }
        for (auto& [driver, record] : io.drivers) {
            left += (left.empty() ? "driver " : ", driver ") + Narrow(record->name);
        }
    }
    if (!left.empty()) VerifierStop("objects still present at machine shutdown: %s", left.c_str());
}

}  // namespace ntos::detail

using namespace ntos::detail;

namespace ntos {

PDRIVER_OBJECT CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE initialize, NTSTATUS* status,
                            PVOID imageBase, ULONG imageSize)
{
    auto record = std::make_unique<DriverRecord>();
    // The record is filled in on the heap before it is registered. Moving the unique_ptr into the
    // map later leaves the record where it is, so the driver pointer and the string buffers set up
    // below stay valid.
    record->name = name;
    size_t separator = name.rfind(u'\\');
    // The service key is the last component of the name: for \Driver\foo the last backslash is at
    // index 7, so the key starts at 8 and is "foo". A name without a backslash is used whole.
    record->serviceKey = name.substr(separator == std::u16string_view::npos ? 0 : separator + 1);
    record->registryPath = std::u16string(kServicesKey) + record->serviceKey;

    PDRIVER_OBJECT driver = &record->object;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &record->extension;
    driver->DriverInit = initialize;
    driver->DriverStart = imageBase;
    driver->DriverSize = imageSize;
    SetCountedString(driver->DriverName, record->name);
    record->extension.DriverObject = driver;
    SetCountedString(record->extension.ServiceKeyName, record->serviceKey);
    SetCountedString(record->registryPathString, record->registryPath);
    // Filled before the driver's entry runs, so whatever slots the entry leaves alone refuse their
    // requests instead of holding a null pointer.
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = DefaultDispatch;

    IoManager& io = TheIoManager();
    {
        // Registered before the entry runs, since IoCreateDevice accepts only a driver found in
        // the map. The scope ends the lock here because that same call takes it again.
        std::lock_guard guard(io.lock);
        io.drivers[driver] = std::move(record);
    }
    NTSTATUS result = initialize != nullptr ? initialize(driver, &io.drivers.at(driver)->registryPathString)
                                            : STATUS_SUCCESS;
    // Reported on success as well as failure, so a caller that gets null can learn why.
    if (status != nullptr) *status = result;
    if (!NT_SUCCESS(result)) {
        // A driver whose entry fails is unloaded without its unload routine; what it created is its own leak.
        if (driver->DeviceObject != nullptr) {
            VerifierStop("CreateDriver: driver entry of %s failed with %s but left %s", Narrow(name).c_str(),
                         NtStatusName(result), DeviceText(driver->DeviceObject).c_str());
        }
        std::lock_guard guard(io.lock);
        io.drivers.erase(driver);
        return nullptr;
    }
    return driver;
}

void DeleteDriver(PDRIVER_OBJECT driverObject)
{
    IoManager& io = TheIoManager();
    {
        std::lock_guard guard(io.lock);
        if (io.drivers.count(driverObject) == 0) VerifierStop("DeleteDriver: %p is not a driver object", static_cast<void*>(driverObject));
    }
    // Called without the lock, because an unload routine normally calls IoDeleteDevice, which
    // takes it.
    if (driverObject->DriverUnload != nullptr) driverObject->DriverUnload(driverObject);
    std::lock_guard guard(io.lock);
    // Checked after the unload routine has had its chance to delete the devices. Erasing the
    // driver while one remained would leave that device's DriverObject pointing at freed memory.
    if (driverObject->DeviceObject != nullptr) {
        VerifierStop("DeleteDriver: driver %s still owns %s", Narrow(io.drivers.at(driverObject)->name).c_str(),
                     DeviceText(driverObject->DeviceObject).c_str());
    }
    io.drivers.erase(driverObject);
}

PDEVICE_OBJECT AttachedDevice(PDEVICE_OBJECT deviceObject)
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.devices.count(deviceObject) == 0) return nullptr;  // deleted meanwhile
    return deviceObject->AttachedDevice;
}

// Walks down to the bottom of the stack first and then up through every device, so the answer is
// the same whichever member is passed in. One exclusive device is enough; a device no longer
// registered gives false.
bool StackIsExclusive(PDEVICE_OBJECT deviceObject)
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.devices.count(deviceObject) == 0) return false;
    while (deviceObject->DeviceObjectExtension->AttachedTo != nullptr) deviceObject = deviceObject->DeviceObjectExtension->AttachedTo;
    for (; deviceObject != nullptr; deviceObject = deviceObject->AttachedDevice) {
        if (deviceObject->Flags & DO_EXCLUSIVE) return true;
    }
    return false;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject)
{
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.devices.count(deviceObject) == 0) VerifierStop("TopOfStack: %p is not a device object", static_cast<void*>(deviceObject));
    return TopOfStackLocked(deviceObject);
}

}  // namespace ntos

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoCreateDevice");
    *deviceObject = nullptr;
    // Default for an injected failure that supplies no status of its own. The injection point
    // comes before anything is allocated or linked, so returning there leaves nothing to undo.
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    if (ntos::ShouldFail(ntos::FaultPoint::IoCreateDevice, 0, -1, &failure)) return failure;

    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.drivers.count(driverObject) == 0) {
        ntos::VerifierStop("IoCreateDevice: %p is not a driver object", static_cast<void*>(driverObject));
    }
    std::u16string name = ToU16(deviceName);
    std::u16string foldedName = Folded(name);
    // Names are compared in folded form, so two spellings that fold alike collide. Unnamed devices
    // skip the test and are never entered in the name map.
    if (!name.empty() && io.deviceNames.count(foldedName) != 0) return STATUS_OBJECT_NAME_COLLISION;

    // The extension follows the object and its DEVOBJ_EXTENSION, aligned for any field type.
    constexpr size_t kAlign = alignof(std::max_align_t);
    // Rounds up to a multiple of kAlign: with an alignment of 16, a sum of 200 becomes 215 / 16 *
    // 16 = 208, and 208 stays 208. As calloc's result has that alignment too, so does the
    // extension.
    size_t extensionOffset = (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + kAlign - 1) / kAlign * kAlign;
    // Zeroed memory matters here: the attachment links in both directions start out null, which
    // the stack walks and the attach and delete checks read as "not attached".
    void* allocation = std::calloc(1, extensionOffset + deviceExtensionSize);
    if (allocation == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    auto* device = static_cast<PDEVICE_OBJECT>(allocation);
    auto* objectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(static_cast<char*>(allocation) + sizeof(DEVICE_OBJECT));
    device->Type = kIoTypeDevice;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    device->DriverObject = driverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = deviceCharacteristics;
    device->DeviceExtension = deviceExtensionSize != 0 ? static_cast<char*>(allocation) + extensionOffset : nullptr;
    device->DeviceType = deviceType;
    // A device alone needs one IRP stack location; attaching it to a stack recomputes this from
    // the device below.
    device->StackSize = 1;
    device->DeviceObjectExtension = objectExtension;
    objectExtension->Type = kIoTypeDeviceObjectExtension;
    objectExtension->Size = sizeof(DEVOBJ_EXTENSION);
    objectExtension->DeviceObject = device;

    // New devices go to the head of the driver's list, as the platform links them.
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
    io.devices[device] = DeviceRecord{allocation, name};
    if (!name.empty()) io.deviceNames[foldedName] = device;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoDeleteDevice");
    IoManager& io = TheIoManager();
    {
        std::lock_guard guard(io.lock);
        auto found = io.devices.find(deviceObject);
        if (found == io.devices.end()) {
            ntos::VerifierStop("IoDeleteDevice: %p is not a device object (deleted twice?)", static_cast<void*>(deviceObject));
        }
        if (deviceObject->DeviceObjectExtension->AttachedTo != nullptr) {
            ntos::VerifierStop("IoDeleteDevice: %s is still attached to %s; detach it first",
                               DeviceText(deviceObject).c_str(),
                               DeviceText(deviceObject->DeviceObjectExtension->AttachedTo).c_str());
        }
        if (deviceObject->AttachedDevice != nullptr) {
            ntos::VerifierStop("IoDeleteDevice: %s still has %s attached to it", DeviceText(deviceObject).c_str(),
                               DeviceText(deviceObject->AttachedDevice).c_str());
        }
        // Walks the links themselves rather than the devices, so the head needs no special case.
        // With a list C, B, A, deleting B stops at C's NextDevice field and stores A there.
        PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != deviceObject) link = &(*link)->NextDevice;
        if (*link == deviceObject) *link = deviceObject->NextDevice;
        // The order counts: the name is read from the record, the block is freed through it, and
        // only then is the record erased, which invalidates the iterator.
        if (!found->second.name.empty()) io.deviceNames.erase(Folded(found->second.name));
        std::free(found->second.allocation);
        io.devices.erase(found);
    }
    // The device's memory is already freed, so from here on the pointer serves only as an identity
    // and must not be read through. The lock has been released as well.
    ForgetDeviceInterfaces(deviceObject);
    ForgetDevicePower(deviceObject);
    ForgetDeviceRegistryKeys(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice)
{
    ntos::VerifyIrql(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    if (ntos::ShouldFail(ntos::FaultPoint::IoAttachDeviceToDeviceStack)) return nullptr;
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.devices.count(sourceDevice) == 0 || io.devices.count(targetDevice) == 0) {
        ntos::VerifierStop("IoAttachDeviceToDeviceStack: %p or %p is not a device object",
                           static_cast<void*>(sourceDevice), static_cast<void*>(targetDevice));
    }
    if (sourceDevice->DeviceObjectExtension->AttachedTo != nullptr) {
        ntos::VerifierStop("IoAttachDeviceToDeviceStack: %s is already attached to a stack", DeviceText(sourceDevice).c_str());
    }
    // The source goes above the current top, not directly above the target. With B already on A,
    // attaching C to A links C to B, gives C a StackSize of 3 and returns B, the device to which C
    // must pass its requests.
    PDEVICE_OBJECT top = TopOfStackLocked(targetDevice);
    top->AttachedDevice = sourceDevice;
    sourceDevice->DeviceObjectExtension->AttachedTo = top;
    sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The stricter requirement carries upward, so a buffer that suits the top device also suits
    // the one below it.
    if (top->AlignmentRequirement > sourceDevice->AlignmentRequirement) {
        sourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    }
    return top;
}

// Takes the lower device, the one that IoAttachDeviceToDeviceStack returned, not the one being
// removed. Both directions of the link are cleared together, as IoDeleteDevice checks each;
// anything attached above the removed device stays attached to it.
VOID IoDetachDevice(PDEVICE_OBJECT targetDevice)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "IoDetachDevice");
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.devices.count(targetDevice) == 0) {
        ntos::VerifierStop("IoDetachDevice: %p is not a device object", static_cast<void*>(targetDevice));
    }
    PDEVICE_OBJECT upper = targetDevice->AttachedDevice;
    if (upper == nullptr) ntos::VerifierStop("IoDetachDevice: nothing is attached to %s", DeviceText(targetDevice).c_str());
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    targetDevice->AttachedDevice = nullptr;
}
