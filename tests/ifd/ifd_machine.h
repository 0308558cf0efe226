// The IFD handler's entry points in-process on the virtual clock: the test's thread builds a
// machine with the Tallix driver loaded and hands it to the handler, as pcscd's process would
// have the handler build one of its own on the real clock. Time stands still while the test
// runs and moves while it waits (Pause, or inside an entry point's request).
//
// This header stays free of the platform's headers, so that a test file can include pcsc-lite's.
#pragma once

#include <memory>
#include <string>

namespace ifdtest {

class IfdMachine {
public:
    IfdMachine();
    ~IfdMachine();
    IfdMachine(const IfdMachine&) = delete;
    IfdMachine& operator=(const IfdMachine&) = delete;

    bool DriverLoaded() const;
    bool DriverMissing() const;          // the program links no Tallix DriverEntry
    void Pause(long long milliseconds);  // machine time, on the test's thread
    long long ElapsedMs() const;
    unsigned PluggedTerminals() const;   // terminals on the bus
    bool UnplugTerminal(unsigned index); // the index-th plugged terminal's cable is pulled
    std::string ControlSocket() const;   // the handler's control socket for this test

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ifdtest
