// The ISO/IEC 7816-3 conversion tables and the error detection codes of T=1.
#include "smclib_private.h"

// F and f(max) by Fi (ISO/IEC 7816-3, table 7). Indices 7, 8, 14 and 15 are RFU.
const CLOCK_RATE_CONVERSION SmartcardClockRateConversion[16] = {
    {372, 4000000},  {372, 5000000},  {558, 6000000},  {744, 8000000},
    {1116, 12000000}, {1488, 16000000}, {1860, 20000000}, {0, 0},
    {0, 0},          {512, 5000000},  {768, 7500000},  {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},          {0, 0},
};

// D by Di (ISO/IEC 7816-3, table 8). Index 0 and 10 to 15 are RFU.
const BIT_RATE_ADJUSTMENT SmartcardBitRateAdjustment[16] = {
    {0, 0},  {1, 1},  {2, 1},  {4, 1},  {8, 1},  {16, 1}, {32, 1}, {64, 1},
    {12, 1}, {20, 1}, {0, 0},  {0, 0},  {0, 0},  {0, 0},  {0, 0},  {0, 0},
};

ULONG SmclibF(UCHAR fl) { return SmartcardClockRateConversion[fl & 0x0F].F; }

ULONG SmclibD(UCHAR dl)
{
    const BIT_RATE_ADJUSTMENT& entry = SmartcardBitRateAdjustment[dl & 0x0F];
    return entry.DDivisor == 0 ? 0 : entry.DNumerator / entry.DDivisor;
}

UCHAR SmclibLrc(const UCHAR* bytes, ULONG count)
{
    UCHAR lrc = 0;
    for (ULONG index = 0; index < count; ++index) lrc ^= bytes[index];
    return lrc;
}

USHORT SmclibCrc(const UCHAR* bytes, ULONG count)
{
    USHORT crc = 0xFFFF;
    for (ULONG index = 0; index < count; ++index) {
        crc ^= bytes[index];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<USHORT>((crc >> 1) ^ 0x8408) : static_cast<USHORT>(crc >> 1);
    }
    return crc;
}
