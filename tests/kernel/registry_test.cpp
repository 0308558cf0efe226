// The registry as drivers query it: an absolute key read into a fixed buffer, a device's driver
// key opened by handle and read into strings the query allocates, defaults, required values,
// query routines, and the counted-string routines those results go through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

constexpr char16_t kSoftwareKey[] = u"\\Registry\\Machine\\SOFTWARE\\Quillon\\Marlet";
// The death test on open key handles matches "Class" and "0003" from this path in the stop
// message, so a change here needs one there.
constexpr char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{x}\\0003";

// Length counts bytes, so half of it is the number of characters. Nothing past Length is read,
// which makes this work for strings without a terminator too.
std::u16string Text(const UNICODE_STRING& string) { return std::u16string(string.Buffer, string.Length / 2); }

class RegistryTest : public ::testing::Test {
protected:
    ntos::Machine machine;
    WCHAR fixed[16] = {};  // 32 bytes, as the driver's single-name buffer
    // Length 0, MaximumLength 32 and a Buffer that is not null: a DIRECT query then writes into
    // `fixed` instead of allocating.
    UNICODE_STRING value{0, sizeof fixed, fixed};

    // One DIRECT entry for `name` into `value`, default REG_EXPAND_SZ without data.
    NTSTATUS QueryFixed(ULONG relativeTo, PCWSTR path)
    {
        // Two entries for one value: the zeroed second one, with neither routine nor name, ends
        // the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[0].Name = const_cast<PWSTR>(u"SingleName");
        table[0].EntryContext = &value;
        // A default type with null default data supplies nothing to deliver, so a missing value is
        // skipped: the query succeeds and `value` keeps what it held.
        table[0].DefaultType = REG_EXPAND_SZ;
        return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
    }
};

struct FixedBufferCase {
    const char* name;
    bool keyExists;
    const char16_t* stored;  // null: the value is absent
    NTSTATUS expected;
    // What `value` must hold after the query; empty where nothing may be written, whether the
    // query failed or skipped the entry.
    const char16_t* read;
};

class AbsoluteQuery : public RegistryTest, public ::testing::WithParamInterface<FixedBufferCase> {};

TEST_P(AbsoluteQuery, ReadsIntoTheCallersBufferWhenItFits)
{
    const FixedBufferCase& test = GetParam();
    if (test.keyExists) ntos::RegistryCreateKey(kSoftwareKey);
    // Stored in capitals while QueryFixed asks for "SingleName", so the cases that read a value
    // also depend on names matching without regard to case.
    if (test.stored != nullptr) ntos::RegistrySetString(kSoftwareKey, u"SINGLENAME", test.stored, REG_EXPAND_SZ);
    EXPECT_EQ(QueryFixed(RTL_REGISTRY_ABSOLUTE, kSoftwareKey), test.expected);
    EXPECT_EQ(Text(value), test.read);
    // Only Length may change: the query must neither resize the caller's string nor replace its
    // buffer with one of its own.
    EXPECT_EQ(value.MaximumLength, sizeof fixed);
    EXPECT_EQ(value.Buffer, fixed);
    // The caller supplied the buffer, so no pool block may remain, on the failing paths as well.
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsoluteQuery,
    ::testing::Values(FixedBufferCase{"KeyMissing", false, nullptr, STATUS_OBJECT_NAME_NOT_FOUND, u""},
                      FixedBufferCase{"ValueMissingNoDefaultSkips", true, nullptr, STATUS_SUCCESS, u""},
                      FixedBufferCase{"ValueRead", true, u"1", STATUS_SUCCESS, u"1"},
                      // 15 characters and the NUL fill the 32 bytes exactly; 16 do not fit.
                      FixedBufferCase{"ExactFit", true, u"ABCDEFGHIJKLMNO", STATUS_SUCCESS, u"ABCDEFGHIJKLMNO"},
                      FixedBufferCase{"TooSmall", true, u"ABCDEFGHIJKLMNOP", STATUS_BUFFER_TOO_SMALL, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, OptionalKeyMissingIsNotAnError)
{
    // The same missing key gives STATUS_OBJECT_NAME_NOT_FOUND in the KeyMissing case; the OPTIONAL
    // flag alone turns that into success.
    EXPECT_EQ(QueryFixed(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kSoftwareKey), STATUS_SUCCESS);
}

TEST_F(RegistryTest, KeysAndValueNamesAreCaseInsensitiveAndDeletable)
{
    // Setting a value creates the key on the way: nothing calls RegistryCreateKey here. Path and
    // name differ in case from those queried.
    ntos::RegistrySetString(u"\\REGISTRY\\machine\\software\\quillon\\marlet", u"singlename", u"yes");
    EXPECT_EQ(QueryFixed(RTL_REGISTRY_ABSOLUTE, kSoftwareKey), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), u"yes");
    ntos::RegistryDeleteValue(kSoftwareKey, u"SingleName");
    // A missing value without a default leaves the string alone, so without this reset the "yes"
    // read before would still be there and the check for empty text would fail.
    value.Length = 0;
    EXPECT_EQ(QueryFixed(RTL_REGISTRY_ABSOLUTE, kSoftwareKey), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), u"");
    // This deletes the parent, one level above the key queried next, so the query shows that
    // subkeys go with it.
    ntos::RegistryDeleteKey(u"\\Registry\\Machine\\SOFTWARE\\Quillon");
    EXPECT_EQ(QueryFixed(RTL_REGISTRY_ABSOLUTE, kSoftwareKey), STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS NTAPI PlainEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// A device with a driver key, read the way an add-device routine reads its vendor strings.
class DriverKeyTest : public RegistryTest {
protected:
    void SetUp() override
    {
        driver = ntos::CreateDriver(u"\\Driver\\Bus", PlainEntry, nullptr);
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
        // Only the driver key type gets a path. Opening PLUGPLAY_REGKEY_DEVICE must therefore
        // fail, as a later test expects. No value need be stored before the driver key can be
        // opened.
        ntos::SetDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
    }
    // Runs before the machine, a fixture member, is destroyed, so strings, device and driver are
    // gone by its shutdown. Strings that were never filled have a null Buffer, which the free
    // routine accepts; `pdo` is null when a test has already deleted the device.
    void TearDown() override
    {
        RtlFreeUnicodeString(&vendor);
        RtlFreeUnicodeString(&ifd);
        if (pdo != nullptr) IoDeleteDevice(pdo);
        ntos::DeleteDriver(driver);
    }

    // Opens the driver key, reads both values in one query and closes the handle whatever the
    // query returned, since a key handle left open stops the machine at shutdown. The caller gets
    // the status of the open if that failed, otherwise that of the query.
    NTSTATUS QueryVendorStrings()
    {
        HANDLE key = nullptr;
        NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
        if (!NT_SUCCESS(status)) return status;
        static WCHAR empty[] = u"";
        RTL_QUERY_REGISTRY_TABLE table[3] = {};
        // The destination has a null Buffer, so the query allocates one. The final 0 is the
        // default's length, which for a string type means it is measured from the terminated text.
        table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"VendorName"), &vendor, REG_SZ, empty, 0};
        table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"IfdType"), &ifd, REG_SZ, empty, 0};
        // With RTL_REGISTRY_HANDLE the path argument carries the key handle itself, hence the
        // cast.
        status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        return status;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // Must start zeroed: the null Buffer asks the query to allocate, and it lets TearDown free a
    // string that was never filled.
    UNICODE_STRING vendor{};
    UNICODE_STRING ifd{};
};

TEST_F(DriverKeyTest, HandleRelativeQueryAllocatesTheStrings)
{
    ntos::RegistrySetString(kDriverKey, u"VendorName", u"Acme");
    ntos::RegistrySetString(kDriverKey, u"IfdType", u"Model 7");
    EXPECT_EQ(QueryVendorStrings(), STATUS_SUCCESS);
    EXPECT_EQ(Text(vendor), u"Acme");
    EXPECT_EQ(Text(ifd), u"Model 7");
    EXPECT_EQ(vendor.Buffer[vendor.Length / 2], u'\0');  // terminated beyond Length
    // MaximumLength includes the terminator: "Acme" has Length 8, so at least 10.
    EXPECT_GE(vendor.MaximumLength, vendor.Length + 2);
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 2u);  // the caller frees them (TearDown)
}

TEST_F(DriverKeyTest, MissingValuesTakeTheEmptyDefault)
{
    ntos::RegistrySetString(kDriverKey, u"VendorName", u"Acme");
    EXPECT_EQ(QueryVendorStrings(), STATUS_SUCCESS);
    EXPECT_EQ(Text(vendor), u"Acme");
    ASSERT_NE(ifd.Buffer, nullptr);  // the default is delivered, allocated like a value
    EXPECT_EQ(ifd.Length, 0);
}

TEST_F(DriverKeyTest, ValueOfTheWrongKindIsRefusedInsteadOfOverwritingTheString)
{
    // The entry's destination is a UNICODE_STRING. Four bytes of DWORD copied there would land on
    // its Length and MaximumLength, so the checks below want both still 0.
    ntos::RegistrySetDword(kDriverKey, u"VendorName", 0x00410041);
    EXPECT_EQ(QueryVendorStrings(), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(vendor.Buffer, nullptr);
    EXPECT_EQ(vendor.Length, 0);
    EXPECT_EQ(vendor.MaximumLength, 0);
}

TEST_F(DriverKeyTest, DeviceWithoutThatKeyTypeCannotOpenIt)
{
    HANDLE key = nullptr;
    EXPECT_FALSE(NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)));
    EXPECT_EQ(key, nullptr);
}

// The keys go with their device object: a device created later at the same address must not
// find them. The lookup is by address alone, so the deleted object's address stands for such a
// device (whether the allocator hands the block out again is its own affair).
TEST_F(DriverKeyTest, TheKeysGoWithTheirDevice)
{
    // Kept only as a lookup key; the test itself never reads through it after the delete.
    const PDEVICE_OBJECT gone = pdo;
    HANDLE key = nullptr;
    // Opening once while the device lives proves the key was there, so the later refusal can only
    // come from the deletion.
    ASSERT_EQ(IoOpenDeviceRegistryKey(gone, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
    IoDeleteDevice(pdo);
    // Keeps TearDown from deleting the device a second time.
    pdo = nullptr;
    // ZwClose leaves the old handle value in this variable; cleared, it can show that the refused
    // open hands out nothing.
    key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(gone, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(key, nullptr);
}

TEST_F(DriverKeyTest, ClosedHandleIsRefused)
{
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // With no default and no REQUIRED flag, a missing value would simply be skipped, so the
    // failure expected below must come from the handle.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"VendorName"), &vendor, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
              STATUS_INVALID_HANDLE);
}

// Runs in the death test's child process. Device and driver are deleted properly so that the key
// handle is all that is left over; the stop comes when `machine` is destroyed at the end of the
// function.
void LeaveDriverKeyOpen()
{
    ntos::Machine machine;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\Bus", PlainEntry, nullptr);
    PDEVICE_OBJECT pdo;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    ntos::SetDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
    HANDLE key;
    IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    IoDeleteDevice(pdo);
    ntos::DeleteDriver(driver);
}

TEST(RegistryDeathTest, KeyHandleLeftOpenStopsTheMachineAtShutdown)
{
    // This style starts the test binary anew for the child instead of continuing from a plain
    // fork, which matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LeaveDriverKeyOpen(), "VERIFIER STOP: registry key handles never closed at machine shutdown: "
                                       ".*Class.*0003");
}

// One call of Collect. Name and data are copied, so they stay valid after the query returns.
struct Seen {
    std::u16string name;
    ULONG type;
    std::vector<unsigned char> data;
};

// The context is shared by the whole query and is the vector to append to. The entry context
// belongs to one table entry: null means success, otherwise it points to the status to return. The
// call is recorded before that status is returned, so a refused value is recorded too.
NTSTATUS NTAPI Collect(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID context, PVOID entryContext)
{
    auto* seen = static_cast<std::vector<Seen>*>(context);
    const auto* bytes = static_cast<const unsigned char*>(valueData);
    seen->push_back({valueName, valueType, std::vector<unsigned char>(bytes, bytes + valueLength)});
    return entryContext == nullptr ? STATUS_SUCCESS : *static_cast<NTSTATUS*>(entryContext);
}

TEST_F(RegistryTest, QueryRoutinesRequiredValuesAndDwords)
{
    constexpr char16_t kKey[] = u"\\Registry\\Machine\\SOFTWARE\\Test";
    ntos::RegistrySetDword(kKey, u"Rate", 9600);
    ntos::RegistrySetString(kKey, u"Label", u"ab");
    std::vector<Seen> seen;
    ULONG rate = 0;
    ULONG fallback = 0;
    ULONG fallbackDefault = 42;
    // Four entries mix the two ways of delivery: DIRECT ones write to the entry's own variable,
    // the others call Collect. The fifth stays zero and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Rate"), &rate,
                REG_NONE, nullptr, 0};
    table[1] = {Collect, 0, const_cast<PWSTR>(u"Label"), nullptr, REG_NONE, nullptr, 0};
    table[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &fallback, REG_DWORD,
                &fallbackDefault, sizeof fallbackDefault};
    table[3] = {Collect, 0, const_cast<PWSTR>(u"AlsoMissing"), nullptr, REG_SZ, const_cast<PWSTR>(u"dflt"), 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, &seen, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(rate, 9600u);
    EXPECT_EQ(fallback, 42u);
    // Only the two entries with a routine show up; the DIRECT ones never reach Collect.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, u"Label");
    EXPECT_EQ(seen[0].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[0].data.size(), 6u);  // "ab" and its NUL
    EXPECT_EQ(seen[1].name, u"AlsoMissing");
    // "dflt" and its NUL are 5 characters of 2 bytes, 10 in all, although the entry gave a length
    // of 0.
    EXPECT_EQ(seen[1].data.size(), 10u);  // default length taken from the terminated text

    // A required value that is missing fails the query; a failing routine ends it with its status.
    table[0].Name = const_cast<PWSTR>(u"NoSuchValue");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, &seen, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    // Handed over as the entry context, so Collect returns it and the query must pass it on
    // unchanged.
    NTSTATUS refuse = STATUS_INVALID_PARAMETER;
    RTL_QUERY_REGISTRY_TABLE failing[2] = {};
    failing[0] = {Collect, 0, const_cast<PWSTR>(u"Label"), &refuse, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, failing, &seen, nullptr), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Counted strings
class StringTest : public ::testing::Test {
protected:
    ntos::Machine machine;
};

TEST_F(StringTest, UnicodeToAnsiAllocatesAndReplacesNonAsciiWithTheDefaultCharacter)
{
    UNICODE_STRING source;
    // Seven characters, two of them outside ASCII. Each of those becomes a single '?', so the
    // result is 7 bytes long.
    RtlInitUnicodeString(&source, u"Caf\u00e9 \u20ac1");
    ANSI_STRING converted{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&converted, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(converted.Length, 7);
    EXPECT_STREQ(converted.Buffer, "Caf? ?1");
    RtlFreeAnsiString(&converted);
    EXPECT_EQ(converted.Buffer, nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstandingAll(), 0u);
}

TEST_F(StringTest, ConversionsIntoCallersBuffersStayWithinThem)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"abcdef");
    char narrow[4];
    ANSI_STRING small{0, sizeof narrow, narrow};
    // An overflow still writes what fits: of the 4 bytes one is kept for the NUL, leaving "abc"
    // and a Length of 3.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&small, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 3);
    EXPECT_STREQ(narrow, "abc");

    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "xyz");
    WCHAR wide[3];
    // The limit is the declared MaximumLength of 4 bytes, not the array's 6; "xyz" needs 6, so
    // this fails although the array could hold it.
    UNICODE_STRING tooSmall{0, 4, wide};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&tooSmall, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    UNICODE_STRING exact{0, 6, wide};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(exact), u"xyz");  // no room for a NUL, none written
}

TEST_F(StringTest, AppendCopyCompareAndIntegers)
{
    WCHAR buffer[8];
    UNICODE_STRING target{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"Rdr"), STATUS_SUCCESS);
    // Replaces the text instead of appending: "Rdr" is gone and only "FF" remains.
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &target), STATUS_SUCCESS);
    EXPECT_EQ(Text(target), u"FF");
    // Shares `buffer` with `target` but admits just 4 bytes. 1000 in base 10 takes four digits, 8
    // bytes, and overflows; 5 would fit, so the next failure is about the base 7.
    UNICODE_STRING number{0, 4, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(1000, 10, &number), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 7, &number), STATUS_INVALID_PARAMETER);

    // Appending starts at Length, so this makes "Reader" begin at the front of the buffer: 12
    // bytes, and 4 more for "01".
    target.Length = 0;
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"Reader"), STATUS_SUCCESS);
    UNICODE_STRING suffix;
    RtlInitUnicodeString(&suffix, u"01");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&target, &suffix), STATUS_SUCCESS);
    EXPECT_EQ(Text(target), u"Reader01");  // exactly full: 16 bytes
    // Appending is all or nothing: the target stays as it was, whereas the conversions above and
    // the copy below cut the text short.
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"x"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(target), u"Reader01");

    WCHAR copy[4];
    UNICODE_STRING shortCopy{0, sizeof copy, copy};
    // Returns no status; the text is silently cut to the 8 bytes of room, four characters.
    RtlCopyUnicodeString(&shortCopy, &target);
    EXPECT_EQ(Text(shortCopy), u"Read");

    UNICODE_STRING upper, lower;
    RtlInitUnicodeString(&upper, u"READER01");
    RtlInitUnicodeString(&lower, u"reader01");
    EXPECT_TRUE(RtlEqualUnicodeString(&upper, &lower, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&upper, &lower, FALSE));
    // The last argument FALSE makes case count, and the capital 'R' (0x52) sorts before 'r'
    // (0x72).
    EXPECT_LT(RtlCompareUnicodeString(&upper, &lower, FALSE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&shortCopy, &target, FALSE), 0);  // a prefix sorts first
}

}  // namespace
