// The vendor codes from a hostile application to a reader over a hostile terminal: buffered
// requests through the driver's request gate and the library's request handling to the driver's
// vendor dispatcher, while the terminal answers every read as the input says (fuzz_terminal.h),
// on the virtual clock.
//
// Input: requests, each
//   selector byte   below 0xF0: one of the sixteen vendor codes by index; else the next byte n
//                   makes the code SCARD_CTL_CODE(0x800 + n)
//   input length    word, 0 to 299, then that many input bytes
//   output length   word, 0 to 299
//   state byte      bits 0-1 the selected protocol (none, T=0, T=1, raw); bit 2 no card;
//                   bit 3 the card waits for a protocol selection; bits 4-6 ReadTimeout
// and the terminal's answers to what the request sends, drawn from the same stream.
// The request block is the platform's system buffer of a buffered request, exactly as long as
// the longer of input and output, so the sanitizer sees any access beyond it; the platform
// stops the machine when a request reports more than its output holds or is completed twice.
// After each request: it completed; the driver's pool blocks are back to what the configuration
// keeps; no request is left outstanding; and a silent terminal cost only a bounded number of
// reads.
#include <cstring>
#include <memory>
#include <vector>

#include "card/card.h"
#include "driver/driver.h"
#include "fuzz_input.h"
#include "fuzz_terminal.h"
#include "prepared_card.h"
#include "reader_rig.h"
#include "vendor/vendor.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr ULONG kVendorCodes[] = {
    IOCTL_VENDOR_READER_INFO,   IOCTL_VENDOR_WRITE_REGISTER, IOCTL_VENDOR_READ_REGISTER,  IOCTL_VENDOR_SEND_CARD_DATA,
    IOCTL_VENDOR_READ_CARD_DATA, IOCTL_VENDOR_KEYPAD_3F,     IOCTL_VENDOR_KEYPAD_4F,      IOCTL_VENDOR_KEYPAD_5F,
    IOCTL_VENDOR_PIPE_WRITE,    IOCTL_VENDOR_PIPE_READ,      IOCTL_VENDOR_READER_COMMAND, IOCTL_VENDOR_CARD_EXCHANGE,
    IOCTL_VENDOR_SET_PTS_DL,    IOCTL_VENDOR_RESERVED,       IOCTL_VENDOR_WRITE_DATA_9A,  IOCTL_VENDOR_WRITE_DATA_9B,
};
constexpr ULONG kReadTimeouts[] = {0, 10, RDR_TIMEOUT_COMMAND, RDR_TIMEOUT_CARD_ANSWER, RDR_TIMEOUT_RESPONSE,
                                   VENDOR_TIMEOUT_KEYPAD_5F, VENDOR_TIMEOUT_PASS_THROUGH, RDR_TIMEOUT_CARD_ANSWER_T1};
constexpr unsigned kRequestsPerInput = 6;
// The longest road of one request against a terminal that stopped answering: a T=1 card command
// whose every block the library asks for again, each collection under a 45 s deadline with
// silent reads of 3 s; well within this.
constexpr size_t kSilentReadBound = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    auto terminal = std::make_shared<tallix_fuzz::FuzzTerminal>(input);
    tallix_fuzz::ReaderRig rig(terminal);
    rig.ConfigureForSteps();
    SMARTCARD_EXTENSION* smartcard = rig.Smartcard();

    for (unsigned index = 0; index < kRequestsPerInput && !input.Empty(); ++index) {
        const uint8_t selector = input.Byte();
        const ULONG code = selector < 0xF0 ? kVendorCodes[selector % (sizeof kVendorCodes / sizeof kVendorCodes[0])]
                                           : SCARD_CTL_CODE(0x800 + input.Byte());
        const ULONG inputLength = input.Word() % 300;
        std::vector<uint8_t> in = input.Bytes(inputLength);
        in.resize(inputLength);
        const ULONG outputLength = input.Word() % 300;
        std::vector<uint8_t> out(outputLength);
        tallix_fuzz::PrepareCard(input, smartcard, kReadTimeouts);

        const size_t silentBefore = terminal->SilentReads();
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, rig.ReaderDevice(), in.empty() ? nullptr : in.data(), inputLength,
                                                 out.empty() ? nullptr : out.data(), outputLength, FALSE, &done,
                                                 &ioStatus);
        FUZZ_CHECK(irp != nullptr);
        const NTSTATUS status = IofCallDriver(rig.ReaderDevice(), irp);
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "  code %06X in %lu out %lu: status 0x%08X, reported %lu, at %lld ms\n",
                         static_cast<unsigned>(code), static_cast<unsigned long>(inputLength),
                         static_cast<unsigned long>(outputLength), static_cast<unsigned>(status),
                         static_cast<unsigned long>(ioStatus.Information),
                         static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
        }
        FUZZ_CHECK(status != STATUS_PENDING);  // no vendor code is kept pending
        // A request that failed at once is reported by the returned status alone; the others
        // signal their event and fill their status block.
        FUZZ_CHECK(NT_ERROR(status) || KeReadStateEvent(&done) != 0);
        FUZZ_CHECK(NT_ERROR(status) || ioStatus.Information <= outputLength);
        rig.CheckStepGaveBack();
        FUZZ_CHECK(terminal->SilentReads() - silentBefore <= kSilentReadBound);
    }
    return 0;
}
