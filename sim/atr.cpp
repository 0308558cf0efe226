#include "sim/atr.h"

#include <bit>
#include <stdexcept>

namespace sim {

uint32_t FiValue(uint8_t fi)
{
    static constexpr uint32_t kF[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
    return kF[fi & 0x0F];
}

uint32_t DiValue(uint8_t di)
{
    static constexpr uint32_t kD[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
    return kD[di & 0x0F];
}

uint32_t EtuCycles(uint8_t fi, uint8_t di)
{
    uint32_t f = FiValue(fi);
    uint32_t d = DiValue(di);
    if (f == 0 || d == 0) return 372;
    uint32_t etu = f / d;
    return etu == 0 ? 1 : etu;
}

AtrInfo ParseAtr(const std::vector<uint8_t>& atr)
{
    AtrInfo info;
    if (atr.size() < 2 || (atr[0] != 0x3B && atr[0] != 0x3F)) return info;
    size_t pos = 1;
    uint8_t y = atr[pos] >> 4;
    size_t historical = atr[pos] & 0x0F;
    pos++;
    int group = 1;             // interface byte group i (TAi, TBi, TCi, TDi)
    uint8_t groupProtocol = 0; // protocol named by TD(i-1), which qualifies group i (i >= 3)
    bool t1GroupSeen = false;
    bool tckNeeded = false;
    while (true) {
        auto take = [&](uint8_t& out) {
            if (pos >= atr.size()) return false;
            out = atr[pos++];
            return true;
        };
        uint8_t ta = 0, tb = 0, tc = 0, td = 0;
        bool hasTa = y & 1, hasTb = y & 2, hasTc = y & 4, hasTd = y & 8;
        if (hasTa && !take(ta)) return info;
        if (hasTb && !take(tb)) return info;
        if (hasTc && !take(tc)) return info;
        if (hasTd && !take(td)) return info;
        if (group == 1) {
            if (hasTa) {
                info.fi = ta >> 4;
                info.di = ta & 0x0F;
            }
            if (hasTc) info.extraGuardTime = tc;
        } else if (group == 2) {
            if (hasTa) {
                info.specificMode = true;
                info.specificProtocol = ta & 0x0F;
            }
            if (hasTc && groupProtocol == 0) info.workWaitingIndex = tc;
        } else if (groupProtocol == 1 && !t1GroupSeen) {
            t1GroupSeen = true;
            if (hasTa) info.ifsc = ta;
            if (hasTb) {
                info.bwi = tb >> 4;
                info.cwi = tb & 0x0F;
            }
            if (hasTc) info.crc = (tc & 1) != 0;
        }
        if (!hasTd) break;
        uint8_t protocol = td & 0x0F;
        if (group == 1) info.firstProtocol = protocol;
        if (protocol <= 1) info.protocols |= 1u << protocol;
        if (protocol != 0) tckNeeded = true;
        groupProtocol = protocol;
        y = td >> 4;
        group++;
    }
    if (info.protocols == 0) info.protocols = 1;  // no TD1: T=0 only
    if (pos + historical > atr.size()) return info;
    info.historicalOffset = pos;
    info.historicalCount = historical;
    pos += historical;
    if (tckNeeded) {
        if (pos >= atr.size()) return info;
        uint8_t x = 0;
        for (size_t i = 1; i <= pos; ++i) x ^= atr[i];
        if (x != 0) return info;
        pos++;
    }
    info.length = pos;
    info.valid = true;
    return info;
}

std::vector<uint8_t> WithTck(std::vector<uint8_t> atr)
{
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

const std::vector<AtrPreset>& AtrPresets()
{
    static const std::vector<AtrPreset> presets = {
        {"t0-multiflex", {0x3B, 0x02, 0x14, 0x50}},
        {"t0-hist-14", {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00,
                        0x90, 0x00}},
        {"t0-beid", {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11}},
        {"t0-fast-96", {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03, 0x00, 0xEF, 0x12, 0x0F,
                        0xFF, 0x82, 0x90, 0x00}},
        {"t1-jcop", {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31,
                     0xB7}},
        {"t1-generic", {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x14}},
        // t1-generic with TC3 01: the same card checking its blocks with a CRC instead of an LRC.
        {"t1-crc", {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x71, 0xFE, 0x45, 0x01, 0x55}},
        {"t1-df18", {0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0x80, 0x31, 0xB0, 0x52, 0x02, 0x04, 0x64, 0x05, 0xC9,
                     0x03, 0xAC, 0x73, 0xB7, 0xB1, 0xD4, 0x22}},
        {"dual-esteid", {0x3B, 0xFE, 0x94, 0x00, 0xFF, 0x80, 0xB1, 0xFA, 0x45, 0x1F, 0x03, 0x45, 0x73, 0x74, 0x45, 0x49,
                         0x44, 0x20, 0x76, 0x65, 0x72, 0x20, 0x31, 0x2E, 0x30, 0x43}},
        {"dual-storage", {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x6A}},
    };
    return presets;
}

const std::vector<uint8_t>& AtrPresetBytes(const std::string& name)
{
    for (const auto& preset : AtrPresets())
        if (preset.name == name) return preset.atr;
    throw std::out_of_range("no ATR preset named " + name);
}

}  // namespace sim
