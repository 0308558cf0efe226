// Internal interface of the stand-in's scheduler (clock, participants, waits, system threads,
// handles) to the rest of the stand-in. Not for the driver, the host or tests.
#pragma once

#include <functional>

#include "ntos/machine.h"

namespace ntos::detail {

// Machine lifetime: reset the clock and the thread bookkeeping (the seed chooses the order in
// which ready participants of the virtual clock take their turns); at shutdown, stop the timer
// worker, join finished system threads and report threads that are still running.
void SchedulerStart(ClockMode mode, uint64_t seed);
void SchedulerStop(bool check);
// The seed of the machine running on the virtual clock, for a report of how to replay the run;
// false when none runs or it runs on the real clock. Takes no lock: a stop may come under it.
bool ReplaySeed(uint64_t* seed);

// Completion routines run inside IofCompleteRequest at the completer's IRQL: a wait in one that
// runs at dispatch level is a verifier stop; at passive level (power requests of a pageable
// stack, completed by the bus on the requesting thread) it is allowed. A second completion or a
// free of the same request meanwhile waits for the routine outside the platform, so a driver
// that completes a request while its own routine still waits on it would hold the clock.
void EnterCompletionRoutine();
void LeaveCompletionRoutine();

// Handles: a table shared by thread objects and registry keys. `close` runs when ZwClose
// closes the handle.
enum class HandleKind { Thread, RegistryKey };
HANDLE CreateHandle(void* object, HandleKind kind, void (*close)(void* object));
// Null when the handle is not of that kind. `reference`, when given, runs on the object under
// the table's lock, so a ZwClose racing the lookup cannot destroy the object before it is held.
void* LookupHandle(HANDLE handle, HandleKind kind, void (*reference)(void* object) = nullptr);
bool CloseHandle(HANDLE handle);
// Forgets every handle: a machine that ended without its shutdown checks may leave some.
void ResetHandles();

// Runs `work` at passive level on a system thread of the platform's own (a worker of the power
// manager), which takes part in the machine from this call until the work returns. Callable at
// any IRQL.
void RunOnPlatformThread(std::function<void()> work, const char* name);

}  // namespace ntos::detail
