// A driver loaded from an image and one linked in look the same to the host: Machine::LoadDriver
// takes either. A refused image leaves no driver and says why; a loaded one has its image's
// place in its driver object; TALLIX_DRIVER_IMAGE makes the image the Tallix driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <type_traits>

#include "host_fixture.h"
#include "image_loader.h"
#include "support/mingw.h"
#include "support/pe_image.h"

namespace {

using tallix_test::PeImage;

// An image whose DriverEntry returns STATUS_SUCCESS at once.
std::vector<uint8_t> SucceedingImage()
{
    PeImage image;
    image.code = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
    image.data.resize(8, 0);
    image.relocations = {PeImage::kDataRva};
    return image.Build();
}

template <typename Routine>
struct HasPlatformConvention : std::false_type {};
template <typename Result, typename... Arguments>
struct HasPlatformConvention<Result(__attribute__((ms_abi))*)(Arguments...)> : std::true_type {};
constexpr bool kPlatformConvention = HasPlatformConvention<PDRIVER_INITIALIZE>::value;

class ImageDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Ok());
        path_ = scratch_.File("probe.sys");
        const std::vector<uint8_t> bytes = SucceedingImage();
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void TearDown() override { unsetenv("TALLIX_DRIVER_IMAGE"); }

    tallix_test::ScratchDir scratch_;
    std::string path_;
};

TEST_F(ImageDriver, AnImageIsLoadedAndItsDriverObjectSaysWhereItLies)
{
    tallix_host::Machine machine;
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    tallix_host::Driver* driver =
        machine.LoadDriver({.name = u"\\Driver\\ImageProbe", .imagePath = path_}, &status, &error);
    if (!kPlatformConvention) {
        // A build whose routines lack the platform's convention cannot call into an image.
        EXPECT_EQ(driver, nullptr);
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(error, path_ + ": this build's platform routines do not have the platform's calling convention "
                                 "(NTAPI), so it cannot run a driver image");
        return;
    }
    ASSERT_NE(driver, nullptr) << error;
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(driver->Image(), nullptr);
    EXPECT_EQ(driver->Image()->Name(), path_);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(driver->Object()->DriverStart), driver->Image()->Base());
    EXPECT_EQ(driver->Object()->DriverSize, driver->Image()->Size());
    EXPECT_EQ(driver->Object()->DriverInit, reinterpret_cast<PDRIVER_INITIALIZE>(driver->Image()->Entry()));
}

TEST_F(ImageDriver, ARefusedImageLeavesNoDriverAndSaysWhy)
{
    tallix_host::Machine machine;
    struct Case {
        std::string path;
        NTSTATUS status;
        std::string message;
    };
    std::vector<uint8_t> x86 = SucceedingImage();
    PeImage::Put16(x86, PeImage::kMachineOffset, 0x14C);
    const std::string x86Path = scratch_.File("x86.sys");
    std::ofstream(x86Path, std::ios::binary).write(reinterpret_cast<const char*>(x86.data()), x86.size());
    // A FIFO is refused, not waited on for a writer that never comes.
    const std::string fifo = scratch_.File("fifo.sys");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {scratch_.File("missing.sys"), STATUS_OBJECT_NAME_NOT_FOUND,
         scratch_.File("missing.sys") + ": cannot open the image: No such file or directory"},
        {scratch_.File(""), STATUS_INVALID_IMAGE_FORMAT, scratch_.File("") + ": cannot read the image: it is a directory"},
        {fifo, STATUS_INVALID_IMAGE_FORMAT, fifo + ": cannot read the image: it is not a regular file"},
        {"/dev/zero", STATUS_INVALID_IMAGE_FORMAT, "/dev/zero: cannot read the image: it is not a regular file"},
        {x86Path, STATUS_INVALID_IMAGE_FORMAT,
         x86Path + ": the image is built for x86 (machine 0x14c); this host loads only x64 images (machine 0x8664)"},
    };
    for (const Case& c : cases) {
        NTSTATUS status = STATUS_PENDING;
        std::string error;
        EXPECT_EQ(machine.LoadDriver({.imagePath = c.path}, &status, &error), nullptr);
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(error, c.message);
    }
    EXPECT_TRUE(machine.Drivers().empty());
}

TEST_F(ImageDriver, TheEnvironmentsImageIsTheTallixDriverWhenNoneIsGiven)
{
    const std::string x86Path = scratch_.File("x86.sys");
    std::vector<uint8_t> x86 = SucceedingImage();
    PeImage::Put16(x86, PeImage::kMachineOffset, 0x14C);
    std::ofstream(x86Path, std::ios::binary).write(reinterpret_cast<const char*>(x86.data()), x86.size());
    setenv("TALLIX_DRIVER_IMAGE", x86Path.c_str(), 1);
    tallix_host::Machine machine;
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(machine.LoadDriver({}, &status, &error), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(error.rfind(x86Path + ": the image is built for x86", 0), 0u) << error;
    // A driver given by its entry point is that driver, whatever the environment says.
    probe::Reset();
    tallix_host::Driver* probe =
        machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry}, &status, &error);
    ASSERT_NE(probe, nullptr) << error;
    EXPECT_EQ(probe->Image(), nullptr);
}

}  // namespace
