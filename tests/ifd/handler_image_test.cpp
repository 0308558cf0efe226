// The handler serving a reader with the driver image (DEVICENAME image=PATH): the same card
// answers the same through the image as through the linked-in driver; an image that does not
// load refuses the reader with the loader's message in the log; and the readers of one process,
// which share one machine, cannot ask for different drivers.
extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ifd.h"
#include "ifd_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kLun = 0x10000;
const std::string kShippedImage = std::string(TALLIX_SOURCE_DIR) + "/build/sys/x64/tallix.sys";
const Bytes kT1JcopAtr = {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45,
                          0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0xB7};

// A channel made by name, with what the handler logged meanwhile (its log goes to stderr
// outside pcscd).
struct Creation {
    RESPONSECODE code;
    std::string logged;
};

Creation Create(DWORD lun, std::string deviceName)
{
    testing::internal::CaptureStderr();
    const RESPONSECODE code = IFDHCreateChannelByName(lun, deviceName.data());
    return {code, testing::internal::GetCapturedStderr()};
}

Bytes PowerUp(DWORD lun)
{
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    return Bytes(atr, atr + length);
}

Bytes Apdu(DWORD lun, Bytes command)
{
    SCARD_IO_HEADER send{SCARD_PROTOCOL_T1, 8};
    SCARD_IO_HEADER receive{};
    Bytes answer(300);
    DWORD length = static_cast<DWORD>(answer.size());
    EXPECT_EQ(IFDHTransmitToICC(lun, send, command.data(), static_cast<DWORD>(command.size()), answer.data(), &length,
                                &receive),
              IFD_SUCCESS);
    answer.resize(length);
    return answer;
}

// Every test starts from a process environment that names no image, so what it shows does not
// depend on the shell that ran it.
class HandlerImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* fromEnvironment = std::getenv("TALLIX_DRIVER_IMAGE");
        if (fromEnvironment != nullptr) saved_ = fromEnvironment;
        unsetenv("TALLIX_DRIVER_IMAGE");
    }
    void TearDown() override
    {
        if (saved_) setenv("TALLIX_DRIVER_IMAGE", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(HandlerImage, AReaderServedByTheImageAnswersAsTheLinkedInDriver)
{
    if (!std::filesystem::exists(kShippedImage)) GTEST_SKIP() << kShippedImage << " is not built (./tallix sys builds it)";
    ifdtest::IfdMachine machine(kShippedImage);
    if (!machine.DriverLoaded()) GTEST_SKIP() << "this build cannot run the image: " << machine.LoadError();
    // The path in another spelling of the same file is the same image.
    const std::string spelled = std::string(TALLIX_SOURCE_DIR) + "/build/sys//x64/./tallix.sys";
    const Creation created = Create(kLun, "tallix:t1-jcop,line=instant,image=" + spelled);
    ASSERT_EQ(created.code, IFD_SUCCESS) << created.logged;
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(kLun), kT1JcopAtr);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), (Bytes{0x90, 0x00}));
    const Bytes read = Apdu(kLun, {0x00, 0xB0, 0x00, 0x00, 0x04});  // EF 0101's first bytes
    EXPECT_EQ(read, (Bytes{0x10, 0x17, 0x1E, 0x25, 0x90, 0x00}));
    // A second reader of the same process asking for the linked-in driver is refused: there is
    // one machine, and it runs the image.
    const Creation other = Create(kLun + 0x10000, "tallix:none");
    EXPECT_EQ(other.code, IFD_COMMUNICATION_ERROR);
    EXPECT_NE(other.logged.find("lun 20000: this reader asks for the driver linked into the handler, but the "
                                "handler's readers share one machine, which runs the image " +
                                std::filesystem::path(kShippedImage).lexically_normal().string()),
              std::string::npos)
        << other.logged;
    EXPECT_EQ(machine.PluggedTerminals(), 1u);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(HandlerImage, AReaderAskingForAnotherDriverThanTheMachinesIsRefused)
{
    ifdtest::IfdMachine machine;
    if (machine.DriverMissing()) GTEST_SKIP() << "the driver frame (DriverEntry) is not part of this build";
    const Creation created = Create(kLun, "tallix:t1-jcop,image=/opt/other/tallix.sys");
    EXPECT_EQ(created.code, IFD_COMMUNICATION_ERROR);
    EXPECT_NE(created.logged.find("lun 10000: this reader asks for the image /opt/other/tallix.sys, but the handler's "
                                  "readers share one machine, which runs the driver linked into the handler"),
              std::string::npos)
        << created.logged;
    EXPECT_EQ(machine.PluggedTerminals(), 0u);
}

// Without a test's machine the handler starts its own, as inside pcscd, and loads the image
// there: a path that does not load is refused before any terminal is plugged, with the loader's
// message, and nothing waits on a file that never ends.
TEST_F(HandlerImage, AnImageThatDoesNotLoadRefusesTheReaderWithTheLoadersMessage)
{
    char pattern[] = "/tmp/tallix-ifd-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string fifo = directory + "/fifo.sys";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = directory + "/notes.sys";
    std::ofstream(text) << "not a driver image\n";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {directory + "/missing.sys", directory + "/missing.sys: cannot open the image: No such file or directory"},
        {directory, directory + ": cannot read the image: it is a directory"},
        {fifo, fifo + ": cannot read the image: it is not a regular file"},
        {text, text + ": not a driver image: 19 bytes, too short for its headers"},
    };
    for (const Case& c : cases) {
        const Creation created = Create(kLun, "tallix:t1-jcop,image=" + c.path);
        EXPECT_EQ(created.code, IFD_COMMUNICATION_ERROR) << c.path;
        EXPECT_NE(created.logged.find("lun 10000: the driver image did not load: " + c.message), std::string::npos)
            << created.logged;
        EXPECT_TRUE(tallix_ifd::WaitForMachineEnd(0)) << "a refused image leaves no machine running";
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
