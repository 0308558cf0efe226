// A long session through the whole stack: APDUs sent by an application through the host's
// device-control requests into the driver, over the bus to the simulated terminal and its T=1
// card, with the wire trace streamed to a listener as tallixctl streams it. It measures the
// wall time per APDU and whether memory stays flat: the resident set after the first tenth of
// the APDUs against the resident set at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

#include "host.h"
#include "smclib.h"

namespace {

// Resident set size in KiB, from /proc/self/statm.
double ResidentKiB()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0 : 0;
}

void BM_LongSessionApdus(benchmark::State& state)
{
    const int64_t apdus = state.range(0);
    for (auto _ : state) {
        tallix_host::TallixReader rig({.card = "t1-jcop"});
        if (rig.Status() != STATUS_SUCCESS) {
            state.SkipWithError("the reader did not come up");
            return;
        }
        uint64_t transfers = 0;
        rig.GetMachine().Bus().SetTraceCapacity(0);
        rig.GetMachine().Bus().SetTraceListener([&transfers](const usbbus::TraceEntry&) { ++transfers; });
        tallix_host::Handle& reader = rig.Reader();
        if (reader.PowerCard(SCARD_COLD_RESET).status != STATUS_SUCCESS ||
            reader.SetProtocol(SCARD_PROTOCOL_T1).status != STATUS_SUCCESS) {
            state.SkipWithError("power or protocol failed");
            return;
        }
        const std::vector<uint8_t> select = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x6F, 0x02};
        const std::vector<uint8_t> read = {0x00, 0xB0, 0x00, 0x00, 0x08};
        double residentAtTenth = 0, residentAtHalf = 0;
        const LONGLONG virtualStart = tallix_host::Machine::ElapsedMs();
        for (int64_t i = 0; i < apdus; ++i) {
            const tallix_host::IoResult answer = reader.Transmit(SCARD_PROTOCOL_T1, i == 0 ? select : read);
            if (answer.status != STATUS_SUCCESS) {
                state.SkipWithError("an APDU failed");
                return;
            }
            if (i + 1 == apdus / 10) residentAtTenth = ResidentKiB();
            if (i + 1 == apdus / 2) residentAtHalf = ResidentKiB();
        }
        const double residentAtEnd = ResidentKiB();
        state.counters["rss_kib_at_tenth"] = residentAtTenth;
        state.counters["rss_kib_at_half"] = residentAtHalf;
        state.counters["rss_kib_at_end"] = residentAtEnd;
        state.counters["rss_growth_kib"] = residentAtEnd - residentAtTenth;
        state.counters["virtual_ms_per_apdu"] =
            static_cast<double>(tallix_host::Machine::ElapsedMs() - virtualStart) / static_cast<double>(apdus);
        state.counters["transfers_per_apdu"] = static_cast<double>(transfers) / static_cast<double>(apdus);
        state.counters["wall_per_apdu"] =
            benchmark::Counter(static_cast<double>(apdus), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        rig.GetMachine().Bus().SetTraceListener({});
    }
}
BENCHMARK(BM_LongSessionApdus)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
