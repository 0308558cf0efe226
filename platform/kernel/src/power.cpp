// The power manager's part that drivers call: passing power requests, the next-request
// handshake, the recorded power state of each device, and power requests a driver asks for.
#include <map>
#include <mutex>

#include "services.h"

namespace {

struct RecordedPower {
    DEVICE_POWER_STATE device = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
};

struct PowerManager {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, RecordedPower> states;
    uint64_t startNextCalls = 0;
};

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

NTSTATUS PowerRequestCompleted(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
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
    power.startNextCalls = 0;
}

void ForgetDevicePower(PDEVICE_OBJECT deviceObject)
{
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    power.states.erase(deviceObject);
}

}  // namespace ntos::detail

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IofCallDriver(deviceObject, irp); }

VOID PoStartNextPowerIrp(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    PowerManager& power = ThePowerManager();
    std::lock_guard guard(power.lock);
    power.startNextCalls++;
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
