// The card services on the simulated terminal, reached the way an application reaches them:
// buffered device-control requests through the library's request handling to the driver's
// callbacks. Wall time per request is the stack's own work; the counters report the virtual
// time each request takes on the card's line and the driver's pool allocations per request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_reader.h"
#include "card/card.h"

namespace {

// The benchmarks' reader, its device-control requests through the driver's request gate to the
// library and the card services, and the card reset with `protocol` selected.
struct CardBench : tallix_bench::ReaderBench {
    CardBench(const char* cardPreset, ULONG protocol) : ReaderBench(cardPreset)
    {
        if (!NT_SUCCESS(Send(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).Status)) std::abort();
        if (!NT_SUCCESS(Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol), 4).Status)) std::abort();
    }

    static std::vector<UCHAR> Ulong(ULONG value)
    {
        std::vector<UCHAR> bytes(sizeof(value));
        std::memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    }

    IO_STATUS_BLOCK Send(ULONG code, std::vector<UCHAR> input, ULONG outputLength)
    {
        std::vector<UCHAR> output(outputLength);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, reader->ReaderDevice(), input.data(), ULONG(input.size()),
                                                 output.data(), outputLength, FALSE, &done, &iosb);
        if (irp == nullptr) std::abort();
        const NTSTATUS returned = IofCallDriver(reader->ReaderDevice(), irp);
        if (returned == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        } else if (NT_ERROR(returned)) {
            // A request that fails at once is reported by the call's return value alone: its
            // status block is as the sender left it.
            iosb.Status = returned;
            iosb.Information = 0;
        }
        return iosb;
    }

    IO_STATUS_BLOCK Transmit(ULONG protocol, const std::vector<UCHAR>& command)
    {
        std::vector<UCHAR> input(sizeof(SCARD_IO_REQUEST));
        const SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
        std::memcpy(input.data(), &header, sizeof(header));
        input.insert(input.end(), command.begin(), command.end());
        return Send(IOCTL_SMARTCARD_TRANSMIT, input, sizeof(header) + 258);
    }
};

// READ BINARY of 256 bytes: for T=1 an I-block and a chained answer of two blocks, for T=0 one
// acknowledgement and 258 bytes; at the rate the library proposed for the card.
void BM_ReadBinary256(benchmark::State& state, const char* card, ULONG protocol)
{
    CardBench rig(card, protocol);
    const std::vector<UCHAR> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    if (!NT_SUCCESS(rig.Transmit(protocol, select).Status)) std::abort();
    const LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    const uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        const IO_STATUS_BLOCK result = rig.Transmit(protocol, {0x00, 0xB0, 0x00, 0x00, 0x00});
        if (!NT_SUCCESS(result.Status) || result.Information != 8 + 258) state.SkipWithError("read failed");
    }
    tallix_bench::CountPerIteration(state, virtualStart, allocationsStart);
}
BENCHMARK_CAPTURE(BM_ReadBinary256, t1_jcop_d4, "t1-jcop", SCARD_PROTOCOL_T1);
BENCHMARK_CAPTURE(BM_ReadBinary256, t1_df18_d12, "t1-df18", SCARD_PROTOCOL_T1);
BENCHMARK_CAPTURE(BM_ReadBinary256, t0_beid_d4, "t0-beid", SCARD_PROTOCOL_T0);

// A reset and the protocol selection after it: power off, power on with its answer-to-reset,
// the timing, the PTS and the timing at the new rate.
void BM_ResetAndSelect(benchmark::State& state)
{
    CardBench rig("t1-jcop", SCARD_PROTOCOL_T1);
    const LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    const uint64_t allocationsStart = ntos::PoolAllocationsMade(SCS4_POOL_TAG);
    for (auto _ : state) {
        if (!NT_SUCCESS(rig.Send(IOCTL_SMARTCARD_POWER, CardBench::Ulong(SCARD_COLD_RESET), 64).Status) ||
            !NT_SUCCESS(rig.Send(IOCTL_SMARTCARD_SET_PROTOCOL, CardBench::Ulong(SCARD_PROTOCOL_T1), 4).Status)) {
            state.SkipWithError("reset or selection failed");
        }
    }
    tallix_bench::CountPerIteration(state, virtualStart, allocationsStart);
}
BENCHMARK(BM_ResetAndSelect);

}  // namespace
