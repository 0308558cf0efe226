// The resources of the built kernel-mode images (build/sys/<arch>/tallix.sys, ./tallix sys),
// read back from each image's resource directory, against the table the host build generates
// from the same sources: the message table and the version resource. Skipped with the reason
// when an image has not been built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_resources.h"

namespace {

// Reads each built driver image as plain bytes and decodes its resources by hand, so that what was
// linked in can be compared with the generated driver_resources tables. The fixture loads one
// image per architecture into a PeResources, and each test asks Find for one resource by type, id
// and language and gets a copy of its bytes. ReadMessageTable turns the message table into a map,
// while ReadVersionNode and Children walk the version resource as a tree. Reads of structure
// fields go through Bytes, so a truncated or inconsistent file ends the parse early and shows up
// as a failed expectation.
constexpr uint32_t kResourceTypeMessageTable = 11;
constexpr uint32_t kResourceTypeVersion = 16;

// Little-endian reads that yield nothing past the end of the bytes.
struct Bytes {
    std::vector<uint8_t> data;
    std::optional<uint32_t> U32(size_t at) const
    {
        // The first test keeps the unsigned subtraction from wrapping when the offset is already
        // past the end. With 10 bytes, offset 6 is the last that yields a value; offset 7 leaves 3
        // bytes and yields nothing.
        if (at > data.size() || data.size() - at < 4) return std::nullopt;
        uint32_t value;
        // Copied rather than read through a cast pointer, because the offset need not be aligned
        // for the type.
        std::memcpy(&value, data.data() + at, 4);
        return value;
    }
    std::optional<uint16_t> U16(size_t at) const
    {
        if (at > data.size() || data.size() - at < 2) return std::nullopt;
        uint16_t value;
        std::memcpy(&value, data.data() + at, 2);
        return value;
    }
};

// A PE image's resources, found through its resource directory: type, then name, then language.
class PeResources {
public:
    // Every early return leaves valid_ false, which is how a caller learns that the headers could
    // not be read. A file that cannot be opened gives no bytes and ends at the first signature
    // test.
    explicit PeResources(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        image_.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        const auto peOffset = image_.U32(0x3C);
        // An empty optional compares unequal to any value, so a file too short for either
        // signature is refused here too. The offset at 0x3C is checked before it is dereferenced.
        if (image_.U16(0) != 0x5A4D || !peOffset || image_.U32(*peOffset) != 0x00004550u) return;
        // The COFF header follows the 4-byte signature and is 20 bytes long; the optional header
        // comes straight after it.
        const size_t coff = *peOffset + 4;
        const auto sections = image_.U16(coff + 2);
        const auto optionalSize = image_.U16(coff + 16);
        const size_t optional = coff + 20;
        const auto magic = image_.U16(optional);
        if (!sections || !optionalSize || !magic) return;
        is64_ = *magic == 0x20B;
        // The data directories start later in a 64-bit optional header because some of its fields
        // are wider. Entries are 8 bytes and the resource directory is number 2, so its address is
        // at 112 + 16 = 128 or 96 + 16 = 112.
        const size_t directories = optional + (is64_ ? 112 : 96);
        const auto resourceRva = image_.U32(directories + 2 * 8);
        // The section table is located by the declared size of the optional header, since that
        // size differs between images.
        const size_t table = optional + *optionalSize;
        for (uint16_t i = 0; i < *sections; ++i) {
            const size_t header = table + 40u * i;
            const auto virtualSize = image_.U32(header + 8), virtualAddress = image_.U32(header + 12);
            const auto rawSize = image_.U32(header + 16), rawOffset = image_.U32(header + 20);
            if (!virtualSize || !virtualAddress || !rawSize || !rawOffset) return;
            sections_.push_back({*virtualAddress, std::max(*virtualSize, *rawSize), *rawSize, *rawOffset});
        }
        // This has to follow the loop, because FileOffset searches the sections collected there.
        // An image without resources still counts as valid; HasResourceDirectory reports that case
        // separately.
        if (resourceRva && *resourceRva != 0) resourceBase_ = FileOffset(*resourceRva);
        valid_ = true;
    }

    bool Valid() const { return valid_; }
    bool Is64() const { return is64_; }
    bool HasResourceDirectory() const { return resourceBase_.has_value(); }

    // The bytes of resource type/id/language, or nothing when the directory has no such leaf.
    std::optional<std::vector<uint8_t>> Find(uint32_t type, uint32_t id, uint32_t language) const
    {
        if (!resourceBase_) return std::nullopt;
        std::optional<uint32_t> node = 0x80000000u;  // the root, as a subdirectory offset 0
        // The high bit of a target marks a subdirectory and the rest is its offset from the
        // directory's start: 0x80000018 leads to the table at 0x18. Each of the three levels must
        // begin at a subdirectory, so a leaf met too early ends the search.
        for (uint32_t key : {type, id, language}) {
            if (!node || (*node & 0x80000000u) == 0) return std::nullopt;
            node = Child(*node & 0x7FFFFFFFu, key);
        }
        if (!node || (*node & 0x80000000u) != 0) return std::nullopt;
        // The leaf's own offset counts from the directory's start, but the data address stored in
        // it is relative to the image base and has to be mapped through the sections.
        const auto dataRva = image_.U32(*resourceBase_ + *node);
        const auto size = image_.U32(*resourceBase_ + *node + 4);
        if (!dataRva || !size) return std::nullopt;
        const auto offset = FileOffset(*dataRva);
        if (!offset || *offset > image_.data.size() || image_.data.size() - *offset < *size) return std::nullopt;
        return std::vector<uint8_t>(image_.data.begin() + static_cast<std::ptrdiff_t>(*offset),
                                    image_.data.begin() + static_cast<std::ptrdiff_t>(*offset + *size));
    }

private:
    struct Section {
        uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
    };

    std::optional<size_t> FileOffset(uint32_t rva) const
    {
        for (const Section& section : sections_) {
            // Bounded by the raw size because addresses beyond it have no bytes in the file. For a
            // section at 0x3000 with raw offset 0x1200, address 0x3010 maps to 0x1210. Testing the
            // lower bound first keeps the subtraction from wrapping.
            if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
                return section.rawOffset + (rva - section.virtualAddress);
            }
        }
        return std::nullopt;
    }

    // The entry of a directory (at an offset from the directory's start) with a numeric id.
    std::optional<uint32_t> Child(uint32_t directory, uint32_t key) const
    {
        // Dereferences resourceBase_ unchecked, so a caller must first make sure it is set, as
        // Find does.
        const size_t at = *resourceBase_ + directory;
        const auto named = image_.U16(at + 12), numbered = image_.U16(at + 14);
        if (!named || !numbered) return std::nullopt;
        // Named and numbered entries share one array of 8-byte entries behind the 16-byte header.
        // The loop covers both kinds and passes over the named ones by the high bit of their first
        // field.
        for (uint32_t i = 0; i < uint32_t{*named} + *numbered; ++i) {
            const auto name = image_.U32(at + 16 + 8 * i), target = image_.U32(at + 20 + 8 * i);
            if (name && target && (*name & 0x80000000u) == 0 && *name == key) return *target;
        }
        return std::nullopt;
    }

    Bytes image_;
    std::vector<Section> sections_;
    // File offset of the resource directory; empty when the image declares none or when its
    // address lies in no section's raw data.
    std::optional<size_t> resourceBase_;
    bool valid_ = false;
    bool is64_ = false;
};

// A message table resource: blocks of consecutive ids; each entry a length, flags (0: 8-bit
// text, 1: UTF-16) and the text, padded with zeros.
std::map<uint32_t, std::string> ReadMessageTable(const std::vector<uint8_t>& resource, bool* eightBit)
{
    const Bytes bytes{resource};
    std::map<uint32_t, std::string> table;
    *eightBit = true;
    const uint32_t blocks = bytes.U32(0).value_or(0);
    // The cap keeps a corrupt block count from causing a very long loop.
    for (uint32_t block = 0; block < blocks && block < 64; ++block) {
        // Block descriptors are 12 bytes each behind the 4-byte count, so those of block 1 are
        // read at 16, 20 and 24.
        const auto low = bytes.U32(4 + 12 * block), high = bytes.U32(8 + 12 * block);
        const auto first = bytes.U32(12 + 12 * block);
        if (!low || !high || !first) break;
        size_t offset = *first;
        for (uint32_t id = *low; id <= *high; ++id) {
            const auto length = bytes.U16(offset), flags = bytes.U16(offset + 2);
            // The length includes the 4 bytes of header. A smaller one would make the text length
            // below wrap, and a zero would never advance the offset. The break leaves only this
            // block; the next one is still read.
            if (!length || !flags || *length < 4 || offset + *length > resource.size()) break;
            if (*flags != 0) *eightBit = false;
            std::string text(reinterpret_cast<const char*>(resource.data() + offset + 4), *length - 4u);
            // For a text made up of zeros alone the search returns npos, and npos + 1 is 0, so the
            // whole string is erased.
            text.erase(text.find_last_not_of('\0') + 1);
            table[id] = text;
            offset += *length;
        }
    }
    return table;
}

// A version resource node: length, value length, type (1: text), key, value, children, each
// field on a 4-byte boundary.
struct VersionNode {
    std::u16string key;
    // These offsets count from the start of the resource, not of the node, and end does not
    // include the padding before the next sibling.
    size_t valueOffset = 0, valueBytes = 0, childrenOffset = 0, end = 0;
    uint16_t type = 0;
};

// The limit is the end of the enclosing node, or the resource size for the root, so a child cannot
// claim bytes beyond its parent.
std::optional<VersionNode> ReadVersionNode(const Bytes& bytes, size_t at, size_t limit)
{
    const auto length = bytes.U16(at), valueLength = bytes.U16(at + 2), type = bytes.U16(at + 4);
    if (!length || !valueLength || !type || *length < 6 || at + *length > limit) return std::nullopt;
    VersionNode node;
    node.type = *type;
    node.end = at + *length;
    size_t cursor = at + 6;
    for (;;) {
        const auto unit = bytes.U16(cursor);
        if (!unit || cursor + 2 > node.end) return std::nullopt;
        cursor += 2;
        if (*unit == 0) break;
        node.key.push_back(static_cast<char16_t>(*unit));
    }
    // Rounds up to the next multiple of four. The root key VS_VERSION_INFO takes 32 bytes with its
    // terminator, so the cursor moves from 6 to 38 and the value starts at 40.
    cursor = (cursor + 3) & ~size_t{3};
    node.valueOffset = cursor;
    // A text value gives its length in 16-bit units and a binary one in bytes: 13 means 26 bytes
    // for text but 13 for binary.
    node.valueBytes = node.type == 1 ? size_t{*valueLength} * 2 : *valueLength;
    if (node.valueOffset + node.valueBytes > node.end) return std::nullopt;
    // In a node without children this can lie at or past the end, and the loop in Children then
    // does not run.
    node.childrenOffset = (node.valueOffset + node.valueBytes + 3) & ~size_t{3};
    return node;
}

std::vector<VersionNode> Children(const Bytes& bytes, const VersionNode& parent)
{
    std::vector<VersionNode> children;
    for (size_t at = parent.childrenOffset; at + 6 <= parent.end;) {
        const auto child = ReadVersionNode(bytes, at, parent.end);
        // A malformed child ends the list, but the children read before it are still returned.
        if (!child) break;
        children.push_back(*child);
        // Siblings start on a 4-byte boundary, so a child ending at 90 is followed by one at 92.
        // Since a node is at least 6 bytes long, each round moves forward.
        at = (child->end + 3) & ~size_t{3};
    }
    return children;
}

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    // A unit outside ASCII becomes a question mark, so the result has one character per unit and a
    // comparison with plain text stays possible.
    for (char16_t unit : text) narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return narrow;
}

std::string TextValue(const Bytes& bytes, const VersionNode& node)
{
    std::u16string text;
    // Stops at the first zero or at the end of the value, so a text stored without a terminator is
    // read as well.
    for (size_t at = node.valueOffset; at + 2 <= node.valueOffset + node.valueBytes; at += 2) {
        const uint16_t unit = bytes.U16(at).value_or(0);
        if (unit == 0) break;
        text.push_back(static_cast<char16_t>(unit));
    }
    return Narrow(text);
}

struct ImageCase {
    const char* arch;
    bool is64;
};
// GoogleTest finds this by argument-dependent lookup and prints the architecture in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ImageCase& image, std::ostream* out) { *out << image.arch; }

class BuiltImage : public testing::TestWithParam<ImageCase> {
protected:
    void SetUp() override
    {
        path_ = std::string(TALLIX_SYS_DIR) + "/" + GetParam().arch + "/tallix.sys";
        // A missing image skips the test, while one that is there but cannot be parsed fails it.
        // Either way the test body does not run, so the bodies may dereference image_ without
        // checking it.
        if (!std::ifstream(path_).good()) GTEST_SKIP() << path_ << " is not built (./tallix sys builds it)";
        image_.emplace(path_);
        ASSERT_TRUE(image_->Valid()) << path_ << " is no PE image";
        ASSERT_EQ(image_->Is64(), GetParam().is64) << path_;
        ASSERT_TRUE(image_->HasResourceDirectory()) << path_ << " has no resource directory";
    }
    std::string path_;
    std::optional<PeResources> image_;
};

TEST_P(BuiltImage, CarriesTheMessageTableOfTheDriversMessageFile)
{
    const auto resource = image_->Find(kResourceTypeMessageTable, driver_resources::kMessageTableResource,
                                       driver_resources::kMessageTableLanguage);
    ASSERT_TRUE(resource.has_value()) << "no message table " << driver_resources::kMessageTableResource
                                      << ", language " << driver_resources::kMessageTableLanguage;
    std::map<uint32_t, std::string> expected;
    for (const driver_resources::Message& message : driver_resources::kMessages) {
        expected[message.id] = std::string(message.text);
    }
    // Two messages with the same id would collapse into one map entry, and an empty generated
    // table could match an empty resource; the fixed count catches both. It has to change along
    // with the number of messages.
    ASSERT_EQ(expected.size(), 6u);
    bool eightBit = false;
    // Whole maps are compared, so an extra message in the image fails as well as a missing one.
    // The call also sets eightBit, which is why that is tested afterwards.
    EXPECT_EQ(ReadMessageTable(*resource, &eightBit), expected);
    EXPECT_TRUE(eightBit) << "every text is stored in 8-bit characters";
}

TEST_P(BuiltImage, CarriesTheVersionResourceOfTheDriversResourceScript)
{
    const auto resource = image_->Find(kResourceTypeVersion, 1, driver_resources::kStringTableLanguage);
    ASSERT_TRUE(resource.has_value()) << "no version resource 1 in language 0x409";
    const Bytes bytes{*resource};
    const auto root = ReadVersionNode(bytes, 0, resource->size());
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(Narrow(root->key), "VS_VERSION_INFO");
    // Fatal, because the reads below use fixed offsets up to 44 bytes into this value.
    ASSERT_EQ(root->valueBytes, 52u) << "the fixed file information";

    const size_t fixed = root->valueOffset;
    EXPECT_EQ(bytes.U32(fixed), 0xFEEF04BDu);
    // A version is two 32-bit values with the more significant part in the upper half: 0x00020007
    // and 0x00000001 give 2, 7, 0, 1.
    auto versionAt = [&](size_t at) {
        const uint32_t high = bytes.U32(at).value_or(0), low = bytes.U32(at + 4).value_or(0);
        return std::vector<uint16_t>{static_cast<uint16_t>(high >> 16), static_cast<uint16_t>(high),
                                     static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(low)};
    };
    EXPECT_EQ(versionAt(fixed + 8), std::vector<uint16_t>(std::begin(driver_resources::kFileVersion),
                                                          std::end(driver_resources::kFileVersion)));
    EXPECT_EQ(versionAt(fixed + 16), std::vector<uint16_t>(std::begin(driver_resources::kProductVersion),
                                                           std::end(driver_resources::kProductVersion)));
    EXPECT_EQ(bytes.U32(fixed + 32), 0x00040004u) << "VOS_NT_WINDOWS32";
    EXPECT_EQ(bytes.U32(fixed + 36), 3u) << "VFT_DRV";
    EXPECT_EQ(bytes.U32(fixed + 40), 7u) << "VFT2_DRV_SYSTEM";

    std::map<std::string, std::string> strings;
    std::string tableKey;
    std::vector<uint16_t> translation;
    for (const VersionNode& block : Children(bytes, *root)) {
        if (Narrow(block.key) == "StringFileInfo") {
            for (const VersionNode& table : Children(bytes, block)) {
                // With several string tables the last key would remain while the strings of all of
                // them merge into one map.
                tableKey = Narrow(table.key);
                for (const VersionNode& entry : Children(bytes, table)) strings[Narrow(entry.key)] = TextValue(bytes, entry);
            }
        } else if (Narrow(block.key) == "VarFileInfo") {
            for (const VersionNode& var : Children(bytes, block)) {
                if (Narrow(var.key) != "Translation") continue;
                // Reads the whole value rather than one language and code page pair, so an
                // additional pair in the image makes the comparison fail.
                for (size_t at = var.valueOffset; at + 2 <= var.valueOffset + var.valueBytes; at += 2) {
                    translation.push_back(bytes.U16(at).value_or(0));
                }
            }
        }
    }
    // Eight hexadecimal digits and the terminator. Language 0x0409 with code page 0x04B0, for
    // example, gives 040904B0.
    char expectedKey[9];
    std::snprintf(expectedKey, sizeof(expectedKey), "%04X%04X", driver_resources::kStringTableLanguage,
                  driver_resources::kStringTableCodePage);
    EXPECT_EQ(tableKey, expectedKey);
    std::map<std::string, std::string> expected;
    for (const driver_resources::VersionString& string : driver_resources::kVersionStrings) {
        expected[std::string(string.name)] = std::string(string.value);
    }
    EXPECT_EQ(strings, expected);
    // Comes after the comparison of the maps because indexing would insert an empty entry for a
    // missing name. The literal pins the version independently of the generated table.
    EXPECT_EQ(strings["FileVersion"], "2.07.00.0001");
    EXPECT_EQ(translation, std::vector<uint16_t>(std::begin(driver_resources::kTranslation),
                                                 std::end(driver_resources::kTranslation)));
}

// The architecture doubles as the test name's suffix, where GoogleTest accepts only letters,
// digits and underscores, and as the directory that SetUp looks in.
INSTANTIATE_TEST_SUITE_P(Architectures, BuiltImage,
                         testing::Values(ImageCase{"x64", true}, ImageCase{"x86", false}),
                         [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.arch); });

}  // namespace
