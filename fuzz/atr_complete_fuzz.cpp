// RdrIsAtrComplete on whatever bytes a card sent so far: every count from 0 to the input's
// length, on a buffer exactly that long (so a read past `count` is a read past the buffer).
// The answer must follow the answer-to-reset length of ISO/IEC 7816-3 (interface bytes by the
// TD chain, the historical bytes, and TCK unless only T=0 is indicated), worked out here
// independently, and be monotonic: once complete, more bytes keep it complete.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "reader/reader.h"

namespace {

// The length the ATR announces, or 0 when the bytes up to `count` do not yet tell it.
size_t AnnouncedLength(const std::vector<uint8_t>& bytes, size_t count)
{
    if (count < 2) return 0;
    size_t expected = 2;
    unsigned indicator = bytes[1] >> 4;
    bool checkByte = false;
    while (indicator != 0) {
        for (unsigned bit = 0; bit < 4; ++bit) expected += (indicator >> bit) & 1;
        if (expected > count) return 0;
        if ((indicator & 0x8) == 0) break;
        const uint8_t td = bytes[expected - 1];
        indicator = td >> 4;
        // ISO/IEC 7816-3: TCK is absent only when T=0 alone is indicated.
        if ((td & 0x0F) != 0) checkByte = true;
    }
    expected += bytes[1] & 0x0F;
    if (checkByte) ++expected;
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512) return 0;  // an ATR is at most 33 bytes; longer inputs add nothing
    // Exactly sized, so that the sanitizer sees any read beyond the bytes that arrived.
    for (size_t count = 0; count <= size; ++count) {
        std::vector<uint8_t> bytes(data, data + count);
        const UCHAR* atr = count == 0 ? nullptr : bytes.data();
        const BOOLEAN complete = RdrIsAtrComplete(atr, static_cast<ULONG>(count));
        const size_t announced = AnnouncedLength(bytes, count);
        FUZZ_CHECK((complete != FALSE) == (announced != 0 && announced <= count));
        if (count > 0) {
            // Monotonic: the same bytes with one more behind them stay complete.
            std::vector<uint8_t> shorter(data, data + count - 1);
            const BOOLEAN before = RdrIsAtrComplete(count == 1 ? nullptr : shorter.data(), static_cast<ULONG>(count - 1));
            FUZZ_CHECK(!before || complete);
        }
    }
    return 0;
}
