/*
 * Turns bus transfers into printed trace lines, a capture file and a replayable wire record.
 * Attach registers a callback that hands each transfer to Take, which counts it, writes it to the
 * capture, and decodes it only when a printout or a wire record needs it. One lock covers the
 * counter, the capture and the wire state, since transfers complete on several threads.
 * CloseCapture must come last, because a frame still waiting for its reply is written out there.
 */
#include "trace.h"

#include "hex.h"

namespace tallixctl {

std::optional<TraceLevel> ParseTraceLevel(std::string_view text)
{
    if (text == "off" || text == "none") return TraceLevel::Off;
    // Empty text selects Frames, while an unknown word gives nullopt.
    if (text == "frames" || text.empty()) return TraceLevel::Frames;
    if (text == "polls") return TraceLevel::Polls;
    if (text == "all") return TraceLevel::All;
    return std::nullopt;
}

std::string FormatDecodedLine(const usbbus::TraceEntry& entry, const DecodedTransfer& decoded, bool withBytes)
{
    char head[64];
    // Dividing by 10000 turns 100 ns units into milliseconds, so 5120000 prints as 512.000.
    std::snprintf(head, sizeof head, "%12.3f ms  #%u %s  %-9s ", static_cast<double>(entry.completed) / 10000.0,
                  entry.device, decoded.control ? "=" : entry.in ? "<" : ">", decoded.channel.c_str());
    std::string line = head + decoded.text;
    if (withBytes && !decoded.control) line += "   {" + FormatHex(entry.bytes) + "}";
    return line;
}

TraceSink::~TraceSink()
{
    // The bus must drop its callback, which holds this object, before the files go.
    Detach();
    CloseCapture(nullptr);
}

bool TraceSink::OpenWireRecord(const std::string& path, std::string* error)
{
    std::lock_guard guard(lock_);
    wire_ = std::fopen(path.c_str(), "w");
    if (wire_ == nullptr) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    wirePath_ = path;
    std::fprintf(wire_, "# The terminal's side of a recorded session, for the scripted wire device.\n");
    return true;
}

// Runs with lock_ already held by Take, and so must not take it again.
void TraceSink::RecordWire(const usbbus::TraceEntry& entry, const DecodedTransfer& decoded)
{
    if (wire_ == nullptr || decoded.control) return;
    if (decoded.poll) {
        if (!entry.in) {
            // An earlier frame that got no reply goes out on its own line, ahead of any standing
            // answer.
            FlushWireFrame();
            pollAnswerPending_ = true;
        } else if (pollAnswerPending_) {
            pollAnswerPending_ = false;
            // Only a successful answer that differs from the last is written, so answers A, A, B
            // give two lines.
            if (entry.status == usbbus::kUsbdSuccess && entry.bytes != standingPollAnswer_) {
                standingPollAnswer_ = entry.bytes;
                std::fprintf(wire_, "wire always > 1F 89 | < %s\n", FormatHex(entry.bytes).c_str());
            }
        }
        return;
    }
    if (!entry.in) {
        FlushWireFrame();
        wireFrame_ = "> " + FormatHex(entry.bytes);
        return;
    }
    std::string reply;
    if (entry.status == usbbus::kUsbdCanceled) {
        reply = "< timeout";
    } else if (entry.status == usbbus::kUsbdStall) {
        reply = "< stall";
    } else if (entry.status != usbbus::kUsbdSuccess && entry.status != usbbus::kUsbdErrorShortTransfer) {
        char text[32];
        std::snprintf(text, sizeof text, "< error %08X", static_cast<unsigned>(entry.status));
        reply = text;
    } else {
        // A short transfer counts as data here, and a reply without bytes is still recorded, as "<
        // empty".
        reply = entry.bytes.empty() ? "< empty" : "< " + FormatHex(entry.bytes);
    }
    // A frame and its reply on one line, as a reader of the script pairs them.
    std::fprintf(wire_, "wire %s%s\n", wireFrame_.empty() ? "" : (wireFrame_ + " | ").c_str(), reply.c_str());
    wireFrame_.clear();
}

void TraceSink::FlushWireFrame()
{
    if (wire_ != nullptr && !wireFrame_.empty()) std::fprintf(wire_, "wire %s\n", wireFrame_.c_str());
    wireFrame_.clear();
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
    bool good = capture_.Close(error);
    // Must precede fclose, as it writes to wire_.
    FlushWireFrame();
    if (wire_ != nullptr) {
        // Buffered output may fail only now, so the result of fclose decides too; its message
        // replaces one from the capture.
        if (std::fclose(wire_) != 0) {
            good = false;
            if (error) *error = "writing " + wirePath_ + " failed";
        }
        wire_ = nullptr;
    }
    return good;
}

void TraceSink::Take(const usbbus::TraceEntry& entry)
{
    std::lock_guard guard(lock_);
    ++transfers_;
    capture_.Write(entry);
    // With tracing off, a wire record alone still needs the decoding below.
    if ((level_ == TraceLevel::Off || out_ == nullptr) && wire_ == nullptr) return;
    const DecodedTransfer decoded = decoder_.Decode(entry);
    RecordWire(entry, decoded);
    if (level_ == TraceLevel::Off || out_ == nullptr) return;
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
