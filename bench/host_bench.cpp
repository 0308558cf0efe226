// The host machine's own cost: wall time of an application's device-control request through
// the I/O manager to a driver and back, of a request left pending and cancelled, and of a
// terminal's whole Plug and Play life (arrival, add, start, surprise removal, removal). The
// driver is the host tests' probe, which does next to nothing, so what is measured is the
// host's and the kernel stand-in's work.
#include <benchmark/benchmark.h>

#include <memory>

#include "host.h"
#include "host/probe_driver.h"
#include "sim/terminal.h"

namespace {

struct HostBench {
    tallix_host::Machine machine;
    tallix_host::Terminal* terminal = nullptr;
    tallix_host::Handle reader;

    HostBench()
    {
        probe::Reset();
        if (machine.LoadDriver({.name = u"\\Driver\\Probe", .entry = probe::ProbeDriverEntry}) == nullptr) std::abort();
        terminal = machine.Plug(sim::Terminal::Create(), {.bus = {.trace = false}});
        reader = machine.Open(terminal->InterfaceNames().at(0));
        if (!reader) std::abort();
    }
};

void BM_HostControlRoundTrip(benchmark::State& state)
{
    HostBench bench;
    const std::vector<uint8_t> input(64, 0x42);
    for (auto _ : state) {
        tallix_host::IoResult result = bench.reader.Control(probe::kEcho, input, 64);
        benchmark::DoNotOptimize(result);
        probe::record.seen.clear();
    }
}
BENCHMARK(BM_HostControlRoundTrip);

void BM_HostPendingRequestCancelled(benchmark::State& state)
{
    HostBench bench;
    for (auto _ : state) {
        tallix_host::Request request = bench.reader.Submit(probe::kPend);
        request.Cancel();
        benchmark::DoNotOptimize(request.Wait());
        probe::record.seen.clear();
    }
}
BENCHMARK(BM_HostPendingRequestCancelled);

void BM_HostTerminalPlugAndUnplug(benchmark::State& state)
{
    HostBench bench;
    for (auto _ : state) {
        tallix_host::Terminal* terminal = bench.machine.Plug(sim::Terminal::Create(), {.bus = {.trace = false}});
        benchmark::DoNotOptimize(terminal->Unplug());
        probe::record.seen.clear();
    }
}
BENCHMARK(BM_HostTerminalPlugAndUnplug)->Iterations(2000);

}  // namespace
