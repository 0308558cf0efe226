// The answer-to-reset as a reader of it wants to see it: each interface byte with what it sets
// (ISO/IEC 7816-3), the protocols offered, Fi/Di, the waiting times at the terminal's clock, the
// historical bytes and the check byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tallixctl {

struct AtrView {
    bool complete = false;       // every byte T0 and the TDs announce is there
    bool tckPresent = false;
    bool tckCorrect = false;
    bool inverse = false;
    uint8_t fi = 1, di = 1;      // TA1 (F 372, D 1 when absent)
    uint32_t f = 372, d = 1;     // 0 for a reserved index
    uint32_t fMaxKhz = 5000;
    uint8_t n = 0;               // TC1
    uint8_t wi = 10;             // TC2
    bool specificMode = false;   // TA2 present
    uint8_t specificProtocol = 0;
    uint32_t protocols = 0;      // bit n: T=n offered (T=0 alone when no TD names one)
    uint8_t ifsc = 32, bwi = 4, cwi = 13;
    bool crc = false;
    std::vector<uint8_t> historical;
    std::vector<std::string> lines;  // the decoded view, one line each, not indented
};

// Decodes at the terminal's card clock (3.58 MHz unless given).
AtrView DecodeAtr(std::span<const uint8_t> atr, uint32_t clockHz = 3580000);

}  // namespace tallixctl
