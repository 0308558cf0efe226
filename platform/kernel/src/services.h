// Internal interface between the stand-in's services (pool, fault plan, debug output, event log,
// strings, registry, I/O manager, interfaces, power) and the machine that resets and checks
// them. Not for the driver, the host or tests.
#pragma once

#include <string>
#include <string_view>

#include "ntos/machine.h"

namespace ntos::detail {

// The tag of every block the platform allocates on a caller's behalf and the caller frees with
// RtlFreeUnicodeString / RtlFreeAnsiString (converted strings, registry strings, interface names).
constexpr ULONG kStringPoolTag = MakeTag("Strg");

// Each service forgets everything it holds. Called when a machine starts and after it stopped.
void ResetPool();
void ResetFaults(uint64_t seed);
void ResetDebugOutput(bool echo);
void ResetEventLog();
void ResetRegistry();
void ResetIoManager();
void ResetIrps();
void ResetInterfaces();
void ResetPower();

// Shutdown checks: each stops the machine with a verifier message when something is left.
void CheckIoAtShutdown();   // drivers and devices left
void CheckIrpsAtShutdown();  // requests never completed or never freed
void CheckPoolAtShutdown();
void CheckEventLogAtShutdown();
void CheckRegistryAtShutdown();

// The I/O manager's knowledge shared with the power manager and the interface registry.
bool IsLiveDevice(PDEVICE_OBJECT deviceObject);
// The name of the driver a live driver or device object belongs to; empty for anything else.
std::u16string DriverNameOf(const void* ioObject);
// Called by IoDeleteDevice so records keyed by the device do not outlive it.
void ForgetDeviceInterfaces(PDEVICE_OBJECT deviceObject);
void ForgetDevicePower(PDEVICE_OBJECT deviceObject);
void ForgetDeviceRegistryKeys(PDEVICE_OBJECT deviceObject);
// Called by IoFreeIrp: a power request must not end while it holds a device or waits for one.
void ForgetPowerRequest(PIRP irp);
bool IsLiveIrp(PIRP irp);

// "ABCD" for a pool tag, with unprintable bytes shown as '.'.
std::string TagText(ULONG tag);
// Case folding used by the registry and the object names (keys and links are case-insensitive).
char16_t FoldCase(char16_t c);
std::u16string Folded(std::u16string_view text);
// A counted string as a standard string (empty for a null string or buffer).
std::u16string ToU16(PCUNICODE_STRING string);
// Text for messages: non-ASCII characters become '?'.
std::string Narrow(std::u16string_view text);
// A pool block (tag kStringPoolTag) holding `text` with a terminating NUL, described by
// `string`. False when the pool refuses or the text does not fit a counted string.
bool AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string);

}  // namespace ntos::detail
