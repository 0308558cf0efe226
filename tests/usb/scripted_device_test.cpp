// The scripted device as the reader-link tests use it: its script syntax, its report of the
// first frame that differs, of unreached lines and of lines it cannot read.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/reader_on_usb.h"

namespace {

using tallix_test::ReaderOnUsb;
using usbbus::ScriptedDevice;

// A rig whose scripted device reports into a list instead of failing the test, so that the
// reports themselves can be checked.
class ScriptedDeviceTest : public ::testing::Test {
protected:
    // Builds the device from the script and puts a reader on it. Lines that cannot be read are
    // reported during this call, so a test may look at the list before it transfers anything.
    ReaderOnUsb& Start(std::string_view script, ScriptedDevice::Options options = {})
    {
        device = std::make_shared<ScriptedDevice>(
            script, [this](const std::string& message) { reports.push_back(message); }, std::move(options));
        rig = std::make_unique<ReaderOnUsb>(device);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // do not compile in a function that returns one.
        EXPECT_EQ(rig->ConfigureStatus(), STATUS_SUCCESS);
        return *rig;
    }

    NTSTATUS Write(std::vector<UCHAR> frame)
    {
        return DRIVER_ROUTINE(rig->Symbols(), UsbBulkWrite)(rig->Reader(), frame.data(),
                                                            static_cast<ULONG>(frame.size()));
    }

    // Reads into a buffer of `capacity` bytes and cuts it to the count the driver reported, so
    // that a comparison sees only the bytes that came: a 2-byte reply to Read(6) gives two bytes,
    // not six.
    NTSTATUS Read(ULONG capacity, std::vector<UCHAR>* bytes = nullptr)
    {
        std::vector<UCHAR> buffer(capacity);
        ULONG received = 0;
        const NTSTATUS status =
            DRIVER_ROUTINE(rig->Symbols(), UsbBulkRead)(rig->Reader(), buffer.data(), capacity, &received);
        buffer.resize(received);
        if (bytes != nullptr) *bytes = buffer;
        return status;
    }

    // Takes the rig down while the device and the list it reports into still exist.
    void TearDown() override { rig.reset(); }

    std::vector<std::string> reports;
    std::shared_ptr<ScriptedDevice> device;
    std::unique_ptr<ReaderOnUsb> rig;
};

TEST_F(ScriptedDeviceTest, PlaysExchangesInOrder)
{
    // Shows the freedom of the syntax: a comment line, bytes with or without spaces between them,
    // and a reply either behind a bar or on a line of its own.
    Start(R"(
        # register read, then a command
        > 1F 89 | < F1 01
        > 1F87  | < F190
        > 1F 82
        < F1 03 3B 00 00
    )");
    std::vector<UCHAR> reply;
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    EXPECT_EQ(Read(6, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x01}));
    EXPECT_EQ(Write({0x1F, 0x87}), STATUS_SUCCESS);
    EXPECT_EQ(Read(2, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x90}));
    EXPECT_EQ(Write({0x1F, 0x82}), STATUS_SUCCESS);
    EXPECT_EQ(Read(63, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x03, 0x3B, 0x00, 0x00}));
    EXPECT_TRUE(device->Finished());
    EXPECT_TRUE(device->VerifyFinished());
    EXPECT_TRUE(reports.empty());
}

TEST_F(ScriptedDeviceTest, WildcardsMatchAnyByteOrAnyFrame)
{
    Start("> 1F ?? 00 | < F1 90\n> * | < F1 91");
    EXPECT_EQ(Write({0x1F, 0xF2, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(Read(2), STATUS_SUCCESS);
    EXPECT_EQ(Write({0x5F, 0x01, 0x02, 0x03, 0x04}), STATUS_SUCCESS);
    EXPECT_EQ(Read(2), STATUS_SUCCESS);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ScriptedDeviceTest, TheFirstDifferingFrameIsReportedWithBothSidesInHex)
{
    Start("> 1F 89 | < F1 01\n> 1F 80 | < F1 02 03");
    EXPECT_EQ(Write({0x1F, 0x8A}), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("line \"> 1F 89 | < F1 01\""), std::string::npos) << reports[0];
    // Bytes are counted from zero: 1F agrees at 0, and 8A stands against 89 at 1.
    EXPECT_NE(reports[0].find("differs at byte 1"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("expected > 1F 89"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("got      > 1F 8A"), std::string::npos) << reports[0];
    // Derailed: everything after is stalled, without more reports.
    EXPECT_EQ(Read(2), STATUS_UNSUCCESSFUL);
    // This frame is the one the second line expects, yet it fails too: the device does not fall
    // back into step after a mismatch.
    EXPECT_EQ(Write({0x1F, 0x80}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(device->Derailed());
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 3000) << "three failures, one pause each, no time-outs";
}

struct MismatchCase {
    const char* name;
    const char* script;
    bool hostReads;  // what the host does first: read 2 bytes, or send 1F 89
    const char* expectedText;
    // GoogleTest finds this friend through the argument's type and prints the case by its name
    // instead of dumping its bytes.
    friend void PrintTo(const MismatchCase& param, std::ostream* out) { *out << param.name; }
};

class ScriptedDeviceMismatch : public ScriptedDeviceTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(ScriptedDeviceMismatch, IsReportedOnce)
{
    const MismatchCase& param = GetParam();
    Start(param.script);
    const NTSTATUS status = param.hostReads ? Read(2) : Write({0x1F, 0x89});
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(param.expectedText), std::string::npos) << reports[0];
}

// When one frame is the beginning of the other, the difference lies at the first byte that only
// one of them has: 1F 89 against 1F 89 00 differs at 2, against 1F alone at 1. A short reply has
// to leave room in the buffer, so two bytes into a 2-byte buffer break the rule.
INSTANTIATE_TEST_SUITE_P(
    Script, ScriptedDeviceMismatch,
    ::testing::Values(
        MismatchCase{"ReadWhereAFrameIsExpected", "> 1F 89", true, "expected the host to send > 1F 89, but it read (2 bytes)"},
        MismatchCase{"FrameWhereAReadIsExpected", "< F1 90", false, "expected the host to read, answered < F1 90, but it sent > 1F 89"},
        MismatchCase{"FrameAfterTheEnd", "", false, "the host sent > 1F 89 after the end of the script"},
        MismatchCase{"ReadAfterTheEnd", "", true, "the host read (2 bytes) after the end of the script"},
        MismatchCase{"ShorterFrame", "> 1F 89 00", false, "differs at byte 2"},
        MismatchCase{"LongerFrame", "> 1F", false, "differs at byte 1"},
        MismatchCase{"ReplyThatIsNotShort", "< short F1 90", true, "was to be short, but the host read only 2 bytes"}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptedDeviceTest, UnreachedLinesAreReportedAtTheEnd)
{
    Start("> 1F 89 | < F1 01\n> 1F 80 | < F1 02 03\n< F1 04");
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    // The first line is still listed although its frame was sent: a line counts as reached only
    // when its replies have been read as well.
    EXPECT_EQ(device->Unconsumed(), (std::vector<std::string>{"> 1F 89 | < F1 01", "> 1F 80 | < F1 02 03", "< F1 04"}));
    EXPECT_FALSE(device->VerifyFinished());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("not reached:\n    > 1F 89 | < F1 01\n    > 1F 80 | < F1 02 03\n    < F1 04"),
              std::string::npos)
        << reports[0];
}

TEST_F(ScriptedDeviceTest, LinesItCannotReadAreReportedAtOnce)
{
    // Four lines are wrong, each in its own way: a digit that is not hexadecimal, an error code
    // that is not a number, no direction sign, and a delay that is not a duration. The last line
    // is valid and adds no report.
    Start("> 1F 8G\n< F1 error XYZ\n1F 89\n< F1 after soon\n> 1F 89");
    EXPECT_EQ(reports.size(), 4u);
    for (const std::string& report : reports) EXPECT_NE(report.find("scripted device:"), std::string::npos);
    // Reports come in script order, so index 2 belongs to the third line.
    EXPECT_NE(reports[2].find("must begin with '>'"), std::string::npos) << reports[2];
}

TEST_F(ScriptedDeviceTest, AppendedExchangesFollowTheScript)
{
    Start("> 1F 89");
    device->Append("< F1 01 | < F1 02");
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    std::vector<UCHAR> reply;
    // There is room for four bytes, but each reply is a transfer of its own, so the second one
    // waits for the next read.
    EXPECT_EQ(Read(4, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x01}));
    EXPECT_EQ(Read(4, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x02}));
    EXPECT_TRUE(device->VerifyFinished());
}

TEST_F(ScriptedDeviceTest, DurationsInSecondsAndMilliseconds)
{
    Start("< F1 90 after 1.5s\n> 1F 89 after 250ms");
    EXPECT_EQ(Read(2), STATUS_SUCCESS);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1500);
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    // The clock runs on from the read: 1500 + 250. A delay on a frame holds up the write just as
    // one on a reply holds up the read.
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1750);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ScriptedDeviceTest, TheDeviceDescriptorIsTheTerminals)
{
    Start("");
    EXPECT_EQ(device->DeviceDescriptor(), ScriptedDevice::TerminalDeviceDescriptor());
    // Passing true includes the control transfers, which here are those of the configuration: two
    // descriptor reads and the selection.
    const std::vector<usbbus::TraceEntry> control = rig->Trace(true);
    ASSERT_EQ(control.size(), 3u) << rig->Wire(true);
    EXPECT_EQ(control[0].requested, 25u);
    // The second read asks for the whole descriptor: 9 bytes of configuration, 9 of interface and
    // 7 for each of the two endpoints make 32.
    EXPECT_EQ(control[1].requested, 32u);
    // Request 9 is the USB standard's SET_CONFIGURATION, and its value is the number of the
    // configuration selected.
    EXPECT_EQ(control[2].request, 9);
    EXPECT_EQ(control[2].value, 1);
}

// The host's deadline and a late reply that fall on the same virtual instant: either may win,
// and both ends must be clean (no leak, no request completed twice, no stale write).
TEST(ScriptedDeviceRace, AReplyExactlyAtTheTimeLimit)
{
    size_t successes = 0;
    size_t timeouts = 0;
    // Many rounds, since a single one shows only one of the two outcomes. Each builds a new rig,
    // whose clock starts at zero, so the elapsed times below belong to that round alone.
    for (int round = 0; round < 200; ++round) {
        ReaderOnUsb rig("< F1 90 after 2000ms");
        std::array<UCHAR, 2> buffer{};
        ULONG received = 0;
        const NTSTATUS status =
            DRIVER_ROUTINE(rig.Symbols(), UsbBulkRead)(rig.Reader(), buffer.data(), buffer.size(), &received);
        if (status == STATUS_SUCCESS) {
            ++successes;
            EXPECT_EQ(ReaderOnUsb::Elapsed(), 2000);
            EXPECT_EQ(received, 2u);
            EXPECT_EQ(buffer[1], 0x90);
        } else {
            ++timeouts;
            EXPECT_EQ(status, STATUS_IO_TIMEOUT);
            // The 2000 ms limit plus the 1000 ms pause that follows a failure.
            EXPECT_EQ(ReaderOnUsb::Elapsed(), 3000);
        }
        EXPECT_EQ(rig.Bus().PendingTransfers(rig.Pdo()), 0u);
        EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
    }
    // Only the sum is checked, because no share of wins is promised to either side.
    EXPECT_EQ(successes + timeouts, 200u);
}

// Polls may fall anywhere: a standing answer takes them wherever they come, the script's own
// frames keep their order, and a later standing line changes the answer from its point on.
TEST_F(ScriptedDeviceTest, StandingAnswersTakeFramesThatMayComeAtAnyTime)
{
    Start(R"(
        always > 1F 89 | < F1 01
        > 1F 80 | < F1 03 0C
        > 1F 87 | < F1 90
        always > 1F 89 | < F1 00
        > 1F 84 | < F1 90
    )");
    std::vector<UCHAR> reply;
    // One poll: the same frame each time, with the answer that should stand at that point of the
    // script.
    auto poll = [&](std::vector<UCHAR> expected) {
        EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
        EXPECT_EQ(Read(6, &reply), STATUS_SUCCESS);
        EXPECT_EQ(reply, expected);
    };
    poll({0xF1, 0x01});
    // Asked twice in a row, because a standing answer is not used up.
    poll({0xF1, 0x01});
    EXPECT_EQ(Write({0x1F, 0x80}), STATUS_SUCCESS);
    EXPECT_EQ(Read(3, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x03, 0x0C}));
    poll({0xF1, 0x01});
    EXPECT_EQ(Write({0x1F, 0x87}), STATUS_SUCCESS);
    EXPECT_EQ(Read(2, &reply), STATUS_SUCCESS);
    poll({0xF1, 0x00});  // the script has passed the second standing line
    EXPECT_EQ(Write({0x1F, 0x84}), STATUS_SUCCESS);
    EXPECT_EQ(Read(2, &reply), STATUS_SUCCESS);
    poll({0xF1, 0x00});  // standing answers outlive the script's end
    EXPECT_TRUE(device->VerifyFinished());
    // The five polls only; the script's own three frames are not counted.
    EXPECT_EQ(device->StandingFrames(), 5u);
    // The message is built only on failure, when the list has an entry, so front() is not called
    // on an empty list.
    EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(ScriptedDeviceTest, TheScriptsOwnFrameWinsOverAStandingAnswer)
{
    Start("always > 1F 89 | < F1 01\n> 1F 89 | < F1 05 | < timeout\n");
    std::vector<UCHAR> reply;
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    EXPECT_EQ(Read(6, &reply), STATUS_SUCCESS);
    // 05 is the script's reply; the standing line would have given 01.
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x05}));
    EXPECT_EQ(Read(6), STATUS_IO_TIMEOUT) << "a silence the script asked for";
    EXPECT_EQ(device->StandingFrames(), 0u);
    EXPECT_TRUE(device->VerifyFinished());
    // A frame neither the script nor a standing answer expects still derails it.
    EXPECT_EQ(Write({0x1F, 0x8A}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ScriptedDeviceTest, AStandingReplyThatWasToBeShortIsCheckedLikeTheScripts)
{
    Start("always > 1F 89 | < short F1 01\n");
    std::vector<UCHAR> reply;
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    EXPECT_EQ(Read(6, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (std::vector<UCHAR>{0xF1, 0x01}));
    EXPECT_EQ(Write({0x1F, 0x89}), STATUS_SUCCESS);
    // The same line passed above, where two bytes went into a buffer of six. The check is made at
    // each use, and a buffer of two leaves no room.
    EXPECT_EQ(Read(2), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("line \"always > 1F 89 | < short F1 01\""), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("was to be short, but the host read only 2 bytes"), std::string::npos) << reports[0];
}

TEST_F(ScriptedDeviceTest, AStandingLineMustBeOneFrameAndItsReplies)
{
    // Three ways to break the rule: a reply with no frame before it, a second frame on the line,
    // and a wildcard in place of a definite frame.
    Start("always < F1 01\nalways > 1F 89 | > 1F 80\nalways > * | < F1 00\n");
    ASSERT_EQ(reports.size(), 3u);
    for (const std::string& report : reports) EXPECT_NE(report.find("must be one frame"), std::string::npos) << report;
}

}  // namespace
