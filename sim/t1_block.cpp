/*
 * Builds and checks T=1 blocks. Build writes the prologue and information field and appends the
 * check value over both; Parse asks ExpectedLength how long the block must be, tests that length,
 * recomputes the same check value and only then fills the result. The caller says whether LRC or
 * CRC is used, and both ends have to agree on it. Nothing is kept between calls.
 */
#include "sim/t1_block.h"

namespace sim::t1 {

uint8_t Lrc(std::span<const uint8_t> bytes)
{
    uint8_t x = 0;
    for (uint8_t b : bytes) x ^= b;
    return x;
}

uint16_t Crc(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> Build(uint8_t nad, uint8_t pcb, const std::vector<uint8_t>& inf, bool crc)
{
    std::vector<uint8_t> block;
    block.reserve(inf.size() + 5);  // prologue, information field, the longest check
    block.push_back(nad);
    block.push_back(pcb);
    block.push_back(static_cast<uint8_t>(inf.size()));
    block.insert(block.end(), inf.begin(), inf.end());
    if (crc) {
        uint16_t c = Crc(block);
        block.push_back(static_cast<uint8_t>(c >> 8));
        block.push_back(static_cast<uint8_t>(c));
    } else {
        block.push_back(Lrc(block));
    }
    return block;
}

size_t ExpectedLength(std::span<const uint8_t> bytes, bool crc)
{
    if (bytes.size() < 3) return 0;
    // LEN 5 with a CRC gives 3 + 5 + 2 = 10.
    return 3u + bytes[2] + (crc ? 2u : 1u);
}

ParseResult Parse(std::span<const uint8_t> bytes, bool crc, Block* out)
{
    size_t expected = ExpectedLength(bytes, crc);
    if (expected == 0 || bytes.size() < expected) return ParseResult::Incomplete;
    if (bytes.size() != expected) return ParseResult::BadLength;
    // ISO/IEC 7816-3 reserves LEN FF, so 254 is the longest information field.
    if (bytes[2] == 0xFF) return ParseResult::BadLength;
    auto body = bytes.first(3u + bytes[2]);
    if (crc) {
        uint16_t c = Crc(body);
        if (bytes[expected - 2] != static_cast<uint8_t>(c >> 8) || bytes[expected - 1] != static_cast<uint8_t>(c))
            return ParseResult::BadEdc;
    } else if (Lrc(body) != bytes[expected - 1]) {
        return ParseResult::BadEdc;
    }
    // With a null out the block is just checked.
    if (out) {
        out->nad = bytes[0];
        out->pcb = bytes[1];
        out->inf.assign(bytes.begin() + 3, bytes.begin() + 3 + bytes[2]);
    }
    return ParseResult::Ok;
}

}  // namespace sim::t1
