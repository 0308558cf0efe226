// The driver's message table and version resource as the host build reads them from their
// sources, against the texts the event viewer must show and against the table the platform's own
// message compiler (MinGW-w64's windmc) makes of the same file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver_resources.h"
#include "vendor/vendor.h"

namespace {

using driver_resources::FindMessage;
using driver_resources::kMessages;

// The reference that both readings of the message source are held against: the table compiled into
// the host build and the binary windmc writes. The comparison is exact, so the closing CR LF and
// the space before the first line break of 0xC0040005 count. Changing a text means changing it
// here and in the source together.
const std::map<uint32_t, std::string> kExpectedTexts = {
    {0x40040006, "The version of the dependency driver smclib.sys is not compatbile to this driver.\r\n"},
    {0xC0040001, "A new device cannot be created due to an system call failure.\r\n"},
    {0xC0040002, "The system does not have enough memory.\r\n"},
    {0xC0040004, "Internal error: Cannot connect to assigned serial port.\r\n"},
    {0xC0040005, "The maximum number of devices has already been created. \r\nA new device cannot be created.\r\n"},
    {0xC0100003, "An internal i/o buffer is too small.\r\n"},
};

TEST(MessageTable, HoldsTheSixTextsExactly)
{
    std::map<uint32_t, std::string> table;
    for (const driver_resources::Message& message : kMessages) {
        // emplace keeps the first entry when an id repeats, so without this check a duplicate
        // would vanish into the map and the comparison below could still pass.
        EXPECT_TRUE(table.emplace(message.id, std::string(message.text)).second) << "id 0x" << std::hex << message.id << " twice";
    }
    // Comparing whole maps catches a missing or an extra id as well as a changed text.
    EXPECT_EQ(table, kExpectedTexts);
    EXPECT_EQ(driver_resources::kMessageTableResource, 1u);
    EXPECT_EQ(driver_resources::kMessageTableLanguage, 1033);
}

TEST(MessageTable, HasTheCreationFailureCodeAndNotTheStartFailureCode)
{
    const driver_resources::Message* creation = FindMessage(static_cast<uint32_t>(DRV_EVENT_CREATE_FAILED));
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(creation, nullptr);
    EXPECT_EQ(creation->text, "An internal i/o buffer is too small.\r\n");
    EXPECT_EQ(FindMessage(static_cast<uint32_t>(DRV_EVENT_START_FAILED)), nullptr)
        << "the start failure code has no entry; the event log shows its code alone";
}

TEST(VersionResource, NumbersAndStrings)
{
    const uint16_t version[4] = {2, 7, 1, 0};
    // This form of std::equal takes its length from the first range, so the resource's array must
    // hold at least four numbers.
    EXPECT_TRUE(std::equal(std::begin(version), std::end(version), std::begin(driver_resources::kFileVersion)));
    EXPECT_TRUE(std::equal(std::begin(version), std::end(version), std::begin(driver_resources::kProductVersion)));
    EXPECT_EQ(driver_resources::kStringTableLanguage, 0x0409);
    EXPECT_EQ(driver_resources::kStringTableCodePage, 0x04B0);
    EXPECT_EQ(driver_resources::kTranslation[0], 0x0409);
    EXPECT_EQ(driver_resources::kTranslation[1], 0x04B0);
    EXPECT_EQ(driver_resources::VersionText("FileVersion"), "2.07.00.0001");
    EXPECT_EQ(driver_resources::VersionText("ProductVersion"), "2.07.00.0001");
    EXPECT_EQ(driver_resources::VersionText("FileDescription"), "PC/SC Driver for Tallix USB Device");
    EXPECT_EQ(driver_resources::VersionText("ProductName"), "Tallix USB Device");
    EXPECT_EQ(driver_resources::VersionText("CompanyName"), "Vorn Technologies");
    // The version the reader information request reports is the resource's.
    EXPECT_EQ(VENDOR_DRIVER_VERSION_MAJOR, driver_resources::kFileVersion[0]);
    EXPECT_EQ(VENDOR_DRIVER_VERSION_MINOR, driver_resources::kFileVersion[1]);
}

// The message table resource as the platform stores it: blocks of consecutive ids, each entry
// a length, flags (0: 8-bit text) and the text padded with zeros.
std::map<uint32_t, std::string> ReadMessageTableBinary(const std::string& path, bool* eightBit)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reads past the end give 0 instead of failing. A file that cannot be opened therefore has a
    // block count of 0 and yields an empty table, which the caller's comparison rejects.
    auto u32 = [&](size_t at) {
        uint32_t value = 0;
        if (at + 4 <= data.size()) std::memcpy(&value, data.data() + at, 4);
        return value;
    };
    auto u16 = [&](size_t at) {
        uint16_t value = 0;
        if (at + 2 <= data.size()) std::memcpy(&value, data.data() + at, 2);
        return value;
    };
    std::map<uint32_t, std::string> table;
    *eightBit = true;
    // After this count come 12-byte block records of lowest id, highest id and offset of the first
    // entry. Block 1, for example, has them at bytes 16, 20 and 24.
    const uint32_t blocks = u32(0);
    // The cap of 64 keeps a damaged count from driving a very long loop.
    for (uint32_t block = 0; block < blocks && block < 64; ++block) {
        const uint32_t low = u32(4 + 12 * block), high = u32(8 + 12 * block);
        size_t offset = u32(12 + 12 * block);
        for (uint32_t id = low; id <= high && offset + 4 <= data.size(); ++id) {
            const uint16_t length = u16(offset);
            if (u16(offset + 2) != 0) *eightBit = false;
            // The length includes the entry's own 4-byte header, so a smaller one would underflow
            // the subtraction below and might never advance the offset. The break gives up this
            // block only; later blocks are still read.
            if (length < 4 || offset + length > data.size()) break;
            std::string text(reinterpret_cast<const char*>(data.data() + offset + 4), length - 4u);
            // A 38-character text padded to 40 has length 44 and loses two zeros here. If the text
            // is all zeros, npos + 1 wraps to 0 and the whole string is erased.
            text.erase(text.find_last_not_of('\0') + 1);
            table[id] = text;
            offset += length;
        }
    }
    return table;
}

// The platform's resource tools are MinGW-w64's; ./tallix test installs them. Where they cannot
// be had the comparison is skipped, saying so, and everything else still runs.
std::string FindTool(const char* crossName, const char* plainName)
{
    // The cross-prefixed name is tried first; an empty result means neither name was found.
    for (const char* name : {crossName, plainName}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return name;
    }
    return {};
}

// Gives each test its own scratch directory for the tools' output, so no test can rely on files
// another one generated.
class PlatformResourceTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        windmc_ = FindTool("x86_64-w64-mingw32-windmc", "windmc");
        windres_ = FindTool("x86_64-w64-mingw32-windres", "windres");
        // GTEST_SKIP returns from SetUp, so the test body does not run and no directory is made.
        if (windmc_.empty() || windres_.empty())
            GTEST_SKIP() << "the platform's resource tools (windmc, windres of MinGW-w64) are not installed";
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tallix-resources-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        out_ = pattern;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed mkdtemp, when out_ is still empty.
        if (!out_.empty()) std::filesystem::remove_all(out_);
    }
    int Run(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string windmc_, windres_, out_;
    const std::string source_ = TALLIX_SOURCE_DIR;
};

TEST_F(PlatformResourceTools, MessageCompilerMakesTheSameTableOfTheSameSource)
{
    ASSERT_EQ(Run(windmc_ + " -a -A -h " + out_ + " -r " + out_ + " " + source_ + "/driver/messages.mc"), 0)
        << "windmc refused driver/messages.mc";
    // Starts false so that only the reader can set it true. The reader also leaves it true for an
    // unreadable file, which the table comparison catches.
    bool eightBit = false;
    EXPECT_EQ(ReadMessageTableBinary(out_ + "/MSG00001.bin", &eightBit), kExpectedTexts);
    EXPECT_TRUE(eightBit) << "every text is stored in 8-bit characters";
}

TEST_F(PlatformResourceTools, ResourceCompilerReadsTheResourceScript)
{
    // The message compiler must run first: its output goes to the directory that windres is given
    // as its include path.
    ASSERT_EQ(Run(windmc_ + " -a -A -h " + out_ + " -r " + out_ + " " + source_ + "/driver/messages.mc"), 0);
    EXPECT_EQ(Run(windres_ + " -I " + out_ + " -i " + source_ + "/driver/tallix.rc -O res -o " + out_ + "/tallix.res"), 0)
        << "windres refused driver/tallix.rc";
    EXPECT_GT(std::filesystem::file_size(out_ + "/tallix.res"), 0u);
}

}  // namespace
