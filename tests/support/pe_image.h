// Small PE32+ driver images made byte by byte, for the loader's tests and fuzz seeds: a code
// section, a data section, an import section and a relocation section at fixed addresses, so a
// test knows where everything lies and can corrupt any field of the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tallix_test {

struct PeImport {
    std::string module;
    std::vector<std::string> routines;
};

class PeImage {
public:
    // Where the sections lie: fixed, one page each.
    static constexpr uint32_t kTextRva = 0x1000;
    static constexpr uint32_t kDataRva = 0x2000;
    static constexpr uint32_t kImportRva = 0x3000;
    static constexpr uint32_t kRelocationRva = 0x4000;
    static constexpr uint32_t kImageSize = 0x5000;
    static constexpr uint32_t kFileAlignment = 0x200;
    static constexpr uint32_t kHeadersSize = 0x400;
    // Offsets of the headers' fields in the file.
    static constexpr size_t kPeOffset = 0x40;
    static constexpr size_t kMachineOffset = kPeOffset + 4;
    static constexpr size_t kOptionalOffset = kPeOffset + 24;
    static constexpr size_t kMagicOffset = kOptionalOffset;
    static constexpr size_t kEntryOffset = kOptionalOffset + 16;
    static constexpr size_t kImageBaseOffset = kOptionalOffset + 24;
    static constexpr size_t kImageSizeOffset = kOptionalOffset + 56;
    static constexpr size_t kSectionTableOffset = kOptionalOffset + 240;
    static constexpr size_t kSectionHeaderSize = 40;
    static constexpr size_t kSectionCount = 4;
    // A base in the kernel's half of the address space: never granted to this process, so every
    // load of these images relocates.
    static constexpr uint64_t kPreferredBase = 0xFFFF800000000000ULL;

    static constexpr uint32_t kCode = 0x60000020;      // code, execute, read
    static constexpr uint32_t kData = 0xC0000040;      // initialised data, read, write
    static constexpr uint32_t kReadOnly = 0x42000040;  // initialised data, read, discardable

    std::vector<PeImport> imports;
    std::vector<uint8_t> code;  // at kTextRva; the entry point is its first byte
    std::vector<uint8_t> data;  // at kDataRva
    std::vector<uint32_t> relocations;  // RVAs of 64-bit addresses to relocate
    // The resource directory entry (pe_resources.h builds one to place in `data`); none when the
    // size is 0.
    uint32_t resourceRva = 0;
    uint32_t resourceSize = 0;
    static constexpr size_t kResourceDirectoryOffset = kOptionalOffset + 112 + 8 * 2;

    // The RVA of the address table slot of imports[module].routines[routine].
    uint32_t ImportSlot(size_t module, size_t routine) const
    {
        uint32_t at = kImportRva + static_cast<uint32_t>((imports.size() + 1) * 20);
        for (size_t m = 0; m < imports.size(); ++m) {
            const uint32_t tableBytes = static_cast<uint32_t>((imports[m].routines.size() + 1) * 8);
            if (m == module) return at + tableBytes + static_cast<uint32_t>(routine * 8);
            at += 2 * tableBytes;
        }
        return 0;
    }

    // `call [rip + slot]` for code placed at `codeOffset` of the code section.
    static void EmitCallThroughSlot(std::vector<uint8_t>& out, uint32_t slotRva)
    {
        const uint32_t next = kTextRva + static_cast<uint32_t>(out.size()) + 6;
        out.insert(out.end(), {0xFF, 0x15});
        Append32(out, slotRva - next);
    }
    // `mov rax, [rip + rva]`
    static void EmitLoadQuad(std::vector<uint8_t>& out, uint32_t rva)
    {
        const uint32_t next = kTextRva + static_cast<uint32_t>(out.size()) + 7;
        out.insert(out.end(), {0x48, 0x8B, 0x05});
        Append32(out, rva - next);
    }

    std::vector<uint8_t> Build() const
    {
        const std::vector<uint8_t> importBytes = ImportSection();
        const std::vector<uint8_t> relocationBytes = RelocationSection();
        const std::vector<uint8_t>* contents[kSectionCount] = {&code, &data, &importBytes, &relocationBytes};
        const char* names[kSectionCount] = {".text", ".data", ".idata", ".reloc"};
        const uint32_t rvas[kSectionCount] = {kTextRva, kDataRva, kImportRva, kRelocationRva};
        const uint32_t flags[kSectionCount] = {kCode, kData, kData, kReadOnly};

        std::vector<uint8_t> file(kHeadersSize, 0);
        file[0] = 'M';
        file[1] = 'Z';
        Put32(file, 0x3C, kPeOffset);
        Put32(file, kPeOffset, 0x00004550);
        Put16(file, kMachineOffset, 0x8664);
        Put16(file, kPeOffset + 6, kSectionCount);
        Put16(file, kPeOffset + 20, 240);     // optional header size
        Put16(file, kPeOffset + 22, 0x0022);  // executable, large address aware
        const size_t o = kOptionalOffset;
        Put16(file, o, 0x20B);
        Put32(file, o + 16, kTextRva);        // entry point
        Put32(file, o + 20, kTextRva);        // base of code
        Put64(file, o + 24, kPreferredBase);
        Put32(file, o + 32, 0x1000);          // section alignment
        Put32(file, o + 36, kFileAlignment);
        Put16(file, o + 40, 6);               // operating system version
        Put16(file, o + 48, 6);               // subsystem version
        Put32(file, o + 56, kImageSize);
        Put32(file, o + 60, kHeadersSize);
        Put16(file, o + 68, 1);               // subsystem: native
        Put32(file, o + 108, 16);             // data directories
        if (!imports.empty()) {
            Put32(file, o + 112 + 8 * 1, kImportRva);
            Put32(file, o + 112 + 8 * 1 + 4, static_cast<uint32_t>((imports.size() + 1) * 20));
        }
        if (resourceSize != 0) {
            Put32(file, kResourceDirectoryOffset, resourceRva);
            Put32(file, kResourceDirectoryOffset + 4, resourceSize);
        }
        if (!relocations.empty()) {
            Put32(file, o + 112 + 8 * 5, kRelocationRva);
            Put32(file, o + 112 + 8 * 5 + 4, static_cast<uint32_t>(relocationBytes.size()));
        }
        for (size_t i = 0; i < kSectionCount; ++i) {
            const size_t header = kSectionTableOffset + i * kSectionHeaderSize;
            std::memcpy(&file[header], names[i], std::strlen(names[i]));
            const uint32_t raw = RoundUp(static_cast<uint32_t>(contents[i]->size()), kFileAlignment);
            Put32(file, header + 8, std::max<uint32_t>(static_cast<uint32_t>(contents[i]->size()), 1));
            Put32(file, header + 12, rvas[i]);
            Put32(file, header + 16, raw);
            Put32(file, header + 20, raw != 0 ? static_cast<uint32_t>(file.size()) : 0);
            Put32(file, header + 36, flags[i]);
            file.insert(file.end(), contents[i]->begin(), contents[i]->end());
            file.resize(RoundUp(static_cast<uint32_t>(file.size()), kFileAlignment), 0);
        }
        return file;
    }

    // Where section `index`'s header and raw data lie in a built file.
    static size_t SectionHeaderOffset(size_t index) { return kSectionTableOffset + index * kSectionHeaderSize; }
    static uint32_t Read32(const std::vector<uint8_t>& file, size_t at)
    {
        return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    }
    static void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value)
    {
        out[at] = static_cast<uint8_t>(value);
        out[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    static void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
    {
        Put16(out, at, static_cast<uint16_t>(value));
        Put16(out, at + 2, static_cast<uint16_t>(value >> 16));
    }
    static void Put64(std::vector<uint8_t>& out, size_t at, uint64_t value)
    {
        Put32(out, at, static_cast<uint32_t>(value));
        Put32(out, at + 4, static_cast<uint32_t>(value >> 32));
    }
    static void Append32(std::vector<uint8_t>& out, uint32_t value)
    {
        out.resize(out.size() + 4);
        Put32(out, out.size() - 4, value);
    }

private:
    static uint32_t RoundUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

    std::vector<uint8_t> ImportSection() const
    {
        if (imports.empty()) return {};
        std::vector<uint8_t> out((imports.size() + 1) * 20, 0);
        // Lookup and address tables, module by module, then the names.
        std::vector<std::pair<size_t, std::string>> pendingNames;  // (slot offset in out, name)
        std::vector<uint32_t> tableAt;
        for (size_t m = 0; m < imports.size(); ++m) {
            const size_t tableBytes = (imports[m].routines.size() + 1) * 8;
            const size_t lookup = out.size();
            out.resize(out.size() + 2 * tableBytes, 0);
            Put32(out, m * 20, kImportRva + static_cast<uint32_t>(lookup));
            Put32(out, m * 20 + 16, kImportRva + static_cast<uint32_t>(lookup + tableBytes));
            for (size_t r = 0; r < imports[m].routines.size(); ++r) {
                pendingNames.emplace_back(lookup + r * 8, imports[m].routines[r]);
                pendingNames.emplace_back(lookup + tableBytes + r * 8, imports[m].routines[r]);
            }
        }
        for (const auto& [slot, name] : pendingNames) {
            if (out.size() % 2) out.push_back(0);
            Put64(out, slot, kImportRva + out.size());
            out.insert(out.end(), {0, 0});  // hint
            out.insert(out.end(), name.begin(), name.end());
            out.push_back(0);
        }
        for (size_t m = 0; m < imports.size(); ++m) {
            Put32(out, m * 20 + 12, kImportRva + static_cast<uint32_t>(out.size()));
            out.insert(out.end(), imports[m].module.begin(), imports[m].module.end());
            out.push_back(0);
        }
        return out;
    }

    std::vector<uint8_t> RelocationSection() const
    {
        std::vector<uint8_t> out;
        for (uint32_t rva : relocations) {
            const size_t block = out.size();
            out.resize(out.size() + 12, 0);
            Put32(out, block, rva & ~0xFFFu);
            Put32(out, block + 4, 12);
            Put16(out, block + 8, static_cast<uint16_t>(0xA000 | (rva & 0xFFF)));
            Put16(out, block + 10, 0);  // padding entry of type absolute
        }
        return out;
    }
};

}  // namespace tallix_test
