// DbgPrint: the text is kept for tests and the host to read, and echoed when asked.
#include <cstdarg>
#include <cstdio>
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

ULONG DbgPrint(PCSTR format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    va_end(arguments);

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
