// A hostile terminal behind the device seam: it accepts every bulk OUT transfer and answers each
// bulk IN transfer as the next chunk of the fuzz input says, and says nothing once the input is
// used up (the host's transfer time limit then cancels each read).
//
// A chunk begins with one byte h:
//   h < 0x80          answer at once with the next h bytes (more than the host's buffer is babble)
//   0x80 to 0xBF      answer with the next h & 0x3F bytes after (d + 1) x 10 ms on the virtual
//                     clock, d the byte after h (so a reply may come after the host gave up)
//   0xC0 to 0xDF      never answer (the host's time limit cancels the read)
//   0xE0 to 0xFF      fail the read: stall, CRC error, transaction error or device gone (h & 3)
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "fuzz_input.h"
#include "ntos/machine.h"
#include "usb_device.h"
#include "usb_scripted.h"

namespace tallix_fuzz {

class FuzzTerminal : public usbbus::UsbDevice {
public:
    explicit FuzzTerminal(FuzzInput& input) : input_(input) {}
    ~FuzzTerminal() override { StopTimers(); }

    // Descriptors to give instead of the terminal's: the first read gets `first`, every later
    // one `later` (a device whose descriptor changes between the two reads of the host).
    void SetConfigurationDescriptors(std::vector<uint8_t> first, std::vector<uint8_t> later)
    {
        std::lock_guard guard(lock_);
        firstConfiguration_ = std::move(first);
        laterConfiguration_ = std::move(later);
        ownConfiguration_ = true;
    }

    std::vector<uint8_t> DeviceDescriptor() override { return usbbus::ScriptedDevice::TerminalDeviceDescriptor(); }

    std::vector<uint8_t> ConfigurationDescriptor() override
    {
        std::lock_guard guard(lock_);
        if (!ownConfiguration_) return usbbus::ScriptedDevice::TerminalConfigurationDescriptor();
        return configurationReads_++ == 0 ? firstConfiguration_ : laterConfiguration_;
    }

    void Submit(usbbus::TransferPtr transfer) override
    {
        if (!transfer->IsIn()) {
            // A frame takes no time, but a run of OUT transfers with no read between them (the
            // host's reads went to an OUT pipe of a device that swapped its endpoints) takes a
            // USB frame each, as on a real bus, so that the host's deadlines still come.
            if (++writesInARow_ <= kInstantWritesInARow) {
                transfer->Complete(usbbus::kUsbdSuccess);
                return;
            }
            std::lock_guard guard(lock_);
            timers_[transfer.get()] = ntos::ScheduleTimerAfter(
                ntos::kTicksPerMillisecond,
                [this, transfer]() {
                    {
                        std::lock_guard inner(lock_);
                        timers_.erase(transfer.get());
                    }
                    transfer->Complete(usbbus::kUsbdSuccess);
                },
                "fuzz terminal frame");
            return;
        }
        writesInARow_ = 0;
        // The host's thread submits; only it reads the input, so replays are exact.
        if (input_.Empty()) {
            ++silentReads_;
            Hold(transfer);
            return;
        }
        const uint8_t header = input_.Byte();
        if (Verbose()) {
            std::fprintf(stderr, "    terminal: read of %u at %lld ms answered by %02X\n", transfer->Capacity(),
                         static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond), header);
        }
        if (header < 0x80) {
            transfer->Complete(usbbus::kUsbdSuccess, input_.Bytes(header));
        } else if (header < 0xC0) {
            const LONGLONG delay = (static_cast<LONGLONG>(input_.Byte()) + 1) * 10 * ntos::kTicksPerMillisecond;
            std::vector<uint8_t> reply = input_.Bytes(header & 0x3F);
            std::lock_guard guard(lock_);
            usbbus::Transfer* key = transfer.get();
            timers_[key] = ntos::ScheduleTimerAfter(
                delay,
                [this, transfer, reply]() mutable {
                    if (Verbose()) {
                        std::fprintf(stderr, "    terminal: late reply at %lld ms\n",
                                     static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
                    }
                    {
                        std::lock_guard inner(lock_);
                        timers_.erase(transfer.get());
                    }
                    transfer->Complete(usbbus::kUsbdSuccess, std::move(reply));
                },
                "fuzz terminal reply");
        } else if (header < 0xE0) {
            Hold(transfer);
        } else {
            static constexpr usbbus::UsbdStatus failures[] = {usbbus::kUsbdStall, usbbus::kUsbdCrc,
                                                              usbbus::kUsbdXactError, usbbus::kUsbdDeviceGone};
            transfer->Complete(failures[header & 3]);
        }
    }

    void Cancelled(const usbbus::TransferPtr& transfer) override
    {
        if (Verbose()) {
            std::fprintf(stderr, "    terminal: read cancelled at %lld ms\n",
                         static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
        }
        ntos::TimerId timer = 0;
        {
            std::lock_guard guard(lock_);
            std::erase(held_, transfer);
            auto found = timers_.find(transfer.get());
            if (found != timers_.end()) {
                timer = found->second;
                timers_.erase(found);
            }
        }
        if (timer != 0) ntos::CancelTimer(timer);
    }

    void Unplugged() override { StopTimers(); }

    // Reads that came after the input was used up.
    size_t SilentReads() const { return silentReads_; }

private:
    void Hold(const usbbus::TransferPtr& transfer)
    {
        std::lock_guard guard(lock_);
        held_.push_back(transfer);
    }

    void StopTimers()
    {
        std::vector<ntos::TimerId> stop;
        {
            std::lock_guard guard(lock_);
            for (auto& [key, timer] : timers_) stop.push_back(timer);
            timers_.clear();
            held_.clear();
        }
        for (ntos::TimerId timer : stop) ntos::CancelTimer(timer);
    }

    static constexpr size_t kInstantWritesInARow = 8;

    FuzzInput& input_;
    size_t writesInARow_ = 0;
    std::mutex lock_;
    std::vector<usbbus::TransferPtr> held_;
    std::map<usbbus::Transfer*, ntos::TimerId> timers_;
    std::vector<uint8_t> firstConfiguration_;
    std::vector<uint8_t> laterConfiguration_;
    bool ownConfiguration_ = false;
    size_t configurationReads_ = 0;
    size_t silentReads_ = 0;
};

}  // namespace tallix_fuzz
