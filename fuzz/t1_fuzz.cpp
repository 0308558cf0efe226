// The T=1 block protocol with a hostile card (and, optionally, a hostile application).
//
// Input:
//   byte 0   control: bits 0-1 reader capabilities (smclib_rig.h); bit 2 CRC instead of LRC;
//            bit 3 the application's header is taken raw from the input (else a valid T=1
//            header); bit 4 the application's reply buffer has a size from the input; bit 5
//            the card repeats its blocks forever; bits 6-7 number of commands less one
//   byte 1   IFSC the card announced (1 to 254)
//   byte 2   NAD; byte 3: bits 0-1 bytes of a reader prefix before each block (0 to 3), bit 7
//            the repeating card (control bit 5) repeats until the library gives up (else it
//            repeats 512 blocks in all and then stays mute)
//   word     command length (0 to 1099; its bytes are a pattern)
//   [word]   reply buffer size, when bit 4 is set; [8 bytes] the raw header, when bit 3 is set
//   then the card's blocks, each behind one byte h:
//     h < 0x80   h raw bytes (0: the card stays mute for the block waiting time)
//     h >= 0x80  NAD, PCB, LEN and LEN information bytes from the input with the error
//                detection code put on by the harness (spoiled when h bit 0 is set)
// Each command runs SmartcardT1Request / SmartcardT1Reply with the card's next block until the
// library stops asking for more. Whatever the card sends, the exchange ends within a bounded
// number of blocks, nothing outside the buffers is touched, every block the library sends is
// well formed, and a successful answer fits the application's buffer.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "smclib_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

// The library's own bound on the blocks of one exchange (a card that chains or asks for time
// forever), and what error recovery may add after the card went quiet.
constexpr size_t kLibraryBlockBound = 70000;
constexpr size_t kRecoveryAfterSilence = 32;
constexpr size_t kRepeatedBlocks = 512;

uint8_t Lrc(const uint8_t* bytes, size_t count)
{
    uint8_t lrc = 0;
    for (size_t index = 0; index < count; ++index) lrc ^= bytes[index];
    return lrc;
}

uint16_t Crc(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t index = 0; index < count; ++index) {
        crc ^= bytes[index];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<std::vector<uint8_t>> CardBlocks(FuzzInput& input, bool crc)
{
    std::vector<std::vector<uint8_t>> blocks;
    while (!input.Empty()) {
        const uint8_t header = input.Byte();
        if (header < 0x80) {
            blocks.push_back(input.Bytes(header));
            continue;
        }
        std::vector<uint8_t> block = input.Bytes(3);
        if (block.size() == 3) {
            const std::vector<uint8_t> information = input.Bytes(block[2]);
            block.insert(block.end(), information.begin(), information.end());
        }
        if (crc) {
            const uint16_t code = Crc(block.data(), block.size());
            block.push_back(static_cast<uint8_t>(code >> 8));
            block.push_back(static_cast<uint8_t>(code));
        } else {
            block.push_back(Lrc(block.data(), block.size()));
        }
        if (header & 1) block.back() ^= 0x5A;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The block the library just put behind the prefix is well formed.
void CheckSentBlock(const SMARTCARD_EXTENSION& extension, ULONG prefix, bool crc)
{
    const SMARTCARD_REQUEST& request = extension.SmartcardRequest;
    FUZZ_CHECK(request.BufferLength <= request.BufferSize);
    FUZZ_CHECK(request.BufferLength >= prefix);
    const uint8_t* block = request.Buffer + prefix;
    const ULONG length = request.BufferLength - prefix;
    const ULONG edc = crc ? 2 : 1;
    FUZZ_CHECK(length >= 3 + edc);
    FUZZ_CHECK(length == 3 + block[2] + edc);
    FUZZ_CHECK(block[0] == extension.T1.NAD);
    FUZZ_CHECK(block[2] <= SCARD_T1_MAXIMUM_IFS);
    if ((block[1] & 0x80) == 0) FUZZ_CHECK(block[2] >= 1 ? block[2] <= extension.T1.IFSC : true);
    if ((block[1] & 0xC0) == 0x80) FUZZ_CHECK(block[2] == 0);
    if (crc) {
        const uint16_t code = Crc(block, 3 + block[2]);
        FUZZ_CHECK(block[3 + block[2]] == static_cast<uint8_t>(code >> 8));
        FUZZ_CHECK(block[4 + block[2]] == static_cast<uint8_t>(code));
    } else {
        FUZZ_CHECK(Lrc(block, 3 + block[2]) == block[3 + block[2]]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t control = input.Byte();
    const bool crc = (control & 0x04) != 0;
    const bool rawHeader = (control & 0x08) != 0;
    const bool sizedReply = (control & 0x10) != 0;
    const bool endlessCard = (control & 0x20) != 0;
    const unsigned commands = 1 + (control >> 6);

    tallix_fuzz::LibraryRecord record(control);
    SMARTCARD_EXTENSION& extension = record.Extension();
    extension.CardCapabilities.T1.EDC = crc ? SCARD_T1_EDC_CRC : SCARD_T1_EDC_LRC;
    extension.CardCapabilities.T1.IFSC = static_cast<UCHAR>(1 + input.Byte() % SCARD_T1_MAXIMUM_IFS);
    extension.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    extension.T1.IFSC = extension.CardCapabilities.T1.IFSC;
    extension.T1.NAD = input.Byte();
    const uint8_t prefixByte = input.Byte();
    const ULONG prefix = prefixByte % 4;
    // A card that repeats its blocks without end runs into the library's own bound only after
    // 70000 blocks; that costs time, so only inputs that ask for it (bit 7) go that far, and the
    // others repeat for a while and then fall silent.
    const size_t repeatBound = (prefixByte & 0x80) ? SIZE_MAX : kRepeatedBlocks;

    const ULONG commandLength = input.Word() % 1100;
    const ULONG replySize = sizedReply ? input.Word() % 600 : sizeof(SCARD_IO_REQUEST) + 1024;
    std::vector<uint8_t> header(sizeof(SCARD_IO_REQUEST));
    if (rawHeader) {
        const std::vector<uint8_t> raw = input.Bytes(header.size());
        tallix_fuzz::CopyBytes(header.data(), raw, raw.size());
    } else {
        const SCARD_IO_REQUEST valid{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
        std::memcpy(header.data(), &valid, sizeof valid);
    }
    const std::vector<std::vector<uint8_t>> blocks = CardBlocks(input, crc);

    size_t next = 0;  // the card's next block
    for (unsigned command = 0; command < commands; ++command) {
        // Exactly sized buffers: the sanitizer sees any access beyond them.
        std::vector<uint8_t> requestBuffer(header);
        for (ULONG index = 0; index < commandLength; ++index) requestBuffer.push_back(static_cast<uint8_t>(index * 7 + command));
        std::vector<uint8_t> replyBuffer(replySize);
        ULONG_PTR information = 0xDEADBEEF;
        auto& io = extension.IoRequest;
        io.RequestBuffer = requestBuffer.data();
        io.RequestBufferLength = static_cast<ULONG>(requestBuffer.size());
        io.ReplyBuffer = replyBuffer.empty() ? nullptr : replyBuffer.data();
        io.ReplyBufferLength = static_cast<ULONG>(replyBuffer.size());
        io.Information = &information;

        size_t steps = 0;
        size_t silentSteps = 0;
        NTSTATUS status;
        for (;;) {
            extension.SmartcardRequest.BufferLength = prefix;
            status = SmartcardT1Request(&extension);
            if (status != STATUS_SUCCESS) break;
            CheckSentBlock(extension, prefix, crc);

            SMARTCARD_REPLY& reply = extension.SmartcardReply;
            if (next < blocks.size() || (endlessCard && !blocks.empty() && next < repeatBound)) {
                const std::vector<uint8_t>& block = blocks[next % blocks.size()];
                ++next;
                const size_t copied = block.size() < reply.BufferSize ? block.size() : reply.BufferSize;
                tallix_fuzz::CopyBytes(reply.Buffer, block, copied);
                reply.BufferLength = static_cast<ULONG>(copied);
            } else {
                reply.BufferLength = 0;  // the card is mute from here on
                ++silentSteps;
            }
            ++steps;
            status = SmartcardT1Reply(&extension);
            FUZZ_CHECK(extension.T1.State <= SCARD_T1_STATE_ABORTED);
            if (status != STATUS_MORE_PROCESSING_REQUIRED) break;
            // A hostile card must not keep the host in the protocol forever.
            FUZZ_CHECK(steps <= kLibraryBlockBound + 1);
            FUZZ_CHECK(silentSteps <= kRecoveryAfterSilence);
        }
        FUZZ_CHECK(status != STATUS_MORE_PROCESSING_REQUIRED);
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "  command %u: status 0x%08X after %zu blocks, answer %lu bytes\n", command,
                         static_cast<unsigned>(status), steps, static_cast<unsigned long>(information));
        }
        if (status == STATUS_SUCCESS) {
            FUZZ_CHECK(information >= sizeof(SCARD_IO_REQUEST));
            FUZZ_CHECK(information <= replyBuffer.size());
            SCARD_IO_REQUEST answered;
            std::memcpy(&answered, replyBuffer.data(), sizeof answered);
            FUZZ_CHECK(answered.dwProtocol == SCARD_PROTOCOL_T1);
            FUZZ_CHECK(answered.cbPciLength == sizeof(SCARD_IO_REQUEST));
        }
        FUZZ_CHECK(extension.T1.State == SCARD_T1_STATE_IDLE);
        io = {};
    }
    return 0;
}
