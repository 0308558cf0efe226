// T=1 blocks of ISO/IEC 7816-3: prologue (NAD, PCB, LEN), information field, epilogue (LRC, or
// a CRC of two bytes). Shared by the T=1 card and the terminal's own T=1 engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::t1 {

constexpr uint8_t kPcbR = 0x80;          // R-block: 100N0000 plus error bits 1 (EDC) or 2 (other)
constexpr uint8_t kPcbS = 0xC0;          // S-block: 11Rxxxxx, bit 5 set in a response
constexpr uint8_t kSResynch = 0x00, kSIfs = 0x01, kSAbort = 0x02, kSWtx = 0x03;
constexpr uint8_t kSResponse = 0x20;

inline bool IsI(uint8_t pcb) { return (pcb & 0x80) == 0; }
inline bool IsR(uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
inline bool IsS(uint8_t pcb) { return (pcb & 0xC0) == 0xC0; }
inline uint8_t INs(uint8_t pcb) { return (pcb >> 6) & 1; }
inline bool IMore(uint8_t pcb) { return (pcb & 0x20) != 0; }
inline uint8_t RNr(uint8_t pcb) { return (pcb >> 4) & 1; }
inline uint8_t MakeI(uint8_t ns, bool more) { return static_cast<uint8_t>(ns << 6 | (more ? 0x20 : 0)); }
inline uint8_t MakeR(uint8_t nr, uint8_t error) { return static_cast<uint8_t>(kPcbR | nr << 4 | error); }

uint8_t Lrc(std::span<const uint8_t> bytes);
// CRC-16 of ISO/IEC 13239 (polynomial x^16 + x^12 + x^5 + 1, reflected, preset FFFF), sent high
// byte first.
uint16_t Crc(std::span<const uint8_t> bytes);

std::vector<uint8_t> Build(uint8_t nad, uint8_t pcb, const std::vector<uint8_t>& inf, bool crc);

struct Block {
    uint8_t nad = 0, pcb = 0;
    std::vector<uint8_t> inf;
};
enum class ParseResult { Ok, Incomplete, BadEdc, BadLength };
// Bytes needed for the whole block once the prologue is known (0 before that).
size_t ExpectedLength(std::span<const uint8_t> bytes, bool crc);
ParseResult Parse(std::span<const uint8_t> bytes, bool crc, Block* out);

}  // namespace sim::t1
