// The benchmarks' reader: the host machine with the driver loaded, the simulated terminal with a
// card plugged (its trace off, so that it does not grow with every iteration), and the reader the
// driver added and started over it. No application opens it, so no card status polls run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "driver/driver.h"
#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"

namespace tallix_bench {

// The driver's records of one started reader.
struct StartedReader {
    tallix_host::Terminal* terminal = nullptr;

    PDEVICE_OBJECT ReaderDevice() const { return terminal->FunctionDevice(); }
    DEVICE_EXTENSION* Extension() const { return static_cast<DEVICE_EXTENSION*>(ReaderDevice()->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() const { return &Extension()->SmartcardExtension; }
    READER_EXTENSION* Reader() const { return Smartcard()->ReaderExtension; }
};

struct ReaderBench {
    tallix_host::Machine machine;
    std::shared_ptr<sim::Terminal> terminal = sim::Terminal::Create();
    std::unique_ptr<StartedReader> reader = std::make_unique<StartedReader>();

    explicit ReaderBench(const char* cardPreset)
    {
        terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(cardPreset)));
        if (machine.LoadDriver({}) == nullptr) std::abort();
        tallix_host::PlugOptions options;
        options.bus.trace = false;
        reader->terminal = machine.Plug(terminal, options);
        if (reader->terminal == nullptr || reader->terminal->State() != tallix_host::PnpState::Started) std::abort();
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
