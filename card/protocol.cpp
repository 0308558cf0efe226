// Protocol selection: T=1 or T=0 from the protocols the application accepts and the card
// offers, negotiated with the card by a protocol type selection (PTS, ISO/IEC 7816-3 clause 9)
// that travels through the terminal. A card that echoes the request works at the requested
// speed from then on; one that answers otherwise stays at the speed in force. When the terminal
// cannot pass an optimal request on, the card is reset once and asked for the default speed.

#include <cstring>

#include "card/card.h"

namespace {

constexpr ULONG PTS_REQUEST_LENGTH = 4;
constexpr UCHAR PTS_PTSS = 0xFF;
constexpr UCHAR PTS_PTS1_FOLLOWS = 0x10;
constexpr ULONG PTS_MOST_ATTEMPTS = 2;  // the first, and one after the fallback reset

enum class PTS_OUTCOME {
    Agreed,     // the card echoed the request
    Answered,   // the card answered with something else
    Failed,     // the status says why
    Reset,      // the terminal refused the request; the card was reset for another attempt
};

VOID BuildPtsRequest(const PTS_DATA& pts, ULONG protocol, UCHAR request[PTS_REQUEST_LENGTH])
{
    request[0] = PTS_PTSS;
    request[1] = (UCHAR)(PTS_PTS1_FOLLOWS | (protocol == SCARD_PROTOCOL_T1 ? 1 : 0));
    request[2] = (UCHAR)(((pts.Fl & 0x0F) << 4) | (pts.Dl & 0x0F));
    request[3] = (UCHAR)(request[0] ^ request[1] ^ request[2]);
}

// One attempt: the request for `protocol` at PtsData's speed, and the card's 4-byte answer.
PTS_OUTCOME NegotiateOnce(PSMARTCARD_EXTENSION smartcardExtension, ULONG protocol, NTSTATUS* status)
{
    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    capabilities.Protocol.Selected = protocol;
    UCHAR request[PTS_REQUEST_LENGTH];
    BuildPtsRequest(capabilities.PtsData, protocol, request);

    *status = CardSendToCard(reader, request, sizeof(request));
    if (!NT_SUCCESS(*status)) {
        if (capabilities.PtsData.Type == PTS_TYPE_DEFAULT) {
            return PTS_OUTCOME::Failed;
        }
        // The optimal request did not get through: start over from a cold reset and ask for
        // the default speed.
        capabilities.PtsData.Type = PTS_TYPE_DEFAULT;
        smartcardExtension->MinorIoControlCode = SCARD_COLD_RESET;
        if (!NT_SUCCESS(CardPower(smartcardExtension))) {
            *status = STATUS_DEVICE_PROTOCOL_ERROR;
            return PTS_OUTCOME::Failed;
        }
        *status = STATUS_SUCCESS;
        return PTS_OUTCOME::Reset;
    }

    UCHAR answer[PTS_REQUEST_LENGTH] = {};
    ULONG length = sizeof(answer);
    *status = RdrReadCardData(reader, answer, &length);
    if (!NT_SUCCESS(*status)) {
        return PTS_OUTCOME::Failed;
    }
    if (length == sizeof(answer) && RtlEqualMemory(answer, request, sizeof(request))) {
        capabilities.Fl = capabilities.PtsData.Fl;
        capabilities.Dl = capabilities.PtsData.Dl;
        (void)RdrProgramTiming(smartcardExtension);
        return PTS_OUTCOME::Agreed;
    }
    // The card keeps the speed in force, but the terminal still needs the waiting times of the
    // protocol now selected: after the power-on it knows only the guard time.
    (void)RdrProgramTiming(smartcardExtension);
    return PTS_OUTCOME::Answered;
}

// The result value at the start of the reply buffer, and the bytes reported.
VOID StoreResult(PSMARTCARD_EXTENSION smartcardExtension, ULONG protocol, ULONG reported)
{
    auto& io = smartcardExtension->IoRequest;
    RtlCopyMemory(io.ReplyBuffer, &protocol, sizeof(protocol));
    if (io.Information != nullptr) {
        *io.Information = reported;
    }
}

}  // namespace

NTSTATUS NTAPI CardSetProtocol(PSMARTCARD_EXTENSION smartcardExtension)
{
    auto& io = smartcardExtension->IoRequest;
    if (io.ReplyBuffer == nullptr || io.ReplyBufferLength < sizeof(ULONG)) {
        // No room for the result: refused before anything is sent or changed.
        return STATUS_BUFFER_TOO_SMALL;
    }
    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    SCARD_READER_CAPABILITIES& readerCapabilities = smartcardExtension->ReaderCapabilities;
    const ULONG mask = smartcardExtension->MinorIoControlCode;

    BOOLEAN decided = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (readerCapabilities.CurrentState == SCARD_SPECIFIC && (capabilities.Protocol.Selected & mask) != 0) {
        decided = TRUE;  // the card already works with a protocol the application accepts
    }
    if ((mask & capabilities.Protocol.Supported) == 0 || (mask & readerCapabilities.SupportedProtocols) == 0) {
        decided = TRUE;
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    for (ULONG attempt = 0; !decided && attempt < PTS_MOST_ATTEMPTS; ++attempt) {
        const ULONG protocol = ((mask & SCARD_PROTOCOL_T1) && (capabilities.Protocol.Supported & SCARD_PROTOCOL_T1))
                                   ? SCARD_PROTOCOL_T1
                                   : SCARD_PROTOCOL_T0;
        const PTS_OUTCOME outcome = NegotiateOnce(smartcardExtension, protocol, &status);
        decided = outcome != PTS_OUTCOME::Reset;
        // Today nothing inside this request can find the card gone: the state changes only by
        // the card poll and the power paths, which both wait for DeviceControlMutex, held here,
        // and the library refuses the request for an absent card before it calls us. The check
        // stays so that a state that says absent never leads to a second reset of an empty slot.
        if (outcome != PTS_OUTCOME::Agreed && readerCapabilities.CurrentState <= SCARD_ABSENT) {
            status = STATUS_NO_MEDIA;
            decided = TRUE;
        }
    }
    if (!decided) {
        // The reset asks for the default speed, which has no fallback; a second reset cannot
        // come. Should it all the same, nothing was negotiated.
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (status == STATUS_TIMEOUT) {
        status = STATUS_IO_TIMEOUT;
    }

    if (!NT_SUCCESS(status)) {
        capabilities.Protocol.Selected = 0;
        StoreResult(smartcardExtension, 0, 0);
        return status;
    }
    smartcardExtension->ReaderExtension->ReadTimeout = CardProtocolReadTimeout(smartcardExtension);
    readerCapabilities.CurrentState = SCARD_SPECIFIC;
    StoreResult(smartcardExtension, capabilities.Protocol.Selected, sizeof(ULONG));
    return STATUS_SUCCESS;
}
