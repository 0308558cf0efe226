// The trace a user asks for: every USB transfer as a decoded frame with its virtual time, at a
// level, printed as it happens; and, on request, the same transfers into a capture file. It
// listens to the bus, so nothing of a long session is kept in memory.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcap.h"
#include "usb_bus.h"
#include "wire_decode.h"

namespace tallixctl {

enum class TraceLevel {
    Off,
    Frames,  // every frame but the half-second card-status polls
    Polls,   // the polls as well
    All,     // also the USB control requests, and each frame's bytes as they went
};

// "frames", "polls", "all" (or "off").
std::optional<TraceLevel> ParseTraceLevel(std::string_view text);

// One trace line: "   512.000 ms  #1 >  reader    card power-on, ...".
std::string FormatDecodedLine(const usbbus::TraceEntry& entry, const DecodedTransfer& decoded, bool withBytes);

class TraceSink {
public:
    TraceSink(TraceLevel level, std::FILE* out) : level_(level), out_(out) {}
    ~TraceSink();
    TraceSink(const TraceSink&) = delete;
    TraceSink& operator=(const TraceSink&) = delete;

    bool OpenCapture(const std::string& path, int64_t startUnixMicros, std::string* error);
    // Also writes the bulk transfers as a session script's wire lines, ready to replay against
    // the scripted device: each frame "wire > ..." and each reply "wire < ..." in order; the
    // card-status polls as standing answers ("wire always > 1F 89 | < ...") wherever their
    // answer changes, since a replay's polls need not fall where these did.
    bool OpenWireRecord(const std::string& path, std::string* error);
    // Starts listening to the bus; Detach (or the destructor) stops.
    void Attach(usbbus::Bus& bus);
    void Detach();
    // Closes the capture and the wire record; false when writing either failed.
    bool CloseCapture(std::string* error);

    void Take(const usbbus::TraceEntry& entry);
    uint64_t Transfers() const;

private:
    mutable std::mutex lock_;  // transfers complete on several threads
    TraceLevel level_;
    std::FILE* out_;
    WireDecoder decoder_;
    void RecordWire(const usbbus::TraceEntry& entry, const DecodedTransfer& decoded);

    PcapWriter capture_;
    std::FILE* wire_ = nullptr;
    std::string wirePath_;
    bool pollAnswerPending_ = false;  // a poll frame went out; its answer decides the standing line
    std::vector<uint8_t> standingPollAnswer_;
    std::string wireFrame_;  // a frame written as "> ..." waiting for its reply on the same line
    void FlushWireFrame();
    usbbus::Bus* bus_ = nullptr;
    uint64_t transfers_ = 0;
};

}  // namespace tallixctl
