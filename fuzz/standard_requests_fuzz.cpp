// The standard smart card requests from a hostile application to a reader over a hostile
// terminal: power, protocol selection, transmission, attributes, state and card tracking, as
// buffered requests through the driver's request gate and the library into the driver's card
// callbacks (power and answer-to-reset, protocol selection, T=0 and T=1, presence), while the
// terminal answers every read as the input says (fuzz_terminal.h), on the virtual clock.
//
// Input: requests, each
//   selector byte   below 0xF0: one of the standard codes by index; else the next byte n makes
//                   the code SCARD_CTL_CODE(n)
//   input           a layout byte: bit 7 clear: the request's own layout (the ULONG of a power,
//                   protocol or attribute request, an SCARD_IO_REQUEST before an APDU) with the
//                   value from the next bytes; set: length (byte) and raw bytes
//   output length   word, 0 to 599
//   state byte      the card's state before it (as vendor_requests_fuzz.cpp): bits 0-1 the
//                   protocol selected, bit 2 no card, bit 3 not yet negotiated, bits 4-6 ReadTimeout
// and the terminal's answers, drawn from the same stream.
// After each request: it completed exactly once (a card-tracking request is cancelled and must
// then end at once); it reported no more than its buffer holds; the driver's pool blocks are
// back to what the configuration keeps; no request is left outstanding; a silent terminal cost
// only a bounded number of reads; a successful power-up returned an answer-to-reset that starts
// with 3B or 3F and is what the library keeps.
#include <cstring>
#include <memory>
#include <vector>

#include "card/card.h"
#include "driver/driver.h"
#include "fuzz_input.h"
#include "fuzz_terminal.h"
#include "reader_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr ULONG kStandardCodes[] = {
    IOCTL_SMARTCARD_POWER,         IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,    IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,       IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL,  IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_SMARTCARD_GET_PERF_CNTR,
};
constexpr ULONG kProtocols[] = {SCARD_PROTOCOL_UNDEFINED, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW};
constexpr ULONG kReadTimeouts[] = {0, 10, RDR_TIMEOUT_COMMAND, RDR_TIMEOUT_CARD_ANSWER, RDR_TIMEOUT_RESPONSE,
                                   RDR_TIMEOUT_FIRMWARE, 20000, RDR_TIMEOUT_CARD_ANSWER_T1};
constexpr ULONG kAttributes[] = {SCARD_ATTR_ATR_STRING, SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_VENDOR_IFD_TYPE,
                                 SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_ATTR_DEVICE_UNIT, SCARD_ATTR_MAX_IFSD};
constexpr unsigned kRequestsPerInput = 6;
constexpr size_t kSilentReadBound = 1000;

// A card that offers T=0 and T=1 (as vendor_requests_fuzz.cpp): it gives the library its
// parameters before the request.
constexpr UCHAR kDualAtr[] = {0x3B, 0xD2, 0x13, 0x00, 0x80, 0x31, 0xFE, 0x45, 0x00, 0x00, 0x00};

void PrepareCard(FuzzInput& input, SMARTCARD_EXTENSION* smartcard)
{
    const uint8_t state = input.Byte();
    SCARD_CARD_CAPABILITIES& card = smartcard->CardCapabilities;
    if (state & 0x04) {
        smartcard->ReaderCapabilities.CurrentState = SCARD_ABSENT;
        card.ATR.Length = 0;
    } else {
        std::memcpy(card.ATR.Buffer, kDualAtr, sizeof kDualAtr);
        card.ATR.Length = sizeof kDualAtr;
        card.ATR.Buffer[sizeof kDualAtr - 1] = 0;
        for (size_t index = 1; index + 1 < sizeof kDualAtr; ++index) card.ATR.Buffer[sizeof kDualAtr - 1] ^= kDualAtr[index];
        smartcard->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        (void)SmartcardUpdateCardCapabilities(smartcard);
        smartcard->ReaderCapabilities.CurrentState = (state & 0x08) ? SCARD_NEGOTIABLE : SCARD_SPECIFIC;
    }
    card.Protocol.Selected = kProtocols[state & 3];
    smartcard->ReaderExtension->ReadTimeout = kReadTimeouts[(state >> 4) & 7];
}

std::vector<uint8_t> RequestInput(FuzzInput& input, ULONG code)
{
    const uint8_t layout = input.Byte();
    if (layout & 0x80) {
        std::vector<uint8_t> raw = input.Bytes(input.Byte());
        return raw;
    }
    std::vector<uint8_t> bytes;
    auto ulong = [&](ULONG value) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof value);
        std::memcpy(bytes.data() + at, &value, sizeof value);
    };
    switch (code) {
    case IOCTL_SMARTCARD_POWER: ulong(layout % 4); break;  // down, cold, warm, and one beyond
    case IOCTL_SMARTCARD_SET_PROTOCOL: ulong(layout & 0x0F); break;
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
    case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        ulong(kAttributes[layout % (sizeof kAttributes / sizeof kAttributes[0])]);
        if (code == IOCTL_SMARTCARD_SET_ATTRIBUTE) {
            const std::vector<uint8_t> value = input.Bytes(layout & 0x07);
            bytes.insert(bytes.end(), value.begin(), value.end());
        }
        break;
    case IOCTL_SMARTCARD_TRANSMIT: {
        ulong((layout & 1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0);
        ulong((layout & 2) ? 8 : input.Byte());  // the header's length, as the application says
        const std::vector<uint8_t> apdu = input.Bytes(input.Byte() % 64);
        bytes.insert(bytes.end(), apdu.begin(), apdu.end());
        break;
    }
    default: break;
    }
    return bytes;
}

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
        const ULONG code = selector < 0xF0
                               ? kStandardCodes[selector % (sizeof kStandardCodes / sizeof kStandardCodes[0])]
                               : SCARD_CTL_CODE(input.Byte());
        std::vector<uint8_t> in = RequestInput(input, code);
        const ULONG inputLength = static_cast<ULONG>(in.size());
        const ULONG outputLength = input.Word() % 600;
        std::vector<uint8_t> out(outputLength);
        PrepareCard(input, smartcard);

        const size_t silentBefore = terminal->SilentReads();
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, rig.ReaderDevice(), in.empty() ? nullptr : in.data(), inputLength,
                                                 out.empty() ? nullptr : out.data(), outputLength, FALSE, &done,
                                                 &ioStatus);
        FUZZ_CHECK(irp != nullptr);
        NTSTATUS status = IofCallDriver(rig.ReaderDevice(), irp);
        if (status == STATUS_PENDING) {
            // Only card tracking waits; the application gives up on it, and it ends at once.
            FUZZ_CHECK(code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT);
            IoCancelIrp(irp);
            LARGE_INTEGER bound;
            bound.QuadPart = -10 * 1000 * 1000;  // 1 s of machine time
            FUZZ_CHECK(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &bound) == STATUS_SUCCESS);
            status = ioStatus.Status;
            FUZZ_CHECK(status == STATUS_CANCELLED);
        }
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "  code %06X in %lu out %lu: status 0x%08X, reported %lu, at %lld ms\n",
                         static_cast<unsigned>(code), static_cast<unsigned long>(inputLength),
                         static_cast<unsigned long>(outputLength), static_cast<unsigned>(status),
                         static_cast<unsigned long>(ioStatus.Information),
                         static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
        }
        FUZZ_CHECK(NT_ERROR(status) || KeReadStateEvent(&done) != 0);
        FUZZ_CHECK(NT_ERROR(status) || ioStatus.Information <= outputLength);
        if (code == IOCTL_SMARTCARD_POWER && status == STATUS_SUCCESS && ioStatus.Information > 0) {
            // What the application got is the answer-to-reset the library keeps for the card.
            FUZZ_CHECK(out[0] == 0x3B || out[0] == 0x3F);
            FUZZ_CHECK(ioStatus.Information == smartcard->CardCapabilities.ATR.Length);
            FUZZ_CHECK(std::memcmp(out.data(), smartcard->CardCapabilities.ATR.Buffer, ioStatus.Information) == 0);
        }
        rig.CheckStepGaveBack();
        FUZZ_CHECK(terminal->SilentReads() - silentBefore <= kSilentReadBound);
    }
    return 0;
}
