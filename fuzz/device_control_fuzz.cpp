// The smart card library's standard requests from a hostile application, with a reader behind
// it whose card answers whatever the input says.
//
// Input:
//   byte 0   the card's state at the start: bit 0 present, bit 1 already powered with the
//            Tallix reader's capabilities (smclib_rig.h variant from bits 2-3)
//   then requests, each: selector byte (below 0xF0: a standard code by index, else the next four
//            bytes are the code), input length (word, 0 to 599), output length (word, 0 to 599),
//            the input bytes; then what the card does in the reader's callback:
//              power:        an ATR (length byte, bytes) for the library to parse
//              set protocol: a byte, bit 0 refuse, bits 1-2 the protocol chosen
//              transmit:     T=0: an answer (length byte, bytes); T=1: blocks as in t1_fuzz.cpp
//              tracking:     a byte, bit 0 keep the request pending
// The request buffer is the platform's system buffer of a buffered request, exactly as long as
// the longer of input and output, so the sanitizer sees any access beyond it; the platform
// checks that no request reports more output than its buffer holds and that each request is
// completed once. After each request the library holds only its own blocks.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "ntos/machine.h"
#include "smclib.h"
#include "smclib_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr ULONG kStandardCodes[] = {
    IOCTL_SMARTCARD_POWER,         IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,    IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,       IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL,  IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_SMARTCARD_GET_PERF_CNTR, SCARD_CTL_CODE(0x801),
};
constexpr unsigned kRequestsPerInput = 12;
constexpr size_t kT1BlockBound = 70000 + 64;

struct ApplicationRequest {
    std::vector<uint8_t> In;
    std::vector<uint8_t> Out;
    KEVENT Done;
    IO_STATUS_BLOCK Status{};
};

struct ReaderDevice {
    SMARTCARD_EXTENSION Smartcard;
    FuzzInput* Input;
};

FuzzInput& InputOf(PSMARTCARD_EXTENSION extension)
{
    return *reinterpret_cast<ReaderDevice*>(extension)->Input;
}

NTSTATUS NTAPI CardPower(PSMARTCARD_EXTENSION extension)
{
    FuzzInput& input = InputOf(extension);
    SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    if (extension->MinorIoControlCode == SCARD_POWER_DOWN) {
        extension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        card.ATR.Length = 0;
        card.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
        return STATUS_SUCCESS;
    }
    const std::vector<uint8_t> atr = input.Bytes(input.Byte() % (SCARD_ATR_LENGTH + 4));
    std::memset(card.ATR.Buffer, 0, sizeof card.ATR.Buffer);
    tallix_fuzz::CopyBytes(card.ATR.Buffer, atr, atr.size());
    card.ATR.Length = static_cast<UCHAR>(atr.size());
    extension->ReaderCapabilities.CurrentState = SCARD_POWERED;
    const NTSTATUS status = SmartcardUpdateCardCapabilities(extension);
    if (!NT_SUCCESS(status)) return status;
    // The ATR goes back to the application, as a reader driver hands it on.
    auto& io = extension->IoRequest;
    if (io.ReplyBufferLength < card.ATR.Length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(io.ReplyBuffer, card.ATR.Buffer, card.ATR.Length);
    *io.Information = card.ATR.Length;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI SetProtocol(PSMARTCARD_EXTENSION extension)
{
    FuzzInput& input = InputOf(extension);
    const uint8_t choice = input.Byte();
    if (choice & 1) return STATUS_DEVICE_PROTOCOL_ERROR;
    static constexpr ULONG protocols[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW, 0};
    const ULONG protocol = protocols[(choice >> 1) & 3];
    if ((extension->MinorIoControlCode & protocol) == 0) return STATUS_INVALID_DEVICE_REQUEST;
    extension->CardCapabilities.Protocol.Selected = protocol;
    extension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    auto& io = extension->IoRequest;
    FUZZ_CHECK(io.ReplyBufferLength >= sizeof(ULONG));  // the library promised room for the result
    std::memcpy(io.ReplyBuffer, &protocol, sizeof protocol);
    *io.Information = sizeof protocol;
    return STATUS_SUCCESS;
}

NTSTATUS TransmitT1(PSMARTCARD_EXTENSION extension, FuzzInput& input)
{
    const bool crc = (extension->CardCapabilities.T1.EDC & SCARD_T1_EDC_CRC) != 0;
    for (size_t steps = 0;; ++steps) {
        FUZZ_CHECK(steps <= kT1BlockBound);
        extension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(extension);
        if (!NT_SUCCESS(status)) return status;
        SMARTCARD_REPLY& reply = extension->SmartcardReply;
        std::vector<uint8_t> block;
        if (!input.Empty()) {
            const uint8_t header = input.Byte();
            block = input.Bytes(header & 0x7F);
            if ((header & 0x80) && block.size() >= 3) {
                // The harness puts the error detection code on (the input gives NAD, PCB, LEN, INF).
                uint8_t lrc = 0;
                uint16_t code = 0xFFFF;
                for (uint8_t byte : block) {
                    lrc ^= byte;
                    code ^= byte;
                    for (int bit = 0; bit < 8; ++bit) code = (code & 1) ? static_cast<uint16_t>((code >> 1) ^ 0x8408) : static_cast<uint16_t>(code >> 1);
                }
                if (crc) {
                    block.push_back(static_cast<uint8_t>(code >> 8));
                    block.push_back(static_cast<uint8_t>(code));
                } else {
                    block.push_back(lrc);
                }
            }
        }
        const size_t copied = block.size() < reply.BufferSize ? block.size() : reply.BufferSize;
        tallix_fuzz::CopyBytes(reply.Buffer, block, copied);
        reply.BufferLength = static_cast<ULONG>(copied);
        status = SmartcardT1Reply(extension);
        if (status != STATUS_MORE_PROCESSING_REQUIRED) return status;
    }
}

NTSTATUS NTAPI Transmit(PSMARTCARD_EXTENSION extension)
{
    FuzzInput& input = InputOf(extension);
    extension->SmartcardRequest.BufferLength = 0;
    switch (extension->CardCapabilities.Protocol.Selected) {
    case SCARD_PROTOCOL_T0: {
        NTSTATUS status = SmartcardT0Request(extension);
        if (!NT_SUCCESS(status)) return status;
        SMARTCARD_REPLY& reply = extension->SmartcardReply;
        const std::vector<uint8_t> answer = input.Bytes(input.Byte());
        tallix_fuzz::CopyBytes(reply.Buffer, answer, answer.size());
        reply.BufferLength = static_cast<ULONG>(answer.size());
        return SmartcardT0Reply(extension);
    }
    case SCARD_PROTOCOL_T1:
        return TransmitT1(extension, input);
    case SCARD_PROTOCOL_RAW: {
        NTSTATUS status = SmartcardRawRequest(extension);
        if (!NT_SUCCESS(status)) return status;
        SMARTCARD_REPLY& reply = extension->SmartcardReply;
        const std::vector<uint8_t> answer = input.Bytes(input.Byte());
        tallix_fuzz::CopyBytes(reply.Buffer, answer, answer.size());
        reply.BufferLength = static_cast<ULONG>(answer.size());
        return SmartcardRawReply(extension);
    }
    default:
        return STATUS_INVALID_DEVICE_STATE;
    }
}

NTSTATUS NTAPI CardTracking(PSMARTCARD_EXTENSION extension)
{
    // Kept pending: the library completes it at its exit (the reader going away).
    return (InputOf(extension).Byte() & 1) ? STATUS_PENDING : STATUS_SUCCESS;
}

NTSTATUS NTAPI Vendor(PSMARTCARD_EXTENSION extension)
{
    // Echo what fits, as a vendor code with an answer does.
    auto& io = extension->IoRequest;
    const ULONG length = io.RequestBufferLength < io.ReplyBufferLength ? io.RequestBufferLength : io.ReplyBufferLength;
    if (length != 0) std::memmove(io.ReplyBuffer, io.RequestBuffer, length);
    *io.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NotSupported(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }

PSMARTCARD_EXTENSION currentReader = nullptr;

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) { return SmartcardDeviceControl(currentReader, irp); }

NTSTATUS NTAPI ReaderDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    ntos::Machine machine(ntos::MachineOptions{});
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = ntos::CreateDriver(u"\\Driver\\TallixFuzzSmartcard", ReaderDriverEntry, &status);
    FUZZ_CHECK(driver != nullptr && NT_SUCCESS(status));
    PDEVICE_OBJECT device = nullptr;
    FUZZ_CHECK(NT_SUCCESS(IoCreateDevice(driver, sizeof(ReaderDevice), nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &device)));
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    auto* reader = static_cast<ReaderDevice*>(device->DeviceExtension);
    reader->Input = &input;
    SMARTCARD_EXTENSION& extension = reader->Smartcard;
    currentReader = &extension;

    const uint8_t start = input.Byte();
    extension.Version = SMCLIB_VERSION;
    tallix_fuzz::SetReaderCapabilities(extension, static_cast<uint8_t>(start >> 2));
    extension.ReaderCapabilities.CurrentState = (start & 1) ? SCARD_PRESENT : SCARD_ABSENT;
    extension.ReaderFunction[RDF_CARD_POWER] = CardPower;
    extension.ReaderFunction[RDF_TRANSMIT] = Transmit;
    extension.ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
    extension.ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    extension.ReaderFunction[RDF_IOCTL_VENDOR] = Vendor;
    extension.ReaderFunction[RDF_CARD_EJECT] = NotSupported;
    extension.ReaderFunction[RDF_READER_SWALLOW] = NotSupported;
    FUZZ_CHECK(SmartcardInitialize(&extension) == STATUS_SUCCESS);
    extension.OsData->DeviceObject = device;
    const size_t libraryBlocks = ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG);
    if ((start & 3) == 3) {
        // Already powered with a T=1 card, as after an earlier power request.
        static constexpr UCHAR atr[] = {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x14};
        std::memcpy(extension.CardCapabilities.ATR.Buffer, atr, sizeof atr);
        extension.CardCapabilities.ATR.Length = sizeof atr;
        SmartcardUpdateCardCapabilities(&extension);
    }

    std::deque<ApplicationRequest> requests;
    for (unsigned index = 0; index < kRequestsPerInput && !input.Empty(); ++index) {
        const uint8_t selector = input.Byte();
        ULONG code = kStandardCodes[selector % (sizeof kStandardCodes / sizeof kStandardCodes[0])];
        if (selector >= 0xF0) {
            const std::vector<uint8_t> raw = input.Bytes(4);
            code = 0;
            tallix_fuzz::CopyBytes(&code, raw, raw.size());
        }
        const ULONG inputLength = input.Word() % 600;
        const ULONG outputLength = input.Word() % 600;
        // What the application keeps until its request completes (a pending one at the end).
        ApplicationRequest& application = requests.emplace_back();
        std::vector<uint8_t>& in = application.In;
        in = input.Bytes(inputLength);
        in.resize(inputLength);
        std::vector<uint8_t>& out = application.Out;
        out.resize(outputLength);
        KeInitializeEvent(&application.Done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK& ioStatus = application.Status;
        // Not every code is buffered: a raw code may ask for another method, as an application may.
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, in.empty() ? nullptr : in.data(), inputLength,
                                                 out.empty() ? nullptr : out.data(), outputLength, FALSE,
                                                 &application.Done, &ioStatus);
        FUZZ_CHECK(irp != nullptr);
        status = IoCallDriver(device, irp);
        FUZZ_CHECK(extension.OsData->CurrentIrp == nullptr);
        FUZZ_CHECK(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG) == libraryBlocks);
        if (status != STATUS_PENDING) {
            // Completed already: the platform checked the reported length against the buffer.
            FUZZ_CHECK(ioStatus.Information <= outputLength);
        }
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "  code %08X in %lu out %lu: status 0x%08X, information %zu, state %lu\n",
                         static_cast<unsigned>(code), static_cast<unsigned long>(inputLength),
                         static_cast<unsigned long>(outputLength), static_cast<unsigned>(status),
                         static_cast<size_t>(ioStatus.Information),
                         static_cast<unsigned long>(extension.ReaderCapabilities.CurrentState));
        }
    }

    // The reader goes away: the library completes a card-tracking request still pending.
    SmartcardExit(&extension);
    FUZZ_CHECK(ntos::PoolBlocksOutstanding(SMCLIB_POOL_TAG) == 0);
    FUZZ_CHECK(ntos::IrpsOutstanding() == 0);
    for (const ApplicationRequest& application : requests) FUZZ_CHECK(application.Status.Information <= application.Out.size());
    currentReader = nullptr;
    IoDeleteDevice(device);
    ntos::DeleteDriver(driver);
    return 0;
}
