// User-mode fibers: a stack of their own and a context switch that saves only what the calling
// convention asks a callee to keep, so that handing a turn from one participant of the virtual
// clock to another costs tens of nanoseconds instead of two kernel context switches. The
// switch tells the sanitizers about every change of stack (ASan's fake stacks and stack bounds,
// TSan's per-fiber state) and carries the C++ runtime's per-thread exception state with the
// fiber, so a fiber that waits inside an exception handler finds its exception as it left it.
//
// All fibers of a machine run on one host thread (the scheduler's carrier), so a fiber never
// changes host thread: what the compiler or the C library keeps per host thread stays valid
// across a switch.
#pragma once

#include <cstddef>

namespace ntos::detail {

// Something a host thread can run and switch away from: a fiber, or the host thread's own stack.
struct FiberContext {
    void* stackPointer = nullptr;  // saved while it does not run
    const void* stackLow = nullptr;  // lowest address of its stack and the stack's size (ASan)
    size_t stackSize = 0;
    void* fakeStack = nullptr;       // ASan's fake stack while it does not run
    void* sanitizerFiber = nullptr;  // TSan's state of it
    void* caughtExceptions = nullptr;  // the C++ runtime's exception state while it does not run
    unsigned uncaughtExceptions = 0;
};

struct Fiber {
    FiberContext context;
    void (*entry)(void* argument) = nullptr;
    void* argument = nullptr;
    void* mapping = nullptr;  // the stack with its guard page below
    size_t mappingSize = 0;
};

// The calling host thread's own stack as a context to switch from and back to.
void AdoptHostThread(FiberContext* context);
// A fiber that runs `entry(argument)` the first time it is switched to. `entry` must never
// return: it ends with LeaveFiber. Null when no stack can be had.
Fiber* CreateFiber(void (*entry)(void* argument), void* argument);
// Releases a fiber that has left for good (or never ran); never the running one.
void DestroyFiber(Fiber* fiber);
// Saves the running context in `from` and resumes `to`; returns once something switches back.
void SwitchFiber(FiberContext* from, FiberContext* to);
// Leaves the running fiber for good: its stack may be released as soon as `to` runs.
[[noreturn]] void LeaveFiber(FiberContext* from, FiberContext* to);
// What the calling code runs on: the running fiber, or the host thread's own stack. Two calls
// give the same value exactly when they run on the same stack.
const void* RunningStack();

}  // namespace ntos::detail
