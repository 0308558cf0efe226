// A hostile cable between the bus and a real (simulated) terminal: every transfer goes through to
// the terminal behind it, except those a fault armed by the fuzz target catches. The terminal
// keeps its own protocol state, so what a fault does is what a flaky line or a firmware hiccup
// does to a live session: an answer lost, late, cut or garbled, a frame that never arrives.
//
// Faults are armed by the thread that drives the machine (it alone reads the fuzz input); the
// proxy counts the transfers that reach it and applies the fault to the one the rule names, so
// replaying an input replays the same faults on the same transfers (up to the order in which the
// polling thread and a request reach the terminal when both are ready at one virtual instant).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ntos/machine.h"
#include "usb_device.h"

namespace tallix_fuzz {

enum class LineFault : uint8_t {
    CorruptReply,  // one byte of an answer XORed with a mask
    CutReply,      // an answer cut short
    DelayReply,    // an answer that comes later than the terminal sent it
    DropReply,     // an answer lost on the way: the read waits until the host gives up
    FailRead,      // a read that ends with a bus error (stall, CRC, transaction error)
    Babble,        // an answer longer than the host's buffer
    StaleReply,    // the previous answer once more instead of this one (this one is lost)
    DropFrame,     // a frame the host sent that never reaches the terminal (the write succeeds)
    CorruptFrame,  // one byte of a frame XORed with a mask on its way to the terminal
    FailWrite,     // a write that ends with a stall
    Count,
};

struct LineRule {
    LineFault fault = LineFault::DropReply;
    unsigned skip = 0;     // transfers of the fault's direction to let through first
    unsigned count = 1;    // transfers it then catches
    uint8_t position = 0;  // which byte (corrupt), how many kept (cut), 10 ms units (delay)
    uint8_t mask = 0xFF;   // corrupt: the XOR mask (0 counts as 0xFF)
};

class HostileProxy : public usbbus::UsbDevice {
public:
    explicit HostileProxy(std::shared_ptr<usbbus::UsbDevice> terminal) : terminal_(std::move(terminal)) {}
    ~HostileProxy() override { StopTimers(); }

    void Arm(const LineRule& rule)
    {
        std::lock_guard guard(lock_);
        rules_.push_back(rule);
    }
    void Disarm()
    {
        std::lock_guard guard(lock_);
        rules_.clear();
    }
    bool Armed() const
    {
        std::lock_guard guard(lock_);
        return !rules_.empty();
    }
    // Faults applied since the proxy was made: a request whose run saw this count move may have
    // met one.
    uint64_t FaultsApplied() const
    {
        std::lock_guard guard(lock_);
        return applied_;
    }

    std::vector<uint8_t> DeviceDescriptor() override { return terminal_->DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() override { return terminal_->ConfigurationDescriptor(); }
    void ConfigurationSelected(uint8_t value) override { terminal_->ConfigurationSelected(value); }

    void Submit(usbbus::TransferPtr transfer) override
    {
        const std::optional<LineRule> rule = Catch(transfer->IsIn());
        if (!transfer->IsIn()) {
            SubmitOut(transfer, rule);
        } else {
            SubmitIn(transfer, rule);
        }
    }

    void Cancelled(const usbbus::TransferPtr& transfer) override
    {
        usbbus::TransferPtr inner;
        ntos::TimerId timer = 0;
        {
            std::lock_guard guard(lock_);
            auto found = inner_.find(transfer.get());
            if (found != inner_.end()) {
                inner = found->second;
                inner_.erase(found);
            }
            auto late = timers_.find(transfer.get());
            if (late != timers_.end()) {
                timer = late->second;
                timers_.erase(late);
            }
            std::erase(held_, transfer);
        }
        if (timer != 0) ntos::CancelTimer(timer);
        // The terminal's own transfer goes as the bus would cancel it: completed as cancelled
        // first, then the terminal forgets it.
        if (inner && inner->Complete(usbbus::kUsbdCanceled)) terminal_->Cancelled(inner);
    }

    void Unplugged() override
    {
        StopTimers();
        terminal_->Unplugged();
    }

private:
    std::optional<LineRule> Catch(bool in)
    {
        std::lock_guard guard(lock_);
        for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
            const bool readFault = rule->fault < LineFault::DropFrame;
            if (readFault != in) continue;
            if (rule->skip > 0) {
                --rule->skip;
                continue;
            }
            LineRule caught = *rule;
            if (--rule->count == 0) rules_.erase(rule);
            ++applied_;
            return caught;
        }
        return std::nullopt;
    }

    void SubmitOut(const usbbus::TransferPtr& transfer, const std::optional<LineRule>& rule)
    {
        if (rule && rule->fault == LineFault::DropFrame) {
            transfer->Complete(usbbus::kUsbdSuccess);
            return;
        }
        if (rule && rule->fault == LineFault::FailWrite) {
            transfer->Complete(usbbus::kUsbdStall);
            return;
        }
        std::vector<uint8_t> frame = transfer->OutData();
        if (rule && rule->fault == LineFault::CorruptFrame && !frame.empty()) {
            frame[rule->position % frame.size()] ^= rule->mask == 0 ? 0xFF : rule->mask;
        }
        Forward(transfer, std::move(frame), [transfer](usbbus::UsbdStatus status, std::vector<uint8_t>) {
            transfer->Complete(status);
        });
    }

    void SubmitIn(const usbbus::TransferPtr& transfer, const std::optional<LineRule>& rule)
    {
        if (rule && rule->fault == LineFault::FailRead) {
            static constexpr usbbus::UsbdStatus failures[] = {usbbus::kUsbdStall, usbbus::kUsbdCrc,
                                                              usbbus::kUsbdXactError};
            transfer->Complete(failures[rule->position % 3]);
            return;
        }
        Forward(transfer, {}, [this, transfer, rule](usbbus::UsbdStatus status, std::vector<uint8_t> reply) {
            if (status == usbbus::kUsbdCanceled) return;  // the host gave up on it; nothing to pass on
            Answer(transfer, rule, status, std::move(reply));
        });
    }

    // The terminal's transfer for the host's, with the host's endpoint and buffer.
    void Forward(const usbbus::TransferPtr& transfer, std::vector<uint8_t> out, usbbus::Transfer::Done done)
    {
        auto inner = std::make_shared<usbbus::Transfer>(
            transfer->EndpointAddress(), std::move(out), transfer->Capacity(), transfer->ShortTransferOk(),
            [this, key = transfer.get(), done = std::move(done)](usbbus::UsbdStatus status, std::vector<uint8_t> data) {
                {
                    std::lock_guard guard(lock_);
                    inner_.erase(key);
                }
                done(status, std::move(data));
            });
        {
            std::lock_guard guard(lock_);
            inner_[transfer.get()] = inner;
        }
        terminal_->Submit(inner);
    }

    void Answer(const usbbus::TransferPtr& transfer, const std::optional<LineRule>& rule, usbbus::UsbdStatus status,
                std::vector<uint8_t> reply)
    {
        if (status == usbbus::kUsbdSuccess) {
            std::vector<uint8_t> previous;
            {
                std::lock_guard guard(lock_);
                previous = lastReply_;
                lastReply_ = reply;
            }
            if (rule) {
                switch (rule->fault) {
                case LineFault::CorruptReply:
                    if (!reply.empty()) reply[rule->position % reply.size()] ^= rule->mask == 0 ? 0xFF : rule->mask;
                    break;
                case LineFault::CutReply:
                    reply.resize(std::min<size_t>(reply.size(), rule->position % 4));
                    break;
                case LineFault::Babble:
                    reply.resize(transfer->Capacity() + 1 + rule->position % 8, 0xF1);
                    break;
                case LineFault::StaleReply:
                    reply = previous;
                    break;
                case LineFault::DropReply: {
                    std::lock_guard guard(lock_);
                    held_.push_back(transfer);
                    return;
                }
                case LineFault::DelayReply: {
                    const LONGLONG delay = (static_cast<LONGLONG>(rule->position) + 1) * 10 * ntos::kTicksPerMillisecond;
                    std::lock_guard guard(lock_);
                    timers_[transfer.get()] = ntos::ScheduleTimerAfter(
                        delay,
                        [this, transfer, reply]() mutable {
                            {
                                std::lock_guard inner(lock_);
                                timers_.erase(transfer.get());
                            }
                            transfer->Complete(usbbus::kUsbdSuccess, std::move(reply));
                        },
                        "hostile line: a late answer");
                    return;
                }
                default:
                    break;
                }
            }
        }
        transfer->Complete(status, std::move(reply));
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

    std::shared_ptr<usbbus::UsbDevice> terminal_;
    mutable std::mutex lock_;
    std::vector<LineRule> rules_;
    uint64_t applied_ = 0;
    std::vector<uint8_t> lastReply_;
    std::map<usbbus::Transfer*, usbbus::TransferPtr> inner_;  // host's transfer -> the terminal's
    std::map<usbbus::Transfer*, ntos::TimerId> timers_;       // late answers on their way
    std::vector<usbbus::TransferPtr> held_;                   // lost answers' reads
};

}  // namespace tallix_fuzz
