// The cost of the platform's waits under the virtual clock: what each simulated millisecond of
// a driver's delay, event hand-over or timer costs in wall time.
#include <benchmark/benchmark.h>

#include "ntos/machine.h"
#include "wdm.h"

namespace {

void BM_VirtualDelay(benchmark::State& state)
{
    ntos::Machine machine;
    LARGE_INTEGER interval;
    // Negative means relative to now, in 100 ns units: 10000 × 100 ns = 1 ms.
    interval.QuadPart = -10000;  // 1 ms
    for (auto _ : state) KeDelayExecutionThread(KernelMode, FALSE, &interval);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VirtualDelay);

void BM_TimerCompletesWait(benchmark::State& state)
{
    ntos::Machine machine;
    KEVENT event;
    // A synchronization event resets itself when it releases a waiter, so each round blocks until
    // its own timer has run.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        ntos::ScheduleTimerAfter(ntos::kTicksPerMillisecond, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); },
                                 "bench");
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerCompletesWait);

struct PingPong {
    KEVENT ping;
    KEVENT pong;
    volatile LONG stop = 0;
};

// Answers each ping with one pong until it wakes to find stop set; stop is read only after a ping,
// so setting it alone would leave this thread blocked.
VOID NTAPI Ponger(PVOID context)
{
    auto* shared = static_cast<PingPong*>(context);
    for (;;) {
        KeWaitForSingleObject(&shared->ping, Executive, KernelMode, FALSE, nullptr);
        if (shared->stop) break;
        KeSetEvent(&shared->pong, IO_NO_INCREMENT, FALSE);
    }
}

// One iteration is a full round trip, two hand-overs between this thread and Ponger, and counts as
// one item.
void BM_EventPingPongBetweenThreads(benchmark::State& state)
{
    ntos::Machine machine;
    PingPong shared;
    KeInitializeEvent(&shared.ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&shared.pong, SynchronizationEvent, FALSE);
    HANDLE thread = nullptr;
    PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Ponger, &shared);
    for (auto _ : state) {
        KeSetEvent(&shared.ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&shared.pong, Executive, KernelMode, FALSE, nullptr);
    }
    // Set before the last ping, so that Ponger sees it on waking and leaves without a pong.
    shared.stop = 1;
    KeSetEvent(&shared.ping, IO_NO_INCREMENT, FALSE);
    PVOID object = nullptr;
    // The wait takes an object, not a handle; this reference keeps the thread object valid after
    // the handle is closed.
    ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(thread);
    // Ponger uses shared, which lives on this stack, so the thread must have ended before the
    // function returns.
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPongBetweenThreads);

}  // namespace
