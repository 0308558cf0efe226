// An image's message table, read from its resource directory (image_loader.h). The directory is
// a tree of three levels (type, name, language) whose offsets count from the directory's start;
// its leaves hold the address and size of the resource's bytes. A message table resource is a
// list of blocks of consecutive ids, each block pointing at its entries: a length (header
// included), flags (8-bit, UTF-16 or UTF-8 text) and the text. Nothing here is believed before
// it is checked against the bytes it lies in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "image_loader.h"

namespace tallix_host {

namespace {

constexpr uint32_t kResourceTypeMessageTable = 11;
constexpr uint32_t kMessageTableId = 1;
constexpr uint16_t kLanguageUsEnglish = 0x0409;
constexpr uint16_t kLanguageNeutral = 0x0000;
constexpr uint16_t kPrimaryLanguageEnglish = 0x09;

constexpr uint32_t kSubdirectory = 0x80000000u;  // in an entry's offset: a directory, not a leaf
constexpr uint32_t kNamedEntry = 0x80000000u;    // in an entry's key: a name, not an id
constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;

constexpr uint16_t kMessageAnsi = 0x0000;
constexpr uint16_t kMessageUnicode = 0x0001;
constexpr uint16_t kMessageUtf8 = 0x0002;
constexpr size_t kMessageBlockSize = 12;
constexpr size_t kMessageEntryHeaderSize = 4;
// A driver has a handful of messages; a table whose blocks name more entries than this is not
// believed (overlapping blocks could otherwise make a small resource stand for billions).
constexpr size_t kMaximumEntries = 65536;
// And the texts together are bounded too: blocks of other ids over the same long entry would
// otherwise copy one entry's bytes again for every id.
constexpr size_t kMaximumTextBytes = 1u << 20;

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Little-endian reads from a range; callers check with Has first.
class Range {
public:
    explicit Range(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t size() const { return bytes_.size(); }
    bool Has(uint64_t offset, uint64_t length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }
    uint16_t U16(size_t offset) const { return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8); }
    uint32_t U32(size_t offset) const { return U16(offset) | static_cast<uint32_t>(U16(offset + 2)) << 16; }
    std::span<const uint8_t> Sub(size_t offset, size_t length) const { return bytes_.subspan(offset, length); }

private:
    std::span<const uint8_t> bytes_;
};

void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code >> 18));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// UTF-16 (little-endian) as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf8FromUtf16(std::span<const uint8_t> bytes)
{
    std::string out;
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t code = unit(i);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            AppendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, code);
        }
    }
    return out;
}

class MessageTableReader {
public:
    MessageTableReader(std::span<const uint8_t> image, uint32_t directory, uint32_t size)
        : image_(image), directoryRva_(directory), directorySize_(size), directory_(std::span<const uint8_t>())
    {
    }

    ImageMessageTable Read()
    {
        ImageMessageTable table;
        if (directorySize_ == 0) return table;  // no resources
        std::span<const uint8_t> resource;
        bool found = false;
        if (!FindResource(&resource, &found) || (found && !ReadMessages(resource, &table.messages))) {
            table.messages.clear();
            table.problem = "its message table cannot be read (" + problem_ + "); its events are shown without texts";
        }
        return table;
    }

private:
    bool Fail(std::string why)
    {
        problem_ = std::move(why);
        return false;
    }

    // The entries of the directory at `offset` (from the resource directory's start): where
    // they begin and how many there are, each checked to lie inside the resource directory.
    bool Entries(uint32_t offset, size_t* first, size_t* count)
    {
        if (!directory_.Has(offset, kDirectoryHeaderSize))
            return Fail("a resource directory at offset " + Hex(offset) + " lies outside the resource section's " +
                        Hex(directory_.size()) + " bytes");
        *count = size_t{directory_.U16(offset + 12)} + directory_.U16(offset + 14);
        *first = offset + kDirectoryHeaderSize;
        if (!directory_.Has(*first, *count * kDirectoryEntrySize))
            return Fail("the resource directory at offset " + Hex(offset) + " claims " + std::to_string(*count) +
                        " entries, which run past the resource section");
        return true;
    }

    // The offset of the subdirectory under `id` in the directory at `offset`, with `found` set;
    // `found` clear when the directory has no such entry. False when the directory does not
    // read, or the entry is a leaf where a directory belongs.
    bool Subdirectory(uint32_t offset, uint32_t id, const char* what, uint32_t* child, bool* found)
    {
        size_t first = 0, count = 0;
        if (!Entries(offset, &first, &count)) return false;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = first + i * kDirectoryEntrySize;
            const uint32_t key = directory_.U32(at);
            if ((key & kNamedEntry) != 0 || key != id) continue;
            const uint32_t target = directory_.U32(at + 4);
            if ((target & kSubdirectory) == 0)
                return Fail(std::string("the message table's ") + what + " entry is a leaf, not a directory");
            *child = target & ~kSubdirectory;
            *found = true;
            return true;
        }
        *found = false;
        return true;
    }

    bool FindResource(std::span<const uint8_t>* resource, bool* found)
    {
        if (directoryRva_ > image_.size() || directorySize_ > image_.size() - directoryRva_)
            return Fail("the resource directory at " + Hex(directoryRva_) + " (" + Hex(directorySize_) +
                        " bytes) lies outside the image");
        directory_ = Range(image_.Sub(directoryRva_, directorySize_));
        uint32_t names = 0, languages = 0;
        if (!Subdirectory(0, kResourceTypeMessageTable, "type", &names, found)) return false;
        if (!*found) return true;
        if (!Subdirectory(names, kMessageTableId, "id", &languages, found)) return false;
        if (!*found) return true;
        // Levels deeper than the language are not followed: the tree has three, and an offset
        // that leads back up cannot make this loop.
        size_t first = 0, count = 0;
        if (!Entries(languages, &first, &count)) return false;
        std::optional<size_t> chosen;
        int chosenRank = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = first + i * kDirectoryEntrySize;
            const uint32_t key = directory_.U32(at);
            if ((key & kNamedEntry) != 0) continue;
            const uint16_t language = static_cast<uint16_t>(key);
            const int rank = key > 0xFFFF ? 1
                             : language == kLanguageUsEnglish ? 4
                             : language == kLanguageNeutral ? 3
                             : (language & 0x3FF) == kPrimaryLanguageEnglish ? 2
                                                                             : 1;
            if (rank > chosenRank) {
                chosen = at;
                chosenRank = rank;
            }
        }
        if (!chosen) {
            *found = false;
            return true;
        }
        const uint32_t leaf = directory_.U32(*chosen + 4);
        if ((leaf & kSubdirectory) != 0) return Fail("the message table's language entry is a directory, not a leaf");
        if (!directory_.Has(leaf, kDataEntrySize))
            return Fail("the message table's data entry at offset " + Hex(leaf) + " lies outside the resource section");
        const uint32_t dataRva = directory_.U32(leaf);
        const uint32_t dataSize = directory_.U32(leaf + 4);
        if (dataRva > image_.size() || dataSize > image_.size() - dataRva)
            return Fail("the message table's bytes at " + Hex(dataRva) + " (" + Hex(dataSize) +
                        " bytes) lie outside the image");
        *resource = image_.Sub(dataRva, dataSize);
        *found = true;
        return true;
    }

    bool ReadMessages(std::span<const uint8_t> bytes, std::vector<ImageMessage>* messages)
    {
        const Range table(bytes);
        if (!table.Has(0, 4)) return Fail("the message table is " + std::to_string(table.size()) + " bytes long");
        const uint32_t blocks = table.U32(0);
        if (!table.Has(4, uint64_t{blocks} * kMessageBlockSize))
            return Fail("the message table claims " + std::to_string(blocks) + " blocks, which run past its " +
                        std::to_string(table.size()) + " bytes");
        std::set<uint32_t> seen;
        size_t entries = 0;
        size_t textBytes = 0;
        for (uint32_t block = 0; block < blocks; ++block) {
            const size_t at = 4 + block * kMessageBlockSize;
            const uint32_t low = table.U32(at), high = table.U32(at + 4);
            uint64_t entry = table.U32(at + 8);
            const std::string which = "block " + std::to_string(block + 1) + " (ids " + Hex(low) + " to " + Hex(high) + ")";
            if (high < low) return Fail(which + " ends before it begins");
            for (uint64_t id = low; id <= high; ++id) {
                if (++entries > kMaximumEntries)
                    return Fail("the message table's blocks name more than " + std::to_string(kMaximumEntries) + " entries");
                if (!table.Has(entry, kMessageEntryHeaderSize))
                    return Fail(which + ": the entry of id " + Hex(id) + " at " + Hex(entry) + " lies outside the table");
                const uint16_t length = table.U16(entry);
                const uint16_t flags = table.U16(entry + 2);
                if (length < kMessageEntryHeaderSize || !table.Has(entry, length))
                    return Fail(which + ": the entry of id " + Hex(id) + " has length " + std::to_string(length) +
                                ", which does not fit the table");
                std::span<const uint8_t> text = table.Sub(entry + kMessageEntryHeaderSize, length - kMessageEntryHeaderSize);
                ImageMessage message;
                message.id = static_cast<uint32_t>(id);
                if (flags == kMessageAnsi || flags == kMessageUtf8) {
                    message.text.assign(text.begin(), text.end());
                    message.text.erase(message.text.find_last_not_of('\0') + 1);
                } else if (flags == kMessageUnicode) {
                    if (text.size() % 2 != 0)
                        return Fail(which + ": the UTF-16 text of id " + Hex(id) + " has an odd length");
                    size_t units = text.size() / 2;
                    while (units > 0 && text[2 * units - 2] == 0 && text[2 * units - 1] == 0) --units;
                    message.text = Utf8FromUtf16(text.first(2 * units));
                } else {
                    return Fail(which + ": the entry of id " + Hex(id) + " has unknown flags " + Hex(flags));
                }
                // The platform looks an id up in block order and takes the first it finds.
                if (seen.insert(message.id).second) {
                    textBytes += message.text.size();
                    if (textBytes > kMaximumTextBytes)
                        return Fail("the message table's texts come to more than " + std::to_string(kMaximumTextBytes) +
                                    " bytes");
                    messages->push_back(std::move(message));
                }
                entry += length;
            }
        }
        return true;
    }

    Range image_;
    uint32_t directoryRva_;
    uint32_t directorySize_;
    Range directory_;
    std::string problem_;
};

}  // namespace

ImageMessageTable ReadImageMessageTable(std::span<const uint8_t> image, uint32_t directory, uint32_t size)
{
    return MessageTableReader(image, directory, size).Read();
}

}  // namespace tallix_host
