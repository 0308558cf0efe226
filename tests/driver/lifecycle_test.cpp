// Device lifecycle on the host machine: the reader's description and records as the addition
// leaves them, the unit slots, the vendor strings of the driver key with and without single-name
// mode, every way an addition can fail, and the teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver_rig.h"

namespace {

using namespace driver_test;

// Counts the device objects the driver still owns by walking its list through NextDevice. A driver
// without devices has a null head and gives 0, so a device object left behind by a failed addition
// shows as one too many.
size_t DevicesOf(tallix_host::Driver* driver)
{
    size_t count = 0;
    for (PDEVICE_OBJECT device = driver->Object()->DeviceObject; device != nullptr; device = device->NextDevice) ++count;
    return count;
}

// Adds up the slot bytes instead of counting the nonzero ones. The sum is the number of readers
// because a taken slot holds exactly 1, which the sixteen-reader test checks byte by byte.
size_t SlotsTaken(Machine& machine)
{
    size_t taken = 0;
    for (UCHAR slot : UnitSlots(machine)) taken += slot;
    return taken;
}

// The length is passed in, because zero bytes inside the buffer must survive the comparison.
// Building the string from the pointer alone would stop at the first zero and hide the terminating
// zero that the default names count in their length.
std::string Text(const UCHAR* buffer, size_t length) { return std::string(reinterpret_cast<const char*>(buffer), length); }

// The terminal is only added here, so each value checked below comes from the addition and none
// from the start. Fields that the start fills in are expected to be null or zero.
TEST(ReaderDescription, IsWrittenAtAdditionBeforeAnyStart)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    Terminal* terminal = machine.Plug(SimTerminal(), AddOnly());
    ASSERT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(terminal->State(), PnpState::Added);

    PDEVICE_OBJECT device = terminal->FunctionDevice();
    DEVICE_EXTENSION* extension = ExtensionOf(terminal);
    SMARTCARD_EXTENSION* smartcard = SmartcardOf(terminal);
    EXPECT_EQ(device->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_SMARTCARD));
    // DO_DEVICE_INITIALIZING is in the mask but not in the expected value, so the check also
    // demands that the addition has cleared it. While that flag is set the system refuses to open
    // the device. Flags outside the mask are not looked at.
    EXPECT_EQ(device->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_EXCLUSIVE | DO_DEVICE_INITIALIZING),
              static_cast<ULONG>(DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_EXCLUSIVE));
    EXPECT_EQ(extension->DeviceObject, device);
    EXPECT_EQ(extension->PhysicalDeviceObject, terminal->Pdo());
    // Nothing sits between the driver and the bus here, so the device it attached to is the
    // physical device object itself.
    EXPECT_EQ(extension->AttachedDeviceObject, terminal->Pdo());
    EXPECT_EQ(extension->IoCount, 0);
    EXPECT_FALSE(Signalled(extension->PollStop));
    EXPECT_FALSE(Signalled(extension->ReaderStarted));
    // ReaderClosed is signalled from the beginning because nobody has the reader open. An open
    // clears it and the close sets it again.
    EXPECT_TRUE(Signalled(extension->ReaderClosed));
    EXPECT_EQ(extension->InterfaceInformation, nullptr);
    // Registering the interface and enabling it are two steps. After the addition the name already
    // exists and can be listed, but the interface cannot be used to reach the reader yet.
    ASSERT_NE(extension->InterfaceName.Buffer, nullptr);
    EXPECT_FALSE(ReaderIsEnabled(terminal)) << "the interface waits for the start";
    EXPECT_EQ(terminal->InterfaceNames(false).size(), 1u);

    EXPECT_EQ(smartcard->Version, 0x150u);
    // The default name has 17 characters, and the length of 18 includes its terminating zero. The
    // expected string is built with the same count so that it takes in the zero of the literal.
    // Names from the driver key are counted without a zero.
    EXPECT_EQ(smartcard->VendorAttr.VendorName.Length, 18);
    EXPECT_EQ(Text(smartcard->VendorAttr.VendorName.Buffer, 18), std::string("Vorn Technologies", 18));
    EXPECT_EQ(smartcard->VendorAttr.IfdType.Length, 18);
    EXPECT_EQ(Text(smartcard->VendorAttr.IfdType.Buffer, 18), std::string("Tallix USB Device", 18));
    EXPECT_EQ(smartcard->VendorAttr.UnitNo, 0u);
    EXPECT_EQ(smartcard->VendorAttr.IfdVersion.BuildNumber, 0);
    EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMajor, 0) << "the version reads 0 until the first start";
    EXPECT_EQ(smartcard->VendorAttr.IfdVersion.VersionMinor, 0);
    EXPECT_EQ(smartcard->VendorAttr.IfdSerialNo.Length, 0);

    const SCARD_READER_CAPABILITIES& capabilities = smartcard->ReaderCapabilities;
    EXPECT_EQ(capabilities.SupportedProtocols, static_cast<ULONG>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_EQ(capabilities.ReaderType, static_cast<ULONG>(SCARD_READER_TYPE_USB));
    EXPECT_EQ(capabilities.MechProperties, 0u);
    EXPECT_EQ(capabilities.Channel, 0u);
    EXPECT_EQ(capabilities.CLKFrequency.Default, 3580u);
    EXPECT_EQ(capabilities.CLKFrequency.Max, 3580u);
    EXPECT_EQ(capabilities.DataRate.Default, 9600u);
    EXPECT_EQ(capabilities.DataRate.Max, 115200u);
    ASSERT_EQ(capabilities.DataRatesSupported.Entries, 5);
    // This is the address of the table inside the loaded driver. Comparing pointers shows that the
    // reader refers to that table and holds no copy, so the table has to stay in place as long as
    // a reader exists.
    const ULONG* dataRates = DRIVER_VARIABLE(SymbolsOf(machine), DrvDataRates);
    ASSERT_NE(dataRates, nullptr);
    EXPECT_EQ(capabilities.DataRatesSupported.List, dataRates) << "every reader points to the one list";
    EXPECT_EQ(std::vector<ULONG>(dataRates, dataRates + 5), (std::vector<ULONG>{9600, 19200, 38400, 55800, 115200}));
    EXPECT_EQ(capabilities.MaxIFSD, 252u);
    EXPECT_EQ(smartcard->SmartcardRequest.BufferSize, 288u);
    EXPECT_EQ(smartcard->SmartcardReply.BufferSize, 288u);

    // Both directions are checked: the five named slots must be filled and all the others must be
    // null. Giving the driver another callback therefore means adding its slot here.
    for (int slot = 0; slot < RDF_MAX_SLOTS; ++slot) {
        const bool filled = slot == RDF_CARD_POWER || slot == RDF_TRANSMIT || slot == RDF_CARD_TRACKING ||
                            slot == RDF_SET_PROTOCOL || slot == RDF_IOCTL_VENDOR;
        EXPECT_EQ(smartcard->ReaderFunction[slot] != nullptr, filled) << "slot " << slot;
    }
    ASSERT_NE(smartcard->OsData, nullptr);
    EXPECT_EQ(smartcard->OsData->DeviceObject, device);
    // The records point at each other: the library's extension leads to the reader's record, and
    // that leads back. Callbacks given only one of them can reach the other.
    READER_EXTENSION* reader = smartcard->ReaderExtension;
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->SmartcardExtension, smartcard);
    EXPECT_EQ(reader->PowerState, RDR_POWER_STATE_WORKING);
    EXPECT_EQ(reader->ReaderDevice, nullptr) << "set by the start";
    EXPECT_EQ(reader->PollThreadHandle, nullptr);
}

TEST(UnitSlots, SixteenReadersAtOnceAndTheSeventeenthRefusedWithoutALogEntry)
{
    Machine machine;
    tallix_host::Driver* driver = machine.LoadDriver(TallixImage());
    std::vector<Terminal*> terminals;
    // All readers stay plugged in during the loop, so no slot comes free and the units are handed
    // out in order from 0 to 15. UnitNo and Channel must both carry that number.
    for (ULONG unit = 0; unit < 16; ++unit) {
        terminals.push_back(machine.Plug(SimTerminal()));
        ASSERT_EQ(terminals.back()->State(), PnpState::Started) << "reader " << unit;
        EXPECT_EQ(SmartcardOf(terminals.back())->VendorAttr.UnitNo, unit);
        EXPECT_EQ(SmartcardOf(terminals.back())->ReaderCapabilities.Channel, unit);
    }
    // All sixteen slots are asserted to be taken before the refusal. The comparison with this copy
    // afterwards then shows that the refused reader neither cleared nor overwrote another reader's
    // slot.
    const std::vector<UCHAR> slotsBefore = UnitSlots(machine);
    ASSERT_EQ(slotsBefore, std::vector<UCHAR>(16, 1));
    machine.ClearEventLog();
    Terminal* seventeenth = machine.Plug(SimTerminal());
    EXPECT_EQ(seventeenth->State(), PnpState::AddFailed);
    EXPECT_EQ(seventeenth->FunctionDevice(), nullptr);
    // The refused addition must be the last record in the log, which also shows that no start was
    // tried after it.
    const std::vector<tallix_host::PnpRecord> log = machine.PnpLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().what, "AddDevice");
    EXPECT_EQ(log.back().status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(machine.EventLog().empty());
    EXPECT_EQ(UnitSlots(machine), slotsBefore);
    EXPECT_EQ(DevicesOf(driver), 16u);
}

TEST(UnitSlots, TheLowestFreeUnitIsReused)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    Terminal* first = machine.Plug(SimTerminal());
    Terminal* second = machine.Plug(SimTerminal());
    Terminal* third = machine.Plug(SimTerminal());
    EXPECT_EQ(SmartcardOf(third)->VendorAttr.UnitNo, 2u);
    // Ejecting the middle reader leaves units 0 and 2 taken with a gap at 1. The next reader must
    // get 1, where a driver that merely counted upwards would give it 3. The first reader keeps
    // its number throughout.
    ASSERT_EQ(second->Eject(), STATUS_SUCCESS);
    EXPECT_EQ(UnitSlots(machine).at(1), 0);

    Terminal* fourth = machine.Plug(SimTerminal());
    ASSERT_EQ(fourth->State(), PnpState::Started);
    EXPECT_EQ(SmartcardOf(fourth)->VendorAttr.UnitNo, 1u);
    EXPECT_EQ(SmartcardOf(fourth)->ReaderCapabilities.Channel, 1u);
    EXPECT_EQ(SmartcardOf(first)->VendorAttr.UnitNo, 0u);
    EXPECT_EQ(SlotsTaken(machine), 3u);
}

// Each way the addition fails, as the fault plan makes it fail: its status, what is logged, and
// that nothing of the reader is left (no device, no slot, no block of the driver, the library or
// the strings).
struct AdditionFailure {
    // Becomes the last part of the test's name through the generator below, so it may hold only
    // letters and digits and must be unique in the table.
    const char* name;
    ntos::FaultRule fault;
    bool namedInRegistry;  // the driver key holds both vendor strings (a link is asked for)
    // What AddDevice returns, which need not be the status the fault injects. The attach fault
    // carries STATUS_INSUFFICIENT_RESOURCES, for example, but the addition reports
    // STATUS_UNSUCCESSFUL.
    NTSTATUS expected;
    bool logged;           // 0xC0100003 against the driver object
};

// Builds a rule that strikes the nth matching call after it is armed. A tag of 0 matches pool
// allocations of every tag. The rule strikes once unless the caller sets persistent on the result.
ntos::FaultRule Fault(ntos::FaultPoint point, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES, ULONG tag = 0,
                      uint64_t nth = 1)
{
    ntos::FaultRule rule;
    rule.point = point;
    rule.status = status;
    rule.tag = tag;
    rule.nth = nth;
    return rule;
}

// The pool rows pass STATUS_SUCCESS because an allocation reports failure by a null pointer and
// has no status to inject. The expected status is then the driver's own choice.
const AdditionFailure kAdditionFailures[] = {
    {"DeviceObject", Fault(ntos::FaultPoint::IoCreateDevice, STATUS_INSUFFICIENT_RESOURCES), false,
     STATUS_INSUFFICIENT_RESOURCES, true},
    {"ReaderRecord", Fault(ntos::FaultPoint::PoolAllocation, STATUS_SUCCESS, SCS4_POOL_TAG), false,
     STATUS_INSUFFICIENT_RESOURCES, true},
    {"SmartcardLibrary", Fault(ntos::FaultPoint::SmartcardInitialize, STATUS_NO_MEMORY), false, STATUS_NO_MEMORY, true},
    {"Attach", Fault(ntos::FaultPoint::IoAttachDeviceToDeviceStack), false, STATUS_UNSUCCESSFUL, false},
    {"InterfaceRegistration", Fault(ntos::FaultPoint::IoRegisterDeviceInterface, STATUS_OBJECT_NAME_INVALID), false,
     STATUS_OBJECT_NAME_INVALID, false},
    // The library takes four blocks at its initialisation; the fifth is the link name.
    {"LinkName", Fault(ntos::FaultPoint::PoolAllocation, STATUS_SUCCESS, SMCLIB_POOL_TAG, 5), true,
     STATUS_INSUFFICIENT_RESOURCES, false},
};

class AdditionFails : public testing::TestWithParam<AdditionFailure> {};

TEST_P(AdditionFails, LeavesNothingOfTheReader)
{
    const AdditionFailure& c = GetParam();
    Machine machine;
    tallix_host::Driver* driver = machine.LoadDriver(TallixImage());
    Terminal* kept = machine.Plug(SimTerminal());  // unit 0 stays taken throughout
    ASSERT_EQ(kept->State(), PnpState::Started);
    machine.ClearEventLog();
    // The kept reader holds blocks of its own, so the counts are taken after its start and
    // compared with themselves later. Comparing with zero would fail even for a perfect rollback.
    const size_t scs4 = ntos::PoolBlocksOutstanding(kScs4);
    const size_t smclib = ntos::PoolBlocksOutstanding(kSmclib);
    const size_t strings = ntos::PoolBlocksOutstanding(kStrings);

    tallix_host::PlugOptions options = AddOnly();
    // Without both strings the driver asks for no link, the fifth allocation with the library's
    // tag would not be the link name, and the LinkName row would test nothing.
    if (c.namedInRegistry) {
        options.vendorName = u"Vorn";
        options.ifdType = u"Tallix";
    }
    Terminal* terminal = machine.Plug(SimTerminal(), options);
    // Armed only after the kept reader has started and the new terminal is plugged in, so the rule
    // counts calls of this addition alone. It is cleared right after the call, or a rule that had
    // not fired could strike the second addition below.
    ntos::ArmFault(c.fault);
    EXPECT_EQ(terminal->AddDevice(), c.expected);
    ntos::ClearFaults();

    EXPECT_EQ(terminal->FunctionDevice(), nullptr);
    EXPECT_EQ(DevicesOf(driver), 1u);
    EXPECT_EQ(UnitSlots(machine).at(0), 1);
    EXPECT_EQ(SlotsTaken(machine), 1u) << "the slot taken for the failed reader is free again";
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), scs4);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kSmclib), smclib);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kStrings), strings);
    EXPECT_EQ(machine.Readers(true).size(), 1u) << "only the kept reader is reachable";
    const std::vector<tallix_host::LoggedEvent> events = machine.EventLog();
    if (c.logged) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, DRV_EVENT_CREATE_FAILED);
        EXPECT_EQ(events[0].driverName, driver->Name());
        EXPECT_EQ(events[0].insertion, u"");
        // The dump data is a single zero, so the entry tells that a creation failed but not which
        // step did. The three logged causes give the same record and the same text.
        EXPECT_EQ(events[0].dumpData, std::vector<ULONG>{0});
        EXPECT_EQ(tallix_host::FormatEvent(events[0]), "0xC0100003  An internal i/o buffer is too small.");
    } else {
        EXPECT_TRUE(events.empty());
    }

    // The terminal can be added again once the cause is gone.
    EXPECT_EQ(terminal->AddDevice(), STATUS_SUCCESS);
    // The second attempt gets unit 1 again, next to the kept reader's unit 0. A slot lost in the
    // failed attempt would push it to 2.
    EXPECT_EQ(SmartcardOf(terminal)->VendorAttr.UnitNo, 1u);
}

// The instances run under the suite name Faults/AdditionFails. The plain test below, which shares
// the bare name, is a suite of its own and does not use the parameterised fixture.
INSTANTIATE_TEST_SUITE_P(Faults, AdditionFails, testing::ValuesIn(kAdditionFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Every pool allocation an addition makes, failed in turn (once, then from there on): a failed
// addition leaves no block of any tag; the one without a failure succeeds.
TEST(AdditionFails, UnderEveryPoolFailureInTurn)
{
    // The two rounds reach different paths. With a single failure at the third allocation the
    // fourth succeeds again, so the driver may go on after the failure. With a persistent one each
    // later allocation fails too, including those made while it backs out.
    for (const bool persistent : {false, true}) {
        bool completed = false;
        // The number of allocations is not written down anywhere. If an addition makes n of them,
        // the rule for n + 1 never fires, the addition succeeds and the loop ends. The limit of 40
        // only keeps the loop finite.
        for (uint64_t nth = 1; nth <= 40 && !completed; ++nth) {
            SCOPED_TRACE("allocation " + std::to_string(nth) + (persistent ? " and every later one" : ""));
            Machine machine;
            machine.LoadDriver(TallixImage());
            tallix_host::PlugOptions options = AddOnly();
            options.vendorName = u"Vorn";
            options.ifdType = u"Tallix";
            Terminal* terminal = machine.Plug(SimTerminal(), options);
            // Taken after the driver has loaded and the terminal is plugged in, so only blocks of
            // the addition can make a difference. Each round has a fresh machine and nothing
            // carries over from the one before.
            const size_t blocks = ntos::PoolBlocksOutstandingAll();
            const uint64_t fired = ntos::FaultsFired();
            ntos::FaultRule rule = Fault(ntos::FaultPoint::PoolAllocation, STATUS_SUCCESS, 0, nth);
            rule.persistent = persistent;
            ntos::ArmFault(rule);
            const NTSTATUS status = terminal->AddDevice();
            // The counter keeps running across rounds, so only its change tells whether this rule
            // struck. The status alone cannot tell, because an addition may succeed in spite of a
            // failed allocation.
            const bool failed = ntos::FaultsFired() != fired;
            ntos::ClearFaults();
            if (!failed) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                completed = true;
                continue;
            }
            if (NT_SUCCESS(status)) {
                // Only the vendor strings' own blocks may fail without failing the addition:
                // the defaults stay and no link is made.
                EXPECT_EQ(SmartcardOf(terminal)->VendorAttr.VendorName.Length, 18);
                EXPECT_TRUE(terminal->LinkNames().empty());
                continue;
            }
            EXPECT_EQ(terminal->FunctionDevice(), nullptr);
            // No other reader is plugged in during this test, so the expected number of slots is
            // 0, not 1 as in the test above.
            EXPECT_EQ(SlotsTaken(machine), 0u);
            EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), blocks) << "a failed addition kept a pool block";
        }
        // Fails when all 40 rounds met a fault, which means that an addition now makes 40 or more
        // allocations. The limit of the loop then has to be raised, or the later ones go untested.
        EXPECT_TRUE(completed);
    }
}

// The vendor strings of the driver key: both or neither, each 1 to 32 bytes, and a link name
// only for named readers with single-name mode off.
struct VendorStringCase {
    const char* name;
    // No value means that the driver key lacks the entry. An empty string means that the entry
    // exists with length 0. Both lead to the defaults, but the driver meets them in different
    // ways.
    std::optional<std::u16string> vendorName;
    std::optional<std::u16string> ifdType;
    bool singleName;
    // True when the reader's attributes show both strings of the key, false when both defaults
    // stay. No row expects one of each.
    bool taken;
    bool linked;
};

// 26 letters and 6 digits make 32 characters, each one byte in the reader's buffer: the longest
// string that is taken. The next constant is one byte over the limit.
const std::u16string k32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const std::u16string k33 = k32 + u"6";

// The row with both strings in single-name mode shows that the mode suppresses only the link and
// not the strings. The rows with 33 bytes put the bad string once first and once second, so a good
// string before a bad one must not be kept either.
const VendorStringCase kVendorStrings[] = {
    {"BothTakenAndLinked", u"Vorn", u"Tallix X1", false, true, true},
    {"BothTakenSingleNameNoLink", u"Vorn", u"Tallix X1", true, true, false},
    {"ThirtyTwoBytesTaken", k32, u"Tallix X1", false, true, true},
    {"ThirtyThreeBytesRefusedAndIfdTypeNotTaken", k33, u"Tallix X1", false, false, false},
    {"IfdTypeOfThirtyThreeRefused", u"Vorn", k33, false, false, false},
    {"EmptyStringRefused", u"", u"Tallix X1", false, false, false},
    {"OnlyVendorName", u"Vorn", std::nullopt, false, false, false},
    {"OnlyIfdType", std::nullopt, u"Tallix X1", false, false, false},
    {"NeitherValueNoLinkEvenWithSingleNameOff", std::nullopt, std::nullopt, false, false, false},
};

class VendorStrings : public testing::TestWithParam<VendorStringCase> {};

TEST_P(VendorStrings, TakenOnlyTogetherAndLinkedOnlyWhenNamed)
{
    const VendorStringCase& c = GetParam();
    Machine machine;
    // The mode has to be set before the driver loads, because the driver reads it once in its
    // entry routine and keeps the result for all its readers.
    machine.SetSingleName(c.singleName);
    machine.LoadDriver(TallixImage());
    tallix_host::PlugOptions options;
    options.vendorName = c.vendorName;
    options.ifdType = c.ifdType;
    Terminal* terminal = machine.Plug(SimTerminal(), options);
    ASSERT_EQ(terminal->State(), PnpState::Started);

    const VENDOR_ATTR& vendor = SmartcardOf(terminal)->VendorAttr;
    if (c.taken) {
        // Copying the range narrows each 16-bit character to one byte, which is correct only
        // because the strings in the table are plain ASCII. Both optionals may be read here since
        // each row with taken set has both strings.
        const std::string name(c.vendorName->begin(), c.vendorName->end());
        const std::string type(c.ifdType->begin(), c.ifdType->end());
        EXPECT_EQ(vendor.VendorName.Length, name.size()) << "the 8-bit length, no terminating zero counted";
        EXPECT_EQ(Text(vendor.VendorName.Buffer, vendor.VendorName.Length), name);
        EXPECT_EQ(vendor.IfdType.Length, type.size());
        EXPECT_EQ(Text(vendor.IfdType.Buffer, vendor.IfdType.Length), type);
        // With the name Vorn, 4 bytes are new and the other 14 must still be the rest of the
        // default: a space, Technologies and the terminating zero. The name of 32 bytes covers the
        // whole default, so nothing is left to compare.
        if (name.size() < 18) {
            // Bytes of the default beyond the new length stay in the buffer.
            EXPECT_EQ(Text(vendor.VendorName.Buffer + name.size(), 18 - name.size()),
                      std::string("Vorn Technologies", 18).substr(name.size()));
        }
    } else {
        EXPECT_EQ(vendor.VendorName.Length, 18);
        EXPECT_EQ(Text(vendor.VendorName.Buffer, 18), std::string("Vorn Technologies", 18));
        EXPECT_EQ(vendor.IfdType.Length, 18);
        EXPECT_EQ(Text(vendor.IfdType.Buffer, 18), std::string("Tallix USB Device", 18));
    }
    const std::vector<std::u16string> links = terminal->LinkNames();
    if (c.linked) {
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0], u"\\DosDevices\\SCReader0");
        // The length counts bytes, not characters: the 21 characters of the name make 42 bytes.
        EXPECT_EQ(ExtensionOf(terminal)->LinkName.Length, links[0].size() * sizeof(WCHAR));
        // Opening by the link's short name proves that the link has the right target and not
        // merely that it exists. The handle goes out of scope at the end of this branch, before
        // the eject.
        Handle reader = machine.Open(u"SCReader0");
        EXPECT_EQ(reader.Status(), STATUS_SUCCESS) << "the link leads to the reader";
    } else {
        EXPECT_TRUE(links.empty());
        EXPECT_EQ(ExtensionOf(terminal)->LinkName.Buffer, nullptr);
    }
    // The teardown deletes the link and frees its name with it (the machine checks the pool).
    ASSERT_EQ(terminal->Eject(), STATUS_SUCCESS);
    EXPECT_TRUE(ntos::SymbolicLinks().empty());
}

INSTANTIATE_TEST_SUITE_P(DriverKey, VendorStrings, testing::ValuesIn(kVendorStrings),
                         [](const auto& info) { return std::string(info.param.name); });

// Single-name mode is on exactly when the driver entry's query of the software key succeeds.
struct SingleNameCase {
    const char* name;
    // Prepares the registry and runs before the driver is loaded. A change made later would have
    // no effect on the mode.
    std::function<void(Machine&)> setUp;
    bool poolFailsAtEntry;
    bool singleName;
};

// The text of the value does not matter: even 0 switches the mode on. A key without the value does
// so too, since the query accepts a missing value but not a missing key. The long text has 38
// characters, does not fit the buffer and makes the query fail.
const SingleNameCase kSingleNames[] = {
    {"NoKeyOff", [](Machine&) {}, false, false},
    {"ValueOn", [](Machine& machine) { machine.SetSingleName(true); }, false, true},
    {"ValueOfAnyTextOn", [](Machine& machine) { machine.SetSingleName(true, u"0"); }, false, true},
    {"KeyWithoutTheValueOn",
     [](Machine& machine) { machine.SetRegistryString(tallix_host::kTallixSoftwareKey, u"Other", u"x"); }, false, true},
    {"ValueTooLongForTheBufferOff",
     [](Machine& machine) { machine.SetSingleName(true, u"a value longer than sixteen characters"); }, false, false},
    {"NoBufferAtEntryOff", [](Machine& machine) { machine.SetSingleName(true); }, true, false},
};

class SingleName : public testing::TestWithParam<SingleNameCase> {};

TEST_P(SingleName, IsOnExactlyWhenTheQuerySucceeds)
{
    const SingleNameCase& c = GetParam();
    Machine machine;
    c.setUp(machine);
    if (c.poolFailsAtEntry) ntos::ArmFault(Fault(ntos::FaultPoint::PoolAllocation, STATUS_SUCCESS, SCS4_POOL_TAG));
    // Starts with a status the entry is not expected to return, so the check below cannot pass
    // merely because nothing was written to it.
    NTSTATUS entry = STATUS_PENDING;
    ASSERT_NE(machine.LoadDriver(TallixImage(), &entry), nullptr);
    ntos::ClearFaults();
    EXPECT_EQ(entry, STATUS_SUCCESS) << "the driver loads in every case";
    EXPECT_EQ(DRIVER_VALUE(SymbolsOf(machine), DrvSingleName), c.singleName ? 1 : 0);
    // No reader has been added yet, so the count can be compared with zero. The query's buffer is
    // the only block of this tag that the entry could have left.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u) << "the query's buffer is given back";

    tallix_host::PlugOptions options;
    options.vendorName = u"Vorn";
    options.ifdType = u"Tallix";
    Terminal* terminal = machine.Plug(SimTerminal(), options);
    // Both vendor strings are given in each case, so single-name mode is the only reason left for
    // a missing link.
    EXPECT_EQ(terminal->LinkNames().empty(), c.singleName);
}

INSTANTIATE_TEST_SUITE_P(SoftwareKey, SingleName, testing::ValuesIn(kSingleNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Teardown, OfANullDeviceObjectDoesNothing)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    // Calls the driver's own routine directly, since the system would not send a removal without a
    // device. It must return before it reads anything through the pointer and must leave the slots
    // as they are.
    DRIVER_ROUTINE(SymbolsOf(machine), DrvRemoveDevice)(nullptr);
    EXPECT_EQ(SlotsTaken(machine), 0u);
}

// A tracking request that a driver above sent (no open, so no cleanup cancels it) still waits
// when the reader leaves: the teardown completes it with success, exactly once.
TEST(Teardown, CompletesAWaitingTrackingRequestOnce)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    Terminal* terminal = machine.Plug(SimTerminal(""));
    // The request below only waits while the reader is known to be empty. With a card present it
    // would be answered at once and the teardown would find nothing to complete.
    ASSERT_EQ(SmartcardOf(terminal)->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_ABSENT));
    KernelRequest tracking(terminal->FunctionDevice(), IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking.Dispatched(), STATUS_PENDING);
    ASSERT_EQ(terminal->Eject(), STATUS_SUCCESS);
    // The status tells who completed the request: the teardown gives success, while a cleanup
    // gives STATUS_CANCELLED.
    EXPECT_EQ(tracking.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(tracking.Status().Information, 0u);
}

TEST(Unload, AfterEveryReaderLeftTheDriverHoldsNoPoolBlock)
{
    Machine machine;
    tallix_host::Driver* driver = machine.LoadDriver(TallixImage());
    std::vector<Terminal*> terminals;
    for (int index = 0; index < 3; ++index) terminals.push_back(machine.Plug(SimTerminal()));
    {
        // Only this reader is opened and powers a card, so the counts at the end also cover blocks
        // taken while serving requests. The inner block ends the handle's life before the terminal
        // is ejected.
        Handle reader = machine.Open(terminals[1]->InterfaceNames().at(0));
        ASSERT_EQ(reader.Status(), STATUS_SUCCESS);
        EXPECT_EQ(reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    }
    // The readers leave in both ways the machine offers, unplugged and ejected, and the unload
    // comes only after the last of them has gone.
    EXPECT_EQ(terminals[0]->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(terminals[1]->Eject(), STATUS_SUCCESS);
    EXPECT_EQ(terminals[2]->Unplug(), STATUS_SUCCESS);
    EXPECT_EQ(driver->Unload(), STATUS_SUCCESS);
    // After the unload nothing may remain, so the counts are compared with zero and not with an
    // earlier value.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kSmclib), 0u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kStrings), 0u);
}

}  // namespace
