#include "ntstatus.h"

#include <cstdio>

const char* NtStatusName(NTSTATUS status)
{
#define NTOS_NAME_STATUS(name, value) \
    if (status == name) return #name;
    NTOS_STATUS_TABLE(NTOS_NAME_STATUS)
#undef NTOS_NAME_STATUS
    // Unknown codes: a small ring of buffers keeps a few results valid at once for messages.
    static thread_local char ring[4][16];
    static thread_local unsigned next;
    char* text = ring[next++ % 4];
    std::snprintf(text, sizeof ring[0], "0x%08X", static_cast<unsigned>(status));
    return text;
}
