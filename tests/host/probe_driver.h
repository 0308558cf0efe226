// A small function driver of the tests' own, for the host machine's tests: it records every
// request the machine sends it, does what a well-behaved reader driver does with each (passes
// Plug and Play and power requests down and waits for them, enables its device interface and a
// link at start, owns its stack's power policy, keeps requests pending with a cancel routine,
// cancels a file's requests at cleanup), and can be told to refuse or misbehave.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "smclib.h"
#include "wdm.h"

namespace probe {

// Device-control codes the probe serves.
constexpr ULONG kEcho = SCARD_CTL_CODE(0x900);            // output: the input, as much as fits
constexpr ULONG kFail = SCARD_CTL_CODE(0x901);            // STATUS_IO_DEVICE_ERROR, 4 bytes reported
constexpr ULONG kWarning = SCARD_CTL_CODE(0x902);         // STATUS_BUFFER_OVERFLOW, the output filled with 0x5A
constexpr ULONG kPend = SCARD_CTL_CODE(0x903);            // pending until cancelled or completed
constexpr ULONG kCompleteOnThread = SCARD_CTL_CODE(0x904);  // pending; a system thread completes it at once
constexpr ULONG kComplete = SCARD_CTL_CODE(0x905);        // completes the pending requests with success
constexpr ULONG kOverReport = SCARD_CTL_CODE(0x906);      // reports one byte more than the output holds
constexpr ULONG kNeitherEcho = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x907, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kDirect = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x908, METHOD_IN_DIRECT, FILE_ANY_ACCESS);

// Event codes it logs: at a start that the bus refused (against the device, with the
// insertion string "probe") and at an AddDevice that failed (against the driver).
constexpr NTSTATUS kStartFailedEvent = static_cast<NTSTATUS>(0xC0100002u);
constexpr NTSTATUS kAddFailedEvent = static_cast<NTSTATUS>(0xC0100003u);

struct Config {
    NTSTATUS entryStatus = STATUS_SUCCESS;
    bool exclusive = true;             // IoCreateDevice's exclusive flag
    bool refuseQueryStop = false;      // STATUS_DEVICE_BUSY, not passed down
    bool refuseQueryPower = false;     // system query-power refused with STATUS_UNSUCCESSFUL
    bool holdDevicePower = false;      // device set-power requests wait for Release()
    bool leaveDeviceAtRemove = false;  // the removal forgets to detach and delete
};

// One request as the probe saw it on entry to its dispatch routine.
struct Seen {
    UCHAR major = 0;
    UCHAR minor = 0;
    NTSTATUS status = 0;             // the request's status on entry
    ULONG_PTR information = 0;       // its information on entry
    PIRP irp = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT file = nullptr;
    KPROCESSOR_MODE requestorMode = KernelMode;
    ULONG code = 0;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    bool hasSystemBuffer = false;
    POWER_STATE_TYPE powerType = SystemPowerState;
    ULONG powerState = 0;
    POWER_ACTION shutdownType = PowerActionNone;
    KIRQL irql = PASSIVE_LEVEL;
};

struct Record {
    std::mutex lock;
    std::vector<Seen> seen;
    std::vector<NTSTATUS> devicePowerAnswers;  // what its own PoRequestPowerIrp calls came back with
    std::vector<std::u16string> vendorNames;   // read from the driver key at each AddDevice
    bool singleName = false;                   // what DriverEntry read
    std::u16string registryPath;               // what DriverEntry was given
    unsigned unloads = 0;
    unsigned cancelRoutines = 0;

    std::vector<Seen> All();
    // The minor codes of the requests of one major function, in order.
    std::vector<UCHAR> Minors(UCHAR major);
    size_t Count(UCHAR major);
};

extern Config config;
extern Record record;

// Resets config and record; call before loading the probe.
void Reset();

NTSTATUS NTAPI ProbeDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Device set-power requests kept while config.holdDevicePower is on.
size_t HeldDevicePowerRequests();
// Lets the oldest kept request go on: PoStartNextPowerIrp, then down the stack.
void ReleaseDevicePower();

}  // namespace probe
