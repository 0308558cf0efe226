// A resource section holding one message table, made byte by byte for the loader's tests and
// fuzz seeds: the directory tree (type 11, id 1, one leaf per language) at fixed offsets, so a
// test can corrupt any field, and the message table resource with its blocks and entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pe_image.h"

namespace tallix_test {

struct MessageEntry {
    std::vector<uint8_t> text;  // as stored: 8-bit bytes, or UTF-16 little-endian
    uint16_t flags = 0;         // 0: 8-bit, 1: UTF-16, 2: UTF-8
};

inline MessageEntry AnsiMessage(const std::string& text) { return {std::vector<uint8_t>(text.begin(), text.end()), 0}; }

inline MessageEntry UnicodeMessage(const std::u16string& text)
{
    MessageEntry entry;
    entry.flags = 1;
    for (char16_t unit : text) {
        entry.text.push_back(static_cast<uint8_t>(unit));
        entry.text.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return entry;
}

struct MessageBlock {
    uint32_t low = 0;  // the ids low, low + 1, ... one per entry
    std::vector<MessageEntry> entries;
};

// A message table resource: the block count, the blocks, then each block's entries, every entry
// padded with zeros to a multiple of four bytes as the message compiler writes them.
inline std::vector<uint8_t> MessageTableResource(const std::vector<MessageBlock>& blocks)
{
    std::vector<uint8_t> out(4 + 12 * blocks.size(), 0);
    PeImage::Put32(out, 0, static_cast<uint32_t>(blocks.size()));
    for (size_t b = 0; b < blocks.size(); ++b) {
        const size_t header = 4 + 12 * b;
        PeImage::Put32(out, header, blocks[b].low);
        PeImage::Put32(out, header + 4, blocks[b].low + static_cast<uint32_t>(blocks[b].entries.size()) - 1);
        PeImage::Put32(out, header + 8, static_cast<uint32_t>(out.size()));
        for (const MessageEntry& entry : blocks[b].entries) {
            const size_t at = out.size();
            size_t length = 4 + entry.text.size() + (entry.flags == 1 ? 2 : 1);  // with its terminator
            length = (length + 3) / 4 * 4;
            out.resize(at + length, 0);
            PeImage::Put16(out, at, static_cast<uint16_t>(length));
            PeImage::Put16(out, at + 2, entry.flags);
            std::copy(entry.text.begin(), entry.text.end(), out.begin() + static_cast<long>(at + 4));
        }
    }
    return out;
}

struct ResourceLanguage {
    uint32_t language = 0x0409;
    std::vector<uint8_t> data;
};

// The resource section, to lie at `rva` of the image: the root directory with one entry (type
// 11), its directory with one entry (id 1), the language directory with one leaf per language,
// the leaves' data entries, then the resources' bytes.
class MessageResources {
public:
    static constexpr size_t kTypeEntry = 16;        // the root's entry: key, then offset
    static constexpr size_t kNameDirectory = 24;
    static constexpr size_t kIdEntry = kNameDirectory + 16;
    static constexpr size_t kLanguageDirectory = kIdEntry + 8;
    static constexpr size_t kLanguageEntries = kLanguageDirectory + 16;

    static size_t DataEntry(size_t languages, size_t index) { return kLanguageEntries + 8 * languages + 16 * index; }

    static std::vector<uint8_t> Build(uint32_t rva, const std::vector<ResourceLanguage>& languages)
    {
        std::vector<uint8_t> out(DataEntry(languages.size(), languages.size()), 0);
        PeImage::Put16(out, 14, 1);  // the root: one entry by id
        PeImage::Put32(out, kTypeEntry, 11);
        PeImage::Put32(out, kTypeEntry + 4, 0x80000000u | kNameDirectory);
        PeImage::Put16(out, kNameDirectory + 14, 1);
        PeImage::Put32(out, kIdEntry, 1);
        PeImage::Put32(out, kIdEntry + 4, 0x80000000u | kLanguageDirectory);
        PeImage::Put16(out, kLanguageDirectory + 14, static_cast<uint16_t>(languages.size()));
        for (size_t i = 0; i < languages.size(); ++i) {
            const size_t entry = kLanguageEntries + 8 * i;
            const size_t leaf = DataEntry(languages.size(), i);
            PeImage::Put32(out, entry, languages[i].language);
            PeImage::Put32(out, entry + 4, static_cast<uint32_t>(leaf));
            out.resize((out.size() + 3) / 4 * 4, 0);
            PeImage::Put32(out, leaf, rva + static_cast<uint32_t>(out.size()));
            PeImage::Put32(out, leaf + 4, static_cast<uint32_t>(languages[i].data.size()));
            PeImage::Put32(out, leaf + 8, 1252);  // code page
            out.insert(out.end(), languages[i].data.begin(), languages[i].data.end());
        }
        return out;
    }
};

// An image whose DriverEntry returns STATUS_SUCCESS at once and whose data section is the
// resource section `resources` (built for PeImage::kDataRva).
inline PeImage ImageWithResources(const std::vector<uint8_t>& resources)
{
    PeImage image;
    image.code = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
    image.data = resources;
    // One address after the resources, so that the image has a relocation and loads anywhere.
    image.data.resize((image.data.size() + 7) / 8 * 8 + 8, 0);
    image.relocations = {PeImage::kDataRva + static_cast<uint32_t>(image.data.size()) - 8};
    image.resourceRva = PeImage::kDataRva;
    image.resourceSize = static_cast<uint32_t>(resources.size());
    return image;
}

}  // namespace tallix_test
