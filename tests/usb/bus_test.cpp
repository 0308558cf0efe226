// The bus driver stand-in on its own: URBs sent straight to a PDO, the device seam, cancel and
// unplug, the PnP and power answers, the wire trace and the USBD library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "usb_bus.h"
#include "usb_scripted.h"
#include "usbdlib.h"

namespace {

using usbbus::ScriptedDevice;
using usbbus::TraceEntry;

// Sends URBs straight to the device object that the bus makes for a plugged device, and checks the
// NT status, the URB's own status and length, and what the device and the trace saw. Most tests
// plug a device with a script of wire steps, select its configuration to obtain pipe handles, and
// then submit reads and writes through Submission or Send. Time moves on the simulated clock. The
// later tests call the USBD library directly and use this pool tag to count the blocks it holds.
const ULONG kUsbdTag = ntos::MakeTag("USBD");

// One request to the PDO with its own event and status block.
struct Submission {
    // The request signals this event and writes ioStatus when it completes, so a Submission has to
    // stay in place until a pending request is done.
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    // Usable while the request is pending, to cancel it; the I/O manager frees an IRP built this
    // way once it completes.
    PIRP irp = nullptr;
    // What IoCallDriver gave back. It tells Wait whether there is anything to wait for.
    NTSTATUS returned = STATUS_PENDING;

    // Builds an internal device control request without buffers, since the URB travels as a
    // pointer in the stack location. The member irp is set before the driver is called, which lets
    // a device reach it from inside the call.
    void Start(PDEVICE_OBJECT pdo, void* urb, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB)
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ioStatus.Status = STATUS_PENDING;
        irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
        ASSERT_NE(irp, nullptr);
        // The next stack location is the one the called driver will see as its own.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        returned = IoCallDriver(pdo, irp);
    }
    NTSTATUS Wait()
    {
        // A request finished inside the call has its status in the return value; ioStatus is
        // needed just for one that was pending.
        if (returned != STATUS_PENDING) return returned;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return ioStatus.Status;
    }
};

// The Submission may live on this stack frame because Wait does not return before the request has
// completed.
NTSTATUS Send(PDEVICE_OBJECT pdo, void* urb)
{
    Submission submission;
    submission.Start(pdo, urb);
    return submission.Wait();
}

// Holds a simulated machine, a bus and one device under test. A test calls Plug or PlugOwn first,
// then Configure, and only then the builders of reads and writes, which take their pipe handles
// from what Configure stored. Complaints of the scripted device are collected along the way and
// fail the test in TearDown.
class BusTest : public ::testing::Test {
protected:
    void Plug(std::string_view script, ScriptedDevice::Options options = {}, usbbus::PlugOptions plug = {})
    {
        // The callback captures this fixture, so a mismatch on the wire is noted in failures
        // instead of stopping the transfer in progress.
        device = std::make_shared<ScriptedDevice>(
            script, [this](const std::string& message) { failures.push_back(message); }, std::move(options));
        pdo = bus->Plug(device, plug);
    }

    // Reads the configuration descriptor into `descriptor` and builds in `select` the request
    // for interface 0, described by `list` (the interface and the end of the list).
    void BuildSelect(USBD_INTERFACE_LIST_ENTRY (&list)[2])
    {
        // Kept in a member because the request points into these bytes; the vector must not be
        // reassigned or resized until the request has been sent.
        descriptor = device->ConfigurationDescriptor();
        auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
        // The search starts at the configuration itself for interface number 0, and -1 leaves the
        // remaining criteria open.
        list[0] = {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, -1, -1, -1), nullptr};
        list[1] = {nullptr, nullptr};
        ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
        // The request comes from pool and belongs to the fixture, which frees it in TearDown. The
        // call also sets list[0].Interface to the record inside the request, where the pipe
        // handles will arrive.
        select = USBD_CreateConfigurationRequestEx(configuration, list);
        ASSERT_NE(select, nullptr);
    }

    // Selects interface 0; the pipes land in `pipes`.
    void Configure()
    {
        USBD_INTERFACE_LIST_ENTRY list[2];
        // A failed ASSERT leaves just the helper it stands in, so the wrapper is needed to end
        // Configure as well.
        ASSERT_NO_FATAL_FAILURE(BuildSelect(list));
        ASSERT_EQ(Send(pdo, select), STATUS_SUCCESS);
        const PUSBD_PIPE_INFORMATION info = list[0].Interface->Pipes;
        // Copied out of the request, in the order of the endpoint descriptors: for the terminal's
        // descriptor index 0 is the IN pipe and index 1 the OUT pipe. BuildRead and BuildWrite
        // count on that order, and because entries are appended it holds for one Configure in a
        // test.
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) pipes.push_back(info[i]);
    }

    // Plugs a device of the test's own; the scripted device stands by for the descriptors.
    void PlugOwn(const std::shared_ptr<usbbus::UsbDevice>& own)
    {
        pdo = bus->Plug(own);
        // This one is not plugged in. Configure reads the descriptor from device, so the test's
        // own device must present the same configuration.
        device = std::make_shared<ScriptedDevice>("");
    }

    void TearDown() override
    {
        // Null when a test built no selection or failed before it.
        if (select != nullptr) ExFreePool(select);
        // The bus goes before the failures are looked at, so that anything the device reports
        // while it is taken down still counts.
        bus.reset();
        // The message is built on failure alone, so front is not called on an empty list.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    static void BuildBulk(URB& urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags)
    {
        // Clears what an earlier use of the same URB left, its status included.
        std::memset(&urb, 0, sizeof urb);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                               nullptr, length, flags, nullptr);
    }

    // A read on the IN pipe with short transfers allowed, and a write on the OUT pipe.
    void BuildRead(URB& urb, void* buffer, ULONG length) const
    {
        // With at, a test that forgot Configure gets an exception instead of a read past the end.
        // The direction flag makes it a read, and an answer shorter than the buffer is no error.
        BuildBulk(urb, pipes.at(0).PipeHandle, buffer, length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    }
    void BuildWrite(URB& urb, void* buffer, ULONG length) const
    {
        // Without the direction flag the transfer goes out.
        BuildBulk(urb, pipes.at(1).PipeHandle, buffer, length, 0);
    }

    static void BuildGetDeviceDescriptor(URB& urb, void* buffer, ULONG length)
    {
        std::memset(&urb, 0, sizeof urb);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                     0, buffer, nullptr, length, nullptr);
    }

    // A PnP or power request as the managers send it, IoStatus preset to STATUS_NOT_SUPPORTED.
    PIRP AllocateLowerRequest(UCHAR major, UCHAR minor) const
    {
        // One stack location for each driver from the PDO down. The caller fills in parameters if
        // the request needs them and releases the IRP with IoFreeIrp.
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        if (irp == nullptr) return nullptr;
        // A bus driver leaves the status alone for requests it does not handle, so this value
        // comes back unchanged and shows that nobody answered.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->MinorFunction = minor;
        return irp;
    }

    // Declared ahead of the bus so that it is built first and destroyed last; the bus and its
    // requests live on this machine's objects, pool and clock.
    ntos::Machine machine;
    std::unique_ptr<usbbus::Bus> bus = std::make_unique<usbbus::Bus>();
    // Shared with the bus, so the test can still question the device after it was unplugged or
    // removed.
    std::shared_ptr<ScriptedDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::string> failures;
    std::vector<uint8_t> descriptor;
    PURB select = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};

// ---------------------------------------------------------------------------------------------
// Descriptors and configuration

struct DescriptorRequestCase {
    UCHAR type;
    UCHAR index;
    // The length asked for, which may be less or more than the descriptor has.
    ULONG capacity;
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    // The length the URB must report afterwards, 0 for a stall.
    ULONG delivered;
};

class DescriptorRequest : public BusTest, public ::testing::WithParamInterface<DescriptorRequestCase> {};

TEST_P(DescriptorRequest, DeliversWhatFitsOrStalls)
{
    const DescriptorRequestCase& param = GetParam();
    Plug("");
    // Four bytes more than the request may fill, all set to a marker, so that a write past the
    // capacity shows.
    std::vector<UCHAR> buffer(param.capacity + 4, 0xEE);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), param.type, param.index, 0,
                                 buffer.data(), nullptr, param.capacity, nullptr);
    EXPECT_EQ(Send(pdo, &urb), param.status);
    EXPECT_EQ(urb.UrbHeader.Status, param.usbdStatus);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, param.delivered);
    // For a string descriptor this picks the configuration bytes, which does no harm: nothing is
    // delivered there, so nothing is compared with them.
    const std::vector<uint8_t> expected =
        param.type == USB_DEVICE_DESCRIPTOR_TYPE ? device->DeviceDescriptor() : device->ConfigurationDescriptor();
    for (ULONG i = 0; i < param.delivered; ++i) EXPECT_EQ(buffer[i], expected[i]) << "byte " << i;
    // From the end of the delivery to the end of the buffer the marker must remain. With capacity
    // 8 that is bytes 8 to 11, with capacity 255 it is bytes 32 to 258.
    for (size_t i = param.delivered; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " untouched";
}

// A capacity below the descriptor's size cuts it and still succeeds, 8 of 18 bytes, and a larger
// one gets what there is, 32 of 255. A second configuration or a string is not there to deliver,
// so the device stalls.
INSTANTIATE_TEST_SUITE_P(
    Bus, DescriptorRequest,
    ::testing::Values(DescriptorRequestCase{USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18},
                      DescriptorRequestCase{USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 8},
                      DescriptorRequestCase{USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 9},
                      DescriptorRequestCase{USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 255, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 32},
                      DescriptorRequestCase{USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 32, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
                      DescriptorRequestCase{USB_STRING_DESCRIPTOR_TYPE, 0, 32, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0}));

// The order matters to the other tests, which take the read pipe from index 0 and the write pipe
// from index 1.
TEST_F(BusTest, SelectionFillsThePipesInDescriptorOrder)
{
    Plug("");
    Configure();
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].EndpointAddress, 0x82);
    EXPECT_EQ(pipes[1].EndpointAddress, 0x01);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[1].MaximumPacketSize, 64);
    EXPECT_EQ(pipes[0].MaximumTransferSize, static_cast<ULONG>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);
    EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_NE(select->UrbSelectConfiguration.Interface.InterfaceHandle, nullptr);
    EXPECT_EQ(select->UrbSelectConfiguration.Interface.Class, 0xFF);
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(bus->SelectedConfiguration(pdo), 1);
}

TEST_F(BusTest, DeconfiguringInvalidatesThePipeHandles)
{
    Plug("");
    Configure();
    // A select request with a null configuration descriptor is how a driver puts the device back
    // to the unconfigured state, in which the bus reports configuration 0.
    URB deconfigure{};
    deconfigure.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    deconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    ASSERT_EQ(Send(pdo, &deconfigure), STATUS_SUCCESS);
    EXPECT_EQ(bus->SelectedConfiguration(pdo), 0);
    URB urb;
    UCHAR byte = 0x1F;
    // The handle stored by Configure is used again after it has lost its meaning; the bus must
    // recognise this and not send the byte.
    BuildWrite(urb, &byte, 1);
    EXPECT_EQ(Send(pdo, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, ASelectionRecordTooSmallForTheEndpointsIsRefused)
{
    Plug("");
    USBD_INTERFACE_LIST_ENTRY list[2];
    ASSERT_NO_FATAL_FAILURE(BuildSelect(list));
    list[0].Interface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));  // room for one pipe of two
    EXPECT_EQ(Send(pdo, select), STATUS_INVALID_PARAMETER);
    // The bus names the cause in the URB, while the NT status is the general one for a bad
    // parameter.
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(bus->SelectedConfiguration(pdo), 0);
}

// A select-configuration request is read only within its Hdr.Length and each interface record
// only within its own Length; a request that breaks either, or a descriptor that is no
// configuration, selects nothing.
struct BadSelectCase {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits or
    // underscores.
    const char* name;
    // Damages a request that was built correctly, either in the URB or in the descriptor bytes the
    // URB points to. A plain function pointer suffices, as the lambdas capture nothing.
    void (*spoil)(PURB select, std::vector<uint8_t>& descriptor);
    USBD_STATUS usbdStatus;
};

// The test framework finds this overload by the argument's type and prints the name in place of
// the raw bytes of the structure.
void PrintTo(const BadSelectCase& c, std::ostream* os) { *os << c.name; }

class BadSelectConfiguration : public BusTest, public ::testing::WithParamInterface<BadSelectCase> {};

TEST_P(BadSelectConfiguration, SelectsNothing)
{
    Plug("");
    USBD_INTERFACE_LIST_ENTRY list[2];
    ASSERT_NO_FATAL_FAILURE(BuildSelect(list));
    // The damage comes after BuildSelect, because the parser and the library would not build a
    // request from a descriptor that is already broken.
    GetParam().spoil(select, descriptor);
    EXPECT_FALSE(NT_SUCCESS(Send(pdo, select)));
    EXPECT_EQ(select->UrbHeader.Status, GetParam().usbdStatus);
    EXPECT_EQ(bus->SelectedConfiguration(pdo), 0);
    // A refused selection must leave no handle behind, neither for the configuration nor for a
    // pipe, that a driver could go on to use.
    EXPECT_EQ(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(list[0].Interface->Pipes[0].PipeHandle, nullptr);
}

// In the descriptor cases byte 1 is the type and bytes 2 and 3 are the total length, low byte
// first. A total of 8 is below the 9-byte head and makes the descriptor invalid; a total of 9 is a
// valid head with nothing after it, so the interface is not found.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadSelectConfiguration,
    ::testing::Values(
        BadSelectCase{"HeaderShorterThanTheRequest",
                      [](PURB urb, std::vector<uint8_t>&) { urb->UrbHeader.Length = sizeof(struct _URB_HEADER); },
                      USBD_STATUS_INVALID_PARAMETER},
        BadSelectCase{"RecordCutByTheHeaderLength",
                      [](PURB urb, std::vector<uint8_t>&) {
                          // The header now ends one pipe entry early while the interface record
                          // still claims its full length, so the record reaches past the request.
                          urb->UrbHeader.Length = static_cast<USHORT>(urb->UrbHeader.Length - sizeof(USBD_PIPE_INFORMATION));
                      },
                      USBD_STATUS_INVALID_PARAMETER},
        BadSelectCase{"RecordLengthBelowItsHead",
                      [](PURB urb, std::vector<uint8_t>&) { urb->UrbSelectConfiguration.Interface.Length = 4; },
                      USBD_STATUS_INVALID_PARAMETER},
        BadSelectCase{"NoInterfaceOfThatNumber",
                      [](PURB urb, std::vector<uint8_t>&) { urb->UrbSelectConfiguration.Interface.InterfaceNumber = 3; },
                      USBD_STATUS_INTERFACE_NOT_FOUND},
        BadSelectCase{"DescriptorOfAnotherType",
                      [](PURB, std::vector<uint8_t>& d) { d[1] = USB_DEVICE_DESCRIPTOR_TYPE; },
                      USBD_STATUS_INVALID_PARAMETER},
        BadSelectCase{"TotalLengthBelowTheHead", [](PURB, std::vector<uint8_t>& d) { d[2] = 8; d[3] = 0; },
                      USBD_STATUS_INVALID_PARAMETER},
        BadSelectCase{"TotalLengthWithoutTheInterface", [](PURB, std::vector<uint8_t>& d) { d[2] = 9; d[3] = 0; },
                      USBD_STATUS_INTERFACE_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, ADescriptorRequestShorterThanItsStructureIsRefused)
{
    Plug("");
    UCHAR buffer[32] = {};
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    // One byte short is enough: the length is checked before any field of the request is used.
    UsbBuildGetDescriptorRequest(&urb, static_cast<USHORT>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 1),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof buffer, nullptr);
    EXPECT_EQ(Send(pdo, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0) << "nothing was delivered";
}

// ---------------------------------------------------------------------------------------------
// Malformed requests never reach the device

TEST_F(BusTest, MalformedRequestsAreRefusedWithoutTraffic)
{
    Plug("");
    Configure();
    UCHAR buffer[8] = {};

    URB tooShort;
    // Valid in every other respect, so that the length set on the next line is the one reason for
    // the refusal.
    BuildBulk(tooShort, pipes[1].PipeHandle, buffer, sizeof buffer, 0);
    tooShort.UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) - 1;
    EXPECT_EQ(Send(pdo, &tooShort), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tooShort.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

    URB noBuffer;
    // A null buffer with a length of 4 leaves the bus nothing to read the bytes from.
    BuildBulk(noBuffer, pipes[1].PipeHandle, nullptr, 4, 0);
    EXPECT_EQ(Send(pdo, &noBuffer), STATUS_INVALID_PARAMETER);

    URB strangePipe;
    // The address of an ordinary buffer serves as a handle that the bus never gave out.
    BuildBulk(strangePipe, buffer, buffer, sizeof buffer, 0);
    EXPECT_EQ(Send(pdo, &strangePipe), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(strangePipe.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    URB unknown{};
    unknown.UrbHeader.Length = sizeof(URB);
    // A function code that exists but that this bus does not carry out gets its own URB status.
    unknown.UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    EXPECT_EQ(Send(pdo, &unknown), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unknown.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);

    Submission noUrb;
    // Without a URB there is no header to put a status in, so the NT status alone reports the
    // refusal.
    noUrb.Start(pdo, nullptr);
    EXPECT_EQ(noUrb.Wait(), STATUS_INVALID_PARAMETER);

    Submission otherCode;
    // The control code decides before the URB is looked at, hence a different status from the one
    // this same short URB got above.
    otherCode.Start(pdo, &tooShort, IOCTL_INTERNAL_USB_RESET_PORT);
    EXPECT_EQ(otherCode.Wait(), STATUS_INVALID_DEVICE_REQUEST);

    // Configure may have left control entries in the trace, so the check is for bulk transfers and
    // not for an empty trace.
    for (const TraceEntry& entry : bus->Trace(pdo)) EXPECT_NE(entry.kind, usbbus::TransferKind::Bulk);
}

// ---------------------------------------------------------------------------------------------
// Completion: now, later, never (until cancelled), and unplugged

TEST_F(BusTest, AnAnswerAtOnceCompletesInsideTheCall)
{
    Plug("> 1F 89");
    Configure();
    URB urb;
    UCHAR frame[] = {0x1F, 0x89};
    BuildWrite(urb, frame, sizeof frame);
    Submission submission;
    submission.Start(pdo, &urb);
    // The status comes straight from the call, without a wait. A driver must therefore be ready
    // for its completion to run before IoCallDriver returns.
    EXPECT_EQ(submission.returned, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
}

TEST_F(BusTest, AnAnswerLaterCompletesOnTheClock)
{
    Plug("< F1 90 after 250ms");
    Configure();
    URB urb;
    UCHAR buffer[4] = {};
    BuildRead(urb, buffer, sizeof buffer);
    // Taken after Configure, so that just the read is measured.
    const LONGLONG began = ntos::ElapsedSinceBoot();
    Submission submission;
    submission.Start(pdo, &urb);
    EXPECT_EQ(submission.returned, STATUS_PENDING);
    EXPECT_EQ(bus->PendingTransfers(pdo), 1u);
    // Waiting lets the simulated clock run on to the answer, which is why the elapsed time can be
    // compared exactly.
    EXPECT_EQ(submission.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(ntos::ElapsedSinceBoot() - began, 250 * ntos::kTicksPerMillisecond);
    // The answer's two bytes, not the four that were asked for.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(bus->PendingTransfers(pdo), 0u);
}

TEST_F(BusTest, ACancelledTransferCompletesWithStatusCancelled)
{
    // The scripted device holds this read without answering, so nothing but the cancel can end it.
    Plug("< timeout");
    Configure();
    URB urb;
    UCHAR buffer[4] = {};
    BuildRead(urb, buffer, sizeof buffer);
    Submission submission;
    submission.Start(pdo, &urb);
    ASSERT_EQ(submission.returned, STATUS_PENDING);
    EXPECT_EQ(device->Held(), 1u);
    // TRUE means that a cancel routine was set and has been called.
    EXPECT_TRUE(IoCancelIrp(submission.irp));
    EXPECT_EQ(submission.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_EQ(device->Held(), 0u);
    // The device was told as well: it no longer holds the transfer and has counted one
    // cancellation.
    EXPECT_EQ(device->Cancellations(), 1u);
    EXPECT_EQ(bus->PendingTransfers(pdo), 0u);
}

// A device that keeps every transfer and hears every notice, to play the device's side by hand.
class HoldingDevice : public usbbus::UsbDevice {
public:
    std::vector<uint8_t> DeviceDescriptor() override { return ScriptedDevice::TerminalDeviceDescriptor(); }
    // The terminal's own descriptors, so that Configure, which reads them from a scripted device,
    // fits this device too.
    std::vector<uint8_t> ConfigurationDescriptor() override { return ScriptedDevice::TerminalConfigurationDescriptor(); }
    void ConfigurationSelected(uint8_t value) override { selected.push_back(value); }
    // The transfer is kept and not completed, so the host's request stays pending until the test
    // or the bus ends it.
    void Submit(usbbus::TransferPtr transfer) override { held.push_back(std::move(transfer)); }
    void Cancelled(const usbbus::TransferPtr& transfer) override { cancelled.push_back(transfer); }
    void Unplugged() override { ++unplugs; }

    std::vector<usbbus::TransferPtr> held;
    std::vector<usbbus::TransferPtr> cancelled;
    std::vector<uint8_t> selected;
    int unplugs = 0;
};

TEST_F(BusTest, ACompletionAfterTheCancelIsIgnored)
{
    auto holding = std::make_shared<HoldingDevice>();
    PlugOwn(holding);
    Configure();
    // The device hears the configuration value, 1, and not a handle or an index.
    EXPECT_EQ(holding->selected, (std::vector<uint8_t>{1}));

    URB urb;
    UCHAR buffer[4] = {};
    BuildRead(urb, buffer, sizeof buffer);
    Submission submission;
    submission.Start(pdo, &urb);
    ASSERT_EQ(submission.returned, STATUS_PENDING);
    ASSERT_EQ(holding->held.size(), 1u);
    // A shared pointer of its own keeps the transfer alive after the bus has finished with it,
    // which the late completion below needs.
    const usbbus::TransferPtr transfer = holding->held[0];
    EXPECT_TRUE(transfer->IsIn());
    EXPECT_EQ(transfer->EndpointAddress(), 0x82);
    EXPECT_EQ(transfer->Capacity(), 4u);
    EXPECT_TRUE(transfer->ShortTransferOk());

    IoCancelIrp(submission.irp);
    EXPECT_EQ(submission.Wait(), STATUS_CANCELLED);
    ASSERT_EQ(holding->cancelled.size(), 1u);
    EXPECT_EQ(holding->cancelled[0], transfer);
    EXPECT_TRUE(transfer->Completed());
    // Complete returns false when the transfer has already ended. By then the host may have
    // released its buffer, so the two bytes must not be written to it.
    EXPECT_FALSE(transfer->Complete(usbbus::kUsbdSuccess, {0xF1, 0x90}));
    EXPECT_EQ(buffer[0], 0) << "a late answer does not reach the host's buffer";

    bus->Unplug(pdo);
    EXPECT_EQ(holding->unplugs, 1);
    // The second call is accepted and has no effect on the device.
    bus->Unplug(pdo);
    EXPECT_EQ(holding->unplugs, 1) << "a device leaves once";
}

// The request is cancelled while the device takes the transfer, before the bus could set its
// cancel routine: the bus sees the cancel afterwards and pulls the transfer back.
class CancellingDevice : public HoldingDevice {
public:
    void Submit(usbbus::TransferPtr transfer) override
    {
        // The request is still inside IoCallDriver, so no cancel routine is in place: IoCancelIrp
        // sets the cancel flag and returns FALSE. The bus has to check that flag after Submit
        // returns, or this cancel would be lost.
        cancelFound = IoCancelIrp(*irp);
        HoldingDevice::Submit(std::move(transfer));
    }
    // A pointer to the test's variable and not the IRP itself, because the IRP is made in Start,
    // after this has been set.
    PIRP* irp = nullptr;
    // Starts as TRUE so that the test fails if Submit is not reached.
    BOOLEAN cancelFound = TRUE;
};

TEST_F(BusTest, ACancelBeforeTheCancelRoutineIsSeenAfterTheSubmit)
{
    auto cancelling = std::make_shared<CancellingDevice>();
    PlugOwn(cancelling);
    Configure();
    URB urb;
    UCHAR buffer[4] = {};
    BuildRead(urb, buffer, sizeof buffer);
    Submission submission;
    cancelling->irp = &submission.irp;
    submission.Start(pdo, &urb);
    EXPECT_FALSE(cancelling->cancelFound) << "no cancel routine was set yet";
    // Already cancelled, yet the call reports pending; the result arrives through the event as for
    // any other pending request.
    ASSERT_EQ(submission.returned, STATUS_PENDING);
    EXPECT_EQ(submission.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    ASSERT_EQ(cancelling->held.size(), 1u);
    EXPECT_TRUE(cancelling->held[0]->Completed());
    // The very transfer that was submitted is the one withdrawn, and it is withdrawn once.
    EXPECT_EQ(cancelling->cancelled, cancelling->held);
    EXPECT_EQ(bus->PendingTransfers(pdo), 0u);
    // Both paths, the submit and the cancel, could complete the request; none may be left over.
    EXPECT_EQ(ntos::IrpsOutstanding(), 0u);
}

TEST_F(BusTest, UnpluggingCompletesPendingTransfersAndRefusesNewOnes)
{
    Plug("< timeout");
    Configure();
    URB read;
    UCHAR buffer[4] = {};
    BuildRead(read, buffer, sizeof buffer);
    Submission pending;
    pending.Start(pdo, &read);
    ASSERT_EQ(pending.returned, STATUS_PENDING);

    // The bus ends the waiting read itself, without an answer from the device, and with a status
    // that differs from the one for a cancel.
    bus->Unplug(pdo);
    EXPECT_EQ(pending.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(bus->IsPlugged(pdo));
    EXPECT_EQ(bus->SelectedConfiguration(pdo), 0);

    URB write;
    UCHAR frame[] = {0x1F, 0x89};
    BuildWrite(write, frame, sizeof frame);
    EXPECT_EQ(Send(pdo, &write), STATUS_DEVICE_NOT_CONNECTED);
    // The pipe handle is stale as well, but the missing device is what gets reported, so a driver
    // can tell an unplug from a wrong handle.
    EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    URB get;
    UCHAR descriptorBuffer[18];
    BuildGetDeviceDescriptor(get, descriptorBuffer, sizeof descriptorBuffer);
    EXPECT_EQ(Send(pdo, &get), STATUS_DEVICE_NOT_CONNECTED);
    // The request asked for 18 bytes; the length is set to 0 so that the buffer is not taken for
    // filled.
    EXPECT_EQ(get.UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

TEST_F(BusTest, RemovingTheDeviceDeletesItsPdo)
{
    Plug("");
    EXPECT_TRUE(bus->IsPlugged(pdo));
    bus->Remove(pdo);
    EXPECT_FALSE(bus->IsPlugged(pdo));
    // The bus no longer knows the pointer and answers with null; the fixture's own reference still
    // keeps the device object alive.
    EXPECT_EQ(bus->Device(pdo), nullptr);
}

// ---------------------------------------------------------------------------------------------
// PnP and power requests at the bottom of the stack

struct LowerRequestCase {
    UCHAR major;
    UCHAR minor;
    // Arms a fault for exactly this request before it is sent.
    bool injectFailure;
    NTSTATUS expected;
};

class LowerRequest : public BusTest, public ::testing::WithParamInterface<LowerRequestCase> {};

TEST_P(LowerRequest, AnswersAsABusDriver)
{
    const LowerRequestCase& param = GetParam();
    Plug("");
    if (param.injectFailure) {
        ntos::FaultRule rule;
        rule.point = param.major == IRP_MJ_PNP ? ntos::FaultPoint::LowerPnp : ntos::FaultPoint::LowerPower;
        rule.minor = param.minor;
        // Differs from the status a rule carries by default, so the result shows that the rule's
        // own status is passed on.
        rule.status = STATUS_DEVICE_BUSY;
        ntos::ArmFault(rule);
    }
    PIRP irp = AllocateLowerRequest(param.major, param.minor);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (param.major == IRP_MJ_POWER) {
        // A set or query request must say which kind of state it is about; D3 is the device's off
        // state.
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = PowerDeviceD3;
    }
    // Power requests have their own entry point, PoCallDriver, in the driver model of this age.
    const NTSTATUS returned = param.major == IRP_MJ_POWER ? PoCallDriver(pdo, irp) : IoCallDriver(pdo, irp);
    EXPECT_EQ(returned, param.expected) << NtStatusName(returned);
    EXPECT_EQ(irp->IoStatus.Status, param.expected);
    IoFreeIrp(irp);
    if (param.major == IRP_MJ_POWER && param.minor == IRP_MN_SET_POWER) {
        // The new state is recorded only when the request succeeds; after the injected failure it
        // remains as it was, unspecified.
        EXPECT_EQ(ntos::RecordedDevicePowerState(pdo), NT_SUCCESS(param.expected) ? PowerDeviceD3 : PowerDeviceUnspecified);
    }
}

// The two expectations of STATUS_NOT_SUPPORTED are the value preset by AllocateLowerRequest coming
// back, for requests this bus driver does not answer.
INSTANTIATE_TEST_SUITE_P(
    Bus, LowerRequest,
    ::testing::Values(LowerRequestCase{IRP_MJ_PNP, IRP_MN_START_DEVICE, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_STOP_DEVICE, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_QUERY_ID, false, STATUS_NOT_SUPPORTED},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_START_DEVICE, true, STATUS_DEVICE_BUSY},
                      LowerRequestCase{IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, true, STATUS_DEVICE_BUSY},
                      LowerRequestCase{IRP_MJ_POWER, IRP_MN_SET_POWER, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_POWER, IRP_MN_QUERY_POWER, false, STATUS_SUCCESS},
                      LowerRequestCase{IRP_MJ_POWER, IRP_MN_SET_POWER, true, STATUS_DEVICE_BUSY},
                      LowerRequestCase{IRP_MJ_POWER, IRP_MN_WAIT_WAKE, false, STATUS_NOT_SUPPORTED}));

TEST_F(BusTest, AFaultForOneMinorCodeLeavesTheOthers)
{
    Plug("");
    ntos::FaultRule rule;
    rule.point = ntos::FaultPoint::LowerPnp;
    rule.minor = IRP_MN_STOP_DEVICE;
    // No status is set in this rule, so its default, STATUS_INSUFFICIENT_RESOURCES, is what the
    // stop request must return.
    ntos::ArmFault(rule);
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE}) {
        PIRP irp = AllocateLowerRequest(IRP_MJ_PNP, minor);
        ASSERT_NE(irp, nullptr);
        const NTSTATUS status = IoCallDriver(pdo, irp);
        IoFreeIrp(irp);
        // A start passes while the rule for stop is armed: the minor code is compared, not just
        // the kind of request.
        EXPECT_EQ(status, minor == IRP_MN_STOP_DEVICE ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
    }
}

// ---------------------------------------------------------------------------------------------
// The wire trace

TEST_F(BusTest, TheTraceRecordsEveryTransferWithTimeEndpointDirectionBytesAndStatus)
{
    Plug("> 1F 89 | < F1 01 after 20ms");
    Configure();
    // Drops what Configure left, so that the two transfers below are at indexes 0 and 1.
    bus->ClearTrace();
    std::vector<TraceEntry> heard;
    // The listener holds a reference to a local variable and must be taken away before the test
    // returns, as the bus lives on until TearDown.
    bus->SetTraceListener([&heard](const TraceEntry& entry) { heard.push_back(entry); });

    URB write;
    UCHAR frame[] = {0x1F, 0x89};
    BuildWrite(write, frame, sizeof frame);
    ASSERT_EQ(Send(pdo, &write), STATUS_SUCCESS);
    URB read;
    UCHAR buffer[6] = {};
    BuildRead(read, buffer, sizeof buffer);
    ASSERT_EQ(Send(pdo, &read), STATUS_SUCCESS);
    bus->SetTraceListener({});

    const std::vector<TraceEntry> trace = bus->Trace(pdo);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(trace[0].endpoint, 0x01);
    EXPECT_FALSE(trace[0].in);
    EXPECT_EQ(usbbus::Hex(trace[0].bytes), "1F 89");
    EXPECT_EQ(trace[1].endpoint, 0x82);
    EXPECT_TRUE(trace[1].in);
    // The length asked for and the bytes that came are kept apart: 6 and 2 here, printed below as
    // 2/6.
    EXPECT_EQ(trace[1].requested, 6u);
    EXPECT_EQ(usbbus::Hex(trace[1].bytes), "F1 01");
    EXPECT_EQ(trace[1].status, usbbus::kUsbdSuccess);
    // The delay in the script shows as the distance between the two times of the entry.
    EXPECT_EQ(trace[1].completed - trace[1].submitted, 20 * ntos::kTicksPerMillisecond);
    EXPECT_EQ(trace[1].device, 1);

    const std::string text = usbbus::FormatTrace(trace);
    EXPECT_NE(text.find("EP01 OUT   2/2   1F 89  SUCCESS"), std::string::npos) << text;
    EXPECT_NE(text.find("EP82 IN    2/6   F1 01  SUCCESS"), std::string::npos) << text;
    EXPECT_NE(text.find("20.000 ms"), std::string::npos) << text;
}

TEST_F(BusTest, EachDeviceHasItsOwnAddressAndTrace)
{
    Plug("");
    PDEVICE_OBJECT first = pdo;
    auto second = std::make_shared<ScriptedDevice>("");
    PDEVICE_OBJECT secondPdo = bus->Plug(second);
    UCHAR buffer[18];
    URB get;
    BuildGetDeviceDescriptor(get, buffer, sizeof buffer);
    ASSERT_EQ(Send(secondPdo, &get), STATUS_SUCCESS);
    // The first device had no traffic, not even a selection, so its trace shows that the entry was
    // filed under the other one.
    EXPECT_TRUE(bus->Trace(first).empty());
    ASSERT_EQ(bus->Trace(secondPdo).size(), 1u);
    // Addresses are given in the order of plugging, starting at 1.
    EXPECT_EQ(bus->Trace(secondPdo)[0].device, 2);
    // Without a device the trace covers the whole bus.
    EXPECT_EQ(bus->Trace().size(), 1u);
}

// A long session keeps flat memory: the bus keeps its newest entries only and counts the ones it
// let go, while a listener still hears every transfer.
TEST_F(BusTest, TheTraceKeepsItsNewestEntriesAndCountsTheOthers)
{
    std::string script;
    // Ten writes, from 1F 00 to 1F 09, which the device expects in this order.
    for (int frame = 0; frame < 10; ++frame) script += "> 1F 0" + std::to_string(frame) + "\n";
    Plug(script);
    Configure();
    bus->ClearTrace();
    size_t heard = 0;
    bus->SetTraceListener([&heard](const TraceEntry&) { ++heard; });
    // The capacity counts entries, not bytes.
    bus->SetTraceCapacity(4);
    auto write = [&](UCHAR second) {
        URB urb;
        UCHAR frame[] = {0x1F, second};
        BuildWrite(urb, frame, sizeof frame);
        ASSERT_EQ(Send(pdo, &urb), STATUS_SUCCESS);
    };
    auto kept = [&] {
        std::vector<std::string> frames;
        for (const TraceEntry& entry : bus->Trace()) frames.push_back(usbbus::Hex(entry.bytes));
        return frames;
    };
    // Six writes into room for four: 00 and 01 are let go, 02 to 05 stay.
    for (UCHAR second = 0; second < 6; ++second) write(second);
    EXPECT_EQ(kept(), (std::vector<std::string>{"1F 02", "1F 03", "1F 04", "1F 05"}));
    EXPECT_EQ(bus->Trace(pdo).size(), 4u);
    EXPECT_EQ(bus->TraceDropped(), 2u);
    // A smaller capacity lets the oldest go at once.
    bus->SetTraceCapacity(2);
    EXPECT_EQ(kept(), (std::vector<std::string>{"1F 04", "1F 05"}));
    // The count goes on from before: 2 earlier and 2 by the smaller capacity.
    EXPECT_EQ(bus->TraceDropped(), 4u);
    // None kept: every entry is dropped, and still heard.
    bus->SetTraceCapacity(0);
    for (UCHAR second = 6; second < 10; ++second) write(second);
    EXPECT_TRUE(kept().empty());
    // The two entries still kept and the four new ones join the 4 dropped before, which makes 10,
    // as many as were written.
    EXPECT_EQ(bus->TraceDropped(), 10u);
    EXPECT_EQ(heard, 10u);
    bus->SetTraceListener({});
    bus->ClearTrace();
    // Clearing resets the count too, not just the entries.
    EXPECT_EQ(bus->TraceDropped(), 0u);
    // The device saw all ten writes; what the trace keeps has no effect on the traffic.
    EXPECT_TRUE(device->VerifyFinished());
}

// Reads are counted as they are handed to the device, whatever becomes of them, with the
// length the host asked for; writes are not counted; an untraced device is counted all the same.
TEST_F(BusTest, BulkReadsAreCountedWithTheLengthOfTheLast)
{
    usbbus::PlugOptions plug;
    plug.trace = false;
    Plug("> 1F 89 | < F1 01\n< timeout", {}, plug);
    Configure();
    // The selection in Configure is no bulk read, so counting starts from 0.
    EXPECT_EQ(bus->BulkReadsOf(pdo).count, 0u);
    URB write;
    UCHAR frame[] = {0x1F, 0x89};
    BuildWrite(write, frame, sizeof frame);
    ASSERT_EQ(Send(pdo, &write), STATUS_SUCCESS);
    EXPECT_EQ(bus->BulkReadsOf(pdo).count, 0u);

    URB read;
    UCHAR buffer[63] = {};
    BuildRead(read, buffer, 6);
    ASSERT_EQ(Send(pdo, &read), STATUS_SUCCESS);
    EXPECT_EQ(bus->BulkReadsOf(pdo).count, 1u);
    // The length asked for, although just two bytes came back.
    EXPECT_EQ(bus->BulkReadsOf(pdo).lastLength, 6u);

    BuildRead(read, buffer, sizeof buffer);  // never answered: counted while it waits
    Submission held;
    held.Start(pdo, &read);
    ASSERT_EQ(held.returned, STATUS_PENDING);
    EXPECT_EQ(bus->BulkReadsOf(pdo).count, 2u);
    EXPECT_EQ(bus->BulkReadsOf(pdo).lastLength, 63u);
    // The waiting read must end before this function returns, for the URB, the buffer and the
    // Submission are local.
    EXPECT_TRUE(IoCancelIrp(held.irp));
    EXPECT_EQ(held.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(bus->BulkReadsOf(nullptr).count, 0u);  // no such device
}

TEST_F(BusTest, AnUntracedDeviceLeavesNoEntries)
{
    usbbus::PlugOptions plug;
    plug.trace = false;
    Plug("", {}, plug);
    Configure();
    EXPECT_TRUE(bus->Trace().empty());
}

TEST(UsbTraceText, HexAndStatusNames)
{
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(usbbus::Hex(bytes), "00 0F A5 FF");
    EXPECT_EQ(usbbus::Hex({}), "");
    EXPECT_EQ(usbbus::UsbdStatusName(usbbus::kUsbdStall), "STALL_PID");
    EXPECT_EQ(usbbus::UsbdStatusName(usbbus::kUsbdErrorShortTransfer), "ERROR_SHORT_TRANSFER");
    // A status without a name is shown as its hex value, so that it is not lost from a trace.
    EXPECT_EQ(usbbus::UsbdStatusName(0xC0FFEE00), "0xC0FFEE00");
}

struct StatusMapCase {
    usbbus::UsbdStatus usbd;
    NTSTATUS nt;
};

class UsbdStatusMap : public ::testing::TestWithParam<StatusMapCase> {};

TEST_P(UsbdStatusMap, MapsAsTheBusReportsIt) { EXPECT_EQ(usbbus::NtStatusFromUsbd(GetParam().usbd), GetParam().nt); }

// Stall, CRC error, overrun and short transfer share one NT status. A driver that must tell them
// apart has to read the status in the URB.
INSTANTIATE_TEST_SUITE_P(
    Bus, UsbdStatusMap,
    ::testing::Values(StatusMapCase{usbbus::kUsbdSuccess, STATUS_SUCCESS},
                      StatusMapCase{usbbus::kUsbdCanceled, STATUS_CANCELLED},
                      StatusMapCase{usbbus::kUsbdDeviceGone, STATUS_DEVICE_NOT_CONNECTED},
                      StatusMapCase{usbbus::kUsbdStall, STATUS_UNSUCCESSFUL},
                      StatusMapCase{usbbus::kUsbdCrc, STATUS_UNSUCCESSFUL},
                      StatusMapCase{usbbus::kUsbdDataOverrun, STATUS_UNSUCCESSFUL},
                      StatusMapCase{usbbus::kUsbdErrorShortTransfer, STATUS_UNSUCCESSFUL},
                      StatusMapCase{static_cast<usbbus::UsbdStatus>(USBD_STATUS_INVALID_PARAMETER), STATUS_INVALID_PARAMETER},
                      StatusMapCase{static_cast<usbbus::UsbdStatus>(USBD_STATUS_TIMEOUT), STATUS_IO_TIMEOUT},
                      StatusMapCase{static_cast<usbbus::UsbdStatus>(USBD_STATUS_INSUFFICIENT_RESOURCES),
                                    STATUS_INSUFFICIENT_RESOURCES}));

// ---------------------------------------------------------------------------------------------
// The USBD library

class UsbdLibrary : public ::testing::Test {
protected:
    // Points into the vector, so it holds as long as the vector is not resized.
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()); }

    ntos::Machine machine;
    // Laid out as 9 bytes of configuration, then 9 + 14 for interface 0, 9 + 21 for its alternate
    // setting and 9 + 7 for interface 1, 78 in all. The offsets in the tests below follow from
    // this.
    std::vector<uint8_t> bytes = usbbus::MakeConfigurationDescriptor({
        {.number = 0, .interfaceClass = 0xFF, .endpoints = {{0x82}, {0x01}}},
        {.number = 0, .alternateSetting = 1, .interfaceClass = 0xFF, .endpoints = {{0x82}, {0x01}, {0x83, 0x03}}},
        {.number = 1, .interfaceClass = 0x0B, .endpoints = {{0x84}}},
    });
};

TEST_F(UsbdLibrary, ParseFindsTheFirstMatchingInterface)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Descriptor();
    // After the start position come the number, alternate setting, class, subclass and protocol,
    // with -1 for any value. The number 0 fits two descriptors, and the earlier one is returned.
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bAlternateSetting, 0);
    EXPECT_EQ(first->bNumEndpoints, 2);
    PUSB_INTERFACE_DESCRIPTOR alternate = USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 1, -1, -1, -1);
    ASSERT_NE(alternate, nullptr);
    EXPECT_EQ(alternate->bNumEndpoints, 3);
    PUSB_INTERFACE_DESCRIPTOR byClass = USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, 0x0B, -1, -1);
    ASSERT_NE(byClass, nullptr);
    EXPECT_EQ(byClass->bInterfaceNumber, 1);
    // From a start position past the first interface, the next one of number 0 is the alternate.
    PUSB_INTERFACE_DESCRIPTOR next =
        USBD_ParseConfigurationDescriptorEx(configuration, reinterpret_cast<UCHAR*>(first) + first->bLength, 0, -1, -1, -1, -1);
    EXPECT_EQ(next, alternate);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 2, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdLibrary, ParseStaysInsideTheTotalLengthAndStopsOnBrokenLengths)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Descriptor();
    // Interface 1 lies past a wTotalLength that ends before it.
    configuration->wTotalLength = 9 + 9 + 14 + 9 + 21;
    // The shortened total is 62, exactly where interface 1 begins. Its bytes are still in memory,
    // so a search that ignored the total would find it.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, -1, -1, -1, -1), nullptr);
    // A descriptor of length 0 would never advance.
    std::vector<uint8_t> broken = {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto* brokenConfiguration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(broken.data());
    // The search has to give up at offset 9, where the zero length stands; adding it would lead
    // back to the same place for ever.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(brokenConfiguration, brokenConfiguration, 0, -1, -1, -1, -1), nullptr);
    // One that claims more than remains.
    std::vector<uint8_t> overlong = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 40, 4, 0, 0, 2, 0xFF, 0, 0, 0};
    auto* overlongConfiguration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(overlong.data());
    // At offset 9 a descriptor claims 40 bytes where 18 - 9 = 9 are left. Its type and number
    // would fit, so the length has to be checked before the match.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(overlongConfiguration, overlongConfiguration, 0, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdLibrary, CreateSizesOneRecordPerInterfaceFromPool)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Descriptor();
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, 0, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    // One block holds the request and both interface records, so a single ExFreePool releases
    // everything.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kUsbdTag), 1u);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The fixed part before the first record is 40 bytes, a record with two pipes 72 and one with
    // a single pipe 48, together 160.
    EXPECT_EQ(urb->UrbHeader.Length, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(2) +
                                         GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    // The first record is the one built into the request structure; the second follows it
    // directly, 72 bytes on. The list entries are pointers into the block and end with it.
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface), reinterpret_cast<UCHAR*>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->Length, GET_USBD_INTERFACE_SIZE(1));
    ExFreePool(urb);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kUsbdTag), 0u);
}

TEST_F(UsbdLibrary, CreateGivesNoneOnAFaultAnEmptyListOrAnEmptyPool)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Descriptor();
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    ntos::ArmFault({.point = ntos::FaultPoint::UsbdCreateConfigurationRequest});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list), nullptr);
    // The tag limits the fault to the library's own allocations.
    ntos::ArmFault({.point = ntos::FaultPoint::PoolAllocation, .tag = kUsbdTag});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list), nullptr);
    // Starting at the terminator makes a list without interfaces, for which no request is built.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, &list[1]), nullptr);
    // None of the three refusals may leave a block behind.
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kUsbdTag), 0u);
}

TEST(UsbDescriptors, LayoutsAreTheWireLayouts)
{
    const std::vector<uint8_t> device = usbbus::MakeDeviceDescriptor(0x1209, 0x0001);
    // The structure is packed to match the wire, which is what permits the casts between bytes and
    // structures here.
    ASSERT_EQ(device.size(), sizeof(USB_DEVICE_DESCRIPTOR));
    const auto* parsed = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device.data());
    EXPECT_EQ(parsed->idVendor, 0x1209);
    EXPECT_EQ(parsed->idProduct, 0x0001);
    EXPECT_EQ(parsed->bNumConfigurations, 1);
    const std::vector<uint8_t> configuration = ScriptedDevice::TerminalConfigurationDescriptor();
    const auto* header = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(configuration.data());
    EXPECT_EQ(header->wTotalLength, 32);
    EXPECT_EQ(configuration.size(), 32u);
    EXPECT_EQ(header->bNumInterfaces, 1);
    // The endpoints follow 9 bytes of configuration and 9 of interface, at 18, and the second
    // comes 7 bytes later, at 25.
    const auto* in = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(configuration.data() + 18);
    const auto* out = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(configuration.data() + 25);
    EXPECT_EQ(in->bEndpointAddress, 0x82);
    EXPECT_EQ(out->bEndpointAddress, 0x01);
    EXPECT_EQ(in->wMaxPacketSize, 64);
    // An even offset, but inside a 7-byte structure that starts anywhere in the descriptor, so
    // packing is still required.
    EXPECT_EQ(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize), 4u);
    EXPECT_EQ(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), 2u);
    // The request blocks of a driver built for the 64-bit platform: the host controller's area is
    // eight pointers, the header 24 bytes.
    EXPECT_EQ(sizeof(struct _URB_HEADER), 24u);
    // From here the 8-byte handle ends at 32, the 4-byte flags at 36, and the length, buffer and
    // MDL pointer bring UrbLink to 56. The eight pointers of hca then run from 64 to 128, the end
    // of the structure.
    EXPECT_EQ(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle), 24u);
    EXPECT_EQ(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength), 36u);
    EXPECT_EQ(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink), 56u);
    EXPECT_EQ(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, hca), 64u);
    EXPECT_EQ(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), 128u);
    // The host controller's area ends at 128 and a reserved two-byte field comes before Index.
    EXPECT_EQ(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index), 130u);
    EXPECT_EQ(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId), 132u);
    EXPECT_EQ(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 136u);
    // The 24-byte header and two pointers, for the descriptor and the configuration handle.
    EXPECT_EQ(offsetof(struct _URB_SELECT_CONFIGURATION, Interface), 40u);
    EXPECT_EQ(offsetof(USBD_INTERFACE_INFORMATION, Pipes), 24u);
    EXPECT_EQ(sizeof(USBD_PIPE_INFORMATION), 24u);
    // Device type 0x22 in the upper word, function 0, and transfer method 3 in the lowest two
    // bits, which means that the I/O manager passes pointers through without buffering.
    EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x220003u);
    EXPECT_EQ(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 9);
    EXPECT_EQ(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0x0B);
}

}  // namespace
