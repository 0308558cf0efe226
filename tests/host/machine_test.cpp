// The machine: loading and unloading a driver, the registry values a user sets, the event log
// with the texts of a driver's message table, and the common case in one object.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "ntos/machine.h"
#include "sim/terminal.h"

namespace {

using namespace host_test;

// Checks the simulated machine from the outside: a test loads a driver, mostly the recording probe
// wrapped by ProbeImage, and compares the host's answers with what the probe left in
// probe::record. That record and probe::config are shared by the whole process, so tests that
// build their own Machine around the probe call probe::Reset first, while the HostTest ones use
// the fixture's machine and driver. Event tests write packets through LogEntry and read them back
// as LoggedEvent, with the text looked up when the log is read. The last tests use TallixReader,
// which bundles machine, driver, terminal and reader.
tallix_host::DriverImage ProbeImage(tallix_host::MessageTable messages = {})
{
    return {.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry, .messages = std::move(messages)};
}

TEST(Loading, DriverEntryGetsTheDriversRegistryPath)
{
    probe::Reset();
    Machine machine;
    // Starts as STATUS_PENDING so that a LoadDriver that forgot to write the status could not pass
    // for a success.
    NTSTATUS status = STATUS_PENDING;
    tallix_host::Driver* driver = machine.LoadDriver(ProbeImage(), &status);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(driver->EntryStatus(), STATUS_SUCCESS);
    // The key's last part is the last part of the driver's name: \Driver\Probe gives
    // Services\Probe.
    EXPECT_EQ(driver->RegistryPath(), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Probe");
    EXPECT_EQ(probe::record.registryPath, driver->RegistryPath());
    EXPECT_EQ(driver->Object()->DriverExtension->AddDevice != nullptr, true);
    EXPECT_EQ(machine.Drivers(), std::vector<tallix_host::Driver*>{driver});
}

TEST(Loading, AFailingDriverEntryLeavesNoDriver)
{
    probe::Reset();
    probe::config.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    Machine machine;
    NTSTATUS status = STATUS_PENDING;
    // A failed entry shows in three places that must agree: the null pointer, the entry's own code
    // in status, and the empty driver list.
    EXPECT_EQ(machine.LoadDriver(ProbeImage(), &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(machine.Drivers().empty());
    // Without any driver a terminal only arrives.
    Terminal* terminal = machine.Plug(sim::Terminal::Create());
    EXPECT_EQ(terminal->State(), PnpState::Arrived);
}

TEST(Loading, TheDefaultEntryIsTheTallixDriver)
{
    Machine machine;
    NTSTATUS status = STATUS_PENDING;
    tallix_host::Driver* driver = machine.LoadDriver({}, &status);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(driver->Name(), u"\\Driver\\Tallix");
    // Without this check two null pointers would compare equal below and prove nothing about which
    // entry ran.
    EXPECT_NE(tallix_host::TallixDriverEntry(), nullptr);
    EXPECT_EQ(driver->Object()->DriverInit, tallix_host::TallixDriverEntry());
}

TEST_F(HostTest, AnUnloadWaitsUntilEveryDeviceLeft)
{
    Terminal* terminal = PlugTerminal();
    // The refusal comes before the driver's own unload routine is called, which is why the probe
    // still counts no unloads.
    EXPECT_EQ(driver->Unload(), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(driver->Loaded());
    EXPECT_EQ(probe::record.unloads, 0u);
    // No handle is open, so the removal completes inside Unplug and the driver's terminal list is
    // already empty on the next line.
    ASSERT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    EXPECT_TRUE(driver->Terminals().empty());
    EXPECT_EQ(driver->Unload(), STATUS_SUCCESS);
    EXPECT_EQ(probe::record.unloads, 1u);
    EXPECT_FALSE(driver->Loaded());
    EXPECT_EQ(driver->Object(), nullptr);
    // The Driver object outlives its unload and can still be asked. The code differs from the
    // first refusal: STATUS_DEVICE_BUSY means devices remain, this one that nothing is loaded.
    EXPECT_EQ(driver->Unload(), STATUS_INVALID_DEVICE_STATE);
    // Counted after the unload, because a driver may rightly keep pool blocks until its unload
    // routine has run.
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 0u);
    // A terminal plugged now finds no driver.
    EXPECT_EQ(PlugTerminal()->State(), PnpState::Arrived);
}

struct SingleNameCase {
    const char* name;
    bool set;
    // Used only when set is true; the switched-off case never passes it on.
    std::u16string value;
    bool on;
};

class SingleName : public ::testing::TestWithParam<SingleNameCase> {};

TEST_P(SingleName, IsWhatTheDriverReadsAtItsEntry)
{
    const SingleNameCase& test = GetParam();
    probe::Reset();
    Machine machine;
    // Every case switches the value on first, so that the off case has something to take away.
    machine.SetSingleName(true);
    if (!test.set) machine.SetSingleName(false);  // switched off again: the key is gone
    if (test.set) machine.SetSingleName(true, test.value);
    // Loading comes last because the probe reads the setting in its entry; a later change would
    // not show in the record.
    machine.LoadDriver(ProbeImage());
    EXPECT_EQ(probe::record.singleName, test.on);
}

// AnyText shows that the wording does not matter: "yes" switches the setting on just as "1" does.
INSTANTIATE_TEST_SUITE_P(Values, SingleName,
                         ::testing::Values(SingleNameCase{"On", true, u"1", true},
                                           SingleNameCase{"OffAfterOn", false, u"", false},
                                           SingleNameCase{"AnyText", true, u"yes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, DriverKeyValuesOfAnyTypeAreSetBeforeTheTerminalIsAdded)
{
    // The terminal must stop at Arrived, since the probe reads the driver key during AddDevice and
    // the values have to be there by then.
    Terminal* terminal = PlugTerminal({.addAndStart = false});
    terminal->SetDriverKeyString(u"VendorName", u"Expanded", REG_EXPAND_SZ);
    // Raw bytes in little-endian order: {1, 0, 0, 0} is the DWORD 1.
    terminal->SetDriverKeyValue(u"IfdType", REG_DWORD, std::vector<uint8_t>{1, 0, 0, 0});
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(probe::record.vendorNames, std::vector<std::u16string>{u"Expanded"});
    // Removed and added again without the value: the probe reads nothing.
    terminal->DeleteDriverKeyValue(u"VendorName");
    ASSERT_EQ(terminal->Eject(), STATUS_SUCCESS);
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    // The record gains one name for each AddDevice, and a missing value is recorded as an empty
    // string instead of being left out.
    EXPECT_EQ(probe::record.vendorNames, (std::vector<std::u16string>{u"Expanded", u""}));
}

// ---------------------------------------------------------------------------------------------
// The event log

const tallix_host::MessageTable kMessages = {
    {0xC0100003u, "An internal i/o buffer is too small.\r\n"},
    {0xC0040005u, "The maximum number of devices has already been created. \r\nA new device cannot be created.\r\n"},
    {0x40040006u, "Reader %1 says %2 (%3); 100%% sure.\r\n"},
};

// Writes one packet as a driver would. The insertions are strings laid back to back, each with its
// own terminator, because the terminators are what is counted.
void LogEntry(PVOID source, NTSTATUS code, std::u16string_view insertions)
{
    const size_t stringBytes = insertions.size() * sizeof(char16_t);
    // The size is passed as a UCHAR, so the packet and its strings together must fit in 255 bytes.
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(source, static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET) + stringBytes)));
    // A failed assertion leaves only this helper; the calling test goes on and notices the missing
    // entry by the size of the log.
    ASSERT_NE(entry, nullptr);
    // Clears the fields not set below; without insertions NumberOfStrings and StringOffset stay 0.
    std::memset(entry, 0, sizeof(IO_ERROR_LOG_PACKET) + stringBytes);
    entry->ErrorCode = code;
    if (!insertions.empty()) {
        entry->NumberOfStrings = static_cast<USHORT>(std::count(insertions.begin(), insertions.end(), u'\0'));
        // The offset counts bytes from the start of the packet and must match the place the
        // strings are copied to.
        entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        std::memcpy(reinterpret_cast<char*>(entry) + sizeof(IO_ERROR_LOG_PACKET), insertions.data(), stringBytes);
    }
    // The write takes the packet over, so it is neither freed nor touched afterwards.
    IoWriteErrorLogEntry(entry);
}

TEST(EventLog, EachEntryShowsItsDriversTextOrTheCodeAlone)
{
    probe::Reset();
    Machine machine;
    tallix_host::Driver* driver = machine.LoadDriver(ProbeImage(kMessages));
    PDRIVER_OBJECT object = driver->Object();
    LogEntry(object, static_cast<NTSTATUS>(0xC0100003u), {});
    LogEntry(object, static_cast<NTSTATUS>(0xC0100002u), {});
    LogEntry(object, static_cast<NTSTATUS>(0xC0040005u), {});
    // The length is given because a view made from the pointer alone would end at the first
    // terminator.
    LogEntry(object, static_cast<NTSTATUS>(0x40040006u), std::u16string_view(u"ready\0unit 3\0", 14));
    const std::vector<tallix_host::LoggedEvent> log = machine.EventLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(tallix_host::FormatEvent(log[0]), "0xC0100003  An internal i/o buffer is too small.");
    EXPECT_EQ(tallix_host::FormatEvent(log[1]), "0xC0100002");
    EXPECT_FALSE(log[1].text.has_value());
    // The line break at the end is dropped and the one inside becomes a plain \n; the space before
    // it stays.
    EXPECT_EQ(*log[2].text, "The maximum number of devices has already been created. \nA new device cannot be created.");
    // %1 is the name of the event's source, so the packet's own strings begin at %2: "ready", then
    // "unit 3" for %3. The doubled %% comes out as one.
    EXPECT_EQ(*log[3].text, "Reader Probe says ready (unit 3); 100% sure.");
    EXPECT_EQ(log[0].driverName, u"\\Driver\\Probe");
    EXPECT_EQ(log[0].sourceName, u"Probe");

    // A table given later, and one that outlives the driver, are read when the log is shown.
    driver->SetMessages({{0xC0100002u, "The reader did not start.\r\n"}});
    // The new table replaces the old one whole: entry 1 gains a text and entry 0 loses the one it
    // had.
    EXPECT_EQ(*machine.EventLog()[1].text, "The reader did not start.");
    EXPECT_FALSE(machine.EventLog()[0].text.has_value());
    ASSERT_EQ(driver->Unload(), STATUS_SUCCESS);
    EXPECT_EQ(*machine.EventLog()[1].text, "The reader did not start.");
    machine.ClearEventLog();
    EXPECT_TRUE(machine.EventLog().empty());
}

TEST_F(HostTest, EventsOfADevicesDriverAreShownWithItsTable)
{
    driver->SetMessages({{static_cast<ULONG>(probe::kStartFailedEvent), "Start failed on %1: %2.\r\n"}});
    // Armed before the plug, because PlugTerminal itself sends the start that has to fail.
    ntos::ArmFault({.point = ntos::FaultPoint::LowerPnp, .minor = IRP_MN_START_DEVICE});
    PlugTerminal();
    const std::vector<tallix_host::LoggedEvent> log = machine.EventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(tallix_host::FormatEvent(log[0]), "0xC0100002  Start failed on Probe: probe.");
    EXPECT_GE(log[0].time, 0);
}

// ---------------------------------------------------------------------------------------------
// The common case

TEST(TallixReader, PlugsAStartedTerminalWithACardAndOpensItsReader)
{
    probe::Reset();
    tallix_host::TallixReader rig({.card = "t0-hist-14", .driver = ProbeImage(), .vendorName = u"Vorn"});
    ASSERT_EQ(rig.Status(), STATUS_SUCCESS);
    EXPECT_EQ(rig.GetTerminal()->State(), PnpState::Started);
    EXPECT_TRUE(rig.Simulator().CardPresent());
    EXPECT_TRUE(rig.Reader().IsOpen());
    // The probe's echo hands the input back, so equal bytes prove the way through the open reader
    // in both directions.
    EXPECT_EQ(rig.Reader().Control(probe::kEcho, Bytes("ok"), 2).output, Bytes("ok"));
    EXPECT_EQ(probe::record.vendorNames, std::vector<std::u16string>{u"Vorn"});
    EXPECT_EQ(rig.GetMachine().Readers().size(), 1u);
}

TEST(TallixReader, TellsTheFirstStepThatFailed)
{
    probe::Reset();
    {
        tallix_host::TallixReader rig({.card = "no-such-card", .driver = ProbeImage()});
        EXPECT_EQ(rig.Status(), STATUS_INVALID_PARAMETER);
    }
    {
        // beforePlug runs when the machine exists but the terminal has not arrived, which is the
        // moment to arm a fault for its start.
        tallix_host::TallixReader rig({.card = "", .driver = ProbeImage(), .beforePlug = [](Machine&) {
            ntos::ArmFault({.point = ntos::FaultPoint::LowerPnp, .minor = IRP_MN_START_DEVICE, .status = STATUS_IO_DEVICE_ERROR});
        }});
        EXPECT_EQ(rig.Status(), STATUS_IO_DEVICE_ERROR);
        EXPECT_FALSE(rig.Reader().IsOpen());
    }
    {
        // A closed reader is no failure by itself: with open switched off the status stays
        // STATUS_SUCCESS.
        tallix_host::TallixReader rig({.card = "", .driver = ProbeImage(), .open = false});
        EXPECT_EQ(rig.Status(), STATUS_SUCCESS);
        EXPECT_FALSE(rig.Reader().IsOpen());
        EXPECT_FALSE(rig.Simulator().CardPresent());
    }
}

}  // namespace
