// The device seam: what stands behind the bus stand-in. A device gives its descriptors and
// takes bulk transfers, each of which it completes at once (inside Submit), later (from a clock
// timer, ntos::ScheduleTimerAfter) or never, until the bus cancels it. The simulated terminal
// (sim/) and the scripted test device implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace usbbus {

// USBD status codes as a bus driver reports them in an URB's Hdr.Status (public values).
using UsbdStatus = uint32_t;
constexpr UsbdStatus kUsbdSuccess = 0x00000000;
constexpr UsbdStatus kUsbdCrc = 0xC0000001;
constexpr UsbdStatus kUsbdStall = 0xC0000004;         // USBD_STATUS_STALL_PID
constexpr UsbdStatus kUsbdDataOverrun = 0xC0000008;
constexpr UsbdStatus kUsbdBufferOverrun = 0xC000000C;
constexpr UsbdStatus kUsbdXactError = 0xC0000011;
constexpr UsbdStatus kUsbdDeviceGone = 0xC0007000;
constexpr UsbdStatus kUsbdCanceled = 0xC0010000;
constexpr UsbdStatus kUsbdErrorShortTransfer = 0x80000900;  // USBD_STATUS_ERROR_SHORT_TRANSFER

// One bulk transfer handed to a device. Completion is first-wins: once completed (by the
// device, or as cancelled by the bus) further completions are ignored and return false.
class Transfer {
public:
    using Done = std::function<void(UsbdStatus status, std::vector<uint8_t> data)>;

    Transfer(uint8_t endpointAddress, std::vector<uint8_t> outData, uint32_t inCapacity, bool shortOk, Done done)
        : endpoint_(endpointAddress), out_(std::move(outData)), capacity_(inCapacity), shortOk_(shortOk),
          done_(std::move(done))
    {
    }

    uint8_t EndpointAddress() const { return endpoint_; }  // bit 7 set for IN
    uint8_t EndpointNumber() const { return endpoint_ & 0x0F; }
    bool IsIn() const { return (endpoint_ & 0x80) != 0; }
    const std::vector<uint8_t>& OutData() const { return out_; }  // what the host sent (OUT)
    uint32_t Capacity() const { return capacity_; }               // the host's buffer (IN)
    bool ShortTransferOk() const { return shortOk_; }

    // For IN, `data` is what the device sends; the bus treats more than Capacity as an overrun.
    // A completion that comes too late (false) leaves `data` as it was, so the device keeps it.
    bool Complete(UsbdStatus status, std::vector<uint8_t>&& data = {})
    {
        Done done;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (completed_) return false;
            completed_ = true;
            done = std::move(done_);
        }
        if (done) done(status, std::move(data));
        return true;
    }

    bool Completed() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return completed_;
    }

private:
    const uint8_t endpoint_;
    const std::vector<uint8_t> out_;
    const uint32_t capacity_;
    const bool shortOk_;
    mutable std::mutex lock_;
    bool completed_ = false;
    Done done_;
};
using TransferPtr = std::shared_ptr<Transfer>;

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // The descriptors as the device sends them; an empty one makes the device stall the request.
    virtual std::vector<uint8_t> DeviceDescriptor() = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor() = 0;
    // The host selected configuration `value` (0: deconfigured).
    virtual void ConfigurationSelected(uint8_t value) { (void)value; }
    // A bulk transfer to or from the device. The device may complete it inside this call.
    virtual void Submit(TransferPtr transfer) = 0;
    // The bus cancelled a transfer that the device had not completed; the transfer is already
    // completed as cancelled when this is called, so the device only forgets it.
    virtual void Cancelled(const TransferPtr& transfer) { (void)transfer; }
    // The device was unplugged from the bus; it must complete nothing afterwards.
    virtual void Unplugged() {}
};

}  // namespace usbbus
