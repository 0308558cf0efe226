// The image loader: loads a driver image built for the 64-bit platform (a PE32+ file such as
// tallix.sys) into this process as the platform's loader does, so that the host runs the binary
// that ships. It maps the image's sections with their own protections, applies its base
// relocations, points each of its imports at the routine of that module and name in a table of
// the stand-in's routines, and hands back the entry point.
//
//     std::string error;
//     std::unique_ptr<LoadedImage> image = LoadedImage::Load("build/sys/x64/tallix.sys",
//                                                            PlatformRoutines(), &error);
//     if (!image) { ... error says why, naming the file ... }
//     NTSTATUS status = image->CallEntry(driverObject, &registryPath);
//
// Everything the file says is checked before it is used: a file that is missing or not a regular
// file, not a PE32+ image for x64, truncated, whose relocations or imports point outside the image, or that imports
// a routine the table does not have is refused with a message before any of its code runs, and
// nothing of it stays mapped. Its message table (the texts of its events) is read from its own
// resource section; a corrupt one leaves the table empty, with the reason, and the image loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wdm.h"

namespace tallix_host {

// Routines an image may import, by module and name. Module names compare without regard to case,
// as the platform's loader compares them ("ntoskrnl.exe", "NTOSKRNL.EXE"); routine names exactly.
// Every routine in it must have the platform's calling convention (NTAPI, ms_abi on x86-64).
class RoutineTable {
public:
    void Add(std::string_view module, std::string_view routine, const void* address);
    const void* Find(std::string_view module, std::string_view routine) const;
    bool HasModule(std::string_view module) const;
    // The modules' names as they were first added, in order of their names.
    std::vector<std::string> Modules() const;
    size_t Size() const;

private:
    // Keyed by the module's name in lower case; each keeps the name as first given.
    struct Module {
        std::string name;
        std::map<std::string, const void*, std::less<>> routines;
    };
    std::map<std::string, Module, std::less<>> modules_;
};

// The stand-in's routines under the names the platform's modules export them by: ntoskrnl.exe,
// HAL.dll, USBD.SYS and SMCLIB.SYS.
const RoutineTable& PlatformRoutines();

// One section of a loaded image, as mapped.
struct ImageSection {
    std::string name;
    uintptr_t address = 0;  // where it lies in this process
    size_t size = 0;        // its virtual size
    bool readable = false, writable = false, executable = false;
};

// One import the loader resolved.
struct ResolvedImport {
    std::string module;
    std::string routine;
    const void* address = nullptr;
};

// One entry of an image's message table (the event log's texts): the message's id and its text
// as stored, trailing NUL padding removed. 8-bit texts keep their bytes; UTF-16 texts are
// converted to UTF-8.
struct ImageMessage {
    uint32_t id = 0;
    std::string text;
};

// The message table of a mapped image: the message table resource (type 11) with id 1, in
// US English (1033), else language neutral, else any English, else the first language it has.
// `directory` and `size` are the image's resource directory entry. Every offset and length is
// checked against the resource directory or the image; a table that does not read whole gives
// no messages and `problem` says what is wrong. An image without resources, or whose resources
// hold no message table, has no messages and no problem.
struct ImageMessageTable {
    std::vector<ImageMessage> messages;  // in the table's order; each id once
    std::string problem;
};
ImageMessageTable ReadImageMessageTable(std::span<const uint8_t> image, uint32_t directory, uint32_t size);

class LoadedImage {
public:
    // The entry point's type: DriverEntry, with the platform's calling convention (NTAPI) as
    // every routine of the platform has it in this build too.
    using EntryPoint = PDRIVER_INITIALIZE;

    // Loads the image file at `path`. Null, with *error saying why (it names the file), when
    // the file cannot be read or is refused.
    static std::unique_ptr<LoadedImage> Load(const std::string& path, const RoutineTable& routines, std::string* error);
    // Loads an image from its bytes; `name` stands for the file in messages and in the debugger.
    static std::unique_ptr<LoadedImage> LoadBytes(std::span<const uint8_t> file, const std::string& name,
                                                  const RoutineTable& routines, std::string* error);

    // Unregisters the image from the debugger and unmaps it. Nothing of the image may run any more
    // (the host unloads the driver first).
    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    const std::string& Name() const { return name_; }
    uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
    size_t Size() const { return size_; }
    uint64_t PreferredBase() const { return preferredBase_; }
    EntryPoint Entry() const { return entry_; }
    const std::vector<ImageSection>& Sections() const { return sections_; }
    const std::vector<ResolvedImport>& Imports() const { return imports_; }
    // The name of the image's function that contains `address`, from the image's symbol table
    // ("DriverEntry"), or empty when the image carries no symbol there.
    std::string FunctionAt(uintptr_t address) const;
    // The address of the image's function or variable with external linkage of that name, from
    // its symbol table: the name as the source spells it, without parameters ("CardPower",
    // "DrvUnitSlots"). 0 when the image carries no such symbol, or several of that name.
    uintptr_t SymbolAddress(std::string_view name) const;
    // The image's own message table, read from its resource section as the platform's event
    // viewer reads it; and, when the resource section is corrupt, why the table is empty (the
    // image loads and runs all the same: its texts only name its events).
    const std::vector<ImageMessage>& Messages() const { return messages_; }
    const std::string& MessageTableProblem() const { return messageTableProblem_; }
    // Whether the image's symbols are registered with the debugger (GDB's JIT interface).
    bool RegisteredWithDebugger() const { return debugEntry_ != nullptr; }

    // Calls DriverEntry, as the platform's I/O manager does once it has made the driver object.
    NTSTATUS CallEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) const;

private:
    LoadedImage() = default;

    struct Function {
        uintptr_t address;
        size_t size;
        std::string name;
    };

    std::string name_;
    void* base_ = nullptr;
    size_t size_ = 0;
    uint64_t preferredBase_ = 0;
    EntryPoint entry_ = nullptr;
    std::vector<ImageSection> sections_;
    std::vector<ResolvedImport> imports_;
    std::vector<Function> functions_;  // by address
    std::vector<Function> symbols_;    // those with external linkage, functions and variables; no size
    std::vector<ImageMessage> messages_;
    std::string messageTableProblem_;
    void* debugEntry_ = nullptr;       // the JIT interface's entry for this image
    std::vector<uint8_t> debugObject_;  // the symbol file GDB reads from memory

    friend class ImageMapper;
};

}  // namespace tallix_host
