// T=0: an application's command (APDU cases 1 to 4) as the transmission unit the reader sends,
// and the card's answer back to the application behind a SCARD_IO_REQUEST header. Also the raw
// protocol, which passes the bytes through unchanged.
#include "smclib_private.h"

namespace {

constexpr ULONG kHeaderLength = sizeof(SCARD_IO_REQUEST);
constexpr ULONG kT0HeaderLength = 5;

// Writes the answer behind a reply header for `protocol`.
NTSTATUS DeliverReply(PSMARTCARD_EXTENSION smartcardExtension, ULONG protocol, const UCHAR* data, ULONG length)
{
    auto& io = smartcardExtension->IoRequest;
    if (io.ReplyBuffer == nullptr || io.ReplyBufferLength < kHeaderLength ||
        io.ReplyBufferLength - kHeaderLength < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SmclibStoreUlong(io.ReplyBuffer, protocol);
    SmclibStoreUlong(io.ReplyBuffer + 4, kHeaderLength);
    memmove(io.ReplyBuffer + kHeaderLength, data, length);
    if (io.Information != nullptr) *io.Information = kHeaderLength + length;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SmclibTransmitCommand(PSMARTCARD_EXTENSION smartcardExtension, ULONG protocol, PUCHAR* command,
                               PULONG commandLength)
{
    auto& io = smartcardExtension->IoRequest;
    SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension);
    PIRP currentIrp = smartcardExtension->OsData != nullptr ? smartcardExtension->OsData->CurrentIrp : nullptr;
    if (library != nullptr && library->TransmitIrp != nullptr && library->TransmitIrp == currentIrp) {
        *command = io.RequestBuffer + library->TransmitOffset;
        *commandLength = library->TransmitLength;
        return STATUS_SUCCESS;
    }
    // Not a standard transmit request (a driver's own use of the engine): judge the header here.
    if (io.RequestBuffer == nullptr || io.RequestBufferLength < kHeaderLength) return STATUS_INVALID_PARAMETER;
    const ULONG headerProtocol = SmclibLoadUlong(io.RequestBuffer);
    const ULONG pciLength = SmclibLoadUlong(io.RequestBuffer + 4);
    if (pciLength < kHeaderLength || pciLength > io.RequestBufferLength) return STATUS_INVALID_PARAMETER;
    if (headerProtocol != protocol) return STATUS_INVALID_DEVICE_REQUEST;
    *command = io.RequestBuffer + pciLength;
    *commandLength = io.RequestBufferLength - pciLength;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI SmartcardT0Request(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    PUCHAR command;
    ULONG length;
    NTSTATUS status = SmclibTransmitCommand(smartcardExtension, SCARD_PROTOCOL_T0, &command, &length);
    if (!NT_SUCCESS(status)) return status;

    // ISO/IEC 7816-4 short APDUs. Case 1: CLA INS P1 P2. Case 2: + Le. Case 3: + Lc + data.
    // Case 4: + Lc + data + Le. Extended lengths (a zero byte where Lc or Le stands, followed by
    // two length bytes) are not carried by T=0 here.
    ULONG lc = 0, le = 0;
    BOOLEAN receiving;
    if (length < 4) return STATUS_INVALID_PARAMETER;
    if (length == 4) {
        receiving = TRUE;  // P3 0: the card answers with its status only
    } else if (length == 5) {
        receiving = TRUE;
        le = command[4] == 0 ? 256 : command[4];
    } else {
        lc = command[4];
        if (lc == 0) return STATUS_NOT_SUPPORTED;  // extended length
        if (length == 5 + lc) {
            receiving = FALSE;
        } else if (length == 6 + lc) {
            receiving = FALSE;
            le = command[5 + lc] == 0 ? 256 : command[5 + lc];
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }

    const ULONG unitLength = kT0HeaderLength + lc;
    PUCHAR unit = SmclibRequestSpace(smartcardExtension, unitLength);
    if (unit == nullptr) return STATUS_BUFFER_TOO_SMALL;
    memcpy(unit, command, 4);
    unit[4] = static_cast<UCHAR>(receiving ? (le == 256 ? 0 : le) : lc);
    if (!receiving) memcpy(unit + kT0HeaderLength, command + 5, lc);
    smartcardExtension->SmartcardRequest.BufferLength += unitLength;

    smartcardExtension->T0.Lc = lc;
    smartcardExtension->T0.Le = le;
    if (SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension)) {
        library->T0Receiving = receiving;
        library->T0Expected = receiving ? (length == 4 ? 0 : le) : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    const SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    if (reply.Buffer == nullptr || reply.BufferLength > reply.BufferSize) return STATUS_DEVICE_PROTOCOL_ERROR;
    // Data (if any) then SW1 SW2; a sending command gets no data, a receiving one no more than
    // it asked for (256 when Le was 0; a case 1 command asks for none, but a card may still
    // answer it with data when P3 0 reads as 256).
    if (reply.BufferLength < 2) return STATUS_DEVICE_PROTOCOL_ERROR;
    ULONG expected = 256;
    if (SMCLIB_PRIVATE* library = SmclibPrivate(smartcardExtension)) {
        expected = library->T0Receiving ? (library->T0Expected == 0 ? 256 : library->T0Expected) : 0;
    }
    if (reply.BufferLength - 2 > expected) return STATUS_DEVICE_PROTOCOL_ERROR;
    return DeliverReply(smartcardExtension, SCARD_PROTOCOL_T0, reply.Buffer, reply.BufferLength);
}

NTSTATUS NTAPI SmartcardRawRequest(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    PUCHAR command;
    ULONG length;
    NTSTATUS status = SmclibTransmitCommand(smartcardExtension, SCARD_PROTOCOL_RAW, &command, &length);
    if (!NT_SUCCESS(status)) return status;
    PUCHAR out = SmclibRequestSpace(smartcardExtension, length);
    if (out == nullptr) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, command, length);
    smartcardExtension->SmartcardRequest.BufferLength += length;
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    const SMARTCARD_REPLY& reply = smartcardExtension->SmartcardReply;
    if (reply.Buffer == nullptr || reply.BufferLength > reply.BufferSize) return STATUS_DEVICE_PROTOCOL_ERROR;
    return DeliverReply(smartcardExtension, SCARD_PROTOCOL_RAW, reply.Buffer, reply.BufferLength);
}
