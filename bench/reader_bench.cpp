// The reader link on the simulated terminal: wall time per exchange of the driver's own work
// (framing, polling, the transport's requests, the bus and the firmware), with the card's byte
// times on the virtual clock. The counters report virtual time per exchange and the driver's
// pool allocations per exchange.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_reader.h"
#include "ntos/machine.h"
#include "sim/cards.h"

namespace {

using tallix_bench::ReaderBench;

void BM_CardStatusPoll(benchmark::State& state)
{
    ReaderBench rig("t1-jcop");
    READER_EXTENSION* link = rig.reader->Reader();
    // Both starting points are taken after the rig is built, so its start-up counts in neither
    // average.
    LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        UCHAR status = 0;
        if (!NT_SUCCESS(RdrReadRegister(link, RDR_CMD_CARD_STATUS, 1, &status))) state.SkipWithError("poll failed");
    }
    double exchanges = double(state.iterations());
    // Virtual time is in units of 100 ns, so 1e4 of them make a millisecond: 50000 units over 10
    // exchanges report 0.5 ms.
    state.counters["virtual_ms"] = double(ntos::ElapsedSinceBoot() - virtualStart) / 1e4 / exchanges;
    state.counters["pool_allocs"] = double(ntos::PoolAllocationsMade(SCS4_POOL_TAG) - allocationsStart) / exchanges;
}
BENCHMARK(BM_CardStatusPoll);

void BM_PowerOnAndAtr(benchmark::State& state)
{
    ReaderBench rig("t1-jcop");
    READER_EXTENSION* link = rig.reader->Reader();
    LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    for (auto _ : state) {
        UCHAR powerOn[2] = {2, 0x20};
        UCHAR atr[64];
        // Set again in each iteration, as the call receives its address and the check below reads
        // the answer's length from it.
        ULONG atrLength = sizeof atr;
        // Switching off first makes every power-on start from an unpowered card. The status is not
        // looked at, but the time taken is part of virtual_ms.
        RdrCommand(link, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr);
        if (!NT_SUCCESS(RdrCommand(link, RDR_CMD_CARD_POWER_ON, 2, powerOn, atr, &atrLength)) || atrLength < 2) {
            state.SkipWithError("power-on failed");
        }
    }
    state.counters["virtual_ms"] =
        double(ntos::ElapsedSinceBoot() - virtualStart) / 1e4 / double(state.iterations());
}
BENCHMARK(BM_PowerOnAndAtr);

// Times the library's answer-to-reset parsing alone: no terminal or bus takes part, only a smart
// card extension filled in by hand. The presets are taken in turn, so the result is an average
// over them.
void BM_ParseAtr(benchmark::State& state)
{
    ntos::Machine machine;
    SMARTCARD_EXTENSION smartcard{};
    smartcard.Version = SMCLIB_VERSION;
    // The version and both buffer sizes have to be in place before SmartcardInitialize, which
    // allocates the request and reply buffers by these sizes.
    smartcard.SmartcardRequest.BufferSize = 288;
    smartcard.SmartcardReply.BufferSize = 288;
    smartcard.ReaderCapabilities.CLKFrequency.Default = 3580;
    smartcard.ReaderCapabilities.CLKFrequency.Max = 3580;
    smartcard.ReaderCapabilities.DataRate.Default = 9600;
    smartcard.ReaderCapabilities.DataRate.Max = 115200;
    smartcard.ReaderCapabilities.DataRatesSupported.List = tallix_host::readerDataRates;
    smartcard.ReaderCapabilities.DataRatesSupported.Entries = 5;
    smartcard.ReaderCapabilities.MaxIFSD = 252;
    if (!NT_SUCCESS(SmartcardInitialize(&smartcard))) std::abort();
    const auto& presets = sim::AtrPresets();
    size_t next = 0;
    for (auto _ : state) {
        // The index wraps round: with 3 presets, five iterations would take entries 0, 1, 2, 0 and
        // 1.
        const std::vector<uint8_t>& atr = presets[next++ % presets.size()].atr;
        memcpy(smartcard.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        smartcard.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        // Set back before each parse, so that none starts from the state the one before it left.
        smartcard.ReaderCapabilities.CurrentState = SCARD_POWERED;
        benchmark::DoNotOptimize(SmartcardUpdateCardCapabilities(&smartcard));
    }
    SmartcardExit(&smartcard);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAtr);

}  // namespace
