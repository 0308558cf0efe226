// The answer-to-reset of ISO/IEC 7816-3: parsing, the parameters it sets, the protocol type
// selection to propose and the waiting times that follow from them.
#include "smclib_private.h"

namespace {

// Clock used when a reader states none (kHz): the usual 3.5712 MHz of ISO/IEC 7816-3 readers.
constexpr ULONG kFallbackClockKhz = 3571;

// A reader's listed rates are nominal (115200 stands for 372/12 at 3.58 MHz, which gives
// 115484), and an elementary time unit counted in whole clock cycles may miss F/D by a part of
// a cycle: both are allowed this fraction (1/50 = 2 %), well within what a card's receiver
// takes.
constexpr ULONG kRateToleranceDivisor = 50;

// Values that the answer-to-reset gives, before they are committed to the card capabilities.
struct ParsedAtr {
    UCHAR Bytes[MAX_ATR_BUFFER];  // the ATR in direct convention
    ULONG Length;
    BOOLEAN Inverse;
    BOOLEAN HasTa1;
    UCHAR Ta1;
    UCHAR Ii;
    UCHAR P;
    UCHAR N;
    BOOLEAN Specific;       // TA2 present
    UCHAR SpecificProtocol; // T of TA2
    BOOLEAN ImplicitParameters;  // TA2 bit 5: use the default Fi/Di, not those of TA1
    UCHAR Wi;
    UCHAR Ifsc;
    UCHAR Cwi;
    UCHAR Bwi;
    UCHAR Edc;
    ULONG Supported;
    ULONG FirstProtocol;    // the protocol a card in negotiable mode uses without a PTS
    UCHAR Historical[15];
    UCHAR HistoricalLength;
};

UCHAR ReverseBits(UCHAR value)
{
    UCHAR reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        reversed = static_cast<UCHAR>((reversed << 1) | (value & 1));
        value = static_cast<UCHAR>(value >> 1);
    }
    return reversed;
}

ULONG ProtocolBit(UCHAR t)
{
    if (t == 0) return SCARD_PROTOCOL_T0;
    if (t == 1) return SCARD_PROTOCOL_T1;
    return 0;
}

// Reads the ATR structure without reading past `length`. Values outside their defined ranges
// (RFU codes) are replaced by the defaults; only structural faults refuse the ATR.
NTSTATUS ParseAtr(const UCHAR* source, ULONG length, ParsedAtr* atr)
{
    *atr = ParsedAtr{};
    atr->Wi = SCARD_T0_WI_DEFAULT;
    atr->Ifsc = SCARD_T1_IFSC_DEFAULT;
    atr->Cwi = SCARD_T1_CWI_DEFAULT;
    atr->Bwi = SCARD_T1_BWI_DEFAULT;
    atr->Edc = SCARD_T1_EDC_LRC;

    // TS and T0 at least; ISO/IEC 7816-3 allows no more than 32 bytes after TS.
    if (length < 2 || length > SCARD_ATR_LENGTH) return STATUS_UNRECOGNIZED_MEDIA;
    memcpy(atr->Bytes, source, length);
    atr->Length = length;

    switch (atr->Bytes[0]) {
    case 0x3B:
        break;
    case 0x3F:
        atr->Inverse = TRUE;
        break;
    case 0x03:
        // Inverse convention as sampled in direct convention: the reader passed the bytes on
        // undecoded, so decode them all (TS becomes 3F).
        atr->Inverse = TRUE;
        for (ULONG index = 0; index < length; ++index) atr->Bytes[index] = static_cast<UCHAR>(~ReverseBits(atr->Bytes[index]));
        break;
    default:
        return STATUS_UNRECOGNIZED_MEDIA;
    }

    const UCHAR* bytes = atr->Bytes;
    ULONG position = 1;
    const UCHAR t0 = bytes[position++];
    UCHAR indicator = static_cast<UCHAR>(t0 >> 4);
    const UCHAR historicalCount = static_cast<UCHAR>(t0 & 0x0F);

    BOOLEAN checkRequired = FALSE;
    BOOLEAN anyProtocol = FALSE;
    BOOLEAN t1Ta = FALSE, t1Tb = FALSE, t1Tc = FALSE;  // first T=1 specific bytes already seen
    UCHAR groupProtocol = 0;  // T of the TD that opened the current group (group 1: global)
    for (ULONG group = 1;; ++group) {
        BOOLEAN has[4];
        UCHAR value[4] = {};
        for (int which = 0; which < 4; ++which) {
            has[which] = (indicator >> which) & 1;
            if (!has[which]) continue;
            if (position >= length) return STATUS_UNRECOGNIZED_MEDIA;  // truncated
            value[which] = bytes[position++];
        }
        const BOOLEAN& hasTa = has[0];
        const BOOLEAN& hasTb = has[1];
        const BOOLEAN& hasTc = has[2];
        const BOOLEAN& hasTd = has[3];
        if (group == 1) {
            if (hasTa) {
                atr->HasTa1 = TRUE;
                atr->Ta1 = value[0];
            }
            if (hasTb) {
                atr->Ii = static_cast<UCHAR>((value[1] >> 5) & 0x03);
                atr->P = static_cast<UCHAR>(value[1] & 0x1F);
            }
            if (hasTc) atr->N = value[2];
        } else if (group == 2) {
            if (hasTa) {
                atr->Specific = TRUE;
                atr->SpecificProtocol = static_cast<UCHAR>(value[0] & 0x0F);
                atr->ImplicitParameters = (value[0] & 0x10) != 0;
            }
            if (hasTc) atr->Wi = value[2] != 0 ? value[2] : static_cast<UCHAR>(SCARD_T0_WI_DEFAULT);
        } else if (groupProtocol == 1) {
            // The first TA, TB and TC for T=1 hold IFSC, CWI/BWI and the error detection code.
            if (hasTa && !t1Ta) {
                t1Ta = TRUE;
                if (value[0] >= 1 && value[0] <= SCARD_T1_MAXIMUM_IFS) atr->Ifsc = value[0];
            }
            if (hasTb && !t1Tb) {
                t1Tb = TRUE;
                atr->Cwi = static_cast<UCHAR>(value[1] & 0x0F);
                atr->Bwi = static_cast<UCHAR>(value[1] >> 4);
                if (atr->Bwi > 9) atr->Bwi = 9;  // 10 to 15 are RFU
            }
            if (hasTc && !t1Tc) {
                t1Tc = TRUE;
                atr->Edc = static_cast<UCHAR>(value[2] & 0x01);
            }
        }
        if (!hasTd) break;
        const UCHAR t = static_cast<UCHAR>(value[3] & 0x0F);
        if (t != 0) checkRequired = TRUE;
        if (!anyProtocol && t != 15) {
            atr->FirstProtocol = ProtocolBit(t);
            anyProtocol = TRUE;
        }
        atr->Supported |= ProtocolBit(t);
        groupProtocol = t;
        indicator = static_cast<UCHAR>(value[3] >> 4);
    }
    if (!anyProtocol) {
        // No protocol named: T=0 only.
        atr->Supported |= SCARD_PROTOCOL_T0;
        atr->FirstProtocol = SCARD_PROTOCOL_T0;
    }

    if (position + historicalCount > length) return STATUS_UNRECOGNIZED_MEDIA;
    memcpy(atr->Historical, bytes + position, historicalCount);
    atr->HistoricalLength = historicalCount;
    position += historicalCount;

    // TCK: required unless only T=0 is indicated. A T=0-only card that sends one anyway is
    // accepted when the byte checks.
    const BOOLEAN checkPresent = checkRequired || position + 1 == length;
    if (checkPresent) {
        if (position >= length) return STATUS_UNRECOGNIZED_MEDIA;
        ++position;
        if (SmclibLrc(bytes + 1, position - 1) != 0) return STATUS_UNRECOGNIZED_MEDIA;
    }
    if (position != length) return STATUS_UNRECOGNIZED_MEDIA;  // bytes beyond the ATR
    return STATUS_SUCCESS;
}

// The clock the reader runs the card at (kHz).
ULONG ReaderClock(PSMARTCARD_EXTENSION smartcardExtension)
{
    const auto& clock = smartcardExtension->ReaderCapabilities.CLKFrequency;
    if (clock.Default != 0) return clock.Default;
    if (clock.Max != 0) return clock.Max;
    return kFallbackClockKhz;
}

// The fastest rate the reader runs a card at: the highest rate it lists (within the tolerance,
// the list being nominal), else its maximum data rate; 0 when it states neither (no bound).
ULONG HighestRate(PSMARTCARD_EXTENSION smartcardExtension)
{
    const auto& capabilities = smartcardExtension->ReaderCapabilities;
    if (capabilities.DataRatesSupported.List != nullptr && capabilities.DataRatesSupported.Entries != 0) {
        ULONG highest = 0;
        for (UCHAR index = 0; index < capabilities.DataRatesSupported.Entries; ++index) {
            const ULONG listed = capabilities.DataRatesSupported.List[index];
            if (listed > highest) highest = listed;
        }
        return highest + highest / kRateToleranceDivisor;
    }
    return capabilities.DataRate.Max != 0 ? capabilities.DataRate.Max : capabilities.DataRate.Default;
}

ULONG DataRate(ULONG clockKhz, UCHAR fl, UCHAR dl)
{
    const ULONG f = SmclibF(fl);
    const ULONG d = SmclibD(dl);
    if (f == 0) return 0;
    return static_cast<ULONG>(static_cast<ULONGLONG>(clockKhz) * 1000 * d / f);
}

// Whether the reader can run the card at Fl/Dl. The card takes the reader's highest clock; the
// reader times the card in cycles of that clock, an elementary time unit being F/D cycles, which
// it counts whole: a rate is exact when F/D is a whole number of cycles, or short of one by no
// more than the tolerance. Any such rate up to the reader's highest is one it can run, whether
// or not its list names it: the listed rates are that clock's round figures, not the only rates
// it can time.
BOOLEAN ParametersAllowed(PSMARTCARD_EXTENSION smartcardExtension, UCHAR fl, UCHAR dl)
{
    const CLOCK_RATE_CONVERSION& conversion = SmartcardClockRateConversion[fl & 0x0F];
    const ULONG d = SmclibD(dl);
    if (conversion.F == 0 || d == 0) return FALSE;
    const auto& clock = smartcardExtension->ReaderCapabilities.CLKFrequency;
    const ULONG highestClock = clock.Max != 0 ? clock.Max : ReaderClock(smartcardExtension);
    if (static_cast<ULONGLONG>(highestClock) * 1000 > conversion.fs) return FALSE;
    const ULONG wholeCycles = conversion.F / d;
    if (wholeCycles == 0) return FALSE;
    const ULONG shortfall = conversion.F - wholeCycles * d;  // F/D - whole, times D
    if (static_cast<ULONGLONG>(shortfall) * kRateToleranceDivisor > conversion.F) return FALSE;
    const ULONG highest = HighestRate(smartcardExtension);
    return highest == 0 || DataRate(ReaderClock(smartcardExtension), fl, dl) <= highest;
}

// Dl indices by D, largest first (D 64, 32, 20, 16, 12, 8, 4, 2, 1).
constexpr UCHAR kDlByDescendingD[] = {7, 6, 9, 5, 8, 4, 3, 2, 1};

// The Fl/Dl to propose: the fastest the reader allows that asks no more of the card than its
// Fi/Di offer, first with the card's own F, then with the default F of 372, each with a D up to
// the card's and never at a rate above the card's own Fi/Di (the default F at the card's D would
// be faster than that, and a card need not take it). A pair no faster than the default is not
// worth a negotiation (an Fi above 372 at a small Di is slower than it): then the default pair,
// at which the answer-to-reset came.
VOID ChooseOptimal(PSMARTCARD_EXTENSION smartcardExtension, UCHAR cardFi, UCHAR cardDi, PUCHAR fl, PUCHAR dl)
{
    const ULONG cardD = SmclibD(cardDi) != 0 ? SmclibD(cardDi) : 1;
    const ULONG cardF = SmclibF(cardFi) != 0 ? SmclibF(cardFi) : 372;
    const UCHAR candidatesF[2] = {cardFi, 1};
    for (UCHAR candidateF : candidatesF) {
        const ULONG f = SmclibF(candidateF);
        if (f == 0) continue;
        // By descending D the first pair allowed is the fastest with this F.
        for (UCHAR candidateD : kDlByDescendingD) {
            const ULONG d = SmclibD(candidateD);
            if (d > cardD) continue;
            if (static_cast<ULONGLONG>(d) * cardF > static_cast<ULONGLONG>(cardD) * f) continue;  // above the card's rate
            if (static_cast<ULONGLONG>(d) * 372 <= f) break;  // no faster than the default
            if (ParametersAllowed(smartcardExtension, candidateF, candidateD)) {
                *fl = candidateF;
                *dl = candidateD;
                return;
            }
        }
    }
    *fl = 1;
    *dl = 1;
}

// A time in microseconds held to what a ULONG can say.
ULONG Saturated(ULONGLONG value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(value); }

ULONG CeilDivide(ULONGLONG numerator, ULONGLONG denominator)
{
    if (denominator == 0) return 0;
    return Saturated((numerator + denominator - 1) / denominator);
}

// Fi of the card: TA1's high half when TA1 is present, else the default index 1 (F 372).
UCHAR CardFi(PSMARTCARD_EXTENSION smartcardExtension)
{
    const auto& atr = smartcardExtension->CardCapabilities.ATR;
    if (atr.Length >= 3 && atr.Length <= MAX_ATR_BUFFER && (atr.Buffer[1] & 0x10) != 0) {
        const UCHAR fi = static_cast<UCHAR>(atr.Buffer[2] >> 4);
        if (SmclibF(fi) != 0) return fi;
    }
    return 1;
}

}  // namespace

VOID SmclibComputeTimes(PSMARTCARD_EXTENSION smartcardExtension)
{
    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    const ULONGLONG clock = ReaderClock(smartcardExtension);  // kHz: cycles per millisecond
    ULONG f = SmclibF(capabilities.Fl);
    ULONG d = SmclibD(capabilities.Dl);
    if (f == 0 || d == 0) {
        f = 372;
        d = 1;
    }
    // 1 etu = F / (D f); in microseconds with f in kHz: F * 1000 / (D * f).
    const ULONGLONG etuNumerator = static_cast<ULONGLONG>(f) * 1000;
    const ULONGLONG etuDenominator = static_cast<ULONGLONG>(d) * clock;
    capabilities.etu = CeilDivide(etuNumerator, etuDenominator);

    const BOOLEAN t1 = capabilities.Protocol.Selected == SCARD_PROTOCOL_T1;
    const ULONG extraGuard = capabilities.N == 255 ? 0 : capabilities.N;
    const ULONG baseGuard = (capabilities.N == 255 && t1) ? 11 : 12;
    capabilities.GT = CeilDivide((baseGuard + extraGuard) * etuNumerator, etuDenominator);

    // T=0: WT = WI x 960 x Fi / f, Fi being the card's (not the negotiated) F.
    const ULONGLONG fi = SmclibF(CardFi(smartcardExtension));
    capabilities.T0.WT = CeilDivide(static_cast<ULONGLONG>(capabilities.T0.WI) * 960 * fi * 1000, clock);

    // T=1: CWT = (11 + 2^CWI) etu; BWT = 11 etu + 2^BWI x 960 x 372 / f; BGT = 22 etu.
    capabilities.T1.CWT = CeilDivide((11ull + (1ull << capabilities.T1.CWI)) * etuNumerator, etuDenominator);
    // The sum is taken in 64 bits: each part alone may already stand at the 32-bit ceiling.
    capabilities.T1.BWT = Saturated(static_cast<ULONGLONG>(CeilDivide(11 * etuNumerator, etuDenominator)) +
                                    CeilDivide((1ull << capabilities.T1.BWI) * 960 * 372 * 1000, clock));
    capabilities.T1.BGT = CeilDivide(22 * etuNumerator, etuDenominator);
}

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION smartcardExtension)
{
    if (smartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    SCARD_CARD_CAPABILITIES& capabilities = smartcardExtension->CardCapabilities;
    if (capabilities.ATR.Length > MAX_ATR_BUFFER) return STATUS_UNRECOGNIZED_MEDIA;

    ParsedAtr atr;
    NTSTATUS status = ParseAtr(capabilities.ATR.Buffer, capabilities.ATR.Length, &atr);
    if (!NT_SUCCESS(status)) return status;

    UCHAR cardFi = 1, cardDi = 1;
    if (atr.HasTa1) {
        cardFi = static_cast<UCHAR>(atr.Ta1 >> 4);
        cardDi = static_cast<UCHAR>(atr.Ta1 & 0x0F);
        // A card that states RFU values offers nothing beyond the defaults.
        if (SmclibF(cardFi) == 0 || SmclibD(cardDi) == 0) {
            cardFi = 1;
            cardDi = 1;
        }
    }

    ULONG selected = 0;
    UCHAR flInForce = 1, dlInForce = 1;
    if (atr.Specific) {
        // Specific mode: the card works at once with the protocol of TA2, with TA1's Fi/Di unless
        // TA2 says the implicit values apply.
        selected = ProtocolBit(atr.SpecificProtocol);
        if (!atr.ImplicitParameters) {
            flInForce = cardFi;
            dlInForce = cardDi;
        }
        if (selected == 0 || (selected & smartcardExtension->ReaderCapabilities.SupportedProtocols) == 0 ||
            !ParametersAllowed(smartcardExtension, flInForce, dlInForce)) {
            return STATUS_NOT_SUPPORTED;
        }
        atr.Supported |= selected;
    }

    // Commit.
    memcpy(capabilities.ATR.Buffer, atr.Bytes, atr.Length);
    capabilities.InversConvention = atr.Inverse;
    memset(capabilities.HistoricalChars.Buffer, 0, sizeof capabilities.HistoricalChars.Buffer);
    memcpy(capabilities.HistoricalChars.Buffer, atr.Historical, atr.HistoricalLength);
    capabilities.HistoricalChars.Length = atr.HistoricalLength;
    capabilities.ClockRateConversion = SmartcardClockRateConversion;
    capabilities.BitRateAdjustment = SmartcardBitRateAdjustment;
    capabilities.Fl = flInForce;
    capabilities.Dl = dlInForce;
    capabilities.II = atr.Ii;
    capabilities.P = atr.P;
    capabilities.N = atr.N;
    capabilities.Protocol.Supported = atr.Supported;
    capabilities.Protocol.Selected = selected;
    capabilities.T0.WI = atr.Wi;
    capabilities.T1.IFSC = atr.Ifsc;
    capabilities.T1.CWI = atr.Cwi;
    capabilities.T1.BWI = atr.Bwi;
    capabilities.T1.EDC = atr.Edc;

    // The protocol type selection to propose: the defaults when the last negotiation asked for
    // them (a fallback after a refused optimal one), else the fastest the reader allows.
    PTS_DATA& pts = capabilities.PtsData;
    if (pts.Type == PTS_TYPE_DEFAULT) {
        pts.Fl = 1;
        pts.Dl = 1;
    } else {
        pts.Type = PTS_TYPE_OPTIMAL;
        ChooseOptimal(smartcardExtension, cardFi, cardDi, &pts.Fl, &pts.Dl);
    }
    pts.CLKFrequency = ReaderClock(smartcardExtension);
    pts.DataRate = DataRate(pts.CLKFrequency, pts.Fl, pts.Dl);
    pts.StopBits = 2;

    ULONG& state = smartcardExtension->ReaderCapabilities.CurrentState;
    if (atr.Specific) {
        state = SCARD_SPECIFIC;
    } else {
        // A card that offers one protocol and nothing faster than the defaults needs no
        // selection: after the ATR it already works with its first protocol at Fd/Dd.
        const ULONG offered = atr.Supported & smartcardExtension->ReaderCapabilities.SupportedProtocols;
        const BOOLEAN oneProtocol = offered != 0 && (atr.Supported & (atr.Supported - 1)) == 0 && offered == atr.FirstProtocol;
        const BOOLEAN defaultSpeed = SmclibF(pts.Fl) == 372 && SmclibD(pts.Dl) == 1;
        if (oneProtocol && defaultSpeed) {
            capabilities.Protocol.Selected = atr.FirstProtocol;
            state = SCARD_SPECIFIC;
        } else {
            state = SCARD_NEGOTIABLE;
        }
    }

    SmclibComputeTimes(smartcardExtension);
    SmclibResetT1Session(smartcardExtension);
    return STATUS_SUCCESS;
}
