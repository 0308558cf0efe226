// The simulated cards' application as the tests read it: the initial contents of its files, an
// answer with its status words, and the commands that select EF 0101 and read 256 bytes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/iso7816_app.h"

namespace tallix_test {

inline const std::vector<uint8_t> kSelectEf0101 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
inline const std::vector<uint8_t> kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};

// `count` bytes of EF `fid` from `offset` on, as every card holds them before a write.
inline std::vector<uint8_t> FileBytes(uint16_t fid, size_t offset, size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t index = 0; index < count; ++index) bytes.push_back(sim::DefaultFileByte(fid, offset + index));
    return bytes;
}

// A card's answer: its data, then SW1 SW2.
inline std::vector<uint8_t> WithStatus(std::vector<uint8_t> data, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

}  // namespace tallix_test
