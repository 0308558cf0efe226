// Helpers shared by the reader link's tests: building scripts, byte patterns, and running one
// operation under every pool failure it can meet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "support/reader_on_usb.h"
#include "usb_bus.h"
#include "usb_scripted.h"

namespace reader_test {

using tallix_test::ReaderOnUsb;

inline std::string Hex(const std::vector<UCHAR>& bytes)
{
    return usbbus::Hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

// `count` bytes first, first + 1, ... (wrapping), so that order and origin of each byte show.
inline std::vector<UCHAR> Pattern(size_t count, UCHAR first)
{
    std::vector<UCHAR> bytes(count);
    for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<UCHAR>(first + index);
    return bytes;
}

inline std::vector<UCHAR> Join(std::vector<UCHAR> head, const std::vector<UCHAR>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

inline std::vector<UCHAR> Slice(const std::vector<UCHAR>& bytes, size_t from, size_t count)
{
    return std::vector<UCHAR>(bytes.begin() + from, bytes.begin() + from + count);
}

// A data reply F1 c followed by the card bytes.
inline std::string DataReply(const std::vector<UCHAR>& cardBytes)
{
    return "F1 " + Hex({static_cast<UCHAR>(cardBytes.size())}) + (cardBytes.empty() ? "" : " " + Hex(cardBytes));
}

inline std::string Repeat(const std::string& line, size_t times)
{
    std::string script;
    for (size_t index = 0; index < times; ++index) script += line + "\n";
    return script;
}

// A reader whose slot holds a card: a receive ends early with STATUS_NO_MEDIA otherwise.
class ReaderWithCard : public ReaderOnUsb {
public:
    explicit ReaderWithCard(std::string_view script) : ReaderOnUsb(script) { InsertCard(); }
    ReaderWithCard(std::shared_ptr<usbbus::UsbDevice> device, Options options = Options())
        : ReaderOnUsb(std::move(device), std::move(options))
    {
        InsertCard();
    }
    void InsertCard() { SetCardState(SCARD_PRESENT); }
    void RemoveCard() { SetCardState(SCARD_ABSENT); }
};

inline std::vector<UCHAR> Bytes(const UCHAR* data, size_t count) { return std::vector<UCHAR>(data, data + count); }

constexpr ULONG kScs4 = SCS4_POOL_TAG;

// Runs `operation` on a fresh reader over `script` once for every pool allocation of tag SCS4 it
// makes, failing the 1st, then the 2nd, ... until a run completes without an injected failure;
// first each allocation alone, then every allocation from that one on. Each failed run must
// report a failure status and give back every block it took; the run without a failure must
// succeed. `Rig` is the reader to build: anything made from a device and ReaderOnUsb's options
// whose slot holds a card (ReaderWithCard, or a reader with the library's request handling).
template <typename Rig>
void ForEachPoolFailureOn(const std::string& script, const std::function<NTSTATUS(Rig&)>& operation)
{
    for (const bool persistent : {false, true}) {
        uint64_t failedRuns = 0;
        bool completed = false;
        for (uint64_t nth = 1; nth <= 200 && !completed; ++nth) {
            SCOPED_TRACE("pool allocation " + std::to_string(nth) + (persistent ? " and every later one" : "") +
                         " fails");
            // The script device stays quiet: an operation cut short by a failure leaves lines
            // unread or sends the next frame early, which is expected here.
            auto device = std::make_shared<usbbus::ScriptedDevice>(script, usbbus::ScriptedDevice::Report{});
            ReaderOnUsb::Options options;
            options.verifyScriptAtEnd = false;
            Rig rig(std::move(device), options);
            rig.SetCardState(SCARD_PRESENT);
            EXPECT_EQ(rig.ConfigureStatus(), STATUS_SUCCESS);

            const size_t blocksBefore = ntos::PoolBlocksOutstanding(kScs4);
            const uint64_t firedBefore = ntos::FaultsFired();
            ntos::FaultRule rule;
            rule.point = ntos::FaultPoint::PoolAllocation;
            rule.nth = nth;
            rule.persistent = persistent;
            rule.tag = kScs4;
            ntos::ArmFault(rule);
            const NTSTATUS status = operation(rig);
            const bool fired = ntos::FaultsFired() != firedBefore;
            ntos::ClearFaults();

            EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), blocksBefore) << "a scratch block was not given back";
            if (!fired) {
                EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
                EXPECT_GT(failedRuns, 0u) << "the operation took no pool block at all";
                completed = true;
                break;
            }
            ++failedRuns;
            EXPECT_FALSE(NT_SUCCESS(status)) << "a failed allocation reported as " << NtStatusName(status);
        }
        EXPECT_TRUE(completed) << "the operation kept taking pool blocks";
    }
}

inline void ForEachPoolFailure(const std::string& script, const std::function<NTSTATUS(ReaderOnUsb&)>& operation)
{
    ForEachPoolFailureOn<ReaderWithCard>(script, [&](ReaderWithCard& rig) { return operation(rig); });
}

}  // namespace reader_test
