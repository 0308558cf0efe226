// The image loader (image_loader.h). The file is read whole, checked field by field, and only
// then mapped; the mapping is released on every way out until the image is handed back.
#include "image_loader.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_debugger.h"
#include "ntos/machine.h"

namespace tallix_host {

namespace {

// ---------------------------------------------------------------------------------------------
// The PE32+ format's numbers used here.
constexpr uint16_t kDosMagic = 0x5A4D;           // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
constexpr uint16_t kMachineAmd64 = 0x8664;
// This machine and ARM64 are known only so that the refusal can name them.
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileRelocsStripped = 0x0001;

constexpr size_t kCoffHeaderSize = 20;
// The directories follow these bytes, eight bytes each. An optional header of 240 bytes leaves 240
// - 112 = 128, room for 16 of them.
constexpr size_t kOptionalFixedSize = 112;  // PE32+ optional header up to its data directories
constexpr size_t kSectionHeaderSize = 40;
// Not a multiple of four, so most records lie unaligned; they are read byte by byte through Bytes.
constexpr size_t kSymbolSize = 18;
constexpr uint8_t kSymbolClassExternal = 2;

constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryResource = 2;
constexpr unsigned kDirectoryException = 3;
constexpr unsigned kDirectoryBaseRelocation = 5;
constexpr unsigned kDirectoryTls = 9;
constexpr unsigned kDirectoryDelayImport = 13;

// Counts only together with a raw offset of zero: ReadSections and Map test both, and the two
// tests must stay alike.
constexpr uint32_t kSectionUninitialisedData = 0x00000080;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;

constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationDir64 = 10;

// The top bit of a 64-bit import entry. When it is set, the low 16 bits are an ordinal and there
// is no name to read.
constexpr uint64_t kImportByOrdinal = 1ULL << 63;

// Bounds on what a driver image can sensibly be; beyond them the file is refused rather than
// believed (a corrupt size field must not make the host map gigabytes).
constexpr uint64_t kMaximumImageSize = 256u << 20;
constexpr unsigned kMaximumSections = 96;
// Bounds the names of imports and symbols, so that a corrupt offset into text without a NUL is
// given up early.
constexpr size_t kMaximumNameLength = 512;
constexpr size_t kMaximumFileSize = 256u << 20;

// For messages. The longest result is "0x", 16 digits and the NUL, 19 characters.
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The alignment must not be zero. RoundUp(0x1234, 0x1000) is 0x2000, and a value already aligned
// stays as it is. In 64 bits the sum cannot overflow for the 32-bit sizes passed here.
uint64_t RoundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Little-endian reads from a byte range, each checked against its end.
class Bytes {
public:
    // Only a view: the storage must outlive it. Its numeric reads and At do not check anything
    // themselves, so a caller asks Has first or has bounded the offset in another way.
    explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t size() const { return bytes_.size(); }
    // The length is compared with what is left after the offset, rather than adding the two, so
    // that a huge offset or length cannot wrap round and pass.
    bool Has(uint64_t offset, uint64_t length) const { return offset <= bytes_.size() && length <= bytes_.size() - offset; }
    uint16_t U16(size_t offset) const { return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8); }
    // The upper half is widened before it is shifted, so that a set top bit does not land in a
    // signed int's sign.
    uint32_t U32(size_t offset) const { return U16(offset) | static_cast<uint32_t>(U16(offset + 2)) << 16; }
    uint64_t U64(size_t offset) const { return U32(offset) | static_cast<uint64_t>(U32(offset + 4)) << 32; }
    const uint8_t* At(size_t offset) const { return bytes_.data() + offset; }
    // A NUL-terminated string at `offset` of at most `limit` characters; false when it runs past
    // the end or the limit.
    bool String(size_t offset, size_t limit, std::string* out) const
    {
        if (offset >= bytes_.size()) return false;
        // One more than the limit, for the NUL: a name of exactly `limit` characters is still
        // accepted.
        const size_t room = std::min(bytes_.size() - offset, limit + 1);
        const void* end = std::memchr(bytes_.data() + offset, 0, room);
        if (end == nullptr) return false;
        out->assign(reinterpret_cast<const char*>(bytes_.data() + offset),
                    static_cast<const uint8_t*>(end) - (bytes_.data() + offset));
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A name that is not a mangled C++ name, such as a C function's, comes back unchanged. The
// demangler's buffer comes from malloc, hence free.
std::string Demangle(const std::string& name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string result(plain);
    std::free(plain);
    return result;
}

// The fields used here of one section header, in host form. Once ReadSections has passed, the
// section's whole span lies inside the image.
struct SectionHeader {
    std::string name;
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawOffset;
    uint32_t characteristics;
};

// Both fields zero means the image has no such table, which is also what a directory beyond the
// header's count looks like.
struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The routine table

void RoutineTable::Add(std::string_view module, std::string_view routine, const void* address)
{
    // Modules are keyed in lower case, because images spell a module's name in varying case:
    // "NTOSKRNL.exe" and "ntoskrnl.exe" reach one entry.
    Module& entry = modules_[Lower(module)];
    // The spelling of the first Add is kept for messages; later ones only find the entry.
    if (entry.name.empty()) entry.name = std::string(module);
    // Adding a routine a second time replaces its address.
    entry.routines[std::string(routine)] = address;
}

// Null means either an unknown module or an unknown routine; HasModule tells them apart. Only the
// module's name is put in lower case, the routine's is looked up as given.
const void* RoutineTable::Find(std::string_view module, std::string_view routine) const
{
    auto found = modules_.find(Lower(module));
    if (found == modules_.end()) return nullptr;
    auto routineFound = found->second.routines.find(routine);
    return routineFound == found->second.routines.end() ? nullptr : routineFound->second;
}

bool RoutineTable::HasModule(std::string_view module) const { return modules_.count(Lower(module)) != 0; }

// The names as they were first added, not the lower-case keys, since ResolveImports shows them to
// the user.
std::vector<std::string> RoutineTable::Modules() const
{
    std::vector<std::string> names;
    for (const auto& [key, module] : modules_) names.push_back(module.name);
    return names;
}

size_t RoutineTable::Size() const
{
    size_t count = 0;
    for (const auto& [key, module] : modules_) count += module.routines.size();
    return count;
}

// ---------------------------------------------------------------------------------------------
// The mapper: one load, from the file's bytes to a LoadedImage.

class ImageMapper {
public:
    // Keeps a view of the file and a reference to the table, so both must outlive the mapper. The
    // name is only used in messages and in the finished image.
    ImageMapper(std::span<const uint8_t> file, const std::string& name, const RoutineTable& routines)
        : file_(file), name_(name), routines_(routines)
    {
    }
    // Reached with mapping_ still set when a step failed after Map. A finished load has cleared
    // it, as the image unmaps the memory itself.
    ~ImageMapper()
    {
        if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
    }

    // Runs the steps of a load once. On failure the result is null and *error holds the image's
    // name and the first failing step's message; on success *error is left alone.
    std::unique_ptr<LoadedImage> Run(std::string* error)
    {
        // The order matters. Each step relies on ranges checked by the ones before it, and
        // relocating, filling in imports and rebinding the clock's page all write to the image, so
        // Protect has to come last. The chain stops at the first failure, whose message is in
        // error_.
        if (!ReadHeaders() || !ReadSections() || !Map() || !Relocate() || !ResolveImports() || !FindEntry() ||
            !BindSharedUserData() || !Protect()) {
            *error = name_ + ": " + error_;
            return nullptr;
        }
        std::unique_ptr<LoadedImage> image(new LoadedImage());
        image->name_ = name_;
        image->base_ = mapping_;
        image->size_ = mappingSize_;
        image->preferredBase_ = imageBase_;
        image->entry_ = reinterpret_cast<LoadedImage::EntryPoint>(static_cast<uint8_t*>(mapping_) + entryRva_);
        image->imports_ = std::move(imports_);
        // The sections are reported at their mapped addresses, with the size they use rather than
        // the rounded size of their pages.
        for (const SectionHeader& section : sections_) {
            ImageSection mapped;
            mapped.name = section.name;
            mapped.address = reinterpret_cast<uintptr_t>(mapping_) + section.virtualAddress;
            mapped.size = SectionSpan(section);
            mapped.readable = true;
            mapped.writable = (section.characteristics & kSectionWrite) != 0;
            mapped.executable = (section.characteristics & kSectionExecute) != 0;
            image->sections_.push_back(mapped);
        }
        // From here on nothing fails the load: symbols, messages and the debugger's tables are
        // extras, and a problem in the message table is stored with the image.
        ReadSymbols(image.get());
        const Directory resources = directories_[kDirectoryResource];
        ImageMessageTable messages =
            ReadImageMessageTable(std::span<const uint8_t>(image_, imageSize_), resources.rva, resources.size);
        image->messages_ = std::move(messages.messages);
        image->messageTableProblem_ = std::move(messages.problem);
        mapping_ = nullptr;  // the image owns the mapping now
        // Comes after ReadSymbols, whose functions it hands on. It reads through image_, which
        // still points at the mapping after mapping_ has been cleared.
        RegisterWithDebugger(image.get());
        return image;
    }

private:
    // Returns false so that a step can end with `return Fail(...)`.
    bool Fail(std::string message)
    {
        error_ = std::move(message);
        return false;
    }

    // Takes in the header fields and checks those the later steps depend on. Each read comes after
    // a check that its bytes are in the file, so the order of checks and reads must be kept.
    bool ReadHeaders()
    {
        if (file_.size() < 64) return Fail("not a driver image: " + std::to_string(file_.size()) + " bytes, too short for its headers");
        if (file_.U16(0) != kDosMagic) return Fail("not a driver image: it does not begin with an MZ header");
        // The DOS header holds the PE header's offset at 0x3C. The 64-byte minimum above covers
        // this field, which ends at byte 64.
        const uint32_t peOffset = file_.U32(0x3C);
        if (!file_.Has(peOffset, 4 + kCoffHeaderSize))
            return Fail("corrupt image: its PE header offset " + Hex(peOffset) + " lies beyond the file (" +
                        std::to_string(file_.size()) + " bytes)");
        if (file_.U32(peOffset) != kPeSignature) return Fail("not a driver image: no PE signature at " + Hex(peOffset));
        const size_t coff = peOffset + 4;
        const uint16_t machine = file_.U16(coff);
        if (machine == kMachineI386)
            return Fail("the image is built for x86 (machine 0x14c); this host loads only x64 images (machine 0x8664)");
        if (machine == kMachineArm64)
            return Fail("the image is built for ARM64 (machine 0xaa64); this host loads only x64 images (machine 0x8664)");
        if (machine != kMachineAmd64)
            return Fail("the image is built for machine " + Hex(machine) + "; this host loads only x64 images (machine 0x8664)");
        // The count is bounded later, in ReadSections. The symbol table's place is only noted: a
        // wrong one costs names, not the load.
        sectionCount_ = file_.U16(coff + 2);
        symbolTable_ = file_.U32(coff + 8);
        symbolCount_ = file_.U32(coff + 12);
        const uint16_t optionalSize = file_.U16(coff + 16);
        const uint16_t characteristics = file_.U16(coff + 18);
        if ((characteristics & kFileExecutableImage) == 0)
            return Fail("not an executable image (an object file?): its header does not mark it executable");
        relocsStripped_ = (characteristics & kFileRelocsStripped) != 0;

        const size_t optional = coff + kCoffHeaderSize;
        // Only the magic is asked for at first, so that a 32-bit image, whose optional header is
        // laid out differently, gets its own message instead of a complaint about the size.
        if (!file_.Has(optional, 2)) return Fail("corrupt image: the file ends inside its optional header");
        const uint16_t magic = file_.U16(optional);
        if (magic == kOptionalMagicPe32)
            return Fail("the image is PE32 (a 32-bit image, for x86); this host loads only PE32+ images for x64");
        if (magic != kOptionalMagicPe32Plus) return Fail("corrupt image: unknown optional header magic " + Hex(magic));
        if (optionalSize < kOptionalFixedSize || !file_.Has(optional, optionalSize))
            return Fail("corrupt image: its optional header (" + std::to_string(optionalSize) +
                        " bytes) is too short or runs beyond the file");
        entryRva_ = file_.U32(optional + 16);
        imageBase_ = file_.U64(optional + 24);
        sectionAlignment_ = file_.U32(optional + 32);
        fileAlignment_ = file_.U32(optional + 36);
        imageSize_ = file_.U32(optional + 56);
        headersSize_ = file_.U32(optional + 60);
        const uint32_t directoryCount = file_.U32(optional + 108);
        // Without this the directory reads below could run past the optional header into the
        // section table.
        if (directoryCount > (optionalSize - kOptionalFixedSize) / 8)
            return Fail("corrupt image: it claims " + std::to_string(directoryCount) +
                        " data directories, more than its optional header holds");
        // directories_ has 16 places. Entries beyond the image's count keep their zeros and so
        // count as absent.
        for (uint32_t i = 0; i < directoryCount && i < 16; ++i) {
            directories_[i].rva = file_.U32(optional + kOptionalFixedSize + 8 * i);
            directories_[i].size = file_.U32(optional + kOptionalFixedSize + 8 * i + 4);
        }
        // The section table starts after the optional header's stated size, not after the
        // directories read, since the header may be longer than they are.
        sectionTable_ = optional + optionalSize;

        const long page = sysconf(_SC_PAGESIZE);
        pageSize_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
        // Protections are set per page. With an alignment of 0x200, several sections would share a
        // 4 KB page and code could not be executable without its neighbour being so too. A single
        // set bit, tested by x & (x - 1), makes it a power of two.
        if (sectionAlignment_ < pageSize_ || (sectionAlignment_ & (sectionAlignment_ - 1)) != 0)
            return Fail("section alignment " + Hex(sectionAlignment_) + " is not a power of two of at least a page (" +
                        Hex(pageSize_) + "), so its sections cannot get protections of their own");
        if (fileAlignment_ == 0 || (fileAlignment_ & (fileAlignment_ - 1)) != 0)
            return Fail("corrupt image: file alignment " + Hex(fileAlignment_) + " is not a power of two");
        if (imageSize_ == 0 || imageSize_ > kMaximumImageSize)
            return Fail("corrupt image: image size " + Hex(imageSize_) + " is zero or beyond " + Hex(kMaximumImageSize));
        // Map copies this many bytes from the file to the start of the image, so the size has to
        // fit both.
        if (headersSize_ == 0 || headersSize_ > imageSize_ || headersSize_ > file_.size())
            return Fail("corrupt image: its headers' size " + Hex(headersSize_) + " does not fit the image or the file");
        if (imageBase_ % 0x10000 != 0) return Fail("corrupt image: image base " + Hex(imageBase_) + " is not 64 KB aligned");
        // Refused rather than ignored: a driver using either table would run with data or pointers
        // nobody had set up.
        if (directories_[kDirectoryTls].size != 0)
            return Fail("the image has thread-local storage, which a driver cannot have");
        if (directories_[kDirectoryDelayImport].size != 0)
            return Fail("the image has delay-load imports, which this loader does not resolve");
        return true;
    }

    // The extent a section takes in the image: its virtual size, or its raw size when the linker
    // left the virtual size zero.
    static uint64_t SectionSpan(const SectionHeader& section)
    {
        // With virtual size 0 and raw size 0x200 the span is 0x200. All range checks and copies
        // use this one figure, so that they agree.
        return section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    }

    // Checks the sections one after the other and keeps those that pass. Afterwards they are in
    // rising order, do not overlap and lie inside the image, which Map, FindEntry and Protect take
    // for granted.
    bool ReadSections()
    {
        if (sectionCount_ == 0 || sectionCount_ > kMaximumSections)
            return Fail("corrupt image: " + std::to_string(sectionCount_) + " sections (at least 1, at most " +
                        std::to_string(kMaximumSections) + ")");
        if (!file_.Has(sectionTable_, uint64_t{sectionCount_} * kSectionHeaderSize))
            return Fail("corrupt image: its section table runs beyond the end of the file");
        // The table has to be within the headers as well as the file, because the first section
        // may start right after the headers.
        if (sectionTable_ + uint64_t{sectionCount_} * kSectionHeaderSize > headersSize_)
            return Fail("corrupt image: its section table runs beyond its headers (" + Hex(headersSize_) + " bytes)");
        // Headers of 0x400 bytes with an alignment of 0x1000 put the earliest section start at
        // 0x1000.
        uint64_t previousEnd = RoundUp(headersSize_, sectionAlignment_);
        for (unsigned i = 0; i < sectionCount_; ++i) {
            const size_t at = sectionTable_ + i * kSectionHeaderSize;
            SectionHeader section;
            const char* rawName = reinterpret_cast<const char*>(file_.At(at));
            // The field is eight bytes and has no NUL when the name fills it, so the length is
            // capped.
            section.name.assign(rawName, strnlen(rawName, 8));
            LongSectionName(&section.name);
            // The name goes into messages, so control and non-ASCII characters are replaced. This
            // follows the long-name lookup, so that a name from the string table is covered too.
            for (char& c : section.name)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
            section.virtualSize = file_.U32(at + 8);
            section.virtualAddress = file_.U32(at + 12);
            section.rawSize = file_.U32(at + 16);
            section.rawOffset = file_.U32(at + 20);
            section.characteristics = file_.U32(at + 36);
            const std::string which = "section " + std::to_string(i + 1) + " (" + section.name + ")";
            const uint64_t span = SectionSpan(section);
            if (section.virtualAddress % sectionAlignment_ != 0)
                return Fail("corrupt image: " + which + " starts at " + Hex(section.virtualAddress) +
                            ", not on the section alignment " + Hex(sectionAlignment_));
            if (section.virtualAddress < previousEnd)
                return Fail("corrupt image: " + which + " at " + Hex(section.virtualAddress) +
                            " overlaps the headers or the section before it");
            // Added in 64 bits: two large 32-bit values would otherwise wrap to a small end and
            // pass.
            if (uint64_t{section.virtualAddress} + span > imageSize_)
                return Fail("corrupt image: " + which + " runs to " + Hex(uint64_t{section.virtualAddress} + span) +
                            ", beyond the image's size " + Hex(imageSize_));
            if ((section.characteristics & kSectionWrite) && (section.characteristics & kSectionExecute))
                return Fail(which + " is both writable and executable; the loader maps no such section");
            // Such a section has no bytes in the file, whatever its raw size says, so that size is
            // not checked. Map skips it on the same test.
            const bool uninitialised = (section.characteristics & kSectionUninitialisedData) != 0 && section.rawOffset == 0;
            if (!uninitialised && section.rawSize != 0 && !file_.Has(section.rawOffset, section.rawSize))
                return Fail("truncated image: " + which + "'s data runs from " + Hex(section.rawOffset) + " to " +
                            Hex(uint64_t{section.rawOffset} + section.rawSize) + ", the file ends at " +
                            Hex(file_.size()));
            // An empty section counts as one byte here, so the next one cannot start at the same
            // address. After a section at 0x1000 with span 0x1234, the next may start at 0x3000.
            previousEnd = RoundUp(uint64_t{section.virtualAddress} + std::max<uint64_t>(span, 1), sectionAlignment_);
            sections_.push_back(section);
        }
        return true;
    }

    // A name longer than eight characters (".debug_frame") stands in the header as "/N": its
    // offset in the symbol table's string table. Left as it is when that table does not hold it.
    void LongSectionName(std::string* name) const
    {
        // With no symbol table there is no string table to look in, so the name stays in its "/N"
        // form.
        if (name->size() < 2 || (*name)[0] != '/' || symbolTable_ == 0) return;
        uint64_t offset = 0;
        for (size_t i = 1; i < name->size(); ++i) {
            if ((*name)[i] < '0' || (*name)[i] > '9') return;
            offset = offset * 10 + static_cast<uint64_t>((*name)[i] - '0');
        }
        // The string table follows the last symbol record directly. With 10 symbols at 0x800 it
        // starts at 0x800 + 180 = 0x8B4.
        const uint64_t strings = symbolTable_ + uint64_t{symbolCount_} * kSymbolSize;
        if (!file_.Has(strings, 4)) return;
        const uint32_t stringsSize = file_.U32(strings);
        // The table begins with its own four-byte size, which offsets count in, so "/4" is the
        // first string and anything lower would point into the size.
        if (offset < 4 || offset >= stringsSize || !file_.Has(strings, stringsSize)) return;
        std::string full;
        // RelocatedFrameTable finds .debug_frame by its full name, so this lookup has to work for
        // that table to be used.
        if (Bytes(std::span<const uint8_t>(file_.At(strings), stringsSize)).String(offset, 64, &full) && !full.empty())
            *name = full;
    }

    bool Map()
    {
        // The image size may end within a page, and mmap and mprotect work in whole pages. Range
        // checks still use imageSize_.
        mappingSize_ = RoundUp(imageSize_, pageSize_);
        // The preferred base is asked for, not forced: wherever the image lands, the relocations
        // move it there.
        void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(imageBase_));
        // Writable for now, as the later steps patch the image. Fresh anonymous pages read as
        // zero, so uninitialised data and the gaps between sections need no clearing.
        void* mapping = mmap(hint, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return Fail(std::string("cannot map ") + Hex(mappingSize_) + " bytes: " + std::strerror(errno));
        mapping_ = mapping;
        image_ = static_cast<uint8_t*>(mapping);
        std::memcpy(image_, file_.At(0), headersSize_);
        for (const SectionHeader& section : sections_) {
            if ((section.characteristics & kSectionUninitialisedData) != 0 && section.rawOffset == 0) continue;
            // Raw data is padded to the file alignment: of 0x200 raw bytes with a virtual size of
            // 0x123, only 0x123 are copied. When the virtual size is the larger one, the rest
            // stays zero.
            const uint64_t length = std::min<uint64_t>(section.rawSize, SectionSpan(section));
            if (length != 0) std::memcpy(image_ + section.virtualAddress, file_.At(section.rawOffset), length);
        }
        return true;
    }

    // A range of the mapped image, checked against its size.
    bool InImage(uint64_t rva, uint64_t length) const { return rva <= imageSize_ && length <= imageSize_ - rva; }

    // Adds the distance between the preferred and the actual base to each 64-bit address the table
    // names. Needs Map's copy, as both the table and its targets are read from the image.
    bool Relocate()
    {
        // An image preferring 0x140000000 that lands at 0x7F1200000000 gets a delta of
        // 0x7F10C0000000, so a stored 0x140003000 becomes 0x7F1200003000. Landing below the
        // preferred base works as well, since the addition wraps.
        const int64_t delta = static_cast<int64_t>(reinterpret_cast<uintptr_t>(mapping_) - imageBase_);
        const Directory relocations = directories_[kDirectoryBaseRelocation];
        // Without a table the image can only run where it was linked to. At that base nothing
        // needs changing.
        if (relocations.size == 0) {
            if (delta == 0) return true;
            return Fail(std::string("the image has no base relocations") + (relocsStripped_ ? " (they were stripped)" : "") +
                        " and cannot be loaded at its preferred base " + Hex(imageBase_));
        }
        if (!InImage(relocations.rva, relocations.size))
            return Fail("corrupt image: its relocation table at " + Hex(relocations.rva) + " (" + Hex(relocations.size) +
                        " bytes) lies outside the image");
        Bytes table(std::span<const uint8_t>(image_ + relocations.rva, relocations.size));
        size_t offset = 0;
        while (offset + 8 <= table.size()) {
            const uint32_t page = table.U32(offset);
            const uint32_t blockSize = table.U32(offset + 4);
            // A block is eight bytes of header and two-byte entries. A size under eight would also
            // stop the loop from moving on.
            if (blockSize < 8 || blockSize % 2 != 0 || !table.Has(offset, blockSize))
                return Fail("corrupt image: relocation block at " + Hex(relocations.rva + offset) + " has size " +
                            Hex(blockSize) + ", which does not fit its table");
            for (size_t entry = offset + 8; entry + 2 <= offset + blockSize; entry += 2) {
                const uint16_t value = table.U16(entry);
                // The top four bits are the type, the low twelve the offset in the page: 0xA018 in
                // the block for page 0x3000 is type 10 at 0x3018.
                const unsigned type = value >> 12;
                const uint64_t target = uint64_t{page} + (value & 0x0FFF);
                // A filler that brings a block to a multiple of four bytes; it names no address.
                if (type == kRelocationAbsolute) continue;
                if (type != kRelocationDir64)
                    return Fail("relocation of type " + std::to_string(type) + " at " + Hex(target) +
                                ": an x64 image has only 64-bit relocations (type 10)");
                if (!InImage(target, 8))
                    return Fail("corrupt image: a relocation at " + Hex(target) + " lies outside the image (" +
                                Hex(imageSize_) + " bytes)");
                // At the preferred base the entries are still checked, so a corrupt table is
                // refused wherever the image lands. memcpy is used because a target need not be
                // aligned.
                if (delta != 0) {
                    uint64_t address;
                    std::memcpy(&address, image_ + target, 8);
                    address += static_cast<uint64_t>(delta);
                    std::memcpy(image_ + target, &address, 8);
                }
            }
            offset += blockSize;
        }
        return true;
    }

    // Reads a name from the mapped image, with `what` naming it in the message. On failure error_
    // is already set, so the caller only returns false.
    bool ImageString(uint64_t rva, std::string* out, const std::string& what)
    {
        if (rva >= imageSize_ || !Bytes(std::span<const uint8_t>(image_, imageSize_)).String(rva, kMaximumNameLength, out))
            return Fail("corrupt image: " + what + " at " + Hex(rva) + " is not a name inside the image");
        return true;
    }

    // Writes the host's routine addresses into the image's address tables. Runs before Protect,
    // because those tables often lie in a section that becomes read-only.
    bool ResolveImports()
    {
        const Directory directory = directories_[kDirectoryImport];
        if (directory.size == 0) return true;
        constexpr size_t kDescriptorSize = 20;
        if (!InImage(directory.rva, kDescriptorSize))
            return Fail("corrupt image: its import directory at " + Hex(directory.rva) + " lies outside the image");
        Bytes image(std::span<const uint8_t>(image_, imageSize_));
        std::vector<std::string> missing;
        // The list has no count; it ends at an entry whose three table fields are zero. The check
        // at each step stops a list without one at the image's end.
        for (uint64_t at = directory.rva;; at += kDescriptorSize) {
            if (!InImage(at, kDescriptorSize))
                return Fail("corrupt image: its import directory runs beyond the image without its closing entry");
            const uint32_t lookupRva = image.U32(at);
            const uint32_t nameRva = image.U32(at + 12);
            const uint32_t addressRva = image.U32(at + 16);
            if (lookupRva == 0 && nameRva == 0 && addressRva == 0) break;
            std::string module;
            if (!ImageString(nameRva, &module, "an imported module's name")) return false;
            // An unknown module ends the load at once, whereas unknown routines of known modules
            // are gathered and reported together.
            if (!routines_.HasModule(module)) {
                std::string known;
                for (const std::string& name : routines_.Modules()) known += (known.empty() ? "" : ", ") + name;
                return Fail("it imports from " + module + ", a module this host does not provide (it provides " + known +
                            ")");
            }
            // The lookup table names the routines; the address table gets their addresses. An
            // image without a lookup table names them in the address table itself.
            const uint32_t namesRva = lookupRva != 0 ? lookupRva : addressRva;
            // Both tables are walked in step, eight bytes a slot, until a zero name entry.
            for (uint64_t slot = 0;; ++slot) {
                const uint64_t nameSlot = uint64_t{namesRva} + slot * 8;
                const uint64_t addressSlot = uint64_t{addressRva} + slot * 8;
                if (!InImage(nameSlot, 8) || !InImage(addressSlot, 8))
                    return Fail("corrupt image: the import table of " + module + " runs beyond the image");
                // Read before the address is stored: without a lookup table both slots are the
                // same eight bytes, and the store would destroy the name's place.
                const uint64_t thunk = image.U64(nameSlot);
                if (thunk == 0) break;
                if (thunk & kImportByOrdinal)
                    return Fail("it imports routine #" + std::to_string(thunk & 0xFFFF) + " of " + module +
                                " by ordinal; this host resolves imports by name only");
                std::string routine;
                // The entry points at a two-byte hint followed by the name, so 0x3040 means the
                // name is at 0x3042. The hint is not used.
                if (!ImageString((thunk & 0x7FFFFFFF) + 2, &routine, "the name of a routine imported from " + module))
                    return false;
                const void* address = routines_.Find(module, routine);
                if (address == nullptr) {
                    // The slot is left as it was. That does no harm, since a list with anything in
                    // it fails the load below, before any code runs.
                    missing.push_back(module + "!" + routine);
                    continue;
                }
                const uint64_t value = reinterpret_cast<uintptr_t>(address);
                std::memcpy(image_ + addressSlot, &value, 8);
                imports_.push_back({module, routine, address});
            }
        }
        if (!missing.empty()) {
            // All of them, up to a screenful: a corrupt table could name thousands.
            constexpr size_t kListed = 24;
            std::string list;
            for (size_t i = 0; i < missing.size() && i < kListed; ++i) list += (list.empty() ? "" : ", ") + missing[i];
            if (missing.size() > kListed) list += " and " + std::to_string(missing.size() - kListed) + " more";
            return Fail("it imports " + std::to_string(missing.size()) +
                        (missing.size() == 1 ? " routine" : " routines") + " this host does not have: " + list);
        }
        return true;
    }

    // Only called code has to be found, so the entry must lie in a section marked executable. An
    // image without an entry has 0 here, which is in the headers and so in none of the sections.
    bool FindEntry()
    {
        for (const SectionHeader& section : sections_) {
            if (entryRva_ >= section.virtualAddress && entryRva_ < section.virtualAddress + SectionSpan(section)) {
                if ((section.characteristics & kSectionExecute) == 0)
                    return Fail("its entry point " + Hex(entryRva_) + " lies in section " + section.name +
                                ", which is not executable");
                return true;
            }
        }
        return Fail("its entry point " + Hex(entryRva_) + " lies in none of its sections");
    }

    // On the 64-bit platform the kernel's time and tick counts live in a page it maps at a fixed
    // kernel address (KUSER_SHARED_DATA), and the platform's x64 headers make KeQuerySystemTime,
    // KeQueryTickCount and KeQueryInterruptTime plain loads from it. That address lies in the
    // kernel's half of the address space, which this host's process cannot map. The loads hold
    // the address whole, as a 64-bit operand, and carry no relocation, so each is rebound to the
    // same field of the host's own page, which the clock keeps current (ntos::SharedUserDataPage),
    // as the platform's clock interrupt keeps its page current. Only the two instruction forms the
    // compilers emit are rebound: a load of the accumulator from a 64-bit address (A0/A1), and a
    // 64-bit constant moved into a register (REX.W B8+r), which a load through that register
    // follows. Any other use of the page's address, or a field the host does not keep, is refused
    // naming it: patching bytes that merely look like the address would change the code.
    bool BindSharedUserData()
    {
        constexpr uint64_t kSharedUserData = 0xFFFFF78000000000ULL;
        const auto hostPage = reinterpret_cast<uint64_t>(ntos::SharedUserDataPage());
        for (const SectionHeader& section : sections_) {
            if ((section.characteristics & kSectionExecute) == 0) continue;
            const uint64_t span = SectionSpan(section);
            uint8_t* code = image_ + section.virtualAddress;
            // Advances a byte at a time, as an operand inside an instruction has no alignment. The
            // last position tried leaves room for eight bytes.
            for (uint64_t at = 0; at + 8 <= span; ++at) {
                uint64_t value;
                std::memcpy(&value, code + at, 8);
                // One unsigned comparison tests both ends: an address below the page wraps to a
                // huge number and is passed over like one beyond it.
                if (value - kSharedUserData >= ntos::kSharedUserDataSize) continue;
                const uint64_t codeRva = section.virtualAddress + at;
                const uint64_t field = value - kSharedUserData;
                if (!IsSharedDataOperand(code, at))
                    return Fail("its code at " + Hex(codeRva) + " uses the platform's shared user data page (" +
                                Hex(value) + ") in a form the loader cannot rebind to the host's clock");
                if (!IsKeptSharedDataField(field))
                    return Fail("its code at " + Hex(codeRva) + " reads field " + Hex(field) +
                                " of the platform's shared user data page, which this host does not keep (it keeps "
                                "the interrupt time, the system time and the tick count)");
                const uint64_t rebound = hostPage + field;
                // The eight bytes are replaced in place, so the instruction keeps its length and
                // no other code moves.
                std::memcpy(code + at, &rebound, 8);
                // With the loop's own step this goes past the operand just written, so the new
                // address is not scanned again.
                at += 7;
            }
        }
        return true;
    }

    // The operand starting at `at` belongs to A0/A1 (optionally behind a REX prefix) or to
    // REX.W B8+r.
    static bool IsSharedDataOperand(const uint8_t* code, uint64_t at)
    {
        if (at < 1) return false;
        // The opcode is the byte just before the operand. In 48 A1 followed by the address, A1
        // decides and the prefix does not matter.
        const uint8_t opcode = code[at - 1];
        if (opcode == 0xA0 || opcode == 0xA1) return true;
        if (at < 2) return false;
        const uint8_t rex = code[at - 2];
        // The mask leaves the prefix's lower three bits free, so 0x48 to 0x4F pass: REX.W is set,
        // and the register may be one of the upper eight.
        return opcode >= 0xB8 && opcode <= 0xBF && (rex & 0xF8) == 0x48;
    }

    // Compared with the exact start of each field, so a load from the middle of one is refused as
    // well.
    static bool IsKeptSharedDataField(uint64_t field)
    {
        using ntos::SharedUserDataOffset;
        return field == static_cast<uint64_t>(SharedUserDataOffset::InterruptTime) ||
               field == static_cast<uint64_t>(SharedUserDataOffset::SystemTime) ||
               field == static_cast<uint64_t>(SharedUserDataOffset::TickCount);
    }

    // Ends the image's writable phase: after it, only sections that ask for it can be written, and
    // none of those is executable, as ReadSections refused the combination.
    bool Protect()
    {
        // Everything is made read-only first, so the headers and the gaps between sections, which
        // the loop does not visit, end up that way.
        if (mprotect(mapping_, mappingSize_, PROT_READ) != 0)
            return Fail(std::string("cannot protect the image: ") + std::strerror(errno));
        for (const SectionHeader& section : sections_) {
            // An empty section has no page of its own (it may even start at the image's end).
            if (SectionSpan(section) == 0) continue;
            // Rounding up cannot reach the next section: section starts are multiples of an
            // alignment that is at least a page, and ReadSections kept them apart.
            const uint64_t span = RoundUp(SectionSpan(section), pageSize_);
            // Every section is readable, as every mapped page of an x64 image is.
            int protection = PROT_READ;
            if (section.characteristics & kSectionWrite) protection |= PROT_WRITE;
            if (section.characteristics & kSectionExecute) protection |= PROT_EXEC;
            if (mprotect(image_ + section.virtualAddress, span, protection) != 0)
                return Fail("cannot protect section " + section.name + ": " + std::strerror(errno));
        }
        return true;
    }

    // The functions of the image's COFF symbol table, where the linker kept one. A symbol table
    // that does not fit the file is ignored: it names things, the image runs without it.
    void ReadSymbols(LoadedImage* image) const
    {
        if (symbolTable_ == 0 || symbolCount_ == 0) return;
        const uint64_t tableBytes = uint64_t{symbolCount_} * kSymbolSize;
        // The extra four bytes are the size field of the string table that follows the symbols.
        if (!file_.Has(symbolTable_, tableBytes + 4)) return;
        const uint64_t strings = symbolTable_ + tableBytes;
        const uint32_t stringsSize = file_.U32(strings);
        if (stringsSize < 4 || !file_.Has(strings, stringsSize)) return;
        const Bytes stringTable(std::span<const uint8_t>(file_.At(strings), stringsSize));
        std::vector<LoadedImage::Function> functions;
        for (uint64_t index = 0; index < symbolCount_; ++index) {
            const size_t at = symbolTable_ + index * kSymbolSize;
            const uint32_t value = file_.U32(at + 8);
            // One-based, and signed: 0 and the negative values mark symbols that belong to no
            // section, which the range test drops.
            const int16_t sectionNumber = static_cast<int16_t>(file_.U16(at + 12));
            const uint16_t type = file_.U16(at + 14);
            const uint8_t storageClass = file_.At(at + 16)[0];
            const uint8_t auxiliary = file_.At(at + 17)[0];
            // The derived type is in the bits above the low four, and 2 there means a function: a
            // type of 0x20 counts, 0 does not.
            const bool function = (type >> 4) == 2;
            const bool external = storageClass == kSymbolClassExternal;
            if ((function || external) && sectionNumber >= 1 && sectionNumber <= static_cast<int>(sections_.size())) {
                std::string name;
                // Four zero bytes mean that the next four are an offset into the string table;
                // otherwise the eight bytes are the name itself. An offset that does not hold
                // leaves the name empty and the symbol out.
                if (file_.U32(at) == 0) {
                    stringTable.String(file_.U32(at + 4), kMaximumNameLength, &name);
                } else {
                    const char* raw = reinterpret_cast<const char*>(file_.At(at));
                    name.assign(raw, strnlen(raw, 8));
                }
                const SectionHeader& section = sections_[sectionNumber - 1];
                if (!name.empty() && value < SectionSpan(section)) {
                    // A COFF symbol's value is an offset in its section: value 0x20 in a section
                    // at 0x1000 gives the image's base plus 0x1020.
                    const uintptr_t address = reinterpret_cast<uintptr_t>(image_) + section.virtualAddress + value;
                    // An external function goes into both lists: functions_ serves address
                    // lookups, symbols_ lookups by name, where data is wanted as well. Sizes are 0
                    // here, and only those of functions are worked out below.
                    if (function) functions.push_back({address, 0, name});
                    if (external) image->symbols_.push_back({address, 0, name});
                }
            }
            // Auxiliary records take up symbol slots but are laid out differently, so they are
            // stepped over and never read as symbols.
            index += auxiliary;
        }
        // Sorted by address for the size computation that follows and for the binary search in
        // FunctionAt.
        std::sort(functions.begin(), functions.end(),
                  [](const LoadedImage::Function& a, const LoadedImage::Function& b) { return a.address < b.address; });
        // Each function runs to the next one or to the end of its section.
        for (size_t i = 0; i < functions.size(); ++i) {
            uintptr_t end = reinterpret_cast<uintptr_t>(image_) + mappingSize_;
            for (const SectionHeader& section : sections_) {
                const uintptr_t start = reinterpret_cast<uintptr_t>(image_) + section.virtualAddress;
                if (functions[i].address >= start && functions[i].address < start + SectionSpan(section))
                    end = start + SectionSpan(section);
            }
            // The table holds no sizes. Functions at 0x1000 and 0x1040 give the first 0x40 bytes,
            // padding included. Of two names at one address, the earlier in the list gets size 0.
            if (i + 1 < functions.size() && functions[i + 1].address < end) end = functions[i + 1].address;
            functions[i].size = end - functions[i].address;
        }
        image->functions_ = std::move(functions);
    }

    void RegisterWithDebugger(LoadedImage* image) const
    {
        std::vector<DebugSymbol> symbols;
        for (const LoadedImage::Function& function : image->functions_)
            symbols.push_back({function.name, function.address, function.size});
        std::vector<uint8_t> frames = RelocatedFrameTable();
        // The compiler's own table is preferred; the one made from unwind information stands in
        // when that is missing or unusable.
        if (frames.empty()) frames = FrameTableFromUnwindInfo();
        // The bytes are stored in the image before they are registered, because the debugger's
        // entry points into them for as long as the image lives.
        image->debugObject_ = BuildDebugObject(image->Base(), image->Size(), symbols, frames);
        image->debugEntry_ = RegisterDebugObject(image->debugObject_);
    }

    // The image's DWARF call frame table (.debug_frame, which MinGW's compiler writes with -g),
    // with each entry's start address moved to where the image was mapped, so that the debugger
    // can unwind through the image's frames. Empty when the image has none or it does not parse:
    // it only helps the debugger, the image runs without it.
    std::vector<uint8_t> RelocatedFrameTable() const
    {
        const SectionHeader* frames = nullptr;
        for (const SectionHeader& section : sections_)
            if (section.name == ".debug_frame") frames = &section;
        if (frames == nullptr) return {};
        const uint64_t length = std::min<uint64_t>(frames->rawSize, SectionSpan(*frames));
        // A copy, so the image's section stays as loaded; by now it is protected and usually could
        // not be written.
        std::vector<uint8_t> table(image_ + frames->virtualAddress, image_ + frames->virtualAddress + length);
        const uint64_t delta = reinterpret_cast<uintptr_t>(image_) - imageBase_;
        // A view of the copy, not another copy. It stays valid because the loop changes bytes but
        // never the table's size.
        Bytes bytes(table);
        size_t at = 0;
        while (at + 4 <= table.size()) {
            const uint32_t entryLength = bytes.U32(at);
            if (entryLength == 0) break;  // padding at the end
            // 64-bit DWARF entries do not occur in these images; a table that has one is left out.
            if (entryLength == 0xFFFFFFFF || !bytes.Has(at + 4, entryLength) || entryLength < 4) return {};
            const uint32_t cieId = bytes.U32(at + 4);
            if (cieId != 0xFFFFFFFF) {  // a frame description: its start address follows the id
                // The id takes four bytes and the start address eight; a shorter entry has no
                // address to move, and the whole table is dropped.
                if (entryLength < 4 + 8) return {};
                // Past the length and the id, four bytes each. The delta may have wrapped, and the
                // sum then wraps back to the right address.
                const uint64_t start = bytes.U64(at + 8) + delta;
                for (int i = 0; i < 8; ++i) table[at + 8 + i] = static_cast<uint8_t>(start >> (8 * i));
            }
            // The length does not count its own four bytes.
            at += 4 + uint64_t{entryLength};
        }
        return table;
    }

    // A DWARF call frame table made from the image's own x64 unwind information (the exception
    // directory's function entries and their unwind codes), for an image built without debug
    // information: each function's prologue as the platform's unwinder reads it, in the terms the
    // debugger reads. Functions whose unwind information this does not follow (chained entries,
    // machine frames) are left out; the debugger falls back to its own analysis for them.
    std::vector<uint8_t> FrameTableFromUnwindInfo() const
    {
        const Directory exceptions = directories_[kDirectoryException];
        // One function entry is 12 bytes: start, end and unwind information, each relative to the
        // image. With less than one there is nothing to build from.
        if (exceptions.size < 12 || !InImage(exceptions.rva, exceptions.size)) return {};
        const Bytes image(std::span<const uint8_t>(image_, imageSize_));
        // The platform's register numbers in DWARF's numbering for x86-64.
        static constexpr uint8_t kDwarfRegister[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<uint8_t> table;
        // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC
        // 02. The do loop makes zero come out as one byte.
        auto uleb = [](std::vector<uint8_t>& out, uint64_t value) {
            do {
                uint8_t byte = value & 0x7F;
                value >>= 7;
                out.push_back(value != 0 ? byte | 0x80 : byte);
            } while (value != 0);
        };
        auto put32 = [](std::vector<uint8_t>& out, uint32_t value) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        };
        auto put64 = [](std::vector<uint8_t>& out, uint64_t value) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        };
        // The common entry: code alignment 1, data alignment -8, return address in register 16;
        // at a function's first byte the frame is the stack pointer plus 8, the return address
        // just below it.
        std::vector<uint8_t> cie = {1, 0, 1, 0x78, 16, 0x0C, 7, 8, 0x90, 1};
        while ((cie.size() + 8) % 8 != 0) cie.push_back(0);  // DW_CFA_nop
        // The length leaves out its own field but counts the id. The ten bytes above are padded to
        // 16, so the length is 20 and the entry takes 24 in all.
        put32(table, static_cast<uint32_t>(cie.size() + 4));
        put32(table, 0xFFFFFFFF);
        table.insert(table.end(), cie.begin(), cie.end());

        for (uint64_t entry = exceptions.rva; entry + 12 <= uint64_t{exceptions.rva} + exceptions.size; entry += 12) {
            const uint32_t begin = image.U32(entry), end = image.U32(entry + 4), unwind = image.U32(entry + 8);
            // One bad entry is skipped by itself; the others are still of use to the debugger.
            if (begin >= end || !InImage(begin, end - begin) || !InImage(unwind, 4)) continue;
            // The unwind header is four bytes: version in the low three bits and flags above them,
            // prologue size, number of code slots, and frame register with its offset.
            const uint8_t flags = image.At(unwind)[0] >> 3;
            const uint8_t codeCount = image.At(unwind)[2];
            const uint8_t frame = image.At(unwind)[3];
            if ((flags & 0x4) != 0 || !InImage(unwind + 4, uint64_t{codeCount} * 2)) continue;  // chained
            std::vector<uint8_t> program;
            // Starts at 8 for the return address. After `push rbp` and `sub rsp, 0x20` it is 8 + 8
            // + 32 = 48.
            uint64_t below = 8;  // bytes between the stack pointer and the frame's address
            uint32_t at = 0;
            bool followed = true;
            bool framed = false;
            // The codes are listed from the prologue's last instruction back to its first.
            std::vector<std::pair<uint8_t, uint16_t>> codes;
            // Each slot is kept both ways: its first byte, the offset in the prologue, and all 16
            // bits, as an operation may use the following slots for plain numbers.
            for (unsigned i = 0; i < codeCount; ++i) codes.emplace_back(image.At(unwind + 4 + 2 * i)[0], image.U16(unwind + 4 + 2 * i));
            std::vector<unsigned> order;  // indexes of the codes that begin an operation, first to last
            for (unsigned i = 0; i < codeCount && followed;) {
                const unsigned operation = (codes[i].second >> 8) & 0x0F, info = codes[i].second >> 12;
                order.push_back(i);
                unsigned slots = 1;
                // Operations take one to three slots, so the list has to be walked forward to find
                // where each begins; an operand slot read as an operation would mean nonsense.
                if (operation == 1) slots = info == 0 ? 2 : 3;
                else if (operation == 4 || operation == 8) slots = 2;
                else if (operation == 5 || operation == 9) slots = 3;
                else if (operation != 0 && operation != 2 && operation != 3) followed = false;  // machine frames, ...
                i += slots;
            }
            // Backwards through the list is forwards through the prologue, the direction in which
            // a DWARF program has to describe it.
            for (auto index = order.rbegin(); followed && index != order.rend(); ++index) {
                const unsigned i = *index;
                const uint8_t offset = codes[i].first;
                const unsigned operation = (codes[i].second >> 8) & 0x0F, info = codes[i].second >> 12;
                // The program can only advance, so codes out of order cannot be expressed and the
                // function is left out.
                if (offset < at) { followed = false; break; }
                if (offset > at) {
                    program.push_back(0x02);  // DW_CFA_advance_loc1
                    // The rules that follow hold from the byte after the instruction, which is the
                    // offset the unwind code records. Instructions at the same offset need no
                    // second advance.
                    program.push_back(static_cast<uint8_t>(offset - at));
                    at = offset;
                }
                // An operand slot missing at the end of a damaged list reads as zero instead of
                // past the vector.
                auto slot = [&](unsigned n) -> uint32_t { return i + n < codes.size() ? codes[i + n].second : 0; };
                switch (operation) {
                case 0:  // a register pushed
                    below += 8;
                    if (!framed) { program.push_back(0x0E); uleb(program, below); }
                    // The saved place is counted in units of eight below the frame's address. For
                    // a first `push rbp`, `below` is 16, so the bytes are 0E 10 86 02: frame at
                    // stack pointer plus 16, register 6 saved 16 below it.
                    program.push_back(static_cast<uint8_t>(0x80 | kDwarfRegister[info]));
                    uleb(program, below / 8);
                    break;
                case 1:  // a large allocation
                    // The short form holds the size divided by eight, so 0x200 means 0x1000 bytes;
                    // the long form holds the size itself, low half first.
                    below += info == 0 ? uint64_t{slot(1)} * 8 : (slot(1) | uint64_t{slot(2)} << 16);
                    if (!framed) { program.push_back(0x0E); uleb(program, below); }
                    break;
                case 2:  // a small allocation
                    // Sizes from 8 to 128 fit in four bits: info 3 is 3 * 8 + 8 = 32 bytes.
                    below += uint64_t{info} * 8 + 8;
                    if (!framed) { program.push_back(0x0E); uleb(program, below); }
                    break;
                case 3:  // the frame register set
                    program.push_back(0x0C);
                    uleb(program, kDwarfRegister[frame & 0x0F]);
                    // The frame register may be set some way above the stack pointer, in units of
                    // 16. With `below` at 48 and an offset of 2 units, the frame's address is the
                    // register plus 16.
                    uleb(program, below - static_cast<uint64_t>(frame >> 4) * 16);
                    // From here the frame's address hangs on that register, so later stack changes
                    // still count in `below` but no longer need a rule of their own.
                    framed = true;
                    break;
                case 4:  // a register saved in the frame
                case 5: {
                    // The place is counted up from the stack pointer and DWARF counts down from
                    // the frame's address. At place 16 with `below` 48 the register is 32 below,
                    // written as 4.
                    const uint64_t place = operation == 4 ? uint64_t{slot(1)} * 8 : (slot(1) | uint64_t{slot(2)} << 16);
                    if (place > below) { followed = false; break; }
                    program.push_back(static_cast<uint8_t>(0x80 | kDwarfRegister[info]));
                    uleb(program, (below - place) / 8);
                    break;
                }
                default:  // vector registers: not needed to walk the stack
                    break;
                }
            }
            // Half a program would mislead the debugger, so the function gets no entry at all.
            if (!followed) continue;
            std::vector<uint8_t> fde;
            put32(fde, 0);  // the common entry, at the table's offset 0
            // The address is that of the mapped code, not the linked one, so this table needs no
            // relocating afterwards.
            put64(fde, reinterpret_cast<uintptr_t>(image_) + begin);
            put64(fde, end - begin);
            fde.insert(fde.end(), program.begin(), program.end());
            while ((fde.size() + 4) % 8 != 0) fde.push_back(0);
            // The padding above makes the entry with its length field a multiple of eight, and the
            // zero bytes are no-ops to the debugger.
            put32(table, static_cast<uint32_t>(fde.size()));
            table.insert(table.end(), fde.begin(), fde.end());
        }
        return table;
    }

    // A view of the caller's bytes, needed until Run returns: ReadSymbols still reads the file
    // after the image has been mapped.
    Bytes file_;
    std::string name_;
    const RoutineTable& routines_;
    std::string error_;

    unsigned sectionCount_ = 0;
    uint32_t symbolTable_ = 0;
    uint32_t symbolCount_ = 0;
    bool relocsStripped_ = false;
    uint32_t entryRva_ = 0;
    uint64_t imageBase_ = 0;
    uint32_t sectionAlignment_ = 0;
    uint32_t fileAlignment_ = 0;
    // The size the headers state. Offsets into the image are checked against this, while
    // mappingSize_ is the rounded size that munmap and mprotect need.
    uint32_t imageSize_ = 0;
    uint32_t headersSize_ = 0;
    uint64_t pageSize_ = 4096;
    size_t sectionTable_ = 0;
    Directory directories_[16];
    std::vector<SectionHeader> sections_;

    // Marks ownership: non-null while the mapper has to unmap the memory. image_ is the same
    // address as bytes and is not cleared on hand-over.
    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    uint8_t* image_ = nullptr;
    std::vector<ResolvedImport> imports_;
};

// ---------------------------------------------------------------------------------------------

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::string& path, const RoutineTable& routines, std::string* error)
{
    // Opened without blocking, so that a FIFO or a device named by mistake is refused below
    // rather than waited on; only a regular file is read.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        *error = path + ": cannot open the image: " + std::strerror(errno);
        return nullptr;
    }
    // Closes the file on every return below, the successful one included; the mapping is anonymous
    // and does not need the file.
    struct Closer {
        int descriptor;
        ~Closer() { close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // Asks about the open descriptor rather than the path, so the checks hold for the very file
    // that is read.
    if (fstat(descriptor, &status) != 0) {
        *error = path + ": cannot read the image: " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = path + ": cannot read the image: " +
                 (S_ISDIR(status.st_mode) ? std::string("it is a directory") : std::string("it is not a regular file"));
        return nullptr;
    }
    // Checked before the buffer is allocated, so that a huge file does not cost its size in
    // memory.
    if (static_cast<uint64_t>(status.st_size) > kMaximumFileSize) {
        *error = path + ": cannot read the image (larger than 256 MB)";
        return nullptr;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
    size_t have = 0;
    // read may deliver less than asked for, so it is repeated until the buffer is full. An
    // interrupted call is tried again; a result of zero means the file shrank since its size was
    // taken.
    while (have < bytes.size()) {
        const ssize_t got = read(descriptor, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error = path + ": cannot read the image" + (got < 0 ? std::string(": ") + std::strerror(errno) : std::string(": it ended early"));
            return nullptr;
        }
        have += static_cast<size_t>(got);
    }
    // The bytes live only for this call, which is enough, as the image has its own copy of what it
    // needs.
    return LoadBytes(bytes, path, routines, error);
}

// Lets an image come from memory as well as from a file. `name` stands for the path in messages,
// and an empty range is refused as too short.
std::unique_ptr<LoadedImage> LoadedImage::LoadBytes(std::span<const uint8_t> file, const std::string& name,
                                                    const RoutineTable& routines, std::string* error)
{
    ImageMapper mapper(file, name, routines);
    return mapper.Run(error);
}

LoadedImage::~LoadedImage()
{
    // Unregistered first, while the code it describes is still mapped and the object's bytes still
    // exist.
    if (debugEntry_ != nullptr) UnregisterDebugObject(debugEntry_);
    if (base_ != nullptr) munmap(base_, size_);
}

// Finds the last function starting at or below the address. An empty string means the address is
// before the first function or beyond that one's end.
std::string LoadedImage::FunctionAt(uintptr_t address) const
{
    auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                  [](uintptr_t value, const Function& function) { return value < function.address; });
    if (after == functions_.begin()) return {};
    const Function& function = *(after - 1);
    // The end is exclusive. Since a function stops at its section's end, an address in a gap
    // between sections gets no name.
    if (address >= function.address + function.size) return {};
    return Demangle(function.name);
}

// Compares demangled names without their parameters, one symbol after the other. The result is 0
// both for an unknown name and for an ambiguous one.
uintptr_t LoadedImage::SymbolAddress(std::string_view name) const
{
    uintptr_t found = 0;
    for (const Function& symbol : symbols_) {
        std::string plain = Demangle(symbol.name);
        // A C++ name demangles with its parameters, "CardPower(_SMARTCARD_EXTENSION*)".
        const size_t parameters = plain.find('(');
        if (parameters != std::string::npos) plain.resize(parameters);
        if (plain != name) continue;
        // The same address found twice is one routine listed twice and still a clear answer; only
        // different addresses make the name ambiguous.
        if (found != 0 && found != symbol.address) return 0;  // overloaded: the name says too little
        found = symbol.address;
    }
    return found;
}

// Goes straight into the mapped code, so this object must outlive the call and any pointer into
// the image that the driver leaves with the host.
NTSTATUS LoadedImage::CallEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) const
{
    return entry_(driverObject, registryPath);
}

}  // namespace tallix_host
