// A smart card library record set up as a reader driver sets it up before the first card: one
// machine for the whole process (the library's routines under test never wait, so the clock is
// never involved), and per input a fresh SMARTCARD_EXTENSION that SmartcardInitialize has
// prepared and SmartcardExit takes down again, with the library's pool blocks counted back.
#pragma once

#include <memory>

#include "fuzz_input.h"
#include "ntos/machine.h"
#include "smclib.h"

namespace tallix_fuzz {

// Inputs between two restarts of the machine. A restart forgets the pool's record of freed
// blocks (kept to report double frees), which otherwise grows with every input.
constexpr unsigned kInputsPerMachine = 4096;

inline void EnsureMachine()
{
    // The last one is never destroyed: at exit the thread's own records of the stand-in are gone
    // before static objects are, so the machine could not leave cleanly then. Each input checks
    // the pool itself.
    static ntos::Machine* machine = nullptr;
    static unsigned inputs = 0;
    if (machine != nullptr && ++inputs % kInputsPerMachine == 0) {
        delete machine;
        machine = nullptr;
    }
    if (machine == nullptr) machine = new ntos::Machine(ntos::MachineOptions{});
}

// The reader's side of the capabilities, as the Tallix reader states them; `variant` picks a
// few other readers so that the choice of parameters meets more than one set of limits.
inline void SetReaderCapabilities(SMARTCARD_EXTENSION& extension, uint8_t variant)
{
    static ULONG dataRates[] = {9600, 19200, 38400, 55800, 115200};
    SCARD_READER_CAPABILITIES& reader = extension.ReaderCapabilities;
    reader.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    reader.ReaderType = SCARD_READER_TYPE_USB;
    reader.CLKFrequency.Default = 3580;
    reader.CLKFrequency.Max = 3580;
    reader.DataRate.Default = 9600;
    reader.DataRate.Max = 115200;
    reader.MaxIFSD = 254;
    reader.DataRatesSupported.List = dataRates;
    reader.DataRatesSupported.Entries = static_cast<UCHAR>(sizeof dataRates / sizeof dataRates[0]);
    reader.CurrentState = SCARD_POWERED;
    switch (variant & 3) {
    case 1:  // no list of rates: only the maximum bounds them
        reader.DataRatesSupported.List = nullptr;
        reader.DataRatesSupported.Entries = 0;
        break;
    case 2:  // a reader that states no clock and no rates at all, and only T=1
        reader.CLKFrequency.Default = 0;
        reader.CLKFrequency.Max = 0;
        reader.DataRate.Default = 0;
        reader.DataRate.Max = 0;
        reader.DataRatesSupported.List = nullptr;
        reader.DataRatesSupported.Entries = 0;
        reader.SupportedProtocols = SCARD_PROTOCOL_T1;
        reader.MaxIFSD = 32;
        break;
    case 3:  // a fast reader with T=0 only
        reader.CLKFrequency.Default = 4000;
        reader.CLKFrequency.Max = 20000;
        reader.DataRate.Max = 1000000;
        reader.DataRatesSupported.List = nullptr;
        reader.DataRatesSupported.Entries = 0;
        reader.SupportedProtocols = SCARD_PROTOCOL_T0;
        reader.MaxIFSD = 0;
        break;
    default:
        break;
    }
}

// Owns one initialised library record for the length of an input.
class LibraryRecord {
public:
    explicit LibraryRecord(uint8_t variant)
    {
        EnsureMachine();
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG) == 0);
        extension_ = std::make_unique<SMARTCARD_EXTENSION>();
        extension_->Version = SMCLIB_VERSION;
        SetReaderCapabilities(*extension_, variant);
        FUZZ_CHECK(SmartcardInitialize(extension_.get()) == STATUS_SUCCESS);
        FUZZ_CHECK(extension_->SmartcardRequest.Buffer != nullptr);
        FUZZ_CHECK(extension_->SmartcardReply.Buffer != nullptr);
    }

    ~LibraryRecord()
    {
        SmartcardExit(extension_.get());
        // Whatever the card or the application sent, the library gives back all it took.
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG) == 0);
    }

    LibraryRecord(const LibraryRecord&) = delete;
    LibraryRecord& operator=(const LibraryRecord&) = delete;

    SMARTCARD_EXTENSION& Extension() { return *extension_; }

private:
    std::unique_ptr<SMARTCARD_EXTENSION> extension_;
};

}  // namespace tallix_fuzz
