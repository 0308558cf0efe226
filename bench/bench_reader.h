// The benchmarks' reader: a machine, the bus, the simulated terminal with a card, and a
// configured reader with the library initialised, its trace off so that it does not grow with
// every iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "ntos/machine.h"
#include "reader_stack.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "usb_bus.h"

namespace tallix_bench {

struct ReaderBench {
    ntos::Machine machine;
    usbbus::Bus bus;
    std::shared_ptr<sim::Terminal> terminal = sim::Terminal::Create();
    PDEVICE_OBJECT pdo;
    std::unique_ptr<tallix_host::ReaderStack> reader;

    explicit ReaderBench(const char* cardPreset)
    {
        terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(cardPreset)));
        usbbus::PlugOptions options;
        options.trace = false;  // the trace would grow with every iteration
        pdo = bus.Plug(terminal, options);
        reader = std::make_unique<tallix_host::ReaderStack>(
            pdo, tallix_host::ReaderStackOptions{
                     .configure = true, .initializeLibrary = true, .onFailure = tallix_host::ExitOnFailure});
        if (!NT_SUCCESS(reader->ConfigureStatus())) std::abort();
        reader->Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
    ~ReaderBench()
    {
        reader.reset();
        bus.Remove(pdo);
    }
};

// The counters of a run: virtual time and the driver's pool allocations per iteration, since the
// given starting points.
inline void CountPerIteration(benchmark::State& state, LONGLONG virtualStart, uint64_t allocationsStart)
{
    const double iterations = double(state.iterations());
    state.counters["virtual_ms"] = double(ntos::ElapsedSinceBoot() - virtualStart) / 1e4 / iterations;
    state.counters["pool_allocs"] = double(ntos::PoolAllocationsMade(SCS4_POOL_TAG) - allocationsStart) / iterations;
}

}  // namespace tallix_bench
