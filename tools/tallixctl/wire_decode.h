// Reads the terminal's byte protocol off the wire trace: each bulk transfer as a frame with its
// channel, command, status and card bytes. A reply is read in the light of the request before it
// (the terminal answers in order), so the decoder keeps, per device, the last frame sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "usb_bus.h"

namespace tallixctl {

struct DecodedTransfer {
    bool poll = false;     // the card-status request 1F 89 or its answer: the half-second polls
    bool control = false;  // a request on the default pipe
    std::string channel;   // "reader", "keypad 5F", "raw", "usb"
    std::string text;      // what it says ("card power-on, class B", "card bytes (5): ...")
};

class WireDecoder {
public:
    DecodedTransfer Decode(const usbbus::TraceEntry& entry);

private:
    struct DeviceState {
        std::vector<uint8_t> lastOut;  // the last frame the host sent
        bool lastOutWasPoll = false;
        bool lastOutAnswered = false;  // a reply came for it: a further read is a raw one
        // A keypad command longer than one frame: the channel and the command bytes still to come.
        uint8_t continuationChannel = 0;
        size_t continuationRemaining = 0;
    };
    DecodedTransfer DecodeOut(DeviceState& device, const std::vector<uint8_t>& frame);
    DecodedTransfer DecodeIn(DeviceState& device, const usbbus::TraceEntry& entry);
    std::map<uint16_t, DeviceState> devices_;
};

// The name of a terminal status byte on the reader channel ("ok", "no card", ...).
const char* ReaderStatusName(uint8_t status);
// The name of a keypad command by channel and code ("identification"); "" when unknown.
const char* KeypadCommandName(uint8_t channel, uint8_t code);

}  // namespace tallixctl
