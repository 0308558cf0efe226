// Basic types of the kernel's programming model, with the sizes they have on the target
// platform kept on this LP64 host: ULONG and LONG are 32 bits, WCHAR is 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
// Explicitly signed, whereas the signedness of plain char depends on the compiler's target.
typedef int8_t CCHAR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef uint8_t BYTE;
// One byte wide, so a flag test must be reduced to 0 or 1 before it is stored: 0x100 converted to
// BOOLEAN becomes 0.
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
// int32_t rather than long, which is 64 bits on an LP64 host.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t LONG_PTR;
// Wide enough for a pointer; a ULONG would cut off the upper half of an address here.
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
// Matches u"..." literals; wchar_t is usually 4 bytes on LP64 hosts, so L"..." literals do not
// fit.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG DEVICE_TYPE;

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32 bits");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The platform's calling conventions. Its routines and every callback it calls are NTAPI:
// __stdcall on x86, and on x64 the platform's one convention, which this x86-64 host has as
// ms_abi; so a driver built here and one built for the platform pass arguments alike, and the
// host can call a driver image's callbacks and the image the host's routines. Variadic routines
// (DbgPrint) are CDECL: the caller pops its arguments on x86, the same one convention on x64.
// A few of the busiest (IofCallDriver, KfAcquireSpinLock, ...) are FASTCALL on x86.
#if defined(__x86_64__)
#define NTAPI __attribute__((ms_abi))
#define CDECL __attribute__((ms_abi))
#define FASTCALL __attribute__((ms_abi))
#elif defined(__i386__)
#define NTAPI __attribute__((stdcall))
#define CDECL __attribute__((cdecl))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define CDECL
#define FASTCALL
#endif

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// The halves are reachable directly (LowPart, HighPart) and through u, as on the platform.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 64 bits");

// Embedded in a larger record; CONTAINING_RECORD leads from the link back to the record.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
typedef const GUID* LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// Counted strings: Length and MaximumLength are in bytes, the buffer need not be terminated.
struct UNICODE_STRING {
    // Bytes, not characters: u"abc" has Length 6.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
typedef ANSI_STRING* PANSI_STRING;
typedef const ANSI_STRING* PCANSI_STRING;
typedef ANSI_STRING STRING;
typedef ANSI_STRING* PSTRING;

// A sign test, so informational codes from 0x40000000 count as success while warnings from
// 0x80000000 do not.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
// The top two bits hold the severity: 0xC0000001 >> 30 is 3.
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back by the field's offset: a field at offset 16 with address 0x1010 gives a record at
// 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Valid for true arrays only; a pointer compiles too but gives a wrong count.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

// The ranges must not overlap; RtlMoveMemory allows that.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// True when the bytes match, the opposite sense of memcmp, and also true for a Length of 0.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
