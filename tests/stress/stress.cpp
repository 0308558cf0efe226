// The many-reader stress: up to 16 terminals on one machine, each with an application of its
// own that sends random requests (power, protocol, APDUs, state, attributes, vendor codes),
// leaves card-tracking requests pending and cancels them, cleans up, closes and reopens, takes
// the card out and puts it back, and now and then pulls its terminal's cable and plugs a new one;
// meanwhile the platform rebalances readers, queries stops and cancels them, and puts the whole
// machine to sleep and wakes it. All on the virtual clock, with the verifier on; built with the
// thread sanitizer by `./tallix stress`.
//
//   tallix_stress [--seed N] [--readers N] [--virtual-hours H]
//
// What it holds to: every request completes (a cancelled one within a bound of machine time),
// no request reports more than its buffer holds, and at the end the machine's teardown finds no
// pool block, request, thread or device left. A broken rule ends the run with exit status 1 and
// the seed that led there; the verifier stops the process itself. The figures go to stdout.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "ntos/machine.h"
#include "sim/cards.h"
#include "sim/terminal.h"
#include "smclib.h"
#include "vendor/vendor.h"

namespace {

using tallix_host::Bytes;
using tallix_host::PnpState;

struct Options {
    uint64_t seed = 0;
    unsigned readers = 16;
    double virtualHours = 0.25;
};

// What happened, for the figures.
struct Figures {
    std::atomic<uint64_t> requests{0}, succeeded{0}, failed{0}, cancelled{0};
    std::atomic<uint64_t> cancels{0}, cleanups{0}, reopens{0}, insertions{0}, removals{0};
    std::atomic<uint64_t> unplugs{0}, sleeps{0}, rebalances{0}, queriedStops{0};
    std::atomic<uint64_t> healthy{0};
};

Figures figures;
uint64_t runSeed = 0;
std::mutex statusLock;  // held only to count, never across a request
std::map<NTSTATUS, uint64_t> statuses;

// A cancelled request ends within this much machine time.
constexpr LONGLONG kCancelBoundMs = 10 * 60 * 1000;
const char* kCards[] = {"t1-jcop", "t0-beid", "dual-esteid", "t1-generic"};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x10};

[[noreturn]] void Broken(const char* what, unsigned reader)
{
    std::fprintf(stderr, "stress: %s (reader %u) -- seed %" PRIu64 "\n", what, reader, runSeed);
    std::fflush(stderr);
    std::_Exit(1);
}

Bytes Ulong(ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

void Count(const tallix_host::IoResult& result, ULONG outputLength, unsigned reader)
{
    figures.requests++;
    {
        std::lock_guard guard(statusLock);
        statuses[result.status]++;
    }
    if (result.status == STATUS_PENDING) Broken("a request came back still pending", reader);
    if (result.information > outputLength) Broken("a request reported more than its buffer holds", reader);
    if (result.status == STATUS_CANCELLED) {
        figures.cancelled++;
    } else if (NT_SUCCESS(result.status)) {
        figures.succeeded++;
    } else {
        figures.failed++;
    }
}

std::shared_ptr<sim::Terminal> NewTerminal(const std::string& card)
{
    sim::TerminalSettings settings;
    settings.historyLimit = 256;
    auto terminal = sim::Terminal::Create(settings);
    terminal->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card)));
    return terminal;
}

// One terminal and the application that uses it.
class Application {
public:
    Application(tallix_host::Machine& machine, unsigned index, uint64_t seed, const std::atomic<bool>& stop)
        : machine_(machine), index_(index), random_(seed * 1000003 + index), stop_(stop),
          card_(kCards[index % (sizeof kCards / sizeof kCards[0])])
    {
        Plug();
    }

    void Run()
    {
        while (!stop_.load()) {
            if (!reader_.IsOpen() && !Open()) {
                machine_.Pause(50 + Below(500));
                continue;
            }
            const unsigned choice = Below(100);
            if (choice < 40) {
                Request();
            } else if (choice < 55) {
                Tracking();
            } else if (choice < 70) {
                machine_.Pause(Below(2000));
            } else if (choice < 78) {
                Card();
            } else if (choice < 86) {
                reader_.Cleanup();
                figures.cleanups++;
                Close();
            } else if (choice < 95) {
                Close();
                figures.reopens++;
            } else if (choice < 96) {
                Unplug();
            } else {
                Vendor();
            }
        }
        Close();
    }

    // After the run: the reader works, whatever it went through. The card goes back in, and a
    // power-up and a SELECT succeed.
    // Before the check: the card back in the slot and the reader open, so that its polls (which
    // run while an application holds it open) see the card.
    void PrepareCheck()
    {
        if (terminal_ == nullptr || !terminal_->Plugged()) return;
        if (!simulator_->CardPresent())
            simulator_->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card_)));
        if (!Open()) Broken("a reader does not open after the run", index_);
    }

    void CheckWorks()
    {
        if (terminal_ == nullptr || !terminal_->Plugged()) return;
        if (terminal_->State() != PnpState::Started) Broken("a reader is not started after the run", index_);
        if (!reader_.IsOpen()) Broken("a reader does not open after the run", index_);
        const tallix_host::IoResult power = reader_.PowerCard(SCARD_COLD_RESET);
        if (power.status != STATUS_SUCCESS || power.output.size() < 2) {
            std::fprintf(stderr, "stress: power-up gave %s\n", NtStatusName(power.status));
            Broken("a reader does not power its card after the run", index_);
        }
        const tallix_host::IoResult protocol = reader_.SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        if (protocol.status != STATUS_SUCCESS) {
            std::fprintf(stderr, "stress: protocol selection gave %s\n", NtStatusName(protocol.status));
            Broken("a reader does not select a protocol after the run", index_);
        }
        ULONG selected = 0;
        std::memcpy(&selected, protocol.output.data(), sizeof selected);
        const tallix_host::IoResult answer = reader_.Transmit(selected, kSelect);
        if (answer.status != STATUS_SUCCESS || answer.output.size() < 2) {
            std::fprintf(stderr, "stress: SELECT gave %s\n", NtStatusName(answer.status));
            Broken("a reader does not exchange APDUs after the run", index_);
        }
        Close();
        figures.healthy++;
    }

private:
    unsigned Below(unsigned bound) { return static_cast<unsigned>(random_() % bound); }

    void Plug()
    {
        simulator_ = NewTerminal(card_);
        terminal_ = machine_.Plug(simulator_);
        if (terminal_ == nullptr) Broken("the bus refused a terminal", index_);
    }

    bool Open()
    {
        if (terminal_ == nullptr || terminal_->State() != PnpState::Started) return false;
        std::vector<std::u16string> names = terminal_->InterfaceNames();
        if (names.empty()) return false;
        reader_ = machine_.Open(names.front(), {.application = "stress application"});
        return reader_.IsOpen();
    }

    void Close()
    {
        if (reader_.IsOpen()) reader_.Close();
        reader_ = {};
    }

    void Send(ULONG code, const Bytes& input, ULONG outputLength)
    {
        Count(reader_.Control(code, input, outputLength), outputLength, index_);
    }

    void Request()
    {
        const SCARD_IO_REQUEST t1{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
        const SCARD_IO_REQUEST t0{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
        switch (Below(8)) {
        case 0: Send(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64); break;
        case 1: Send(IOCTL_SMARTCARD_POWER, Ulong(Below(2) ? SCARD_WARM_RESET : SCARD_POWER_DOWN), 64); break;
        case 2: Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4); break;
        case 3:
        case 4: {
            const SCARD_IO_REQUEST& header = Below(2) ? t1 : t0;
            Bytes input(sizeof header);
            std::memcpy(input.data(), &header, sizeof header);
            const Bytes& command = Below(2) ? kSelect : kReadBinary;
            input.insert(input.end(), command.begin(), command.end());
            Send(IOCTL_SMARTCARD_TRANSMIT, input, sizeof(SCARD_IO_REQUEST) + 258);
            break;
        }
        case 5: Send(IOCTL_SMARTCARD_GET_STATE, {}, 4); break;
        case 6: Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 64); break;
        default: Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 64); break;
        }
    }

    void Vendor()
    {
        if (Below(2)) {
            Send(IOCTL_VENDOR_READER_INFO, {}, VENDOR_READER_INFO_LENGTH);
        } else {
            Send(IOCTL_VENDOR_KEYPAD_5F, {0x89, 0x00, 0x00}, 40);
        }
    }

    // A card-tracking request waited for a while, then cancelled or ended by a cleanup.
    void Tracking()
    {
        tallix_host::Request request = Below(2) ? reader_.WaitForPresent() : reader_.WaitForAbsent();
        if (!request.Valid()) Broken("a tracking request was not sent", index_);
        request.Wait(Below(3000));
        if (!request.Done()) {
            const bool cleaned = Below(3) == 0;
            if (cleaned) {
                reader_.Cleanup();
                figures.cleanups++;
            } else {
                request.Cancel();
                figures.cancels++;
            }
            if (request.Wait(kCancelBoundMs) == STATUS_TIMEOUT) Broken("a cancelled request never completed", index_);
            // A cleaned-up handle is done with; one whose request was cancelled may go on.
            if (cleaned || Below(2) == 0) Close();
        }
        Count(request.Result(), 0, index_);
    }

    void Card()
    {
        if (simulator_->CardPresent()) {
            simulator_->RemoveCard();
            figures.removals++;
        } else {
            simulator_->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(card_)));
            figures.insertions++;
        }
    }

    // The cable is pulled with the reader open or closed; a new terminal comes in its place.
    void Unplug()
    {
        if (Below(2)) Close();
        terminal_->Unplug();
        Close();  // the removal follows the last close
        figures.unplugs++;
        machine_.Pause(Below(1000));
        Plug();
    }

    tallix_host::Machine& machine_;
    const unsigned index_;
    std::mt19937_64 random_;
    const std::atomic<bool>& stop_;
    const std::string card_;
    std::shared_ptr<sim::Terminal> simulator_;
    tallix_host::Terminal* terminal_ = nullptr;
    tallix_host::Handle reader_;
};

// The platform's side: rebalances, queried and cancelled stops, sleep and wake.
void Platform(tallix_host::Machine& machine, std::mt19937_64& random)
{
    machine.Pause(static_cast<LONGLONG>(random() % 5000));
    std::vector<tallix_host::Terminal*> started;
    for (tallix_host::Terminal* terminal : machine.Terminals()) {
        if (terminal->State() == PnpState::Started && terminal->Plugged()) started.push_back(terminal);
    }
    const unsigned choice = static_cast<unsigned>(random() % 10);
    if (choice < 5 && !started.empty()) {
        started[random() % started.size()]->Rebalance();
        figures.rebalances++;
    } else if (choice < 7 && !started.empty()) {
        tallix_host::Terminal* terminal = started[random() % started.size()];
        if (NT_SUCCESS(terminal->QueryStop())) {
            machine.Pause(static_cast<LONGLONG>(random() % 500));
            terminal->CancelStop();
        }
        figures.queriedStops++;
    } else {
        static constexpr SYSTEM_POWER_STATE states[] = {PowerSystemSleeping1, PowerSystemSleeping3,
                                                        PowerSystemHibernate};
        if (NT_SUCCESS(machine.Sleep(states[random() % 3]))) {
            machine.Pause(static_cast<LONGLONG>(random() % 5000));
        }
        machine.Wake();
        figures.sleeps++;
    }
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--help" || option == "-h") return false;
        if (index + 1 >= argc) {
            std::fprintf(stderr, "stress: %s needs a value\n", option.c_str());
            return false;
        }
        const char* value = argv[++index];
        char* end = nullptr;
        errno = 0;
        if (option == "--seed") {
            options.seed = std::strtoull(value, &end, 10);
        } else if (option == "--readers") {
            const unsigned long readers = std::strtoul(value, &end, 10);
            if (readers < 1 || readers > 16) {
                std::fprintf(stderr, "stress: --readers is 1 to 16\n");
                return false;
            }
            options.readers = static_cast<unsigned>(readers);
        } else if (option == "--virtual-hours") {
            options.virtualHours = std::strtod(value, &end);
            if (!(options.virtualHours > 0 && options.virtualHours <= 1000)) {
                std::fprintf(stderr, "stress: --virtual-hours is above 0 and at most 1000\n");
                return false;
            }
        } else {
            std::fprintf(stderr, "stress: unknown option %s\n", option.c_str());
            return false;
        }
        if (errno != 0 || end == value || *end != '\0') {
            std::fprintf(stderr, "stress: %s %s is not a number\n", option.c_str(), value);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: tallix_stress [--seed N] [--readers 1-16] [--virtual-hours H]\n");
        return 2;
    }
    runSeed = options.seed;
    std::printf("stress: seed %" PRIu64 ", %u readers, %.3f virtual hours\n", options.seed, options.readers,
                options.virtualHours);
    std::fflush(stdout);
    const auto wallStart = std::chrono::steady_clock::now();
    const LONGLONG endMs = static_cast<LONGLONG>(options.virtualHours * 3600.0 * 1000.0);
    LONGLONG virtualMs = 0;
    {
        tallix_host::MachineOptions machineOptions;
        machineOptions.kernel.seed = options.seed;
        tallix_host::Machine machine(machineOptions);
        if (machine.LoadDriver({}) == nullptr) Broken("the driver did not load", 0);
        machine.Bus().SetTraceCapacity(16);
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Application>> applications;
        std::vector<std::unique_ptr<tallix_host::ApplicationThread>> threads;
        for (unsigned index = 0; index < options.readers; ++index)
            applications.push_back(std::make_unique<Application>(machine, index, options.seed, stop));
        for (unsigned index = 0; index < options.readers; ++index) {
            Application* application = applications[index].get();
            threads.push_back(std::make_unique<tallix_host::ApplicationThread>(
                "stress application " + std::to_string(index), [application] { application->Run(); }));
        }
        std::mt19937_64 random(options.seed ^ 0x5EEDULL);
        while (tallix_host::Machine::ElapsedMs() < endMs) Platform(machine, random);
        stop.store(true);
        for (auto& thread : threads) thread->Join();
        if (machine.SystemPower() != PowerSystemWorking) machine.Wake();
        for (auto& application : applications) application->PrepareCheck();
        machine.Pause(2000);  // the polls notice the cards
        for (auto& application : applications) application->CheckWorks();
        virtualMs = tallix_host::Machine::ElapsedMs();
        for (tallix_host::Terminal* terminal : machine.Terminals()) {
            if (terminal->Plugged()) terminal->Unplug();
        }
        if (ntos::IrpsOutstanding() != 0) Broken("requests outstanding at the end", 0);
        // The machine's teardown checks the rest: pool blocks, threads, devices.
    }
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("  virtual time      %.1f s (%.3f h) in %.1f s of wall time\n", virtualMs / 1000.0,
                virtualMs / 3600000.0, wallSeconds);
    std::printf("  requests          %" PRIu64 " (%" PRIu64 " succeeded, %" PRIu64 " failed, %" PRIu64 " cancelled)\n",
                figures.requests.load(), figures.succeeded.load(), figures.failed.load(), figures.cancelled.load());
    std::vector<std::pair<uint64_t, NTSTATUS>> byCount;
    for (const auto& [status, count] : statuses) byCount.emplace_back(count, status);
    std::sort(byCount.rbegin(), byCount.rend());
    std::printf("  by status        ");
    for (size_t index = 0; index < byCount.size() && index < 6; ++index)
        std::printf(" %s %" PRIu64, NtStatusName(byCount[index].second), byCount[index].first);
    std::printf("%s\n", byCount.size() > 6 ? " ..." : "");
    std::printf("  cancels           %" PRIu64 ", cleanups %" PRIu64 ", reopens %" PRIu64 "\n", figures.cancels.load(),
                figures.cleanups.load(), figures.reopens.load());
    std::printf("  cards             %" PRIu64 " insertions, %" PRIu64 " removals\n", figures.insertions.load(),
                figures.removals.load());
    std::printf("  platform          %" PRIu64 " rebalances, %" PRIu64 " queried stops, %" PRIu64
                " sleeps, %" PRIu64 " unplugs\n",
                figures.rebalances.load(), figures.queriedStops.load(), figures.sleeps.load(), figures.unplugs.load());
    std::printf("  after the run     %" PRIu64 " of %u readers power, select a protocol and exchange an APDU\n",
                figures.healthy.load(), options.readers);
    std::printf("  left at the end   nothing (no pool block, request, thread or device)\n");
    return 0;
}
