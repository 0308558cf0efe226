// T=0 with a hostile application and a hostile card: the application's command (any bytes,
// with a valid or a raw SCARD_IO_REQUEST header) through SmartcardT0Request, then the card's
// answer (any bytes) through SmartcardT0Reply into an application buffer of any size.
//
// Input:
//   byte 0   control: bits 0-1 reader capabilities (smclib_rig.h); bit 2 raw header from the
//            input; bit 3 a reader prefix of 1 to 8 bytes before the unit (its length next)
//   word     application reply buffer size (0 to 599)
//   word     command length (0 to 299), then the command bytes; [8 bytes] the raw header
//   rest     the card's answer (as much as the library's reply buffer takes)
// The unit put into SmartcardRequest is the command's header and data; the answer reaches the
// application only when it fits, behind its header, and never beyond the buffer.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "smclib_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t control = input.Byte();
    tallix_fuzz::LibraryRecord record(control);
    SMARTCARD_EXTENSION& extension = record.Extension();
    extension.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;

    const ULONG prefix = (control & 0x08) ? 1 + input.Byte() % 8 : 0;
    const ULONG replySize = input.Word() % 600;
    const std::vector<uint8_t> command = input.Bytes(input.Word() % 300);
    std::vector<uint8_t> requestBuffer(sizeof(SCARD_IO_REQUEST));
    if (control & 0x04) {
        const std::vector<uint8_t> raw = input.Bytes(requestBuffer.size());
        tallix_fuzz::CopyBytes(requestBuffer.data(), raw, raw.size());
    } else {
        const SCARD_IO_REQUEST valid{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
        std::memcpy(requestBuffer.data(), &valid, sizeof valid);
    }
    requestBuffer.insert(requestBuffer.end(), command.begin(), command.end());
    std::vector<uint8_t> replyBuffer(replySize);
    ULONG_PTR information = 0xDEADBEEF;
    auto& io = extension.IoRequest;
    io.RequestBuffer = requestBuffer.data();
    io.RequestBufferLength = static_cast<ULONG>(requestBuffer.size());
    io.ReplyBuffer = replyBuffer.empty() ? nullptr : replyBuffer.data();
    io.ReplyBufferLength = replySize;
    io.Information = &information;

    SMARTCARD_REQUEST& request = extension.SmartcardRequest;
    request.BufferLength = prefix;
    NTSTATUS status = SmartcardT0Request(&extension);
    FUZZ_CHECK(request.BufferLength <= request.BufferSize);
    if (status == STATUS_SUCCESS) {
        const ULONG unit = request.BufferLength - prefix;
        FUZZ_CHECK(unit >= 5);
        FUZZ_CHECK(extension.T0.Lc <= 255 && extension.T0.Le <= 256);
        FUZZ_CHECK(unit == 5 + extension.T0.Lc);
        // The unit begins with the command's CLA INS P1 P2, behind the header and any protocol
        // information the header announces.
        ULONG pciLength;
        std::memcpy(&pciLength, requestBuffer.data() + 4, sizeof pciLength);
        FUZZ_CHECK(pciLength >= sizeof(SCARD_IO_REQUEST) && requestBuffer.size() >= pciLength + 4);
        FUZZ_CHECK(std::memcmp(request.Buffer + prefix, requestBuffer.data() + pciLength, 4) == 0);
    } else {
        FUZZ_CHECK(request.BufferLength == prefix);
    }

    SMARTCARD_REPLY& reply = extension.SmartcardReply;
    const std::vector<uint8_t> answer = input.Bytes(reply.BufferSize);
    tallix_fuzz::CopyBytes(reply.Buffer, answer, answer.size());
    reply.BufferLength = static_cast<ULONG>(answer.size());
    const NTSTATUS requestStatus = status;
    status = SmartcardT0Reply(&extension);
    if (tallix_fuzz::Verbose()) {
        std::fprintf(stderr, "  request 0x%08X, reply 0x%08X, answer %zu bytes\n", static_cast<unsigned>(requestStatus),
                     static_cast<unsigned>(status), answer.size());
    }
    if (status == STATUS_SUCCESS) {
        FUZZ_CHECK(information == sizeof(SCARD_IO_REQUEST) + answer.size());
        FUZZ_CHECK(information <= replyBuffer.size());
        FUZZ_CHECK(answer.size() >= 2);
        FUZZ_CHECK(std::memcmp(replyBuffer.data() + sizeof(SCARD_IO_REQUEST), answer.data(), answer.size()) == 0);
    } else {
        FUZZ_CHECK(information == 0xDEADBEEF);
    }
    return 0;
}
