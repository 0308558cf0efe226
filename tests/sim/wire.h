// Drives the simulated terminal at the wire: bulk transfers straight into the device seam, on
// the virtual clock, the way the bus would hand them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/iso7816_app.h"
#include "sim/t1_block.h"
#include "sim/terminal.h"
#include "support/card_files.h"
#include "wdm.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline uint8_t XorOf(const Bytes& b)
{
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    return x;
}

// The initial contents of an EF of the cards' application.
using tallix_test::FileBytes;

// 1F 4n d.. x
inline Bytes Piece(const Bytes& data)
{
    Bytes f = {0x1F, static_cast<uint8_t>(0x40 | data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(XorOf(f));
    return f;
}

// channel, command bytes, XOR
inline Bytes KeypadFrame(uint8_t channel, const Bytes& command)
{
    Bytes f = {channel};
    f.insert(f.end(), command.begin(), command.end());
    f.push_back(XorOf(f));
    return f;
}

struct InResult {
    bool completed = false;
    usbbus::UsbdStatus status = 0;
    Bytes data;
};

class Wire {
public:
    explicit Wire(std::shared_ptr<sim::Terminal> terminal) : terminal_(std::move(terminal)) {}

    static LONGLONG Ms(LONGLONG ms) { return ms * ntos::kTicksPerMillisecond; }
    static LONGLONG Now() { return ntos::SystemTime(); }

    static void Sleep(LONGLONG ticks)
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -ticks;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    InResult Transfer(uint8_t endpoint, Bytes out, uint32_t capacity, LONGLONG timeout = Ms(2000))
    {
        struct State {
            KEVENT done;
            InResult result;
        };
        auto state = std::make_shared<State>();
        KeInitializeEvent(&state->done, NotificationEvent, FALSE);
        auto transfer = std::make_shared<usbbus::Transfer>(
            endpoint, std::move(out), capacity, true, [state](usbbus::UsbdStatus status, Bytes data) {
                state->result.completed = true;
                state->result.status = status;
                state->result.data = std::move(data);
                KeSetEvent(&state->done, 0, FALSE);
            });
        terminal_->Submit(transfer);
        LARGE_INTEGER wait;
        wait.QuadPart = -timeout;
        if (KeWaitForSingleObject(&state->done, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
            // As the bus does on a time-out: complete as cancelled, then tell the device.
            if (transfer->Complete(usbbus::kUsbdCanceled)) {
                terminal_->Cancelled(transfer);
                InResult r;
                r.status = usbbus::kUsbdCanceled;
                return r;
            }
        }
        return state->result;
    }

    usbbus::UsbdStatus Out(Bytes frame) { return Transfer(0x01, std::move(frame), 0).status; }
    InResult In(uint32_t capacity = 64, LONGLONG timeout = Ms(2000)) { return Transfer(0x82, {}, capacity, timeout); }

    // One frame and its reply.
    Bytes Ask(Bytes frame, uint32_t capacity = 64)
    {
        EXPECT_EQ(Out(std::move(frame)), usbbus::kUsbdSuccess);
        InResult r = In(capacity);
        EXPECT_TRUE(r.completed) << "no reply";
        return r.data;
    }

    // Writes card bytes in pieces and sends them to the card with 1F 82.
    void SendToCard(const Bytes& bytes)
    {
        for (size_t i = 0; i < bytes.size() || i == 0; i += 59) {
            Bytes chunk(bytes.begin() + static_cast<long>(i),
                        bytes.begin() + static_cast<long>(std::min(bytes.size(), i + 59)));
            ASSERT_EQ(Ask(Piece(chunk)), (Bytes{0xF1, 0x90}));
            if (bytes.empty()) break;
        }
        ASSERT_EQ(Ask({0x1F, 0x82}), (Bytes{0xF1, 0x90}));
    }

    // Polls read requests until `count` card bytes came or `deadline` passed. `lastStatus`
    // receives byte 1 of the last reply without data.
    Bytes ReadCard(size_t count, LONGLONG deadline = Ms(3000), uint8_t* lastStatus = nullptr)
    {
        Bytes got;
        LONGLONG end = Now() + deadline;
        while (got.size() < count) {
            size_t n = std::min<size_t>(count - got.size(), 59);
            Bytes reply = Ask({0x1F, static_cast<uint8_t>(n)});
            if (reply.size() >= 2 && reply[0] == 0xF1 && reply[1] >= 1 && reply[1] <= 0x3F) {
                EXPECT_EQ(reply.size(), reply[1] + 2u);
                got.insert(got.end(), reply.begin() + 2, reply.end());
                continue;
            }
            if (lastStatus && reply.size() >= 2) *lastStatus = reply[1];
            if (reply.size() >= 2 && (reply[1] == 0xA1 || reply[1] == 0xA0)) break;
            if (Now() >= end) break;
        }
        return got;
    }

    // Powers the card on and collects an ATR of `length` bytes.
    Bytes PowerOn(size_t length, uint8_t voltage = 2)
    {
        EXPECT_EQ(Ask({0x1F, 0x83, voltage, 0x20}), (Bytes{0xF1, 0x90}));
        return ReadCard(length, Ms(500));
    }

    // T=1 block helpers (LRC).
    void SendBlock(uint8_t pcb, const Bytes& inf) { SendToCard(sim::t1::Build(0, pcb, inf, false)); }
    Bytes ReadBlock(LONGLONG deadline = Ms(3000))
    {
        Bytes prologue = ReadCard(3, deadline);
        if (prologue.size() < 3) return prologue;
        Bytes rest = ReadCard(prologue[2] + 1u, deadline);
        prologue.insert(prologue.end(), rest.begin(), rest.end());
        return prologue;
    }

    sim::Terminal& terminal() { return *terminal_; }

private:
    std::shared_ptr<sim::Terminal> terminal_;
};

// A virtual machine, a configured terminal and the wire to it.
class WireTest : public ::testing::Test {
protected:
    WireTest() : terminal_(sim::Terminal::Create()), wire_(terminal_) { terminal_->ConfigurationSelected(1); }
    void UseTerminal(const sim::TerminalSettings& settings)
    {
        terminal_ = sim::Terminal::Create(settings);
        terminal_->ConfigurationSelected(1);
        wire_ = Wire(terminal_);
    }

    ntos::Machine machine_;
    std::shared_ptr<sim::Terminal> terminal_;
    Wire wire_;
};

}  // namespace simtest
