// A driver image's message table comes from its own resource section: the texts the event log
// shows for a driver loaded from tallix.sys are the ones the image carries, the same as the
// linked-in driver's. A resource section that does not read whole leaves the table empty and
// says why, and the image still loads and runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "driver_resources.h"
#include "host.h"
#include "image_loader.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "support/mingw.h"
#include "support/pe_image.h"
#include "support/pe_resources.h"

namespace {

using tallix_host::ImageMessage;
using tallix_host::ImageMessageTable;
using tallix_host::LoadedImage;
using tallix_test::AnsiMessage;
using tallix_test::MessageBlock;
using tallix_test::MessageResources;
using tallix_test::MessageTableResource;
using tallix_test::PeImage;
using tallix_test::UnicodeMessage;

template <typename Routine>
struct HasPlatformConvention : std::false_type {};
template <typename Result, typename... Arguments>
struct HasPlatformConvention<Result(__attribute__((ms_abi))*)(Arguments...)> : std::true_type {};
constexpr bool kPlatformConvention = HasPlatformConvention<PDRIVER_INITIALIZE>::value;

const std::string kShippedImage = std::string(TALLIX_SOURCE_DIR) + "/build/sys/x64/tallix.sys";

std::vector<std::pair<uint32_t, std::string>> Pairs(const std::vector<ImageMessage>& messages)
{
    std::vector<std::pair<uint32_t, std::string>> pairs;
    for (const ImageMessage& message : messages) pairs.emplace_back(message.id, message.text);
    return pairs;
}

std::vector<std::pair<uint32_t, std::string>> LinkedInTexts()
{
    std::vector<std::pair<uint32_t, std::string>> pairs;
    for (const driver_resources::Message& message : driver_resources::kMessages)
        pairs.emplace_back(message.id, std::string(message.text));
    return pairs;
}

// The table read from `resources` laid at the image's data section, with nothing beyond the
// image's own bytes around it, so a read past them is the sanitizer's to see.
ImageMessageTable ReadFrom(const std::vector<uint8_t>& resources)
{
    std::vector<uint8_t> image(PeImage::kDataRva + resources.size());
    std::copy(resources.begin(), resources.end(), image.begin() + PeImage::kDataRva);
    image.shrink_to_fit();
    return tallix_host::ReadImageMessageTable(image, PeImage::kDataRva, static_cast<uint32_t>(resources.size()));
}

// Two blocks as the message compiler writes the Tallix driver's (severity and facility make the
// ids of one table far apart), one of them UTF-16 with text beyond ASCII.
std::vector<uint8_t> SampleTable()
{
    return MessageTableResource({
        {0x40040006, {AnsiMessage("First line.\r\n")}},
        {0xC0040001, {AnsiMessage("Two\r\nlines.\r\n"), UnicodeMessage(u"Gr\u00FC\u00DFe \U0001F4B3 %1\r\n")}},
    });
}

std::vector<uint8_t> SampleResources(const std::vector<uint8_t>& table = SampleTable())
{
    return MessageResources::Build(PeImage::kDataRva, {{0x0409, table}});
}

TEST(ImageMessages, EightBitAndUtf16EntriesAreRead)
{
    const ImageMessageTable table = ReadFrom(SampleResources());
    EXPECT_EQ(table.problem, "");
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {0x40040006, "First line.\r\n"},
        {0xC0040001, "Two\r\nlines.\r\n"},
        {0xC0040002, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x92\xB3 %1\r\n"},
    };
    EXPECT_EQ(Pairs(table.messages), expected);
}

TEST(ImageMessages, TheFirstBlockThatHoldsAnIdGivesItsText)
{
    const ImageMessageTable table = ReadFrom(MessageResources::Build(
        PeImage::kDataRva, {{0x0409, MessageTableResource({{7, {AnsiMessage("seven"), AnsiMessage("eight")}},
                                                            {8, {AnsiMessage("eight again")}}})}}));
    EXPECT_EQ(table.problem, "");
    const std::vector<std::pair<uint32_t, std::string>> expected = {{7, "seven"}, {8, "eight"}};
    EXPECT_EQ(Pairs(table.messages), expected);
}

TEST(ImageMessages, UsEnglishThenNeutralThenAnyEnglishThenTheFirstLanguage)
{
    auto table = [](const char* text) { return MessageTableResource({{1, {AnsiMessage(text)}}}); };
    struct Case {
        std::vector<tallix_test::ResourceLanguage> languages;
        const char* chosen;
    };
    const Case cases[] = {
        {{{0x0407, table("de")}, {0x0409, table("en-US")}, {0x0000, table("neutral")}}, "en-US"},
        {{{0x0407, table("de")}, {0x0809, table("en-GB")}, {0x0000, table("neutral")}}, "neutral"},
        {{{0x0407, table("de")}, {0x0809, table("en-GB")}}, "en-GB"},
        {{{0x040C, table("fr")}, {0x0407, table("de")}}, "fr"},
    };
    for (const Case& c : cases) {
        const ImageMessageTable read = ReadFrom(MessageResources::Build(PeImage::kDataRva, c.languages));
        EXPECT_EQ(read.problem, "");
        ASSERT_EQ(read.messages.size(), 1u) << c.chosen;
        EXPECT_EQ(read.messages[0].text, c.chosen);
    }
}

TEST(ImageMessages, ResourcesWithoutAMessageTableGiveNoTextsAndNoComplaint)
{
    std::vector<uint8_t> otherType = SampleResources();
    PeImage::Put32(otherType, MessageResources::kTypeEntry, 16);  // a version resource only
    std::vector<uint8_t> otherId = SampleResources();
    PeImage::Put32(otherId, MessageResources::kIdEntry, 2);
    std::vector<uint8_t> named = SampleResources();
    PeImage::Put32(named, MessageResources::kTypeEntry, 0x80000000u | 11);  // a name, not the id 11
    for (const std::vector<uint8_t>* resources : {&otherType, &otherId, &named}) {
        const ImageMessageTable table = ReadFrom(*resources);
        EXPECT_TRUE(table.messages.empty());
        EXPECT_EQ(table.problem, "");
    }
    const ImageMessageTable none = tallix_host::ReadImageMessageTable({}, 0, 0);
    EXPECT_TRUE(none.messages.empty());
    EXPECT_EQ(none.problem, "");
}

// Every field of the directory tree and of the table that can point or count past its bytes.
TEST(ImageMessages, ACorruptResourceSectionLeavesTheTableEmptyAndSaysWhy)
{
    const std::vector<uint8_t> good = SampleResources();
    const size_t leaf = MessageResources::DataEntry(1, 0);
    const uint32_t tableOffset = PeImage::Read32(good, leaf) - PeImage::kDataRva;
    const size_t firstEntry = tableOffset + 4 + 12 * 2;  // the first block's first entry
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        const char* reason;
    };
    const Case cases[] = {
        {"the root claims more entries than the section holds",
         [](std::vector<uint8_t>& r) { PeImage::Put16(r, 12, 0x4000); }, "entries, which run past"},
        {"the type's directory lies past the section",
         [](std::vector<uint8_t>& r) { PeImage::Put32(r, MessageResources::kTypeEntry + 4, 0x80000000u | 0xFFFFF0); },
         "lies outside the resource section"},
        {"the type entry is a leaf", [](std::vector<uint8_t>& r) { PeImage::Put32(r, MessageResources::kTypeEntry + 4, 0); },
         "type entry is a leaf"},
        {"the id entry is a leaf",
         [](std::vector<uint8_t>& r) { PeImage::Put32(r, MessageResources::kIdEntry + 4, MessageResources::kNameDirectory); },
         "id entry is a leaf"},
        {"the language entry is a directory",
         [](std::vector<uint8_t>& r) {
             PeImage::Put32(r, MessageResources::kLanguageEntries + 4, 0x80000000u | MessageResources::kNameDirectory);
         },
         "language entry is a directory"},
        {"the data entry lies past the section",
         [](std::vector<uint8_t>& r) { PeImage::Put32(r, MessageResources::kLanguageEntries + 4, static_cast<uint32_t>(r.size()) - 8); },
         "data entry at offset"},
        {"the table's bytes run past the image",
         [leaf](std::vector<uint8_t>& r) { PeImage::Put32(r, leaf + 4, 0x10000); }, "lie outside the image"},
        {"the table's address wraps around",
         [leaf](std::vector<uint8_t>& r) { PeImage::Put32(r, leaf, 0xFFFFFFF0u); }, "lie outside the image"},
        {"the table is shorter than its count",
         [leaf](std::vector<uint8_t>& r) { PeImage::Put32(r, leaf + 4, 2); }, "is 2 bytes long"},
        {"more blocks than the table holds",
         [tableOffset](std::vector<uint8_t>& r) { PeImage::Put32(r, tableOffset, 0x15555556); }, "blocks, which run past"},
        {"a block that ends before it begins",
         [tableOffset](std::vector<uint8_t>& r) { PeImage::Put32(r, tableOffset + 8, 0x40040005); }, "ends before it begins"},
        {"a block whose entries lie past the table",
         [tableOffset](std::vector<uint8_t>& r) { PeImage::Put32(r, tableOffset + 12, 0xFFFFFFFE); }, "lies outside the table"},
        {"a block naming more ids than it has entries",
         [tableOffset](std::vector<uint8_t>& r) { PeImage::Put32(r, tableOffset + 4 + 12 + 4, 0xC0040040); },
         "lies outside the table"},
        {"an entry shorter than its header",
         [firstEntry](std::vector<uint8_t>& r) { PeImage::Put16(r, firstEntry, 2); }, "has length 2"},
        {"an entry of length zero", [firstEntry](std::vector<uint8_t>& r) { PeImage::Put16(r, firstEntry, 0); },
         "has length 0"},
        {"an entry longer than the table",
         [firstEntry](std::vector<uint8_t>& r) { PeImage::Put16(r, firstEntry, 0xFFFC); }, "does not fit the table"},
        {"an entry of unknown flags", [firstEntry](std::vector<uint8_t>& r) { PeImage::Put16(r, firstEntry + 2, 7); },
         "unknown flags 0x7"},
        {"a UTF-16 entry of odd length",
         [firstEntry](std::vector<uint8_t>& r) {
             PeImage::Put16(r, firstEntry + 2, 1);
             PeImage::Put16(r, firstEntry, 19);
         },
         "odd length"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> resources = good;
        c.corrupt(resources);
        const ImageMessageTable table = ReadFrom(resources);
        EXPECT_TRUE(table.messages.empty()) << c.name;
        EXPECT_NE(table.problem.find(c.reason), std::string::npos) << c.name << ": " << table.problem;
        EXPECT_NE(table.problem.find("its events are shown without texts"), std::string::npos) << c.name;
    }
    // Blocks that each name the same sixteen entries: a few kilobytes that would stand for
    // tens of thousands of messages.
    std::vector<uint8_t> repeated(4 + 12 * 5000 + 16 * 4, 0);
    PeImage::Put32(repeated, 0, 5000);
    for (uint32_t block = 0; block < 5000; ++block) {
        PeImage::Put32(repeated, 4 + 12 * block, 0);
        PeImage::Put32(repeated, 8 + 12 * block, 15);
        PeImage::Put32(repeated, 12 + 12 * block, 4 + 12 * 5000);
    }
    for (size_t entry = 0; entry < 16; ++entry) PeImage::Put16(repeated, 4 + 12 * 5000 + 4 * entry, 4);
    const ImageMessageTable flood = ReadFrom(MessageResources::Build(PeImage::kDataRva, {{0x0409, repeated}}));
    EXPECT_TRUE(flood.messages.empty());
    EXPECT_NE(flood.problem.find("name more than 65536 entries"), std::string::npos) << flood.problem;

    // Blocks of different ids over one long entry: each id would copy its 60 KB again.
    std::vector<uint8_t> echoed(4 + 12 * 64 + 0xF000, 0);
    PeImage::Put32(echoed, 0, 64);
    for (uint32_t block = 0; block < 64; ++block) {
        PeImage::Put32(echoed, 4 + 12 * block, block);
        PeImage::Put32(echoed, 8 + 12 * block, block);
        PeImage::Put32(echoed, 12 + 12 * block, 4 + 12 * 64);
    }
    PeImage::Put16(echoed, 4 + 12 * 64, 0xF000);
    std::fill(echoed.begin() + 4 + 12 * 64 + 4, echoed.end(), 'x');
    const ImageMessageTable echo = ReadFrom(MessageResources::Build(PeImage::kDataRva, {{0x0409, echoed}}));
    EXPECT_TRUE(echo.messages.empty());
    EXPECT_NE(echo.problem.find("texts come to more than 1048576 bytes"), std::string::npos) << echo.problem;

    // The directory entry itself pointing outside the image.
    std::vector<uint8_t> image(PeImage::kDataRva + good.size());
    std::copy(good.begin(), good.end(), image.begin() + PeImage::kDataRva);
    for (const auto& [rva, size] : {std::pair<uint32_t, uint32_t>{PeImage::kDataRva, 0x100000}, {0xFFFFFFF0u, 0x20},
                                     {static_cast<uint32_t>(image.size()), 16}}) {
        const ImageMessageTable table = tallix_host::ReadImageMessageTable(image, rva, size);
        EXPECT_TRUE(table.messages.empty());
        EXPECT_NE(table.problem.find("lies outside the image"), std::string::npos) << table.problem;
    }
}

// The image loader's fuzz seeds with a fault in tallix.sys's resource section: each loads, and
// each leaves the table empty with the reason, so the corpus starts where the reader refuses.
TEST(ImageMessages, TheFuzzSeedsOfCorruptResourcesLoadWithoutTexts)
{
    const std::filesystem::path corpus = std::string(TALLIX_SOURCE_DIR) + "/fuzz/corpus/image_loader";
    size_t seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus)) {
        if (file.path().filename().string().rfind("seed-tallix-resources-", 0) != 0) continue;
        ++seeds;
        std::string error;
        auto image = LoadedImage::Load(file.path().string(), tallix_host::PlatformRoutines(), &error);
        ASSERT_NE(image, nullptr) << error;
        EXPECT_TRUE(image->Messages().empty()) << file.path();
        EXPECT_NE(image->MessageTableProblem(), "") << file.path();
    }
    EXPECT_GE(seeds, 9u) << "fuzz/corpus/make_resource_seeds.py writes them";
}

TEST(ImageMessages, AnImageWithACorruptTableStillLoadsAndRuns)
{
    std::vector<uint8_t> resources = SampleResources();
    PeImage::Put16(resources, 12, 0x4000);
    std::string error;
    auto image = LoadedImage::LoadBytes(tallix_test::ImageWithResources(resources).Build(), "corrupt.sys",
                                        tallix_host::PlatformRoutines(), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_TRUE(image->Messages().empty());
    EXPECT_NE(image->MessageTableProblem().find("run past the resource section"), std::string::npos)
        << image->MessageTableProblem();
    if (kPlatformConvention) {
        EXPECT_EQ(image->CallEntry(nullptr, nullptr), STATUS_SUCCESS);
    }
}

TEST(ImageMessages, ALoadedImagesDriverTakesTheImagesTableNotTheOneGivenBesideIt)
{
    if (!kPlatformConvention) GTEST_SKIP() << "this build cannot call into a driver image";
    tallix_test::ScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::vector<uint8_t> good = tallix_test::ImageWithResources(SampleResources()).Build();
    std::vector<uint8_t> corruptResources = SampleResources();
    PeImage::Put16(corruptResources, 12, 0x4000);
    const std::vector<uint8_t> corrupt = tallix_test::ImageWithResources(corruptResources).Build();
    const std::string goodPath = scratch.File("good.sys"), corruptPath = scratch.File("corrupt.sys");
    std::ofstream(goodPath, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), good.size());
    std::ofstream(corruptPath, std::ios::binary).write(reinterpret_cast<const char*>(corrupt.data()), corrupt.size());

    tallix_host::Machine machine;
    tallix_host::DriverImage given{.name = u"\\Driver\\Good", .imagePath = goodPath};
    given.messages = {{0x40040006, "not the image's text\r\n"}};
    tallix_host::Driver* driver = machine.LoadDriver(given);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->Messages().size(), 3u);
    EXPECT_EQ(driver->Messages()[0].id, 0x40040006u);
    EXPECT_EQ(driver->Messages()[0].text, "First line.\r\n");

    testing::internal::CaptureStderr();
    tallix_host::Driver* unreadable = machine.LoadDriver({.name = u"\\Driver\\Corrupt", .imagePath = corruptPath});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_NE(unreadable, nullptr) << "a corrupt message table does not keep the image from running";
    EXPECT_TRUE(unreadable->Messages().empty());
    EXPECT_EQ(said.rfind(corruptPath + ": its message table cannot be read (", 0), 0u) << said;
}

TEST(ImageMessages, TheShippedImageCarriesTheLinkedInDriversTexts)
{
    if (!std::filesystem::exists(kShippedImage)) GTEST_SKIP() << kShippedImage << " is not built (./tallix sys builds it)";
    std::string error;
    auto image = LoadedImage::Load(kShippedImage, tallix_host::PlatformRoutines(), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->MessageTableProblem(), "");
    EXPECT_EQ(Pairs(image->Messages()), LinkedInTexts());
}

// What the event log shows after a reader could not be created and one could not start.
std::vector<std::string> EventsOfFailedReaders(tallix_host::DriverImage driver)
{
    tallix_host::Machine machine;
    std::string error;
    if (machine.LoadDriver(std::move(driver), nullptr, &error) == nullptr) return {"not loaded: " + error};
    auto terminal = [] {
        std::shared_ptr<sim::Terminal> simulator = sim::Terminal::Create();
        simulator->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop")));
        return simulator;
    };
    tallix_host::Terminal* unmade = machine.Plug(terminal(), {.addAndStart = false});
    ntos::FaultRule noDevice;
    noDevice.point = ntos::FaultPoint::IoCreateDevice;
    ntos::ArmFault(noDevice);
    unmade->AddDevice();
    ntos::ClearFaults();
    std::shared_ptr<sim::Terminal> refusing = terminal();
    sim::TerminalFault refusal;
    refusal.kind = sim::FaultKind::RefuseFrame;
    refusal.channel = 0x1F;
    refusal.code = 0x85;
    refusing->ArmFault(refusal);
    machine.Plug(refusing);
    std::vector<std::string> shown;
    for (const tallix_host::LoggedEvent& event : machine.EventLog()) shown.push_back(tallix_host::FormatEvent(event));
    return shown;
}

TEST(ImageMessages, TheEventLogOfTheImageShowsTheSameTextsAsTheLinkedInDriver)
{
    if (!kPlatformConvention) GTEST_SKIP() << "this build cannot call into a driver image";
    if (!std::filesystem::exists(kShippedImage)) GTEST_SKIP() << kShippedImage << " is not built (./tallix sys builds it)";
    tallix_host::DriverImage linkedIn;
    linkedIn.entry = tallix_host::TallixDriverEntry();
    for (const auto& [id, text] : LinkedInTexts()) linkedIn.messages.push_back({id, text});
    const std::vector<std::string> expected = {"0xC0100003  An internal i/o buffer is too small.", "0xC0100002"};
    EXPECT_EQ(EventsOfFailedReaders(linkedIn), expected);
    // The image is given no table: the texts are its own.
    EXPECT_EQ(EventsOfFailedReaders({.imagePath = kShippedImage}), expected);
}

}  // namespace
