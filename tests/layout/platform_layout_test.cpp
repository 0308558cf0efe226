// Every record a driver image shares with the platform has the layout of the platform's headers
// on x64. The list of points (platform_points.h) is compiled here against our headers and, at
// test time, against MinGW-w64's DDK headers; the two results must agree point by point, so no
// field can drift without this test naming it. The driver's own records, which the suites read in
// a loaded image, are compiled both ways too (driver_points.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "smclib.h"
#include "support/mingw.h"
#include "usbdi.h"
#include "usbdlib.h"
#include "wdm.h"

namespace {

struct Point {
    const char* name;
    uint64_t value;
};

#define LAYOUT_SIZE(type) {"sizeof(" #type ")", sizeof(type)},
#define LAYOUT_OFFSET(type, member) {"offsetof(" #type ", " #member ")", __builtin_offsetof(type, member)},
const Point kOurPoints[] = {
#include "layout/platform_points.h"
};
const Point kOurDriverPoints[] = {
#include "layout/driver_points.h"
};
#undef LAYOUT_SIZE
#undef LAYOUT_OFFSET

// The same list against the platform's headers, for the cross compiler. The values are read back
// from the assembly of one constant array: nothing compiled for the platform runs here.
const char kPlatformSource[] = R"(
// MinGW's wdm.h and winnt.h both define these two in C++; one definition is enough.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>
extern "C" {
#include <usbdi.h>
#include <usbdlib.h>
}
#define LAYOUT_SIZE(type) (unsigned long long)sizeof(type),
#define LAYOUT_OFFSET(type, member) (unsigned long long)__builtin_offsetof(type, member),
extern "C" const unsigned long long tallix_layout_points[] = {
#include "layout/platform_points.h"
};
)";

// The driver's records as the image's build compiles them: the driver's headers with MinGW's DDK
// and our smart card library header, as sys/CMakeLists.txt builds tallix.sys.
const char kDriverSource[] = R"(
#include "driver/driver.h"
#define LAYOUT_SIZE(type) (unsigned long long)sizeof(type),
#define LAYOUT_OFFSET(type, member) (unsigned long long)__builtin_offsetof(type, member),
extern "C" const unsigned long long tallix_layout_points[] = {
#include "layout/driver_points.h"
};
)";

// The array's values from GCC's assembly: `.quad N` per point, `.zero N` for a run of zeros.
std::vector<uint64_t> ReadArray(const std::string& assembly, const std::string& label)
{
    std::vector<uint64_t> values;
    std::istringstream lines(assembly);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside) {
            inside = line == label + ":";
            continue;
        }
        std::istringstream words(line);
        std::string directive;
        uint64_t number = 0;
        words >> directive;
        if (directive == ".quad" && (words >> number)) {
            values.push_back(number);
        } else if (directive == ".zero" && (words >> number) && number % 8 == 0) {
            values.insert(values.end(), number / 8, 0);
        } else if (directive != ".align" && directive != ".p2align") {
            break;
        }
    }
    return values;
}

TEST(PlatformLayout, EveryPointOfOurRecordsHasTheValueOfThePlatformsHeadersOnX64)
{
    const std::string compiler = tallix_test::MinGWCompiler();
    const std::string ddk = tallix_test::MinGWDdkIncludeDir();
    if (compiler.empty() || ddk.empty())
        GTEST_SKIP() << "MinGW-w64's x64 compiler and DDK headers (the platform's layout) are not installed";
    tallix_test::ScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    scratch.Write("points.cpp", kPlatformSource);
    std::string output;
    const std::string command = compiler + " -std=c++20 -S -o " + scratch.File("points.s") + " -I" + ddk + " -I" +
                                TALLIX_TESTS_DIR + " " + scratch.File("points.cpp");
    ASSERT_EQ(tallix_test::RunCommand(command, &output), 0) << "the list does not compile against MinGW's headers:\n"
                                                            << output;
    std::ifstream file(scratch.File("points.s"));
    const std::string assembly((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<uint64_t> platform = ReadArray(assembly, "tallix_layout_points");
    constexpr size_t kPoints = sizeof(kOurPoints) / sizeof(kOurPoints[0]);
    ASSERT_EQ(platform.size(), kPoints) << "the platform's values could not be read back from the assembly";

    size_t differing = 0;
    std::ostringstream report;
    for (size_t i = 0; i < kPoints; ++i) {
        if (kOurPoints[i].value == platform[i]) continue;
        ++differing;
        report << "  " << kOurPoints[i].name << ": ours " << kOurPoints[i].value << ", the platform's " << platform[i]
               << "\n";
    }
    EXPECT_EQ(differing, 0u) << differing << " of " << kPoints << " points differ from the platform's:\n" << report.str();
}

// The suites that run against the image read and set the reader's records in its memory through
// the host build's definitions of them.
TEST(PlatformLayout, TheDriversOwnRecordsHaveTheSameLayoutInTheImageAsInTheHostBuild)
{
    const std::string compiler = tallix_test::MinGWCompiler();
    const std::string ddk = tallix_test::MinGWDdkIncludeDir();
    if (compiler.empty() || ddk.empty())
        GTEST_SKIP() << "MinGW-w64's x64 compiler and DDK headers (the image's build) are not installed";
    tallix_test::ScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    scratch.Write("points.cpp", kDriverSource);
    const std::string root = std::string(TALLIX_TESTS_DIR) + "/..";
    std::string output;
    const std::string command = compiler +
                                " -std=c++20 -S -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset"
                                " -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -o " +
                                scratch.File("points.s") + " -I" + root + " -I" + root + "/sys/include -I" + root +
                                "/platform/smclib/include -I" + TALLIX_TESTS_DIR + " -isystem " + ddk + " " +
                                scratch.File("points.cpp");
    ASSERT_EQ(tallix_test::RunCommand(command, &output), 0) << "the driver's headers do not compile as the image's:\n"
                                                            << output;
    std::ifstream file(scratch.File("points.s"));
    const std::string assembly((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<uint64_t> image = ReadArray(assembly, "tallix_layout_points");
    constexpr size_t kPoints = sizeof(kOurDriverPoints) / sizeof(kOurDriverPoints[0]);
    ASSERT_EQ(image.size(), kPoints) << "the image's values could not be read back from the assembly";

    size_t differing = 0;
    std::ostringstream report;
    for (size_t i = 0; i < kPoints; ++i) {
        if (kOurDriverPoints[i].value == image[i]) continue;
        ++differing;
        report << "  " << kOurDriverPoints[i].name << ": host " << kOurDriverPoints[i].value << ", image " << image[i]
               << "\n";
    }
    EXPECT_EQ(differing, 0u) << differing << " of " << kPoints << " points differ:\n" << report.str();
}

// The smart card library's records against the platform's values. A member our header lacks
// counts as a point that differs (its offset is read only where the member exists).
template <typename Type>
struct Tag {
    using type = Type;
};

struct LibraryPoint {
    const char* name;
    int64_t platform;
    int64_t ours;  // -1: no such member
};

#define SMCLIB_SIZE(record, value) {"sizeof(" #record ")", value, static_cast<int64_t>(sizeof(record))},
#define SMCLIB_OFFSET(record, member, value)                                  \
    {"offsetof(" #record ", " #member ")", value, [](auto tag) -> int64_t {  \
         using Record = typename decltype(tag)::type;                         \
         if constexpr (requires(Record& record) { record.member; })           \
             return static_cast<int64_t>(__builtin_offsetof(Record, member)); \
         else                                                                 \
             return -1;                                                       \
     }(Tag<record>{})},
const LibraryPoint kLibraryPoints[] = {
#include "layout/smclib_points.h"
};
#undef SMCLIB_SIZE
#undef SMCLIB_OFFSET

TEST(PlatformLayout, EveryPointOfTheSmartCardLibrarysRecordsHasThePlatformsValueOnX64)
{
    size_t differing = 0;
    std::ostringstream report;
    for (const LibraryPoint& point : kLibraryPoints) {
        if (point.ours == point.platform) continue;
        ++differing;
        report << "  " << point.name << ": ";
        if (point.ours < 0) report << "no such member";
        else report << "ours " << point.ours;
        report << ", the platform's " << point.platform << "\n";
    }
    constexpr size_t kPoints = sizeof(kLibraryPoints) / sizeof(kLibraryPoints[0]);
    EXPECT_EQ(differing, 0u) << differing << " of " << kPoints << " points differ from the platform's:\n"
                             << report.str();
}

// The reader's check of the assembly: a run of zeros and alignment inside the array are read as
// values, and the array ends at the next directive that is not data.
TEST(PlatformLayout, TheAssemblyReaderTakesQuadsAndRunsOfZeros)
{
    const std::string assembly =
        "\t.section .rdata\n\t.align 32\ntallix_layout_points:\n\t.quad\t8\n\t.zero\t16\n\t.quad\t152\n"
        "\t.ident\t\"GCC\"\n\t.quad\t9\n";
    EXPECT_EQ(ReadArray(assembly, "tallix_layout_points"), (std::vector<uint64_t>{8, 0, 0, 152}));
    EXPECT_TRUE(ReadArray(assembly, "another_label").empty());
}

}  // namespace
