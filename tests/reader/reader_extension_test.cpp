// The per-reader record keeps its fields in their documented order, with the platform's sizes.

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "reader/reader.h"

namespace {

TEST(ReaderExtension, FieldsInOrderWithTheirSizes)
{
    static_assert(std::is_same_v<decltype(READER_EXTENSION::FirmwareMajor), UCHAR>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::FirmwareMinor), UCHAR>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::PowerState), LONG> && sizeof(LONG) == 4);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ReadTimeout), ULONG> && sizeof(ULONG) == 4);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ReaderDevice), PDEVICE_OBJECT>);
    static_assert(sizeof(READER_EXTENSION::ResidualBuffer) == 288);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::ResidualCount), ULONG>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::PollThreadHandle), HANDLE>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::SmartcardExtension), PSMARTCARD_EXTENSION>);
    static_assert(std::is_same_v<decltype(READER_EXTENSION::AtrMode), BOOLEAN>);

    const size_t offsets[] = {
        offsetof(READER_EXTENSION, FirmwareMajor),    offsetof(READER_EXTENSION, FirmwareMinor),
        offsetof(READER_EXTENSION, PowerState),       offsetof(READER_EXTENSION, ReadTimeout),
        offsetof(READER_EXTENSION, ReaderDevice),     offsetof(READER_EXTENSION, ResidualBuffer),
        offsetof(READER_EXTENSION, ResidualCount),    offsetof(READER_EXTENSION, PollThreadHandle),
        offsetof(READER_EXTENSION, SmartcardExtension), offsetof(READER_EXTENSION, AtrMode),
    };
    for (size_t index = 1; index < std::size(offsets); ++index) {
        EXPECT_LT(offsets[index - 1], offsets[index]) << "field " << index << " out of order";
    }
}

}  // namespace
