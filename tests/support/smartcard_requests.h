// Standard and vendor device-control requests sent to a reader the way an application's request
// reaches it: a buffered request built by the I/O manager, handed through the reader's device
// object to the smart card library's request handling, which calls the driver's callbacks in
// their slots.
// It stands in for the driver's request gate until that exists: the dispatch routine takes
// the reader's DeviceControlMutex around SmartcardDeviceControl and nothing else.
//
//     tallix_test::LibraryReader reader(terminal, tallix_test::LibraryReader::Callbacks{
//         {RDF_CARD_POWER, CardPower}, {RDF_TRANSMIT, CardTransmit}});
//     tallix_test::RequestResult atr = reader.Send(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
//
// A request the library keeps pending (card tracking) comes back as a PendingRequest, to be
// waited for or cancelled while it is still pending.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "smclib.h"
#include "support/reader_on_usb.h"

namespace tallix_test {

struct RequestResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // the reported bytes of the output, as the I/O manager copies them back
};

inline std::vector<UCHAR> Ulong(ULONG value)
{
    std::vector<UCHAR> bytes(sizeof(ULONG));
    std::memcpy(bytes.data(), &value, sizeof(ULONG));
    return bytes;
}

// A request that was still pending when its dispatch returned. Its event and status block live
// here until it completes; Wait() on the machine's clock, Cancel() while it is still pending.
class PendingRequest {
public:
    PendingRequest() = default;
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
            result.status = returned_;
            return result;
        }
        result.status = iosb_.Status;
        result.information = iosb_.Information;
        result.output.assign(output_.begin(), output_.begin() + static_cast<long>(std::min<size_t>(iosb_.Information, output_.size())));
        return result;
    }
    PIRP Irp() const { return irp_; }

private:
    friend class LibraryReader;
    KEVENT event_{};
    IO_STATUS_BLOCK iosb_{};
    std::vector<UCHAR> input_;
    std::vector<UCHAR> output_;
    PIRP irp_ = nullptr;
    NTSTATUS returned_ = STATUS_PENDING;
    // A request that fails without having been pending is reported by the call's return value
    // alone: the platform neither writes its status block nor sets its event.
    bool failedAtOnce_ = false;
};

// A configured reader over `device` with the library initialised and the given callbacks in
// their slots, whose device object takes device-control requests.
class LibraryReader : public ReaderOnUsb {
public:
    using Callbacks = std::vector<std::pair<int, PREADER_FUNCTION>>;

    LibraryReader(std::shared_ptr<usbbus::UsbDevice> device, const Callbacks& callbacks, Options options = Options())
        : ReaderOnUsb(std::move(device), options)
    {
        Install(callbacks);
    }
    LibraryReader(std::string_view script, const Callbacks& callbacks, Options options = Options())
        : ReaderOnUsb(script, options)
    {
        Install(callbacks);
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

    // Sends one request and returns it whether or not it completed.
    std::unique_ptr<PendingRequest> Submit(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength)
    {
        auto request = std::make_unique<PendingRequest>();
        request->input_ = input;
        request->output_.assign(outputLength, 0);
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
        NTSTATUS status = IofCallDriver(ReaderDevice(), request->irp_);
        request->returned_ = status;
        request->failedAtOnce_ = status != STATUS_PENDING && NT_ERROR(status);
        if (status != STATUS_PENDING && !request->Completed()) {
            ADD_FAILURE() << "dispatch returned " << NtStatusName(status) << " without completing the request";
        }
        return request;
    }

private:
    // The request gate's core: one request at a time in the library, as the terminal needs.
    static NTSTATUS Dispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
    {
        auto* extension = static_cast<DEVICE_EXTENSION*>(deviceObject->DeviceExtension);
        KeWaitForSingleObject(&extension->DeviceControlMutex, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = SmartcardDeviceControl(&extension->SmartcardExtension, irp);
        KeReleaseMutex(&extension->DeviceControlMutex, FALSE);
        return status;
    }

    void Install(const Callbacks& callbacks)
    {
        SMARTCARD_EXTENSION* smartcard = Smartcard();
        tallix_host::DescribeReader(smartcard);
        NTSTATUS status = SmartcardInitialize(smartcard);
        ASSERT_EQ(status, STATUS_SUCCESS);
        libraryInitialized_ = true;
        smartcard->OsData->DeviceObject = ReaderDevice();
        for (const auto& [slot, routine] : callbacks) smartcard->ReaderFunction[slot] = routine;
        ReaderDevice()->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    }

public:
    ~LibraryReader()
    {
        if (libraryInitialized_) SmartcardExit(Smartcard());
    }
    LibraryReader(const LibraryReader&) = delete;
    LibraryReader& operator=(const LibraryReader&) = delete;

private:
    bool libraryInitialized_ = false;
};

}  // namespace tallix_test
