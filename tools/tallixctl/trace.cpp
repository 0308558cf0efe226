#include "trace.h"

#include "hex.h"

namespace tallixctl {

std::optional<TraceLevel> ParseTraceLevel(std::string_view text)
{
    if (text == "off" || text == "none") return TraceLevel::Off;
    if (text == "frames" || text.empty()) return TraceLevel::Frames;
    if (text == "polls") return TraceLevel::Polls;
    if (text == "all") return TraceLevel::All;
    return std::nullopt;
}

std::string FormatDecodedLine(const usbbus::TraceEntry& entry, const DecodedTransfer& decoded, bool withBytes)
{
    char head[64];
    std::snprintf(head, sizeof head, "%12.3f ms  #%u %s  %-9s ", static_cast<double>(entry.completed) / 10000.0,
                  entry.device, decoded.control ? "=" : entry.in ? "<" : ">", decoded.channel.c_str());
    std::string line = head + decoded.text;
    if (withBytes && !decoded.control) line += "   {" + FormatHex(entry.bytes) + "}";
    return line;
}

TraceSink::~TraceSink()
{
    Detach();
    capture_.Close(nullptr);
}

bool TraceSink::OpenCapture(const std::string& path, int64_t startUnixMicros, std::string* error)
{
    std::lock_guard guard(lock_);
    return capture_.Open(path, startUnixMicros, error);
}

void TraceSink::Attach(usbbus::Bus& bus)
{
    bus_ = &bus;
    bus.SetTraceListener([this](const usbbus::TraceEntry& entry) { Take(entry); });
}

void TraceSink::Detach()
{
    if (bus_ != nullptr) bus_->SetTraceListener({});
    bus_ = nullptr;
}

bool TraceSink::CloseCapture(std::string* error)
{
    std::lock_guard guard(lock_);
    return capture_.Close(error);
}

void TraceSink::Take(const usbbus::TraceEntry& entry)
{
    std::lock_guard guard(lock_);
    ++transfers_;
    capture_.Write(entry);
    if (level_ == TraceLevel::Off || out_ == nullptr) return;
    const DecodedTransfer decoded = decoder_.Decode(entry);
    if (decoded.control && level_ != TraceLevel::All) return;
    if (decoded.poll && level_ == TraceLevel::Frames) return;
    const std::string line = FormatDecodedLine(entry, decoded, level_ == TraceLevel::All);
    std::fprintf(out_, "%s\n", line.c_str());
}

uint64_t TraceSink::Transfers() const
{
    std::lock_guard guard(lock_);
    return transfers_;
}

}  // namespace tallixctl
