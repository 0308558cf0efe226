// The reader link against a hostile terminal: RdrReadCardData, RdrCommand and the other
// reader-channel routines over a device that answers each read as the input says
// (fuzz_terminal.h), on the virtual clock.
//
// Input: a sequence of operations, each an operation byte and its parameters, drawn from the
// same stream as the terminal's answers (so the answers to one operation follow its
// parameters). Up to eight operations run on one reader, so surplus bytes and the reader's
// state carry from one to the next.
// After every operation: it returned; no length grew beyond what was asked; ResidualCount is
// within its buffer; a successful receive outside answer-to-reset collection delivered all it
// was asked for; the driver's pool blocks (tag SCS4) are back to what the configuration keeps;
// and a silent terminal cost only a bounded number of reads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_terminal.h"
#include "reader_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr ULONG kReadTimeouts[] = {0, 10, RDR_TIMEOUT_COMMAND, RDR_TIMEOUT_FIRMWARE, RDR_TIMEOUT_CARD_ANSWER,
                                   RDR_TIMEOUT_RESPONSE, 20000, RDR_TIMEOUT_CARD_ANSWER_T1};
// Each read of a silent terminal costs its 2 s time limit and the 1 s pause after it, so the
// longest deadline (45 s) and the polls beyond it end well within this many.
constexpr size_t kSilentReadBound = 64;
constexpr unsigned kOperationsPerInput = 8;

// The card bytes the host was offered, in order: the residual bytes, then the card bytes of
// every data reply the bus delivered (bytes a short transfer did not carry read as zeros, as
// the host's reply buffer is cleared before each read). The receive ends at a reply whose count
// no reply can hold.
std::vector<UCHAR> OfferedCardBytes(const std::vector<UCHAR>& residual, const std::vector<usbbus::TraceEntry>& trace)
{
    std::vector<UCHAR> offered(residual);
    for (const usbbus::TraceEntry& entry : trace) {
        if (entry.kind != usbbus::TransferKind::Bulk || !entry.in || entry.status != usbbus::kUsbdSuccess) continue;
        std::vector<uint8_t> reply = entry.bytes;
        reply.resize(RDR_MAX_REPLY);
        if (reply[0] != RDR_REPLY_CHANNEL || reply[1] == 0 || reply[1] >= 0x40) continue;
        if (reply[1] > RDR_MAX_REPLY_DATA) break;
        offered.insert(offered.end(), reply.begin() + 2, reply.begin() + 2 + reply[1]);
    }
    return offered;
}

void ReadCardData(FuzzInput& input, tallix_fuzz::ReaderRig& rig)
{
    READER_EXTENSION* reader = rig.Reader();
    const ULONG wanted = 1 + input.Word() % 320;
    const uint8_t residual = input.Byte();
    if (residual & 0x80) {
        // Surplus bytes an earlier receive left (any amount the buffer can hold).
        reader->ResidualCount = (residual & 0x7F) * 3u;
        if (reader->ResidualCount > RDR_RESIDUAL_BUFFER_SIZE) reader->ResidualCount = RDR_RESIDUAL_BUFFER_SIZE;
        for (ULONG index = 0; index < reader->ResidualCount; ++index) reader->ResidualBuffer[index] = static_cast<UCHAR>(index);
    }
    const uint8_t flags = input.Byte();
    reader->AtrMode = (flags & 1) ? TRUE : FALSE;
    reader->SmartcardExtension->ReaderCapabilities.CurrentState = (flags & 2) ? SCARD_ABSENT : SCARD_PRESENT;
    reader->ReadTimeout = kReadTimeouts[(flags >> 2) & 7];

    std::vector<UCHAR> data(wanted);  // exactly what is asked for
    ULONG length = wanted;
    const std::vector<UCHAR> residualBefore(reader->ResidualBuffer, reader->ResidualBuffer + reader->ResidualCount);
    rig.Bus().ClearTrace();
    const NTSTATUS status = RdrReadCardData(reader, data.data(), &length);
    if (tallix_fuzz::Verbose()) {
        std::fprintf(stderr, "  read %lu: status 0x%08X, delivered %lu, residual %lu, at %lld ms\n",
                     static_cast<unsigned long>(wanted), static_cast<unsigned>(status), static_cast<unsigned long>(length),
                     static_cast<unsigned long>(reader->ResidualCount),
                     static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
    }
    FUZZ_CHECK(length <= wanted);
    if (NT_SUCCESS(status) && !reader->AtrMode) FUZZ_CHECK(length == wanted);
    if (status == STATUS_IO_TIMEOUT) FUZZ_CHECK(reader->ResidualCount == 0);
    // No card byte lost, duplicated or reordered: what was delivered, then what was kept, is
    // the front of what the terminal offered.
    FUZZ_CHECK(reader->ResidualCount <= RDR_RESIDUAL_BUFFER_SIZE);
    const std::vector<UCHAR> offered = OfferedCardBytes(residualBefore, rig.Bus().Trace(rig.Pdo()));
    FUZZ_CHECK(length <= offered.size());
    FUZZ_CHECK(length == 0 || std::memcmp(data.data(), offered.data(), length) == 0);
    if (NT_SUCCESS(status)) {
        FUZZ_CHECK(length + reader->ResidualCount <= offered.size());
        FUZZ_CHECK(reader->ResidualCount == 0 ||
                   std::memcmp(reader->ResidualBuffer, offered.data() + length, reader->ResidualCount) == 0);
    }
    reader->AtrMode = FALSE;
    reader->SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
}

void Command(FuzzInput& input, tallix_fuzz::ReaderRig& rig)
{
    READER_EXTENSION* reader = rig.Reader();
    static constexpr UCHAR commands[] = {RDR_CMD_CARD_POWER_ON, RDR_CMD_WAIT_CARD_ANSWER, RDR_CMD_FIRMWARE_VERSION,
                                         RDR_CMD_CARD_STATUS,  RDR_CMD_SEND_TO_CARD,     RDR_CMD_PASS_THROUGH_T1,
                                         RDR_CMD_ACTIVATE};
    const uint8_t choice = input.Byte();
    const UCHAR command = choice < 0xF0 ? commands[choice % (sizeof commands)] : input.Byte();
    const ULONG dataLength = input.Byte() % 20;  // beyond 16 the routine refuses
    const uint8_t answer = input.Byte();
    ULONG asked = answer % 80;
    const bool noResponse = (answer & 0x80) != 0 && command != RDR_CMD_WAIT_CARD_ANSWER;
    if (command == RDR_CMD_WAIT_CARD_ANSWER && asked == 0) asked = 1;
    reader->SmartcardExtension->CardCapabilities.Protocol.Selected =
        (answer & 0x40) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;

    std::vector<UCHAR> data(dataLength);
    for (ULONG index = 0; index < dataLength; ++index) data[index] = static_cast<UCHAR>(index);
    std::vector<UCHAR> response(asked);
    ULONG responseLength = asked;
    rig.Bus().ClearTrace();
    const NTSTATUS status =
        RdrCommand(reader, command, dataLength, dataLength == 0 ? nullptr : data.data(),
                   noResponse || asked == 0 ? nullptr : response.data(), noResponse ? nullptr : &responseLength);
    if (tallix_fuzz::Verbose()) {
        std::fprintf(stderr, "  command %02X: status 0x%08X, response %lu of %lu, at %lld ms\n", command,
                     static_cast<unsigned>(status), static_cast<unsigned long>(responseLength),
                     static_cast<unsigned long>(asked),
                     static_cast<long long>(ntos::ElapsedSinceBoot() / ntos::kTicksPerMillisecond));
    }
    FUZZ_CHECK(responseLength <= asked);
    FUZZ_CHECK(reader->AtrMode == FALSE);
    const bool dataPhase = command != RDR_CMD_WAIT_CARD_ANSWER && !noResponse && asked > 0;
    if (NT_SUCCESS(status) && dataPhase) {
        // The response is the front of the card bytes that followed the command's status reply
        // (the command starts without residual bytes).
        std::vector<usbbus::TraceEntry> trace = rig.Bus().Trace(rig.Pdo());
        auto statusReply = std::find_if(trace.begin(), trace.end(), [](const usbbus::TraceEntry& entry) {
            return entry.kind == usbbus::TransferKind::Bulk && entry.in;
        });
        FUZZ_CHECK(statusReply != trace.end());
        trace.erase(trace.begin(), statusReply + 1);
        const std::vector<UCHAR> offered = OfferedCardBytes({}, trace);
        FUZZ_CHECK(responseLength <= offered.size());
        FUZZ_CHECK(responseLength == 0 || std::memcmp(response.data(), offered.data(), responseLength) == 0);
    }
    reader->SmartcardExtension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
}

void ReadRegister(FuzzInput& input, READER_EXTENSION* reader)
{
    const UCHAR code = input.Byte();
    const ULONG length = input.Byte() % 6;
    std::vector<UCHAR> data(length);
    RdrReadRegister(reader, code, length, length == 0 ? nullptr : data.data());
}

void WriteRegister(FuzzInput& input, READER_EXTENSION* reader)
{
    const UCHAR code = input.Byte();
    const ULONG length = input.Byte() % 6;
    std::vector<UCHAR> data(length, 0x5A);
    RdrWriteRegister(reader, code, length, length == 0 ? nullptr : data.data());
}

void WriteCardData(FuzzInput& input, READER_EXTENSION* reader)
{
    const UCHAR channel = input.Byte();
    const ULONG length = input.Word() % 300;
    std::vector<UCHAR> data(length);
    for (ULONG index = 0; index < length; ++index) data[index] = static_cast<UCHAR>(index * 3);
    RdrWriteCardData(reader, channel, length == 0 ? nullptr : data.data(), length);
}

void ProgramTiming(FuzzInput& input, READER_EXTENSION* reader)
{
    // Parameters as an answer-to-reset can set them (each within its field's range).
    SCARD_CARD_CAPABILITIES& card = reader->SmartcardExtension->CardCapabilities;
    const uint8_t protocol = input.Byte();
    card.Protocol.Selected = (protocol & 3) == 1 ? SCARD_PROTOCOL_T0 : (protocol & 3) == 2 ? SCARD_PROTOCOL_T1 : 0;
    const uint8_t rates = input.Byte();
    card.Fl = rates >> 4;
    card.Dl = rates & 0x0F;
    card.ClockRateConversion = SmartcardClockRateConversion;
    card.BitRateAdjustment = SmartcardBitRateAdjustment;
    card.N = input.Byte();
    card.T0.WI = input.Byte();
    const uint8_t waits = input.Byte();
    card.T1.BWI = waits >> 4;
    card.T1.CWI = waits & 0x0F;
    reader->SmartcardExtension->ReaderCapabilities.CLKFrequency.Default = 3580;
    reader->SmartcardExtension->ReaderCapabilities.CLKFrequency.Max = 3580;
    RdrProgramTiming(reader->SmartcardExtension);
    card = SCARD_CARD_CAPABILITIES{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    auto terminal = std::make_shared<tallix_fuzz::FuzzTerminal>(input);
    tallix_fuzz::ReaderRig rig(terminal);
    rig.ConfigureForSteps();
    READER_EXTENSION* reader = rig.Reader();

    for (unsigned operation = 0; operation < kOperationsPerInput && !input.Empty(); ++operation) {
        const size_t silentBefore = terminal->SilentReads();
        switch (input.Byte() % 7) {
        case 0: ReadCardData(input, rig); break;
        case 1: Command(input, rig); break;
        case 2: ReadRegister(input, reader); break;
        case 3: WriteRegister(input, reader); break;
        case 4: WriteCardData(input, reader); break;
        case 5: RdrGetFirmwareVersion(reader); break;
        default: ProgramTiming(input, reader); break;
        }
        FUZZ_CHECK(reader->ResidualCount <= RDR_RESIDUAL_BUFFER_SIZE);
        rig.CheckStepGaveBack();
        FUZZ_CHECK(terminal->SilentReads() - silentBefore <= kSilentReadBound);
    }
    return 0;
}
