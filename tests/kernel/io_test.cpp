// The I/O manager: requests passed down a stack of devices, completion routines run bottom-up
// (also when the bottom completes later on the clock's thread), a completion stopped with
// STATUS_MORE_PROCESSING_REQUIRED, cancellation, buffered copy-out, device stacks, and the
// verifier's stops on misused requests and devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;
constexpr ULONG kTestIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

enum class LowerMode { CompleteAtOnce, CompleteOnTimer, PendCancelable };

struct Scenario;

// What each test device's extension points to: its role in the stack and the scenario it plays.
struct TestDevice {
    const char* name = "";
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT below = nullptr;
    Scenario* scenario = nullptr;
    // Filters: the completion routine each sets on the request it passes down.
    bool setsRoutine = true;
    bool invokeOnSuccess = true;
    bool invokeOnError = true;
    bool invokeOnCancel = true;
    NTSTATUS routineResult = STATUS_SUCCESS;
};

struct RoutineCall {
    std::string device;
    PDEVICE_OBJECT deviceObject;
    bool pendingReturned;
    PKTHREAD thread;  // the platform thread the routine ran on
};

struct Scenario {
    LowerMode mode = LowerMode::CompleteAtOnce;
    LONGLONG completionDelay = 10 * kMs;  // CompleteOnTimer
    NTSTATUS status = STATUS_SUCCESS;
    const char* reply = "";
    std::mutex lock;
    std::vector<RoutineCall> calls;
    int cancelRoutineRuns = 0;
    PIRP stoppedIrp = nullptr;  // the request a routine kept with STATUS_MORE_PROCESSING_REQUIRED
    KEVENT routineStopped;

    void Record(const char* device, PDEVICE_OBJECT deviceObject, PIRP irp)
    {
        std::lock_guard guard(lock);
        calls.push_back({device, deviceObject, irp->PendingReturned != FALSE, KeGetCurrentThread()});
    }
    std::vector<std::string> Order()
    {
        std::lock_guard guard(lock);
        std::vector<std::string> order;
        for (const RoutineCall& call : calls) order.push_back(call.device);
        return order;
    }
};

TestDevice* Role(PDEVICE_OBJECT deviceObject) { return *static_cast<TestDevice**>(deviceObject->DeviceExtension); }

void CompleteWithReply(PIRP irp, Scenario* scenario)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    size_t reply = std::strlen(scenario->reply);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    size_t copied = std::min<size_t>(reply, room);
    if (copied != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, scenario->reply, copied);
    irp->IoStatus.Status = scenario->status;
    irp->IoStatus.Information = NT_ERROR(scenario->status) ? 0 : copied;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID NTAPI LowerCancel(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    Scenario* scenario = Role(deviceObject)->scenario;
    {
        std::lock_guard guard(scenario->lock);
        scenario->cancelRoutineRuns++;
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    Scenario* scenario = Role(deviceObject)->scenario;
    switch (scenario->mode) {
    case LowerMode::CompleteAtOnce: {
        NTSTATUS status = scenario->status;
        CompleteWithReply(irp, scenario);
        return status;
    }
    case LowerMode::CompleteOnTimer:
        IoMarkIrpPending(irp);
        ntos::ScheduleTimerAfter(scenario->completionDelay, [irp, scenario] { CompleteWithReply(irp, scenario); },
                                 "lower completes");
        return STATUS_PENDING;
    case LowerMode::PendCancelable: {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, LowerCancel);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS NTAPI FilterCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    auto* role = static_cast<TestDevice*>(context);
    role->scenario->Record(role->name, deviceObject, irp);
    if (role->routineResult == STATUS_MORE_PROCESSING_REQUIRED) {
        role->scenario->stoppedIrp = irp;
        KeSetEvent(&role->scenario->routineStopped, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FilterDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    TestDevice* role = Role(deviceObject);
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (role->setsRoutine) {
        IoSetCompletionRoutine(irp, FilterCompletion, role, role->invokeOnSuccess, role->invokeOnError,
                               role->invokeOnCancel);
    }
    return IoCallDriver(role->below, irp);
}

NTSTATUS NTAPI LowerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FilterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDispatch;
    return STATUS_SUCCESS;
}

// A stack of three devices: "lower" answers, "middle" and "upper" pass requests down with
// their completion routines.
class DeviceStack {
public:
    explicit DeviceStack(Scenario& scenario)
    {
        KeInitializeEvent(&scenario.routineStopped, NotificationEvent, FALSE);
        NTSTATUS status;
        lowerDriver_ = ntos::CreateDriver(u"\\Driver\\TestBus", LowerDriverEntry, &status);
        filterDriver_ = ntos::CreateDriver(u"\\Driver\\TestFilter", FilterDriverEntry, &status);
        Make(lower, "lower", lowerDriver_, scenario);
        Make(middle, "middle", filterDriver_, scenario);
        Make(upper, "upper", filterDriver_, scenario);
        middle.below = IoAttachDeviceToDeviceStack(middle.self, lower.self);
        upper.below = IoAttachDeviceToDeviceStack(upper.self, lower.self);
    }
    ~DeviceStack()
    {
        IoDetachDevice(middle.self);
        IoDetachDevice(lower.self);
        IoDeleteDevice(upper.self);
        IoDeleteDevice(middle.self);
        IoDeleteDevice(lower.self);
        ntos::DeleteDriver(filterDriver_);
        ntos::DeleteDriver(lowerDriver_);
    }

    TestDevice lower, middle, upper;

private:
    static void Make(TestDevice& role, const char* name, PDRIVER_OBJECT driver, Scenario& scenario)
    {
        role.name = name;
        role.scenario = &scenario;
        ASSERT_EQ(IoCreateDevice(driver, sizeof(TestDevice*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &role.self),
                  STATUS_SUCCESS);
        *static_cast<TestDevice**>(role.self->DeviceExtension) = &role;
        role.self->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    PDRIVER_OBJECT lowerDriver_;
    PDRIVER_OBJECT filterDriver_;
};

class IoTest : public ::testing::Test {
protected:
    explicit IoTest(ntos::MachineOptions options = {}) : machine(options) {}
    ntos::Machine machine;
    Scenario scenario;
    DeviceStack stack{scenario};
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    char input[8] = "ping";
    char output[16] = {};

    void SetUp() override { KeInitializeEvent(&done, NotificationEvent, FALSE); }

    PIRP BuildRequest()
    {
        iosb.Status = STATUS_PENDING;
        iosb.Information = 0;
        return IoBuildDeviceIoControlRequest(kTestIoctl, stack.upper.self, input, sizeof input, output, sizeof output,
                                             FALSE, &done, &iosb);
    }
    void WaitDone() { ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS); }
};

TEST_F(IoTest, StacksGrowOnAttachAndTopOfStackIsTheLastAttached)
{
    EXPECT_EQ(stack.middle.below, stack.lower.self);
    EXPECT_EQ(stack.upper.below, stack.middle.self);  // attached to the top, not to the device named
    EXPECT_EQ(stack.lower.self->StackSize, 1);
    EXPECT_EQ(stack.middle.self->StackSize, 2);
    EXPECT_EQ(stack.upper.self->StackSize, 3);
    EXPECT_EQ(ntos::TopOfStack(stack.lower.self), stack.upper.self);
    EXPECT_EQ(stack.upper.self->DeviceObjectExtension->AttachedTo, stack.middle.self);
    EXPECT_EQ(stack.middle.self->AttachedDevice, stack.upper.self);
}

TEST_F(IoTest, RequestPendedBelowCompletesLaterOnTheClockThreadBottomUp)
{
    scenario.mode = LowerMode::CompleteOnTimer;
    scenario.reply = "pong";
    PIRP irp = BuildRequest();
    ASSERT_NE(irp, nullptr);
    const LONGLONG sent = ntos::ElapsedSinceBoot();
    EXPECT_EQ(IoCallDriver(stack.upper.self, irp), STATUS_PENDING);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);  // nothing reported before completion
    WaitDone();

    EXPECT_EQ(ntos::ElapsedSinceBoot() - sent, 10 * kMs);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_STREQ(output, "pong");  // copied out of the system buffer to the caller's buffer
    EXPECT_EQ(scenario.Order(), (std::vector<std::string>{"middle", "upper"}));
    for (const RoutineCall& call : scenario.calls) {
        EXPECT_TRUE(call.pendingReturned) << call.device;
        EXPECT_NE(call.thread, KeGetCurrentThread()) << call.device;
    }
    // Each routine runs with the location of the driver that set it.
    EXPECT_EQ(scenario.calls[0].deviceObject, stack.middle.self);
    EXPECT_EQ(scenario.calls[1].deviceObject, stack.upper.self);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);  // a built request is released at its completion
}

TEST_F(IoTest, PendingMarkTravelsPastALocationWithoutRoutine)
{
    scenario.mode = LowerMode::CompleteOnTimer;
    stack.middle.setsRoutine = false;
    EXPECT_EQ(IoCallDriver(stack.upper.self, BuildRequest()), STATUS_PENDING);
    WaitDone();
    ASSERT_EQ(scenario.Order(), (std::vector<std::string>{"upper"}));
    EXPECT_TRUE(scenario.calls[0].pendingReturned);
}

// A built request reports as the platform documents: through its status block and event once
// it was pending, or when it succeeded (a warning included); a request that fails at once is
// reported by the call's return value alone, its status block and event untouched. A failure
// never copies output back.
struct BuiltRequestCase {
    const char* name;
    LowerMode mode;
    NTSTATUS status;
    bool reported;  // status block written and event set
    bool copied;
};

class BuiltRequestReport : public IoTest, public ::testing::WithParamInterface<BuiltRequestCase> {};

TEST_P(BuiltRequestReport, FollowsThePlatformsRuleForEventAndStatusBlock)
{
    const BuiltRequestCase& test = GetParam();
    scenario.mode = test.mode;
    scenario.status = test.status;
    scenario.reply = "pong";
    const NTSTATUS returned = IoCallDriver(stack.upper.self, BuildRequest());
    EXPECT_EQ(returned, test.mode == LowerMode::CompleteOnTimer ? STATUS_PENDING : test.status);
    if (test.reported) {
        WaitDone();
        EXPECT_EQ(iosb.Status, test.status);
    } else {
        EXPECT_EQ(KeReadStateEvent(&done), 0);
        EXPECT_EQ(iosb.Status, STATUS_PENDING);  // as the sender left it
    }
    EXPECT_STREQ(output, test.copied ? "pong" : "");
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, BuiltRequestReport,
    ::testing::Values(BuiltRequestCase{"SuccessAtOnce", LowerMode::CompleteAtOnce, STATUS_SUCCESS, true, true},
                      BuiltRequestCase{"WarningAtOnce", LowerMode::CompleteAtOnce, STATUS_BUFFER_OVERFLOW, true, true},
                      BuiltRequestCase{"FailureAtOnce", LowerMode::CompleteAtOnce, STATUS_IO_TIMEOUT, false, false},
                      BuiltRequestCase{"SuccessLater", LowerMode::CompleteOnTimer, STATUS_SUCCESS, true, true},
                      BuiltRequestCase{"FailureLater", LowerMode::CompleteOnTimer, STATUS_IO_TIMEOUT, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoTest, MoreProcessingRequiredHandsTheRequestBackToTheRoutinesOwner)
{
    scenario.mode = LowerMode::CompleteOnTimer;
    stack.middle.routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    EXPECT_EQ(IoCallDriver(stack.upper.self, BuildRequest()), STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&scenario.routineStopped, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

    // Completion stopped at the middle driver: the upper routine has not run, nothing reported.
    EXPECT_EQ(scenario.Order(), (std::vector<std::string>{"middle"}));
    EXPECT_EQ(ntos::IrpsOutstanding(), 1u);
    LARGE_INTEGER noWait{};
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &noWait), STATUS_TIMEOUT);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);

    // The middle driver owns it again and finishes it (possibly while the routine is still
    // returning on the clock's thread).
    PIRP irp = scenario.stoppedIrp;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    stack.middle.routineResult = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    WaitDone();
    EXPECT_EQ(scenario.Order(), (std::vector<std::string>{"middle", "upper"}));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancelled;
    bool onSuccess, onError, onCancel;
    bool invoked;
};

class CompletionRoutineInvocation : public IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(CompletionRoutineInvocation, FollowsTheRoutinesInvokeFlags)
{
    const InvokeCase& test = GetParam();
    scenario.status = test.status;
    stack.middle.invokeOnSuccess = test.onSuccess;
    stack.middle.invokeOnError = test.onError;
    stack.middle.invokeOnCancel = test.onCancel;
    stack.upper.setsRoutine = false;
    PIRP irp = BuildRequest();
    irp->Cancel = test.cancelled;
    const NTSTATUS returned = IoCallDriver(stack.upper.self, irp);
    EXPECT_EQ(returned, test.status);
    if (!NT_ERROR(returned)) WaitDone();  // a request that fails at once sets no event
    EXPECT_EQ(!scenario.Order().empty(), test.invoked);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CompletionRoutineInvocation,
    ::testing::Values(InvokeCase{"SuccessOnSuccess", STATUS_SUCCESS, false, true, false, false, true},
                      InvokeCase{"SuccessOnErrorOnly", STATUS_SUCCESS, false, false, true, false, false},
                      InvokeCase{"WarningCountsAsError", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
                      InvokeCase{"ErrorOnError", STATUS_IO_TIMEOUT, false, false, true, false, true},
                      InvokeCase{"ErrorOnSuccessOnly", STATUS_IO_TIMEOUT, false, true, false, false, false},
                      InvokeCase{"CancelledOnCancelOnly", STATUS_CANCELLED, true, false, false, true, true},
                      InvokeCase{"NotCancelledOnCancelOnly", STATUS_CANCELLED, false, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

NTSTATUS NTAPI WaitingCompletion(PDEVICE_OBJECT, PIRP, PVOID context);

// A request completed at passive level on the caller's own thread (as a bus completes the power
// requests of a pageable stack) runs its completion routines there, and they may wait.
TEST_F(IoTest, CompletionRoutineOfARequestCompletedAtPassiveLevelMayWait)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = stack.lower.self;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLOSE;  // refused by the default handler at once
    IoSetCompletionRoutine(irp, WaitingCompletion, &never, TRUE, TRUE, TRUE);
    const LONGLONG before = ntos::ElapsedSinceBoot();
    EXPECT_EQ(IoCallDriver(stack.lower.self, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ntos::ElapsedSinceBoot() - before, 10 * kMs);  // the routine's wait ran out on the clock
    IoFreeIrp(irp);
}

NTSTATUS NTAPI KeepRequest(PDEVICE_OBJECT, PIRP, PVOID context)
{
    *static_cast<int*>(context) += 1;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CancelledPendingRequestRunsItsCancelRoutineExactlyOnce)
{
    scenario.mode = LowerMode::PendCancelable;
    PIRP irp = IoAllocateIrp(stack.upper.self->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->CurrentLocation, stack.upper.self->StackSize + 1);
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
    first->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    first->Parameters.DeviceIoControl.IoControlCode = kTestIoctl;
    int ownerCompletions = 0;
    IoSetCompletionRoutine(irp, KeepRequest, &ownerCompletions, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(stack.upper.self, irp), STATUS_PENDING);
    EXPECT_EQ(irp->CurrentLocation, 1);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(scenario.cancelRoutineRuns, 1);
    EXPECT_EQ(ownerCompletions, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(scenario.Order(), (std::vector<std::string>{"middle", "upper"}));

    // The routine was exchanged out: a second cancel finds none and runs nothing.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(scenario.cancelRoutineRuns, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel spin lock was released at the old level
    IoFreeIrp(irp);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

// Threads that really run at once: the real clock's (the virtual clock runs one at a time).
class IoTestOnTheRealClock : public IoTest {
protected:
    IoTestOnTheRealClock() : IoTest({.clock = ntos::ClockMode::Real}) {}
};

// The owner of a request it allocated frees it as soon as its completion routine signals it,
// which may be before that routine has returned STATUS_MORE_PROCESSING_REQUIRED on the clock's
// thread. The routine here holds on (behind a host mutex the test thread owns) until the test
// thread has woken and gone on to free the request. Only threads that run at once can meet so,
// so the case runs on the real clock, the lower driver completing at once on the clock's worker.
struct SignalThenLinger {
    KEVENT signalled;
    std::mutex lingering;
};

NTSTATUS NTAPI SignalOwnerThenReturn(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* owner = static_cast<SignalThenLinger*>(context);
    KeSetEvent(&owner->signalled, IO_NO_INCREMENT, FALSE);
    std::lock_guard guard(owner->lingering);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTestOnTheRealClock, OwnerFreesItsRequestWhileTheSignallingRoutineIsStillReturning)
{
    scenario.mode = LowerMode::CompleteOnTimer;
    scenario.completionDelay = 0;
    SignalThenLinger owner;
    KeInitializeEvent(&owner.signalled, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(stack.upper.self->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
    first->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    first->Parameters.DeviceIoControl.IoControlCode = kTestIoctl;
    IoSetCompletionRoutine(irp, SignalOwnerThenReturn, &owner, TRUE, TRUE, TRUE);
    std::unique_lock lingering(owner.lingering);
    EXPECT_EQ(IoCallDriver(stack.upper.self, irp), STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&owner.signalled, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    lingering.unlock();
    IoFreeIrp(irp);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

// A cancel that lands at the very instant the lower driver completes: the test thread's wait
// times out exactly when the completion timer fires, so both run at once. The request is the
// owner's (its routine keeps it), so the cancel never touches a released request; the routine
// runs once whichever comes first, and nothing it shares with the cancel is unguarded.
NTSTATUS NTAPI CountAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* owner = static_cast<SignalThenLinger*>(context);
    KeSetEvent(&owner->signalled, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CancelAtTheInstantOfCompletionLeavesOneCompletion)
{
    scenario.mode = LowerMode::CompleteOnTimer;
    for (int round = 0; round < 20; ++round) {
        SignalThenLinger owner;
        KeInitializeEvent(&owner.signalled, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(stack.upper.self->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
        first->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        first->Parameters.DeviceIoControl.IoControlCode = kTestIoctl;
        IoSetCompletionRoutine(irp, CountAndKeep, &owner, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(stack.upper.self, irp), STATUS_PENDING);
        LARGE_INTEGER untilCompletion;
        untilCompletion.QuadPart = -10 * kMs;  // the lower driver completes 10 ms after it was called
        KeWaitForSingleObject(&owner.signalled, Executive, KernelMode, FALSE, &untilCompletion);
        EXPECT_FALSE(IoCancelIrp(irp));  // the lower driver set no cancel routine
        ASSERT_EQ(KeWaitForSingleObject(&owner.signalled, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(scenario.Order().size(), 40u);  // middle and upper once per round
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(IoTest, CancelWithoutRoutineOnlyMarksTheRequest)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    IoFreeIrp(irp);
}

NTSTATUS NTAPI DriverWithoutHandlers(PDRIVER_OBJECT, PUNICODE_STRING registryPath)
{
    // The registry path names the driver's service key.
    const std::u16string expected = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Plain";
    return std::u16string(registryPath->Buffer, registryPath->Length / 2) == expected ? STATUS_SUCCESS
                                                                                      : STATUS_OBJECT_NAME_INVALID;
}

TEST_F(IoTest, DefaultHandlerRefusesWhatTheDriverDoesNotServe)
{
    NTSTATUS status = STATUS_PENDING;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Plain", DriverWithoutHandlers, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, TRUE, &device), STATUS_SUCCESS);
    EXPECT_EQ(driver->DeviceObject, device);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(device->Flags & DO_EXCLUSIVE);
    const auto* extension = static_cast<const unsigned char*>(device->DeviceExtension);
    EXPECT_TRUE(std::all_of(extension, extension + 16, [](unsigned char b) { return b == 0; }));

    PIRP irp = IoBuildDeviceIoControlRequest(kTestIoctl, device, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    iosb.Status = STATUS_PENDING;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);  // failed at once: reported by the return value alone
    IoDeleteDevice(device);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    ntos::DeleteDriver(driver);
}

TEST_F(IoTest, FaultPlanFailsDeviceCreationAttachAndRequestBuilding)
{
    ntos::ArmFault({.point = ntos::FaultPoint::IoCreateDevice, .status = STATUS_NO_MEMORY});
    ntos::ArmFault({.point = ntos::FaultPoint::IoAttachDeviceToDeviceStack});
    ntos::ArmFault({.point = ntos::FaultPoint::IoBuildDeviceIoControlRequest});
    PDEVICE_OBJECT device = stack.lower.self;
    EXPECT_EQ(IoCreateDevice(stack.lower.self->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_NO_MEMORY);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(stack.lower.self, stack.upper.self), nullptr);
    EXPECT_EQ(BuildRequest(), nullptr);
    EXPECT_EQ(ntos::FaultsFired(), 3u);
    // Each rule fired once; the next calls succeed.
    PIRP irp = BuildRequest();
    ASSERT_NE(irp, nullptr);
    IoCallDriver(stack.upper.self, irp);
    WaitDone();
}

// ---------------------------------------------------------------------------------------------
// The verifier's stops. Each case runs a machine of its own inside the death statement.
class IoVerifierDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void CompleteTwice()
{
    ntos::Machine machine;
    Scenario scenario;
    DeviceStack stack(scenario);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLOSE;  // refused and completed by the default handler
    IoCallDriver(stack.lower.self, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteBuiltRequestTwice()
{
    ntos::Machine machine;
    Scenario scenario;
    DeviceStack stack(scenario);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(kTestIoctl, stack.lower.self, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    IoCallDriver(stack.lower.self, irp);  // completed and released at once
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteWithCancelRoutineSet()
{
    ntos::Machine machine;
    Scenario scenario;
    scenario.mode = LowerMode::PendCancelable;
    DeviceStack stack(scenario);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoCallDriver(stack.lower.self, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteWithPending()
{
    ntos::Machine machine;
    Scenario scenario;
    scenario.status = STATUS_PENDING;
    DeviceStack stack(scenario);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoCallDriver(stack.lower.self, irp);
}

void NeverComplete()
{
    ntos::Machine machine;
    Scenario scenario;
    scenario.mode = LowerMode::PendCancelable;
    DeviceStack stack(scenario);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoCallDriver(stack.lower.self, irp);
    IoSetCancelRoutine(irp, nullptr);  // pretend the driver forgot it: it stays pending
}

void DeleteAttachedDevice()
{
    ntos::Machine machine;
    Scenario scenario;
    DeviceStack stack(scenario);
    IoDeleteDevice(stack.middle.self);
}

void LeaveDeviceBehind()
{
    ntos::Machine machine;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Leaky", LowerDriverEntry, nullptr);
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

NTSTATUS NTAPI WaitingCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10 * ntos::kTicksPerMillisecond;
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, &timeout);
    return STATUS_SUCCESS;
}

// Completed by a device's work on the clock's thread, at dispatch level: its completion routines
// run there and must not wait.
void WaitInCompletionRoutineAtDispatchLevel()
{
    ntos::Machine machine;
    Scenario scenario;
    scenario.mode = LowerMode::CompleteOnTimer;
    DeviceStack stack(scenario);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = stack.lower.self;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, WaitingCompletion, &never, TRUE, TRUE, TRUE);
    IoCallDriver(stack.lower.self, irp);
    LARGE_INTEGER later;
    later.QuadPart = -50 * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &later);
}

// A freed request's address is not handed out again at once, so a stale pointer's second free
// is caught even after later requests of the same size came and went.
void FreeStaleRequestAfterOthers()
{
    ntos::Machine machine;
    PIRP stale = IoAllocateIrp(2, FALSE);
    IoFreeIrp(stale);
    for (int i = 0; i < 4; ++i) {
        PIRP later = IoAllocateIrp(2, FALSE);
        if (later == stale) std::abort();  // handed out again at once: nothing to catch
        IoFreeIrp(later);
    }
    IoFreeIrp(stale);
}

// A write through a pointer to a freed request is a stop once its memory is taken again (an
// address-sanitizer build stops at the write itself).
void WriteIntoFreedRequest()
{
    ntos::Machine machine;
    PIRP stale = IoAllocateIrp(3, FALSE);
    IoFreeIrp(stale);
    stale->IoStatus.Information = 1;
    for (int i = 0; i < 200; ++i) IoFreeIrp(IoAllocateIrp(3, FALSE));
}

TEST_F(IoVerifierDeathTest, MisusedRequestsAndDevicesStopTheMachine)
{
    EXPECT_DEATH(WaitInCompletionRoutineAtDispatchLevel(),
                 "VERIFIER STOP: KeWaitForSingleObject .* inside a completion routine running at IRQL 2");
    EXPECT_DEATH(CompleteTwice(), "VERIFIER STOP: IofCompleteRequest: request 0x[0-9a-f]+ completed twice");
    EXPECT_DEATH(CompleteBuiltRequestTwice(), "VERIFIER STOP: IofCompleteRequest: 0x[0-9a-f]+ is not a live request");
    EXPECT_DEATH(FreeStaleRequestAfterOthers(), "VERIFIER STOP: IoFreeIrp: 0x[0-9a-f]+ is not a request");
    EXPECT_DEATH(WriteIntoFreedRequest(),
                 "VERIFIER STOP: request 0x[0-9a-f]+ \\([0-9]+ bytes\\) was written after it was freed|use-after-poison");
    EXPECT_DEATH(CompleteWithCancelRoutineSet(), "VERIFIER STOP: .*cancel routine .* still set");
    EXPECT_DEATH(CompleteWithPending(), "VERIFIER STOP: .*completed with STATUS_PENDING");
    EXPECT_DEATH(NeverComplete(), "VERIFIER STOP: 1 request\\(s\\) outstanding at machine shutdown: .*never completed "
                                  "\\(major 0x0E");
    EXPECT_DEATH(DeleteAttachedDevice(), "VERIFIER STOP: IoDeleteDevice: device 0x[0-9a-f]+.* is still attached to");
    EXPECT_DEATH(LeaveDeviceBehind(), "VERIFIER STOP: objects still present at machine shutdown: device .*Leaky");
}

}  // namespace
