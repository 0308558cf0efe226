// Answers-to-reset: what a card sends after power-on, how the terminal and the cards read one,
// and a set of real-world answers to choose from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The fields of an answer-to-reset that the terminal and the card models act on (ISO/IEC 7816-3).
struct AtrInfo {
    bool valid = false;              // TS is 3B or 3F and the interface bytes and TCK are all there
    uint8_t fi = 1;                  // TA1 high half (index of F), 1 when TA1 is absent (F 372)
    uint8_t di = 1;                  // TA1 low half (index of D)
    uint8_t extraGuardTime = 0;      // TC1 (N)
    uint8_t workWaitingIndex = 10;   // TC2 of T=0 (WI)
    bool specificMode = false;       // TA2 present: no protocol type selection allowed
    uint8_t specificProtocol = 0;    // TA2 low half
    uint32_t protocols = 0;          // bit 0: T=0 offered, bit 1: T=1 offered
    uint8_t firstProtocol = 0;       // the protocol of TD1 (0 when TD1 is absent)
    uint8_t ifsc = 32;               // first TA of T=1 (IFSC)
    uint8_t bwi = 4;                 // first TB of T=1, high half
    uint8_t cwi = 13;                // first TB of T=1, low half
    bool crc = false;                // first TC of T=1, bit 0: CRC instead of LRC
    size_t historicalOffset = 0;
    size_t historicalCount = 0;
    size_t length = 0;               // bytes of the whole answer, TCK included
};

AtrInfo ParseAtr(const std::vector<uint8_t>& atr);

// F of ISO/IEC 7816-3 table 7 for an index (0 for a reserved index), D of table 8.
uint32_t FiValue(uint8_t fi);
uint32_t DiValue(uint8_t di);
// Clock cycles of one elementary time unit for an F index and a D index (F / D, at least 1).
uint32_t EtuCycles(uint8_t fi, uint8_t di);

// Appends the TCK (XOR of T0 up to the last byte) to an answer that lacks it.
std::vector<uint8_t> WithTck(std::vector<uint8_t> atrWithoutTck);

struct AtrPreset {
    std::string name;
    std::vector<uint8_t> atr;
};

// Real-world answers of T=0, T=1 and dual-protocol cards.
//  "t0-multiflex"   3B 02 14 50                     T=0 only, TA1 absent, 2 historical bytes
//  "t0-hist-14"     3B 6E 00 00 80 31 80 66 B0 ...  T=0 only, TB1, TC1, 14 historical bytes
//  "t0-beid"        3B 98 13 40 0A A5 03 ...        T=0 with TA1 13 and TC2 (WI 10)
//  "t0-fast-96"     3B 7F 96 00 00 80 31 80 65 ...  T=0 with TA1 96 (F 512, D 32)
//  "t1-jcop"        3B F8 13 00 00 81 31 FE 45 ...  T=1, TA1 13, IFSC 254, BWI 4, CWI 5
//  "t1-generic"     3B E0 00 FF 81 31 FE 45 14      T=1, TC1 FF, IFSC 254, BWI 4, CWI 5
//  "t1-crc"         3B E0 00 FF 81 71 FE 45 01 55   T=1 as t1-generic, TC3 01: blocks checked by CRC
//  "t1-df18"        3B DF 18 00 81 31 FE 58 ...     T=1, TA1 18, IFSC 254, BWI 5, CWI 8
//  "dual-esteid"    3B FE 94 00 FF 80 B1 FA 45 ...  T=0 first, T=1 offered (IFSC 250)
//  "dual-storage"   3B 8F 80 01 80 4F 0C A0 ...     TD1 names T=0, TD2 names T=1
const std::vector<AtrPreset>& AtrPresets();
// The preset of that name; an unknown name is a programming error (throws std::out_of_range).
const std::vector<uint8_t>& AtrPresetBytes(const std::string& name);

}  // namespace sim
