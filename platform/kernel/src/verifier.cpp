// The verifier's stop: one message on stderr, then the process ends, so that a test's death
// expectation (or the person at the console) sees exactly what was violated.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "scheduler.h"
#include "services.h"

namespace ntos {

void VerifierStop(const char* format, ...)
{
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "VERIFIER STOP: %s\n", message);
    uint64_t seed = 0;
    if (detail::ReplaySeed(&seed)) {
        std::fprintf(stderr, "the machine ran on the virtual clock with seed %llu\n",
                     static_cast<unsigned long long>(seed));
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace ntos
