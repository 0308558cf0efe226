// Tells the debugger about a loaded driver image, through GDB's JIT interface: an in-memory ELF
// symbol file that names the image's functions at the addresses they were mapped to, so that a
// backtrace through the image shows the driver's function names. GDB reads the interface's
// descriptor whenever it attaches or the registration routine is called; without a debugger the
// registration costs a list insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tallix_host {

struct DebugSymbol {
    std::string name;  // as the image's symbol table has it (C++ names mangled)
    uintptr_t address = 0;
    size_t size = 0;
};

// An ELF64 object for x86-64 with one code section covering [base, base + size), a function
// symbol for each of `symbols` and, when given, a DWARF call frame table (.debug_frame) whose
// addresses are already those of the mapped image. Nothing of it is loaded: the debugger reads
// its symbols and unwinds with its frame table.
std::vector<uint8_t> BuildDebugObject(uintptr_t base, size_t size, const std::vector<DebugSymbol>& symbols,
                                      const std::vector<uint8_t>& frameTable = {});

// Registers the object (which must stay alive and unchanged until it is unregistered) and
// returns its entry in the interface's list.
void* RegisterDebugObject(const std::vector<uint8_t>& object);
void UnregisterDebugObject(void* entry);

// The objects registered now, in the interface's list (for tests).
size_t RegisteredDebugObjects();

}  // namespace tallix_host
