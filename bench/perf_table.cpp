// The performance table of `./tallix bench`: each figure the host's simulation is held to, beside
// its bound and as a ratio to it, all measured in this one run. CPU is the whole process's (every
// thread: the clock's worker, the system threads, the applications), from getrusage, so a cost
// moved onto another thread still shows.
//
//   tallix_perf_table [--apdus N] [--long N] [--demo-seconds S] [--only-readers N]
//                     [--only-idle N] [--only-overshoot]
// --only-readers runs nothing but the APDUs on N readers, --only-idle N idle readers on the real
// clock, for a profiler; --only-overshoot the real clock's timer and delay lateness.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/iso7816_app.h"
#include "sim/terminal.h"
#include "smclib.h"
#include "wdm.h"

namespace {

double ProcessCpuMicroseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double ContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_nvcsw + usage.ru_nivcsw);
}

double ResidentMiB()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "tallix_perf_table: %s\n", what);
    std::exit(1);
}

const std::vector<uint8_t> kSelect = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x6F, 0x02};
const std::vector<uint8_t> kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x08};  // the short APDU

// The driver loaded and `count` terminals with a T=1 card, each reader open, powered and set to
// T=1; the wire trace is counted, not kept.
struct Rig {
    tallix_host::Machine machine;
    std::vector<tallix_host::Handle> readers;
    std::atomic<uint64_t> transfers{0};

    Rig(int count, ntos::ClockMode clock, bool powered)
        : machine(tallix_host::MachineOptions{.kernel = {.clock = clock}})
    {
        if (machine.LoadDriver({}) == nullptr) Fail("the driver did not load");
        machine.Bus().SetTraceCapacity(0);
        machine.Bus().SetTraceListener([this](const usbbus::TraceEntry&) { transfers++; });
        for (int index = 0; index < count; ++index) {
            auto terminal = sim::Terminal::Create();
            terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop")));
            tallix_host::Terminal* plugged = machine.Plug(terminal);
            if (plugged == nullptr || plugged->State() != tallix_host::PnpState::Started) Fail("a terminal did not start");
            readers.push_back(machine.Open(plugged->InterfaceNames().at(0)));
            if (!readers.back()) Fail("a reader did not open");
            if (!powered) continue;
            if (readers.back().PowerCard(SCARD_COLD_RESET).status != STATUS_SUCCESS ||
                readers.back().SetProtocol(SCARD_PROTOCOL_T1).status != STATUS_SUCCESS ||
                readers.back().Transmit(SCARD_PROTOCOL_T1, kSelect).status != STATUS_SUCCESS) {
                Fail("power, protocol or SELECT failed");
            }
        }
    }
    ~Rig() { machine.Bus().SetTraceListener({}); }
};

struct ApduRun {
    double cpuPerApduUs = 0;
    double cpuPerTransferUs = 0;
    double virtualMsPerApdu = 0;
    double switchesPerTransfer = 0;
    double transfersPerApdu = 0;
};

// Short APDUs on each reader, one application thread per reader, all at once.
void DriveReaders(Rig& rig, int perReader, std::atomic<int>& failures)
{
    std::vector<std::unique_ptr<tallix_host::ApplicationThread>> applications;
    for (size_t index = 0; index < rig.readers.size(); ++index) {
        applications.push_back(std::make_unique<tallix_host::ApplicationThread>(
            "application " + std::to_string(index), [&rig, &failures, index, perReader] {
                for (int i = 0; i < perReader; ++i) {
                    if (rig.readers[index].Transmit(SCARD_PROTOCOL_T1, kReadBinary).status != STATUS_SUCCESS) failures++;
                }
            }));
    }
    for (auto& application : applications) application->Join();
}

// APDUs a reader serves before a row measures: enough for the simulated card's record of the
// commands it served, the longest of the simulation's records, to reach its bound (the
// terminal's fill at some ten entries an APDU, well before). So every row measures the steady
// state, and none pays for records that are still growing, which would charge the rows with
// more readers (fewer APDUs each) for their warm-up.
constexpr int kWarmUpApdusPerReader = static_cast<int>(sim::Iso7816App::kCommandsKept) + 100;

// `apdus` short APDUs spread over the readers, one application thread per reader, all at once.
ApduRun RunApdus(int readerCount, int apdus)
{
    Rig rig(readerCount, ntos::ClockMode::Virtual, true);
    const int perReader = apdus / readerCount;
    std::atomic<int> failures{0};
    DriveReaders(rig, kWarmUpApdusPerReader, failures);
    const uint64_t transfersStart = rig.transfers;
    const LONGLONG virtualStart = ntos::ElapsedSinceBoot();
    const double switchesStart = ContextSwitches();
    const double cpuStart = ProcessCpuMicroseconds();
    DriveReaders(rig, perReader, failures);
    const double cpu = ProcessCpuMicroseconds() - cpuStart;
    if (failures) Fail("an APDU failed");
    const double total = double(perReader) * readerCount;
    const double transfers = double(rig.transfers - transfersStart);
    ApduRun run;
    run.cpuPerApduUs = cpu / total;
    run.cpuPerTransferUs = cpu / transfers;
    run.transfersPerApdu = transfers / total;
    run.switchesPerTransfer = (ContextSwitches() - switchesStart) / transfers;
    // Per reader: the readers' lines run side by side.
    run.virtualMsPerApdu = double(ntos::ElapsedSinceBoot() - virtualStart) / 1e4 / perReader;
    return run;
}

struct Idle {
    double shareOfCore = 0;
    double transfersPerReaderSecond = 0;
    double switchesPerReaderSecond = 0;
};

// Idle open readers on the real clock: the share of one core the process uses over `seconds`.
Idle IdleReaders(int readerCount, double seconds)
{
    Rig rig(readerCount, ntos::ClockMode::Real, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle after the starts
    const uint64_t transfersStart = rig.transfers;
    const double switchesStart = ContextSwitches();
    const double cpuStart = ProcessCpuMicroseconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count();
    return {(ProcessCpuMicroseconds() - cpuStart) / wall,
            double(rig.transfers - transfersStart) / (wall / 1e6) / readerCount,
            (ContextSwitches() - switchesStart) / (wall / 1e6) / readerCount};
}

// How late a wake came, over many: the median and the spread around it, in microseconds.
struct Lateness {
    double p10 = 0, median = 0, p90 = 0, p99 = 0;
};

Lateness Summarise(std::vector<double> late)
{
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) { return late[std::min(late.size() - 1, size_t(share * double(late.size())))]; };
    return {at(0.10), at(0.50), at(0.90), at(0.99)};
}

// Real clock: how late a 1 ms timer runs, over `count` timers, in microseconds.
Lateness TimerOvershootUs(int count)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    KEVENT fired;
    KeInitializeEvent(&fired, SynchronizationEvent, FALSE);
    std::vector<double> late;
    for (int i = 0; i < count; ++i) {
        std::chrono::steady_clock::time_point ran;
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        ntos::ScheduleTimerAfter(ntos::kTicksPerMillisecond, [&] {
            ran = std::chrono::steady_clock::now();
            KeSetEvent(&fired, IO_NO_INCREMENT, FALSE);
        }, "overshoot");
        KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr);
        late.push_back(std::chrono::duration<double, std::micro>(ran - due).count());
    }
    return Summarise(std::move(late));
}

// Real clock: how late a 1 ms platform delay returns, in microseconds.
Lateness DelayOvershootUs(int count)
{
    ntos::Machine machine({.clock = ntos::ClockMode::Real});
    std::vector<double> late;
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(ntos::kTicksPerMillisecond);
    for (int i = 0; i < count; ++i) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        late.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
    }
    return Summarise(std::move(late));
}

struct Memory {
    double atTenth = 0, atEnd = 0;
};

Memory LongRun(int apdus)
{
    Rig rig(1, ntos::ClockMode::Virtual, true);
    Memory memory;
    for (int i = 0; i < apdus; ++i) {
        if (rig.readers[0].Transmit(SCARD_PROTOCOL_T1, kReadBinary).status != STATUS_SUCCESS) Fail("an APDU failed");
        if (i + 1 == apdus / 10) memory.atTenth = ResidentMiB();
    }
    memory.atEnd = ResidentMiB();
    return memory;
}

void Row(const char* what, const std::string& measured, const char* bound, double ratio)
{
    std::printf("| %s | %s | %s | %.2f |\n", what, measured.c_str(), bound, ratio);
    std::fflush(stdout);
}

std::string Format(const char* format, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    int apdus = 4800;
    int longApdus = 100000;
    double demoSeconds = -1;
    int onlyReaders = 0;
    bool onlyOvershoot = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--apdus") == 0 && i + 1 < argc) {
            apdus = std::max(48, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--long") == 0 && i + 1 < argc) {
            longApdus = std::max(10, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--demo-seconds") == 0 && i + 1 < argc) {
            demoSeconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--only-readers") == 0 && i + 1 < argc) {
            onlyReaders = std::clamp(std::atoi(argv[++i]), 1, 64);
        } else if (std::strcmp(argv[i], "--only-idle") == 0 && i + 1 < argc) {
            onlyReaders = -std::clamp(std::atoi(argv[++i]), 1, 64);
        } else if (std::strcmp(argv[i], "--only-overshoot") == 0) {
            onlyOvershoot = true;
        } else {
            std::fprintf(stderr, "usage: tallix_perf_table [--apdus N] [--long N] [--demo-seconds S] [--only-readers N] "
                                 "[--only-idle N] [--only-overshoot]\n");
            return 2;
        }
    }
    if (onlyOvershoot) {
        const Lateness timer = TimerOvershootUs(1000);
        const Lateness delay = DelayOvershootUs(1000);
        std::printf("1 ms timer late by %.1f us (median; p10 %.1f, p90 %.1f, p99 %.1f)\n", timer.median, timer.p10,
                    timer.p90, timer.p99);
        std::printf("1 ms delay late by %.1f us (median; p10 %.1f, p90 %.1f, p99 %.1f)\n", delay.median, delay.p10,
                    delay.p90, delay.p99);
        return 0;
    }
    if (onlyReaders < 0) {
        const Idle idle = IdleReaders(-onlyReaders, 3.0);
        std::printf("%d idle readers: %.3f%% of a core, %.1f transfers and %.1f context switches a second each\n",
                    -onlyReaders, idle.shareOfCore * 100, idle.transfersPerReaderSecond, idle.switchesPerReaderSecond);
        return 0;
    }
    if (onlyReaders > 0) {
        const ApduRun run = RunApdus(onlyReaders, apdus);
        std::printf("%d readers: %.1f us of CPU per APDU, %.2f us per transfer, %.2f context switches per transfer\n",
                    onlyReaders, run.cpuPerApduUs, run.cpuPerTransferUs, run.switchesPerTransfer);
        return 0;
    }
    // The long run goes first, so that its resident set is its own and not what the many
    // threads of the later rows leave in the allocator.
    const Memory memory = LongRun(longApdus);
    std::printf("| what | measured | bound | ratio |\n|---|---|---|---|\n");
    const ApduRun one = RunApdus(1, apdus);
    Row("CPU per USB transfer, virtual clock",
        Format("%.2f us (%.2f context switches, %.1f transfers per APDU)", one.cpuPerTransferUs, one.switchesPerTransfer,
               one.transfersPerApdu),
        "3 us", one.cpuPerTransferUs / 3.0);
    const double share = one.cpuPerApduUs / (one.virtualMsPerApdu * 1000.0);
    Row("short APDU (READ BINARY, T=1), CPU against wire time",
        Format("%.1f us of CPU for %.2f ms of wire (%.3f%%)", one.cpuPerApduUs, one.virtualMsPerApdu, share * 100),
        "0.5%", share / 0.005);
    const ApduRun four = RunApdus(4, apdus);
    const ApduRun sixteen = RunApdus(16, apdus);
    Row("CPU per APDU, 1 -> 4 -> 16 readers, virtual clock",
        Format("%.1f -> %.1f -> %.1f us (x%.2f at 16; %.2f ms of wire each at 16)", one.cpuPerApduUs, four.cpuPerApduUs,
               sixteen.cpuPerApduUs, sixteen.cpuPerApduUs / one.cpuPerApduUs, sixteen.virtualMsPerApdu),
        "x1.2 at 16", sixteen.cpuPerApduUs / one.cpuPerApduUs / 1.2);
    const Idle idle = IdleReaders(16, 3.0);
    Row("16 idle open readers, real clock",
        Format("%.3f%% of a core (%.1f transfers and %.1f context switches a second each)", idle.shareOfCore * 100,
               idle.transfersPerReaderSecond, idle.switchesPerReaderSecond),
        "0.2%", idle.shareOfCore / 0.002);
    const Lateness timerLate = TimerOvershootUs(300);
    const Lateness delayLate = DelayOvershootUs(300);
    Row("timer overshoot, real clock (1 ms timer, median)",
        Format("%.1f us (p10-p90 %.1f-%.1f; a 1 ms delay: %.1f us late)", timerLate.median, timerLate.p10, timerLate.p90,
               delayLate.median),
        "10 us", timerLate.median / 10.0);
    Row("memory over a long APDU run",
        Format("%.1f MiB RSS after %d APDUs -> %.1f MiB after %d", memory.atTenth, longApdus / 10, memory.atEnd, longApdus),
        "flat after warm-up", memory.atTenth > 0 ? memory.atEnd / memory.atTenth : 0);
    if (demoSeconds >= 0) {
        Row("`./tallix demo` once built", Format("%.3f s", demoSeconds), "0.03 s", demoSeconds / 0.03);
    }
    return 0;
}
