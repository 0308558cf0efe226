// The power manager: system sleep and wake as system power requests to every device stack, and
// the device power requests a power policy owner asks for through PoRequestPowerIrp. One request
// of a kind at a time per device is the platform's own rule (PoCallDriver and
// PoStartNextPowerIrp, platform/kernel); here the system requests go to the stacks in turn.
#include <string>

#include "host_internal.h"

namespace tallix_host {

using detail::MachineState;
using detail::StackAnswer;
using detail::TerminalRecord;

namespace {

// Builds the log text. POWER_STATE is a union, so the type decides which member may be read. Minor
// codes other than set and query carry no state here and give just their name.
std::string PowerText(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    std::string text = PowerMinorName(minor);
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
        text += ' ';
        text += type == SystemPowerState ? SystemPowerName(state.SystemState) : DevicePowerName(state.DeviceState);
    }
    return text;
}

// Sends one power request and logs it. Plug and Play state is checked but not changed. The
// callback runs inside SendToStack before the send, so it may capture the arguments by reference.
NTSTATUS PowerStep(TerminalRecord& terminal, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                   POWER_ACTION action)
{
    {
        std::lock_guard guard(terminal.machine->lock);
        if (!detail::HasStack(terminal)) return STATUS_INVALID_DEVICE_STATE;
    }
    const StackAnswer answer = detail::SendToStack(terminal, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& stack) {
        stack.Parameters.Power.SystemContext = 0;
        stack.Parameters.Power.Type = type;
        stack.Parameters.Power.State = state;
        stack.Parameters.Power.ShutdownType = action;
    });
    terminal.machine->Log(terminal.number, PowerText(minor, type, state), IRP_MJ_POWER, minor, answer.status,
                          answer.information);
    return answer.status;
}

NTSTATUS SystemPowerStep(TerminalRecord& terminal, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    POWER_STATE power{};
    power.SystemState = state;
    return PowerStep(terminal, minor, SystemPowerState, power, action);
}

// The default covers the three sleeping states, which share one action.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE state)
{
    switch (state) {
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdown;
    case PowerSystemWorking: return PowerActionNone;
    default: return PowerActionSleep;
    }
}

// The stacks the power manager talks to: every terminal with a function driver's stack that has
// not been pulled out.
std::vector<TerminalRecord*> PoweredStacks(MachineState& machine)
{
    // Collects the stacks under the lock and returns plain pointers, so the requests can be sent
    // without it. Stopped terminals and those that failed to start are included, because their
    // stacks still exist.
    std::lock_guard guard(machine.lock);
    std::vector<TerminalRecord*> stacks;
    for (const auto& terminal : machine.terminals) {
        if (detail::HasStack(*terminal) && terminal->state != PnpState::SurpriseRemoved) stacks.push_back(terminal.get());
    }
    return stacks;
}

// Lives in the frame of RequestDevicePower, which waits for the event before it returns.
struct RequestedPower {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI RequestedPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* requested = static_cast<RequestedPower*>(context);
    // The status is stored before the signal, because the waiter reads it as soon as it wakes and
    // may then leave the frame that holds this record.
    requested->status = ioStatus->Status;
    KeSetEvent(&requested->done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Works in two rounds: the stacks are first asked, and only if none refuses are they told to go to
// the state. The system must be working, so going from one sleeping state straight to another is
// turned down.
NTSTATUS Machine::Sleep(SYSTEM_POWER_STATE state)
{
    // The enumeration runs from the first sleeping state through hibernate to shutdown. Working
    // and unspecified lie below that range and are refused.
    if (state < PowerSystemSleeping1 || state > PowerSystemShutdown) return STATUS_INVALID_PARAMETER;
    MachineState& machine = *state_;
    ntos::Participant participant("power manager");
    MachineState::ManagerTurn turn(machine);
    {
        std::lock_guard guard(machine.lock);
        if (machine.systemPower != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
    }
    const POWER_ACTION action = ActionFor(state);
    const std::vector<TerminalRecord*> stacks = PoweredStacks(machine);
    std::vector<TerminalRecord*> queried;
    for (TerminalRecord* terminal : stacks) {
        const NTSTATUS query = SystemPowerStep(*terminal, IRP_MN_QUERY_POWER, state, action);
        // Added before the answer is checked, so the stack that refuses is told as well. If the
        // second of three refuses, the first and second get the working state and the third sees
        // no request.
        queried.push_back(terminal);
        if (!NT_SUCCESS(query)) {
            // A veto: every stack that was asked is told the system stays working.
            for (TerminalRecord* asked : queried) SystemPowerStep(*asked, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
            // The recorded system state has not been touched and is still working.
            return query;
        }
    }
    NTSTATUS first = STATUS_SUCCESS;
    for (TerminalRecord* terminal : stacks) {
        const NTSTATUS set = SystemPowerStep(*terminal, IRP_MN_SET_POWER, state, action);
        // A failed set does not stop the round, as the sleep is no longer open to refusal. The
        // first failure is kept for the caller, and the system state changes regardless.
        if (!NT_SUCCESS(set) && NT_SUCCESS(first)) first = set;
    }
    std::lock_guard guard(machine.lock);
    machine.systemPower = state;
    return first;
}

NTSTATUS Machine::Wake()
{
    MachineState& machine = *state_;
    ntos::Participant participant("power manager");
    MachineState::ManagerTurn turn(machine);
    {
        std::lock_guard guard(machine.lock);
        if (machine.systemPower == PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS first = STATUS_SUCCESS;
    // The list is made afresh, so a terminal plugged in during sleep is told too, and one removed
    // in the meantime is left out.
    for (TerminalRecord* terminal : PoweredStacks(machine)) {
        const NTSTATUS set = SystemPowerStep(*terminal, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
        if (!NT_SUCCESS(set) && NT_SUCCESS(first)) first = set;
    }
    std::lock_guard guard(machine.lock);
    machine.systemPower = PowerSystemWorking;
    return first;
}

SYSTEM_POWER_STATE Machine::SystemPower() const
{
    std::lock_guard guard(state_->lock);
    return state_->systemPower;
}

// Reaches this terminal alone and leaves the machine's recorded system state as it is, even for a
// system power request.
NTSTATUS Terminal::SendPower(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action)
{
    ntos::Participant participant("power manager");
    MachineState::ManagerTurn turn(*record_->machine);
    return PowerStep(*record_, minor, type, state, action);
}

NTSTATUS Terminal::SendSystemPower(UCHAR minor, SYSTEM_POWER_STATE state)
{
    POWER_STATE power{};
    power.SystemState = state;
    return SendPower(minor, SystemPowerState, power, ActionFor(state));
}

NTSTATUS Terminal::RequestDevicePower(UCHAR minor, DEVICE_POWER_STATE state)
{
    // Not in the manager's turn: a power policy owner asks from wherever it runs, and the
    // platform serialises the requests per device.
    ntos::Participant participant("power policy");
    PDEVICE_OBJECT pdo = Pdo();
    if (pdo == nullptr) return STATUS_INVALID_DEVICE_STATE;
    RequestedPower requested;
    KeInitializeEvent(&requested.done, NotificationEvent, FALSE);
    POWER_STATE power{};
    power.DeviceState = state;
    // The callback gets a pointer to a local record, so this function must not return while the
    // request is under way.
    NTSTATUS status = PoRequestPowerIrp(pdo, minor, power, RequestedPowerDone, &requested, nullptr);
    // Pending means that the request was sent and the callback will report its outcome. Any other
    // status is already the final one, and waiting then would never end.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&requested.done, Executive, KernelMode, FALSE, nullptr);
        status = requested.status;
    }
    record_->machine->Log(record_->number, std::string("PoRequestPowerIrp ") + PowerText(minor, DevicePowerState, power),
                          IRP_MJ_POWER, minor, status, 0);
    return status;
}

// Reads the power state recorded for the function driver's device, without sending a request. It
// is unspecified when no device is attached.
DEVICE_POWER_STATE Terminal::DevicePower() const
{
    PDEVICE_OBJECT device = FunctionDevice();
    return device != nullptr ? ntos::RecordedDevicePowerState(device) : PowerDeviceUnspecified;
}

}  // namespace tallix_host
