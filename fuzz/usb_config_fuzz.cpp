// The reader's start against a hostile device: UsbConfigure reads the configuration descriptor
// the device gives (its wTotalLength first, then the whole), selects the configuration and keeps
// the pipes of interface 0; then one receive runs over whatever pipes came out of it.
//
// Input:
//   byte 0   bit 0: the device gives another descriptor on its later reads (it changes between
//            the host's two reads)
//   word     length of the first descriptor (0 to 1023), then its bytes
//   [word]   length of the later descriptor, then its bytes (bit 0)
//   rest     the terminal's answers to the receive (fuzz_terminal.h)
// Whatever the descriptors say: UsbConfigure returns, nothing is read or written outside a
// buffer, a kept interface record is as long as its pipes need, the driver keeps no pool block
// but that record and the reader's own, and no request is left behind.
#include <cstddef>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_terminal.h"
#include "reader_rig.h"

namespace {

// The block of the reader's record, which the addition took before the configuration.
constexpr size_t kReaderRecord = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tallix_fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    std::vector<uint8_t> first = input.Bytes(input.Word() % 1024);
    std::vector<uint8_t> later = (flags & 1) ? input.Bytes(input.Word() % 1024) : first;

    auto terminal = std::make_shared<tallix_fuzz::FuzzTerminal>(input);
    terminal->SetConfigurationDescriptors(std::move(first), std::move(later));
    tallix_fuzz::ReaderRig rig(terminal);
    const NTSTATUS status = rig.Configure();
    FUZZ_CHECK(ntos::IrpsOutstanding() == 0);

    DEVICE_EXTENSION* extension = rig.Extension();
    PUSBD_INTERFACE_INFORMATION information = extension->InterfaceInformation;
    if (NT_SUCCESS(status)) {
        FUZZ_CHECK(information != nullptr);
        FUZZ_CHECK(information->Length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes));
        FUZZ_CHECK(information->Length >=
                   offsetof(USBD_INTERFACE_INFORMATION, Pipes) + information->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION));
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG) == kReaderRecord + 1);
    } else {
        FUZZ_CHECK(information == nullptr);
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG) == kReaderRecord);
    }
    if (tallix_fuzz::Verbose()) {
        std::fprintf(stderr, "  configure 0x%08X, pipes %lu\n", static_cast<unsigned>(status),
                     information == nullptr ? 0ul : static_cast<unsigned long>(information->NumberOfPipes));
    }

    // A receive over what the configuration gave: the pipes may be missing, of the wrong
    // direction or type; nothing may break either way.
    READER_EXTENSION* reader = rig.Reader();
    reader->ReadTimeout = RDR_TIMEOUT_COMMAND;
    UCHAR received[4];
    ULONG length = sizeof received;
    RdrReadCardData(reader, received, &length);
    FUZZ_CHECK(length <= sizeof received);
    FUZZ_CHECK(ntos::IrpsOutstanding() == 0);
    FUZZ_CHECK(ntos::PoolBlocksOutstanding(SCS4_POOL_TAG) == kReaderRecord + (NT_SUCCESS(status) ? 1u : 0u));
    return 0;
}
