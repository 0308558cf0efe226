// Helpers of the card services' tests: a scripted reader whose library slots hold the driver's
// card callbacks, script pieces for the frames the card exchanges put on the reader channel, the
// answers-to-reset and T=1 blocks of the cards the scripts play, and a card put into the state a
// power-on and a protocol selection leave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "sim/atr.h"
#include "support/smartcard_requests.h"
#include "usb_bus.h"

namespace card_test {

using Bytes = std::vector<UCHAR>;
using tallix_test::LibraryReader;
using tallix_test::RequestResult;
using tallix_test::ResultUlong;
using tallix_test::TransmitResult;
using tallix_test::Ulong;

inline std::string Hex(const Bytes& bytes) { return usbbus::Hex(std::span<const uint8_t>(bytes.data(), bytes.size())); }

inline Bytes Join(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// `count` bytes first, first + 1, ... so that order and origin of each byte show.
inline Bytes Pattern(size_t count, UCHAR first)
{
    Bytes bytes(count);
    for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<UCHAR>(first + index);
    return bytes;
}

inline UCHAR Xor(const Bytes& bytes)
{
    UCHAR check = 0;
    for (UCHAR byte : bytes) check ^= byte;
    return check;
}

// ---------------------------------------------------------------------------------------------
// Script pieces (platform/usb/include/usb_scripted.h), one line per exchange.

// Card bytes written to the terminal: pieces of at most 59 with their check byte, each taken.
inline std::string CardData(const Bytes& bytes)
{
    std::string script;
    size_t sent = 0;
    do {
        const size_t piece = std::min<size_t>(59, bytes.size() - sent);
        Bytes frame = {0x1F, static_cast<UCHAR>(0x40 | piece)};
        frame.insert(frame.end(), bytes.begin() + static_cast<long>(sent), bytes.begin() + static_cast<long>(sent + piece));
        frame.push_back(Xor(frame));
        script += "> " + Hex(frame) + " | < F1 90\n";
        sent += piece;
    } while (sent < bytes.size());
    return script;
}

// The bytes written and sent on to the card by command 0x82, which the terminal answers with
// `status` (0x90: passed on).
inline std::string ToCard(const Bytes& bytes, UCHAR status = 0x90)
{
    return CardData(bytes) + "> 1F 82 | < F1 " + Hex({status}) + "\n";
}

// One receive of exactly these card bytes: the read requests the host sends for them (59 at
// most each), each answered with all it asked for.
inline std::string FromCard(const Bytes& bytes)
{
    std::string script;
    size_t given = 0;
    while (given < bytes.size()) {
        const size_t asked = std::min<size_t>(59, bytes.size() - given);
        const Bytes part(bytes.begin() + static_cast<long>(given), bytes.begin() + static_cast<long>(given + asked));
        script += "> 1F " + Hex({static_cast<UCHAR>(asked)}) + " | < F1 " + Hex({static_cast<UCHAR>(asked)}) + " " +
                  Hex(part) + "\n";
        given += asked;
    }
    return script;
}

// A read request for `asked` bytes answered with nothing yet, `after` milliseconds later.
inline std::string NothingYet(size_t asked, unsigned afterMs = 0)
{
    return "> 1F " + Hex({static_cast<UCHAR>(std::min<size_t>(59, asked))}) + " | < F1 00" +
           (afterMs != 0 ? " after " + std::to_string(afterMs) + "ms" : std::string()) + "\n";
}

// The answer-to-reset after command 0x83 (first data byte `attempt`): the data phase asks for a
// whole reply and the first reply without data after a complete answer ends it.
inline std::string PowerOn(const Bytes& atr, UCHAR attempt = 0x02)
{
    const UCHAR rest = static_cast<UCHAR>(std::min<size_t>(59, 63 - atr.size()));
    return "> 1F 83 " + Hex({attempt}) + " 20 | < F1 90\n> 1F 3B | < F1 " + Hex({static_cast<UCHAR>(atr.size())}) +
           " " + Hex(atr) + "\n> 1F " + Hex({rest}) + " | < F1 00\n";
}

// The timing the terminal gets after a power-on that selected no protocol: the guard register
// read and written with 13 (register 3's settings bits kept), then the block and the character
// waiting time registers both with the card's initial waiting time in clock cycles.
inline std::string AfterReset(ULONG initialWaitingCycles)
{
    const Bytes value = {static_cast<UCHAR>(initialWaitingCycles >> 24), static_cast<UCHAR>(initialWaitingCycles >> 16),
                         static_cast<UCHAR>(initialWaitingCycles >> 8), static_cast<UCHAR>(initialWaitingCycles)};
    return "> 1F E1 | < F1 82 0E\n> 1F F1 82 0D | < F1 90\n> 1F F3 " + Hex(value) + " | < F1 90\n> 1F F2 " + Hex(value) +
           " | < F1 90\n";
}

// The full timing of a protocol in force. The values are the reader link's to compute (its own
// tests pin them byte for byte); the card services' part is that and when they are written.
inline std::string FullTimingT0()
{
    return "> 1F F0 ?? ?? | < F1 90\n> 1F E1 | < F1 82 0E\n> 1F F1 ?? ?? | < F1 90\n> 1F F2 ?? ?? ?? ?? | < F1 90\n";
}
inline std::string FullTimingT1() { return "> 1F F3 ?? ?? ?? ?? | < F1 90\n" + FullTimingT0(); }

// ---------------------------------------------------------------------------------------------
// The cards the scripts play.

// T=0 only, TA1 absent (F 372, D 1), WI 10: the library puts it straight into the specific mode.
inline const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};
// t1-generic: T=1 only at the default speed, IFSC 254, BWI 4, CWI 5, LRC: specific at once.
inline const Bytes kT1Atr = sim::WithTck({0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45});

// ISO/IEC 13239 CRC-16 as T=1 uses it, written here from the standard as an oracle: reflected
// polynomial 0x8408, initial value 0xFFFF, no final complement, sent high byte first.
inline uint16_t Crc16(const Bytes& bytes)
{
    uint16_t crc = 0xFFFF;
    for (UCHAR byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

enum class Edc { Lrc, Crc };

// A T=1 block with its epilogue: NAD PCB LEN INF, then the LRC or the two CRC bytes.
inline Bytes T1Block(UCHAR pcb, const Bytes& information, Edc edc = Edc::Lrc, UCHAR nad = 0x00)
{
    Bytes block = {nad, pcb, static_cast<UCHAR>(information.size())};
    block.insert(block.end(), information.begin(), information.end());
    if (edc == Edc::Lrc) {
        block.push_back(Xor(block));
    } else {
        const uint16_t crc = Crc16(block);
        block.push_back(static_cast<UCHAR>(crc >> 8));
        block.push_back(static_cast<UCHAR>(crc));
    }
    return block;
}

// The card's block as the T=1 callback collects it: the prologue in one receive, the rest (LEN
// bytes and the epilogue) in the next.
inline std::string CardBlock(const Bytes& block)
{
    return FromCard(Bytes(block.begin(), block.begin() + 3)) + FromCard(Bytes(block.begin() + 3, block.end()));
}

// ---------------------------------------------------------------------------------------------
// The reader and its card.

// A reader over a scripted terminal, with the driver's card callbacks in the library's slots.
class ScriptedReader : public LibraryReader {
public:
    explicit ScriptedReader(const std::string& script, Options options = Options())
        : LibraryReader(script, CardServices(), options)
    {
    }
};

// The state a power-on and a protocol selection leave for a card that answered `atr`: the
// library has parsed the answer, `protocol` is selected, the card is in the specific mode and the
// reader waits the protocol's waiting time. Nothing goes to the terminal.
inline void PrepareCard(LibraryReader& reader, const Bytes& atr, ULONG protocol)
{
    reader.UnderDeviceControl([&] {
        SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
        smartcard->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        std::memcpy(smartcard->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        smartcard->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        ASSERT_EQ(SmartcardUpdateCardCapabilities(smartcard), STATUS_SUCCESS);
        smartcard->CardCapabilities.Protocol.Selected = protocol;
        smartcard->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        reader.Reader()->ReadTimeout = DRIVER_ROUTINE(reader.Symbols(), CardProtocolReadTimeout)(smartcard);
    });
}

// A card whose answer-to-reset was parsed and that waits for a protocol selection.
inline void PrepareNegotiableCard(LibraryReader& reader, const Bytes& atr)
{
    reader.UnderDeviceControl([&] {
        SMARTCARD_EXTENSION* smartcard = reader.Smartcard();
        smartcard->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        smartcard->CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
        std::memcpy(smartcard->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        smartcard->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        ASSERT_EQ(SmartcardUpdateCardCapabilities(smartcard), STATUS_SUCCESS);
        ASSERT_EQ(smartcard->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_NEGOTIABLE));
        reader.Reader()->ReadTimeout = DRIVER_ROUTINE(reader.Symbols(), CardProtocolReadTimeout)(smartcard);
    });
}

// The library announces the reader's IFSD before the first T=1 command; tests of other blocks
// switch that off.
inline void SuppressIfsRequest(LibraryReader& reader)
{
    Bytes input = Join(Ulong(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST), Ulong(1));
    ASSERT_EQ(reader.Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, input, 0).status, STATUS_SUCCESS);
}

// The reader started, and held open by an application unless `open` is false: the two events
// under which the polling thread asks the terminal for the card status.
inline void StartReader(LibraryReader& reader, bool open = true)
{
    KeSetEvent(&reader.Extension()->ReaderStarted, IO_NO_INCREMENT, FALSE);
    if (open) {
        KeClearEvent(&reader.Extension()->ReaderClosed);
    } else {
        KeSetEvent(&reader.Extension()->ReaderClosed, IO_NO_INCREMENT, FALSE);
    }
}

// The reader's real polling thread, stopped (and its handle closed) at the latest when this
// goes, before the reader it polls.
class PollingThread {
public:
    explicit PollingThread(LibraryReader& reader) : reader_(reader) {}
    ~PollingThread() { Stop(); }
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;

    void Start() { EXPECT_EQ(DRIVER_ROUTINE(reader_.Symbols(), CardStartPollThread)(reader_.Extension()), STATUS_SUCCESS); }
    void Stop()
    {
        DRIVER_ROUTINE(reader_.Symbols(), CardStopPollThread)(reader_.Extension());
        EXPECT_EQ(reader_.Reader()->PollThreadHandle, nullptr) << "a thread handle was left open";
    }

private:
    LibraryReader& reader_;
};

// Lets virtual time pass for the calling thread.
inline void DelayMs(LONGLONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -milliseconds * ntos::kTicksPerMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

inline LONGLONG NowMs() { return ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond; }

// The frames the host sent (bulk OUT), in order, as hex.
inline std::vector<std::string> FramesSent(const LibraryReader& reader)
{
    std::vector<std::string> frames;
    for (const usbbus::TraceEntry& entry : reader.Trace()) {
        if (!entry.in) frames.push_back(usbbus::Hex(entry.bytes));
    }
    return frames;
}

}  // namespace card_test
