// A reader on the USB bus stand-in with a device of the fuzz target's choosing, on the virtual
// clock: the reader link's routines run against it as they run in the driver (the 2 s transfer
// limit, the 1 s pause after a failure and every receive deadline cost no wall time).
//
// Built per input on the host machine: the driver's own addition makes the reader's records over
// the device, with a card in the slot. The reader is not started, so the hostile device meets no
// start commands; the target runs Configure() or ConfigureForSteps() itself, which selects the
// configuration as the start does. A failure while building ends the run (std::abort), which the
// fuzzer reports as a crash. Tear-down removes the reader, and the machine then checks that no
// pool block, request or thread is left.
#pragma once

#include <cstdlib>
#include <memory>

#include "driver/driver.h"
#include "fuzz_input.h"
#include "host.h"
#include "ntos/machine.h"

namespace tallix_fuzz {

class ReaderRig {
public:
    explicit ReaderRig(std::shared_ptr<usbbus::UsbDevice> device)
    {
        if (machine_.LoadDriver({}) == nullptr) std::abort();
        tallix_host::PlugOptions plug;
        plug.addAndStart = false;
        terminal_ = machine_.Plug(std::move(device), plug);
        if (terminal_ == nullptr || !NT_SUCCESS(terminal_->AddDevice())) std::abort();
        Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }

    // UsbConfigure, with the device object the reader link finds its pipes through set first,
    // as the start sets it.
    NTSTATUS Configure()
    {
        Reader()->ReaderDevice = ReaderDevice();
        return UsbConfigure(ReaderDevice());
    }

    // For a target that runs steps on the configured reader: the configuration must work, and
    // the pool blocks the reader then keeps (its record and the copy of the interface
    // information) are what every step comes back to.
    void ConfigureForSteps()
    {
        FUZZ_CHECK(Configure() == STATUS_SUCCESS);
        configuredBlocks_ = ntos::PoolBlocksOutstanding(SCS4_POOL_TAG);
    }

    // After a step: it gave back every pool block it took and left no request outstanding.
    void CheckStepGaveBack() const
    {
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG) == configuredBlocks_);
        FUZZ_CHECK(ntos::IrpsOutstanding() == 0);
    }

    PDEVICE_OBJECT ReaderDevice() { return terminal_->FunctionDevice(); }
    PDEVICE_OBJECT Pdo() { return terminal_->Pdo(); }
    DEVICE_EXTENSION* Extension() { return static_cast<DEVICE_EXTENSION*>(ReaderDevice()->DeviceExtension); }
    SMARTCARD_EXTENSION* Smartcard() { return &Extension()->SmartcardExtension; }
    READER_EXTENSION* Reader() { return Smartcard()->ReaderExtension; }
    usbbus::Bus& Bus() { return machine_.Bus(); }

private:
    tallix_host::Machine machine_;
    tallix_host::Terminal* terminal_ = nullptr;
    size_t configuredBlocks_ = 0;
};

}  // namespace tallix_fuzz
