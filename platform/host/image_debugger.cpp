// GDB's JIT interface and the symbol file it reads (image_debugger.h).
#include "image_debugger.h"

#include <elf.h>

#include <cstring>
#include <mutex>

// The interface as GDB defines it: GDB sets a breakpoint in __jit_debug_register_code and reads
// __jit_debug_descriptor by these names, so they are C symbols with exactly this layout.
extern "C" {
// An action is in force only around a call of __jit_debug_register_code: the register and
// unregister routines set it just before the call and put JIT_NOACTION back just after.
enum JitAction : uint32_t { JIT_NOACTION = 0, JIT_REGISTER_FN = 1, JIT_UNREGISTER_FN = 2 };

// One node of the doubly linked list GDB walks. The node is owned by this code, the bytes at
// symfile_addr are not: they belong to whoever registered the object.
struct jit_code_entry {
    jit_code_entry* next_entry;
    jit_code_entry* prev_entry;
    const char* symfile_addr;
    uint64_t symfile_size;
};

// GDB finds all registered objects from first_entry when it attaches late, and the single changed
// one from relevant_entry when its breakpoint is hit.
struct jit_descriptor {
    uint32_t version;
    uint32_t action_flag;
    jit_code_entry* relevant_entry;
    jit_code_entry* first_entry;
};

// GDB's breakpoint lands here; the empty asm keeps the call from being optimised away.
void __attribute__((noinline, used)) __jit_debug_register_code() { __asm__ volatile("" ::: "memory"); }

// Version 1 is the interface version GDB expects. The initialiser is constant, so the descriptor
// is valid before any constructor runs.
jit_descriptor __jit_debug_descriptor __attribute__((used)) = {1, JIT_NOACTION, nullptr, nullptr};
}

namespace tallix_host {

namespace {

// The descriptor and its list are process-wide, so every routine that touches them takes this one
// lock. It also keeps action_flag and relevant_entry paired until the breakpoint call returns. As
// a function-local static it exists from its first use on.
std::mutex& InterfaceLock()
{
    static std::mutex lock;
    return lock;
}

// Copies the record's memory as it stands, so it suits only plain structures whose layout and byte
// order are already those of the ELF file.
template <typename Record>
void Append(std::vector<uint8_t>& out, const Record& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), bytes, bytes + sizeof record);
}

void Align(std::vector<uint8_t>& out, size_t alignment)
{
    while (out.size() % alignment != 0) out.push_back(0);
}

}  // namespace

// The contents are laid down first and their offsets noted on the way; the section headers follow,
// once the offsets are known. The ELF header's space is reserved at the front and filled last,
// because it needs the position of the section headers.
std::vector<uint8_t> BuildDebugObject(uintptr_t base, size_t size, const std::vector<DebugSymbol>& symbols,
                                      const std::vector<uint8_t>& frameTable)
{
    // Sections: 0 none, 1 .text (no bits: the code is where the image was mapped), 2 .symtab,
    // 3 .strtab, 4 .shstrtab, and 5 .debug_frame when there is a frame table.
    const std::string sectionNames = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0.debug_frame\0", 47);
    // Offsets into sectionNames, to be changed together with it: ".text" starts at 1 and takes
    // five characters and a NUL, so ".symtab" starts at 7. The length 47 counts the literal's
    // closing NUL too.
    constexpr uint32_t kTextName = 1, kSymtabName = 7, kStrtabName = 15, kShstrtabName = 23, kFrameName = 33;

    // Offset 0 of an ELF string table must be an empty name; the null symbol and the first section
    // refer to it.
    std::string strings(1, '\0');
    std::vector<Elf64_Sym> table(1);  // the null symbol
    for (const DebugSymbol& symbol : symbols) {
        Elf64_Sym entry{};
        // The name's offset is taken before the name is appended. With a first symbol "Foo" the
        // offsets run 1 for it and 5 for the next.
        entry.st_name = static_cast<Elf64_Word>(strings.size());
        entry.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        entry.st_shndx = 1;
        // The address is absolute, as in an ET_EXEC file, so the debugger adds no load offset to
        // it.
        entry.st_value = symbol.address;
        entry.st_size = symbol.size;
        strings += symbol.name;
        strings.push_back('\0');
        table.push_back(entry);
    }

    // Zero bytes hold the ELF header's place. They are a multiple of eight long, so the symbols
    // that follow are aligned.
    std::vector<uint8_t> out(sizeof(Elf64_Ehdr), 0);
    const size_t symtabOffset = out.size();
    for (const Elf64_Sym& entry : table) Append(out, entry);
    const size_t strtabOffset = out.size();
    out.insert(out.end(), strings.begin(), strings.end());
    const size_t shstrtabOffset = out.size();
    out.insert(out.end(), sectionNames.begin(), sectionNames.end());
    Align(out, 8);
    const size_t frameOffset = out.size();
    out.insert(out.end(), frameTable.begin(), frameTable.end());
    // The string tables and the frame table can have any length; the padding puts the section
    // headers on an eight-byte boundary.
    Align(out, 8);
    const size_t sectionHeaders = out.size();

    Elf64_Shdr none{};
    Append(out, none);
    Elf64_Shdr text{};
    text.sh_name = kTextName;
    text.sh_type = SHT_NOBITS;
    text.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    text.sh_addr = base;
    text.sh_size = size;
    text.sh_addralign = 16;
    Append(out, text);
    Elf64_Shdr symtab{};
    symtab.sh_name = kSymtabName;
    symtab.sh_type = SHT_SYMTAB;
    symtab.sh_offset = symtabOffset;
    symtab.sh_size = table.size() * sizeof(Elf64_Sym);
    // The index of .strtab, where the symbols' names are. It depends on the order in which the
    // headers are appended, as do e_shstrndx and each symbol's st_shndx.
    symtab.sh_link = 3;
    symtab.sh_info = 1;  // every symbol after the null one is global
    symtab.sh_addralign = 8;
    symtab.sh_entsize = sizeof(Elf64_Sym);
    Append(out, symtab);
    Elf64_Shdr strtab{};
    strtab.sh_name = kStrtabName;
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = strtabOffset;
    strtab.sh_size = strings.size();
    strtab.sh_addralign = 1;
    Append(out, strtab);
    Elf64_Shdr shstrtab{};
    shstrtab.sh_name = kShstrtabName;
    shstrtab.sh_type = SHT_STRTAB;
    shstrtab.sh_offset = shstrtabOffset;
    shstrtab.sh_size = sectionNames.size();
    shstrtab.sh_addralign = 1;
    Append(out, shstrtab);
    if (!frameTable.empty()) {
        Elf64_Shdr frames{};
        frames.sh_name = kFrameName;
        frames.sh_type = SHT_PROGBITS;
        frames.sh_offset = frameOffset;
        frames.sh_size = frameTable.size();
        frames.sh_addralign = 8;
        Append(out, frames);
    }

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shoff = sectionHeaders;
    header.e_shentsize = sizeof(Elf64_Shdr);
    // The count must agree with the condition above: the frame section is last, so leaving it out
    // moves no other index.
    header.e_shnum = frameTable.empty() ? 5 : 6;
    header.e_shstrndx = 4;
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// GDB gets pointers into the vector's storage, not a copy, so the vector must not be resized or
// reassigned while registered. The entry goes to the front of the list.
void* RegisterDebugObject(const std::vector<uint8_t>& object)
{
    auto* entry = new jit_code_entry{};
    entry->symfile_addr = reinterpret_cast<const char*>(object.data());
    entry->symfile_size = object.size();
    std::lock_guard guard(InterfaceLock());
    entry->next_entry = __jit_debug_descriptor.first_entry;
    if (entry->next_entry != nullptr) entry->next_entry->prev_entry = entry;
    __jit_debug_descriptor.first_entry = entry;
    __jit_debug_descriptor.relevant_entry = entry;
    // The list must be complete before the call: GDB stops inside it and reads the descriptor and
    // the entry at that moment.
    __jit_debug_descriptor.action_flag = JIT_REGISTER_FN;
    __jit_debug_register_code();
    __jit_debug_descriptor.action_flag = JIT_NOACTION;
    return entry;
}

// Takes the pointer RegisterDebugObject returned, once. Null is not accepted, as the entry is read
// at once.
void UnregisterDebugObject(void* registered)
{
    auto* entry = static_cast<jit_code_entry*>(registered);
    {
        std::lock_guard guard(InterfaceLock());
        // An entry without a predecessor is the head, so the descriptor itself has to move on to
        // the next one.
        if (entry->prev_entry != nullptr) entry->prev_entry->next_entry = entry->next_entry;
        else __jit_debug_descriptor.first_entry = entry->next_entry;
        if (entry->next_entry != nullptr) entry->next_entry->prev_entry = entry->prev_entry;
        // The entry is out of the list but still allocated during the call, because GDB reads it
        // to learn which object goes away.
        __jit_debug_descriptor.relevant_entry = entry;
        __jit_debug_descriptor.action_flag = JIT_UNREGISTER_FN;
        __jit_debug_register_code();
        __jit_debug_descriptor.action_flag = JIT_NOACTION;
        // The entry is about to be deleted, so the descriptor must not keep pointing at it.
        __jit_debug_descriptor.relevant_entry = nullptr;
    }
    delete entry;
}

// Walks the list under the lock, so that an entry cannot be unlinked and deleted in the middle of
// the count.
size_t RegisteredDebugObjects()
{
    std::lock_guard guard(InterfaceLock());
    size_t count = 0;
    for (jit_code_entry* entry = __jit_debug_descriptor.first_entry; entry != nullptr; entry = entry->next_entry) ++count;
    return count;
}

}  // namespace tallix_host
