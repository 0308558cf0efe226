// What every exchange with the card shares: bytes for the card go to the terminal as card data
// and leave for the card on command 0x82, and the card's answers are awaited under the waiting
// time of the protocol in force.

#include "card/card.h"

namespace {

// The shortest wait for a T=0 card's bytes: a card with a short work waiting time still gets
// the time of a few USB round trips.
constexpr ULONG CARD_MINIMUM_T0_TIMEOUT = 250;

constexpr ULONG MICROSECONDS_PER_MILLISECOND = 1000;

}  // namespace

NTSTATUS CardSendToCard(PREADER_EXTENSION reader, const UCHAR* bytes, ULONG length)
{
    // Bytes that did not all reach the terminal are not sent on: command 0x82 would hand the card
    // what the terminal holds, a part of the bytes or none of them, and the card would take the
    // rest of the exchange for another command.
    const NTSTATUS written = RdrWriteCardData(reader, RDR_CHANNEL, bytes, length);
    if (!NT_SUCCESS(written)) {
        return written;
    }
    return RdrWriteRegister(reader, RDR_CMD_SEND_TO_CARD, 0, nullptr);
}

ULONG CardProtocolReadTimeout(PSMARTCARD_EXTENSION smartcardExtension)
{
    const SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    if (capabilities.Protocol.Selected == SCARD_PROTOCOL_T1) {
        return capabilities.T1.BWT / MICROSECONDS_PER_MILLISECOND;
    }
    const ULONG workWaiting = capabilities.T0.WT / MICROSECONDS_PER_MILLISECOND;
    return workWaiting < CARD_MINIMUM_T0_TIMEOUT ? CARD_MINIMUM_T0_TIMEOUT : workWaiting;
}
