// The reader's USB transport on the scripted device: configuration, bulk transfers, the time
// limit and the pause after failures, all on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/reader_on_usb.h"
#include "usbdlib.h"

namespace {

using tallix_test::ReaderOnUsb;
using usbbus::TraceEntry;
using usbbus::TransferKind;

constexpr ULONG kScs4 = SCS4_POOL_TAG;
// The driver's record of the reader is a block of its own from the addition on; what the
// transport keeps comes on top of it.
constexpr size_t kReaderRecord = 1;
const ULONG kUsbdTag = ntos::MakeTag("USBD");

ReaderOnUsb::Options Unconfigured()
{
    ReaderOnUsb::Options options;
    options.configure = false;
    return options;
}

ReaderOnUsb::Options WithConfiguration(std::vector<uint8_t> descriptor, bool configure = true)
{
    ReaderOnUsb::Options options;
    options.configure = configure;
    options.start = false;  // the transport's own configuration of the descriptor, without the start's frames
    options.device.configurationDescriptor = std::move(descriptor);
    return options;
}

std::vector<TraceEntry> DescriptorReads(const ReaderOnUsb& rig)
{
    std::vector<TraceEntry> reads;
    for (const TraceEntry& entry : rig.Trace(true)) {
        if (entry.kind == TransferKind::Control && entry.request == 6) reads.push_back(entry);
    }
    return reads;
}

size_t Selections(const ReaderOnUsb& rig)
{
    size_t count = 0;
    for (const TraceEntry& entry : rig.Trace(true)) {
        if (entry.kind == TransferKind::Control && entry.request == 9) ++count;
    }
    return count;
}

usbbus::InterfaceSpec Interface(uint8_t number, std::vector<usbbus::EndpointSpec> endpoints)
{
    usbbus::InterfaceSpec described;
    described.number = number;
    described.endpoints = std::move(endpoints);
    return described;
}

// A configuration that failed leaves no pipes, no handle and no pool block of the driver's.
void ExpectNoConfigurationKept(ReaderOnUsb& rig)
{
    EXPECT_EQ(rig.Extension()->InterfaceInformation, nullptr);
    EXPECT_EQ(rig.Extension()->ConfigurationHandle, nullptr);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord);
}

// One UsbBulkRead into `size` bytes preset to `fill`, with `received` preset to `presetReceived`,
// so that what the call writes and what it leaves show. The buffer stays where the call saw it.
struct BulkRead {
    NTSTATUS status = STATUS_PENDING;
    ULONG received = 0;
    std::vector<UCHAR> buffer;
};

BulkRead ReadBulk(ReaderOnUsb& rig, size_t size, UCHAR fill = 0, ULONG presetReceived = 0)
{
    BulkRead read;
    read.buffer.assign(size, fill);
    read.received = presetReceived;
    read.status = DRIVER_ROUTINE(rig.Symbols(), UsbBulkRead)(rig.Reader(), read.buffer.data(), static_cast<ULONG>(size),
                                                             &read.received);
    return read;
}

std::vector<UCHAR> Zeros(size_t size) { return std::vector<UCHAR>(size, 0); }

NTSTATUS WriteBulk(ReaderOnUsb& rig, std::initializer_list<UCHAR> frame)
{
    const std::vector<UCHAR> bytes(frame);
    return DRIVER_ROUTINE(rig.Symbols(), UsbBulkWrite)(rig.Reader(), bytes.data(), static_cast<ULONG>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// UsbConfigure

TEST(UsbConfigure, SelectsInterfaceZeroAndKeepsItsPipes)
{
    ReaderOnUsb rig("");
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    DEVICE_EXTENSION* extension = rig.Extension();
    ASSERT_NE(extension->InterfaceInformation, nullptr);
    EXPECT_NE(extension->ConfigurationHandle, nullptr);
    const PUSBD_INTERFACE_INFORMATION information = extension->InterfaceInformation;
    EXPECT_EQ(information->InterfaceNumber, 0);
    ASSERT_EQ(information->NumberOfPipes, 2u);
    EXPECT_EQ(information->Length, GET_USBD_INTERFACE_SIZE(2));
    const PUSBD_PIPE_INFORMATION pipes = information->Pipes;
    EXPECT_EQ(pipes[0].EndpointAddress, 0x82);
    EXPECT_EQ(pipes[1].EndpointAddress, 0x01);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 64);
    EXPECT_NE(pipes[0].PipeHandle, nullptr);
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);
    EXPECT_EQ(rig.Bus().SelectedConfiguration(rig.Pdo()), 1);
    // The copy is the only block the configuration keeps; the library's request is gone.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1);
    EXPECT_EQ(ntos::PoolBytesOutstanding(kScs4), sizeof(READER_EXTENSION) + GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kUsbdTag), 0u);
    // A successful configuration costs no time.
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 0);
}

struct DescriptorCase {
    const char* name;
    std::vector<usbbus::InterfaceSpec> interfaces;
    std::vector<uint32_t> readSizes;  // the buffer size of each descriptor read, in order
    friend void PrintTo(const DescriptorCase& param, std::ostream* out) { *out << param.name; }
};

class UsbConfigureReads : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(UsbConfigureReads, ReadsTheDescriptorOnceOrTwice)
{
    const DescriptorCase& param = GetParam();
    const std::vector<uint8_t> descriptor = usbbus::MakeConfigurationDescriptor(param.interfaces);
    ReaderOnUsb rig("", WithConfiguration(descriptor));
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    const std::vector<TraceEntry> reads = DescriptorReads(rig);
    ASSERT_EQ(reads.size(), param.readSizes.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].requested, param.readSizes[i]) << "read " << i;
        EXPECT_EQ(reads[i].value, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8) << "configuration descriptor, index 0";
    }
    // The last read delivered the whole descriptor.
    EXPECT_EQ(reads.back().bytes, descriptor);
    EXPECT_EQ(Selections(rig), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    TotalLength, UsbConfigureReads,
    ::testing::Values(
        DescriptorCase{"Total32", {Interface(0, {{0x82}, {0x01}})}, {25, 32}},
        DescriptorCase{"Total25", {Interface(0, {{0x82}})}, {25}},
        DescriptorCase{"Total18", {Interface(0, {})}, {25}},
        DescriptorCase{"Total46", {Interface(0, {{0x82}, {0x01}, {0x83, 0x03, 8, 10}, {0x04}})}, {25, 46}},
        DescriptorCase{"TwoInterfaces", {Interface(0, {{0x82}, {0x01}}), Interface(1, {{0x85}})}, {25, 48}}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST(UsbConfigure, WithoutInterfaceZeroSelectsNothingAndKeepsNothing)
{
    ReaderOnUsb rig("", WithConfiguration(usbbus::MakeConfigurationDescriptor({Interface(1, {{0x82}, {0x01}})})));
    EXPECT_EQ(rig.ConfigureStatus(), STATUS_DEVICE_CONFIGURATION_ERROR);
    ExpectNoConfigurationKept(rig);
    EXPECT_EQ(Selections(rig), 0u);
}

TEST(UsbConfigure, AFailedDescriptorReadEndsItWithThatStatusAfterThePause)
{
    ReaderOnUsb::Options options = Unconfigured();
    options.device.stallConfigurationDescriptor = true;
    ReaderOnUsb rig("", options);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1000);
    ExpectNoConfigurationKept(rig);
    EXPECT_EQ(Selections(rig), 0u);
}

TEST(UsbConfigure, ASelectionRequestThatCannotBeBuiltKeepsNothing)
{
    ReaderOnUsb rig("", Unconfigured());
    ntos::ArmFault({.point = ntos::FaultPoint::UsbdCreateConfigurationRequest});
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ntos::FaultsFired(), 1u);
    ExpectNoConfigurationKept(rig);
    EXPECT_EQ(Selections(rig), 0u);
    EXPECT_EQ(rig.Bus().SelectedConfiguration(rig.Pdo()), 0);
}

TEST(UsbConfigure, ThePoolRunningOutOfUsbdMemoryIsAnUnbuiltSelection)
{
    ReaderOnUsb rig("", Unconfigured());
    ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .tag = kUsbdTag});
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), STATUS_INSUFFICIENT_RESOURCES);
    ExpectNoConfigurationKept(rig);
}

// Every allocation of the driver's own fails in turn: the request, the 25-byte buffer, the
// full-size buffer and the copy of the interface information.
TEST(UsbConfigure, EachPoolFailureGivesNoMemoryAndLeaksNothing)
{
    uint64_t failing = 1;
    for (;; ++failing) {
        ReaderOnUsb rig("", Unconfigured());
        ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .nth = failing, .tag = kScs4});
        const NTSTATUS status = DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice());
        if (ntos::FaultsFired() == 0) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        EXPECT_EQ(status, STATUS_NO_MEMORY);
        ExpectNoConfigurationKept(rig);
        EXPECT_EQ(ntos::PoolBlocksOutstanding(kUsbdTag), 0u);
    }
    EXPECT_EQ(failing, 5u) << "four allocations: request, first buffer, full buffer, interface copy";
}

TEST(UsbConfigure, ARestartReplacesTheKeptInterfaceInformation)
{
    ReaderOnUsb rig("");
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    const PUSBD_PIPE_INFORMATION firstPipes = rig.Extension()->InterfaceInformation->Pipes;
    const USBD_PIPE_HANDLE firstIn = firstPipes[0].PipeHandle;
    ASSERT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), STATUS_SUCCESS);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1);
    const PUSBD_PIPE_INFORMATION pipes = rig.Extension()->InterfaceInformation->Pipes;
    EXPECT_NE(pipes[0].PipeHandle, firstIn) << "the new selection's handles are kept";
}

// A restart that fails: when the bus had already taken the new selection, the pipes kept from
// the first start are gone with the old configuration and must not be used; when it failed
// before the selection, the old configuration is still the bus's and its pipes still work.
struct RestartFailureCase {
    const char* name;
    ntos::FaultRule fault;
    NTSTATUS expected;
    bool oldPipesStillSelected;
};

class UsbConfigureRestart : public ::testing::TestWithParam<RestartFailureCase> {};

TEST_P(UsbConfigureRestart, NeverKeepsPipesOfAConfigurationNoLongerSelected)
{
    const RestartFailureCase& c = GetParam();
    ReaderOnUsb rig("");
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    ntos::ArmFault(c.fault);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), c.expected);
    EXPECT_EQ(ntos::FaultsFired(), 1u);
    ntos::ClearFaults();
    const PUSBD_INTERFACE_INFORMATION kept = rig.Extension()->InterfaceInformation;
    EXPECT_EQ(kept != nullptr, c.oldPipesStillSelected);
    EXPECT_EQ(rig.Extension()->ConfigurationHandle != nullptr, c.oldPipesStillSelected);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + (c.oldPipesStillSelected ? 1u : 0u));

    const LONGLONG before = ReaderOnUsb::Elapsed();
    if (c.oldPipesStillSelected) {
        rig.Script()->Append("> 1F 89");
        EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_SUCCESS);
        EXPECT_EQ(rig.Trace().size(), 1u);
    } else {
        EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_DEVICE_NOT_READY);
        EXPECT_TRUE(rig.Trace().empty()) << "nothing goes out on a pipe of the old configuration";
        EXPECT_EQ(ReaderOnUsb::Elapsed(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UsbConfigureRestart,
    ::testing::Values(
        // The driver's allocations of a configuration: request, first buffer, full buffer, copy.
        RestartFailureCase{"CopyOfTheNewSelectionCannotBeTaken",
                           {.point = ntos::FaultPoint::PoolAllocation, .nth = 4, .tag = kScs4}, STATUS_NO_MEMORY, false},
        RestartFailureCase{"NoBufferForTheDescriptor",
                           {.point = ntos::FaultPoint::PoolAllocation, .nth = 2, .tag = kScs4}, STATUS_NO_MEMORY, true},
        RestartFailureCase{"SelectionRequestCannotBeBuilt", {.point = ntos::FaultPoint::UsbdCreateConfigurationRequest},
                           STATUS_INSUFFICIENT_RESOURCES, true}),
    [](const ::testing::TestParamInfo<RestartFailureCase>& info) { return std::string(info.param.name); });

TEST(UsbConfigure, WithoutALowerDeviceFailsAfterThePause)
{
    ReaderOnUsb rig("", Unconfigured());
    PDEVICE_OBJECT lower = rig.Extension()->AttachedDeviceObject;
    rig.Extension()->AttachedDeviceObject = nullptr;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), UsbConfigure)(rig.ReaderDevice()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1000);
    rig.Extension()->AttachedDeviceObject = lower;
    EXPECT_TRUE(rig.Trace(true).empty());
}

// ---------------------------------------------------------------------------------------------
// Bulk transfers

TEST(UsbBulk, AWriteIsOneOutTransferOnTheSecondPipe)
{
    ReaderOnUsb rig("> 1F F2 00 01 02 03");
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0xF2, 0x00, 0x01, 0x02, 0x03}), STATUS_SUCCESS);
    const std::vector<TraceEntry> trace = rig.Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].endpoint, 0x01);
    EXPECT_FALSE(trace[0].in);
    EXPECT_EQ(trace[0].flags, 0u);
    EXPECT_EQ(trace[0].requested, 6u);
    EXPECT_EQ(usbbus::Hex(trace[0].bytes), "1F F2 00 01 02 03");
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1) << "only the reader's record and the interface copy";
}

TEST(UsbBulk, AReadIsOneInTransferOnTheFirstPipeWithShortTransfersAllowed)
{
    ReaderOnUsb rig("< F1 90 11 22 33 44");
    const BulkRead read = ReadBulk(rig, 6, 0, 99);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.received, 6u);
    EXPECT_EQ(usbbus::Hex(read.buffer), "F1 90 11 22 33 44");
    const std::vector<TraceEntry> trace = rig.Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].endpoint, 0x82);
    EXPECT_TRUE(trace[0].in);
    EXPECT_EQ(trace[0].flags, static_cast<uint32_t>(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(trace[0].requested, 6u);
}

TEST(UsbBulk, AShortReplyReadsAsZerosPastWhatCame)
{
    ReaderOnUsb rig("< F1 90");
    const BulkRead read = ReadBulk(rig, 63, 0xAA);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.received, 2u);
    EXPECT_EQ(read.buffer[0], 0xF1);
    EXPECT_EQ(read.buffer[1], 0x90);
    for (size_t i = 2; i < read.buffer.size(); ++i) EXPECT_EQ(read.buffer[i], 0) << "byte " << i;
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 0);
}

// A reply that delivers no bytes, whether empty or too long for the buffer: nothing received and
// the buffer cleared; only the overrun is a failure, with the pause.
struct NothingDeliveredCase {
    const char* name;
    const char* script;
    size_t bufferSize;
    NTSTATUS expected;
    LONGLONG elapsedMs;
    usbbus::UsbdStatus traced;
    friend void PrintTo(const NothingDeliveredCase& param, std::ostream* out) { *out << param.script; }
};

class UsbBulkNothingDelivered : public ::testing::TestWithParam<NothingDeliveredCase> {};

TEST_P(UsbBulkNothingDelivered, ReceivesNothingAndClearsTheBuffer)
{
    const NothingDeliveredCase& c = GetParam();
    ReaderOnUsb rig(c.script);
    const BulkRead read = ReadBulk(rig, c.bufferSize, 0x55, 7);
    EXPECT_EQ(read.status, c.expected) << NtStatusName(read.status);
    EXPECT_EQ(read.received, 0u);
    EXPECT_EQ(read.buffer, Zeros(c.bufferSize));
    EXPECT_EQ(ReaderOnUsb::Elapsed(), c.elapsedMs);
    EXPECT_EQ(rig.Trace().at(0).status, c.traced);
}

INSTANTIATE_TEST_SUITE_P(
    UsbBulk, UsbBulkNothingDelivered,
    ::testing::Values(
        NothingDeliveredCase{"AZeroLengthReplyIsASuccess", "< empty", 8, STATUS_SUCCESS, 0, usbbus::kUsbdSuccess},
        NothingDeliveredCase{"AReplyLongerThanTheBufferIsAnOverrun", "< F1 90 01 02 03", 4, STATUS_UNSUCCESSFUL, 1000,
                             usbbus::kUsbdDataOverrun}),
    [](const ::testing::TestParamInfo<NothingDeliveredCase>& info) { return std::string(info.param.name); });

TEST(UsbBulk, AReplyWithinTheTimeLimitArrivesWithoutAPause)
{
    ReaderOnUsb rig("> 1F 89 | < F1 01 after 1500ms");
    ASSERT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_SUCCESS);
    const BulkRead read = ReadBulk(rig, 6);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.received, 2u);
    EXPECT_EQ(read.buffer[1], 0x01);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1500);
}

// A lower driver that never completes: the wait runs out after 2 s, the request is cancelled,
// and the pause brings the call to 3 s.
TEST(UsbBulk, AReadThatNeverCompletesTimesOutAfterThreeSecondsCancelled)
{
    ReaderOnUsb rig("> 1F 80 | < timeout");
    ASSERT_EQ(WriteBulk(rig, {0x1F, 0x80}), STATUS_SUCCESS);
    const LONGLONG began = ReaderOnUsb::Elapsed();
    BulkRead read = ReadBulk(rig, 3, 0xAA, 77);
    EXPECT_EQ(read.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(ReaderOnUsb::Elapsed() - began, 3000);
    EXPECT_EQ(read.received, 0u);
    EXPECT_EQ(read.buffer, Zeros(3));
    EXPECT_EQ(rig.Script()->Cancellations(), 1u);
    EXPECT_EQ(rig.Script()->Held(), 0u);
    EXPECT_EQ(rig.Bus().PendingTransfers(rig.Pdo()), 0u);
    const std::vector<TraceEntry> trace = rig.Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[1].status, usbbus::kUsbdCanceled);
    EXPECT_EQ(trace[1].completed - trace[1].submitted, 2000 * ntos::kTicksPerMillisecond);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
    EXPECT_EQ(ntos::DebugOutput(), "") << "only the direct pipe path announces its time-outs";

    // Nothing is touched afterwards: more virtual time passes without a change.
    std::fill(read.buffer.begin(), read.buffer.end(), UCHAR{0x33});
    DRIVER_ROUTINE(rig.Symbols(), RdrDelay)(10000);
    EXPECT_EQ(read.buffer, (std::vector<UCHAR>{0x33, 0x33, 0x33}));
    EXPECT_EQ(rig.Trace().size(), 2u);
}

TEST(UsbBulk, AWriteThatNeverCompletesTimesOutAfterThreeSeconds)
{
    ReaderOnUsb rig("> 1F 80 timeout");
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x80}), STATUS_IO_TIMEOUT);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 3000);
    EXPECT_EQ(rig.Script()->Cancellations(), 1u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1);
}

TEST(UsbBulk, AReplyLaterThanTheLimitIsCancelledAndNeverDelivered)
{
    ReaderOnUsb rig("< F1 90 after 2500ms");
    const BulkRead read = ReadBulk(rig, 2);
    EXPECT_EQ(read.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 3000);
    DRIVER_ROUTINE(rig.Symbols(), RdrDelay)(5000);
    EXPECT_EQ(read.buffer, Zeros(2));
    ASSERT_EQ(rig.Trace().size(), 1u);
    EXPECT_EQ(rig.Trace()[0].status, usbbus::kUsbdCanceled);
}

struct FailureCase {
    const char* name;
    const char* script;
    NTSTATUS expected;
    friend void PrintTo(const FailureCase& param, std::ostream* out) { *out << param.script; }
};

class UsbBulkFailure : public ::testing::TestWithParam<FailureCase> {};

// A transfer that fails at once returns its status after the 1-second pause, for both directions.
TEST_P(UsbBulkFailure, ReturnsTheStatusAfterThePause)
{
    const FailureCase& param = GetParam();
    ReaderOnUsb rig(param.script);
    if (param.script[0] == '<') {
        const BulkRead read = ReadBulk(rig, 4, 0xAA, 5);
        EXPECT_EQ(read.status, param.expected) << NtStatusName(read.status);
        EXPECT_EQ(read.received, 0u);
        EXPECT_EQ(read.buffer, Zeros(4));
    } else {
        const NTSTATUS status = WriteBulk(rig, {0x1F, 0x87});
        EXPECT_EQ(status, param.expected) << NtStatusName(status);
    }
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1000);
    EXPECT_EQ(rig.Script()->Cancellations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AtOnce, UsbBulkFailure,
    ::testing::Values(FailureCase{"ReadStall", "< stall", STATUS_UNSUCCESSFUL},
                      FailureCase{"ReadTransactionError", "< error C0000011", STATUS_UNSUCCESSFUL},
                      FailureCase{"ReadBusTimeout", "< error C0006000", STATUS_IO_TIMEOUT},
                      FailureCase{"WriteStall", "> 1F 87 stall", STATUS_UNSUCCESSFUL},
                      FailureCase{"WriteCrc", "> 1F 87 error C0000001", STATUS_UNSUCCESSFUL},
                      FailureCase{"ReadShortWithError", "< F1 error C0000011", STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(UsbBulk, ADelayedFailureIsReturnedAfterItsDelayAndThePause)
{
    ReaderOnUsb rig("< stall after 400ms");
    EXPECT_EQ(ReadBulk(rig, 2).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1400);
}

// An unplug 500 ms into a read, whether the device would never answer or its reply is still on
// the way: the read fails once the pause is over, the reply never reaches the buffer, and later
// transfers fail the same way without reaching the wire.
struct UnplugCase {
    const char* name;
    const char* script;
    friend void PrintTo(const UnplugCase& param, std::ostream* out) { *out << param.script; }
};

class UsbBulkUnplug : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UsbBulkUnplug, FailsThePendingReadAndEveryLaterTransfer)
{
    ReaderOnUsb rig(GetParam().script);
    usbbus::Bus& bus = rig.Bus();
    PDEVICE_OBJECT pdo = rig.Pdo();
    ntos::ScheduleTimerAfter(500 * ntos::kTicksPerMillisecond, [&bus, pdo] { bus.Unplug(pdo); }, "unplug");
    const BulkRead read = ReadBulk(rig, 2);
    EXPECT_EQ(read.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1500);
    EXPECT_EQ(rig.Trace().at(0).status, usbbus::kUsbdDeviceGone);

    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 2500);
    EXPECT_EQ(rig.Trace().size(), 1u) << "nothing reaches a device that is gone";

    DRIVER_ROUTINE(rig.Symbols(), RdrDelay)(5000);
    EXPECT_EQ(read.buffer, Zeros(2));
    ASSERT_EQ(rig.Trace().size(), 1u);
    EXPECT_EQ(rig.Trace()[0].status, usbbus::kUsbdDeviceGone);
    EXPECT_EQ(rig.Script()->Held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    UsbBulk, UsbBulkUnplug,
    ::testing::Values(UnplugCase{"AnUnpluggedDeviceFailsPendingAndLaterTransfers", "< timeout"},
                      UnplugCase{"AnUnplugCutsOffAReplyStillOnItsWay", "< F1 90 after 2s"}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return std::string(info.param.name); });

TEST(UsbBulk, WithoutAConfigurationNothingGoesOnTheWire)
{
    ReaderOnUsb rig("", Unconfigured());
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_DEVICE_NOT_READY);
    const BulkRead read = ReadBulk(rig, 4, 0xAA, 9);
    EXPECT_EQ(read.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(read.received, 0u);
    EXPECT_EQ(read.buffer, Zeros(4));
    EXPECT_TRUE(rig.Trace(true).empty());
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 0);
}

// An interface with a single pipe has no second position: the write must not read past the copy.
TEST(UsbBulk, AConfigurationWithOnePipeHasNoWritePipe)
{
    ReaderOnUsb rig("< F1 90", WithConfiguration(usbbus::MakeConfigurationDescriptor({Interface(0, {{0x82}})})));
    ASSERT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);
    ASSERT_EQ(rig.Extension()->InterfaceInformation->NumberOfPipes, 1u);
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_DEVICE_NOT_READY);
    const BulkRead read = ReadBulk(rig, 2);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.received, 2u);
}

TEST(UsbBulk, NoMemoryForTheRequestSendsNothingAndLeavesTheBuffer)
{
    ReaderOnUsb rig("");
    ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .tag = kScs4});
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_NO_MEMORY);
    ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .tag = kScs4});
    const BulkRead read = ReadBulk(rig, 4, 0xAA, 9);
    EXPECT_EQ(read.status, STATUS_NO_MEMORY);
    EXPECT_EQ(read.received, 9u);
    EXPECT_EQ(read.buffer, (std::vector<UCHAR>{0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_TRUE(rig.Trace().empty());
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1);
}

TEST(UsbBulk, ARequestThatCannotBeBuiltFailsAfterThePauseWithoutTraffic)
{
    ReaderOnUsb rig("");
    ntos::ArmFault({.point = ntos::FaultPoint::IoBuildDeviceIoControlRequest});
    EXPECT_EQ(WriteBulk(rig, {0x1F, 0x89}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1000);
    EXPECT_TRUE(rig.Trace().empty());
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), kReaderRecord + 1);
}

// ---------------------------------------------------------------------------------------------
// UsbCallUsbdi

class UsbCallUsbdiTest : public ::testing::Test {
protected:
    // A bulk read URB for the IN pipe, without short transfers allowed.
    static void BuildRead(URB& urb, DEVICE_EXTENSION* extension, UCHAR* buffer, ULONG length)
    {
        std::memset(&urb, 0, sizeof urb);
        const PUSBD_PIPE_INFORMATION pipes = extension->InterfaceInformation->Pipes;
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               pipes[0].PipeHandle, buffer, nullptr, length,
                                               USBD_TRANSFER_DIRECTION_IN, nullptr);
    }
};

// One bulk read URB through UsbCallUsbdi: the URB's status and length are left for the caller,
// the bytes that came are in the buffer, a time-out is announced once and cancelled, and a
// failure costs the pause. Without USBD_SHORT_TRANSFER_OK a short packet is an error of a strict
// bus, with the bytes received; a lenient bus accepts it. The scripts answer 01 02 03 ...
struct CallUsbdiReadCase {
    const char* name;
    const char* script;
    bool strictShortTransfers;
    ULONG bufferSize;
    NTSTATUS expected;
    USBD_STATUS urbStatus;
    ULONG transferred;
    LONGLONG elapsedMs;
    const char* debugOutput;
    size_t cancellations;
    friend void PrintTo(const CallUsbdiReadCase& param, std::ostream* out) { *out << param.name; }
};

class UsbCallUsbdiRead : public UsbCallUsbdiTest, public ::testing::WithParamInterface<CallUsbdiReadCase> {};

TEST_P(UsbCallUsbdiRead, LeavesTheUrbStatusAndLengthForTheCaller)
{
    const CallUsbdiReadCase& c = GetParam();
    ReaderOnUsb::Options options;
    options.plug.strictShortTransfers = c.strictShortTransfers;
    ReaderOnUsb rig(c.script, options);
    URB urb;
    std::vector<UCHAR> buffer(c.bufferSize, 0);
    BuildRead(urb, rig.Extension(), buffer.data(), c.bufferSize);
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), UsbCallUsbdi)(rig.Extension(), &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr),
        c.expected);
    EXPECT_EQ(urb.UrbHeader.Status, c.urbStatus);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, c.transferred);
    for (ULONG i = 0; i < c.transferred && i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i + 1) << "byte " << i;
    EXPECT_EQ(ReaderOnUsb::Elapsed(), c.elapsedMs);
    EXPECT_EQ(ntos::DebugOutput(), c.debugOutput);
    EXPECT_EQ(rig.Script()->Cancellations(), c.cancellations);
}

INSTANTIATE_TEST_SUITE_P(
    UsbCallUsbdi, UsbCallUsbdiRead,
    ::testing::Values(
        CallUsbdiReadCase{"ATimeOutIsAnnouncedOnceAndCancelled", "< timeout", true, 64, STATUS_IO_TIMEOUT,
                          USBD_STATUS_CANCELED, 0, 3000, "****CallUSBDI TimeOut\n", 1},
        CallUsbdiReadCase{"AFullReadSucceedsQuietly", "< 01 02 03 04 05 06 07 08", true, 8, STATUS_SUCCESS,
                          USBD_STATUS_SUCCESS, 8, 0, "", 0},
        CallUsbdiReadCase{"AShortReadWithoutShortTransfersAllowedFails", "< 01 02 03", true, 64, STATUS_UNSUCCESSFUL,
                          USBD_STATUS_ERROR_SHORT_TRANSFER, 3, 1000, "", 0},
        CallUsbdiReadCase{"ALenientBusAcceptsTheShortRead", "< 01 02 03", false, 64, STATUS_SUCCESS,
                          USBD_STATUS_SUCCESS, 3, 0, "", 0}),
    [](const ::testing::TestParamInfo<CallUsbdiReadCase>& info) { return std::string(info.param.name); });

TEST_F(UsbCallUsbdiTest, ACodeTheBusDoesNotServeFailsAfterThePause)
{
    ReaderOnUsb rig("");
    URB urb;
    UCHAR buffer[8] = {};
    BuildRead(urb, rig.Extension(), buffer, sizeof buffer);
    EXPECT_EQ(
        DRIVER_ROUTINE(rig.Symbols(), UsbCallUsbdi)(rig.Extension(), &urb, IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 1000);
    EXPECT_TRUE(rig.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// A lower driver of the test's own in place of the bus: it holds every request and completes it
// when a case says, so that a cancel answered late, a cancel not honoured and a completion that
// races the time limit can be shown. The bus itself always answers a cancel at once.

struct HeldRequestPlan {
    bool cancellable = true;           // the held request carries a cancel routine
    LONGLONG cancelAnsweredAfterMs = 0;  // a cancel completes it (STATUS_CANCELLED) this much later
    LONGLONG completesAfterMs = -1;    // it completes by itself this long after it came (-1: never)
    NTSTATUS completionStatus = STATUS_SUCCESS;
};

// One held request. Whoever claims it first (its own timer or the cancel) completes it; the
// other leaves the request alone, which may be gone by then.
struct HeldRequest {
    PIRP irp = nullptr;
    std::atomic<bool> claimed{false};
    bool Claim() { return !claimed.exchange(true); }
};

struct HeldRequestBus {
    HeldRequestPlan plan;
    std::mutex lock;
    std::vector<std::shared_ptr<HeldRequest>> requests;  // alive for the whole test
    std::vector<ULONG> ioControlCodes;
    std::vector<PVOID> firstArguments;
    std::vector<PVOID> secondArguments;
    std::atomic<int> cancels{0};
};

HeldRequestBus* g_heldBus = nullptr;

void CompleteHeld(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID NTAPI CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ++g_heldBus->cancels;
    auto* held = static_cast<HeldRequest*>(irp->Tail.Overlay.DriverContext[0]);
    if (!held->Claim()) return;  // its own completion is already under way
    const LONGLONG delay = g_heldBus->plan.cancelAnsweredAfterMs;
    if (delay == 0) {
        CompleteHeld(irp, STATUS_CANCELLED);
    } else {
        ntos::ScheduleTimerAfter(delay * ntos::kTicksPerMillisecond, [irp] { CompleteHeld(irp, STATUS_CANCELLED); },
                                 "held request: cancel answered");
    }
}

NTSTATUS NTAPI HoldRequest(PDEVICE_OBJECT, PIRP irp)
{
    HeldRequestBus& bus = *g_heldBus;
    auto held = std::make_shared<HeldRequest>();
    held->irp = irp;
    {
        std::lock_guard guard(bus.lock);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        bus.ioControlCodes.push_back(stack->Parameters.DeviceIoControl.IoControlCode);
        bus.firstArguments.push_back(stack->Parameters.Others.Argument1);
        bus.secondArguments.push_back(stack->Parameters.Others.Argument2);
        bus.requests.push_back(held);
    }
    irp->Tail.Overlay.DriverContext[0] = held.get();
    IoMarkIrpPending(irp);
    if (bus.plan.cancellable) IoSetCancelRoutine(irp, CancelHeld);
    if (bus.plan.completesAfterMs >= 0) {
        const NTSTATUS status = bus.plan.completionStatus;
        ntos::ScheduleTimerAfter(
            bus.plan.completesAfterMs * ntos::kTicksPerMillisecond,
            [held, status] {
                if (!held->Claim()) return;  // the cancel took it
                IoSetCancelRoutine(held->irp, nullptr);
                CompleteHeld(held->irp, status);
            },
            "held request completes");
    }
    return STATUS_PENDING;
}

NTSTATUS NTAPI HeldRequestBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HoldRequest;
    return STATUS_SUCCESS;
}

// A configured reader whose requests go to the holding driver instead of the bus.
class UsbSubmitToHeldBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig_ = std::make_unique<ReaderOnUsb>("");
        ASSERT_EQ(rig_->ConfigureStatus(), STATUS_SUCCESS);
        g_heldBus = &bus_;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = ntos::CreateDriver(u"\\Driver\\HeldRequestBus", HeldRequestBusEntry, &status);
        ASSERT_TRUE(driver_ != nullptr && NT_SUCCESS(status));
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
        busDevice_ = rig_->Extension()->AttachedDeviceObject;
        rig_->Extension()->AttachedDeviceObject = device_;
        std::memset(&urb_, 0, sizeof urb_);
    }

    void TearDown() override
    {
        DRIVER_ROUTINE(rig_->Symbols(), RdrDelay)(20000);  // every timer of the holding driver has run
        EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
        if (rig_ && busDevice_ != nullptr) rig_->Extension()->AttachedDeviceObject = busDevice_;
        if (device_ != nullptr) IoDeleteDevice(device_);
        if (driver_ != nullptr) ntos::DeleteDriver(driver_);
        g_heldBus = nullptr;
        rig_.reset();
    }

    std::unique_ptr<ReaderOnUsb> rig_;
    HeldRequestBus bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT busDevice_ = nullptr;
    URB urb_;
};

struct HeldCase {
    const char* name;
    HeldRequestPlan plan;
    NTSTATUS expected;
    LONGLONG elapsedMs;  // from the submit to the return, pause included
    int cancels;
};

class UsbSubmitHeld : public UsbSubmitToHeldBus, public ::testing::WithParamInterface<HeldCase> {};

// The call returns only once the request has come back, so its event and status block (on the
// submitting thread) are never written after the return; the caller still sees the time-out.
TEST_P(UsbSubmitHeld, ReturnsOnlyAfterTheRequestCameBack)
{
    const HeldCase& c = GetParam();
    bus_.plan = c.plan;
    const LONGLONG began = ReaderOnUsb::Elapsed();
    EXPECT_EQ(DRIVER_ROUTINE(rig_->Symbols(), UsbSubmitUrb)(rig_->ReaderDevice(), &urb_), c.expected) << c.name;
    EXPECT_EQ(ReaderOnUsb::Elapsed() - began, c.elapsedMs);
    EXPECT_EQ(bus_.cancels.load(), c.cancels);
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u) << "the request was completed and released before the return";
    ASSERT_EQ(bus_.ioControlCodes.size(), 1u);
    EXPECT_EQ(bus_.ioControlCodes[0], ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
    EXPECT_EQ(bus_.firstArguments[0], static_cast<PVOID>(&urb_));
}

INSTANTIATE_TEST_SUITE_P(
    LowerDrivers, UsbSubmitHeld,
    ::testing::Values(
        HeldCase{"CancelAnsweredAtOnce", {.cancellable = true, .cancelAnsweredAfterMs = 0}, STATUS_IO_TIMEOUT, 3000, 1},
        // Longer than the pause: a submitter that did not wait for it would be gone already.
        HeldCase{"CancelAnsweredLate", {.cancellable = true, .cancelAnsweredAfterMs = 1500}, STATUS_IO_TIMEOUT, 4500, 1},
        HeldCase{"CancelNotHonouredUntilItCompletes",
                 {.cancellable = false, .completesAfterMs = 2600, .completionStatus = STATUS_SUCCESS},
                 STATUS_IO_TIMEOUT, 3600, 0},
        HeldCase{"CompletesJustInTime", {.completesAfterMs = 1999, .completionStatus = STATUS_SUCCESS}, STATUS_SUCCESS,
                 1999, 0},
        HeldCase{"FailsJustInTime", {.completesAfterMs = 1999, .completionStatus = STATUS_UNSUCCESSFUL},
                 STATUS_UNSUCCESSFUL, 2999, 0}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The request completes at the very instant the time runs out: whichever the clock serves
// first, the outcome is whole: either the request's own status without a pause, or a cancel
// that found it still outstanding, a time-out and the pause.
TEST_F(UsbSubmitToHeldBus, CompletionAtTheInstantTheTimeRunsOut)
{
    bus_.plan = {.cancellable = true, .cancelAnsweredAfterMs = 0, .completesAfterMs = 2000,
                 .completionStatus = STATUS_SUCCESS};
    const NTSTATUS status = DRIVER_ROUTINE(rig_->Symbols(), UsbSubmitUrb)(rig_->ReaderDevice(), &urb_);
    if (status == STATUS_SUCCESS) {
        EXPECT_EQ(ReaderOnUsb::Elapsed(), 2000);
    } else {
        EXPECT_EQ(status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(ReaderOnUsb::Elapsed(), 3000);
        EXPECT_EQ(bus_.cancels.load(), 1);
    }
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(UsbSubmitToHeldBus, CallUsbdiPassesItsCodeAndSecondArgument)
{
    bus_.plan = {.completesAfterMs = 10, .completionStatus = STATUS_SUCCESS};
    int marker = 0;
    EXPECT_EQ(DRIVER_ROUTINE(rig_->Symbols(), UsbCallUsbdi)(rig_->Extension(), &urb_,
                                                            IOCTL_INTERNAL_USB_GET_PORT_STATUS, &marker),
              STATUS_SUCCESS);
    ASSERT_EQ(bus_.ioControlCodes.size(), 1u);
    EXPECT_EQ(bus_.ioControlCodes[0], ULONG(IOCTL_INTERNAL_USB_GET_PORT_STATUS));
    EXPECT_EQ(bus_.firstArguments[0], static_cast<PVOID>(&urb_));
    EXPECT_EQ(bus_.secondArguments[0], static_cast<PVOID>(&marker));
}

TEST_F(UsbSubmitToHeldBus, CallUsbdiAnnouncesATimeOutOnceAndWaitsForTheLateCancel)
{
    bus_.plan = {.cancellable = true, .cancelAnsweredAfterMs = 700};
    EXPECT_EQ(
        DRIVER_ROUTINE(rig_->Symbols(), UsbCallUsbdi)(rig_->Extension(), &urb_, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr),
        STATUS_IO_TIMEOUT);
    EXPECT_EQ(ReaderOnUsb::Elapsed(), 3700);
    EXPECT_EQ(ntos::DebugOutput(), "****CallUSBDI TimeOut\n");
    EXPECT_EQ(bus_.cancels.load(), 1);
}

TEST(RdrDelay, WaitsTheGivenMillisecondsOfVirtualTime)
{
    tallix_test::LoadedDriver driver;
    const auto delay = DRIVER_ROUTINE(driver.Symbols(), RdrDelay);
    for (ULONG milliseconds : {0u, 1u, 200u, 45000u}) {
        const LONGLONG before = ntos::ElapsedSinceBoot();
        delay(milliseconds);
        EXPECT_EQ(ntos::ElapsedSinceBoot() - before, static_cast<LONGLONG>(milliseconds) * ntos::kTicksPerMillisecond);
    }
}

}  // namespace
