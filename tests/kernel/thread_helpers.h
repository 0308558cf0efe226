// Helpers the kernel stand-in's own tests share: virtual milliseconds, relative timeouts and
// system threads started and joined the way a driver does it.
#pragma once

#include <gtest/gtest.h>

#include "ntos/machine.h"
#include "wdm.h"

namespace kernel_test {

constexpr LONGLONG kMs = ntos::kTicksPerMillisecond;

inline LARGE_INTEGER Relative(LONGLONG milliseconds)
{
    LARGE_INTEGER value;
    value.QuadPart = -milliseconds * kMs;
    return value;
}

inline LONGLONG NowMs() { return ntos::ElapsedSinceBoot() / kMs; }

inline HANDLE StartThread(PKSTART_ROUTINE routine, void* context)
{
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    return handle;
}

inline PVOID ReferenceThread(HANDLE handle)
{
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    return object;
}

// Waits for a system thread's end through its object, as a driver does, and closes it.
inline void JoinThread(HANDLE handle)
{
    PVOID object = ReferenceThread(handle);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
}

}  // namespace kernel_test
