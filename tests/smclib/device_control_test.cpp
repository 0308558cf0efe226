// SmartcardDeviceControl as a reader driver uses it: requests built by the I/O manager reach
// the library through the reader's dispatch routine; fake callbacks in the reader's slots
// record what the library filled in before calling them. Every length and state is checked
// before a callback runs; the callback's status completes the request unless it is pending.
#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "smclib_support.h"

namespace {

using namespace smclib_test;

// Snapshot that Fake takes on entry, before the test's behaviour runs, so later changes to the
// extension do not show in it. The pointers are kept to be compared; the request bytes are copied
// because a buffered request shares its block with the reply.
struct SlotCall {
    ULONG major = 0;
    ULONG minor = 0;
    PUCHAR requestBuffer = nullptr;
    ULONG requestLength = 0;
    PUCHAR replyBuffer = nullptr;
    ULONG replyLength = 0;
    PIRP currentIrp = nullptr;
    PIRP notificationIrp = nullptr;
    PTS_DATA pts{};
    Bytes request;  // the request's bytes as the callback found them
};

// While a request is pending, status and information are still zero, and zero reads as
// STATUS_SUCCESS. Tests of waiting requests therefore look at returned first and read the final
// status from the Sent record.
struct Result {
    NTSTATUS returned;
    NTSTATUS status;
    ULONG_PTR information;
    Bytes output;
};

class DeviceControlTest;
// Dispatch and the slot callbacks are plain function pointers without a context argument, so these
// two globals lead them back to the running fixture and its extension. SetUp sets both.
DeviceControlTest* g_test = nullptr;
PSMARTCARD_EXTENSION g_extension = nullptr;

// Ignores the device argument and hands on the library's return value unchanged, so what Send gets
// from IoCallDriver is SmartcardDeviceControl's own result.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) { return SmartcardDeviceControl(g_extension, irp); }

NTSTATUS NTAPI InitializeTestDriver(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    return STATUS_SUCCESS;
}

// Fixture that puts a driver and a device in front of the library. Send issues a request, Dispatch
// passes it to the library, Fake records the callback and runs the test's behaviour, and Sent
// keeps what came back to the sender.
class DeviceControlTest : public LibraryTest {
protected:
    explicit DeviceControlTest(ntos::MachineOptions options = {}) : LibraryTest(options) {}
    void SetUp() override
    {
        // The base goes first because the lines below write into extension_ and its OsData.
        LibraryTest::SetUp();
        g_test = this;
        g_extension = extension_;
        NTSTATUS status;
        driver_ = ntos::CreateDriver(u"\\Driver\\SmclibTest", InitializeTestDriver, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &device_), STATUS_SUCCESS);
        // The device is created after the base set-up, so the link from the extension to it has to
        // be made here by hand.
        extension_->OsData->DeviceObject = device_;
        Install<RDF_CARD_POWER>();
        Install<RDF_TRANSMIT>();
        Install<RDF_CARD_TRACKING>();
        Install<RDF_SET_PROTOCOL>();
        Install<RDF_IOCTL_VENDOR>();
        // sizeof counts the terminating NUL, so the length is 18 for 17 letters. The VendorName
        // attribute case expects the closing 00, and AttributeShortOutput offers 17 bytes to be
        // one short.
        const char vendor[] = "Vorn Technologies";
        memcpy(extension_->VendorAttr.VendorName.Buffer, vendor, sizeof vendor);
        extension_->VendorAttr.VendorName.Length = sizeof vendor;
        const char type[] = "Tallix USB Device";
        memcpy(extension_->VendorAttr.IfdType.Buffer, type, sizeof type);
        extension_->VendorAttr.IfdType.Length = sizeof type;
        // Shows up twice in the attribute table: alone as the device unit, and as the low word of
        // the channel id, 03 00 20 00.
        extension_->VendorAttr.UnitNo = 3;
        // Version 2.7 build 1 reads back as 0x02070001: major in the top byte, minor in the next,
        // build in the low word. In memory order that is 01 00 07 02.
        extension_->VendorAttr.IfdVersion.VersionMajor = 2;
        extension_->VendorAttr.IfdVersion.VersionMinor = 7;
        extension_->VendorAttr.IfdVersion.BuildNumber = 1;
        // Starting point for each test: a card is in the reader but has not been reset. Tests that
        // need another state overwrite it, directly or through Negotiated.
        extension_->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the device before the driver that owns it, and the base last,
        // since it still works on the extension.
        IoDeleteDevice(device_);
        ntos::DeleteDriver(driver_);
        g_test = nullptr;
        LibraryTest::TearDown();
    }

    // A callback receives nothing but the extension, which does not say which slot it was called
    // through. Making the slot a template argument gives each one its own function and its own
    // address.
    template <int Slot>
    static NTSTATUS NTAPI Fake(PSMARTCARD_EXTENSION extension)
    {
        SlotCall call;
        call.major = extension->MajorIoControlCode;
        call.minor = extension->MinorIoControlCode;
        call.requestBuffer = extension->IoRequest.RequestBuffer;
        call.requestLength = extension->IoRequest.RequestBufferLength;
        call.replyBuffer = extension->IoRequest.ReplyBuffer;
        call.replyLength = extension->IoRequest.ReplyBufferLength;
        call.currentIrp = extension->OsData->CurrentIrp;
        call.notificationIrp = extension->OsData->NotificationIrp;
        call.pts = extension->CardCapabilities.PtsData;
        // Copied now, since a behaviour that writes ReplyBuffer overwrites these same bytes.
        // Without a request buffer the copy stays empty.
        if (call.requestBuffer != nullptr) call.request.assign(call.requestBuffer, call.requestBuffer + call.requestLength);
        // Recorded before the behaviour runs, so the entry exists and shows the library's values
        // even if the behaviour fails or alters the extension.
        g_test->calls_[Slot].push_back(call);
        // An empty std::function tests false, so a slot without a behaviour simply succeeds and
        // leaves Information as it found it.
        if (g_test->behaviour_[Slot]) return g_test->behaviour_[Slot](extension);
        return STATUS_SUCCESS;
    }
    template <int Slot>
    void Install()
    {
        extension_->ReaderFunction[Slot] = &Fake<Slot>;
    }
    // Sums over the whole slot array, so a result of zero proves that none of the installed
    // callbacks ran, not just the one a request would normally reach.
    size_t CallbackCalls() const
    {
        size_t total = 0;
        for (const auto& calls : calls_) total += calls.size();
        return total;
    }

    // What the I/O manager reports back to a request's sender.
    struct Sent {
        // The I/O manager holds the addresses of event, iosb and output until the request
        // completes, which may be long after Send has returned. The record must therefore stay
        // where it is for that long.
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        Bytes output;
        PIRP irp = nullptr;
        bool failedAtOnce = false;  // reported by the call's return value alone
        ULONG_PTR completedInformation = 0;  // what the request was completed with, whatever its status
    };

    static NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        // Runs while the IRP still exists and saves Information, which the sender's status block
        // does not receive for a request that fails at once. Returning STATUS_SUCCESS lets
        // completion carry on; STATUS_MORE_PROCESSING_REQUIRED would stop it.
        static_cast<Sent*>(context)->completedInformation = irp->IoStatus.Information;
        return STATUS_SUCCESS;
    }

    // Sends a request and, unless it stays pending, returns how it completed.
    Result Send(ULONG code, const Bytes& input, ULONG outputLength)
    {
        // Each record is allocated separately: when the vector grows it moves the pointers, while
        // the event and status block that earlier waiting requests refer to stay put.
        sent_.push_back(std::make_unique<Sent>());
        Sent& sent = *sent_.back();
        // The 0xEE fill makes bytes that nobody wrote recognisable. With outputLength 0 the vector
        // is empty and a null pointer is passed below.
        sent.output.assign(outputLength, 0xEE);
        KeInitializeEvent(&sent.event, NotificationEvent, FALSE);
        // FALSE asks for an ordinary device control request, IRP_MJ_DEVICE_CONTROL, the one major
        // function the test driver handles. The const_cast is there because the parameter is not
        // const.
        sent.irp = IoBuildDeviceIoControlRequest(code, device_, const_cast<UCHAR*>(input.data()),
                                                 static_cast<ULONG>(input.size()),
                                                 outputLength ? sent.output.data() : nullptr, outputLength, FALSE,
                                                 &sent.event, &sent.iosb);
        EXPECT_NE(sent.irp, nullptr);
        // Kept for tests that cancel or compare a waiting request. The I/O manager frees the IRP
        // on completion, so it may be used as an IRP only while the request is pending.
        pendingIrp_ = sent.irp;
        // The three TRUE values ask for the routine on success, on error and on cancellation, so
        // completedInformation is filled in whichever way the request ends.
        IoSetCompletionRoutine(sent.irp, RecordCompletion, &sent, TRUE, TRUE, TRUE);
        Result result{};
        result.returned = IoCallDriver(device_, sent.irp);
        // NT_ERROR covers error codes alone. A success or a warning takes the next branch, where
        // the platform has signalled the event and written the status block.
        if (result.returned != STATUS_PENDING && NT_ERROR(result.returned)) {
            // Failed without having been pending: the platform leaves event and status block alone.
            EXPECT_EQ(KeReadStateEvent(&sent.event), 0);
            EXPECT_EQ(sent.iosb.Status, STATUS_SUCCESS);
            // The event stays unsignalled for such a request, so without this flag Completed would
            // take it for one that is still waiting.
            sent.failedAtOnce = true;
            result.status = result.returned;
            // The status block was left alone, so the count comes from the completion routine.
            // This is how tests can check Information on failed requests.
            result.information = sent.completedInformation;
        } else if (result.returned != STATUS_PENDING) {
            // Completed without waiting: event and status block must be set by now, and the status
            // returned by the call must match the one in the block.
            EXPECT_EQ(KeReadStateEvent(&sent.event), 1);
            result.status = sent.iosb.Status;
            result.information = sent.iosb.Information;
            EXPECT_EQ(result.returned, result.status);
        }
        // A copy taken now. For a pending request it still holds the fill, and a later completion
        // reaches the Sent record, not this Result.
        result.output = sent.output;
        return result;
    }
    const Sent& Last() const { return *sent_.back(); }
    // Sends the value as four bytes in memory order, the input form used for a power action, a
    // protocol mask or an attribute tag.
    Result SendUlong(ULONG code, ULONG value, ULONG outputLength)
    {
        Bytes input(4);
        memcpy(input.data(), &value, 4);
        return Send(code, input, outputLength);
    }
    // Requests are numbered in the order they were sent, from 0. The event is read without
    // waiting, so this tells whether the request is complete at this moment.
    bool Completed(size_t index)
    {
        return sent_.at(index)->failedAtOnce || KeReadStateEvent(&sent_.at(index)->event) != 0;
    }
    bool Completed() { return Completed(sent_.size() - 1); }

    // A card that has been reset and negotiated.
    void Negotiated(ULONG protocol)
    {
        // The T=1 ATR carries 20 as its information field size, 32 bytes, and 45 for the waiting
        // times; 55 is the check byte, the XOR of 80 81 31 20 45. The T=0 ATR has two historical
        // bytes and needs no check byte.
        const char* atr = protocol == SCARD_PROTOCOL_T1 ? "3B 80 81 31 20 45 55" : "3B 02 14 50";
        ASSERT_EQ(LoadAtr(Hex(atr)), STATUS_SUCCESS);
        // State and protocol are written straight into the extension instead of being requested,
        // so no callback is recorded and tests can still expect a count of zero.
        extension_->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        extension_->CardCapabilities.Protocol.Selected = protocol;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::array<std::vector<SlotCall>, RDF_MAX_SLOTS> calls_;
    // Indexed by slot like calls_. Tests store lambdas that capture locals by reference, so the
    // request that triggers one has to be sent while those locals live.
    std::array<std::function<NTSTATUS(PSMARTCARD_EXTENSION)>, RDF_MAX_SLOTS> behaviour_;
    // Nothing is removed during a test, so indexes stay valid and a late completion still finds
    // its event and status block.
    std::vector<std::unique_ptr<Sent>> sent_;
    PIRP pendingIrp_ = nullptr;
};

// Builds a transmit request: protocol, header length, then the command at offset pci. The resize
// pads with zeros, so pci 12 puts four zero bytes behind the 8-byte header. A pci below 8 would
// cut the header itself, and the table builds that case with Ulongs instead.
Bytes Transmit(ULONG protocol, ULONG pci, const char* command)
{
    Bytes input(8);
    memcpy(input.data(), &protocol, 4);
    memcpy(input.data() + 4, &pci, 4);
    input.resize(pci, 0);
    Bytes bytes = Hex(command);
    input.insert(input.end(), bytes.begin(), bytes.end());
    return input;
}

// A header whose cbPciLength says `pci`, the command right behind its 8 bytes.
Bytes Header(ULONG protocol, ULONG pci, const char* command)
{
    // Unlike Transmit, adds no padding, so the stated length can disagree with the real one. With
    // pci 64 and eight command bytes the input is 16 bytes long and the header points far beyond
    // its end.
    Bytes input(8);
    memcpy(input.data(), &protocol, 4);
    memcpy(input.data() + 4, &pci, 4);
    Bytes bytes = Hex(command);
    input.insert(input.end(), bytes.begin(), bytes.end());
    return input;
}

Bytes Ulong(ULONG value)
{
    Bytes bytes(4);
    memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Two values back to back, used both as a bare transmit header (protocol, length) and as an
// attribute tag followed by its new value.
Bytes Ulongs(ULONG first, ULONG second)
{
    Bytes bytes = Ulong(first);
    Bytes more = Ulong(second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// ---------------------------------------------------------------------------------------------
struct Refusal {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // The state and the selected protocol are forced into the extension before the request is
    // sent, which reaches each combination without a power or protocol request.
    ULONG state;
    ULONG selected;
    ULONG code;
    Bytes input;
    ULONG output;
    NTSTATUS status;
};

// Many rows sit just outside a limit. A T=0 reply needs 8 header bytes and 2 status bytes, so 9 is
// too small; a command needs 4 bytes, so 3 are refused; a header length of 4 is below the header's
// own 8, and 64 is beyond the 16 bytes sent. Other rows vary the state alone: Swallow is
// unsupported with a card present, but without one it reports the missing medium.
const Refusal kRefusals[] = {
    {"PowerNoAction", SCARD_PRESENT, 0, IOCTL_SMARTCARD_POWER, {}, 64, STATUS_INVALID_PARAMETER},
    {"PowerUnknownAction", SCARD_PRESENT, 0, IOCTL_SMARTCARD_POWER, Ulong(3), 64, STATUS_INVALID_DEVICE_REQUEST},
    {"PowerNoCard", SCARD_ABSENT, 0, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, STATUS_NO_MEDIA},
    {"PowerStateUnknown", SCARD_UNKNOWN, 0, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, STATUS_NO_MEDIA},
    {"ProtocolShortInput", SCARD_NEGOTIABLE, 0, IOCTL_SMARTCARD_SET_PROTOCOL, {1, 0}, 4, STATUS_INVALID_PARAMETER},
    {"ProtocolShortOutput", SCARD_NEGOTIABLE, 0, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 3, STATUS_BUFFER_TOO_SMALL},
    {"ProtocolNoCard", SCARD_ABSENT, 0, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 4, STATUS_NO_MEDIA},
    {"ProtocolBeforeReset", SCARD_PRESENT, 0, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 4, STATUS_INVALID_DEVICE_STATE},
    {"TransmitNoCard", SCARD_ABSENT, 1, IOCTL_SMARTCARD_TRANSMIT, Transmit(1, 8, "00 A4 00 00"), 64, STATUS_NO_MEDIA},
    {"TransmitNoProtocol", SCARD_NEGOTIABLE, 0, IOCTL_SMARTCARD_TRANSMIT, Transmit(1, 8, "00 A4 00 00"), 64,
     STATUS_INVALID_DEVICE_STATE},
    {"TransmitShortHeader", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, {1, 0, 0, 0, 8, 0}, 64, STATUS_INVALID_PARAMETER},
    {"TransmitPciTooSmall", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, Ulongs(1, 4), 64, STATUS_INVALID_PARAMETER},
    {"TransmitPciTooLarge", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, Header(1, 64, "00 A4 00 00 00 00 00 00"), 64,
     STATUS_INVALID_PARAMETER},
    {"TransmitWrongProtocol", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 8, "00 A4 00 00"), 64,
     STATUS_INVALID_DEVICE_REQUEST},
    {"TransmitShortCommand", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, Transmit(1, 8, "00 A4 00"), 64,
     STATUS_INVALID_PARAMETER},
    {"TransmitShortReply", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_TRANSMIT, Transmit(1, 8, "00 A4 00 00"), 9,
     STATUS_BUFFER_TOO_SMALL},
    {"StateShortOutput", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_STATE, {}, 3, STATUS_BUFFER_TOO_SMALL},
    {"AttributeNoTag", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, {1, 1, 0}, 64, STATUS_INVALID_PARAMETER},
    {"AttributeShortOutput", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 17,
     STATUS_BUFFER_TOO_SMALL},
    {"AttributeShortUlong", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_MAX_IFSD), 3,
     STATUS_BUFFER_TOO_SMALL},
    {"AttributeUnknown", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(0x7FFF0099), 64, STATUS_NOT_SUPPORTED},
    {"AttributeNoSerial", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_IFD_SERIAL_NO), 64,
     STATUS_NOT_SUPPORTED},
    {"AttributeAtrNoCard", SCARD_ABSENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 64,
     STATUS_NO_MEDIA},
    {"AttributeAtrNotPowered", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 64,
     STATUS_INVALID_DEVICE_STATE},
    {"AttributeFBeforeProtocol", SCARD_NEGOTIABLE, 0, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_CURRENT_F), 4,
     STATUS_INVALID_DEVICE_STATE},
    {"AttributeIfscOnT0", SCARD_SPECIFIC, 1, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_CURRENT_IFSC), 4,
     STATUS_INVALID_DEVICE_STATE},
    {"SetAttributeNoTag", SCARD_PRESENT, 0, IOCTL_SMARTCARD_SET_ATTRIBUTE, {}, 0, STATUS_INVALID_PARAMETER},
    {"SetAttributeUnknown", SCARD_PRESENT, 0, IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 0,
     STATUS_NOT_SUPPORTED},
    {"LastErrorShortOutput", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 0, STATUS_BUFFER_TOO_SMALL},
    {"Eject", SCARD_PRESENT, 0, IOCTL_SMARTCARD_EJECT, {}, 0, STATUS_NOT_SUPPORTED},
    {"Swallow", SCARD_PRESENT, 0, IOCTL_SMARTCARD_SWALLOW, {}, 0, STATUS_NOT_SUPPORTED},
    {"Confiscate", SCARD_PRESENT, 0, IOCTL_SMARTCARD_CONFISCATE, {}, 0, STATUS_NOT_SUPPORTED},
    {"SwallowNoCard", SCARD_ABSENT, 0, IOCTL_SMARTCARD_SWALLOW, {}, 0, STATUS_NO_MEDIA},
    {"PerformanceCounters", SCARD_PRESENT, 0, IOCTL_SMARTCARD_GET_PERF_CNTR, {}, 64, STATUS_NOT_SUPPORTED},
};

class Refusals : public DeviceControlTest, public testing::WithParamInterface<Refusal> {};

// Checks that a refusal has no side effects: nothing reported as transferred, no callback run, and
// CurrentIrp empty again so that the next request is not held up.
TEST_P(Refusals, BeforeAnyCallback)
{
    const Refusal& c = GetParam();
    extension_->ReaderCapabilities.CurrentState = c.state;
    extension_->CardCapabilities.Protocol.Selected = c.selected;
    Result result = Send(c.code, c.input, c.output);
    EXPECT_EQ(result.status, c.status) << NtStatusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(CallbackCalls(), 0u);
    EXPECT_EQ(extension_->OsData->CurrentIrp, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Requests, Refusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
TEST_F(DeviceControlTest, ColdResetHandsTheAtrBack)
{
    // Acts as the reader: puts the 13 ATR bytes into the reply, reports their number through
    // Information, and loads the same ATR into the library. The lambda's result becomes the status
    // of the request.
    behaviour_[RDF_CARD_POWER] = [this](PSMARTCARD_EXTENSION extension) {
        const Bytes atr = Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11");
        memcpy(extension->IoRequest.ReplyBuffer, atr.data(), atr.size());
        *extension->IoRequest.Information = atr.size();
        return LoadAtr(atr);
    };
    Result result = SendUlong(IOCTL_SMARTCARD_POWER, SCARD_COLD_RESET, 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(calls_[RDF_CARD_POWER].size(), 1u);
    const SlotCall& call = calls_[RDF_CARD_POWER][0];
    EXPECT_EQ(call.major, IOCTL_SMARTCARD_POWER);
    EXPECT_EQ(call.minor, static_cast<ULONG>(SCARD_COLD_RESET));
    EXPECT_EQ(call.replyLength, 64u);
    EXPECT_EQ(call.requestLength, 4u);
    EXPECT_EQ(call.requestBuffer, call.replyBuffer);  // buffered: one block both ways
    // The request is published in CurrentIrp while the callback runs, which is where a callback
    // that wants to keep it finds it.
    EXPECT_NE(call.currentIrp, nullptr);
    EXPECT_EQ(result.information, 13u);
    EXPECT_EQ(ToHex(result.output.data(), 13), "3B 98 13 40 0A A5 03 01 01 01 AD 13 11");
    // The test's callback does not set the state itself; with the ATR loaded, the card has moved
    // from present to negotiable.
    EXPECT_EQ(extension_->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_NEGOTIABLE));
}

TEST_F(DeviceControlTest, CallbackStatusCompletesTheRequest)
{
    behaviour_[RDF_CARD_POWER] = [](PSMARTCARD_EXTENSION) { return STATUS_UNRECOGNIZED_MEDIA; };
    // The second round also shows that a failed callback does not block the library: the next
    // request reaches the slot again. back() picks that round's call.
    for (ULONG action : {SCARD_POWER_DOWN, SCARD_WARM_RESET}) {
        Result result = SendUlong(IOCTL_SMARTCARD_POWER, action, 0);
        EXPECT_EQ(result.status, STATUS_UNRECOGNIZED_MEDIA);
        EXPECT_EQ(calls_[RDF_CARD_POWER].back().minor, action);
    }
}

TEST_F(DeviceControlTest, SetProtocolPassesTheMaskAndRenewsTheTimes)
{
    ASSERT_EQ(LoadAtr(Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")), STATUS_SUCCESS);
    const ULONG etuBefore = extension_->CardCapabilities.etu;
    // Applies the parameters the library prepared in PtsData, as a reader does after a successful
    // exchange with the card, and replies with the protocol chosen. It leaves etu alone, so a new
    // value afterwards is the library's work.
    behaviour_[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION extension) {
        extension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        extension->CardCapabilities.Fl = extension->CardCapabilities.PtsData.Fl;
        extension->CardCapabilities.Dl = extension->CardCapabilities.PtsData.Dl;
        extension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        const ULONG selected = SCARD_PROTOCOL_T0;
        memcpy(extension->IoRequest.ReplyBuffer, &selected, 4);
        *extension->IoRequest.Information = 4;
        return STATUS_SUCCESS;
    };
    Result result = SendUlong(IOCTL_SMARTCARD_SET_PROTOCOL, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 4);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // T0 is 1 and T1 is 2, so the callback sees both offered as mask 3 and makes the choice
    // itself.
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].minor, 3u);
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].pts.Type, PTS_TYPE_OPTIMAL);
    // Comes from the ATR's 13: the low digit 3 is the index for D 4.
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].pts.Dl, 3);
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(ToHex(result.output), "01 00 00 00");
    // D 4 in force now: a quarter of the etu.
    EXPECT_EQ(extension_->CardCapabilities.etu, (etuBefore + 3) / 4);
}

TEST_F(DeviceControlTest, DefaultProtocolBitAsksForTheDefaultSpeed)
{
    ASSERT_EQ(LoadAtr(Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")), STATUS_SUCCESS);
    // The default bit is a modifier, not a protocol. It has to be gone from the minor code,
    // leaving T0, and show up as PTS_TYPE_DEFAULT with F and D at index 1, although this ATR
    // offers D 4.
    SendUlong(IOCTL_SMARTCARD_SET_PROTOCOL, SCARD_PROTOCOL_DEFAULT | SCARD_PROTOCOL_T0, 4);
    ASSERT_EQ(calls_[RDF_SET_PROTOCOL].size(), 1u);
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].minor, static_cast<ULONG>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].pts.Type, PTS_TYPE_DEFAULT);
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].pts.Fl, 1);
    EXPECT_EQ(calls_[RDF_SET_PROTOCOL][0].pts.Dl, 1);
}

TEST_F(DeviceControlTest, TransmitT0FromRequestToAnswer)
{
    Negotiated(SCARD_PROTOCOL_T0);
    std::string unit;
    behaviour_[RDF_TRANSMIT] = [&unit](PSMARTCARD_EXTENSION extension) {
        // Zero reserves no room in front, so the command starts at offset 0 of the buffer. A
        // reader with its own packet header would start higher.
        extension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT0Request(extension);
        if (!NT_SUCCESS(status)) return status;
        unit = ToHex(extension->SmartcardRequest.Buffer, extension->SmartcardRequest.BufferLength);
        // Two data bytes and the status word 90 00, matching the 02 that the command asks for.
        const Bytes answer = Hex("6F 00 90 00");
        memcpy(extension->SmartcardReply.Buffer, answer.data(), answer.size());
        extension->SmartcardReply.BufferLength = 4;
        return SmartcardT0Reply(extension);
    };
    Result result = Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(1, 8, "00 C0 00 00 02"), 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(unit, "00 C0 00 00 02");
    EXPECT_EQ(calls_[RDF_TRANSMIT][0].minor, static_cast<ULONG>(SCARD_PROTOCOL_T0));
    // The 8-byte header plus the 4 answer bytes.
    EXPECT_EQ(result.information, 12u);
    EXPECT_EQ(ToHex(result.output.data(), 12), "01 00 00 00 08 00 00 00 6F 00 90 00");
}

TEST_F(DeviceControlTest, TransmitT1KeepsTheCommandWhenTheReaderWritesTheReplyHeader)
{
    // Protocol information behind the header (cbPciLength 12); the reader writes its reply
    // header {2, 8} over the request's before the first block, as a T=1 reader does.
    extension_->ReaderCapabilities.MaxIFSD = 32;
    // MaxIFSD was lowered first. 32 is what T=1 starts from, so there is no size to announce and
    // the first block is the command itself.
    Negotiated(SCARD_PROTOCOL_T1);
    std::string block;
    behaviour_[RDF_TRANSMIT] = [&block](PSMARTCARD_EXTENSION extension) {
        const ULONG header[2] = {SCARD_PROTOCOL_T1, 8};
        // Request and reply share one block, so this changes the stored header length from 12 to
        // 8. Were the library to read it again afterwards, it would take the command from offset 8
        // and send the four padding zeros instead of 00 A4 04 00.
        memcpy(extension->IoRequest.ReplyBuffer, header, 8);
        extension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(extension);
        if (!NT_SUCCESS(status)) return status;
        block = ToHex(extension->SmartcardRequest.Buffer, extension->SmartcardRequest.BufferLength);
        // A complete T=1 block: address 00, control 00, length 02, data 90 00, and 92 as the XOR
        // of the bytes before it.
        const Bytes answer = Hex("00 00 02 90 00 92");
        memcpy(extension->SmartcardReply.Buffer, answer.data(), answer.size());
        extension->SmartcardReply.BufferLength = 6;
        return SmartcardT1Reply(extension);
    };
    Result result = Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 12, "00 A4 04 00"), 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // Length 04 and the command taken from offset 12, closed by the checksum: 04 ^ 00 ^ A4 ^ 04 ^
    // 00 = A4.
    EXPECT_EQ(block, "00 00 04 00 A4 04 00 A4");
    EXPECT_EQ(ToHex(result.output.data(), 10), "02 00 00 00 08 00 00 00 90 00");
    // The 8-byte header and the two status bytes; the block's own framing is not passed on.
    EXPECT_EQ(result.information, 10u);
}

TEST_F(DeviceControlTest, BrokenOffT1ExchangeResynchronisesInTheNextRequest)
{
    extension_->ReaderCapabilities.MaxIFSD = 32;
    Negotiated(SCARD_PROTOCOL_T1);
    std::vector<std::string> firstBlocks;
    // Returns without calling SmartcardT1Reply, so the library sees the exchange end only through
    // the callback's status. One block is recorded per request.
    behaviour_[RDF_TRANSMIT] = [&firstBlocks](PSMARTCARD_EXTENSION extension) {
        extension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(extension);
        if (!NT_SUCCESS(status)) return status;
        firstBlocks.push_back(ToHex(extension->SmartcardRequest.Buffer, extension->SmartcardRequest.BufferLength));
        return STATUS_IO_DEVICE_ERROR;  // the terminal refused; the library is not asked again
    };
    EXPECT_EQ(Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 8, "00 A4 04 00"), 64).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 8, "00 A4 04 00"), 64).status, STATUS_IO_DEVICE_ERROR);
    ASSERT_EQ(firstBlocks.size(), 2u);
    // Control byte C0 is the request to resynchronise, with length 0 and checksum C0. Since the
    // first exchange was left half done, the sequence numbers can no longer be relied on, and this
    // has to come before the command.
    EXPECT_EQ(firstBlocks[1], "00 C0 00 C0");
    EXPECT_EQ(LibraryBlocks(), 4u);  // the abandoned command copy was released
}

// ---------------------------------------------------------------------------------------------
// Card tracking.
VOID NTAPI TestCancel(PDEVICE_OBJECT, PIRP irp)
{
    // The I/O manager calls this with the cancel spin lock held, and the slot is cleared under
    // that lock. The comparison keeps a different request in the slot from being wiped.
    if (g_extension->OsData->NotificationIrp == irp) g_extension->OsData->NotificationIrp = nullptr;
    // Released with the level stored in the IRP, and before completion, which must not run under
    // the lock. After IoCompleteRequest the IRP may no longer be touched.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The library has already put the request into NotificationIrp and marked it pending, so what
// remains is to make it cancellable and say that it is kept. Whoever takes it out of the slot
// later has to complete it.
NTSTATUS KeepPending(PSMARTCARD_EXTENSION extension)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(extension->OsData->NotificationIrp, TestCancel);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// Does what a reader does when the card moves. A tracking request must be waiting, since the slot
// is not checked for null. The slot and the cancel routine are cleared under one hold of the lock,
// and the IRP is completed after its release.
void CompleteTracking(PSMARTCARD_EXTENSION extension)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = extension->OsData->NotificationIrp;
    extension->OsData->NotificationIrp = nullptr;
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(DeviceControlTest, TrackingAlreadyTrueCompletesAtOnce)
{
    // A negotiated card counts as present too, so the test for presence is not limited to the
    // state SCARD_PRESENT itself.
    extension_->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    EXPECT_EQ(Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    extension_->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    EXPECT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(calls_[RDF_CARD_TRACKING].empty());
}

TEST_F(DeviceControlTest, TrackingWaitsInNotificationIrpUntilCompleted)
{
    behaviour_[RDF_CARD_TRACKING] = KeepPending;
    // SetUp left a card present, so waiting for its absence cannot be answered yet.
    Result result = Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(result.returned, STATUS_PENDING);
    // Saved here because the requests sent below overwrite pendingIrp_.
    PIRP waiting = pendingIrp_;
    ASSERT_EQ(calls_[RDF_CARD_TRACKING].size(), 1u);
    EXPECT_EQ(calls_[RDF_CARD_TRACKING][0].notificationIrp, waiting);
    EXPECT_EQ(calls_[RDF_CARD_TRACKING][0].major, IOCTL_SMARTCARD_IS_ABSENT);
    EXPECT_EQ(extension_->OsData->NotificationIrp, waiting);
    EXPECT_EQ(extension_->OsData->CurrentIrp, nullptr);  // the next request may come in
    EXPECT_FALSE(Completed());

    Result second = Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_EQ(second.status, STATUS_SUCCESS);  // the card is present: true at once

    // A state query meanwhile is served.
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(extension_->OsData->NotificationIrp, waiting);
    EXPECT_FALSE(Completed(0));
    CompleteTracking(extension_);
    EXPECT_TRUE(Completed(0));
    // Read from the Sent record: the Result from Send was copied while the request was still
    // waiting and does not change.
    EXPECT_EQ(sent_[0]->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
}

TEST_F(DeviceControlTest, SecondTrackingRequestIsBusy)
{
    behaviour_[RDF_CARD_TRACKING] = KeepPending;
    extension_->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    ASSERT_EQ(Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).returned, STATUS_PENDING);
    PIRP waiting = pendingIrp_;
    Result second = Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // There is one slot for a waiting request. The second one is turned away before the callback,
    // as the count of 1 shows, and the first keeps waiting and can still be completed normally.
    EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(extension_->OsData->NotificationIrp, waiting);
    EXPECT_EQ(calls_[RDF_CARD_TRACKING].size(), 1u);
    CompleteTracking(extension_);
    EXPECT_TRUE(Completed(0));
}

TEST_F(DeviceControlTest, CancelledTrackingRequest)
{
    behaviour_[RDF_CARD_TRACKING] = KeepPending;
    ASSERT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).returned, STATUS_PENDING);
    // TRUE means a cancel routine was found and called. It runs inside this call, so the request
    // is complete by the next line.
    EXPECT_TRUE(IoCancelIrp(pendingIrp_));
    EXPECT_TRUE(Completed());
    // The status block is filled in although this is an error, because the request had been
    // pending. Send's branch for immediate failures relies on the opposite case.
    EXPECT_EQ(Last().iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
}

// Threads that really run at once: the real clock's (the virtual clock runs one at a time).
class DeviceControlTestOnTheRealClock : public DeviceControlTest {
protected:
    DeviceControlTestOnTheRealClock() : DeviceControlTest({.clock = ntos::ClockMode::Real}) {}
};

TEST_F(DeviceControlTestOnTheRealClock, TrackingRequestCancelledOnAnotherThreadWhileTheNextOneArrives)
{
    // The reader's cancel routine clears NotificationIrp under the cancel spin lock alone, on
    // whatever thread cancels; the library's look at the slot for the next request must be
    // ordered with it. Each waiting request is completed once, and the slot is left empty.
    behaviour_[RDF_CARD_TRACKING] = KeepPending;
    // Repeated because the order of the two threads changes from round to round; a single pass
    // might meet just one of the two outcomes accepted below.
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).returned, STATUS_PENDING);
        const size_t first = sent_.size() - 1;
        PIRP waiting = pendingIrp_;
        // The IRP is captured by value, since the Send below replaces pendingIrp_ while this
        // thread runs.
        std::thread canceller([waiting] {
            ntos::Participant participant("canceller");
            EXPECT_TRUE(IoCancelIrp(waiting));
        });
        Result next = Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        // Joined before any check, because the cancellation of the first request may still be
        // under way when Send returns.
        canceller.join();
        EXPECT_TRUE(Completed(first));
        EXPECT_EQ(sent_[first]->iosb.Status, STATUS_CANCELLED);
        // The cancellation won: the slot was already empty and the new request took it. It has to
        // be cancelled here, or the next round would find the slot occupied.
        if (next.returned == STATUS_PENDING) {
            EXPECT_EQ(extension_->OsData->NotificationIrp, pendingIrp_);
            EXPECT_TRUE(IoCancelIrp(pendingIrp_));
            EXPECT_EQ(Last().iosb.Status, STATUS_CANCELLED);
        } else {
            // The new request won: it found the first one still in the slot and was refused at
            // once.
            EXPECT_EQ(next.status, STATUS_DEVICE_BUSY);
        }
        EXPECT_TRUE(Completed());
        EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
    }
}

TEST_F(DeviceControlTest, TrackingCallbackThatDoesNotKeepTheRequest)
{
    behaviour_[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION) { return STATUS_INVALID_DEVICE_STATE; };
    Result result = Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_EQ(result.returned, STATUS_PENDING);  // marked pending before the callback ran
    // The callback returned an error and kept nothing, so the library completed the request
    // itself. The return value still says pending, which is why the final status is read from the
    // status block.
    EXPECT_TRUE(Completed());
    EXPECT_EQ(Last().iosb.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
}

TEST_F(DeviceControlTest, LeftoverTrackingRequestIsCancelledAtExit)
{
    behaviour_[RDF_CARD_TRACKING] = KeepPending;
    ASSERT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).returned, STATUS_PENDING);
    // Exit must not leave the sender waiting: the library cancels the request through the cancel
    // routine that KeepPending installed.
    SmartcardExit(extension_);
    EXPECT_TRUE(Completed());
    EXPECT_EQ(Last().iosb.Status, STATUS_CANCELLED);
    // The reader's description is filled in again before the library is initialised a second time,
    // so that TearDown finds it in the state it expects.
    DescribeReader(extension_);
    ASSERT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);  // for the fixture's exit
}

// ---------------------------------------------------------------------------------------------
struct AttributeCase {
    const char* name;
    ULONG tag;
    // Expected bytes as hex text in memory order, lowest byte first. Its length also gives the
    // number of bytes the request must report.
    const char* value;
};

// Numbers read backwards: FC 0D is 0x0DFC, a clock of 3580 kHz; 80 25 is 9600 and 00 C2 01 is
// 115200 for the data rates; 74 01 is F 372. The card's field size of 32 comes from the 20 in the
// T=1 ATR. The reader's current size is 32 as well, although its maximum is FC, 252, because no
// exchange has announced a larger one.
const AttributeCase kAttributes[] = {
    {"VendorName", SCARD_ATTR_VENDOR_NAME, "56 6F 72 6E 20 54 65 63 68 6E 6F 6C 6F 67 69 65 73 00"},
    {"IfdType", SCARD_ATTR_VENDOR_IFD_TYPE, "54 61 6C 6C 69 78 20 55 53 42 20 44 65 76 69 63 65 00"},
    {"IfdVersion", SCARD_ATTR_VENDOR_IFD_VERSION, "01 00 07 02"},
    {"Channel", SCARD_ATTR_CHANNEL_ID, "03 00 20 00"},
    {"Unit", SCARD_ATTR_DEVICE_UNIT, "03 00 00 00"},
    {"Protocols", SCARD_ATTR_PROTOCOL_TYPES, "03 00 00 00"},
    {"DefaultClock", SCARD_ATTR_DEFAULT_CLK, "FC 0D 00 00"},
    {"MaxClock", SCARD_ATTR_MAX_CLK, "FC 0D 00 00"},
    {"DefaultRate", SCARD_ATTR_DEFAULT_DATA_RATE, "80 25 00 00"},
    {"MaxRate", SCARD_ATTR_MAX_DATA_RATE, "00 C2 01 00"},
    {"MaxIfsd", SCARD_ATTR_MAX_IFSD, "FC 00 00 00"},
    {"Presence", SCARD_ATTR_ICC_PRESENCE, "01"},
    {"Interface", SCARD_ATTR_ICC_INTERFACE_STATUS, "01"},
    {"Atr", SCARD_ATTR_ATR_STRING, "3B 80 81 31 20 45 55"},
    {"CurrentProtocol", SCARD_ATTR_CURRENT_PROTOCOL_TYPE, "02 00 00 00"},
    {"CurrentClock", SCARD_ATTR_CURRENT_CLK, "FC 0D 00 00"},
    {"CurrentF", SCARD_ATTR_CURRENT_F, "74 01 00 00"},
    {"CurrentD", SCARD_ATTR_CURRENT_D, "01 00 00 00"},
    {"CurrentN", SCARD_ATTR_CURRENT_N, "00 00 00 00"},
    {"CurrentIfsc", SCARD_ATTR_CURRENT_IFSC, "20 00 00 00"},
    {"CurrentIfsd", SCARD_ATTR_CURRENT_IFSD, "20 00 00 00"},
    {"CurrentEdc", SCARD_ATTR_CURRENT_EBC_ENCODING, "00 00 00 00"},
};

class Attributes : public DeviceControlTest, public testing::WithParamInterface<AttributeCase> {};

TEST_P(Attributes, ValueOfANegotiatedT1Card)
{
    Negotiated(SCARD_PROTOCOL_T1);
    const Bytes value = Hex(GetParam().value);
    Result result = SendUlong(IOCTL_SMARTCARD_GET_ATTRIBUTE, GetParam().tag, 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // An ASSERT because the comparison below reads that many bytes. The buffer offers 64
    // throughout, so a match means the library reported the real length and not the room it was
    // given.
    ASSERT_EQ(result.information, value.size());
    EXPECT_EQ(ToHex(result.output.data(), value.size()), GetParam().value);
    EXPECT_EQ(CallbackCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(GetAttribute, Attributes, testing::ValuesIn(kAttributes),
                         [](const testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceControlTest, WaitingTimesAsAttributes)
{
    Negotiated(SCARD_PROTOCOL_T1);
    Result bwt = SendUlong(IOCTL_SMARTCARD_GET_ATTRIBUTE, SCARD_ATTR_CURRENT_BWT, 4);
    ASSERT_EQ(bwt.status, STATUS_SUCCESS);
    ULONG value;
    memcpy(&value, bwt.output.data(), 4);
    EXPECT_EQ(value, extension_->CardCapabilities.T1.BWT);
    // The card's extension factor multiplies the block waiting time in the extended attribute,
    // while the current one reports the plain value.
    extension_->T1.Wtx = 2;
    Result extended = SendUlong(IOCTL_SMARTCARD_GET_ATTRIBUTE, SCARD_ATTR_EXTENDED_BWT, 4);
    memcpy(&value, extended.output.data(), 4);
    EXPECT_EQ(value, 2 * extension_->CardCapabilities.T1.BWT);
    // A long block waiting time times a large factor stops at the ceiling rather than wrap.
    extension_->CardCapabilities.T1.BWT = 51076000;  // BWI 9 at 3.58 MHz
    // 51076000 * 255 is 13024380000, about three times what 32 bits hold. Wrapped, it would read
    // 139478112, a far shorter wait than the card asked for.
    extension_->T1.Wtx = 255;
    extended = SendUlong(IOCTL_SMARTCARD_GET_ATTRIBUTE, SCARD_ATTR_EXTENDED_BWT, 4);
    memcpy(&value, extended.output.data(), 4);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(DeviceControlTest, StateAndLastError)
{
    extension_->ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
    Result state = Send(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.status, STATUS_SUCCESS);
    EXPECT_EQ(ToHex(state.output), "05 00 00 00");
    extension_->LastError = 0x1234;
    // Eight bytes are offered and four reported: the count is the size of the value, not of the
    // buffer.
    Result error = Send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 8);
    EXPECT_EQ(error.information, 4u);
    EXPECT_EQ(ToHex(error.output.data(), 4), "34 12 00 00");
}

TEST_F(DeviceControlTest, SuppressedIfsRequest)
{
    Negotiated(SCARD_PROTOCOL_T1);
    // A maximum other than 32 gives the library a size to announce. The ATR is loaded again after
    // the change, and the state is then put back to SCARD_SPECIFIC.
    extension_->ReaderCapabilities.MaxIFSD = 252;
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 31 20 45 55")), STATUS_SUCCESS);
    extension_->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    // The tag alone, without a value behind it, switches the suppression on. Further down, the
    // same tag followed by a zero switches it off.
    ASSERT_EQ(Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulong(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST), 0).status, STATUS_SUCCESS);
    std::string block;
    behaviour_[RDF_TRANSMIT] = [&block](PSMARTCARD_EXTENSION extension) {
        extension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(extension);
        block = ToHex(extension->SmartcardRequest.Buffer, extension->SmartcardRequest.BufferLength);
        // Ends the request with an error in either case, since the test needs the first block and
        // has no answer to give.
        return NT_SUCCESS(status) ? STATUS_IO_TIMEOUT : status;
    };
    Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 8, "00 A4 04 00"), 64);
    // Address 00 and control 00 mark an information block; the size announcement would have C1 in
    // second place.
    EXPECT_EQ(block.substr(0, 5), "00 00");  // the command, no S(IFS request)

    // Switched off again, the IFS request comes first.
    ASSERT_EQ(Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulongs(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, 0), 0).status,
              STATUS_SUCCESS);
    // The exchange above was broken off, which would otherwise make a resynchronisation the next
    // block. Loading the ATR starts the protocol afresh.
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 31 20 45 55")), STATUS_SUCCESS);
    Send(IOCTL_SMARTCARD_TRANSMIT, Transmit(2, 8, "00 A4 04 00"), 64);
    // C1 asks for a new field size, one byte long: FC, 252, the reader's maximum. The checksum is
    // C1 ^ 01 ^ FC = 3C.
    EXPECT_EQ(block, "00 C1 01 FC 3C");
}

// ---------------------------------------------------------------------------------------------
TEST_F(DeviceControlTest, VendorRequestReachesTheVendorCallback)
{
    // This ATR names both protocols: 80 announces T=0 and the following B1 announces T=1. That is
    // where the minor code's mask of 3 comes from.
    ASSERT_EQ(LoadAtr(Hex("3B FE 94 00 FF 80 B1 FA 45 1F 03 45 73 74 45 49 44 20 76 65 72 20 31 2E 30 43")),
              STATUS_SUCCESS);
    behaviour_[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION extension) {
        extension->IoRequest.ReplyBuffer[0] = 0x42;
        *extension->IoRequest.Information = 1;
        return STATUS_UNSUCCESSFUL;
    };
    const ULONG setPtsDl = SCARD_CTL_CODE(0x912);
    Result result = Send(setPtsDl, {3}, 4);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(calls_[RDF_IOCTL_VENDOR].size(), 1u);
    const SlotCall& call = calls_[RDF_IOCTL_VENDOR][0];
    EXPECT_EQ(call.major, setPtsDl);
    // The protocols card and reader both offer: what a renegotiation asks for.
    EXPECT_EQ(call.minor, static_cast<ULONG>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_EQ(call.requestLength, 1u);
    EXPECT_EQ(call.replyLength, 4u);
    EXPECT_EQ(call.request, Bytes{3});
    EXPECT_NE(call.currentIrp, nullptr);
    EXPECT_EQ(result.information, 1u);  // what the callback reported stands, failure or not
}

TEST_F(DeviceControlTest, VendorRequestWithoutAPoweredCardAsksForNoProtocol)
{
    ASSERT_EQ(LoadAtr(Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")), STATUS_SUCCESS);
    // Each of the two requests removes one condition: first the ATR is empty while the state still
    // says powered, then the ATR is back but the card is gone. Either is enough to make the minor
    // code 0.
    extension_->CardCapabilities.ATR.Length = 0;  // powered down since
    Send(SCARD_CTL_CODE(0x912), {3}, 4);
    extension_->CardCapabilities.ATR.Length = 13;
    extension_->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Send(SCARD_CTL_CODE(0x912), {3}, 4);
    ASSERT_EQ(calls_[RDF_IOCTL_VENDOR].size(), 2u);
    EXPECT_EQ(calls_[RDF_IOCTL_VENDOR][0].minor, 0u);
    EXPECT_EQ(calls_[RDF_IOCTL_VENDOR][1].minor, 0u);
}

TEST_F(DeviceControlTest, VendorNegotiationRenewsTheTimes)
{
    // A vendor request that selects a protocol with a new D, as the bit-rate code does.
    ASSERT_EQ(LoadAtr(Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")), STATUS_SUCCESS);
    // 372 clocks at 3580 kHz take 103.9 microseconds, rounded up to 104.
    EXPECT_EQ(extension_->CardCapabilities.etu, 104u);
    // Changes D, the protocol and the state but not etu. Index 2 stands for D 2, so the 52
    // expected below, half of 104, has to be worked out by the library after the callback returns.
    behaviour_[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION extension) {
        extension->CardCapabilities.Dl = 2;
        extension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        extension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(Send(SCARD_CTL_CODE(0x912), {2}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.etu, 52u);
}

TEST_F(DeviceControlTest, VendorCallbackMayKeepTheRequest)
{
    PIRP kept = nullptr;
    behaviour_[RDF_IOCTL_VENDOR] = [&kept](PSMARTCARD_EXTENSION extension) {
        kept = extension->OsData->CurrentIrp;
        // A callback that keeps a vendor request marks it pending itself before returning
        // STATUS_PENDING. From then on the library leaves it alone, and whoever holds it must
        // complete it exactly once.
        IoMarkIrpPending(kept);
        return STATUS_PENDING;
    };
    Result result = Send(SCARD_CTL_CODE(0x801), {}, 20);
    ASSERT_EQ(result.returned, STATUS_PENDING);
    EXPECT_FALSE(Completed());
    // The test finishes the request as the reader would later on. kept is not used after the
    // completion, which ends the IRP's life.
    kept->IoStatus.Status = STATUS_SUCCESS;
    kept->IoStatus.Information = 0;
    IoCompleteRequest(kept, IO_NO_INCREMENT);
    EXPECT_TRUE(Completed());
}

TEST_F(DeviceControlTest, UnknownCodeWithoutAVendorCallback)
{
    extension_->ReaderFunction[RDF_IOCTL_VENDOR] = nullptr;
    EXPECT_EQ(Send(SCARD_CTL_CODE(0x802), {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DeviceControlTest, RequestWhileAnotherIsInsideTheLibraryIsBusy)
{
    NTSTATUS nested = STATUS_SUCCESS;
    // Sends a second request from inside the first one's callback, while the library is still
    // occupied. The event and status block can live on the stack because the inner request is
    // refused before the lambda returns.
    behaviour_[RDF_CARD_POWER] = [this, &nested](PSMARTCARD_EXTENSION) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_GET_STATE, device_, nullptr, 0, nullptr, 0, FALSE,
                                                 &event, &iosb);
        nested = IoCallDriver(device_, irp);
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(SendUlong(IOCTL_SMARTCARD_POWER, SCARD_POWER_DOWN, 0).status, STATUS_SUCCESS);
    // The inner request offers no output, which on an idle library would give
    // STATUS_BUFFER_TOO_SMALL. Getting busy instead shows that this check comes before the lengths
    // are looked at.
    EXPECT_EQ(nested, STATUS_DEVICE_BUSY);
}

TEST_F(DeviceControlTest, LibraryNotInitialised)
{
    // After exit, even a state query, which needs no callback, is refused. The library is then
    // described and initialised again because TearDown shuts it down once more.
    SmartcardExit(extension_);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_INVALID_DEVICE_STATE);
    DescribeReader(extension_);
    ASSERT_EQ(SmartcardInitialize(extension_), STATUS_SUCCESS);
}

}  // namespace
