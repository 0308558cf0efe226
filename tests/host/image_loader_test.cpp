// The image loader: a driver image is mapped with its sections' protections, relocated, its
// imports pointed at the routines of a table, and its entry point called; every kind of bad
// image is refused, with a message that says what is wrong, before any of its code can run.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_debugger.h"
#include "image_loader.h"
#include "ntos/machine.h"
#include "smclib.h"
#include "usbdlib.h"
#include "support/mingw.h"
#include "support/pe_image.h"

namespace {

using tallix_host::LoadedImage;
using tallix_host::RoutineTable;
using tallix_test::PeImage;

// The test module's one routine: records its arguments and answers with a status of its own.
struct SeenCall {
    int calls = 0;
    PDRIVER_OBJECT driver = nullptr;
    PUNICODE_STRING path = nullptr;
};
SeenCall g_seen;

NTSTATUS __attribute__((ms_abi)) TestRoutine(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    ++g_seen.calls;
    g_seen.driver = driver;
    g_seen.path = path;
    return 0x1230;
}

RoutineTable TestModule()
{
    RoutineTable table;
    table.Add("TESTMOD.SYS", "TestRoutine", reinterpret_cast<const void*>(&TestRoutine));
    return table;
}

// An image whose entry point calls TESTMOD.SYS!TestRoutine with its own arguments and returns
// what it returns.
PeImage CallingImage()
{
    PeImage image;
    image.imports = {{"TESTMOD.SYS", {"TestRoutine"}}};
    image.code = {0x48, 0x83, 0xEC, 0x28};  // sub rsp, 40 (shadow space, alignment)
    PeImage::EmitCallThroughSlot(image.code, image.ImportSlot(0, 0));
    image.code.insert(image.code.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});  // add rsp, 40; ret
    // One address in its data, so that it has relocations and can be loaded anywhere.
    image.data.resize(8, 0);
    image.relocations = {PeImage::kDataRva};
    return image;
}

// An image whose entry point returns the 32-bit value a pointer in its data section points at:
// right only if the pointer was relocated.
PeImage RelocatedPointerImage()
{
    PeImage image;
    image.data.resize(16, 0);
    PeImage::Put64(image.data, 0, PeImage::kPreferredBase + PeImage::kDataRva + 8);
    PeImage::Put32(image.data, 8, 0xC0DE0001);
    image.relocations = {PeImage::kDataRva};
    PeImage::EmitLoadQuad(image.code, PeImage::kDataRva);
    image.code.insert(image.code.end(), {0x8B, 0x00, 0xC3});  // mov eax, [rax]; ret
    return image;
}

std::unique_ptr<LoadedImage> LoadBytes(const std::vector<uint8_t>& bytes, std::string* error,
                                       const RoutineTable& table = TestModule())
{
    return LoadedImage::LoadBytes(bytes, "test.sys", table, error);
}

// The protection of the page at `address` as /proc/self/maps shows it ("r-xp"), or empty.
std::string PageProtection(uintptr_t address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, protection;
        fields >> range >> protection;
        const size_t dash = range.find('-');
        const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= start && address < end) return protection;
    }
    return {};
}

size_t VirtualMemoryPages()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages;
}

TEST(ImageLoader, TheEntryPointCallsAnImportedRoutineOfItsModule)
{
    std::string error;
    auto image = LoadBytes(CallingImage().Build(), &error);
    ASSERT_NE(image, nullptr) << error;
    ASSERT_EQ(image->Imports().size(), 1u);
    EXPECT_EQ(image->Imports()[0].module, "TESTMOD.SYS");
    EXPECT_EQ(image->Imports()[0].routine, "TestRoutine");
    EXPECT_EQ(image->Imports()[0].address, reinterpret_cast<const void*>(&TestRoutine));

    g_seen = {};
    DRIVER_OBJECT driver{};
    UNICODE_STRING path{};
    EXPECT_EQ(image->CallEntry(&driver, &path), 0x1230);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.driver, &driver);
    EXPECT_EQ(g_seen.path, &path);
}

TEST(ImageLoader, ModuleNamesMatchWithoutRegardToCase)
{
    PeImage spec = CallingImage();
    spec.imports[0].module = "testmod.sys";
    std::string error;
    auto image = LoadBytes(spec.Build(), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->CallEntry(nullptr, nullptr), 0x1230);
}

TEST(ImageLoader, AnImageAwayFromItsPreferredBaseIsRelocated)
{
    std::string error;
    auto image = LoadBytes(RelocatedPointerImage().Build(), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_NE(image->Base(), PeImage::kPreferredBase);
    EXPECT_EQ(image->PreferredBase(), PeImage::kPreferredBase);
    EXPECT_EQ(static_cast<ULONG>(image->CallEntry(nullptr, nullptr)), 0xC0DE0001u);
}

TEST(ImageLoader, EachSectionHasItsOwnProtectionsAndNothingStaysMappedAfterwards)
{
    std::string error;
    auto image = LoadBytes(CallingImage().Build(), &error);
    ASSERT_NE(image, nullptr) << error;
    struct Expected {
        const char* name;
        const char* protection;
    };
    const Expected expected[] = {{".text", "r-xp"}, {".data", "rw-p"}, {".idata", "rw-p"}, {".reloc", "r--p"}};
    ASSERT_EQ(image->Sections().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(image->Sections()[i].name, expected[i].name);
        EXPECT_EQ(PageProtection(image->Sections()[i].address), expected[i].protection) << expected[i].name;
    }
    EXPECT_EQ(PageProtection(image->Base()), "r--p") << "the headers";
    const uintptr_t base = image->Base();
    image.reset();
    EXPECT_EQ(PageProtection(base), "") << "the image is still mapped after it was released";
}

TEST(ImageLoader, TheImageIsRegisteredWithTheDebuggerWhileItIsLoaded)
{
    const size_t before = tallix_host::RegisteredDebugObjects();
    std::string error;
    auto first = LoadBytes(CallingImage().Build(), &error);
    auto second = LoadBytes(RelocatedPointerImage().Build(), &error);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->RegisteredWithDebugger());
    EXPECT_EQ(tallix_host::RegisteredDebugObjects(), before + 2);
    first.reset();
    EXPECT_EQ(tallix_host::RegisteredDebugObjects(), before + 1);
    second.reset();
    EXPECT_EQ(tallix_host::RegisteredDebugObjects(), before);
}

// The image loader fuzz target's seed, an image of the platform's toolchain, imports from each
// of the four modules: the stand-in's table resolves every one to the routine of that name.
TEST(ImageLoader, ThePlatformsModulesResolveToTheStandInsRoutines)
{
    std::string error;
    auto image = LoadedImage::Load(std::string(TALLIX_SOURCE_DIR) + "/fuzz/corpus/image_loader/seed-driver",
                                   tallix_host::PlatformRoutines(), &error);
    ASSERT_NE(image, nullptr) << error;
    std::map<std::string, const void*> resolved;
    for (const tallix_host::ResolvedImport& import : image->Imports())
        resolved[import.module + "!" + import.routine] = import.address;
    const std::map<std::string, const void*> expected = {
        {"HAL.dll!KeGetCurrentIrql", reinterpret_cast<const void*>(&KeGetCurrentIrql)},
        {"ntoskrnl.exe!ExAllocatePoolWithTag", reinterpret_cast<const void*>(&ExAllocatePoolWithTag)},
        {"ntoskrnl.exe!ExFreePoolWithTag", reinterpret_cast<const void*>(&ExFreePoolWithTag)},
        {"ntoskrnl.exe!IoCreateDevice", reinterpret_cast<const void*>(&IoCreateDevice)},
        {"ntoskrnl.exe!KeInitializeEvent", reinterpret_cast<const void*>(&KeInitializeEvent)},
        {"ntoskrnl.exe!memset", tallix_host::PlatformRoutines().Find("ntoskrnl.exe", "memset")},
        {"SMCLIB.SYS!SmartcardInitialize", reinterpret_cast<const void*>(&SmartcardInitialize)},
        {"USBD.SYS!USBD_ParseConfigurationDescriptorEx",
         reinterpret_cast<const void*>(&USBD_ParseConfigurationDescriptorEx)},
    };
    EXPECT_EQ(resolved, expected);
    EXPECT_NE(resolved["ntoskrnl.exe!memset"], reinterpret_cast<const void*>(&memset))
        << "the C library's memset has this host's convention, not the platform's";
}

// tallix.sys as the platform's toolchain builds it (a copy among the fuzz seeds): every routine
// it imports is in the stand-in's table, and its inline reads of the time load.
TEST(ImageLoader, EveryImportOfTheDriverImageIsInTheStandInsTable)
{
    const std::string seeds = std::string(TALLIX_SOURCE_DIR) + "/fuzz/corpus/image_loader/";
    std::string error;
    auto image = LoadedImage::Load(seeds + "seed-tallix", tallix_host::PlatformRoutines(), &error);
    ASSERT_NE(image, nullptr) << error;
    std::map<std::string, size_t> perModule;
    for (const tallix_host::ResolvedImport& import : image->Imports()) ++perModule[import.module];
    EXPECT_EQ(perModule, (std::map<std::string, size_t>{{"ntoskrnl.exe", 43}, {"USBD.SYS", 2}, {"SMCLIB.SYS", 14}}));
    EXPECT_EQ(image->FunctionAt(reinterpret_cast<uintptr_t>(image->Entry())), "DriverEntry");

    EXPECT_NE(LoadedImage::Load(seeds + "seed-tallix-without-shared-data", tallix_host::PlatformRoutines(), &error),
              nullptr)
        << error;
}

// The driver's routines and variables by the names its source gives them, as the rigs that run
// the suites against the image look them up: a C++ routine without its parameters, a variable
// in the image's writable data, and the main body of a routine the compiler split (not its
// ".cold" part, which has no external linkage).
TEST(ImageLoader, TheDriverImagesRoutinesAndVariablesAreFoundByTheirSourceNames)
{
    const std::string seeds = std::string(TALLIX_SOURCE_DIR) + "/fuzz/corpus/image_loader/";
    std::string error;
    auto image = LoadedImage::Load(seeds + "seed-tallix", tallix_host::PlatformRoutines(), &error);
    ASSERT_NE(image, nullptr) << error;
    for (const char* routine : {"CardPower", "CardUpdateState", "VendorKeypadRequest", "DrvRemoveDevice"}) {
        SCOPED_TRACE(routine);
        const uintptr_t address = image->SymbolAddress(routine);
        ASSERT_NE(address, 0u);
        const std::string function = image->FunctionAt(address);
        EXPECT_EQ(function.rfind(std::string(routine) + "(", 0), 0u) << function;
        EXPECT_EQ(function.find("clone"), std::string::npos) << function;
    }
    const uintptr_t slots = image->SymbolAddress("DrvUnitSlots");
    bool inWritableData = false;
    for (const tallix_host::ImageSection& section : image->Sections()) {
        if (slots >= section.address && slots + 16 <= section.address + section.size) {
            inWritableData = section.writable && !section.executable;
        }
    }
    EXPECT_TRUE(inWritableData) << "the unit slots at 0x" << std::hex << slots;
    EXPECT_EQ(image->SymbolAddress("CardPower(_SMARTCARD_EXTENSION*)"), 0u) << "the name alone, as the source spells it";
    EXPECT_EQ(image->SymbolAddress("NoSuchRoutine"), 0u);
}

// An image whose entry point stores, at the address its first argument holds, the three times
// the platform's x64 headers read inline from the shared user data page, each in one of the
// forms the compilers emit: the system time by a load of rax from its address, the interrupt
// time and the tick count through a register loaded with the address.
PeImage SharedTimeImage()
{
    PeImage image;
    auto address = [](ntos::SharedUserDataOffset field) {
        const uint64_t value = 0xFFFFF78000000000ULL + static_cast<uint64_t>(field);
        std::vector<uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    };
    auto emit = [&](std::initializer_list<uint8_t> opcode, ntos::SharedUserDataOffset field,
                    std::initializer_list<uint8_t> rest) {
        image.code.insert(image.code.end(), opcode);
        const auto bytes = address(field);
        image.code.insert(image.code.end(), bytes.begin(), bytes.end());
        image.code.insert(image.code.end(), rest);
    };
    emit({0x48, 0xA1}, ntos::SharedUserDataOffset::SystemTime, {0x48, 0x89, 0x01});  // mov rax, [a]; mov [rcx], rax
    emit({0x48, 0xBA}, ntos::SharedUserDataOffset::InterruptTime,
         {0x48, 0x8B, 0x12, 0x48, 0x89, 0x51, 0x08});  // mov rdx, a; mov rdx, [rdx]; mov [rcx+8], rdx
    emit({0x49, 0xB8}, ntos::SharedUserDataOffset::TickCount,
         {0x4D, 0x8B, 0x00, 0x4C, 0x89, 0x41, 0x10});  // mov r8, a; mov r8, [r8]; mov [rcx+16], r8
    image.code.insert(image.code.end(), {0x31, 0xC0, 0xC3});  // xor eax, eax; ret
    image.data.resize(8, 0);
    image.relocations = {PeImage::kDataRva};
    return image;
}

// The loads are rebound to the host's page, which follows the machine's clock as it moves.
TEST(ImageLoader, InlineReadsOfTheTimeFollowTheMachinesClock)
{
    std::string error;
    auto image = LoadBytes(SharedTimeImage().Build(), &error);
    ASSERT_NE(image, nullptr) << error;
    ntos::Machine machine;
    auto readTimes = [&] {
        std::array<LONGLONG, 3> seen{};
        EXPECT_EQ(image->CallEntry(reinterpret_cast<PDRIVER_OBJECT>(seen.data()), nullptr), STATUS_SUCCESS);
        return seen;
    };
    EXPECT_EQ(readTimes(), (std::array<LONGLONG, 3>{ntos::kVirtualEpoch, 0, 0}));
    LARGE_INTEGER delay;
    delay.QuadPart = -(3 * ntos::kTicksPerSecond + 5);
    ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    const LONGLONG elapsed = 3 * ntos::kTicksPerSecond + 5;
    EXPECT_EQ(ntos::SystemTime(), ntos::kVirtualEpoch + elapsed);
    EXPECT_EQ(readTimes(), (std::array<LONGLONG, 3>{ntos::kVirtualEpoch + elapsed, elapsed,
                                                   elapsed / ntos::kClockTickIncrement}));
}

// ---------------------------------------------------------------------------------------------
// Guard rails: each bad image is refused with a message naming the file and what is wrong.

struct BadImage {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    const char* message;
};

std::vector<uint8_t> Patched(std::vector<uint8_t> file, const std::function<void(std::vector<uint8_t>&)>& patch)
{
    patch(file);
    return file;
}

// The file offset of the import lookup table entry of module 0, routine 0.
size_t LookupEntryOffset(const PeImage& spec, const std::vector<uint8_t>& file)
{
    const uint32_t raw = PeImage::Read32(file, PeImage::SectionHeaderOffset(2) + 20);
    const uint32_t tableBytes = static_cast<uint32_t>((spec.imports[0].routines.size() + 1) * 8);
    return raw + (spec.ImportSlot(0, 0) - tableBytes - PeImage::kImportRva);
}

const BadImage kBadImages[] = {
    {"an empty file", [] { return std::vector<uint8_t>(); }, "0 bytes, too short for its headers"},
    {"no MZ header", [] { return Patched(CallingImage().Build(), [](auto& f) { f[0] = 'X'; }); },
     "it does not begin with an MZ header"},
    {"a PE header beyond the file",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put32(f, 0x3C, 0x7FFFFFF0); }); },
     "its PE header offset 0x7ffffff0 lies beyond the file"},
    {"an image for x86",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put16(f, PeImage::kMachineOffset, 0x14C); }); },
     "the image is built for x86 (machine 0x14c); this host loads only x64 images"},
    {"a PE32 optional header",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put16(f, PeImage::kMagicOffset, 0x10B); }); },
     "the image is PE32 (a 32-bit image, for x86)"},
    {"an absurd image size",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put32(f, PeImage::kImageSizeOffset, 0xFFFFF000); }); },
     "image size 0xfffff000 is zero or beyond"},
    {"a section beyond the image's size",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put32(f, PeImage::kImageSizeOffset, 0x4000); }); },
     "section 4 (.reloc) runs to 0x400c, beyond the image's size 0x4000"},
    {"a truncated section",
     [] {
         auto file = CallingImage().Build();
         file.resize(PeImage::Read32(file, PeImage::SectionHeaderOffset(0) + 20) + 0x10);
         return file;
     },
     "truncated image: section 1 (.text)'s data runs from 0x400 to 0x600, the file ends at 0x410"},
    {"a writable and executable section",
     [] {
         return Patched(CallingImage().Build(),
                        [](auto& f) { PeImage::Put32(f, PeImage::SectionHeaderOffset(1) + 36, 0xE0000040); });
     },
     "section 2 (.data) is both writable and executable"},
    {"no relocations",
     [] {
         PeImage spec = CallingImage();
         spec.relocations.clear();
         return spec.Build();
     },
     "the image has no base relocations and cannot be loaded at its preferred base 0xffff800000000000"},
    {"a relocation outside the image",
     [] {
         PeImage spec = RelocatedPointerImage();
         spec.relocations = {PeImage::kImageSize + 0x10};
         return spec.Build();
     },
     "a relocation at 0x5010 lies outside the image (0x5000 bytes)"},
    {"a relocation across the image's end",
     [] {
         PeImage spec = RelocatedPointerImage();
         spec.relocations = {PeImage::kImageSize - 4};
         return spec.Build();
     },
     "a relocation at 0x4ffc lies outside the image"},
    {"a 32-bit relocation in an x64 image",
     [] {
         auto file = RelocatedPointerImage().Build();
         const uint32_t raw = PeImage::Read32(file, PeImage::SectionHeaderOffset(3) + 20);
         PeImage::Put16(file, raw + 8, 0x3000);
         return file;
     },
     "relocation of type 3 at 0x2000: an x64 image has only 64-bit relocations"},
    {"an import of a routine the module does not have",
     [] {
         PeImage spec = CallingImage();
         spec.imports[0].routines.push_back("NoSuchRoutine");
         return spec.Build();
     },
     "it imports 1 routine this host does not have: TESTMOD.SYS!NoSuchRoutine"},
    {"thirty imports of routines the module does not have",
     [] {
         PeImage spec = CallingImage();
         for (int i = 0; i < 30; ++i) spec.imports[0].routines.push_back("Missing" + std::to_string(i));
         return spec.Build();
     },
     "it imports 30 routines this host does not have: TESTMOD.SYS!Missing0, TESTMOD.SYS!Missing1, "},
    {"thirty imports of routines the module does not have, listed up to a screenful",
     [] {
         PeImage spec = CallingImage();
         for (int i = 0; i < 30; ++i) spec.imports[0].routines.push_back("Missing" + std::to_string(i));
         return spec.Build();
     },
     "TESTMOD.SYS!Missing23 and 6 more"},
    {"an import from a module the host does not have",
     [] {
         PeImage spec = CallingImage();
         spec.imports.push_back({"VIDEOPRT.SYS", {"VideoPortInitialize"}});
         return spec.Build();
     },
     "it imports from VIDEOPRT.SYS, a module this host does not provide (it provides TESTMOD.SYS)"},
    {"an import by ordinal",
     [] {
         const PeImage spec = CallingImage();
         auto file = spec.Build();
         PeImage::Put64(file, LookupEntryOffset(spec, file), 0x8000000000000007ULL);
         return file;
     },
     "it imports routine #7 of TESTMOD.SYS by ordinal"},
    {"an import whose name lies outside the image",
     [] {
         const PeImage spec = CallingImage();
         auto file = spec.Build();
         PeImage::Put64(file, LookupEntryOffset(spec, file), 0x7FFFFF00);
         return file;
     },
     "the name of a routine imported from TESTMOD.SYS at 0x7fffff02 is not a name inside the image"},
    {"the shared user data page's address in a form that is no load of it",
     [] {
         PeImage spec = CallingImage();
         // nop, then the address as if it were data among the code: patching it could change
         // what the code does, so it is not rebound
         spec.code.insert(spec.code.begin(), {0x90, 0x14, 0x00, 0x00, 0x00, 0x80, 0xF7, 0xFF, 0xFF});
         return spec.Build();
     },
     "its code at 0x1001 uses the platform's shared user data page (0xfffff78000000014) in a form the loader "
     "cannot rebind to the host's clock"},
    {"a read of a field of the shared user data page the host does not keep",
     [] {
         PeImage spec = CallingImage();
         // mov eax, [0xFFFFF7800000026C]: the platform's major version number
         spec.code.insert(spec.code.begin(), {0xA1, 0x6C, 0x02, 0x00, 0x00, 0x80, 0xF7, 0xFF, 0xFF});
         return spec.Build();
     },
     "its code at 0x1001 reads field 0x26c of the platform's shared user data page, which this host does not keep"},
    {"an entry point in a data section",
     [] {
         return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put32(f, PeImage::kEntryOffset, PeImage::kDataRva); });
     },
     "its entry point 0x2000 lies in section .data, which is not executable"},
    {"an entry point in no section",
     [] { return Patched(CallingImage().Build(), [](auto& f) { PeImage::Put32(f, PeImage::kEntryOffset, 0x10); }); },
     "its entry point 0x10 lies in none of its sections"},
};

TEST(ImageLoaderGuardRails, EachBadImageIsRefusedWithAMessageSayingWhatIsWrong)
{
    const size_t registered = tallix_host::RegisteredDebugObjects();
    for (const BadImage& bad : kBadImages) {
        SCOPED_TRACE(bad.what);
        std::string error;
        auto image = LoadBytes(bad.make(), &error);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(error.rfind("test.sys: ", 0), 0u) << error;
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
    }
    EXPECT_EQ(tallix_host::RegisteredDebugObjects(), registered);
}

TEST(ImageLoaderGuardRails, AMissingFileIsRefusedNamingIt)
{
    std::string error;
    EXPECT_EQ(LoadedImage::Load("/nonexistent/tallix.sys", TestModule(), &error), nullptr);
    EXPECT_EQ(error, "/nonexistent/tallix.sys: cannot open the image: No such file or directory");
}

// A load refused after its image was mapped releases the mapping: a large image refused many
// times over leaves the process no larger.
TEST(ImageLoaderGuardRails, AnImageRefusedHalfWayIsUnmapped)
{
    constexpr uint32_t kLarge = 64u << 20;
    PeImage relocating = RelocatedPointerImage();
    relocating.relocations = {kLarge + 0x10};
    auto badRelocation = relocating.Build();
    PeImage::Put32(badRelocation, PeImage::kImageSizeOffset, kLarge);
    PeImage importing = CallingImage();
    importing.imports[0].routines.push_back("NoSuchRoutine");
    auto badImport = importing.Build();
    PeImage::Put32(badImport, PeImage::kImageSizeOffset, kLarge);

    const size_t before = VirtualMemoryPages();
    for (int i = 0; i < 32; ++i) {
        std::string error;
        ASSERT_EQ(LoadBytes(badRelocation, &error), nullptr);
        ASSERT_NE(error.find("lies outside the image"), std::string::npos) << error;
        ASSERT_EQ(LoadBytes(badImport, &error), nullptr);
        ASSERT_NE(error.find("NoSuchRoutine"), std::string::npos) << error;
    }
    const size_t growth = (VirtualMemoryPages() - std::min(VirtualMemoryPages(), before)) * sysconf(_SC_PAGESIZE);
    EXPECT_LT(growth, size_t{kLarge}) << "refused images were left mapped";
}

// ---------------------------------------------------------------------------------------------
// An image made by the platform's toolchain: MinGW-w64's compiler and linker, an import library
// for the test module, the native subsystem and DriverEntry as its entry, as tallix.sys is made.

class MinGWImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        gcc_ = tallix_test::MinGWCompiler("x86_64-w64-mingw32-gcc");
        dlltool_ = tallix_test::MinGWCompiler("x86_64-w64-mingw32-dlltool");
        if (gcc_.empty() || dlltool_.empty()) GTEST_SKIP() << "MinGW-w64's x64 compiler and dlltool are not installed";
        ASSERT_TRUE(scratch_.Ok());
    }

    // Builds the image from C source; its path, or empty with the tools' output in *output.
    std::string Build(const std::string& source, std::string* output,
                      const std::string& codeFlags = "-g -O1 -fno-omit-frame-pointer")
    {
        scratch_.Write("driver.c", source);
        scratch_.Write("testmod.def", "LIBRARY TESTMOD.SYS\nEXPORTS\nTestRoutine\n");
        const std::string image = scratch_.File("driver.sys");
        const std::string command =
            dlltool_ + " -d " + scratch_.File("testmod.def") + " -l " + scratch_.File("libtestmod.a") + " && " + gcc_ +
            " " + codeFlags + " -ffreestanding -nostdlib -shared -Wl,--subsystem,native"
            " -Wl,--entry,DriverEntry -Wl,--image-base,0x140000000 -o " +
            image + " " + scratch_.File("driver.c") + " " + scratch_.File("libtestmod.a");
        return tallix_test::RunCommand(command, output) == 0 ? image : std::string();
    }

    std::string gcc_, dlltool_;
    tallix_test::ScratchDir scratch_;
};

const char kDriverSource[] = R"(
typedef long NTSTATUS;
__declspec(dllimport) NTSTATUS TestRoutine(void* driver, void* path);
static int bonus = 5;
int exportedCount = 42;  /* a variable the host finds by name */
static int* volatile bonusPointer = &bonus;  /* an absolute address: relocated */
__attribute__((noinline)) static NTSTATUS AddBonus(void* driver, void* path)
{
    return TestRoutine(driver, path) + *bonusPointer;
}
NTSTATUS DriverEntry(void* driver, void* path) { return AddBonus(driver, path); }
)";

TEST_F(MinGWImage, AnImageOfThePlatformsToolchainRunsItsEntryAndNamesItsFunctions)
{
    std::string output;
    const std::string path = Build(kDriverSource, &output);
    ASSERT_FALSE(path.empty()) << output;
    std::string error;
    auto image = LoadedImage::Load(path, TestModule(), &error);
    ASSERT_NE(image, nullptr) << error;
    g_seen = {};
    DRIVER_OBJECT driver{};
    UNICODE_STRING registryPath{};
    EXPECT_EQ(image->CallEntry(&driver, &registryPath), 0x1230 + 5);
    EXPECT_EQ(g_seen.driver, &driver);
    EXPECT_EQ(g_seen.path, &registryPath);
    EXPECT_EQ(image->FunctionAt(reinterpret_cast<uintptr_t>(image->Entry())), "DriverEntry");
    EXPECT_EQ(image->FunctionAt(reinterpret_cast<uintptr_t>(image->Entry()) + 1), "DriverEntry");
    EXPECT_EQ(image->FunctionAt(image->Base()), "") << "the headers are no function";
    // By name: what has external linkage, a function or a variable; nothing else.
    EXPECT_EQ(image->SymbolAddress("DriverEntry"), reinterpret_cast<uintptr_t>(image->Entry()));
    const uintptr_t count = image->SymbolAddress("exportedCount");
    ASSERT_NE(count, 0u);
    EXPECT_EQ(*reinterpret_cast<const int*>(count), 42);
    EXPECT_EQ(image->SymbolAddress("AddBonus"), 0u) << "a static function is the file's own";
    EXPECT_EQ(image->SymbolAddress("bonus"), 0u);
    EXPECT_EQ(image->SymbolAddress("Driver"), 0u) << "the whole name, not a prefix";
}

TEST_F(MinGWImage, AnImportTheHostDoesNotHaveIsRefusedNamingModuleAndRoutine)
{
    std::string output;
    const std::string path = Build(kDriverSource, &output);
    ASSERT_FALSE(path.empty()) << output;
    RoutineTable other;
    other.Add("TESTMOD.SYS", "AnotherRoutine", reinterpret_cast<const void*>(&TestRoutine));
    std::string error;
    EXPECT_EQ(LoadedImage::Load(path, other, &error), nullptr);
    EXPECT_EQ(error, path + ": it imports 1 routine this host does not have: TESTMOD.SYS!TestRoutine");
}

// A fault inside the image, run under GDB: the backtrace names the image's functions, from the
// one that faulted through DriverEntry into the host, as the loader registered the image's
// symbols and a call frame table with the debugger: the image's own DWARF one where it was built
// with debug information, else one made from its x64 unwind information (as tallix.sys ships).
TEST_F(MinGWImage, AFaultInsideTheImageHasABacktraceWithTheDriversFunctionNames)
{
    if (tallix_test::MinGWCompiler("gdb").empty()) GTEST_SKIP() << "GDB is not installed";
    const char source[] = R"(
typedef long NTSTATUS;
__declspec(dllimport) NTSTATUS TestRoutine(void* driver, void* path);
static int calls;
static int* volatile callCounter = &calls;  /* an absolute address: the image has relocations */
__attribute__((noinline)) NTSTATUS ReadRegistrySettings(void* driver, int* path)
{
    volatile char settings[200];  /* a frame of its own below the return address */
    settings[0] = (char)TestRoutine(driver, path);
    ++*callCounter;
    return *path + settings[0];  /* the probe passes no path: a fault */
}
NTSTATUS DriverEntry(void* driver, void* path) { return ReadRegistrySettings(driver, (int*)path) + 1; }
)";
    for (const char* codeFlags : {"-g -O1 -fno-omit-frame-pointer", "-O2"}) {
        SCOPED_TRACE(codeFlags);
        std::string output;
        const std::string path = Build(source, &output, codeFlags);
        ASSERT_FALSE(path.empty()) << output;
        // The sanitizers' leak check cannot run under a debugger; their memory maps want the
        // address space randomised as usual.
        const int status = tallix_test::RunCommand("ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -ex 'set disable-randomization off'"
                                                   " -ex run -ex bt --args " +
                                                       std::string(TALLIX_IMAGE_PROBE) + " " + path,
                                                   &output);
        if (output.find("ptrace") != std::string::npos && output.find("not permitted") != std::string::npos)
            GTEST_SKIP() << "GDB may not trace processes here: " << output;
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("SIGSEGV"), std::string::npos) << output;
        const size_t faulted = output.find("#0 ");
        const size_t caller = output.find("#1 ");
        const size_t host = output.find("#2 ");
        ASSERT_NE(host, std::string::npos) << output;
        EXPECT_NE(output.substr(faulted, caller - faulted).find("in ReadRegistrySettings"), std::string::npos) << output;
        EXPECT_NE(output.substr(caller, host - caller).find("in DriverEntry"), std::string::npos) << output;
        EXPECT_NE(output.find("LoadedImage::CallEntry", host), std::string::npos)
            << "the unwind does not leave the image for the host:\n"
            << output;
    }
}

}  // namespace
