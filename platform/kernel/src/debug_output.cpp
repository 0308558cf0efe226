// DbgPrint: the text is kept for tests and the host to read, and echoed when asked.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "services.h"

namespace {

struct DebugOutputState {
    std::mutex lock;
    std::string text;
    bool echo = false;
};

DebugOutputState& TheDebugOutput()
{
    static DebugOutputState state;
    return state;
}

}  // namespace

void ntos::detail::ResetDebugOutput(bool echo)
{
    DebugOutputState& state = TheDebugOutput();
    std::lock_guard guard(state.lock);
    state.text.clear();
    state.echo = echo;
}

namespace {

// The text of a format and its arguments, formatted in this host's own convention.
std::string FormatText(PCSTR format, va_list arguments)
{
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    return line;
}

#if defined(__x86_64__)
// DbgPrint has the platform's x64 convention, under which a variadic callee finds its arguments
// in 8-byte slots from the first one on (the caller spills the register ones there as well). The
// host's vsnprintf reads this host's own va_list; one whose registers are all used up reads
// every argument from its overflow area, in the same 8-byte slots: so that area is the slots.
struct HostVaListTag {
    unsigned gp_offset;
    unsigned fp_offset;
    void* overflow_arg_area;
    void* reg_save_area;
};
static_assert(sizeof(HostVaListTag) == sizeof(va_list), "the host's va_list is one record");
constexpr unsigned kGeneralRegistersUsedUp = 6 * 8;
constexpr unsigned kVectorRegistersUsedUp = 6 * 8 + 8 * 16;
#endif

}  // namespace

ULONG CDECL DbgPrint(PCSTR format, ...)
{
#if defined(__x86_64__)
    // (va_copy and va_start inside this routine would be the platform's own, hence the helper.)
    __builtin_ms_va_list slots;
    __builtin_ms_va_start(slots, format);
    const HostVaListTag tag{kGeneralRegistersUsedUp, kVectorRegistersUsedUp, slots, nullptr};
    va_list arguments;
    std::memcpy(&arguments, &tag, sizeof tag);
    std::string line = FormatText(format, arguments);
    __builtin_ms_va_end(slots);
#else
    va_list arguments;
    va_start(arguments, format);
    std::string line = FormatText(format, arguments);
    va_end(arguments);
#endif

    DebugOutputState& state = TheDebugOutput();
    std::lock_guard guard(state.lock);
    state.text += line;
    // The newest text only, cut at a line's start, so that a long run keeps its memory.
    if (state.text.size() > ntos::kDebugOutputKept) {
        size_t cut = state.text.size() - ntos::kDebugOutputKept / 2;
        const size_t lineStart = state.text.find('\n', cut);
        if (lineStart != std::string::npos) cut = lineStart + 1;
        state.text.erase(0, cut);
    }
    if (state.echo) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return STATUS_SUCCESS;
}

namespace ntos {

std::string DebugOutput()
{
    DebugOutputState& state = TheDebugOutput();
    std::lock_guard guard(state.lock);
    return state.text;
}

void ClearDebugOutput()
{
    DebugOutputState& state = TheDebugOutput();
    std::lock_guard guard(state.lock);
    state.text.clear();
}

}  // namespace ntos
