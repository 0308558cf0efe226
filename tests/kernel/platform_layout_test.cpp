// What a driver built for the 64-bit platform relies on beyond the calls themselves: the layouts
// of the records it shares with the platform, the IRQL each call demands (checked by the
// verifier), one power request at a time per device and kind, and the driver an event log entry
// belongs to.
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

// Ticks are 100 ns units. The tests negate this value because the kernel reads a negative time as
// relative to now and a positive one as an absolute time.
constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

TEST(PlatformLayout, StackLocationParametersArePointerAlignedAsOnThe64BitPlatform)
{
    // Four single-byte fields come first, and the pointers inside the union give it 8-byte
    // alignment, so it starts at 8 and not at 4.
    constexpr size_t kParameters = offsetof(IO_STACK_LOCATION, Parameters);
    EXPECT_EQ(kParameters, 8u);
    // The offsets are taken relative to the union. Options follows an 8-byte pointer, and
    // FileAttributes is aligned to 16. ShareAccess is not aligned this way and directly follows
    // the two bytes of FileAttributes at 18, while EaLength moves on to 24.
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Create.Options) - kParameters, 8u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Create.FileAttributes) - kParameters, 16u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Create.ShareAccess) - kParameters, 18u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Create.EaLength) - kParameters, 24u);
    // Length takes only four bytes, yet Key sits at 8. Packed naturally, Key would be at 4 and
    // ByteOffset at 8, and a driver built for the platform would read the wrong fields.
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Read.Key) - kParameters, 8u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) - kParameters, 16u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Write.Key) - kParameters, 8u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Write.ByteOffset) - kParameters, 16u);
    // Each 32-bit length or code takes a full 8-byte slot: output length at 0, input length at 8,
    // control code at 16, pointer at 24.
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) - kParameters, 8u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) - kParameters, 16u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) - kParameters, 24u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) - kParameters, 8u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Power.State) - kParameters, 16u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) - kParameters, 24u);
    // The union spans 32 bytes from offset 8, so the next field lands at 40. Four pointers follow
    // at 40, 48, 56 and 64, which makes the record 72 bytes.
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, DeviceObject), 40u);
    EXPECT_EQ(offsetof(IO_STACK_LOCATION, Context), 64u);
    EXPECT_EQ(sizeof(IO_STACK_LOCATION), 72u);
}

TEST(PlatformLayout, LargeIntegerHasItsHalvesDirectlyAndThroughU)
{
    LARGE_INTEGER value;
    // 20000000 is 0x01312D00, so its 64-bit negative is 0xFFFFFFFFFECED300: the low half is
    // 0xFECED300 and the high half is all ones, which reads as -1 because HighPart is signed.
    value.QuadPart = -20000000LL;  // a relative two-second time-out
    EXPECT_EQ(value.LowPart, 0xFECED300u);
    EXPECT_EQ(value.HighPart, -1);
    EXPECT_EQ(value.u.LowPart, value.LowPart);
    // The high half has to be cleared as well. With -1 left in it, a low half of 5 would give
    // -4294967291 instead of 5.
    value.HighPart = 0;
    value.LowPart = 5;
    EXPECT_EQ(value.QuadPart, 5);
    EXPECT_EQ(offsetof(LARGE_INTEGER, HighPart), 4u);
}

// ---------------------------------------------------------------------------------------------
// The verifier's IRQL checks: a call that the platform allows only at passive level stops the
// machine when made with a spin lock held.

NTSTATUS NTAPI PlainEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// Runs the call with a spin lock held. The driver and device are made beforehand, since
// IoCreateDevice is itself a passive-level call and would stop the machine too early. The release
// after the call is reached only if no stop came, and then the death test fails.
template <typename Call>
void AtDispatchLevel(Call call)
{
    ntos::Machine machine;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Irql", PlainEntry, nullptr);
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Acquiring the lock raises the IRQL to dispatch level, which is 2, and returns the previous
    // level. The release needs that value to lower it again.
    KIRQL old = KfAcquireSpinLock(&lock);
    call(driver, device);
    KfReleaseSpinLock(&lock, old);
}

class IrqlVerifierDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for each death test, so the child does not
    // depend on the state of threads that a plain fork would leave behind.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IrqlVerifierDeathTest, PassiveLevelCallsStopTheMachineAtDispatchLevel)
{
    // This is the tail of a regular expression; each check puts the name of its own call in front,
    // so a stop raised by a different call does not match. The thread name is left open.
    const char* kStop = "called at IRQL 2 by thread '.*'; it must be called at IRQL 0 or below";
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT driver, PDEVICE_OBJECT) {
                     PDEVICE_OBJECT other;
                     IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other);
                 }),
                 std::string("VERIFIER STOP: IoCreateDevice ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT device) { IoDeleteDevice(device); }),
                 std::string("VERIFIER STOP: IoDeleteDevice ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT) {
                     UNICODE_STRING name;
                     RtlInitUnicodeString(&name, u"\\??\\X");
                     IoSetDeviceInterfaceState(&name, TRUE);
                 }),
                 std::string("VERIFIER STOP: IoSetDeviceInterfaceState ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT) {
                     // A single zeroed entry is the end marker of a query table, so no value is
                     // asked for. The stop is expected for the call itself, whatever work it would
                     // have done.
                     RTL_QUERY_REGISTRY_TABLE table[1] = {};
                     RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE", table, nullptr, nullptr);
                 }),
                 std::string("VERIFIER STOP: RtlQueryRegistryValues ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT) {
                     // There is no buffer to free here, and the stop is still expected: the check
                     // concerns the IRQL, not the argument.
                     UNICODE_STRING empty{};
                     RtlFreeUnicodeString(&empty);
                 }),
                 std::string("VERIFIER STOP: RtlFreeUnicodeString ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT device) {
                     KEVENT event;
                     IO_STATUS_BLOCK status;
                     KeInitializeEvent(&event, NotificationEvent, FALSE);
                     IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event, &status);
                 }),
                 std::string("VERIFIER STOP: IoBuildDeviceIoControlRequest ") + kStop);
    EXPECT_DEATH(AtDispatchLevel([](PDRIVER_OBJECT, PDEVICE_OBJECT) { ZwClose(nullptr); }),
                 std::string("VERIFIER STOP: ZwClose ") + kStop);
}

// ---------------------------------------------------------------------------------------------
// One power request at a time per device and kind

// A function driver whose power dispatch keeps every request it gets until the test lets it go:
// it starts the next power request and passes the request down only then.
struct HeldPower {
    // Guards both vectors, because a queued request can arrive on the power manager's worker while
    // the test thread reads them.
    std::mutex lock;
    // Requests in order of arrival. Release takes nothing out, so the size counts arrivals rather
    // than requests still kept, and an index stays with its request. An entry already released
    // must not be dereferenced.
    std::vector<PIRP> held;
    // Runs parallel to held: kinds[i] is the power type of held[i], noted on arrival so that it
    // can be read without touching the request.
    std::vector<POWER_STATE_TYPE> kinds;
};
// A dispatch routine gets just a device and a request, so it reaches the fixture's record through
// this pointer. It is valid from SetUp to TearDown.
HeldPower* g_held = nullptr;
// The device directly below the holding one, as returned by the attach; Release passes requests to
// it.
PDEVICE_OBJECT g_lower = nullptr;

NTSTATUS NTAPI HoldingPower(PDEVICE_OBJECT, PIRP irp)
{
    std::lock_guard guard(g_held->lock);
    g_held->held.push_back(irp);
    g_held->kinds.push_back(IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type);
    // A dispatch routine that returns STATUS_PENDING must mark the request pending first; the two
    // always go together.
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

// What the held driver does when it lets a request go: start the next, pass it to the bus.
void Release(PIRP irp)
{
    // This has to come before the skip, while the current stack location is still the holding
    // driver's own.
    PoStartNextPowerIrp(irp);
    // The driver sets no completion routine, so the bus can reuse this same stack location.
    IoSkipCurrentIrpStackLocation(irp);
    // The bus may complete the request inside this call, so the request must not be touched
    // afterwards.
    PoCallDriver(g_lower, irp);
}

NTSTATUS NTAPI BusAnswersPower(PDEVICE_OBJECT, PIRP irp)
{
    // The bus also starts the next request for its own device, and does so before completion,
    // after which the request is no longer its to use.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_POWER] = BusAnswersPower;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI HoldingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_POWER] = HoldingPower;
    return STATUS_SUCCESS;
}

// Context of one power request. It lives on the test's stack, so the test has to wait for the
// answer before it leaves scope. The initial status keeps an unanswered request from looking like
// a success.
struct Answered {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI PowerAnswered(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* answered = static_cast<Answered*>(context);
    answered->status = ioStatus->Status;
    // Set last: once the event is signalled, the waiting test may read the status and go on.
    KeSetEvent(&answered->done, IO_NO_INCREMENT, FALSE);
}

class PowerSerialisation : public ::testing::Test {
protected:
    // Declared first, so it is built before the other members and destroyed after them. TearDown
    // runs before that, so its kernel calls still have a machine.
    ntos::Machine machine;
    HeldPower held;
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

    void SetUp() override
    {
        g_held = &held;
        bus = ntos::CreateDriver(u"\\Driver\\PowerBus", BusEntry, nullptr);
        function = ntos::CreateDriver(u"\\Driver\\PowerHolder", HoldingEntry, nullptr);
        ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(function, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &fdo), STATUS_SUCCESS);
        // The function device now sits on top of the bus device, so a power request for the stack
        // meets HoldingPower first and BusAnswersPower after it is released.
        g_lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    }
    void TearDown() override
    {
        // Detaching takes the lower device as its argument. The order undoes SetUp: the attachment
        // first, then the devices, then their drivers.
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        IoDeleteDevice(pdo);
        ntos::DeleteDriver(function);
        ntos::DeleteDriver(bus);
        g_held = nullptr;
    }

    size_t Held()
    {
        std::lock_guard guard(held.lock);
        return held.held.size();
    }
    PIRP HeldAt(size_t index)
    {
        std::lock_guard guard(held.lock);
        return held.held.at(index);
    }
    // Addresses the bus device, but the request enters at the top of its stack. The event is
    // initialised here, so this must run before Wait.
    NTSTATUS RequestDevicePower(DEVICE_POWER_STATE state, Answered& answered)
    {
        KeInitializeEvent(&answered.done, NotificationEvent, FALSE);
        POWER_STATE power{};
        power.DeviceState = state;
        return PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, PowerAnswered, &answered, nullptr);
    }
    void Wait(Answered& answered)
    {
        // There is no time-out: a request that is never answered hangs the test instead of failing
        // it.
        ASSERT_EQ(KeWaitForSingleObject(&answered.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    }
};

TEST_F(PowerSerialisation, TheNextRequestOfAKindWaitsForPoStartNextPowerIrp)
{
    Answered first, second;
    EXPECT_EQ(RequestDevicePower(PowerDeviceD3, first), STATUS_PENDING);
    ASSERT_EQ(Held(), 1u);
    EXPECT_EQ(RequestDevicePower(PowerDeviceD0, second), STATUS_PENDING);
    EXPECT_EQ(Held(), 1u) << "the second device request reached a device still serving the first";

    // A system request is of another kind: it is not held up by the device request.
    PIRP system = IoAllocateIrp(fdo->StackSize, FALSE);
    // A power request starts out as not supported, so the success checked at the end can come only
    // from a driver that handled it.
    system->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The next location is the one that becomes current for the driver the request is sent to.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(system);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = IRP_MN_QUERY_POWER;
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    EXPECT_EQ(PoCallDriver(fdo, system), STATUS_PENDING);
    ASSERT_EQ(Held(), 2u);
    EXPECT_EQ(held.kinds[1], SystemPowerState);

    // The driver lets the first device request go: the second reaches it on the power manager's
    // worker, at passive level.
    Release(HeldAt(0));
    Wait(first);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    LARGE_INTEGER tick;
    // One millisecond from now. Sleeping gives the worker time to deliver the queued request.
    tick.QuadPart = -1 * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    // Arrivals so far are the D3 request at index 0, the system request at 1 and the D0 request at
    // 2.
    ASSERT_EQ(Held(), 3u);
    EXPECT_EQ(held.kinds[2], DevicePowerState);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(HeldAt(2))->Parameters.Power.State.DeviceState, PowerDeviceD0);
    Release(HeldAt(2));
    Wait(second);
    EXPECT_EQ(second.status, STATUS_SUCCESS);

    Release(HeldAt(1));
    // No wait is needed: the bus completes the request within Release. The test allocated this
    // request itself and so frees it itself.
    EXPECT_EQ(system->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(system);
}

TEST_F(PowerSerialisation, ASecondStartNextForTheSameRequestLetsNothingElseThrough)
{
    Answered first, second, third;
    RequestDevicePower(PowerDeviceD3, first);
    ASSERT_EQ(Held(), 1u);
    PIRP irp = HeldAt(0);
    // Gives up the device's turn while the request is still held, which separates start-next from
    // passing the request down.
    PoStartNextPowerIrp(irp);
    RequestDevicePower(PowerDeviceD0, second);
    LARGE_INTEGER tick;
    tick.QuadPart = -1 * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    ASSERT_EQ(Held(), 2u);  // the first let the device go: the second came in at once
    RequestDevicePower(PowerDeviceD3, third);
    // The turn now belongs to the second request. If this repeated call counted, the third would
    // arrive and Held() would be 3.
    PoStartNextPowerIrp(irp);  // again for the first: the second still holds the device
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    EXPECT_EQ(Held(), 2u) << "the first request's second start-next let the third in";
    // Done by hand, because Release would call PoStartNextPowerIrp for this request yet again.
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(g_lower, irp);
    Wait(first);
    // The end of a request that has already given up its turn must not free the turn of its
    // successor, so the count is checked again after a pause.
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    EXPECT_EQ(Held(), 2u) << "the first request's end let the third in";

    // The second's own start-next lets the third through.
    Release(HeldAt(1));
    Wait(second);
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    ASSERT_EQ(Held(), 3u);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(HeldAt(2))->Parameters.Power.State.DeviceState, PowerDeviceD3);
    Release(HeldAt(2));
    Wait(third);
}

NTSTATUS NTAPI ForgetfulPower(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // without PoStartNextPowerIrp
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ForgetfulEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_POWER] = ForgetfulPower;
    return STATUS_SUCCESS;
}

// Runs in the death test's child process. The request needs neither callback nor wait, as
// ForgetfulPower completes it within the dispatch.
void PowerRequestEndsHoldingTheDevice()
{
    ntos::Machine machine;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Forgetful", ForgetfulEntry, nullptr);
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    POWER_STATE d3{};
    d3.DeviceState = PowerDeviceD3;
    PoRequestPowerIrp(device, IRP_MN_SET_POWER, d3, nullptr, nullptr, nullptr);
}

TEST(PowerVerifierDeathTest, ARequestThatEndsWithoutPoStartNextPowerIrpStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(PowerRequestEndsHoldingTheDevice(),
                 "VERIFIER STOP: power request 0x[0-9a-f]+ ended while it still held device 0x[0-9a-f]+: its driver "
                 "never called PoStartNextPowerIrp for it, so the device would get no further device power request");
}

// ---------------------------------------------------------------------------------------------
// The event log names the driver an entry belongs to, also after the logging device is gone.

TEST(EventLogSource, EntriesNameTheDriverOfTheLoggingDeviceOrDriver)
{
    ntos::Machine machine;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Logger", PlainEntry, nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    // An entry may be logged against a device or a driver object, so the loop writes one of each:
    // log[0] comes from the device, log[1] from the driver.
    for (PVOID source : {static_cast<PVOID>(device), static_cast<PVOID>(driver)}) {
        auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(source, sizeof(IO_ERROR_LOG_PACKET)));
        ASSERT_NE(entry, nullptr);
        entry->ErrorCode = static_cast<NTSTATUS>(0xC0100003u);
        // Writing hands the packet over to the system; the caller must neither use nor free it
        // afterwards.
        IoWriteErrorLogEntry(entry);
    }
    // Both objects are deleted before the log is read, so the names must have been stored with the
    // entries and cannot be looked up through the objects.
    IoDeleteDevice(device);
    ntos::DeleteDriver(driver);
    const std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].driverName, u"\\Driver\\Logger");
    EXPECT_EQ(log[1].driverName, u"\\Driver\\Logger");
}

}  // namespace
