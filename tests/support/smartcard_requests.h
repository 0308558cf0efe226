// Standard and vendor device-control requests sent to a reader the way a request reaches it: a
// buffered request built by the I/O manager and handed to the reader's device object, where the
// driver's request gate (DrvDeviceControl) passes it to the smart card library's request
// handling, which calls the callbacks in their slots. The reader is the driver's own, added and
// started over the device (support/reader_on_usb.h), whichever driver the machine runs (the
// linked-in one or an image): the given slots keep the routines the driver's device creation put
// there, every other slot is emptied. The requests come without an open, as from a driver above,
// and no polling thread runs unless a test starts one, so a script sees no card status polls.
//
//     tallix_test::LibraryReader reader(terminal, tallix_test::LibraryReader::Slots{
//         {RDF_CARD_POWER, CardPower, "CardPower"}, {RDF_TRANSMIT, CardTransmit, "CardTransmit"},
//         {RDF_CARD_TRACKING, MyTracking}});   // a routine of the test's own, unnamed
//     tallix_test::RequestResult atr = reader.Send(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
//
// A request the library keeps pending (card tracking) comes back as a PendingRequest, to be
// waited for or cancelled while it is still pending. Power, SetProtocol, Transmit and State send
// the standard requests as an application does; CardServices() are the card services' slots as
// device creation fills them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "card/card.h"
#include "driver/driver.h"
#include "smclib.h"
#include "support/reader_on_usb.h"

namespace tallix_test {

struct RequestResult {
    NTSTATUS status = STATUS_PENDING;
    // What the driver reported. For a request that failed at once the platform tells the caller
    // nothing but the status; this is then the information the driver completed it with.
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // the reported bytes of the output, as the I/O manager copies them back
    // The whole request block (max of input and output length) as the driver left it when it
    // completed the request, also on failure, when the I/O manager copies nothing back.
    std::vector<UCHAR> block;
};

inline std::vector<UCHAR> Ulong(ULONG value)
{
    std::vector<UCHAR> bytes(sizeof(ULONG));
    std::memcpy(bytes.data(), &value, sizeof(ULONG));
    return bytes;
}

// The 32-bit value at the start of a request's output (0 when it reported fewer bytes).
inline ULONG ResultUlong(const RequestResult& result)
{
    ULONG value = 0;
    if (result.output.size() >= sizeof(value)) std::memcpy(&value, result.output.data(), sizeof(value));
    return value;
}

// The answer of a transmit request, split at its SCARD_IO_REQUEST header.
struct TransmitResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG protocol = 0;              // the header's protocol
    std::vector<UCHAR> answer;       // behind the header: data and SW1 SW2
};

// A request that was still pending when its dispatch returned. Its event and status block live
// here until it completes; Wait() on the machine's clock, Cancel() while it is still pending.
class PendingRequest {
public:
    PendingRequest() = default;
    // One still pending when the test lets go of it (a test that stopped early) is cancelled
    // and waited for, so that its completion never writes into a block already given back.
    ~PendingRequest()
    {
        if (irp_ != nullptr && !Completed()) {
            IoCancelIrp(irp_);
            Wait();
        }
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    bool Completed() { return failedAtOnce_ || KeReadStateEvent(&event_) != 0; }
    // Waits without a limit (a virtual-time deadlock is reported by the machine) or, with a
    // relative timeout in milliseconds, returns false when it ran out.
    bool Wait(LONGLONG timeoutMs = -1)
    {
        if (failedAtOnce_) return true;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -timeoutMs * 10000;
        NTSTATUS waited = KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, timeoutMs < 0 ? nullptr : &timeout);
        return waited == STATUS_SUCCESS;
    }
    BOOLEAN Cancel() { return IoCancelIrp(irp_); }
    RequestResult Result() const
    {
        RequestResult result;
        if (failedAtOnce_) {
            // Nothing is copied back, but the driver's information and block are still seen.
            result.status = returned_;
            result.information = completedInformation_;
            result.block = block_;
            return result;
        }
        result.status = iosb_.Status;
        result.information = iosb_.Information;
        result.output.assign(output_.begin(), output_.begin() + static_cast<long>(std::min<size_t>(iosb_.Information, output_.size())));
        result.block = block_;
        return result;
    }
    PIRP Irp() const { return irp_; }

private:
    friend class LibraryReader;
    KEVENT event_{};
    IO_STATUS_BLOCK iosb_{};
    std::vector<UCHAR> input_;
    std::vector<UCHAR> output_;
    std::vector<UCHAR> block_;
    size_t blockLength_ = 0;
    ULONG_PTR completedInformation_ = 0;  // the request's information when it completed
    PIRP irp_ = nullptr;
    NTSTATUS returned_ = STATUS_PENDING;
    // A request that fails without having been pending is reported by the call's return value
    // alone: the platform neither writes its status block nor sets its event.
    bool failedAtOnce_ = false;
};

// A started reader over `device` with the given slots filled (every other slot empty), whose
// device object takes device-control requests.
class LibraryReader : public ReaderOnUsb {
public:
    // A slot of the library's table that stays filled. With a name: it keeps the driver's
    // routine of that name, for which `routine` stands in the driver linked into the test
    // program. Without: it gets `routine`, a test's own.
    struct DriverSlot {
        int slot;
        PREADER_FUNCTION routine;
        const char* name = nullptr;
    };
    using Slots = std::vector<DriverSlot>;

    static Slots CardServices()
    {
        return {{RDF_CARD_POWER, CardPower, "CardPower"},
                {RDF_SET_PROTOCOL, CardSetProtocol, "CardSetProtocol"},
                {RDF_TRANSMIT, CardTransmit, "CardTransmit"},
                {RDF_CARD_TRACKING, CardTracking, "CardTracking"}};
    }

    LibraryReader(std::shared_ptr<usbbus::UsbDevice> device, const Slots& slots, Options options = Options())
        : ReaderOnUsb(std::move(device), options)
    {
        KeepOnly(slots);
    }
    LibraryReader(std::string_view script, const Slots& slots, Options options = Options())
        : ReaderOnUsb(script, options)
    {
        KeepOnly(slots);
    }

    // Sends one request and, unless it stays pending, returns its outcome. A pending request
    // fails the test here; use Submit for those.
    RequestResult Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength)
    {
        std::unique_ptr<PendingRequest> request = Submit(code, input, outputLength);
        if (!request->Completed()) {
            ADD_FAILURE() << "request 0x" << std::hex << code << " stayed pending";
            request->Cancel();
            request->Wait();
        }
        return request->Result();
    }

    RequestResult Power(ULONG action, ULONG outputLength = MAX_ATR_BUFFER)
    {
        return Send(IOCTL_SMARTCARD_POWER, Ulong(action), outputLength);
    }
    RequestResult SetProtocol(ULONG mask, ULONG outputLength = sizeof(ULONG))
    {
        return Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), outputLength);
    }
    // The command behind a header for `protocol`; the output holds a header and `answerRoom`.
    TransmitResult Transmit(ULONG protocol, const std::vector<UCHAR>& command, ULONG answerRoom = 258)
    {
        const SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
        std::vector<UCHAR> input(sizeof(header));
        std::memcpy(input.data(), &header, sizeof(header));
        input.insert(input.end(), command.begin(), command.end());
        const RequestResult result = Send(IOCTL_SMARTCARD_TRANSMIT, input, sizeof(header) + answerRoom);
        TransmitResult transmit;
        transmit.status = result.status;
        if (result.output.size() >= sizeof(header)) {
            std::memcpy(&transmit.protocol, result.output.data(), sizeof(ULONG));
            transmit.answer.assign(result.output.begin() + sizeof(header), result.output.end());
        }
        return transmit;
    }
    // CurrentState as an application reads it: under the reader's mutex, like every request.
    ULONG State() { return ResultUlong(Send(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG))); }

    // Sends one request and returns it whether or not it completed.
    std::unique_ptr<PendingRequest> Submit(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength)
    {
        auto request = std::make_unique<PendingRequest>();
        request->input_ = input;
        request->output_.assign(outputLength, 0);
        request->blockLength_ = std::max<size_t>(input.size(), outputLength);
        KeInitializeEvent(&request->event_, NotificationEvent, FALSE);
        request->irp_ = IoBuildDeviceIoControlRequest(
            code, ReaderDevice(), request->input_.empty() ? nullptr : request->input_.data(),
            static_cast<ULONG>(request->input_.size()), request->output_.empty() ? nullptr : request->output_.data(),
            outputLength, FALSE, &request->event_, &request->iosb_);
        if (request->irp_ == nullptr) {
            ADD_FAILURE() << "IoBuildDeviceIoControlRequest failed";
            request->iosb_.Status = STATUS_INSUFFICIENT_RESOURCES;
            KeSetEvent(&request->event_, 0, FALSE);
            return request;
        }
        // The originator's own completion routine, in the reader's location: it sees the block
        // before the I/O manager copies the output back and frees it.
        IoSetCompletionRoutine(request->irp_, CaptureBlock, request.get(), TRUE, TRUE, TRUE);
        NTSTATUS status = IofCallDriver(ReaderDevice(), request->irp_);
        request->returned_ = status;
        request->failedAtOnce_ = status != STATUS_PENDING && NT_ERROR(status);
        if (status != STATUS_PENDING && !request->Completed()) {
            ADD_FAILURE() << "dispatch returned " << NtStatusName(status) << " without completing the request";
        }
        return request;
    }

private:
    static NTSTATUS NTAPI CaptureBlock(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* request = static_cast<PendingRequest*>(context);
        const auto* block = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        if (block != nullptr) request->block_.assign(block, block + request->blockLength_);
        request->completedInformation_ = irp->IoStatus.Information;
        return STATUS_SUCCESS;
    }

    // Empties every slot but the given ones: a named one must hold the driver's routine of its
    // name, as the driver's device creation put it there; an unnamed one gets the test's own.
    void KeepOnly(const Slots& slots)
    {
        SMARTCARD_EXTENSION* smartcard = Smartcard();
        constexpr size_t kSlotCount = sizeof(SMARTCARD_EXTENSION::ReaderFunction) / sizeof(PREADER_FUNCTION);
        PREADER_FUNCTION kept[kSlotCount] = {};
        for (const DriverSlot& slot : slots) {
            if (slot.slot < 0 || static_cast<size_t>(slot.slot) >= kSlotCount) {
                ADD_FAILURE() << "no slot " << slot.slot;
                continue;
            }
            if (slot.name == nullptr) {
                kept[slot.slot] = slot.routine;
                continue;
            }
            const void* expected = Symbols().Routine(slot.routine, slot.name).Address();
            kept[slot.slot] = smartcard->ReaderFunction[slot.slot];
            EXPECT_NE(expected, nullptr) << "the driver has no routine " << slot.name;
            EXPECT_EQ(reinterpret_cast<const void*>(kept[slot.slot]), expected)
                << "slot " << slot.slot << " does not hold the driver's " << slot.name;
        }
        std::copy(std::begin(kept), std::end(kept), std::begin(smartcard->ReaderFunction));
    }

public:
    LibraryReader(const LibraryReader&) = delete;
    LibraryReader& operator=(const LibraryReader&) = delete;
};

}  // namespace tallix_test
