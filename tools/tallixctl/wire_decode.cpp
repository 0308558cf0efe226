/*
 * Turns captured USB transfers into readable text, one result per trace entry. A transfer goes by
 * kind: control requests are described from their setup values alone, frames from the host are
 * parsed by channel and code, and reads are interpreted through the frame last sent to the same
 * device. That memory, kept per device, is the only state, so entries must be passed in the order
 * they were traced. Sending replaces the remembered frame, and the first successful read uses it
 * up. Damaged or short data is described in the text, not rejected.
 */
#include "wire_decode.h"

#include <cstdarg>
#include <cstdio>

#include "hex.h"

namespace tallixctl {

namespace {

// XORs the first `count` bytes, stopping at the end of the vector if `count` is larger. Both
// directions use it with size - 1, which leaves out the trailing check byte.
uint8_t XorOf(const std::vector<uint8_t>& bytes, size_t count)
{
    uint8_t value = 0;
    for (size_t i = 0; i < count && i < bytes.size(); ++i) value ^= bytes[i];
    return value;
}

// The last byte must equal the XOR of all bytes before it. For 1F 41 05 5B: 1F ^ 41 = 5E, 5E ^ 05
// = 5B, so the text is "check 5B ok". A mismatch prints both values and decoding goes on.
std::string CheckByte(const std::vector<uint8_t>& frame)
{
    if (frame.size() < 2) return "no check byte";
    const uint8_t expected = XorOf(frame, frame.size() - 1);
    return expected == frame.back() ? Format("check %02X ok", frame.back())
                                    : Format("check %02X WRONG (XOR %02X)", frame.back(), expected);
}

const char* RegisterName(int number)
{
    switch (number) {
    case 1: return "ETU";
    case 3: return "guard time";
    case 5: return "waiting time";
    case 11: return "block waiting time";
    case 25: return "register 25";
    default: return "";
    }
}

// Indexed by the low digit of a register code: F0 to F4 write and E0 to E4 read the same five
// registers. F3 and E3 both give register 11. Callers check the code range before indexing.
constexpr int kRegisterByCode[5] = {1, 3, 5, 11, 25};

// Reads at most four bytes from index `from`, most significant first. 1F F0 01 74 read from index
// 2 gives 1 * 256 + 116 = 372. A shorter value is not padded, further bytes are ignored, and a
// start past the end gives 0.
uint32_t BigEndian(const std::vector<uint8_t>& bytes, size_t from)
{
    uint32_t value = 0;
    for (size_t i = from; i < bytes.size() && i < from + 4; ++i) value = value << 8 | bytes[i];
    return value;
}

// Keypad rows whose input is "byte 2 + 3" bytes long (a count in byte 2, then data).
bool CountedRow(uint8_t channel, uint8_t code)
{
    // The 4F and 5F cases match the rows marked VendorInputCounted in the driver's keypad tables
    // and have to change with them. For a code missing here no remainder is noted, so the later
    // pieces of a long command would be read as new commands.
    switch (channel) {
    case 0x3F: return code == 0x86 || code == 0x87;
    case 0x4F: return code == 0x87 || code == 0x88 || (code >= 0x8C && code <= 0x8F);
    case 0x5F: return code == 0x8F;
    default: return false;
    }
}

// The three low bits are tested independently, so 07 gives "card present, powered, changed since
// the last poll". Higher bits show up only in the hex value.
std::string CardStatusText(uint8_t status)
{
    std::string text = Format("card status %02X: ", status);
    text += (status & 1) ? "card present" : "no card";
    if (status & 2) text += ", powered";
    if (status & 4) text += ", changed since the last poll";
    return text;
}

}  // namespace

const char* ReaderStatusName(uint8_t status)
{
    switch (status) {
    case 0x90: return "ok";
    case 0xA0: return "card changed";
    case 0xA1: return "no card";
    case 0xA2: return "check byte wrong";
    case 0xA3: return "length or value wrong";
    case 0xA4: return "card silent past its waiting time";
    case 0xA5: return "out of order";
    case 0xA6: return "unknown code";
    case 0xA7: return "no powered card";
    default: return "unknown status";
    }
}

// Channel and code are joined into one number for the switch, so 5F and 89 become 0x5F89. The
// result is never null: DecodeOut looks at its first character to decide whether a space is
// needed.
const char* KeypadCommandName(uint8_t channel, uint8_t code)
{
    switch (channel << 8 | code) {
    case 0x3F84: return "start key input";
    case 0x3F85: return "close the PIN step";
    case 0x3F86: return "PIN step, ASCII digits";
    case 0x3F87: return "PIN step, ISO 9564 format 2";
    case 0x3F89: return "next key";
    case 0x3F8A: return "keypad layout";
    case 0x3F8B: return "last PIN entry";
    case 0x3F8D: return "beep";
    case 0x3F8E: return "light";
    case 0x4F84: return "reset the security module";
    case 0x4F85: return "select key";
    case 0x4F86: return "erase all keys";
    case 0x4F87: return "digest";
    case 0x4F88: return "cipher";
    case 0x4F89: return "version";
    case 0x4F8A: return "key state";
    case 0x4F8B: return "random bytes";
    case 0x4F8C: return "load key";
    case 0x4F8D: return "erase key";
    case 0x4F8E: return "write memory";
    case 0x4F8F: return "display";
    case 0x5F80: return "firmware";
    case 0x5F84: return "clear the display";
    case 0x5F85: return "display size";
    case 0x5F86: return "read memory";
    case 0x5F89: return "identification";
    case 0x5F8A: return "set the LEDs";
    case 0x5F8B: return "keypad state";
    case 0x5F8F: return "show text";
    default: return "";
    }
}

DecodedTransfer WireDecoder::Decode(const usbbus::TraceEntry& entry)
{
    // The first entry seen for a device creates its state, with no frame sent yet. Control
    // requests leave that state unchanged, so one between a frame and its reply does not disturb
    // the pairing.
    DeviceState& device = devices_[entry.device];
    if (entry.kind == usbbus::TransferKind::Control) {
        DecodedTransfer decoded;
        decoded.control = true;
        decoded.channel = "usb";
        if (entry.request == 6) {
            // In the standard GET_DESCRIPTOR request the high byte of the value is the descriptor
            // type and the low byte its index: 0x0200 gives 2, a configuration descriptor.
            const int type = entry.value >> 8;
            decoded.text = Format("GET_DESCRIPTOR %s, %zu of %u bytes",
                                  type == 1 ? "device" : type == 2 ? "configuration" : "other",
                                  entry.bytes.size(), entry.requested);
        } else if (entry.request == 9) {
            decoded.text = Format("SET_CONFIGURATION %u", entry.value);
        } else {
            decoded.text = Format("request %u", entry.request);
        }
        if (entry.status != usbbus::kUsbdSuccess) decoded.text += ": " + usbbus::UsbdStatusName(entry.status);
        return decoded;
    }
    if (!entry.in) {
        DecodedTransfer decoded = DecodeOut(device, entry.bytes);
        if (entry.status != usbbus::kUsbdSuccess) decoded.text += "  [not taken: " + usbbus::UsbdStatusName(entry.status) + "]";
        return decoded;
    }
    return DecodeIn(device, entry);
}

DecodedTransfer WireDecoder::DecodeOut(DeviceState& device, const std::vector<uint8_t>& frame)
{
    DecodedTransfer decoded;
    // Recorded before any early return, so even an empty or malformed frame replaces the earlier
    // request. Otherwise the next reply would be decoded against a command it does not belong to.
    device.lastOut = frame;
    device.lastOutWasPoll = false;
    device.lastOutAnswered = false;
    if (frame.empty()) {
        decoded.channel = "raw";
        decoded.text = "empty frame";
        return decoded;
    }
    const uint8_t channel = frame[0];
    if (channel == 0x3F || channel == 0x4F || channel == 0x5F) {
        decoded.channel = Format("keypad %02X", channel);
        // The channel byte and the check byte are not part of the command. The test keeps the
        // unsigned subtraction from wrapping on a one-byte frame.
        const size_t commandBytes = frame.size() >= 2 ? frame.size() - 2 : 0;
        // Tested before the code is looked up, because the second byte of a continuation frame is
        // command data and could look like any code.
        if (device.continuationChannel == channel && device.continuationRemaining != 0) {
            decoded.text = Format("command continued, %zu bytes: %s, %s", commandBytes,
                                  FormatHex(std::span(frame).subspan(1, commandBytes)).c_str(), CheckByte(frame).c_str());
            // The minimum stops the unsigned remainder from wrapping when a frame carries more
            // than was still expected.
            device.continuationRemaining -= std::min(device.continuationRemaining, commandBytes);
            return decoded;
        }
        // Another keypad channel, or a finished command, starts afresh here; what was left of a
        // command on the previous channel is dropped.
        device.continuationChannel = 0;
        device.continuationRemaining = 0;
        if (commandBytes == 0) {
            decoded.text = "frame without a command";
            return decoded;
        }
        const uint8_t code = frame[1];
        const char* name = KeypadCommandName(channel, code);
        decoded.text = Format("command %02X%s%s", code, *name ? " " : "", name);
        if (commandBytes > 1) {
            decoded.text += ": " + FormatHex(std::span(frame).subspan(2, commandBytes - 1));
        }
        decoded.text += ", " + CheckByte(frame);
        // Three command bytes guarantee that frame[3], the command's byte 2, exists and is not the
        // check byte.
        if (CountedRow(channel, code) && commandBytes >= 3) {
            // The count covers only the data, hence the 3 bytes before it. A count of 80 makes a
            // command of 83 bytes; if this frame carries 59 of them, 24 remain for the next frames
            // on this channel.
            const size_t total = static_cast<size_t>(frame[3]) + 3;
            if (total > commandBytes) {
                device.continuationChannel = channel;
                device.continuationRemaining = total - commandBytes;
            }
        }
        return decoded;
    }
    if (channel != 0x1F) {
        decoded.channel = "raw";
        decoded.text = Format("%zu bytes without a channel: %s", frame.size(), FormatHex(frame).c_str());
        return decoded;
    }
    decoded.channel = "reader";
    if (frame.size() < 2) {
        decoded.text = "frame without a code";
        return decoded;
    }
    const uint8_t code = frame[1];
    // Everything after the code, including a trailing check byte where the frame has one; the
    // branches that need it removed do so themselves.
    const std::span<const uint8_t> data = std::span(frame).subspan(2);
    // For card reads the code is itself the byte limit, so 05 asks for up to 5 bytes and 3B for up
    // to 59.
    if (code <= 0x3B) {
        decoded.text = Format("read card data, up to %u bytes", code);
    } else if (code >= 0x40 && code <= 0x7B) {
        // The low six bits are the count: 45 announces 5 bytes, 7B announces 59.
        const size_t count = code & 0x3F;
        // Channel, code and check byte are the 3 that are not card data. Printing the smaller of
        // `carried` and `count` keeps the span inside the frame, and a difference is noted in the
        // text.
        const size_t carried = frame.size() >= 3 ? frame.size() - 3 : 0;
        decoded.text = Format("card data (%zu): %s, %s", count,
                              FormatHex(std::span(frame).subspan(2, std::min(count, carried))).c_str(),
                              CheckByte(frame).c_str());
        if (carried != count) decoded.text += Format(" [frame carries %zu]", carried);
    } else if (code >= 0xF0 && code <= 0xF4) {
        const int reg = kRegisterByCode[code - 0xF0];
        decoded.text = Format("write register %d (%s) = %s", reg, RegisterName(reg), FormatHex(data).c_str());
        if (!data.empty()) decoded.text += Format(" (%u)", BigEndian(frame, 2));
    } else if (code >= 0xE0 && code <= 0xE4) {
        const int reg = kRegisterByCode[code - 0xE0];
        decoded.text = Format("read register %d (%s)", reg, RegisterName(reg));
    } else {
        switch (code) {
        case 0x80: decoded.text = "firmware version?"; break;
        case 0x82: decoded.text = "send the card data to the card"; break;
        case 0x83:
            if (data.size() >= 2) {
                decoded.text = Format("card power-on, class %s, first byte within %u x 1250 cycles",
                                      data[0] == 1 ? "A (5 V)" : data[0] == 2 ? "B (3 V)" : "?", data[1]);
            } else {
                decoded.text = "card power-on (without its 2 bytes)";
            }
            break;
        case 0x84: decoded.text = "terminal active"; break;
        case 0x85: decoded.text = "terminal standby"; break;
        case 0x87: decoded.text = "card power-off"; break;
        case 0x89:
            decoded.text = "card status?";
            // Marked on the request here and remembered, so that DecodeIn can mark the answer as
            // part of the same poll.
            decoded.poll = true;
            device.lastOutWasPoll = true;
            break;
        case 0x8A: decoded.text = "pass-through by T=0"; break;
        case 0x8B: decoded.text = "pass-through by T=1"; break;
        case 0x8C: decoded.text = "pass-through answer?"; break;
        case 0x8D: decoded.text = "terminal control: " + FormatHex(data); break;
        case 0x9A:
        case 0x9B:
            // The data is a count, the payload and the check byte, so five bytes hold a payload of
            // three, starting at index 1. With two or fewer there is no payload, and the empty
            // span avoids an unsigned wrap in size - 2.
            decoded.text = Format("write-data %02X (%zu): %s, %s", code, data.empty() ? size_t{0} : size_t{data[0]},
                                  FormatHex(data.size() > 2 ? data.subspan(1, data.size() - 2) : data.subspan(0, 0)).c_str(),
                                  CheckByte(frame).c_str());
            break;
        default: decoded.text = Format("code %02X %s", code, FormatHex(data).c_str()); break;
        }
    }
    return decoded;
}

DecodedTransfer WireDecoder::DecodeIn(DeviceState& device, const usbbus::TraceEntry& entry)
{
    DecodedTransfer decoded;
    // Each frame has one reply; a read after it was answered is a raw read of whatever waits.
    const bool raw = device.lastOutAnswered;
    decoded.poll = device.lastOutWasPoll && !raw;
    const std::vector<uint8_t>& reply = entry.bytes;
    const std::vector<uint8_t>& request = device.lastOut;
    // Channel 0 stands for "no request to go by" and leads to the raw branch below, either before
    // any frame was sent or after its reply was taken.
    const uint8_t channel = request.empty() || raw ? 0 : request[0];
    // Only a successful read uses up the request. A cancelled or failed one leaves it open, so a
    // repeated read, such as the driver makes after a keypad time-out, is still decoded as the
    // answer. `raw` has to be computed before this line.
    if (entry.status == usbbus::kUsbdSuccess) device.lastOutAnswered = true;
    decoded.channel = channel == 0x1F ? "reader" : (channel == 0x3F || channel == 0x4F || channel == 0x5F)
                                                       ? Format("keypad %02X", channel)
                                                       : "raw";
    if (entry.status != usbbus::kUsbdSuccess) {
        decoded.text = entry.status == usbbus::kUsbdCanceled ? Format("read of %u cancelled (nothing came)", entry.requested)
                                                             : "read failed: " + usbbus::UsbdStatusName(entry.status);
        if (!reply.empty()) decoded.text += ": " + FormatHex(reply);
        return decoded;
    }
    if (reply.empty()) {
        decoded.text = "empty reply";
        return decoded;
    }
    if (channel == 0x3F || channel == 0x4F || channel == 0x5F) {
        // A keypad answer carries the channel with its two hex digits swapped: 5F is answered on
        // F5. The cast drops the bits the left shift pushes above the low byte.
        const uint8_t swapped = static_cast<uint8_t>(channel << 4 | channel >> 4);
        if (reply[0] != swapped || reply.size() < 2) {
            decoded.text = "answer on the wrong channel: " + FormatHex(reply);
            return decoded;
        }
        const uint8_t status = reply[1];
        // From three bytes on, the last is the final XOR byte and not part of the body; a two-byte
        // reply is channel and status only. F5 90 00 65 therefore has the single body byte 00.
        const size_t bodyEnd = reply.size() >= 3 ? reply.size() - 1 : reply.size();
        const std::span<const uint8_t> body = std::span(reply).subspan(2, bodyEnd > 2 ? bodyEnd - 2 : 0);
        if (status == 0x90) {
            decoded.text = "ok: " + FormatHex(body);
        } else {
            decoded.text = Format("refused %02X %s", status, FormatHex(body).c_str());
            // A refusal is the status and the first body byte read as one number. An empty body
            // counts as 00, so F5 67 92 is looked up as 6700 and reported as a length error.
            switch (status << 8 | (body.empty() ? 0 : body[0])) {
            case 0x6700: decoded.text += " (length)"; break;
            case 0x6988: decoded.text += " (check byte)"; break;
            case 0x6985: decoded.text += " (out of order)"; break;
            case 0x6D00: decoded.text += " (unknown command)"; break;
            case 0x6B00: decoded.text += " (parameter out of range)"; break;
            case 0x6400: decoded.text += " (PIN entry timed out)"; break;
            case 0x6401: decoded.text += " (PIN entry cancelled)"; break;
            default: break;
            }
        }
        if (reply.size() >= 3) {
            const uint8_t expected = XorOf(reply, reply.size() - 1);
            decoded.text += reply.back() == expected ? Format(", final %02X", reply.back())
                                                     : Format(", final %02X (XOR %02X)", reply.back(), expected);
        }
        return decoded;
    }
    if (channel != 0x1F) {
        decoded.text = Format("%zu raw bytes: %s", reply.size(), FormatHex(reply).c_str());
        return decoded;
    }
    // F1 is the reader channel 1F with its digits swapped. The bytes after it have no fixed
    // layout, so the branches below choose one by the request's code.
    if (reply[0] != 0xF1 || reply.size() < 2) {
        decoded.text = "not a reader-channel reply: " + FormatHex(reply);
        return decoded;
    }
    const uint8_t second = reply[1];
    const uint8_t code = request.size() >= 2 ? request[1] : 0;
    const std::span<const uint8_t> rest = std::span(reply).subspan(2);
    if (code == 0x80) {
        // The minor number is padded to two digits, so 02 05 prints as 2.05; a missing one prints
        // as 00.
        decoded.text = Format("firmware %u.%02u", second, rest.empty() ? 0u : rest[0]);
    } else if (code == 0x89) {
        decoded.text = CardStatusText(second);
    } else if (code >= 0xE0 && code <= 0xE4) {
        // A register answer has no status byte: the value begins directly after the channel, so
        // `second` is already its first byte.
        decoded.text = Format("register %d = %s", kRegisterByCode[code - 0xE0],
                              FormatHex(std::span(reply).subspan(1)).c_str());
    } else if (code <= 0x3B && second >= 1 && second <= 0x3F) {
        // `second` is the announced count. A transfer cut short may hold fewer bytes, so the
        // smaller number is printed and the shortfall noted.
        const size_t carried = reply.size() - 2;
        decoded.text = Format("card bytes (%u): %s", second,
                              FormatHex(rest.subspan(0, std::min<size_t>(second, carried))).c_str());
        if (carried < second) decoded.text += Format(" [transfer carries %zu]", carried);
    } else if (code <= 0x3B && second == 0) {
        decoded.text = "no card bytes yet";
    } else if (code == 0x8C) {
        // Only A4 means "still working"; any other byte is the answer's length (FF: 256).
        decoded.text = second == 0xA4 ? std::string("card still working (A4)")
                                      : Format("answer of %u bytes and SW1 SW2 ready", second == 0xFF ? 256u : second);
    } else {
        // Also reached by a card read whose second byte is above 3F, since that is a status and
        // not a count. A4 is then "card silent past its waiting time", while after 8C the same
        // byte means the card is still working.
        decoded.text = Format("%s (%02X)", ReaderStatusName(second), second);
        if (!rest.empty()) decoded.text += " " + FormatHex(rest);
    }
    return decoded;
}

}  // namespace tallixctl
