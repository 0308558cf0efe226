// Helpers of the vendor codes' tests: a reader whose library slots hold the driver's card
// callbacks and vendor dispatcher, so that every code arrives as an application's buffered
// request does, and script pieces for the keypad channels' frames and answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_rig.h"
#include "vendor/vendor.h"

namespace vendor_test {

using card_test::Bytes;
using card_test::Hex;
using card_test::Join;
using card_test::Pattern;
using card_test::Xor;
using tallix_test::LibraryReader;
using tallix_test::RequestResult;

// The card services' callbacks and the vendor dispatcher, as device creation fills the slots.
inline LibraryReader::Slots VendorCallbacks()
{
    LibraryReader::Slots slots = LibraryReader::CardServices();
    slots.push_back({RDF_IOCTL_VENDOR, VendorDeviceControl, "VendorDeviceControl"});
    return slots;
}

// A reader over a scripted terminal (or any device), its vendor codes served by the driver.
class VendorReader : public LibraryReader {
public:
    explicit VendorReader(const std::string& script, Options options = Options())
        : LibraryReader(script, VendorCallbacks(), options)
    {
        SetCardState(SCARD_PRESENT);
    }
    explicit VendorReader(std::shared_ptr<usbbus::UsbDevice> device, Options options = Options())
        : LibraryReader(std::move(device), VendorCallbacks(), options)
    {
    }

    // The transfers of one direction, in order: OUT frames as sent, IN reads with the size the
    // host asked for.
    std::vector<std::string> FramesSent() const { return card_test::FramesSent(*this); }
    std::vector<uint32_t> ReadSizes() const
    {
        std::vector<uint32_t> sizes;
        for (const usbbus::TraceEntry& entry : Trace()) {
            if (entry.in) sizes.push_back(entry.requested);
        }
        return sizes;
    }
};

inline UCHAR Swapped(UCHAR channel) { return static_cast<UCHAR>((channel << 4) | (channel >> 4)); }

// A keypad request frame: the channel, the command bytes, their XOR.
inline Bytes KeypadFrame(UCHAR channel, const Bytes& command)
{
    Bytes frame = Join({channel}, command);
    frame.push_back(Xor(frame));
    return frame;
}

// A keypad answer: the swapped channel, the status, the answer bytes, the final byte.
inline Bytes KeypadAnswer(UCHAR channel, UCHAR status, const Bytes& bytes)
{
    Bytes answer = Join({Swapped(channel), status}, bytes);
    answer.push_back(Xor(answer));
    return answer;
}

// One keypad exchange as a script line; `answerSuffix` may say how the read completes.
inline std::string KeypadLine(UCHAR channel, const Bytes& command, const Bytes& answer,
                              const std::string& answerSuffix = "")
{
    return "> " + Hex(KeypadFrame(channel, command)) + " | < " + Hex(answer) + answerSuffix + "\n";
}

}  // namespace vendor_test
