// Card power and answer-to-reset: a power-down, or a cold or warm reset whose answer-to-reset
// goes to the requester and to the library, which parses it; the terminal's card timing and the
// receive deadline then follow the new card.

#include <cstring>

#include "card/card.h"

namespace {

// Command 0x83's two data bytes: the first is 2 on the first attempt and 1 on the retry, the
// second always 0x20 (their meaning is the terminal's).
constexpr UCHAR POWER_ON_FIRST_ATTEMPT = 2;
constexpr UCHAR POWER_ON_RETRY = 1;
constexpr UCHAR POWER_ON_SECOND_BYTE = 0x20;

// TS and T0 at least: anything shorter is no answer-to-reset.
constexpr ULONG SHORTEST_ATR = 2;

// The library's times are in microseconds, the reader's clock in kHz (cycles per millisecond).
constexpr ULONGLONG MICROSECONDS_PER_MILLISECOND = 1000;

VOID ClearAnswerToReset(SCARD_CARD_CAPABILITIES* capabilities)
{
    RtlZeroMemory(capabilities->ATR.Buffer, sizeof(capabilities->ATR.Buffer));
    capabilities->ATR.Length = 0;
    capabilities->Protocol.Selected = 0;
}

// Hands the answer-to-reset to the requester when the reply buffer can take all of it; a
// smaller buffer gets nothing, which does not fail the request.
VOID ReplyAnswerToReset(PSMARTCARD_EXTENSION smartcardExtension, const UCHAR* atr, ULONG atrLength)
{
    auto& io = smartcardExtension->IoRequest;
    if (io.ReplyBuffer == nullptr || atrLength > io.ReplyBufferLength) {
        return;
    }
    RtlCopyMemory(io.ReplyBuffer, atr, atrLength);
    if (io.Information != nullptr) {
        *io.Information = atrLength;
    }
}

// A reset starts the card over at the answer-to-reset's rate and its initial waiting time,
// whatever an earlier session negotiated. Without a protocol selected the timing program sets
// the guard time only, so the waiting registers would keep the last session's values: a
// character waiting time made for a faster rate cuts the answer to the PTS request short, and
// the card could never be negotiated again. Both get the card's work waiting time (WI x 960 x
// Fi cycles), the wait the library computed and the receive waits by.
VOID ProgramInitialWaitingTime(PSMARTCARD_EXTENSION smartcardExtension)
{
    const SCARD_READER_CAPABILITIES& readerCapabilities = smartcardExtension->ReaderCapabilities;
    const ULONG clockKhz =
        readerCapabilities.CLKFrequency.Default != 0 ? readerCapabilities.CLKFrequency.Default : readerCapabilities.CLKFrequency.Max;
    if (clockKhz == 0) {
        return;  // nothing to count the cycles by
    }
    // The library rounded its microseconds up, so the cycles rounded down are not fewer than
    // the card's own.
    const ULONGLONG cycles =
        (ULONGLONG)smartcardExtension->CardCapabilities.T0.WT * clockKhz / MICROSECONDS_PER_MILLISECOND;
    const ULONG waitingTime = cycles > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)cycles;
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    (void)RdrSetBlockWaitingTime(reader, waitingTime);
    (void)RdrSetWaitingTime(reader, waitingTime);
}

}  // namespace

NTSTATUS CardPowerOff(PREADER_EXTENSION reader)
{
    return RdrCommand(reader, RDR_CMD_CARD_POWER_OFF, 0, nullptr, nullptr, nullptr);
}

NTSTATUS CardPowerOn(PREADER_EXTENSION reader, BOOLEAN warm, UCHAR* atr, ULONG* atrLength)
{
    if (reader == nullptr || atr == nullptr || atrLength == nullptr || *atrLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG capacity = *atrLength;
    UCHAR command[2] = {POWER_ON_FIRST_ATTEMPT, POWER_ON_SECOND_BYTE};
    if (!warm) {
        (void)CardPowerOff(reader);  // a cold reset starts from an unpowered card
    }
    NTSTATUS status = RdrCommand(reader, RDR_CMD_CARD_POWER_ON, sizeof(command), command, atr, atrLength);
    if (status == STATUS_IO_TIMEOUT) {
        command[0] = POWER_ON_RETRY;
        *atrLength = capacity;
        status = RdrCommand(reader, RDR_CMD_CARD_POWER_ON, sizeof(command), command, atr, atrLength);
        if (status == STATUS_IO_TIMEOUT) {
            status = STATUS_UNRECOGNIZED_MEDIA;  // twice no answer: no card this reader can use
        }
    }
    if (NT_SUCCESS(status) && *atrLength < SHORTEST_ATR) {
        // Nothing the library could parse: a card that answers so is no card to work with, and
        // it is left unpowered as after any other failed reset.
        status = STATUS_UNRECOGNIZED_MEDIA;
    }
    if (!NT_SUCCESS(status)) {
        (void)CardPowerOff(reader);
    }
    // Set last, so that it holds after every attempt, the power-off included.
    reader->ReadTimeout = RDR_TIMEOUT_RESPONSE;
    return status;
}

NTSTATUS NTAPI CardPower(PSMARTCARD_EXTENSION smartcardExtension)
{
    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    ClearAnswerToReset(&capabilities);

    BOOLEAN warm = FALSE;
    switch (smartcardExtension->MinorIoControlCode) {
    case SCARD_POWER_DOWN: {
        const NTSTATUS status = CardPowerOff(reader);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        smartcardExtension->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        return STATUS_SUCCESS;
    }
    case SCARD_COLD_RESET:
        break;
    case SCARD_WARM_RESET:
        // Only a card that is powered can be reset warm; any other is reset cold.
        warm = smartcardExtension->ReaderCapabilities.CurrentState > SCARD_SWALLOWED;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;  // no such action: nothing is sent
    }

    UCHAR atr[MAX_ATR_BUFFER];
    static_assert(sizeof(atr) <= sizeof(capabilities.ATR.Buffer), "every answer received fits the stored one");
    ULONG atrLength = sizeof(atr);
    NTSTATUS status = CardPowerOn(reader, warm, atr, &atrLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReplyAnswerToReset(smartcardExtension, atr, atrLength);
    RtlCopyMemory(capabilities.ATR.Buffer, atr, atrLength);
    capabilities.ATR.Length = (UCHAR)atrLength;
    status = SmartcardUpdateCardCapabilities(smartcardExtension);
    // On a refusal the answer stays stored for a look at what the card sent.
    if (!NT_SUCCESS(status)) {
        // A failed request reports no bytes: the I/O manager copies none of them back.
        if (smartcardExtension->IoRequest.Information != nullptr) {
            *smartcardExtension->IoRequest.Information = 0;
        }
        return status;
    }
    (void)RdrProgramTiming(smartcardExtension);  // without a protocol yet, only the guard time
    if (capabilities.Protocol.Selected == 0) {
        ProgramInitialWaitingTime(smartcardExtension);
    }
    reader->ReadTimeout = CardProtocolReadTimeout(smartcardExtension);
    return STATUS_SUCCESS;
}
