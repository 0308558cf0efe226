// Card timing registers: the terminal times the card interface from the elementary time unit,
// the guard time, the character (or work) waiting time and the T=1 block waiting time, all in
// card clock cycles. They are computed from the card's parameters that the smart card library
// parsed out of the answer-to-reset and written most significant byte first.

#include "reader/reader.h"

namespace {

constexpr ULONG kMaxEtu = 4094;        // 12 bits, with the top value kept by the terminal
constexpr ULONG kMaxGuardTime = 510;   // 9 bits, with the top value kept by the terminal
constexpr ULONG kGuardTimeBase = 14;   // the register value for a card without extra guard time
constexpr ULONG kGuardTimeUnset = 13;  // written while no protocol is selected
constexpr ULONG kDefaultF = 372;       // clock cycles per ETU before any rate negotiation

// Waiting times grow with exponents from the card; a product too large for the register would
// wrap to a short, wrong deadline, so it stops at the longest one the register can hold.
ULONG SaturatingMultiply(ULONG a, ULONG b)
{
    const ULONGLONG product = (ULONGLONG)a * b;
    return product > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)product;
}

ULONG SaturatingAdd(ULONG a, ULONG b)
{
    const ULONGLONG sum = (ULONGLONG)a + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)sum;
}

ULONG PowerOfTwo(ULONG exponent)
{
    return exponent < 32 ? (1u << exponent) : 0xFFFFFFFFu;
}

NTSTATUS WriteLong(PREADER_EXTENSION reader, UCHAR registerNumber, ULONG value)
{
    const UCHAR bytes[4] = {(UCHAR)(value >> 24), (UCHAR)(value >> 16), (UCHAR)(value >> 8), (UCHAR)value};
    return RdrWriteRegister(reader, registerNumber, sizeof(bytes), bytes);
}

// F in clock cycles: the clock rate conversion factor of the card's Fl, 0 without the table.
ULONG ClockRateFactor(const SCARD_CARD_CAPABILITIES& caps)
{
    return caps.ClockRateConversion == nullptr ? 0 : caps.ClockRateConversion[caps.Fl & 0x0F].F;
}

// ETU in clock cycles = F / D, with D = numerator / divisor; the division comes first.
ULONG EtuInClockCycles(const SCARD_CARD_CAPABILITIES& caps)
{
    if (caps.ClockRateConversion == nullptr || caps.BitRateAdjustment == nullptr) {
        return 0;  // no tables: nothing known about the card's rate
    }
    const ULONG f = caps.ClockRateConversion[caps.Fl & 0x0F].F;
    const BIT_RATE_ADJUSTMENT& d = caps.BitRateAdjustment[caps.Dl & 0x0F];
    if (d.DNumerator == 0) {
        return 0;
    }
    return SaturatingMultiply(f / d.DNumerator, d.DDivisor);
}

}  // namespace

NTSTATUS RdrSetEtu(PREADER_EXTENSION reader, ULONG value)
{
    if (value > kMaxEtu) {
        return STATUS_DATA_ERROR;
    }
    const UCHAR bytes[2] = {(UCHAR)(value >> 8), (UCHAR)value};
    return RdrWriteRegister(reader, RDR_REGISTER_ETU, sizeof(bytes), bytes);
}

NTSTATUS RdrSetGuardTime(PREADER_EXTENSION reader, ULONG value)
{
    if (value > kMaxGuardTime) {
        return STATUS_DATA_ERROR;
    }
    // Bits 7 to 1 of the first byte are the terminal's own settings; keep them.
    UCHAR current[2] = {0, 0};
    NTSTATUS status = RdrReadRegister(reader, RDR_REGISTER_GUARD_TIME, sizeof(current), current);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const UCHAR bytes[2] = {(UCHAR)((current[0] & 0xFE) | (value >> 8)), (UCHAR)value};
    return RdrWriteRegister(reader, RDR_REGISTER_GUARD_TIME, sizeof(bytes), bytes);
}

NTSTATUS RdrSetWaitingTime(PREADER_EXTENSION reader, ULONG value)
{
    return WriteLong(reader, RDR_REGISTER_WAITING_TIME, value);
}

NTSTATUS RdrSetBlockWaitingTime(PREADER_EXTENSION reader, ULONG value)
{
    return WriteLong(reader, RDR_REGISTER_BLOCK_WAITING_TIME, value);
}

NTSTATUS RdrProgramTiming(PSMARTCARD_EXTENSION smartcardExtension)
{
    PREADER_EXTENSION reader = smartcardExtension->ReaderExtension;
    const SCARD_CARD_CAPABILITIES& caps = smartcardExtension->CardCapabilities;

    const ULONG etu = EtuInClockCycles(caps);
    const ULONG guard = (caps.N == 255 ? 0u : (ULONG)caps.N) + kGuardTimeBase;
    ULONG waitingTime = 0;

    switch (caps.Protocol.Selected) {
    case SCARD_PROTOCOL_T0:
        // The work waiting time is WI x 960 x F clock cycles: F, not the negotiated ETU (F / D),
        // or at any D above 1 the terminal would give up on a card still within its time.
        waitingTime = SaturatingMultiply(SaturatingMultiply(caps.T0.WI, 960), ClockRateFactor(caps));
        break;
    case SCARD_PROTOCOL_T1: {
        // The card's block waiting time is 11 ETUs plus 2^BWI x 960 clock cycles counted at the
        // default F of 372, whatever rate was negotiated: counting those in the negotiated ETU
        // would cut off, at any rate above the default, a card that answers in time.
        const ULONG blockWaitingTime =
            etu == 0 ? 0u
                     : SaturatingAdd(SaturatingMultiply(SaturatingMultiply(PowerOfTwo(caps.T1.BWI), 960), kDefaultF),
                                     SaturatingMultiply(11, etu));
        NTSTATUS status = RdrSetBlockWaitingTime(reader, blockWaitingTime);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        waitingTime = SaturatingMultiply(SaturatingAdd(PowerOfTwo(caps.T1.CWI), 11), etu);
        break;
    }
    default:
        // No protocol yet (right after the answer-to-reset): only a safe guard time.
        (void)RdrSetGuardTime(reader, kGuardTimeUnset);
        return STATUS_UNSUCCESSFUL;
    }

    if (etu == 0) {
        return STATUS_SUCCESS;  // the card's rate is unknown: leave the terminal's timing as it is
    }
    NTSTATUS status = RdrSetEtu(reader, etu);
    if (NT_SUCCESS(status)) {
        status = RdrSetGuardTime(reader, guard);
    }
    if (NT_SUCCESS(status)) {
        status = RdrSetWaitingTime(reader, waitingTime);
    }
    return status;
}
