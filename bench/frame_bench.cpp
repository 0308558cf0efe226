// The driver frame on the host machine: wall time of a terminal's whole life (addition, start,
// removal) and of one application request through the request gate, with the terminal's own
// time on the virtual clock. The counters report virtual time and the driver's pool allocations
// per round.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/driver.h"
#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"

namespace {

tallix_host::PlugOptions Untraced()
{
    tallix_host::PlugOptions options;
    options.bus.trace = false;  // the trace would grow with every round
    return options;
}

void BM_PlugStartAndRemove(benchmark::State& state)
{
    tallix_host::Machine machine;
    if (machine.LoadDriver({}) == nullptr) std::abort();
    auto simulator = sim::Terminal::Create();
    const LONGLONG virtualStart = tallix_host::Machine::ElapsedMs();
    const uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        tallix_host::Terminal* terminal = machine.Plug(simulator, Untraced());
        if (terminal == nullptr || terminal->State() != tallix_host::PnpState::Started) state.SkipWithError("no start");
        if (terminal == nullptr || !NT_SUCCESS(terminal->Eject())) state.SkipWithError("no removal");
    }
    const double rounds = double(state.iterations());
    state.counters["virtual_ms"] = double(tallix_host::Machine::ElapsedMs() - virtualStart) / rounds;
    state.counters["pool_allocs"] = double(ntos::PoolAllocationsMade(SCS4_POOL_TAG) - allocationsStart) / rounds;
}
BENCHMARK(BM_PlugStartAndRemove);

void BM_GateRequest(benchmark::State& state)
{
    tallix_host::Machine machine;
    if (machine.LoadDriver({}) == nullptr) std::abort();
    auto simulator = sim::Terminal::Create();
    simulator->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop")));
    tallix_host::Terminal* terminal = machine.Plug(simulator, Untraced());
    if (terminal == nullptr) std::abort();
    tallix_host::Handle reader = machine.Open(terminal->InterfaceNames().at(0));
    if (!NT_SUCCESS(reader.Status())) std::abort();
    for (auto _ : state) {
        if (!NT_SUCCESS(reader.GetState().status)) state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateRequest);

}  // namespace
