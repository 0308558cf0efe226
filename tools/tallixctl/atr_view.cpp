/*
 * Decodes an answer-to-reset in one pass, filling the fields of an AtrView and, alongside them,
 * the text lines that explain each byte. A cursor moves through the interface bytes group by
 * group, then over the historical bytes and the check byte, and each stage relies on where the one
 * before left it. Input that is cut short is not an error: decoding goes as far as the bytes allow
 * and the view is marked incomplete. The rate and waiting times come last, since they need the
 * fields of the whole answer or their defaults.
 */
#include "atr_view.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "hex.h"

namespace tallixctl {

namespace {

// ISO/IEC 7816-3 tables 7 and 8.
constexpr uint32_t kF[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
// Highest card clock for each Fi, in kHz, with the same index as kF. In all three tables 0 marks a
// reserved index, which DecodeAtr reports and which keeps it from dividing by zero later.
constexpr uint32_t kFMaxKhz[16] = {4000, 5000, 6000, 8000, 12000, 16000, 20000, 0, 0, 5000, 7500, 10000, 15000, 20000, 0, 0};
constexpr uint32_t kD[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Picks the unit by size: 1.597 becomes "1.60 s", 0.8524 becomes "852.4 ms", and anything under a
// millisecond is given in whole microseconds.
std::string Duration(double seconds)
{
    if (seconds >= 1.0) return Format("%.2f s", seconds);
    if (seconds >= 0.001) return Format("%.1f ms", seconds * 1e3);
    return Format("%.0f us", seconds * 1e6);
}

// Names the interface bytes that the upper half of T0 or a TD announces for a group; bit 0 stands
// for TA, bit 3 for TD. With y 9 and group 1 the text is "TA1 TD1 follow", with y 8 it is "TD1
// follows".
std::string Following(uint8_t y, int group)
{
    std::string text;
    const char* names[4] = {"TA", "TB", "TC", "TD"};
    for (int bit = 0; bit < 4; ++bit) {
        if (y & (1 << bit)) text += Format("%s%s%d", text.empty() ? "" : " ", names[bit], group);
    }
    if (text.empty()) return "no interface bytes";
    return text + (text.find(' ') == std::string::npos ? " follows" : " follow");
}

}  // namespace

// Accepts any bytes, also none at all. An empty answer or a lone TS returns early with complete
// still false and the other fields at their defaults. A clockHz of 0 leaves out the rate and the
// waiting times.
AtrView DecodeAtr(std::span<const uint8_t> atr, uint32_t clockHz)
{
    AtrView view;
    auto line = [&view](std::string text) { view.lines.push_back(std::move(text)); };
    if (atr.empty()) {
        line("empty answer-to-reset");
        return view;
    }
    const uint8_t ts = atr[0];
    view.inverse = ts == 0x3F;
    line(Format("TS  %02X  %s", ts,
                ts == 0x3B ? "direct convention" : ts == 0x3F ? "inverse convention" : "not a valid TS (3B or 3F)"));
    if (atr.size() < 2) {
        line("T0 missing: the answer is cut short");
        return view;
    }
    const uint8_t t0 = atr[1];
    const size_t historicalCount = t0 & 0x0F;
    line(Format("T0  %02X  %s, %zu historical bytes", t0, Following(t0 >> 4, 1).c_str(), historicalCount));

    size_t at = 2;
    uint8_t y = t0 >> 4;
    int group = 1;
    int protocolOfGroup = 0;   // the protocol the TD before this group named (T=0 for group 1 and 2)
    bool needTck = false;      // any TD names a protocol other than T=0
    bool t1Taken[3] = {};      // the first TA, TB, TC of T=1 are its IFSC, BWI/CWI and EDC
    bool truncated = false;
    // One round per group. y holds the announcement for this group, and the bytes come in the
    // order TA, TB, TC, TD with absent ones skipped, so the cursor moves only for bits that are
    // set.
    while (y != 0 && !truncated) {
        uint8_t nextY = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (!(y & (1 << bit))) continue;
            if (at >= atr.size()) {
                truncated = true;
                break;
            }
            const uint8_t value = atr[at++];
            const char kind = "ABCD"[bit];
            std::string meaning;
            if (kind == 'D') {
                const int protocol = value & 0x0F;
                meaning = Format("protocol T=%d; %s", protocol, Following(value >> 4, group + 1).c_str());
                if (protocol != 0) needTck = true;
                // T=15 marks global parameters and is not a transmission protocol, so it gets no
                // bit, though it does call for a check byte.
                if (protocol < 15) view.protocols |= 1u << protocol;
                nextY = value >> 4;
            } else if (group == 1 && kind == 'A') {
                view.fi = value >> 4;
                view.di = value & 0x0F;
                view.f = kF[view.fi];
                view.d = kD[view.di];
                view.fMaxKhz = kFMaxKhz[view.fi];
                meaning = Format("Fi %u (F %u, up to %.1f MHz), Di %u (D %u)", view.fi, view.f, view.fMaxKhz / 1000.0,
                                 view.di, view.d);
                if (view.f == 0 || view.d == 0) meaning += ": reserved value";
            } else if (group == 1 && kind == 'B') {
                meaning = value == 0 ? "no programming voltage" : "programming voltage (deprecated)";
            } else if (group == 1 && kind == 'C') {
                view.n = value;
                meaning = value == 0xFF ? "extra guard time 255: the shortest character spacing"
                                        : Format("extra guard time %u etu", value);
            } else if (group == 2 && kind == 'A') {
                view.specificMode = true;
                view.specificProtocol = value & 0x0F;
                meaning = Format("specific mode, protocol T=%u, %s", value & 0x0F,
                                 (value & 0x80) ? "cannot change to negotiable" : "can change to negotiable");
            } else if (group == 2 && kind == 'B') {
                meaning = "programming voltage (deprecated)";
            } else if (group == 2 && kind == 'C') {
                view.wi = value;
                meaning = Format("T=0 work waiting integer WI %u", value);
            } else if (group >= 3 && protocolOfGroup == 1 && kind != 'D' && !t1Taken[bit]) {
                t1Taken[bit] = true;
                if (kind == 'A') {
                    view.ifsc = value;
                    meaning = Format("T=1 IFSC %u bytes", value);
                } else if (kind == 'B') {
                    view.bwi = value >> 4;
                    view.cwi = value & 0x0F;
                    meaning = Format("T=1 BWI %u, CWI %u", view.bwi, view.cwi);
                } else {
                    view.crc = (value & 1) != 0;
                    meaning = Format("T=1 error detection by %s", view.crc ? "CRC" : "LRC");
                }
            } else if (protocolOfGroup == 15 && kind == 'A') {
                // The top two bits select the clock stop text and the low bits the voltage
                // classes: C3 reads "no preference, classes AB".
                static const char* const clockStop[4] = {"not supported", "in state L", "in state H", "no preference"};
                meaning = Format("clock stop %s, classes %s%s%s", clockStop[value >> 6], (value & 1) ? "A" : "",
                                 (value & 2) ? "B" : "", (value & 4) ? "C" : "");
            } else {
                meaning = Format("a parameter of T=%d", protocolOfGroup);
            }
            line(Format("T%c%d %02X  %s", kind, group, value, meaning.c_str()));
        }
        if (truncated || !(y & 0x08)) break;
        // TD is the last byte of its group, so the byte just before the cursor is the TD read in
        // this round. Its low half names the protocol that the next group belongs to.
        protocolOfGroup = atr[at - 1] & 0x0F;
        y = nextY;
        ++group;
    }
    // Also covers an answer whose TDs name only T=15, since that sets no bit.
    if (view.protocols == 0) view.protocols = 1;  // no TD: T=0 alone

    const size_t historicalStart = at;
    const size_t available = at <= atr.size() ? atr.size() - at : 0;
    // After a cut among the interface bytes there is nothing left to read; otherwise this takes as
    // many historical bytes as are there, up to the announced count.
    const size_t historicalHere = truncated ? 0 : std::min(available, historicalCount);
    view.historical.assign(atr.begin() + static_cast<std::ptrdiff_t>(historicalStart),
                           atr.begin() + static_cast<std::ptrdiff_t>(historicalStart + historicalHere));
    if (historicalCount != 0) {
        line(Format("historical bytes (%zu): %s  \"%s\"", historicalCount, FormatHex(view.historical).c_str(),
                    Printable(view.historical).c_str()));
    }
    at += historicalHere;
    // The cursor now stands on the check byte, if one is due. Requiring at < atr.size() in that
    // case is what makes reading atr[at] below valid.
    view.complete = !truncated && historicalHere == historicalCount && (!needTck || at < atr.size());
    if (needTck && view.complete) {
        view.tckPresent = true;
        uint8_t check = 0;
        // The XOR runs from T0 through TCK itself, leaving out TS, and gives 0 for an intact
        // answer. For 3B 80 80 01 01 it is 80^80^01^01 = 0.
        for (size_t i = 1; i <= at; ++i) check ^= atr[i];
        view.tckCorrect = check == 0;
        line(Format("TCK %02X  %s", atr[at], view.tckCorrect ? "check byte correct" : "check byte WRONG"));
        ++at;
    } else if (!needTck) {
        // T=0 alone: ISO/IEC 7816-3 leaves TCK out.
    }
    if (!view.complete) {
        line(Format("incomplete: the bytes announced run past the %zu given", atr.size()));
    } else if (at < atr.size()) {
        line(Format("%zu byte(s) after the end of the answer: %s", atr.size() - at,
                    FormatHex(atr.subspan(at)).c_str()));
    }

    std::string offered;
    for (int protocol = 0; protocol < 15; ++protocol) {
        if (view.protocols & (1u << protocol)) offered += Format("%sT=%d", offered.empty() ? "" : " ", protocol);
    }
    line("protocols offered: " + offered +
         (view.specificMode ? Format(" (specific mode: T=%u, no negotiation)", view.specificProtocol)
                            : std::string(" (negotiable)")));

    if (view.f != 0 && view.d != 0 && clockHz != 0) {
        // One etu lasts F/D clock cycles. TA1 95 gives F 512 and D 16, so 32 cycles, or 111875
        // bit/s at 3.58 MHz. The answer-to-reset itself always uses 372 cycles, hence defaultEtu.
        const double etu = static_cast<double>(view.f) / view.d / clockHz;
        const double defaultEtu = 372.0 / clockHz;
        line(Format("rate: F %u / D %u = %.1f clock cycles per etu, %.0f bit/s at %.2f MHz (the ATR came at %.0f bit/s)",
                    view.f, view.d, static_cast<double>(view.f) / view.d, 1.0 / etu, clockHz / 1e6, 1.0 / defaultEtu));
        if (view.protocols & 1) {
            // With the defaults, 960 x 10 x 372 cycles at 3.58 MHz come to 997.5 ms.
            const double wt = 960.0 * view.wi * view.f / clockHz;
            line(Format("T=0 work waiting time: 960 x WI %u x F = %s", view.wi, Duration(wt).c_str()));
        }
        if (view.protocols & 2) {
            const double cwt = ((1u << view.cwi) + 11) * etu;
            // The block part is counted with the fixed 372, so a faster F/D shortens only the 11
            // etu. With the defaults BWT is 1.60 s, and CWT is 8203 etu or 852.4 ms.
            const double bwt = 11 * etu + (1u << view.bwi) * 960.0 * 372.0 / clockHz;
            line(Format("T=1 waiting times: CWT 11 + 2^%u = %u etu (%s), BWT %s; IFSC %u, %s", view.cwi,
                        (1u << view.cwi) + 11, Duration(cwt).c_str(), Duration(bwt).c_str(), view.ifsc,
                        view.crc ? "CRC" : "LRC"));
        }
    }
    return view;
}

}  // namespace tallixctl
