// System threads, thread objects and handles. A system thread takes part in the machine from the
// moment it is created (ready under the scheduler's lock before it actually starts) until it
// ends. On the real clock it is a host thread of its own; on the virtual clock, where it runs only
// in its turns, it is a fiber that the scheduler's carrier runs (see scheduler.cpp). Its object
// is reference counted: the handle, the running thread and every ObReferenceObjectByHandle hold
// one; the last release joins the host thread (a fiber's stack is the carrier's to release).
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sched_internal.h"

using ntos::detail::CurrentThreadRecord;
using ntos::detail::Scheduler;
using ntos::detail::TheScheduler;
using ntos::detail::ThreadRecord;

namespace ntos::detail {
// The caller holds scheduler.lock; EndSystemThread calls this once terminated and exitStatus are
// set.
void SignalThreadEndLocked(Scheduler& scheduler, PKTHREAD thread);
}

namespace {

// Only ever counts up, so a number is not reused even when the creation that took it fails.
std::atomic<unsigned> systemThreadCount{0};
// The counter's address serves merely as a distinct value to compare object types by; nothing here
// reads through it.
POBJECT_TYPE threadTypeTag = reinterpret_cast<POBJECT_TYPE>(&systemThreadCount);

// Runs once the count has reached 0. The ending thread still uses its record after giving up its
// own reference, so joining it first ensures that it has finished before record and object are
// deleted.
void DestroyThreadObject(PKTHREAD thread)
{
    if (thread->hostJoinable) {
        // A thread cannot join itself; when it drops the last reference, it detaches so that the
        // host frees its resources at exit.
        if (pthread_equal(pthread_self(), thread->host)) {
            pthread_detach(thread->host);
        } else {
            pthread_join(thread->host, nullptr);
        }
    }
    Scheduler& scheduler = TheScheduler();
    {
        std::lock_guard<std::mutex> guard(scheduler.lock);
        auto& list = scheduler.systemThreads;
        // Finds nothing when EndSystemThread has already taken the thread out of the list.
        list.erase(std::remove(list.begin(), list.end(), thread), list.end());
    }
    delete thread->record;
    delete thread;
}

void ReleaseThread(PKTHREAD thread)
{
    // The decision rests on the result of this decrement, not on a second read, which could
    // already include another holder's release.
    long left = --thread->references;
    if (left < 0) ntos::VerifierStop("thread object '%s' dereferenced more often than referenced", thread->name.c_str());
    if (left == 0) DestroyThreadObject(thread);
}

void CloseThreadHandle(void* object) { ReleaseThread(static_cast<PKTHREAD>(object)); }

// The end of a system thread, by return from its start routine or by PsTerminateSystemThread.
void EndSystemThread(PKTHREAD thread, NTSTATUS exitStatus)
{
    ThreadRecord* record = thread->record;
    if (record->irql != PASSIVE_LEVEL) {
        ntos::VerifierStop("system thread '%s' ends at IRQL %u", thread->name.c_str(), record->irql);
    }
    if (!record->mutexesHeld.empty()) {
        ntos::VerifierStop("system thread '%s' ends holding mutex %p", thread->name.c_str(),
                           static_cast<void*>(record->mutexesHeld.front()));
    }
    Scheduler& scheduler = TheScheduler();
    long left;
    {
        // Exit status, reference count, signal and departure change under one hold of the lock, so
        // no other holder of it sees a half-ended thread.
        std::lock_guard<std::mutex> guard(scheduler.lock);
        thread->terminated = true;
        thread->exitStatus = exitStatus;
        // The running thread's own reference goes before anyone can see the end, so a waiter
        // that closes the last handle afterwards finds nothing of the thread left but its exit.
        left = --thread->references;
        // A thread that drops its own last reference is gone for the machine now, not once it has
        // torn its object down: the shutdown check may come before that.
        if (left == 0) std::erase(scheduler.systemThreads, thread);
        ntos::detail::SignalThreadEndLocked(scheduler, thread);
        auto& threads = scheduler.threads;
        threads.erase(std::remove(threads.begin(), threads.end(), record), threads.end());
        scheduler.LeaveLocked(record);
    }
    // Tests the saved count: if references were read again here, another holder might have brought
    // it to 0 meanwhile, and both would destroy the object.
    if (left == 0) DestroyThreadObject(thread);
}

void RunSystemThread(PKTHREAD thread)
{
    ntos::detail::SetCurrentThreadRecord(thread->record);
    {
        // Ready since its creation; on the virtual clock it starts when its turn comes.
        Scheduler& scheduler = TheScheduler();
        std::unique_lock<std::mutex> guard(scheduler.lock);
        scheduler.AwaitTurnLocked(guard, thread->record);
    }
    thread->startRoutine(thread->startContext);
    EndSystemThread(thread, STATUS_SUCCESS);
}

void* SystemThreadMain(void* argument)
{
    auto* thread = static_cast<PKTHREAD>(argument);
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", thread->name.c_str());
    pthread_setname_np(pthread_self(), shortName);
    RunSystemThread(thread);
    return nullptr;
}

void SystemFiberMain(void* argument)
{
    auto* thread = static_cast<PKTHREAD>(argument);
    // Once the thread has ended its object may go at any moment: only the fiber is left to touch.
    ntos::detail::Fiber* fiber = thread->record->fiber;
    RunSystemThread(thread);
    TheScheduler().LeaveFiberForGood(fiber);
}

}  // namespace

POBJECT_TYPE* PsThreadType = &threadTypeTag;

namespace {

NTSTATUS CreateSystemThread(PHANDLE threadHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                            PVOID startContext, const char* name, bool driverThread)
{
    auto* thread = new _KTHREAD;
    auto* record = new ThreadRecord;
    unsigned number = ++systemThreadCount;
    thread->name = name != nullptr ? std::string(name) : "system thread " + std::to_string(number);
    thread->Header.Type = ThreadObject;
    thread->Header.Size = sizeof(_KTHREAD);
    thread->systemThread = true;
    thread->driverThread = driverThread;
    thread->record = record;
    thread->startRoutine = startRoutine;
    thread->startContext = startContext;
    // The handle, the running thread, and this routine until the host thread is recorded.
    thread->references = 3;
    record->object = thread;
    record->name = thread->name;

    Scheduler& scheduler = TheScheduler();
    const bool asFiber = ntos::CurrentClockMode() == ntos::ClockMode::Virtual;
    if (asFiber) {
        record->fiber = ntos::detail::CreateFiber(SystemFiberMain, thread);
        if (record->fiber == nullptr) {
            delete record;
            delete thread;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    {
        std::lock_guard<std::mutex> guard(scheduler.lock);
        if (!scheduler.running) {
            ntos::detail::DestroyFiber(record->fiber);
            delete record;
            delete thread;
            return STATUS_UNSUCCESSFUL;
        }
        scheduler.JoinLocked(record);
        scheduler.threads.push_back(record);
        scheduler.systemThreads.push_back(thread);
    }
    *threadHandle = ntos::detail::CreateHandle(thread, ntos::detail::HandleKind::Thread, CloseThreadHandle);
    if (!asFiber && pthread_create(&thread->host, nullptr, SystemThreadMain, thread) != 0) {
        ntos::detail::CloseHandle(*threadHandle);
        *threadHandle = nullptr;
        {
            std::lock_guard<std::mutex> guard(scheduler.lock);
            auto& threads = scheduler.threads;
            threads.erase(std::remove(threads.begin(), threads.end(), record), threads.end());
            scheduler.LeaveLocked(record);
        }
        thread->references = 1;
        ReleaseThread(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    thread->hostJoinable = !asFiber;
    if (clientId) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(number) * 4 + 0x100);
    }
    ReleaseThread(thread);
    return STATUS_SUCCESS;
}

VOID NTAPI PlatformWorkMain(PVOID context)
{
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    (*work)();
}

}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext)
{
    UNREFERENCED_PARAMETER(desiredAccess);
    UNREFERENCED_PARAMETER(objectAttributes);
    UNREFERENCED_PARAMETER(processHandle);
    if (!threadHandle || !startRoutine) return STATUS_INVALID_PARAMETER;
    ntos::VerifyIrql(PASSIVE_LEVEL, "PsCreateSystemThread");
    return CreateSystemThread(threadHandle, clientId, startRoutine, startContext, nullptr, true);
}

HANDLE ntos::StartThread(const std::string& name, std::function<void()> body)
{
    auto* context = new std::function<void()>(std::move(body));
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(CreateSystemThread(&handle, nullptr, PlatformWorkMain, context, name.c_str(), false))) {
        delete context;
        ntos::VerifierStop("thread '%s' cannot be started (no machine is running?)", name.c_str());
    }
    return handle;
}

// Consumes the handle. With no other holders the count goes from 2 to 3 by the reference, to 2 by
// the close, to 1 when the thread ends and to 0 by the dereference, which joins the host thread.
void ntos::JoinThread(HANDLE thread)
{
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr))) {
        ntos::VerifierStop("JoinThread: %p is not a thread handle", thread);
    }
    ntos::detail::CloseHandle(thread);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
}

// With the handle closed, the worker's own reference is the last one, so it destroys its object
// and detaches itself at its end.
void ntos::detail::RunOnPlatformThread(std::function<void()> work, const char* name)
{
    // Nobody waits for the worker: it goes when its work is done.
    CloseHandle(ntos::StartThread(name, std::move(work)));
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus)
{
    ThreadRecord* record = CurrentThreadRecord();
    PKTHREAD thread = record->object;
    if (!thread->systemThread) {
        ntos::VerifierStop("PsTerminateSystemThread called by '%s', which is not a system thread", record->name.c_str());
    }
    ntos::detail::Fiber* fiber = record->fiber;
    EndSystemThread(thread, exitStatus);
    // A fiber leaves its stack as it stands: unlike pthread_exit, nothing unwinds the frames
    // below, which in a kernel-style start routine hold nothing that needs it.
    if (fiber != nullptr) TheScheduler().LeaveFiberForGood(fiber);
    pthread_exit(nullptr);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation)
{
    UNREFERENCED_PARAMETER(desiredAccess);
    UNREFERENCED_PARAMETER(accessMode);
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // A null type skips the check; the lookup below still accepts thread handles only.
    if (objectType && objectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    // The reference is taken inside the lookup; afterwards, a close on another thread could
    // already have released the object.
    auto* thread = static_cast<PKTHREAD>(ntos::detail::LookupHandle(
        handle, ntos::detail::HandleKind::Thread, [](void* found) { ++static_cast<PKTHREAD>(found)->references; }));
    if (!thread) return STATUS_INVALID_HANDLE;
    *object = thread;
    if (handleInformation) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = THREAD_ALL_ACCESS;
    }
    return STATUS_SUCCESS;
}

static PKTHREAD AsThreadObject(PVOID object, const char* call)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    // The null test comes first because the type is read through the pointer.
    if (!object || header->Type != ThreadObject) ntos::VerifierStop("%s on %p, which is not a thread object", call, object);
    auto* thread = static_cast<PKTHREAD>(object);
    // Host threads have thread objects too, but only those of system threads are reference counted
    // here.
    if (!thread->systemThread) ntos::VerifierStop("%s on the object of host thread '%s'", call, thread->name.c_str());
    return thread;
}

LONG_PTR ObfReferenceObject(PVOID object)
{
    PKTHREAD thread = AsThreadObject(object, "ObfReferenceObject");
    return ++thread->references;
}

LONG_PTR ObfDereferenceObject(PVOID object)
{
    PKTHREAD thread = AsThreadObject(object, "ObfDereferenceObject");
    // Worked out before the release, which may delete the object.
    long left = thread->references - 1;
    ReleaseThread(thread);
    return left;
}

// Closing gives up the handle's reference only; a thread still running carries on.
NTSTATUS ZwClose(HANDLE handle)
{
    ntos::VerifyIrql(PASSIVE_LEVEL, "ZwClose");
    return ntos::detail::CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
