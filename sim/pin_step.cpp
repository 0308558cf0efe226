// The PIN step: 3F 86 / 3F 87 take a PIN from the keypad, and the card command that follows
// carries it in place of its filler bytes until 3F 85 closes the step.

#include "sim/t1_block.h"
#include "sim/terminal_impl.h"

namespace sim {

void Terminal::Impl::OpenPinStep(const std::vector<uint8_t>& c)
{
    const uint8_t channel = 0x3F;
    // A refused entry takes nobody's typing: what was typed for it is dropped with it.
    auto refuse = [&](uint8_t status, uint8_t detail, const char* why) {
        script.clear();
        timedKeys.clear();
        KeypadRefuse(channel, status, detail, why);
    };
    if (c[2] != 0) return refuse(0x67, 0x00, "PIN step count byte");
    if (pin.open || entry.waiting) return refuse(0x69, 0x85, "PIN step already open");
    entry = PinEntry{};
    entry.command = c;
    entry.opened = Now();
    // The terminal is told the most digits, never a time: its entry time is its own.
    entry.deadline = entry.opened + settings.pinEntryTimeout;
    entry.maxDigits = (c[1] & 0x7F) ? std::min<size_t>(c[1] & 0x7F, 12) : 12;
    entry.minDigits = std::min<size_t>(settings.pinMinDigits, entry.maxDigits);
    entry.waiting = true;
    StartListening(entry.opened);
    RunPinEntry(false);
    if (entry.waiting) {
        // Keys typed while the keypad waits count (ScriptKeys runs the entry on); if none ends
        // it, the deadline does.
        entry.timer = Schedule(
            entry.deadline,
            [](Impl& impl) {
                std::lock_guard<std::mutex> guard(impl.lock);
                impl.entry.timer = 0;
                if (impl.entry.waiting) impl.RunPinEntry(true);
                impl.PumpLocked();
            },
            "tallix PIN entry deadline");
    }
}

void Terminal::Impl::RunPinEntry(bool final)
{
    while (!timedKeys.empty()) {
        LONGLONG at = std::max(timedKeys.front().first, entry.opened);
        if (at > entry.deadline) break;
        uint8_t key = timedKeys.front().second;
        timedKeys.pop_front();
        lastKey = key;
        if (key >= '0' && key <= '9') {
            if (entry.digits.size() < entry.maxDigits) entry.digits.push_back(static_cast<char>(key));
        } else if (key == kKeyClear) {
            entry.digits.clear();
        } else if (key == kKeyCancel) {
            return EndPinEntry(1, at);
        } else if (key == kKeyEnter && entry.digits.size() >= entry.minDigits) {
            return EndPinEntry(0, at);
        }
    }
    if (final) EndPinEntry(2, entry.deadline);
}

void Terminal::Impl::EndPinEntry(int outcome, LONGLONG end)
{
    const uint8_t channel = 0x3F;
    if (entry.timer != 0) {
        timers.erase(entry.timer);
        ntos::CancelTimer(entry.timer);
    }
    const std::vector<uint8_t> c = std::move(entry.command);
    const std::string digits = std::move(entry.digits);
    entry = PinEntry{};
    // Keys left over belong to no later entry.
    script.clear();
    timedKeys.clear();
    lastPinOutcome = static_cast<uint8_t>(outcome);
    lastPinDigits = static_cast<uint8_t>(outcome == 0 ? digits.size() : 0);
    if (outcome != 0) {
        return KeypadRefuse(channel, 0x64, static_cast<uint8_t>(outcome == 1 ? 0x01 : 0x00),
                            outcome == 1 ? "PIN entry cancelled" : "PIN entry timed out", end);
    }
    pin = PinStep{};
    pin.open = true;
    pin.t1 = (c[1] & 0x80) != 0;
    if (c[0] == 0x86) {
        pin.replacement.assign(digits.begin(), digits.end());
    } else {
        pin.replacement.assign(8, 0xFF);
        pin.replacement[0] = static_cast<uint8_t>(0x20 | digits.size());
        for (size_t i = 0; i < digits.size(); ++i) {
            uint8_t nibble = static_cast<uint8_t>(digits[i] - '0');
            uint8_t& target = pin.replacement[1 + i / 2];
            target = (i % 2 == 0) ? static_cast<uint8_t>((nibble << 4) | (target & 0x0F))
                                  : static_cast<uint8_t>((target & 0xF0) | nibble);
        }
    }
    Note(LogEntry::Kind::Event, {}, "PIN step open");
    KeypadAnswer(channel, kOk, {static_cast<uint8_t>(digits.size())}, end);
}

bool Terminal::Impl::ClosePinStep()
{
    bool wasOpen = pin.open;
    pin = PinStep{};
    return wasOpen;
}

// Replaces the filler bytes of a card command by the PIN while a PIN step is open.
void Terminal::Impl::ApplyPinRaw(std::vector<uint8_t>& bytes)
{
    if (!pin.open) return;
    if (pin.t1) {
        t1::Block block;
        bool crc = atrInfo.crc;
        if (t1::Parse(bytes, crc, &block) != t1::ParseResult::Ok || !t1::IsI(block.pcb)) return;
        if (t1::INs(block.pcb) == pin.lastNs) {
            // The host repeats its last I-block after an error: it gets the same digits.
            pin.apduOffset = pin.offsetBeforeLast;
            pin.used = pin.usedBeforeLast;
        }
        pin.lastNs = t1::INs(block.pcb);
        // Kept before the block is changed, so that a repeat can rewind to here.
        pin.offsetBeforeLast = pin.apduOffset;
        pin.usedBeforeLast = pin.used;
        for (auto& b : block.inf) {
            // The count runs on across chained blocks, and the first five bytes of the APDU stay
            // as sent, so an FF in the header is not taken for filler.
            if (pin.apduOffset >= 5 && b == 0xFF && pin.used < pin.replacement.size()) b = pin.replacement[pin.used++];
            pin.apduOffset++;
        }
        // The changed information field needs a new check value.
        bytes = t1::Build(block.nad, block.pcb, block.inf, crc);
        return;
    }
    for (auto& b : bytes) {
        // The position counts raw bytes since the step opened, because T=0 sends the header and
        // the data in separate transmissions.
        if (pin.streamOffset >= 5 && b == 0xFF && pin.used < pin.replacement.size()) b = pin.replacement[pin.used++];
        pin.streamOffset++;
    }
}

void Terminal::Impl::ApplyPinApdu(std::vector<uint8_t>& apdu)
{
    if (!pin.open) return;
    for (size_t i = 5; i < apdu.size(); ++i)
        if (apdu[i] == 0xFF && pin.used < pin.replacement.size()) apdu[i] = pin.replacement[pin.used++];
}

}  // namespace sim
