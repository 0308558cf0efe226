// Internal interface of the stand-in's scheduler (clock, participants, waits, system threads,
// handles) to the rest of the stand-in. Not for the driver, the host or tests.
#pragma once

#include "ntos/machine.h"

namespace ntos::detail {

// Machine lifetime: reset the clock and the thread bookkeeping; at shutdown, stop the timer
// worker, join finished system threads and report threads that are still running.
void SchedulerStart(ClockMode mode);
void SchedulerStop(bool check);

// Completion routines run inside IofCompleteRequest and must not wait: a wait there is a
// verifier stop (it would also hold up a second completion that waits for the routine outside
// the platform, which the virtual clock could not report as a deadlock).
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

}  // namespace ntos::detail
