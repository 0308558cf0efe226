// The machine: one at a time. Starting it resets every service of the stand-in and the
// scheduler; stopping it checks that the run left nothing behind.
#include <atomic>

#include "scheduler.h"
#include "services.h"

namespace {

std::atomic<bool> machineRunning{false};

void ResetServices(const ntos::MachineOptions& options)
{
    using namespace ntos::detail;
    ResetIrps();
    ResetIoManager();
    ResetInterfaces();
    ResetPower();
    ResetRegistry();
    ResetEventLog();
    ResetDebugOutput(options.echoDebugOutput);
    ResetFaults(options.seed);
    ResetPool();
}

}  // namespace

namespace ntos {

Machine::Machine(MachineOptions options) : options_(options), participant_(nullptr)
{
    if (machineRunning.exchange(true)) VerifierStop("Machine: a second machine was started while one is running");
    ResetServices(options_);
    detail::SchedulerStart(options_.clock, options_.seed);
    participant_ = new Participant("test main", ParticipantScope::Driving);
}

Machine::~Machine()
{
    // The scheduler stops while this thread still takes part, so that its last timers and
    // threads can finish on the clock.
    detail::SchedulerStop(options_.checkAtShutdown);
    delete participant_;
    participant_ = nullptr;
    if (options_.checkAtShutdown) {
        detail::CheckIrpsAtShutdown();
        detail::CheckIoAtShutdown();
        detail::CheckRegistryAtShutdown();
        detail::CheckEventLogAtShutdown();
        detail::CheckPoolAtShutdown();
    }
    ResetServices(options_);
    machineRunning = false;
}

}  // namespace ntos
