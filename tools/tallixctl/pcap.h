// A USB capture of the wire trace that Wireshark and tshark open: the pcap file format with the
// Linux usbmon link type (memory-mapped header, 64 bytes), each transfer written as its submit
// event and its completion event, as a Linux host would have captured them. Written as the
// transfers happen, so a long session costs no memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "usb_bus.h"

namespace tallixctl {

class PcapWriter {
public:
    // `startUnixMicros`: wall-clock time of the machine's start (the trace counts from there).
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // False, with `error` set, when the file cannot be made.
    bool Open(const std::string& path, int64_t startUnixMicros, std::string* error);
    void Write(const usbbus::TraceEntry& entry);
    // Flushes and closes; false when a write failed on the way.
    bool Close(std::string* error);
    bool IsOpen() const { return file_ != nullptr; }
    uint64_t Packets() const { return packets_; }

    static constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

private:
    void Event(const usbbus::TraceEntry& entry, bool submit, uint64_t id);

    std::FILE* file_ = nullptr;
    std::string path_;
    int64_t startUnixMicros_ = 0;
    uint64_t nextId_ = 1;
    uint64_t packets_ = 0;
    bool failed_ = false;
};

// 2026-01-01 00:00 UTC, where the virtual clock starts, in microseconds since 1970.
constexpr int64_t kVirtualEpochUnixMicros = 1767225600LL * 1000000LL;

}  // namespace tallixctl
