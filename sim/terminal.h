// The simulated Tallix terminal: its firmware as seen from the USB cable, with a card slot and a
// keypad. It stands behind the bus through the device seam (usbbus::UsbDevice).
//
// USB identity: one configuration (value 1, 32 bytes in all) whose interface 0 (vendor class)
// lists the bulk IN endpoint 0x82 first and the bulk OUT endpoint 0x01 second, 64 bytes each.
// Bulk transfers before the configuration was selected, or to any other endpoint, stall.
//
// Every OUT transfer is one frame. Its first byte names the channel: 0x1F the reader channel,
// 0x3F, 0x4F, 0x5F the keypad channels. Each frame is answered by one reply, which the next IN
// transfers carry in order (a reply waits in the terminal until an IN transfer asks for it; an IN
// transfer waits until there is a reply). Each transfer completes `latency` after it was
// submitted, or after its reply was ready. Without latency a transfer that can complete now does
// so inside Submit, on the submitter's thread, and with the line unmodelled too the card takes
// the bytes a frame sent once that frame has been answered, in the same call: a terminal that
// answers at once costs its host no timer and no thread hand-off. Selecting the configuration
// drops the replies still waiting, as it resets the endpoints.
//
// RAW PIPES. An OUT transfer whose first byte is no channel byte (or an empty one) is taken in,
// recorded (RawOut()) and not answered: there is no channel to answer on. An IN transfer gets
// the oldest reply waiting, whatever frame it belongs to; with none waiting it gets data queued
// with QueueRawIn(), else it stays pending until something comes or the bus cancels it.
//
// READER CHANNEL 0x1F (terminal answers begin with F1):
//   1F F0..F4 d..   register write (1, 3, 5, 11, 25): F1 90. Registers 1 and 3 take exactly 2
//                   bytes, 5 and 11 exactly 4, 25 1 to 4 (the leading bytes of a 4-byte value).
//                   Register 1 (ETU, clock cycles) must be 1 to 4094; register 3: byte 0 bits
//                   7..1 are terminal settings (stored as written and read back), bit 0 and byte
//                   1 the 9-bit guard time: a card byte lasts max(guard, 12) ETUs.
//   1F E0..E4       register read: F1 and the register bytes, most significant first.
//   1F 80           firmware version: F1 major minor.
//   1F 82           sends the card data written before to the card (raw: the host runs the
//                   protocol): F1 90, then the card's bytes arrive as card data.
//   1F 83 v t       power-on: v voltage class (1 class A 5 V, 2 class B 3 V), t the longest
//                   wait for the first ATR byte in units of 1250 clock cycles (0x20: 40000).
//                   Resets register 1 to 372 (the ATR always comes at F 372, D 1). F1 90, then
//                   the ATR arrives as card data.
//   1F 84 / 1F 85   terminal active / standby. Standby powers a card down and refuses card and
//                   keypad commands. The terminal starts active.
//   1F 87           card power-off: F1 90 (F1 A1 without a card).
//   1F 89           card status: F1 s; s bit 0 card present, bit 1 card powered, bit 2 a card
//                   went in or out since the previous status read.
//   1F 8A / 1F 8B   the written bytes are a command for the card, run by the terminal itself by
//                   T=0 (a TPDU: 5 header bytes, then P3 data bytes when more are given) or T=1
//                   (an APDU carried in I-blocks with chaining, WTX, IFS and R-block recovery;
//                   the terminal resynchronises first after raw traffic or a power-on): F1 90.
//   1F 8C           the pass-through's answer: F1 A4 while the card works, then F1 L with L the
//                   answer length without SW1 SW2 (FF for 256; 255 cannot be told from 256, and
//                   164 reads as A4), after which the answer and SW1 SW2 are card data. A card
//                   that failed (mute past the waiting time, protocol broken): L 0 and the card
//                   data 64 00. After 1F 82 (a raw send, the host's own protocol) 8C answers
//                   F1 A4 until the card has been silent longer than the waiting time, then F1 L
//                   for the card bytes waiting (L their number less 2; fewer than 2 or more than
//                   258: L 0 and the card data 64 00); the bytes stay waiting as card data.
//   1F 8D s ..      terminal control: s 00 nothing, 01 beep (1 byte: tenths of a second),
//                   02 display text (the rest). F1 90.
//   1F 4n d.. x     card data piece, n 0 to 59, x the XOR of all bytes before it: F1 90. The
//                   bytes wait (up to 300) until 82, 8A or 8B.
//   1F n            card data read request, n 0 to 59: F1 c and the c oldest card bytes that have
//                   arrived, c at most n (a request for 0 takes nothing). Nothing there: F1 00
//                   while the terminal listens to the card, F1 A4 once the card has been silent
//                   longer than the waiting time, F1 90 when no card exchange ran since the last
//                   command. F1 A1 without a card, F1 A0 when the powered card was taken out and
//                   a card is in again (until the next 83, 87 or 85).
//   1F 9A k d.. x   write-data frames: a run of consecutive 9A frames replaces the display text,
//   1F 9B k d.. x   a run of consecutive 9B frames writes memory block 0 from offset 0. F1 90.
//   Refusals (F1 and): A2 check byte wrong, A3 length or value wrong, A5 out of order (card
//   command in standby, card still sending or an exchange still running, 8C without a raw send or
//   pass-through, card data beyond 300 bytes), A6 unknown code, A7 no powered card, A1 no card.
//
// TIMING. A byte the terminal sends lasts max(guard, 12) x ETU clock cycles of the 3.58 MHz
// card clock; a byte from the card lasts 12 ETUs of the card's own rate (the card uses no extra
// guard time). After sending, the terminal waits max(register 5, register 11) clock cycles for the
// card's first byte (times the factor of an S(WTX) response it passed on), then register 5
// between bytes; bytes that come later are dropped (0 in both registers: no bound). During the ATR the limits are t x 1250 cycles for the first byte and 9600 ETUs
// between bytes. A card whose own ETU differs from register 1 by more than 5% receives and sends
// garbage (every byte inverted) and the mismatch is counted.
//
// KEYPAD CHANNELS 3F, 4F, 5F. Request: channel, k command bytes (1 to 59), XOR of all before.
// Answer: channel with halves swapped (F3, F4, F5), status, E - 1 answer bytes, final byte (XOR
// of all before), E being the row's answer length. A command longer than one frame (rows whose
// input is byte 2 + 3 bytes) continues in the following frames of the same channel, each of
// 59 command bytes but the last; those before the last are answered 90 01 (and zeros). Refusals are 4 bytes: swapped channel, status,
// detail, final: 67 00 length, 69 88 check byte, 69 85 out of order, 6D 00 unknown command,
// 6B 00 parameter out of range, 64 00 PIN entry timed out, 64 01 PIN entry cancelled.
// Rows (p1 p2 are bytes 1 and 2 of the command; answer bytes after the status):
//   5F 80 p1 p2       firmware: 02 major minor
//   5F 84 p1 p2       clear the display: 00
//   5F 85 p1 p2       display size: rows columns (2 16)
//   5F 86 b R         read R bytes of memory block b (0 to 3, 256 bytes each): c and c bytes,
//                     c = min(R, 59). A read whose R is the previous one's less 59 (same b,
//                     previous R above 59) continues 59 bytes further on; otherwise it starts at 0.
//                     Block b byte i is (i + 0x40 b) XOR 0x5A unless written (9B frames, 4F 8E).
//   5F 89 p1 p2       identification: 12, serial number (8 ASCII), hardware major, minor,
//                     model (8 ASCII)
//   5F 8A m p2        set the LED mask m: the previous mask
//   5F 8B p1 p2       keypad state: keys waiting, last key
//   5F 8F p1 n t..    show the n bytes t on the display: 00
//   4F 84 / 85 k / 86 reset the security module / select key k (0 to 7) / erase all keys: 00
//   4F 87 p1 n d..    digest: 12 and 18 bytes, a keyed digest of the selected key and d
//   4F 88 p1 n d..    cipher: 08 and 8 bytes, the first 8 bytes of d (zero padded) XOR the key
//   4F 89 / 8A / 8B   version 01 00 / selected key, mask of loaded keys / 2 pseudo-random bytes
//   4F 8C k n d..     load key k with the 8 bytes d (n 8): 00
//   4F 8D k .. / 8E b n d.. / 8F p1 n t..   erase key k / write d to memory block b / display
//   3F 84 p1 p2       start key input (clears waiting keys): 00
//   3F 85 p1 p2       close the PIN step: 01 if one was open, else 00
//   3F 86 p 00        PIN step, ASCII digits; 3F 87 p 00 PIN step, ISO 9564 format 2 block.
//                     p bit 7: the card's protocol (0 T=0, 1 T=1); p bits 6..0: the most
//                     digits (0: 12). The answer comes when the entry ends: 90 and the number
//                     of digits after Enter (at least 4 digits, Clear starts over), 64 01 after
//                     Cancel, 64 00 when the entry timeout passes first.
//   3F 89 p1 p2       next key: its code, 00 when none waits
//   3F 8A p1 p2       keypad: 0F (keys), 01 (layout)
//   3F 8B p1 p2       last PIN entry: digits, outcome (00 entered, 01 cancelled, 02 timed out,
//                     FF none)
//   3F 8D / 3F 8E     beep / light: 00
// PIN DIGITS. While a PIN step is open, the card command's 0xFF bytes after its first five
// bytes (CLA INS P1 P2 P3/Lc) are replaced, in order, by the bytes of the entered PIN: for row
// 86 the digits in ASCII ('1' = 31), for row 87 the 8-byte block 2N D1D2 .. FF (N digits, BCD,
// F padding). Remaining FF bytes stay. With the T=1 mark the terminal replaces them in the
// information field of the I-blocks and renews the block's EDC; with the T=0 mark the first 5
// bytes sent after the opening are the header. Digits that find no FF byte are not sent.
//
// KEYS. A script of key presses: each comes `delayMillis` after the previous one, the first
// after the terminal starts listening (a PIN step opening or 3F 84). Keys '0'..'9', kKeyEnter,
// kKeyCancel, kKeyClear.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ntos/machine.h"
#include "sim/atr.h"
#include "sim/cards.h"
#include "usb_device.h"

namespace sim {

constexpr uint8_t kKeyEnter = 0x0D;
constexpr uint8_t kKeyCancel = 0x1B;
constexpr uint8_t kKeyClear = 0x08;

struct KeyPress {
    uint32_t delayMillis = 0;
    uint8_t key = 0;
};

struct TerminalSettings {
    uint16_t vendorId = 0x2F5A;
    uint16_t productId = 0x0141;
    uint8_t firmwareMajor = 3;
    uint8_t firmwareMinor = 12;
    LONGLONG latency = ntos::kTicksPerMillisecond;  // per transfer: about one USB frame
    uint32_t cardClockHz = 3580000;
    uint8_t register3Settings = 0x82;               // bits 7..1 of register 3's first byte
    std::string serialNumber = "00012345";
    std::string model = "TLX-PT40";
    uint8_t hardwareMajor = 1, hardwareMinor = 4;
    LONGLONG pinEntryTimeout = 4 * ntos::kTicksPerSecond;
    unsigned pinMinDigits = 4;
    bool garbleOnRateMismatch = true;
    // What the firmware saw (Log, RawOut, CardBytesArrived, BytesToCard) is kept for the newest
    // this many entries of each, so a terminal that serves a long session runs in bounded memory.
    size_t historyLimit = 8192;
    // False: bytes on the card line cost no time (a terminal that answers at once); the waiting
    // times still bound a card that is slow to start.
    bool modelCardLine = true;
};

// Faults a test arms; each fires `count` times (0: until cleared).
enum class FaultKind {
    RefuseFrame,         // the next frames (of `channel`, with byte 1 `code`) get `status`
    WrongFinalByte,      // keypad answers with a wrong final byte
    StopAnswering,       // IN transfers are no longer answered (they wait until cancelled)
    ShortTransfer,       // replies cut to `value` bytes
    CountByte,           // card data replies carry the count byte `value` (62 or 63)
    Stall,               // transfers complete with a stall
    SlowTransfers,       // transfers take `value` ticks more
    RemoveCardInAnswer,  // the card is taken out after it sent `value` bytes of its next answer
};

struct TerminalFault {
    FaultKind kind = FaultKind::RefuseFrame;
    int channel = -1;  // RefuseFrame: only this channel byte (-1 any)
    int code = -1;     // RefuseFrame: only frames whose byte 1 is this (-1 any)
    uint8_t status = 0xA5;
    unsigned count = 1;
    uint32_t value = 0;
    // The fault applies from the terminal's `fromTransfer`-th bulk transfer on (IN and OUT
    // counted together from 1, as Transfers() counts them); 0: at once.
    uint64_t fromTransfer = 0;
};

struct LogEntry {
    enum class Kind { FrameIn, Reply, Refusal, RawOut, ToCard, FromCard, Event };
    LONGLONG time = 0;
    Kind kind = Kind::Event;
    std::vector<uint8_t> bytes;
    std::string note;
};

class Terminal : public usbbus::UsbDevice, public std::enable_shared_from_this<Terminal> {
public:
    static std::shared_ptr<Terminal> Create(TerminalSettings settings = {});
    ~Terminal() override;

    // usbbus::UsbDevice
    std::vector<uint8_t> DeviceDescriptor() override;
    std::vector<uint8_t> ConfigurationDescriptor() override;
    void ConfigurationSelected(uint8_t value) override;
    void Submit(usbbus::TransferPtr transfer) override;
    void Cancelled(const usbbus::TransferPtr& transfer) override;
    void Unplugged() override;

    // The slot.
    void InsertCard(std::shared_ptr<Card> card);
    void RemoveCard();
    void RemoveCardAfter(LONGLONG delay);
    bool CardPresent() const;

    // The keypad.
    void ScriptKeys(std::vector<KeyPress> keys);
    void ScriptPin(const std::string& digits, uint32_t delayMillis = 100);  // digits then Enter
    void ClearKeys();  // the keys typed and not yet taken are forgotten

    // Faults and raw data.
    void ArmFault(const TerminalFault& fault);
    void ClearFaults();
    void QueueRawIn(std::vector<uint8_t> bytes);
    void SetLatency(LONGLONG latency);

    // What the firmware saw and holds. The histories keep the newest `historyLimit` entries;
    // HistoryDropped counts the ones let go.
    uint64_t HistoryDropped() const;
    std::vector<LogEntry> Log() const;
    std::vector<std::vector<uint8_t>> RawOut() const;
    std::vector<std::pair<LONGLONG, uint8_t>> CardBytesArrived() const;  // time, byte
    std::vector<std::vector<uint8_t>> BytesToCard() const;               // per transmission
    uint32_t Register(int number) const;     // 1, 3 (9-bit guard), 5, 11, 25
    uint8_t Register3Settings() const;       // bits 7..1 of register 3's first byte
    uint64_t RateMismatches() const;
    uint64_t Refusals() const;
    // Bulk transfers submitted to the terminal since it was created, IN and OUT.
    uint64_t Transfers() const;
    // Replies handed to an IN transfer after the terminal had taken a newer frame: the host then
    // reads the answer of one frame as the answer of a later one.
    uint64_t StaleReplies() const;
    std::string DisplayText() const;
    std::vector<uint8_t> MemoryBlock(int block) const;
    bool Active() const;
    bool PinStepOpen() const;
    LONGLONG CardByteTicks() const;  // one byte sent to the card at the current registers

private:
    explicit Terminal(TerminalSettings settings);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
