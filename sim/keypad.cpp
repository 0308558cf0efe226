// The keypad channels 3F, 4F and 5F: framing, the rows of each channel and the key script.

#include "sim/terminal_impl.h"

namespace sim {

// Lays the frame out as the swapped channel byte, the status and the data, then closes it with the
// XOR of those bytes. Reply queues it with readyAt, so the caller decides the earliest time the
// host can see it.
void Terminal::Impl::KeypadAnswer(uint8_t channel, uint8_t status, std::vector<uint8_t> bytes, LONGLONG readyAt)
{
    std::vector<uint8_t> frame = {Swapped(channel), status};
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    uint8_t final = Xor(frame, frame.size());
    if (TakeFault(FaultKind::WrongFinalByte)) final ^= 0xFF;
    frame.push_back(final);
    Reply(std::move(frame), readyAt);
}

// A refusal travels as an ordinary keypad answer whose one data byte is the detail, so it also
// gets a check byte. The count and the log entry come first and are stamped now, even when readyAt
// lies in the future, as after a PIN timeout.
void Terminal::Impl::KeypadRefuse(uint8_t channel, uint8_t status, uint8_t detail, const char* why, LONGLONG readyAt)
{
    refusals++;
    Note(LogEntry::Kind::Refusal, {status, detail}, why);
    KeypadAnswer(channel, status, {detail}, readyAt);
}

// The answer length E of a row, or 0 for a command the channel does not know.
size_t Terminal::Impl::RowLength(uint8_t channel, const std::vector<uint8_t>& c, bool* countedInput)
{
    *countedInput = false;
    // The length counts the status byte but neither the channel byte nor the check byte, so the
    // smallest known row is 2: status and one data byte. KeypadFrame and KeypadRow rely on that
    // when they build e - 1 bytes.
    uint8_t cmd = c[0];
    if (channel == 0x5F) {
        switch (cmd) {
        case 0x80: return 4;
        case 0x84: case 0x8A: return 2;
        case 0x85: case 0x8B: return 3;
        // A memory read answers status, a count and up to 59 bytes: asking for 100 gives 61,
        // asking for 10 gives 12. A command too short to hold the request gets 2, just so that it
        // counts as known and KeypadFrame refuses its length instead.
        case 0x86: return c.size() >= 3 ? std::min<size_t>(c[2], 59) + 2 : 2;
        case 0x89: return 20;
        case 0x8F: *countedInput = true; return 2;
        default: return 0;
        }
    }
    if (channel == 0x4F) {
        switch (cmd) {
        case 0x84: case 0x85: case 0x86: return 2;
        case 0x87: *countedInput = true; return 20;
        case 0x88: *countedInput = true; return 10;
        case 0x89: case 0x8A: case 0x8B: return 3;
        case 0x8C: case 0x8D: case 0x8E: case 0x8F: *countedInput = true; return 2;
        default: return 0;
        }
    }
    switch (cmd) {
    case 0x84: case 0x85: case 0x86: case 0x87: case 0x89: case 0x8D: case 0x8E: return 2;
    case 0x8A: case 0x8B: return 3;
    default: return 0;
    }
}

// Takes one frame through length, check byte and standby tests, then either adds it to a command
// already begun on this channel or treats it as a new one. A finished command goes to KeypadRow; a
// part is answered with an intermediate reply.
void Terminal::Impl::KeypadFrame(const std::vector<uint8_t>& f)
{
    uint8_t channel = f[0];
    if (f.size() < 3 || f.size() > kMaxPiece + 2) {
        continuation = Continuation{};
        return KeypadRefuse(channel, 0x67, 0x00, "keypad frame length");
    }
    if (Xor(f, f.size() - 1) != f.back()) {
        continuation = Continuation{};
        return KeypadRefuse(channel, 0x69, 0x88, "keypad check byte");
    }
    if (!active) return KeypadRefuse(channel, 0x69, 0x85, "keypad in standby");
    std::vector<uint8_t> piece(f.begin() + 1, f.end() - 1);
    if (continuation.channel == channel) {
        Continuation& c = continuation;
        if (c.command.size() + piece.size() > c.total) {
            continuation = Continuation{};
            return KeypadRefuse(channel, 0x67, 0x00, "continuation longer than the command");
        }
        // Just the last piece may be shorter than kMaxPiece; a short one before that would mean
        // bytes went missing.
        if (c.command.size() + piece.size() < c.total && piece.size() != kMaxPiece) {
            continuation = Continuation{};
            return KeypadRefuse(channel, 0x67, 0x00, "short keypad piece");
        }
        c.command.insert(c.command.end(), piece.begin(), piece.end());
        bool counted;
        size_t e = RowLength(channel, c.command, &counted);
        if (c.command.size() < c.total) {
            // The intermediate reply is as long as the final one, marked by 01 in its first data
            // byte: for a row of 20 it holds 01 and 18 zeros.
            std::vector<uint8_t> more(e - 1, 0);
            more[0] = 0x01;
            return KeypadAnswer(channel, kOk, more);
        }
        // c refers to continuation, so the command has to be moved out before the reset wipes it.
        std::vector<uint8_t> command = std::move(c.command);
        continuation = Continuation{};
        return KeypadRow(channel, command, e);
    }
    bool counted;
    size_t e = RowLength(channel, piece, &counted);
    if (e == 0) {
        blockRead.valid = false;
        return KeypadRefuse(channel, 0x6D, 0x00, "unknown keypad command");
    }
    if (counted) {
        if (piece.size() < 3) return KeypadRefuse(channel, 0x67, 0x00, "keypad command length");
        // The third byte counts the data after the three header bytes: a count of 100 makes a
        // command of 103 bytes, sent in pieces when it does not fit in one.
        size_t total = piece[2] + 3u;
        if (piece.size() > total) return KeypadRefuse(channel, 0x67, 0x00, "keypad command length");
        if (piece.size() < total) {
            if (piece.size() != kMaxPiece) return KeypadRefuse(channel, 0x67, 0x00, "short keypad piece");
            continuation = Continuation{channel, piece, total};
            std::vector<uint8_t> more(e - 1, 0);
            more[0] = 0x01;
            return KeypadAnswer(channel, kOk, more);
        }
    } else if (piece.size() != 3) {
        return KeypadRefuse(channel, 0x67, 0x00, "keypad command length");
    }
    KeypadRow(channel, piece, e);
}

// Folds the selected key's number, its bytes and the data into a 64-bit state by xor and multiply,
// then stirs in the index for each output byte and takes bits 32 to 39. The same key and data give
// the same result.
std::vector<uint8_t> Terminal::Impl::Digest(const std::vector<uint8_t>& data, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ULL ^ selectedKey;
    for (uint8_t k : keys[selectedKey]) h = (h ^ k) * 0x100000001B3ULL;
    for (uint8_t b : data) h = (h ^ b) * 0x100000001B3ULL;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ i) * 0x100000001B3ULL;
        out.push_back(static_cast<uint8_t>(h >> 32));
    }
    return out;
}

void Terminal::Impl::KeypadRow(uint8_t channel, const std::vector<uint8_t>& c, size_t e)
{
    uint8_t cmd = c[0];
    // Another row run in between ends a resumable block read.
    if (!(channel == 0x5F && cmd == 0x86)) blockRead.valid = false;
    auto ok = [&](std::vector<uint8_t> bytes) {
        // Handlers may pass fewer bytes than the row needs; zeros fill the rest, which keeps the
        // length equal to what RowLength promised.
        bytes.resize(e - 1, 0);
        KeypadAnswer(channel, kOk, std::move(bytes));
    };
    std::vector<uint8_t> data(c.begin() + 3, c.end());
    if (channel == 0x5F) {
        switch (cmd) {
        case 0x80: return ok({0x02, settings.firmwareMajor, settings.firmwareMinor});
        case 0x84: display.clear(); return ok({0x00});
        case 0x85: return ok({0x02, 0x10});
        case 0x86: {
            uint8_t block = c[1], r = c[2];
            if (block > 3) return KeypadRefuse(channel, 0x6B, 0x00, "memory block number");
            // r is the number of bytes still wanted. Asking for 200 returns bytes 0 to 58; a
            // following request for 141 is taken as the rest and starts at 59, then 82 at 118 and
            // 23 at 177. Another value or block starts at 0 again.
            size_t offset = 0;
            if (blockRead.valid && blockRead.block == block && blockRead.remaining > 59 &&
                r == blockRead.remaining - 59)
                offset = blockRead.offset + 59;
            size_t count = std::min<size_t>(r, 59);
            blockRead = BlockRead{true, block, r, offset};
            std::vector<uint8_t> bytes = {static_cast<uint8_t>(count)};
            for (size_t i = 0; i < count; ++i) bytes.push_back(memory[block][(offset + i) % 256]);
            return ok(bytes);
        }
        case 0x89: {
            std::vector<uint8_t> bytes = {0x12};
            std::string serial = settings.serialNumber, model = settings.model;
            // Padding or cutting both names to 8 keeps the row at 1 + 8 + 2 + 8 = 19 bytes after
            // the status.
            serial.resize(8, ' ');
            model.resize(8, ' ');
            bytes.insert(bytes.end(), serial.begin(), serial.end());
            bytes.push_back(settings.hardwareMajor);
            bytes.push_back(settings.hardwareMinor);
            bytes.insert(bytes.end(), model.begin(), model.end());
            return ok(bytes);
        }
        case 0x8A: {
            uint8_t previous = leds;
            leds = c[1];
            return ok({previous});
        }
        case 0x8B: {
            LONGLONG now = Now();
            uint8_t waiting = 0;
            for (const auto& k : timedKeys)
                if (k.first <= now) waiting++;
            return ok({waiting, lastKey});
        }
        case 0x8F: display.assign(data.begin(), data.end()); return ok({0x00});
        }
    } else if (channel == 0x4F) {
        switch (cmd) {
        case 0x84: selectedKey = 0; return ok({0x00});
        case 0x85:
            if (c[1] > 7) return KeypadRefuse(channel, 0x6B, 0x00, "key number");
            selectedKey = c[1];
            return ok({0x00});
        case 0x86: keys = {}; keysLoaded = 0; return ok({0x00});
        case 0x87: {
            std::vector<uint8_t> bytes = {0x12};
            auto d = Digest(data, 18);
            bytes.insert(bytes.end(), d.begin(), d.end());
            return ok(bytes);
        }
        case 0x88: {
            std::vector<uint8_t> bytes = {0x08};
            for (size_t i = 0; i < 8; ++i)
                bytes.push_back(static_cast<uint8_t>((i < data.size() ? data[i] : 0) ^ keys[selectedKey][i]));
            return ok(bytes);
        }
        case 0x89: return ok({0x01, 0x00});
        case 0x8A: return ok({selectedKey, keysLoaded});
        case 0x8B: {
            std::vector<uint8_t> bytes;
            for (int i = 0; i < 2; ++i) {
                random = random * 6364136223846793005ULL + 1442695040888963407ULL;
                bytes.push_back(static_cast<uint8_t>(random >> 56));
            }
            return ok(bytes);
        }
        case 0x8C:
            if (c[1] > 7) return KeypadRefuse(channel, 0x6B, 0x00, "key number");
            if (data.size() != 8) return KeypadRefuse(channel, 0x67, 0x00, "key length");
            std::copy(data.begin(), data.end(), keys[c[1]].begin());
            keysLoaded |= static_cast<uint8_t>(1u << c[1]);
            return ok({0x00});
        case 0x8D:
            if (c[1] > 7) return KeypadRefuse(channel, 0x6B, 0x00, "key number");
            keys[c[1]] = {};
            keysLoaded &= static_cast<uint8_t>(~(1u << c[1]));
            return ok({0x00});
        case 0x8E:
            if (c[1] > 3) return KeypadRefuse(channel, 0x6B, 0x00, "memory block number");
            // The count byte limits data to 255 bytes, which fits the 256 of a block; bytes past
            // the data keep their old value.
            std::copy(data.begin(), data.end(), memory[c[1]].begin());
            return ok({0x00});
        case 0x8F: display.assign(data.begin(), data.end()); return ok({0x00});
        }
    } else {
        switch (cmd) {
        case 0x84: {
            LONGLONG now = Now();
            while (!timedKeys.empty() && timedKeys.front().first <= now) timedKeys.pop_front();
            StartListening(now);
            return ok({0x00});
        }
        case 0x85: return ok({static_cast<uint8_t>(ClosePinStep() ? 1 : 0)});
        case 0x86:
        case 0x87: return OpenPinStep(c);
        case 0x89: {
            LONGLONG now = Now();
            if (timedKeys.empty() || timedKeys.front().first > now) return ok({0x00});
            lastKey = timedKeys.front().second;
            timedKeys.pop_front();
            return ok({lastKey});
        }
        case 0x8A: return ok({0x0F, 0x01});
        case 0x8B: return ok({lastPinDigits, lastPinOutcome});
        case 0x8D: Note(LogEntry::Kind::Event, {}, "beep"); return ok({0x00});
        case 0x8E: return ok({0x00});
        }
    }
    KeypadRefuse(channel, 0x6D, 0x00, "unknown keypad command");
}

// Turns the scripted delays into absolute times, each counted from the key before: delays of 100,
// 100 and 50 ms give 100, 200 and 250 ms. Starting no earlier than the last queued key keeps
// timedKeys in time order, which its readers depend on as they look at the front.
void Terminal::Impl::StartListening(LONGLONG at)
{
    LONGLONG t = timedKeys.empty() ? at : std::max(at, timedKeys.back().first);
    for (const KeyPress& k : script) {
        t += static_cast<LONGLONG>(k.delayMillis) * ntos::kTicksPerMillisecond;
        timedKeys.emplace_back(t, k.key);
    }
    script.clear();
}

}  // namespace sim
