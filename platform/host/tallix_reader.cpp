// The common case in one object: the Tallix driver loaded, one simulated terminal with a card
// plugged in and started, an application handle open on its reader. Also where the host finds
// the Tallix driver's DriverEntry.
#include <exception>

#include "host_internal.h"
#include "sim/cards.h"
#include "sim/terminal.h"

// The driver frame's entry point: the host is the machine that boots the driver, so it, and only
// it, knows where the driver begins.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace tallix_host {

PDRIVER_INITIALIZE TallixDriverEntry() { return DriverEntry; }

namespace {

// The status of the first step of the terminal's Plug and Play that failed (a failed start is
// followed by a removal that may well succeed).
NTSTATUS PlugFailure(const Machine& machine, const Terminal& terminal)
{
    NTSTATUS failure = STATUS_UNSUCCESSFUL;
    for (const PnpRecord& record : machine.PnpLog()) {
        if (record.terminal == terminal.Number() && !NT_SUCCESS(record.status)) {
            failure = record.status;
            break;
        }
    }
    return failure;
}

}  // namespace

TallixReader::TallixReader(TallixReaderOptions options) : machine_(options.machine)
{
    machine_.SetSingleName(options.singleName);
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = machine_.LoadDriver(std::move(options.driver), &status);
    if (driver_ == nullptr) {
        status_ = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        return;
    }
    simulator_ = sim::Terminal::Create();
    if (!options.card.empty()) {
        try {
            simulator_->InsertCard(std::make_shared<sim::ProtocolCard>(sim::CardFromPreset(options.card)));
        } catch (const std::exception&) {
            status_ = STATUS_INVALID_PARAMETER;  // no such preset
            return;
        }
    }
    if (options.beforePlug) options.beforePlug(machine_);
    PlugOptions plug;
    plug.driver = driver_;
    plug.vendorName = options.vendorName;
    plug.ifdType = options.ifdType;
    terminal_ = machine_.Plug(simulator_, plug);
    if (terminal_ == nullptr) {
        status_ = STATUS_NO_SUCH_DEVICE;
        return;
    }
    if (terminal_->State() != PnpState::Started) {
        status_ = PlugFailure(machine_, *terminal_);
        return;
    }
    if (!options.open) return;
    const std::vector<std::u16string> readers = terminal_->InterfaceNames();
    if (readers.empty()) {
        status_ = STATUS_OBJECT_NAME_NOT_FOUND;
        return;
    }
    handle_ = machine_.Open(readers.front());
    status_ = handle_.Status();
}

TallixReader::~TallixReader() { handle_.Close(); }

}  // namespace tallix_host
