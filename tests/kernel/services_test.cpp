// Device interfaces and symbolic links, the power manager's requests and records, the event
// log and the captured debug output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

// Written with upper-case digits here, but the interface name carries it in lower case and in
// braces, which is the spelling the first test searches for.
constexpr GUID kReaderClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// Length counts bytes, so halving it gives the number of UTF-16 units. The copy goes by that
// length and doesn't rely on a terminator.
std::u16string Text(const UNICODE_STRING& string) { return std::u16string(string.Buffer, string.Length / 2); }

// The two vectors grow together: entry i of both describes the same request. Both bus devices
// report into one instance, so a test sees their requests in order of arrival.
struct PowerSeen {
    std::vector<UCHAR> minors;
    std::vector<DEVICE_POWER_STATE> states;
};

// The bus driver's power handling: records what it was asked and answers with success.
NTSTATUS NTAPI BusPower(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // The device extension holds just a pointer to the fixture's record, so SetUp has to store it
    // before a power request can reach this handler.
    auto* seen = *static_cast<PowerSeen**>(deviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen->minors.push_back(stack->MinorFunction);
    seen->states.push_back(stack->Parameters.Power.State.DeviceState);
    // This comes before the completion because the IRP and its stack location must not be touched
    // once IoCompleteRequest has run. For the same reason the function returns a constant and
    // doesn't read the status back from the IRP.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    return STATUS_SUCCESS;
}

// Leaves the dispatch table as it was created, so a power request sent to the function device ends
// in the default handler.
NTSTATUS NTAPI FunctionEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// A physical device (bus driver) with a function device attached that serves nothing itself.
class ServicesTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them. The
    // driver and device calls in SetUp and TearDown run while it exists.
    ntos::Machine machine;
    PowerSeen seen;
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT otherPdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

    void SetUp() override
    {
        bus = ntos::CreateDriver(u"\\Driver\\Bus", BusEntry, nullptr);
        function = ntos::CreateDriver(u"\\Driver\\Function", FunctionEntry, nullptr);
        ASSERT_EQ(IoCreateDevice(bus, sizeof(PowerSeen*), nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(bus, sizeof(PowerSeen*), nullptr, FILE_DEVICE_USB, 0, FALSE, &otherPdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(function, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, TRUE, &fdo), STATUS_SUCCESS);
        *static_cast<PowerSeen**>(pdo->DeviceExtension) = &seen;
        *static_cast<PowerSeen**>(otherPdo->DeviceExtension) = &seen;
        // Attaching returns the device that was on top until then. Nothing was stacked on pdo yet,
        // so that is pdo itself; otherPdo stays alone in its stack.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    }
    void TearDown() override
    {
        // IoDetachDevice takes the lower device, hence pdo and not fdo. The stack is taken apart
        // before its devices are deleted, and the devices go before the drivers that own them.
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        IoDeleteDevice(pdo);
        IoDeleteDevice(otherPdo);
        ntos::DeleteDriver(function);
        ntos::DeleteDriver(bus);
    }
};

TEST_F(ServicesTest, InterfaceNamesAreUniquePerDeviceAndStableOnReRegistration)
{
    UNICODE_STRING first{}, again{}, other{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kReaderClass, nullptr, &first), STATUS_SUCCESS);
    EXPECT_NE(Text(first).find(u"{50dd5230-ba8a-11d1-bf5d-0000f805f530}"), std::u16string::npos);
    // STATUS_OBJECT_NAME_EXISTS is an informational code that passes NT_SUCCESS: the name is still
    // handed out, so this string has to be freed like the others.
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kReaderClass, nullptr, &again), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(Text(again), Text(first));
    EXPECT_NE(again.Buffer, first.Buffer);  // each caller gets its own copy to free
    ASSERT_EQ(IoRegisterDeviceInterface(otherPdo, &kReaderClass, nullptr, &other), STATUS_SUCCESS);
    EXPECT_NE(Text(other), Text(first));

    std::vector<ntos::DeviceInterfaceRecord> records = ntos::DeviceInterfaces();
    // Three registrations leave two records, because repeating one for the same device and class
    // adds none.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].enabled);  // registered interfaces start disabled
    EXPECT_EQ(records[0].physicalDeviceObject, pdo);

    EXPECT_EQ(IoSetDeviceInterfaceState(&first, TRUE), STATUS_SUCCESS);
    // The list is fetched again after each change, since the vector taken above is a snapshot that
    // doesn't follow later state changes.
    EXPECT_TRUE(ntos::DeviceInterfaces()[0].enabled);
    EXPECT_EQ(IoSetDeviceInterfaceState(&first, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(ntos::DeviceInterfaces()[0].enabled);

    RtlFreeUnicodeString(&first);
    RtlFreeUnicodeString(&again);
    RtlFreeUnicodeString(&other);
    // Holds only if all three names were freed, including the one from the repeated registration.
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 0u);
}

TEST_F(ServicesTest, InterfaceRegistrationRefusals)
{
    UNICODE_STRING name{};
    // Interfaces are registered for the physical device, not for a driver stacked on it.
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &kReaderClass, nullptr, &name), STATUS_INVALID_DEVICE_REQUEST);
    ntos::ArmFault({.point = ntos::FaultPoint::IoRegisterDeviceInterface, .status = STATUS_INVALID_DEVICE_STATE});
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kReaderClass, nullptr, &name), STATUS_INVALID_DEVICE_STATE);
    // Neither the refusal for the wrong device nor the injected failure may leave a record behind.
    EXPECT_EQ(ntos::DeviceInterfaces().size(), 0u);
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\NoSuchInterface");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ServicesTest, SymbolicLinksCollideAndVanish)
{
    UNICODE_STRING link, device, sameLinkOtherCase, empty{};
    RtlInitUnicodeString(&link, u"\\DosDevices\\Reader0");
    RtlInitUnicodeString(&sameLinkOtherCase, u"\\DOSDEVICES\\reader0");
    RtlInitUnicodeString(&device, u"\\Device\\Reader0");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
    // Link names are compared without regard to case, so this second spelling collides with the
    // first.
    EXPECT_EQ(IoCreateSymbolicLink(&sameLinkOtherCase, &device), STATUS_OBJECT_NAME_COLLISION);
    // The map is keyed by the spelling used at creation; the colliding attempt has not changed it.
    EXPECT_EQ(ntos::SymbolicLinks().at(u"\\DosDevices\\Reader0"), u"\\Device\\Reader0");
    EXPECT_EQ(IoDeleteSymbolicLink(&sameLinkOtherCase), STATUS_SUCCESS);
    // The deletion through the other spelling already removed the one link, so nothing is left
    // under this name.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&empty), STATUS_OBJECT_NAME_INVALID);  // a link never made
    EXPECT_TRUE(ntos::SymbolicLinks().empty());
}

// The defaults differ from what the tests expect a completed request to report, so a callback that
// never ran can't pass for a successful one.
struct PowerCompletion {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI PowerDone(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState, PVOID context,
               PIO_STATUS_BLOCK ioStatus)
{
    auto* done = static_cast<PowerCompletion*>(context);
    // Counting the calls, instead of setting a flag, also exposes a completion that is reported
    // twice.
    done->calls++;
    done->device = deviceObject;
    done->minor = minorFunction;
    done->state = powerState.DeviceState;
    done->status = ioStatus->Status;
}

TEST_F(ServicesTest, RequestedPowerIrpGoesToTheTopOfTheStackAndReportsBack)
{
    PowerCompletion done;
    POWER_STATE d3{};
    d3.DeviceState = PowerDeviceD3;
    // The function device serves no power requests: the default handler refuses it at the top.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, PowerDone, &done, nullptr), STATUS_PENDING);
    // The callback has already run when PoRequestPowerIrp returns, even though it returns
    // STATUS_PENDING. That is why the test checks the results without waiting.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.device, pdo);  // the device it was requested for, not the stack's top
    EXPECT_EQ(done.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(done.state, PowerDeviceD3);
    EXPECT_EQ(done.status, STATUS_INVALID_DEVICE_REQUEST);
    // The request was refused at the function device, so it never travelled down to BusPower.
    EXPECT_TRUE(seen.minors.empty());
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);

    // On its own stack the bus driver answers it.
    PowerCompletion direct;
    EXPECT_EQ(PoRequestPowerIrp(otherPdo, IRP_MN_SET_POWER, d3, PowerDone, &direct, nullptr), STATUS_PENDING);
    EXPECT_EQ(direct.status, STATUS_SUCCESS);
    // One entry after two requests: only the one sent to otherPdo reached the bus driver.
    EXPECT_EQ(seen.minors, std::vector<UCHAR>{IRP_MN_SET_POWER});
    EXPECT_EQ(seen.states, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
    // The default handler that refused the first one and the bus driver each started the next.
    EXPECT_EQ(ntos::StartNextPowerIrpCalls(), 2u);

    ntos::ArmFault({.point = ntos::FaultPoint::PoRequestPowerIrp, .status = STATUS_INSUFFICIENT_RESOURCES});
    PowerCompletion refused;
    EXPECT_EQ(PoRequestPowerIrp(otherPdo, IRP_MN_SET_POWER, d3, PowerDone, &refused, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // A request refused at the outset never calls back. STATUS_PENDING is what tells the caller
    // that a completion belongs to it.
    EXPECT_EQ(refused.calls, 0);
}

TEST_F(ServicesTest, PowerStatesAreRecordedPerDeviceAndTypeWithThePreviousReturned)
{
    POWER_STATE state{};
    state.DeviceState = PowerDeviceD0;
    // Each call returns the state it replaces: the first gives Unspecified and stores D0, the next
    // gives D0 and stores D3.
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, state).DeviceState, PowerDeviceUnspecified);
    state.DeviceState = PowerDeviceD3;
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, state).DeviceState, PowerDeviceD0);
    // POWER_STATE is a union, so this overwrites the device state set above. The type argument of
    // PoSetPowerState tells which member is meant.
    state.SystemState = PowerSystemSleeping3;
    // Still unspecified after two device state changes, because the two types are recorded
    // separately.
    EXPECT_EQ(PoSetPowerState(fdo, SystemPowerState, state).SystemState, PowerSystemUnspecified);
    EXPECT_EQ(ntos::RecordedDevicePowerState(fdo), PowerDeviceD3);
    EXPECT_EQ(ntos::RecordedSystemPowerState(fdo), PowerSystemSleeping3);
    EXPECT_EQ(ntos::RecordedDevicePowerState(pdo), PowerDeviceUnspecified);
}

TEST_F(ServicesTest, ErrorLogEntryKeepsCodesDumpDataAndInsertionStrings)
{
    constexpr char16_t kStrings[] = u"COM1\0Tallix";  // two strings, each terminated
    constexpr size_t kDump = 2 * sizeof(ULONG);
    // The strings follow the dump data directly. The size is counted from DumpData's offset, not
    // from sizeof the packet, which already includes one ULONG. The array has 4 + 1 + 6 + 1 = 12
    // units, so the tail is 8 + 24 bytes.
    const size_t size = offsetof(IO_ERROR_LOG_PACKET, DumpData) + kDump + sizeof kStrings;
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(fdo, static_cast<UCHAR>(size)));
    ASSERT_NE(packet, nullptr);
    packet->ErrorCode = static_cast<NTSTATUS>(0xC0100003u);
    packet->FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
    packet->UniqueErrorValue = 7;
    // Counted in bytes, not in elements: 8 here comes back as two ULONGs.
    packet->DumpDataSize = kDump;
    const ULONG dump[2] = {0x11, 0x22};
    std::memcpy(packet->DumpData, dump, kDump);
    packet->NumberOfStrings = 2;
    packet->StringOffset = static_cast<USHORT>(offsetof(IO_ERROR_LOG_PACKET, DumpData) + kDump);
    std::memcpy(reinterpret_cast<char*>(packet) + packet->StringOffset, kStrings, sizeof kStrings);
    // Writing hands the packet over to the log, so it must not be used or freed afterwards.
    IoWriteErrorLogEntry(packet);

    std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].errorCode, static_cast<NTSTATUS>(0xC0100003u));
    EXPECT_EQ(log[0].finalStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log[0].uniqueErrorValue, 7u);
    EXPECT_EQ(log[0].dumpData, (std::vector<ULONG>{0x11, 0x22}));
    // The explicit length keeps the terminator between the strings, where a plain literal would
    // stop after COM1. The 11 units are 4 + 1 + 6; the last terminator is not part of the result.
    EXPECT_EQ(log[0].insertion, std::u16string(u"COM1\0Tallix", 11));
    EXPECT_EQ(log[0].source, fdo);
    ntos::ClearEventLog();
    EXPECT_TRUE(ntos::EventLog().empty());
}

TEST_F(ServicesTest, ErrorLogEntryIsReadWithinItsSizeWhateverItsCountsClaim)
{
    EXPECT_EQ(IoAllocateErrorLogEntry(fdo, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    const UCHAR size = sizeof(IO_ERROR_LOG_PACKET);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(fdo, size));
    ASSERT_NE(packet, nullptr);
    packet->DumpDataSize = 200;   // far more than the entry holds
    packet->NumberOfStrings = 5;  // and strings without terminators up to its end
    // Leaves room for exactly two UTF-16 units before the end of the entry.
    packet->StringOffset = size - 4;
    std::memset(reinterpret_cast<char*>(packet) + size - 4, 'A', 4);
    IoWriteErrorLogEntry(packet);
    std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), 1u);
    // On x64 DumpData starts at byte 40 of a 48-byte packet, so at most 8 bytes, or two ULONGs,
    // may come back although 200 were claimed.
    EXPECT_LE(log[0].dumpData.size() * sizeof(ULONG), size - offsetof(IO_ERROR_LOG_PACKET, DumpData));
    // Four bytes of 0x41 read as two units of 0x4141. Reading stops at the entry's end, although
    // five strings were announced and no terminator was found.
    EXPECT_EQ(log[0].insertion, std::u16string(2, u'\x4141'));
}

TEST_F(ServicesTest, DebugOutputIsCaptured)
{
    DbgPrint("****CallUSBDI TimeOut\n");
    DbgPrint("unit %d\n", 3);
    EXPECT_EQ(ntos::DebugOutput(), "****CallUSBDI TimeOut\nunit 3\n");
    ntos::ClearDebugOutput();
    EXPECT_EQ(ntos::DebugOutput(), "");
}

// DbgPrint takes its arguments in the platform's convention: the first ones come in registers,
// the rest on the stack, floating point ones in both; every kind lands where the format says.
TEST_F(ServicesTest, DebugOutputFormatsArgumentsPastTheRegisterOnes)
{
    // The format string takes the first of the four register slots in the x64 convention, so the
    // first three values come in registers and the rest, from 'c' on, from the stack.
    DbgPrint("%d %s %x %c %lld %.2f %u %p %d|%s\n", -1, "two", 0x33u, 'c', 1234567890123ll, 2.5, 7u,
             reinterpret_cast<void*>(0x88), 9, "ten");
    // The same split with floating point values alone: three in registers, two on the stack.
    DbgPrint("%.1f %.1f %.1f %.1f %.1f\n", 1.5, 2.5, 3.5, 4.5, 5.5);
    EXPECT_EQ(ntos::DebugOutput(), "-1 two 33 c 1234567890123 2.50 7 0x88 9|ten\n1.5 2.5 3.5 4.5 5.5\n");
}

// A long run keeps flat memory: the debug output keeps its newest text, cut at a line's start,
// and the event log its newest entries.
TEST_F(ServicesTest, DebugOutputAndEventLogKeepTheirNewestPart)
{
    const std::string line(99, 'x');
    // Each line is 99 characters and a newline, 100 bytes in all. Ten lines beyond the limit make
    // sure that the output has been cut at least once.
    const size_t lines = ntos::kDebugOutputKept / 100 + 10;
    for (size_t i = 0; i < lines; ++i) DbgPrint("%s\n", line.c_str());
    DbgPrint("last\n");
    const std::string output = ntos::DebugOutput();
    EXPECT_LE(output.size(), ntos::kDebugOutputKept);
    // A cut may drop about half of the text, plus up to one 100-byte line to reach the next line's
    // start.
    EXPECT_GE(output.size(), ntos::kDebugOutputKept / 2 - 100);
    EXPECT_EQ(output.substr(0, 100), line + "\n") << "cut at the start of a line";
    EXPECT_EQ(output.substr(output.size() - 5), "last\n");

    // Three entries too many: numbers 0, 1 and 2 are pushed out, so the log runs from 3 to
    // kEventLogEntriesKept + 2.
    for (size_t i = 0; i < ntos::kEventLogEntriesKept + 3; ++i) {
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(fdo, sizeof(IO_ERROR_LOG_PACKET)));
        ASSERT_NE(packet, nullptr);
        packet->ErrorCode = static_cast<NTSTATUS>(0xC0100002u);
        packet->UniqueErrorValue = static_cast<ULONG>(i);
        IoWriteErrorLogEntry(packet);
    }
    const std::vector<ntos::EventLogEntry> log = ntos::EventLog();
    ASSERT_EQ(log.size(), ntos::kEventLogEntriesKept);
    EXPECT_EQ(log.front().uniqueErrorValue, 3u);
    EXPECT_EQ(log.back().uniqueErrorValue, ntos::kEventLogEntriesKept + 2);
}

}  // namespace
