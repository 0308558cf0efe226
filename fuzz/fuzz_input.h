// A fuzz input read front to back: the harness draws its choices and the hostile peer draws
// its answers from the same stream, so one input replays exactly the same run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tallix_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }
    size_t Remaining() const { return size_ - offset_; }

    // The next byte, or `fallback` once the input is used up.
    uint8_t Byte(uint8_t fallback = 0)
    {
        if (Empty()) return fallback;
        return data_[offset_++];
    }

    uint16_t Word()
    {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (static_cast<uint16_t>(Byte()) << 8));
    }

    // Up to `count` bytes (fewer when the input ends first).
    std::vector<uint8_t> Bytes(size_t count)
    {
        const size_t taken = std::min(count, Remaining());
        std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + taken);
        offset_ += taken;
        return bytes;
    }

    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// TALLIX_FUZZ_VERBOSE=1 makes the targets tell what each input led to (for writing seeds).
inline bool Verbose()
{
    static const bool verbose = std::getenv("TALLIX_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

// TALLIX_FUZZ_LOOK_PAST_KNOWN=1: a target steps around the faults already found and being mended
// (each target says which), so that a long run finds the next one instead of the same one again.
// Off by default: the reproducers in fuzz/findings/ then fail as they should.
inline bool LookPastKnown()
{
    static const bool look = std::getenv("TALLIX_FUZZ_LOOK_PAST_KNOWN") != nullptr;
    return look;
}

// A broken invariant: say which, and abort so that the fuzzer (or the corpus replay) reports
// the input that led here.
[[noreturn]] inline void InvariantFailed(const char* file, int line, const char* condition)
{
    std::fprintf(stderr, "FUZZ INVARIANT FAILED: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

}  // namespace tallix_fuzz

namespace tallix_fuzz {

// memcpy that accepts an empty source (whose data() may be null).
inline void CopyBytes(void* destination, const std::vector<uint8_t>& source, size_t count)
{
    if (count != 0) std::memcpy(destination, source.data(), count);
}

}  // namespace tallix_fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tallix_fuzz::InvariantFailed(__FILE__, __LINE__, #condition))
