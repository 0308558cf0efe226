// A reader on the USB bus stand-in with a device of the fuzz target's choosing, on the virtual
// clock: the reader link's routines run against it as they run in the driver (the 2 s transfer
// limit, the 1 s pause after a failure and every receive deadline cost no wall time).
//
// Built per input with the host's ReaderOnBus (platform/host/reader_stack.h), with a card in the
// slot; the target runs Configure() itself. A failure while building ends the run (std::abort),
// which the fuzzer reports as a crash. Tear-down gives everything back, and the machine then
// checks that no pool block, request or thread is left.
#pragma once

#include <memory>

#include "reader_stack.h"

namespace tallix_fuzz {

class ReaderRig : public tallix_host::ReaderOnBus {
public:
    explicit ReaderRig(std::shared_ptr<usbbus::UsbDevice> device) : ReaderOnBus(std::move(device))
    {
        Smartcard()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
};

}  // namespace tallix_fuzz
