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
#include "support/pool_failures.h"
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
    void InsertCard() { Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT; }
    void RemoveCard() { Smartcard()->ReaderCapabilities.CurrentState = SCARD_ABSENT; }
};

inline std::vector<UCHAR> Bytes(const UCHAR* data, size_t count) { return std::vector<UCHAR>(data, data + count); }

constexpr ULONG kScs4 = SCS4_POOL_TAG;

// Runs `operation` on a fresh reader with a card over `script` under every pool failure it can
// meet (support/pool_failures.h).
inline void ForEachPoolFailure(const std::string& script, const std::function<NTSTATUS(ReaderOnUsb&)>& operation)
{
    tallix_test::ForEachPoolFailure(
        script,
        [](std::shared_ptr<usbbus::ScriptedDevice> device, ReaderOnUsb::Options options) -> std::shared_ptr<ReaderOnUsb> {
            return std::make_shared<ReaderWithCard>(std::move(device), std::move(options));
        },
        operation);
}

// The same for any reader made from a device and ReaderOnUsb's options (ReaderWithCard, or a
// reader with the library's request handling), with a card in its slot.
template <typename Rig>
void ForEachPoolFailureOn(const std::string& script, const std::function<NTSTATUS(Rig&)>& operation)
{
    tallix_test::ForEachPoolFailure(
        script,
        [](std::shared_ptr<usbbus::ScriptedDevice> device, ReaderOnUsb::Options options) -> std::shared_ptr<ReaderOnUsb> {
            auto rig = std::make_shared<Rig>(std::move(device), std::move(options));
            rig->Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
            return rig;
        },
        [&operation](ReaderOnUsb& rig) { return operation(static_cast<Rig&>(rig)); });
}

}  // namespace reader_test
