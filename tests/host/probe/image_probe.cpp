// Loads a driver image and calls its entry point, for the debugger's test: run under GDB, a
// fault inside the image must show the image's function names in the backtrace. The image may
// import TESTMOD.SYS!TestRoutine, which answers 0.
#include <cstdio>

#include "image_loader.h"

namespace {
NTSTATUS __attribute__((ms_abi)) TestRoutine(PDRIVER_OBJECT, PUNICODE_STRING) { return 0; }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: image_probe IMAGE\n");
        return 2;
    }
    tallix_host::RoutineTable table;
    table.Add("TESTMOD.SYS", "TestRoutine", reinterpret_cast<const void*>(&TestRoutine));
    std::string error;
    auto image = tallix_host::LoadedImage::Load(argv[1], table, &error);
    if (!image) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const NTSTATUS status = image->CallEntry(nullptr, nullptr);
    std::printf("DriverEntry returned 0x%08x\n", static_cast<unsigned>(status));
    return 0;
}
