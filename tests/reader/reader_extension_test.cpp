// The per-reader record and the per-device record keep their fields in their documented order,
// with the platform's types.

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "driver/driver.h"
#include "reader/reader.h"

namespace {

// Pins the layout of the per-reader and per-device records in two stages. Field types and sizes
// are checked by static_assert, so a mismatch stops the build before a test runs. Field order is
// checked at run time by listing offsets in the expected sequence and comparing neighbours. The
// two tests share no state and create no device, since decltype, sizeof and offsetof need only the
// type definitions.
TEST(ReaderExtension, FieldsInOrderWithTheirSizes)
{
    static_assert(std::is_same_v<decltype(READER_EXTENSION::FirmwareMajor), UCHAR>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::FirmwareMinor), UCHAR>);
    // is_same_v alone would accept whatever width LONG has in this build, so the size is pinned
    // separately.
    static_assert(std::is_same_v<decltype(READER_EXTENSION::PowerState), LONG> && sizeof(LONG) == 4);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ReadTimeout), ULONG> && sizeof(ULONG) == 4);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ReaderDevice), PDEVICE_OBJECT>);
    // sizeof covers the whole array in bytes; a pointer in its place would yield only the
    // pointer's size and fail.
    static_assert(sizeof(READER_EXTENSION::ResidualBuffer) == 288);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ResidualCount), ULONG>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::PollThreadHandle), HANDLE>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::SmartcardExtension), PSMARTCARD_EXTENSION>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::AtrMode), BOOLEAN>);

    // The array order is the expected field order. A field added to the record goes unchecked
    // until it is listed here at its place.
    const size_t offsets[] = {
        offsetof(READER_EXTENSION, FirmwareMajor),    offsetof(READER_EXTENSION, FirmwareMinor),
        offsetof(READER_EXTENSION, PowerState),       offsetof(READER_EXTENSION, ReadTimeout),
        offsetof(READER_EXTENSION, ReaderDevice),     offsetof(READER_EXTENSION, ResidualBuffer),
        offsetof(READER_EXTENSION, ResidualCount),    offsetof(READER_EXTENSION, PollThreadHandle),
        offsetof(READER_EXTENSION, SmartcardExtension), offsetof(READER_EXTENSION, AtrMode),
    };
    for (size_t index = 1; index < std::size(offsets); ++index) {
        // Strictly less rejects swapped or overlapping starts but allows alignment gaps, so
        // offsets 0, 1, 4 pass. The index names the later field of the pair, counted from zero: 3
        // means ReadTimeout does not follow PowerState.
        EXPECT_LT(offsets[index - 1], offsets[index]) << "field " << index << " out of order";
    }
}

TEST(DeviceExtension, FieldsInOrderWithTheirTypes)
{
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::DeviceObject), PDEVICE_OBJECT>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::PhysicalDeviceObject), PDEVICE_OBJECT>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::SmartcardExtension), SMARTCARD_EXTENSION>,
                  "the library's record is embedded, not pointed to");
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::AttachedDeviceObject), PDEVICE_OBJECT>);
    // A UNICODE_STRING holds only lengths and a pointer, so the characters live outside the
    // record.
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::InterfaceName), UNICODE_STRING>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::LinkName), UNICODE_STRING>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::IoCount), LONG> && sizeof(LONG) == 4,
                  "signed: -1 while a stop is pending");
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::SpinLock), KSPIN_LOCK>);
    // The events are held by value, so their storage lasts exactly as long as the extension;
    // nothing may wait on them after it is freed.
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::PollStop), KEVENT>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::ReaderStarted), KEVENT>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::ReaderClosed), KEVENT>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::DeviceControlMutex), KMUTEX>);
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::ConfigurationHandle), USBD_CONFIGURATION_HANDLE>);
    // The structure ends in a variable-length pipe array, which a pointer accommodates.
    static_assert(std::is_same_v<decltype(DEVICE_EXTENSION::InterfaceInformation), PUSBD_INTERFACE_INFORMATION>);

    const size_t offsets[] = {
        offsetof(DEVICE_EXTENSION, DeviceObject),         offsetof(DEVICE_EXTENSION, PhysicalDeviceObject),
        offsetof(DEVICE_EXTENSION, SmartcardExtension),   offsetof(DEVICE_EXTENSION, AttachedDeviceObject),
        offsetof(DEVICE_EXTENSION, InterfaceName),        offsetof(DEVICE_EXTENSION, LinkName),
        offsetof(DEVICE_EXTENSION, IoCount),              offsetof(DEVICE_EXTENSION, SpinLock),
        offsetof(DEVICE_EXTENSION, PollStop),             offsetof(DEVICE_EXTENSION, ReaderStarted),
        offsetof(DEVICE_EXTENSION, ReaderClosed),         offsetof(DEVICE_EXTENSION, DeviceControlMutex),
        offsetof(DEVICE_EXTENSION, ConfigurationHandle),  offsetof(DEVICE_EXTENSION, InterfaceInformation),
    };
    // Starts at 1 because each entry is compared with its predecessor; neighbouring pairs suffice
    // to prove the whole order.
    for (size_t index = 1; index < std::size(offsets); ++index) {
        EXPECT_LT(offsets[index - 1], offsets[index]) << "field " << index << " out of order";
    }
}

}  // namespace
