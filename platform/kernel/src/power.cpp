// The power manager's part that drivers call: passing power requests, the next-request
// handshake, the recorded power state of each device, and power requests a driver asks for.
//
// One request at a time per device and kind. A set-power or query-power request of one kind
// (system or device) reaches a device object only when no other request of that kind holds it;
// the holder lets go when the device's driver calls PoStartNextPowerIrp for it, and the next one
// waiting then goes to the device on a worker thread of the power manager. A request that ends
// while it still holds a device (its driver never called PoStartNextPowerIrp) is a verifier stop:
// the device would never get another request of that kind.
#include <deque>
#include <map>
#include <mutex>

#include "scheduler.h"
#include "services.h"

namespace {

struct RecordedPower {
    DEVICE_POWER_STATE device = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
};

// The power requests of one kind for one device object: the one it is serving, and those that
// wait for it in the order they came.
struct PowerSlot {
    PIRP holder = nullptr;
    std::deque<PIRP> waiting;
};
using SlotKey = std::pair<PDEVICE_OBJECT, int>;

struct PowerManager {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, RecordedPower> states;
    std::map<SlotKey, PowerSlot> slots;
    uint64_t startNextCalls = 0;
};

// The kind (SystemPowerState or DevicePowerState) by which a request at this location is
// serialised; -1 for the requests that are not (wait-wake, power sequence).
int SerialisedKind(const IO_STACK_LOCATION& stack)
{
    if (stack.MajorFunction != IRP_MJ_POWER) return -1;
    if (stack.MinorFunction != IRP_MN_SET_POWER && stack.MinorFunction != IRP_MN_QUERY_POWER) return -1;
    return stack.Parameters.Power.Type == SystemPowerState ? SystemPowerState : DevicePowerState;
}

const char* KindText(int kind) { return kind == SystemPowerState ? "system" : "device"; }

PowerManager& ThePowerManager()
{
    static PowerManager manager;
    return manager;
}

// What a requested power IRP carries back to its requester's completion function.
struct PowerRequest {
    PDEVICE_OBJECT deviceObject;
    UCHAR minorFunction;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completionFunction;
    PVOID context;
};

NTSTATUS NTAPI PowerRequestCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* request = static_cast<PowerRequest*>(context);
    if (request->completionFunction != nullptr) {
        IO_STATUS_BLOCK ioStatus = irp->IoStatus;
        request->completionFunction(request->deviceObject, request->minorFunction, request->state, request->context,
                                    &ioStatus);
    }
    delete request;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

namespace ntos::detail {

void ResetPower()
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    power.states.clear();
    power.slots.clear();
    power.startNextCalls = 0;
}

void ForgetDevicePower(PDEVICE_OBJECT deviceObject)
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    power.states.erase(deviceObject);
    std::erase_if(power.slots, [&](const auto& entry) { return entry.first.first == deviceObject; });
}

void ForgetPowerRequest(PIRP irp)
{
    PowerManager& power = ThePowerManager();
    std::unique_lock guard(power.lock);
    for (auto& [key, slot] : power.slots) {
        if (slot.holder == irp) {
            guard.unlock();
            ntos::VerifierStop("power request %p ended while it still held device %p: its driver never called "
                               "PoStartNextPowerIrp for it, so the device would get no further %s power request",
                               static_cast<void*>(irp), static_cast<void*>(key.first), KindText(key.second));
        }
        for (PIRP waiting : slot.waiting) {
            if (waiting == irp) {
                guard.unlock();
                ntos::VerifierStop("power request %p freed while it waits to be sent to device %p",
                                   static_cast<void*>(irp), static_cast<void*>(key.first));
            }
        }
    }
}

}  // namespace ntos::detail

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    ntos::VerifyIrql(DISPATCH_LEVEL, "PoCallDriver");
    if (!ntos::detail::IsLiveIrp(irp)) {
        ntos::VerifierStop("PoCallDriver: %p is not a request (freed, or never allocated)", static_cast<void*>(irp));
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction != IRP_MJ_POWER) {
        ntos::VerifierStop("PoCallDriver: request %p is not a power request (major 0x%02X)", static_cast<void*>(irp),
                           next->MajorFunction);
    }
    const int kind = SerialisedKind(*next);
    if (kind >= 0) {
        PowerManager& power = ThePowerManager();
        std::lock_guard guard(power.lock);
        PowerSlot& slot = power.slots[{deviceObject, kind}];
        if (slot.holder != nullptr) {
            // The device is busy with a request of this kind: this one waits its turn. The caller
            // sees it pending, as if the device had marked it so.
            next->Control |= SL_PENDING_RETURNED;
            slot.waiting.push_back(irp);
            return STATUS_PENDING;
        }
        slot.holder = irp;
    }
    return IofCallDriver(deviceObject, irp);
}

VOID PoStartNextPowerIrp(PIRP irp)
{
    ntos::VerifyIrql(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    PowerManager& power = ThePowerManager();
    PDEVICE_OBJECT device = nullptr;
    PIRP next = nullptr;
    {
        std::lock_guard guard(power.lock);
        power.startNextCalls++;
        // The device whose driver calls it is the one that owns the request's current location.
        if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const int kind = SerialisedKind(*stack);
        if (kind < 0) return;
        device = stack->DeviceObject;
        auto found = power.slots.find({device, kind});
        // A second call for the same request (or one for a request that never held the device)
        // lets nothing go: the device may already serve the next request.
        if (found == power.slots.end() || found->second.holder != irp) return;
        PowerSlot& slot = found->second;
        slot.holder = nullptr;
        if (slot.waiting.empty()) return;
        next = slot.waiting.front();
        slot.waiting.pop_front();
        slot.holder = next;
    }
    ntos::detail::RunOnPlatformThread([device, next] { IofCallDriver(device, next); }, "power manager");
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state)
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    RecordedPower& recorded = power.states[deviceObject];
    POWER_STATE previous{};
    if (type == DevicePowerState) {
        previous.DeviceState = recorded.device;
        recorded.device = state.DeviceState;
    } else {
        previous.SystemState = recorded.system;
        recorded.system = state.SystemState;
    }
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp)
{
    ntos::VerifyIrql(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (irp != nullptr) *irp = nullptr;
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    if (ntos::ShouldFail(ntos::FaultPoint::PoRequestPowerIrp, 0, minorFunction, &failure)) return failure;
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT top = ntos::TopOfStack(deviceObject);
    PIRP request = IoAllocateIrp(top->StackSize, FALSE);
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Power requests start out unanswered, as every PnP and power request does.
    request->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(request);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minorFunction;
    if (minorFunction != IRP_MN_WAIT_WAKE) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = powerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    auto* record = new PowerRequest{deviceObject, minorFunction, powerState, completionFunction, context};
    IoSetCompletionRoutine(request, PowerRequestCompleted, record, TRUE, TRUE, TRUE);
    if (irp != nullptr) *irp = request;
    PoCallDriver(top, request);
    // The requester learns the outcome through its completion function only.
    return STATUS_PENDING;
}

namespace ntos {

DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT deviceObject)
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    auto found = power.states.find(deviceObject);
    return found == power.states.end() ? PowerDeviceUnspecified : found->second.device;
}

SYSTEM_POWER_STATE RecordedSystemPowerState(PDEVICE_OBJECT deviceObject)
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    auto found = power.states.find(deviceObject);
    return found == power.states.end() ? PowerSystemUnspecified : found->second.system;
}

uint64_t StartNextPowerIrpCalls()
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    return power.startNextCalls;
}

}  // namespace ntos
