// Fibers on x86-64: the switch pushes the six registers that the System V calling convention
// makes a callee keep (rbp, rbx, r12 to r15), stores the stack pointer, loads the other one and
// pops the same six from there. Everything else is the caller's to keep and is dead at the call.
// The floating-point control words are left alone: nothing here changes the rounding mode or
// the exception mask, so they are the same for every fiber. The switch makes no system call
// (swapcontext would make two, for the signal mask).
#include "fiber.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TALLIX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLIX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TALLIX_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALLIX_FIBER_TSAN 1
#endif
#endif

#if defined(TALLIX_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TALLIX_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the fibers' context switch is written for x86-64"
#endif

extern "C" {
// Saves the callee-saved registers on the running stack, stores its stack pointer in `*save`
// and continues on `next`, which holds what an earlier call saved (or a new fiber's first frame).
__attribute__((visibility("hidden"))) void tallix_fiber_swap(void** save, void* next);
// A new fiber's first frame returns here: rbx holds the fiber, r12 the routine that starts it.
__attribute__((visibility("hidden"))) void tallix_fiber_trampoline();
}

asm(R"(
    .text
    .p2align 4
    .globl tallix_fiber_swap
    .hidden tallix_fiber_swap
    .type tallix_fiber_swap, @function
tallix_fiber_swap:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size tallix_fiber_swap, .-tallix_fiber_swap

    .p2align 4
    .globl tallix_fiber_trampoline
    .hidden tallix_fiber_trampoline
    .type tallix_fiber_trampoline, @function
tallix_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %rbx, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size tallix_fiber_trampoline, .-tallix_fiber_trampoline
)");

namespace ntos::detail {
namespace {

// The reservation of a fiber's stack: as much as a host thread gets by default, with one
// inaccessible page below it, so that running off the end faults instead of overwriting the
// neighbour's memory. Pages are committed only as the stack grows into them.
constexpr size_t kStackBytes = size_t(8) << 20;

// The C++ runtime's per-thread exception state, as the Itanium C++ ABI lays it out: the stack
// of exceptions being handled and the count of those thrown and not yet caught.
struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

ExceptionGlobals* ThreadExceptionGlobals()
{
    return reinterpret_cast<ExceptionGlobals*>(abi::__cxa_get_globals());
}

// The context running on this host thread; null while it runs its own stack that it never adopted.
thread_local FiberContext* tlsRunning = nullptr;
thread_local char tlsHostStack;

// Moves the exception state of the host thread from `from` to `to`.
void CarryExceptions(FiberContext* from, FiberContext* to)
{
    ExceptionGlobals* globals = ThreadExceptionGlobals();
    from->caughtExceptions = globals->caughtExceptions;
    from->uncaughtExceptions = globals->uncaughtExceptions;
    globals->caughtExceptions = to->caughtExceptions;
    globals->uncaughtExceptions = to->uncaughtExceptions;
}

// The first code of every fiber, on its own stack.
void StartFiber(Fiber* fiber)
{
#if defined(TALLIX_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    tlsRunning = &fiber->context;
    fiber->entry(fiber->argument);
    std::abort();  // an entry leaves with LeaveFiber, never by returning
}

}  // namespace

void AdoptHostThread(FiberContext* context)
{
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
    }
    context->stackLow = low;
    context->stackSize = size;
#if defined(TALLIX_FIBER_TSAN)
    context->sanitizerFiber = __tsan_get_current_fiber();
#endif
    tlsRunning = context;
}

Fiber* CreateFiber(void (*entry)(void* argument), void* argument)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mappingSize = kStackBytes + page;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, mappingSize);
        return nullptr;
    }
    auto* fiber = new Fiber;
    fiber->entry = entry;
    fiber->argument = argument;
    fiber->mapping = mapping;
    fiber->mappingSize = mappingSize;
    fiber->context.stackLow = static_cast<char*>(mapping) + page;
    fiber->context.stackSize = kStackBytes;
    // The first frame, as tallix_fiber_swap pops it: r15, r14, r13, r12, rbx, rbp, then the
    // address it returns to. The stack's top is 16-byte aligned, so the trampoline's call
    // enters StartFiber with the alignment of any call.
    auto* top = reinterpret_cast<uintptr_t*>(static_cast<char*>(mapping) + mappingSize);
    uintptr_t* frame = top - 7;
    frame[0] = 0;                                             // r15
    frame[1] = 0;                                             // r14
    frame[2] = 0;                                             // r13
    frame[3] = reinterpret_cast<uintptr_t>(&StartFiber);      // r12
    frame[4] = reinterpret_cast<uintptr_t>(fiber);            // rbx
    frame[5] = 0;                                             // rbp: the end of the frame chain
    frame[6] = reinterpret_cast<uintptr_t>(&tallix_fiber_trampoline);
    fiber->context.stackPointer = frame;
#if defined(TALLIX_FIBER_TSAN)
    fiber->context.sanitizerFiber = __tsan_create_fiber(0);
#endif
    return fiber;
}

void DestroyFiber(Fiber* fiber)
{
    if (fiber == nullptr) return;
#if defined(TALLIX_FIBER_TSAN)
    __tsan_destroy_fiber(fiber->context.sanitizerFiber);
#endif
#if defined(TALLIX_FIBER_ASAN)
    // A fiber that left from deep inside its calls leaves its frames' red zones marked; the
    // addresses may serve other memory once unmapped.
    __asan_unpoison_memory_region(fiber->context.stackLow, fiber->context.stackSize);
#endif
    munmap(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

void SwitchFiber(FiberContext* from, FiberContext* to)
{
    CarryExceptions(from, to);
#if defined(TALLIX_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&from->fakeStack, to->stackLow, to->stackSize);
#endif
#if defined(TALLIX_FIBER_TSAN)
    __tsan_switch_to_fiber(to->sanitizerFiber, 0);
#endif
    tallix_fiber_swap(&from->stackPointer, to->stackPointer);
#if defined(TALLIX_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(from->fakeStack, nullptr, nullptr);
#endif
    tlsRunning = from;
}

void LeaveFiber(FiberContext* from, FiberContext* to)
{
    CarryExceptions(from, to);
#if defined(TALLIX_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, to->stackLow, to->stackSize);
#endif
#if defined(TALLIX_FIBER_TSAN)
    __tsan_switch_to_fiber(to->sanitizerFiber, 0);
#endif
    void* abandoned = nullptr;
    tallix_fiber_swap(&abandoned, to->stackPointer);
    std::abort();  // nothing switches back to a fiber that left
}

const void* RunningStack()
{
    if (tlsRunning != nullptr) return tlsRunning;
    return &tlsHostStack;
}

}  // namespace ntos::detail
