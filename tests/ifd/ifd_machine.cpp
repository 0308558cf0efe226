/*
 * Runs the IFD handler against a simulated machine inside the test process. Constructing an
 * IfdMachine loads the driver, picks a directory for the control socket, publishes the socket path
 * in the environment and then hands the machine to the handler; destruction detaches the handler
 * first. The environment variable and the handler's machine are process-wide, so two instances
 * must not overlap. The terminal queries walk the machine's list afresh on each call.
 */
#include "ifd_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host.h"
#include "ifd.h"

namespace ifdtest {

struct PcscdThread::State {
    State(const char* name, std::function<void()> body) : thread(name, std::move(body)) {}
    tallix_host::ApplicationThread thread;
};

PcscdThread::PcscdThread(const char* name, std::function<void()> body)
    : state_(std::make_unique<State>(name, std::move(body)))
{
}
// Defaulted here because unique_ptr needs the complete State to delete it.
PcscdThread::~PcscdThread() = default;
void PcscdThread::Join() { state_->thread.Join(); }

struct IfdMachine::State {
    tallix_host::Machine machine;
    // Stays null when the load fails; loadStatus and loadError then tell why.
    tallix_host::Driver* driver = nullptr;
    NTSTATUS loadStatus = STATUS_SUCCESS;
    std::string loadError;
    std::string directory;
};

IfdMachine::IfdMachine(const std::string& image) : state_(std::make_unique<State>())
{
    state_->driver = state_->machine.LoadDriver({.imagePath = image}, &state_->loadStatus, &state_->loadError);
    char pattern[] = "/tmp/tallix-ifd-test-XXXXXX";
    state_->directory = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    // setenv copies the path, so the temporary string may go; the 1 replaces an inherited value.
    setenv(tallix_ifd::kControlSocketVariable, ControlSocket().c_str(), 1);
    tallix_ifd::UseMachine(&state_->machine);
}

IfdMachine::~IfdMachine()
{
    // The handler must let go of the machine before state_ destroys it.
    tallix_ifd::UseMachine(nullptr);
    unsetenv(tallix_ifd::kControlSocketVariable);
    std::filesystem::remove_all(state_->directory);
}

bool IfdMachine::DriverLoaded() const { return state_->driver != nullptr; }
bool IfdMachine::DriverMissing() const { return state_->loadStatus == STATUS_DRIVER_ENTRYPOINT_NOT_FOUND; }
const std::string& IfdMachine::LoadError() const { return state_->loadError; }
void IfdMachine::Pause(long long milliseconds) { state_->machine.Pause(milliseconds); }
void IfdMachine::Yield() { ntos::YieldTurn(); }
long long IfdMachine::ElapsedMs() const { return tallix_host::Machine::ElapsedMs(); }

unsigned IfdMachine::PluggedTerminals() const
{
    unsigned plugged = 0;
    for (tallix_host::Terminal* terminal : state_->machine.Terminals()) plugged += terminal->Plugged() ? 1 : 0;
    return plugged;
}

bool IfdMachine::UnplugTerminal(unsigned index)
{
    for (tallix_host::Terminal* terminal : state_->machine.Terminals()) {
        if (!terminal->Plugged()) continue;
        // The index counts plugged terminals only: with plugged, unplugged, plugged, index 1
        // reaches the third. Past the last one the result is false.
        if (index-- == 0) return NT_SUCCESS(terminal->Unplug());
    }
    return false;
}

std::string IfdMachine::ControlSocket() const { return state_->directory + "/control/socket"; }

}  // namespace ifdtest

namespace ifdtest {
std::string IfdMachine::Wire(unsigned index) const
{
    for (tallix_host::Terminal* terminal : state_->machine.Terminals()) {
        if (!terminal->Plugged()) continue;
        if (index-- == 0) return usbbus::FormatTrace(terminal->Trace());
    }
    return {};
}
}  // namespace ifdtest

namespace ifdtest {
std::vector<std::string> IfdMachine::Frames(unsigned index, size_t from) const
{
    std::vector<std::string> frames;
    for (tallix_host::Terminal* terminal : state_->machine.Terminals()) {
        if (!terminal->Plugged()) continue;
        if (index-- != 0) continue;
        for (const usbbus::TraceEntry& entry : terminal->Trace())
            if (entry.kind == usbbus::TransferKind::Bulk && !entry.in) frames.push_back(usbbus::Hex(entry.bytes));
        // Stops at the match, since the decrement has just wrapped index around.
        break;
    }
    // Keeps begin() + from within the vector; with five frames, from 3 gives the last two and from
    // 5 gives none.
    if (from >= frames.size()) return {};
    return std::vector<std::string>(frames.begin() + static_cast<long>(from), frames.end());
}
}  // namespace ifdtest
