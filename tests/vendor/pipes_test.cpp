// Direct pipe transfers (IOCTL_VENDOR_PIPE_WRITE and IOCTL_VENDOR_PIPE_READ) on the scripted
// terminal: the pipe found by endpoint number, the input cut into packets, one packet read
// behind the status word, the status word and the reported length on every road, and pipes
// the transfer buffer cannot serve.
#include <gtest/gtest.h>

#include "reader/reader_rig.h"
#include "usb_bus.h"
#include "vendor_rig.h"

namespace vendor_test {
namespace {

// A terminal whose interface 0 has these bulk endpoints, in this order.
VendorReader::Options WithEndpoints(const std::vector<usbbus::EndpointSpec>& endpoints)
{
    VendorReader::Options options;
    usbbus::InterfaceSpec interface;
    interface.endpoints = endpoints;
    options.device.configurationDescriptor = usbbus::MakeConfigurationDescriptor({interface});
    options.start = false;  // configured alone: the start's frames need the terminal's own pipes
    return options;
}

// Gives the IN pipe (0x82, number 2) and the OUT pipe (0x01, number 1) the same packet size, so
// one set of options puts both the read and the write to the same limit.
VendorReader::Options WithPacketSize(uint16_t maxPacketSize)
{
    return WithEndpoints({{0x82, 0x02, maxPacketSize, 0}, {0x01, 0x02, maxPacketSize, 0}});
}

// The word as the four bytes it takes at the head of the request's block. The tests below tell
// four values apart: 0 for a finished transfer, 1 for no memory, 2 for a time-out and 3 for
// another transfer failure.
Bytes StatusWord(ULONG word) { return tallix_test::Ulong(word); }

// The bulk transfers on the wire, with their endpoint.
std::vector<std::pair<uint8_t, size_t>> Transfers(const VendorReader& reader)
{
    std::vector<std::pair<uint8_t, size_t>> transfers;
    // Takes the bytes the transfer carried, not the length it asked for, which the trace keeps
    // separately as `requested`.
    for (const usbbus::TraceEntry& entry : reader.Trace()) transfers.emplace_back(entry.endpoint, entry.bytes.size());
    return transfers;
}

TEST(PipeWrite, InputGoesOutInPacketsOnEndpoint1)
{
    const Bytes data = Pattern(150, 0x00);
    // 150 bytes at 64 a packet make 64 + 64 + 22. The last packet goes out at its own length, with
    // no filler.
    VendorReader reader("> " + Hex(Bytes(data.begin(), data.begin() + 64)) + "\n> " +
                        Hex(Bytes(data.begin() + 64, data.begin() + 128)) + "\n> " + Hex(Bytes(data.begin() + 128, data.end())) +
                        "\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, data, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, StatusWord(0)) << "the status word reaches the caller";
    EXPECT_EQ(Transfers(reader), (std::vector<std::pair<uint8_t, size_t>>{{0x01, 64}, {0x01, 64}, {0x01, 22}}));
}

// The script ends with the second packet, so the remaining 22 bytes must not go out once that one
// has timed out.
TEST(PipeWrite, TimedOutPacketStopsTheWriteWithStatusWord2)
{
    const Bytes data = Pattern(150, 0x00);
    VendorReader reader("> " + Hex(Bytes(data.begin(), data.begin() + 64)) + "\n> " +
                        Hex(Bytes(data.begin() + 64, data.begin() + 128)) + " timeout\n");
    // The debug text is compared as a whole below, so whatever the reader's start may have left
    // there has to go first.
    ntos::ClearDebugOutput();
    const LONGLONG start = reader.Elapsed();
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, data, 150);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(Bytes(result.block.begin(), result.block.begin() + 4), StatusWord(2));
    // The output had room for 150 bytes, but only the status word is reported. The rest of the
    // block must not be passed off as output.
    EXPECT_EQ(result.information, 4u);
    // The 3 s are the transport's 2 s time-out and its 1 s pause, spent once: the packet is not
    // tried again.
    EXPECT_EQ(reader.Elapsed() - start, 3000);
    EXPECT_EQ(ntos::DebugOutput(), "****CallUSBDI TimeOut\n");
}

TEST(PipeWrite, FailedPacketGivesStatusWord3)
{
    VendorReader reader("> 01 02 03 04 05 stall\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, {0x01, 0x02, 0x03, 0x04, 0x05}, 4);
    // Only failure is asked for here, not one exact status. The status word is what must tell a
    // stalled pipe (3) from a timed-out one (2).
    EXPECT_FALSE(NT_SUCCESS(result.status));
    EXPECT_EQ(Bytes(result.block.begin(), result.block.begin() + 4), StatusWord(3));
}

// No input means no packet at all, not one of zero length, and the status word is still written
// and reported as 0.
TEST(PipeWrite, EmptyInputSucceedsUnsent)
{
    VendorReader reader("");
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, {}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, StatusWord(0));
    EXPECT_TRUE(reader.Trace().empty());
}

// A caller that offers no room for the status word still has its bytes written; only the word
// does not come back. A block too small for it is not written past.
TEST(PipeWrite, OutputWithoutRoomForTheWordStillWrites)
{
    VendorReader reader("> 0A 0B 0C 0D 0E\n> 0A 0B\n");
    // Three bytes are one too few for the word, so nothing is reported although all five input
    // bytes go out.
    RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
    result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, {0x0A, 0x0B}, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // With no output the block is only as long as the two input bytes. Finding them unchanged
    // shows that no part of the word was put over them.
    EXPECT_EQ(result.block, (Bytes{0x0A, 0x0B}));
}

TEST(PipeWrite, WithoutEndpoint1NothingIsSentOrWritten)
{
    // The endpoint numbers here are 2 and 3, so the search for number 1 finds nothing.
    VendorReader reader("", WithEndpoints({{0x82, 0x02, 64, 0}, {0x03, 0x02, 64, 0}}));
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, Pattern(8, 0x10), 8);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    // The 8-byte block has room for the word, so its unchanged pattern shows that this refusal
    // comes before any status word is written.
    EXPECT_EQ(result.block, Pattern(8, 0x10));
    EXPECT_TRUE(reader.Trace().empty());
}

TEST(PipeWrite, NoMemoryForTheTransferGivesStatusWord1)
{
    VendorReader reader("");
    ntos::FaultRule rule;
    rule.tag = reader_test::kScs4;
    // Armed after the reader is built and cleared right after the request, so that the failure
    // falls on the transfer's own allocation and not on the set-up or the tear-down.
    ntos::ArmFault(rule);
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_WRITE, Pattern(8, 0x10), 4);
    ntos::ClearFaults();
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Bytes(result.block.begin(), result.block.begin() + 4), StatusWord(1));
    EXPECT_TRUE(reader.Trace().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(PipeRead, OnePacketBehindStatusWord0)
{
    // A packet shorter than the 64 bytes asked for ends the read successfully. The reported length
    // is then 4 plus what came, for example 14 for 10 bytes.
    for (const size_t length : {size_t{1}, size_t{10}, size_t{64}}) {
        SCOPED_TRACE(length);
        const Bytes packet = Pattern(length, 0x30);
        VendorReader reader("< " + Hex(packet) + "\n");
        const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 68);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, Join(StatusWord(0), packet)) << "the word and every byte received";
        // An assertion that ends the test, because the next lines index the first trace entry.
        ASSERT_EQ(reader.Trace().size(), 1u);
        EXPECT_EQ(reader.Trace()[0].endpoint, 0x82);
        EXPECT_EQ(reader.Trace()[0].requested, 64u) << "one whole packet asked for";
    }
}

TEST(PipeRead, FailedReadGivesItsStatusWord)
{
    {
        VendorReader reader("< timeout\n");
        const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 68);
        EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
        // The block is 4 + 64 bytes long. Behind the word it must hold zeros, and the reported
        // length of 4 leaves even those out.
        EXPECT_EQ(result.block, Join(StatusWord(2), Bytes(64, 0)));
        EXPECT_EQ(result.information, 4u);
    }
    VendorReader reader("< stall\n");
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 68);
    EXPECT_FALSE(NT_SUCCESS(result.status));
    EXPECT_EQ(Bytes(result.block.begin(), result.block.begin() + 4), StatusWord(3));
}

TEST(PipeRead, OutputMustHoldAWholePacketBehindTheWord)
{
    // A 32-byte packet behind the 4-byte word needs 36 bytes of output, and the request offers 35.
    VendorReader reader("", WithPacketSize(32));
    // A read takes no input. The 40 bytes are there only to fill the block with a pattern, so that
    // any write to it, even of the status word alone, would show.
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_READ, Pattern(40, 0x10), 35);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.block, Pattern(40, 0x10));
    EXPECT_TRUE(reader.Trace().empty());
}

// The first pipe with the endpoint number is taken, whatever its direction (here an OUT pipe,
// which the bus runs as one).
TEST(PipeRead, FirstPipeWithTheNumberIsTaken)
{
    // The OUT pipe comes first and has 16-byte packets, so an output of 4 + 16 = 20 bytes is just
    // enough for it. The 0x82 pipe behind it would need 68.
    VendorReader reader("> *\n", WithEndpoints({{0x02, 0x02, 16, 0}, {0x82, 0x02, 64, 0}, {0x01, 0x02, 64, 0}}));
    (void)reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 20);
    ASSERT_EQ(reader.Trace().size(), 1u);
    EXPECT_EQ(reader.Trace()[0].endpoint, 0x02);
    EXPECT_EQ(reader.Trace()[0].requested, 16u);
}

// ---------------------------------------------------------------------------------------------
// Pipes the 260-byte transfer buffer cannot serve

TEST(Pipes, PacketsTheTransferBufferCannotHoldAreRefusedUnsent)
{
    // A size of 0 could never move the input forward, and 261 is the first size past the buffer.
    for (const uint16_t size : {uint16_t(0), uint16_t(261), uint16_t(512)}) {
        SCOPED_TRACE(size);
        VendorReader reader("", WithPacketSize(size));
        EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_WRITE, Pattern(8, 0), 8).status, STATUS_INVALID_DEVICE_REQUEST);
        // 1024 bytes would hold even the 512-byte packet and its word (516), so the refusal can
        // only come from the packet size and not from the output length.
        EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 1024).status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_TRUE(reader.Trace().empty());
    }
}

// The upper edge of the range: 260 bytes go out as one packet and come back as one, the read
// needing 4 + 260 = 264 bytes of output.
TEST(Pipes, PacketOfExactlyTheTransferBufferIsServed)
{
    const Bytes packet = Pattern(260, 0x00);
    VendorReader reader("> " + Hex(packet) + "\n< " + Hex(packet) + "\n", WithPacketSize(260));
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_WRITE, packet, 4).status, STATUS_SUCCESS);
    const RequestResult result = reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 264);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, Join(StatusWord(0), packet));
}

TEST(Pipes, ReaderNotConfiguredHasNoPipe)
{
    VendorReader reader("", {.configure = false, .verifyScriptAtEnd = false});
    // The same status as for a configured reader that lacks the endpoint, not the one for an
    // unusable packet size.
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_WRITE, Pattern(8, 0), 8).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 68).status, STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------------------------------------
// VendorFindPipe over the kept interface information

struct FindPipeCase {
    const char* name;
    std::vector<UCHAR> addresses;  // the pipes in their order
    // This count and the next one limit the search independently, and a pipe must lie within both
    // to be found.
    ULONG numberOfPipes;           // as the record says
    ULONG pipesInLength;           // as its Length covers
    UCHAR endpoint;
    int found;                     // index of the pipe taken, -1 for none
};

class FindPipe : public testing::TestWithParam<FindPipeCase> {
protected:
    // Only the driver's symbols are needed: the routine is called directly on a record built in
    // memory, without a device.
    tallix_test::LoadedDriver driver_;
};

TEST_P(FindPipe, FirstPipeWithTheNumberWithinTheRecord)
{
    const FindPipeCase& c = GetParam();
    // Sized for every address of the case, even where the record admits to fewer. A search that
    // runs too far then finds a matching pipe and fails the test, instead of reading past the
    // storage.
    std::vector<UCHAR> storage(GET_USBD_INTERFACE_SIZE(c.addresses.size()));
    auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(storage.data());
    information->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(c.pipesInLength));
    information->NumberOfPipes = c.numberOfPipes;
    for (size_t index = 0; index < c.addresses.size(); ++index) {
        information->Pipes[index].EndpointAddress = c.addresses[index];
        // Each pipe gets its own size and handle (8 and 1, then 16 and 2), so the results show
        // which pipe was taken. Handles start at 1 to keep the first one distinct from null.
        information->Pipes[index].MaximumPacketSize = static_cast<USHORT>(8 * (index + 1));
        information->Pipes[index].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(index + 1);
    }
    USHORT packetSize = 0;
    USBD_PIPE_HANDLE handle = nullptr;
    EXPECT_EQ(DRIVER_ROUTINE(driver_.Symbols(), VendorFindPipe)(c.endpoint, information, &packetSize, &handle),
              c.found >= 0);
    // The size and the handle are checked only for a pipe that was found; nothing is asked of them
    // otherwise.
    if (c.found >= 0) {
        EXPECT_EQ(packetSize, 8 * (c.found + 1));
        EXPECT_EQ(handle, reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<size_t>(c.found) + 1));
    }
}

// In the last two cases address 0x01 does stand at index 1, but once the count and once the Length
// stops at one pipe, so endpoint 1 must not be found.
INSTANTIATE_TEST_SUITE_P(
    Records, FindPipe,
    testing::Values(FindPipeCase{"InEndpointByNumber", {0x82, 0x01}, 2, 2, 2, 0},
                    FindPipeCase{"OutEndpointByNumber", {0x82, 0x01}, 2, 2, 1, 1},
                    FindPipeCase{"DirectionNotLookedAt", {0x02, 0x82}, 2, 2, 2, 0},
                    FindPipeCase{"NoSuchNumber", {0x82, 0x01}, 2, 2, 3, -1},
                    FindPipeCase{"OnlyTheCountedPipes", {0x82, 0x01}, 1, 2, 1, -1},
                    FindPipeCase{"OnlyThePipesTheLengthCovers", {0x82, 0x01}, 2, 1, 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindPipe, NoInterfaceInformationHasNoPipe)
{
    // A plain test has no fixture, so it loads the driver itself.
    tallix_test::LoadedDriver driver;
    USHORT packetSize = 0;
    USBD_PIPE_HANDLE handle = nullptr;
    EXPECT_FALSE(DRIVER_ROUTINE(driver.Symbols(), VendorFindPipe)(1, nullptr, &packetSize, &handle));
}

}  // namespace
}  // namespace vendor_test

namespace vendor_test {
namespace {

// A raw frame on the terminal's own pipes is answered like any other: the answer is owed until
// a raw read takes it, and the reader link drops it before its next frame rather than take it
// for that frame's answer.
TEST(PipeWrite, RawFrameLeftUnreadIsNotTakenForTheLinksNextAnswer)
{
    // The raw frame has no reply on its own line. The read that follows is the link fetching the
    // owed answer to drop it, and only then does the register frame go out.
    VendorReader reader("> 1F 80\n< F1 03 0C\n> 1F E1 | < F1 82 0D\n");
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_WRITE, {0x1F, 0x80}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Reader()->UnansweredFrames, 1u);
    UCHAR guard[2] = {};
    EXPECT_EQ(DRIVER_ROUTINE(reader.Symbols(), RdrReadRegister)(reader.Reader(), RDR_REGISTER_GUARD_TIME, 2, guard), STATUS_SUCCESS);
    // Had the stale answer been taken for this one, the bytes would be 03 0C.
    EXPECT_EQ(Bytes(guard, guard + 2), (Bytes{0x82, 0x0D}));
}

TEST(PipeRead, TakesTheAnswerToARawFrame)
{
    // The same exchange as in the test above, but here the raw read consumes the first answer.
    VendorReader reader("> 1F 80\n< F1 03 0C\n> 1F E1 | < F1 82 0D\n");
    EXPECT_EQ(reader.Send(IOCTL_VENDOR_PIPE_WRITE, {0x1F, 0x80}, 4).status, STATUS_SUCCESS);
    const RequestResult read = reader.Send(IOCTL_VENDOR_PIPE_READ, {}, 4 + 64);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, (Bytes{0, 0, 0, 0, 0xF1, 0x03, 0x0C}));
    // With nothing owed any more, the register read sends its frame at once; a further read to
    // drop an answer would not match the script.
    EXPECT_EQ(reader.Reader()->UnansweredFrames, 0u);
    UCHAR guard[2] = {};
    EXPECT_EQ(DRIVER_ROUTINE(reader.Symbols(), RdrReadRegister)(reader.Reader(), RDR_REGISTER_GUARD_TIME, 2, guard), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(guard, guard + 2), (Bytes{0x82, 0x0D}));
}

}  // namespace
}  // namespace vendor_test
