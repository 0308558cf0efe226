// The card state a request fuzz target starts from, chosen by one input byte: absent, or a
// card that offers T=0 and T=1 (TA1 13: it can be negotiated, two historical bytes; the last
// byte becomes the check byte) whose parameters the library has, negotiable or in the specific
// mode, with any selected protocol and one of the target's read time-outs.
#pragma once

#include <cstring>

#include "fuzz_input.h"
#include "reader/reader.h"
#include "smclib.h"

namespace tallix_fuzz {

constexpr ULONG kPreparedProtocols[] = {SCARD_PROTOCOL_UNDEFINED, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                                        SCARD_PROTOCOL_RAW};
constexpr UCHAR kDualAtr[] = {0x3B, 0xD2, 0x13, 0x00, 0x80, 0x31, 0xFE, 0x45, 0x00, 0x00, 0x00};

inline void PrepareCard(FuzzInput& input, SMARTCARD_EXTENSION* smartcard, const ULONG (&readTimeouts)[8])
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
    card.Protocol.Selected = kPreparedProtocols[state & 3];
    smartcard->ReaderExtension->ReadTimeout = readTimeouts[(state >> 4) & 7];
}

}  // namespace tallix_fuzz
