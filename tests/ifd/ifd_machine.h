// The IFD handler's entry points in-process on the virtual clock: the test's thread builds a
// machine with the Tallix driver loaded and hands it to the handler, as pcscd's process would
// have the handler build one of its own on the real clock. Time stands still while the test
// runs and moves while it waits (Pause, or inside an entry point's request).
//
// This header stays free of the platform's headers, so that a test file can include pcsc-lite's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ifdtest {

// A thread of the test that plays one of pcscd's (its event thread): it takes part in the machine
// from before it starts until its body returns, so the clock cannot run ahead of its first call,
// and joining it lets the clock move (the host's application thread).
class PcscdThread {
public:
    PcscdThread(const char* name, std::function<void()> body);
    ~PcscdThread();  // joins unless joined
    PcscdThread(const PcscdThread&) = delete;
    PcscdThread& operator=(const PcscdThread&) = delete;
    void Join();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class IfdMachine {
public:
    // The Tallix driver linked into the test, or (`image` given) the driver image at that path.
    explicit IfdMachine(const std::string& image = {});
    ~IfdMachine();
    IfdMachine(const IfdMachine&) = delete;
    IfdMachine& operator=(const IfdMachine&) = delete;

    bool DriverLoaded() const;
    bool DriverMissing() const;          // the program links no Tallix DriverEntry
    const std::string& LoadError() const;  // why the driver did not load
    void Pause(long long milliseconds);  // machine time, on the test's thread
    void Yield();                        // the machine's other ready threads run; time stands still
    // Lets machine time pass in steps until `done` holds, at most `milliseconds`; whether it held.
    template <typename Done>
    bool PauseUntil(Done done, long long milliseconds)
    {
        for (long long waited = 0; !done() && waited < milliseconds; waited += 100) Pause(100);
        return done();
    }
    long long ElapsedMs() const;
    unsigned PluggedTerminals() const;   // terminals on the bus
    bool UnplugTerminal(unsigned index); // the index-th plugged terminal's cable is pulled
    std::string ControlSocket() const;   // the handler's control socket for this test
    std::string Wire(unsigned index) const;  // the index-th plugged terminal's transfers, decoded
    // The index-th plugged terminal's bulk OUT frames from the `from`-th on, each in hex
    // ("1F 87"); Frames(index).size() is where the next one will be.
    std::vector<std::string> Frames(unsigned index, size_t from = 0) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ifdtest
