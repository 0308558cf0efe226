// The image loader against corrupt driver images: the input is the image file. Whatever it
// holds, the loader either refuses it with a message or hands back an image whose sections lie
// inside its mapping, whose entry point lies in an executable section, and whose every import
// is the table's routine of that module and name; its message table is read whole or left
// empty with the reason. Nothing of the image runs here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_input.h"
#include "image_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const tallix_host::RoutineTable& routines = tallix_host::PlatformRoutines();
    std::string error;
    auto image = tallix_host::LoadedImage::LoadBytes(std::span<const uint8_t>(data, size), "fuzz.sys", routines, &error);
    if (!image) {
        FUZZ_CHECK(error.rfind("fuzz.sys: ", 0) == 0 && error.size() > 10);
        return 0;
    }
    FUZZ_CHECK(error.empty());
    const uintptr_t base = image->Base();
    const uintptr_t end = base + image->Size();
    FUZZ_CHECK(base != 0 && image->Size() != 0);
    bool entryExecutable = false;
    const auto entry = reinterpret_cast<uintptr_t>(image->Entry());
    for (const tallix_host::ImageSection& section : image->Sections()) {
        FUZZ_CHECK(section.address >= base && section.address <= end && section.size <= end - section.address);
        FUZZ_CHECK(!(section.writable && section.executable));
        if (section.executable && entry >= section.address && entry < section.address + section.size)
            entryExecutable = true;
    }
    FUZZ_CHECK(entryExecutable);
    for (const tallix_host::ResolvedImport& import : image->Imports())
        FUZZ_CHECK(import.address != nullptr && import.address == routines.Find(import.module, import.routine));
    // A message table that did not read whole is empty, and says why.
    FUZZ_CHECK(image->MessageTableProblem().empty() || image->Messages().empty());
    // Naming an address anywhere in or around the image reads only the symbol table.
    (void)image->FunctionAt(entry);
    (void)image->FunctionAt(base - 1);
    (void)image->FunctionAt(end);
    return 0;
}
