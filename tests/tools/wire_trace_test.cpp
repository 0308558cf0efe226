// The trace as the user reads it: the terminal's frames decoded from real traffic between the
// driver's reader link and the simulated terminal, the levels that hide the polls, and the
// capture file that tshark reads back byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "pcap.h"
#include "host.h"
#include "session.h"
#include "smclib.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "trace.h"
#include "usb_scripted.h"
#include "wire_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

usbbus::TraceEntry Out(Bytes bytes)
{
    usbbus::TraceEntry entry;
    entry.endpoint = 0x01;
    entry.device = 1;
    entry.requested = static_cast<uint32_t>(bytes.size());
    entry.bytes = std::move(bytes);
    return entry;
}

usbbus::TraceEntry In(Bytes bytes, usbbus::UsbdStatus status = usbbus::kUsbdSuccess, uint32_t requested = 63)
{
    usbbus::TraceEntry entry;
    entry.endpoint = 0x82;
    entry.in = true;
    entry.device = 1;
    entry.requested = requested;
    entry.bytes = std::move(bytes);
    entry.status = status;
    return entry;
}

// Each request with the reply that follows it, and what the decoder makes of both.
TEST(WireDecoder, ReadsRepliesInTheLightOfTheirRequest)
{
    struct Case {
        Bytes request;
        const char* requestText;
        Bytes reply;
        const char* replyText;
    } cases[] = {
        {{0x1F, 0x80}, "firmware version?", {0xF1, 0x03, 0x0C}, "firmware 3.12"},
        {{0x1F, 0x89}, "card status?", {0xF1, 0x07}, "card status 07: card present, powered, changed since the last poll"},
        {{0x1F, 0x83, 0x02, 0x20}, "card power-on, class B (3 V), first byte within 32 x 1250 cycles", {0xF1, 0x90}, "ok (90)"},
        {{0x1F, 0x05}, "read card data, up to 5 bytes", {0xF1, 0x02, 0x3B, 0x02}, "card bytes (2): 3B 02"},
        {{0x1F, 0x05}, "read card data, up to 5 bytes", {0xF1, 0x00}, "no card bytes yet"},
        {{0x1F, 0x05}, "read card data, up to 5 bytes", {0xF1, 0x03, 0x3B}, "card bytes (3): 3B [transfer carries 1]"},
        {{0x1F, 0x05}, "read card data, up to 5 bytes", {0xF1, 0xA1}, "no card (A1)"},
        {{0x1F, 0xF0, 0x01, 0x74}, "write register 1 (ETU) = 01 74 (372)", {0xF1, 0x90}, "ok (90)"},
        {{0x1F, 0xE2}, "read register 5 (waiting time)", {0xF1, 0x00, 0x36, 0x7E, 0x00}, "register 5 = 00 36 7E 00"},
        {{0x1F, 0x43, 0x00, 0xA4, 0x04, 0x1F ^ 0x43 ^ 0x00 ^ 0xA4 ^ 0x04}, "card data (3): 00 A4 04, check",
         {0xF1, 0xA2}, "check byte wrong (A2)"},
        {{0x1F, 0x8C}, "pass-through answer?", {0xF1, 0xA4}, "card still working (A4)"},
        {{0x1F, 0x8C}, "pass-through answer?", {0xF1, 0xFF}, "answer of 256 bytes and SW1 SW2 ready"},
        {{0x5F, 0x89, 0x00, 0x00, 0xD6}, "command 89 identification: 00 00, check D6 ok", {0xF5, 0x90, 0x12, 0x31, 0x46},
         "ok: 12 31, final 46"},
        {{0x3F, 0x86, 0x85, 0x00, 0x3C}, "command 86 PIN step, ASCII digits: 85 00, check 3C ok", {0xF3, 0x64, 0x01, 0x96},
         "refused 64 01 (PIN entry cancelled), final 96"},
        {{0x2A, 0x01}, "2 bytes without a channel: 2A 01", {0x11, 0x22}, "2 raw bytes: 11 22"},
    };
    for (const Case& c : cases) {
        tallixctl::WireDecoder decoder;
        const tallixctl::DecodedTransfer request = decoder.Decode(Out(c.request));
        EXPECT_EQ(request.text.rfind(c.requestText, 0), 0u) << request.text;
        const tallixctl::DecodedTransfer reply = decoder.Decode(In(c.reply));
        EXPECT_EQ(reply.text, c.replyText) << tallixctl::FormatHex(c.request);
        EXPECT_EQ(reply.poll, request.poll);
    }
}

TEST(WireDecoder, FollowsKeypadCommandsOverSeveralFramesAndFailedReads)
{
    tallixctl::WireDecoder decoder;
    // 5F 8F with 100 bytes of text: 103 command bytes in frames of 59 and 44.
    Bytes first = {0x5F, 0x8F, 0x00, 100};
    first.resize(60, 0x41);
    first.push_back(0);
    EXPECT_EQ(decoder.Decode(Out(first)).text.rfind("command 8F show text", 0), 0u);
    Bytes second = {0x5F};
    second.resize(45, 0x41);
    second.push_back(0);
    EXPECT_EQ(decoder.Decode(Out(second)).text.rfind("command continued, 44 bytes", 0), 0u);
    Bytes next = {0x5F, 0x84, 0x00, 0x00, 0x5F ^ 0x84};
    EXPECT_EQ(decoder.Decode(Out(next)).text.rfind("command 84 clear the display", 0), 0u);

    EXPECT_EQ(decoder.Decode(In({}, usbbus::kUsbdCanceled, 4)).text, "read of 4 cancelled (nothing came)");
    EXPECT_EQ(decoder.Decode(In({}, usbbus::kUsbdStall)).text, "read failed: STALL_PID");
}

// The driver on the host machine with the simulated terminal and a T=1 card, its transfers
// streamed to a trace sink from before the plug-in, the way tallixctl streams them. The start
// configures the terminal and sends standby, active, the firmware and card status queries; an
// application then resets the card.
struct SimulatedReader {
    explicit SimulatedReader(tallixctl::TraceSink& sink)
        : rig({.card = "t1-jcop", .beforePlug = [&sink](tallix_host::Machine& machine) { sink.Attach(machine.Bus()); }})
    {
    }

    void Exchange()
    {
        ASSERT_EQ(rig.Status(), STATUS_SUCCESS);
        const tallix_host::IoResult atr = rig.Reader().PowerCard(SCARD_COLD_RESET);
        ASSERT_EQ(atr.status, STATUS_SUCCESS);
        EXPECT_EQ(atr.output, sim::AtrPresetBytes("t1-jcop"));
    }

    tallix_host::TallixReader rig;
};

std::string SinkOutput(tallixctl::TraceLevel level)
{
    std::FILE* out = std::tmpfile();
    {
        tallixctl::TraceSink sink(level, out);
        SimulatedReader reader(sink);
        reader.Exchange();
        sink.Detach();
    }
    std::rewind(out);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    std::fclose(out);
    return text;
}

TEST(TraceSink, HidesThePollsUnlessAskedAndShowsTheAtrBytes)
{
    const std::string frames = SinkOutput(tallixctl::TraceLevel::Frames);
    EXPECT_NE(frames.find(">  reader    firmware version?"), std::string::npos) << frames;
    EXPECT_NE(frames.find("<  reader    firmware 3.12"), std::string::npos) << frames;
    // The answer-to-reset comes in pieces as the terminal has them; together they are the ATR.
    std::string atr;
    std::istringstream frameLines(frames);
    for (std::string line; std::getline(frameLines, line);) {
        const size_t at = line.find("): ");
        if (line.find("card bytes (") != std::string::npos && at != std::string::npos) {
            atr += (atr.empty() ? "" : " ") + line.substr(at + 3);
        }
    }
    EXPECT_EQ(atr, tallixctl::FormatHex(sim::AtrPresetBytes("t1-jcop")));
    EXPECT_EQ(frames.find("card status"), std::string::npos) << frames;
    EXPECT_EQ(frames.find("GET_DESCRIPTOR"), std::string::npos) << frames;

    const std::string polls = SinkOutput(tallixctl::TraceLevel::Polls);
    EXPECT_NE(polls.find("card status 05: card present, changed since the last poll"), std::string::npos) << polls;
    EXPECT_EQ(polls.find("{"), std::string::npos) << "bytes only at the level all";

    const std::string all = SinkOutput(tallixctl::TraceLevel::All);
    EXPECT_NE(all.find("{1F 80}"), std::string::npos) << all;
    EXPECT_NE(all.find("SET_CONFIGURATION 1"), std::string::npos) << all;
    // Virtual timestamps: every line starts with the time in milliseconds.
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.find(" ms  #1 "), std::string::npos) << line;
    EXPECT_NE(all.find("=  usb       GET_DESCRIPTOR configuration, 32 of 32 bytes"), std::string::npos) << all;
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

// tshark comes from Debian's package, which ./tallix test installs; where it cannot be had the
// test is skipped, saying why.
class CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) skipReason = "tshark is not installed";
    }
    void SetUp() override
    {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    }
    static inline std::string skipReason;
};

TEST_F(CaptureTest, TsharkReadsEveryBulkTransferWithItsBytes)
{
    char path[] = "/tmp/tallixctl-capture-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<usbbus::TraceEntry> trace;
    {
        tallixctl::TraceSink sink(tallixctl::TraceLevel::Off, nullptr);
        std::string error;
        ASSERT_TRUE(sink.OpenCapture(path, tallixctl::kVirtualEpochUnixMicros, &error)) << error;
        SimulatedReader reader(sink);
        reader.Exchange();
        sink.Detach();
        ASSERT_TRUE(sink.CloseCapture(&error)) << error;
        trace = reader.rig.GetTerminal()->Trace();
    }
    // One line per bulk event that carries data: the submit of an OUT, the completion of an IN.
    const std::string fields = RunCommand(std::string("tshark -r ") + path +
                                   " -Y 'usb.transfer_type == 0x03 && usb.data_len > 0' -T fields"
                                   " -e usb.urb_type -e usb.endpoint_address -e usb.capdata 2>/dev/null");
    std::remove(path);
    std::vector<std::string> expected;
    for (const usbbus::TraceEntry& entry : trace) {
        if (entry.bytes.empty()) continue;
        std::string hex;
        char byte[3];
        for (uint8_t value : entry.bytes) {
            std::snprintf(byte, sizeof byte, "%02x", value);
            hex += byte;
        }
        expected.push_back(std::string(entry.in ? "'C'" : "'S'") + "\t" + (entry.in ? "0x82" : "0x01") + "\t" + hex);
    }
    std::istringstream lines(fields);
    std::vector<std::string> got;
    std::string line;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected) << fields;
}

// A recorded session replays against the scripted device: the same operations meet the same
// replies, byte for byte, and the polls take their standing answer wherever they fall.
TEST(WireRecord, ReplaysAgainstTheScriptedDevice)
{
    char path[] = "/tmp/tallixctl-wire-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        tallixctl::TraceSink sink(tallixctl::TraceLevel::Off, nullptr);
        std::string error;
        ASSERT_TRUE(sink.OpenWireRecord(path, &error)) << error;
        SimulatedReader reader(sink);
        reader.Exchange();
        sink.Detach();
        ASSERT_TRUE(sink.CloseCapture(&error)) << error;
    }
    std::ifstream file(path);
    std::string script, line;
    size_t standing = 0;
    while (std::getline(file, line)) {
        if (line.rfind("wire ", 0) == 0) line = line.substr(5);
        if (line.rfind("always", 0) == 0) ++standing;
        script += line + "\n";
    }
    std::remove(path);
    EXPECT_GE(standing, 1u) << script;
    EXPECT_NE(script.find("> 1F 80 | < F1 03 0C\n"), std::string::npos) << script;

    std::vector<std::string> reports;
    auto device = std::make_shared<usbbus::ScriptedDevice>(
        script, [&reports](const std::string& message) { reports.push_back(message); });
    {
        tallix_host::Machine machine;
        ASSERT_NE(machine.LoadDriver({}), nullptr);
        tallix_host::Terminal* terminal = machine.Plug(device);
        ASSERT_EQ(terminal->State(), tallix_host::PnpState::Started);
        tallix_host::Handle reader = machine.Open(tallixctl::ReaderName(*terminal));
        ASSERT_TRUE(reader.IsOpen());
        machine.Pause(1600);  // more polls than were recorded, at other times
        const tallix_host::IoResult atr = reader.PowerCard(SCARD_COLD_RESET);
        EXPECT_EQ(atr.status, STATUS_SUCCESS);
        EXPECT_EQ(atr.output, sim::AtrPresetBytes("t1-jcop"));
        reader.Close();
    }
    EXPECT_TRUE(device->VerifyFinished());
    EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
