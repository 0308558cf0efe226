// The PC/SC bridge's own cost, without pcscd around it: the IFD handler's entry points called as
// pcscd calls them, on the handler's own machine on the real clock, with a terminal that answers
// at once (line=instant). What is left is the bridge, the host's request path, the driver, the
// bus and the simulator: the part of a SELECT through pcscd that is ours.
//
//   tallix_ifd_bench [--apdus N] [--card PRESET]
//
// Prints APDUs a second (one caller, as pcscd's reader thread), and per APDU: process CPU (every
// thread), context switches, and heap allocations (every thread; counted by this program's own
// malloc, so not in sanitizer builds, whose runtime owns malloc, nor in tallix_ifd_bench_plain,
// built without it for heaptrack).
extern "C" {
#include <ifdhandler.h>
}

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<uint64_t> allocations{0};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsAllocations = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#endif
#else
constexpr bool kCountsAllocations = true;
#endif

}  // namespace

#if !(defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TALLIX_PLAIN_MALLOC))
// Every allocation of the process, C++ or C, goes through glibc's malloc family; these count
// them and hand them on to glibc's own entries.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? ENOMEM : 0;
}
void* aligned_alloc(size_t alignment, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
}
#endif

namespace {

struct Usage {
    double cpuUs;
    double switches;
};

Usage Now()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec),
            double(usage.ru_nvcsw + usage.ru_nivcsw)};
}

[[noreturn]] void Fail(const char* what, RESPONSECODE rv)
{
    std::fprintf(stderr, "tallix_ifd_bench: %s failed (%ld)\n", what, static_cast<long>(rv));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    int apdus = 20000;
    std::string card = "t1-jcop";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--apdus") == 0 && i + 1 < argc) {
            apdus = std::max(100, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--card") == 0 && i + 1 < argc) {
            card = argv[++i];
        } else {
            std::fprintf(stderr, "usage: tallix_ifd_bench [--apdus N] [--card PRESET]\n");
            return 2;
        }
    }
    constexpr DWORD kLun = 0x10000;
    std::string deviceName = "tallix:" + card + ",line=instant,log=critical";
    RESPONSECODE rv = IFDHCreateChannelByName(kLun, deviceName.data());
    if (rv != IFD_SUCCESS) Fail("IFDHCreateChannelByName", rv);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    if ((rv = IFDHPowerICC(kLun, IFD_POWER_UP, atr, &atrLength)) != IFD_SUCCESS) Fail("IFDHPowerICC", rv);
    // The protocol the card offers first (TD1's low nibble), as pcscd negotiates it.
    DWORD protocol = SCARD_PROTOCOL_T0;
    if (atrLength > 2 && (atr[1] & 0x80) != 0) {
        size_t td1 = 2 + ((atr[1] & 0x10) != 0) + ((atr[1] & 0x20) != 0) + ((atr[1] & 0x40) != 0);
        if (td1 < atrLength && (atr[td1] & 0x0F) == 1) protocol = SCARD_PROTOCOL_T1;
    }
    if ((rv = IFDHSetProtocolParameters(kLun, protocol, 0, 0, 0, 0)) != IFD_SUCCESS) Fail("IFDHSetProtocolParameters", rv);

    UCHAR select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    UCHAR answer[MAX_BUFFER_SIZE_EXTENDED];
    SCARD_IO_HEADER pci{protocol == SCARD_PROTOCOL_T1 ? 1ul : 0ul, 8};
    auto transmit = [&] {
        DWORD length = sizeof answer;
        SCARD_IO_HEADER received{};
        RESPONSECODE result = IFDHTransmitToICC(kLun, pci, select, sizeof select, answer, &length, &received);
        if (result != IFD_SUCCESS) Fail("IFDHTransmitToICC", result);
        if (length < 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00) Fail("SELECT's answer", 0);
    };
    for (int i = 0; i < 200; ++i) transmit();  // warm-up: the allocator's and the caches' first round

    const Usage before = Now();
    const uint64_t allocationsBefore = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < apdus; ++i) transmit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t allocated = allocations.load() - allocationsBefore;
    const Usage after = Now();

    std::printf("%s, T=%d, line=instant: %d SELECTs in %.3f s: %.0f a second, %.1f us each\n", card.c_str(),
                protocol == SCARD_PROTOCOL_T1 ? 1 : 0, apdus, seconds, apdus / seconds, seconds * 1e6 / apdus);
    std::printf("per APDU: %.1f us of CPU (every thread), %.2f context switches", (after.cpuUs - before.cpuUs) / apdus,
                (after.switches - before.switches) / apdus);
    if (kCountsAllocations) std::printf(", %.1f heap allocations", double(allocated) / apdus);
    std::printf("\n");
    if ((rv = IFDHCloseChannel(kLun)) != IFD_SUCCESS) Fail("IFDHCloseChannel", rv);
    return 0;
}
