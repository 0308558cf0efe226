// The vendor codes' handlers on the simulated terminal: wall time per request of the driver's
// own work, with the terminal's and the card's times on the virtual clock. The counters report
// virtual time and the driver's pool allocations per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/bench_reader.h"
#include "vendor/vendor.h"

namespace {

using tallix_bench::CountPerIteration;
using tallix_bench::ReaderBench;

// A row of channel 0x5F with the answer it reports: the identification (row 0x89, one frame and
// one 22-byte answer) and the longest block read (255 bytes in five passes).
void BM_Keypad5F(benchmark::State& state, std::vector<UCHAR> command, ULONG_PTR answerLength)
{
    ReaderBench rig("t0-multiflex");
    READER_EXTENSION* link = rig.reader->Reader();
    std::vector<UCHAR> block(answerLength);
    const LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    const uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        std::copy(command.begin(), command.end(), block.begin());
        ULONG_PTR reported = 0;
        const NTSTATUS status = VendorKeypad5F(link, block.data(), ULONG(command.size()), block.data(),
                                               ULONG(block.size()), &reported);
        if (!NT_SUCCESS(status) || reported != answerLength) state.SkipWithError("keypad request failed");
    }
    CountPerIteration(state, virtualStart, allocationsStart);
}
BENCHMARK_CAPTURE(BM_Keypad5F, Identification, std::vector<UCHAR>{0x89, 0x00, 0x00}, 20);
BENCHMARK_CAPTURE(BM_Keypad5F, BlockRead255, std::vector<UCHAR>{0x86, 0x01, 0xFF}, 257);

// SELECT of the MF through the terminal's own T=0 engine: the command written, 0x8A, the 0x8C
// wait and the answer collected.
void BM_PassThroughSelect(benchmark::State& state)
{
    ReaderBench rig("t0-multiflex");
    READER_EXTENSION* link = rig.reader->Reader();
    UCHAR powerOn[2] = {2, 0x20};
    UCHAR atr[64];
    ULONG atrLength = sizeof atr;
    if (!NT_SUCCESS(RdrCommand(link, RDR_CMD_CARD_POWER_ON, 2, powerOn, atr, &atrLength))) std::abort();
    rig.reader->Smartcard()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    const uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        UCHAR block[258] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        ULONG_PTR reported = 0;
        if (!NT_SUCCESS(VendorCardExchange(link, block, 7, block, sizeof block, &reported)) || reported < 2) {
            state.SkipWithError("pass-through failed");
        }
    }
    CountPerIteration(state, virtualStart, allocationsStart);
}
BENCHMARK(BM_PassThroughSelect);

}  // namespace
