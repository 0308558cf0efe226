// The answer-to-reset as a card sends it, into SmartcardUpdateCardCapabilities.
//
// Input: one control byte, then the ATR bytes (at most the ATR buffer's size are used).
//   control bit 0-1: the reader's capabilities (smclib_rig.h)
//   control bit 2:   the last negotiation asked for the default parameters (PTS_TYPE_DEFAULT)
//   control bit 3:   the driver sets ATR.Length from the next byte, whatever it copied (a
//                    careless driver: the library must not trust a length beyond its buffer)
// Whatever the status, nothing is read or written outside the record; on success every value
// the library derived lies within the range of its table, and parsing the committed ATR again
// gives the same result.
#include <cstring>

#include "fuzz_input.h"
#include "smclib_rig.h"

namespace {

using tallix_fuzz::FuzzInput;

bool ValidF(UCHAR index) { return index < 16 && SmartcardClockRateConversion[index].F != 0; }
bool ValidD(UCHAR index) { return index < 16 && SmartcardBitRateAdjustment[index].DNumerator != 0; }

void CheckDerivedValues(const SMARTCARD_EXTENSION& extension, ULONG atrLength)
{
    const SCARD_CARD_CAPABILITIES& card = extension.CardCapabilities;
    FUZZ_CHECK(card.ATR.Length == atrLength);
    FUZZ_CHECK(card.ATR.Length >= 2 && card.ATR.Length <= SCARD_ATR_LENGTH);
    FUZZ_CHECK(card.ATR.Buffer[0] == 0x3B || card.ATR.Buffer[0] == 0x3F);
    FUZZ_CHECK(card.InversConvention == (card.ATR.Buffer[0] == 0x3F));
    FUZZ_CHECK(card.HistoricalChars.Length <= 15);
    FUZZ_CHECK(card.HistoricalChars.Length == (card.ATR.Buffer[1] & 0x0F));
    FUZZ_CHECK(card.HistoricalChars.Length + 2u <= card.ATR.Length);
    FUZZ_CHECK(card.ClockRateConversion == SmartcardClockRateConversion);
    FUZZ_CHECK(card.BitRateAdjustment == SmartcardBitRateAdjustment);
    FUZZ_CHECK(ValidF(card.Fl) && ValidD(card.Dl));
    FUZZ_CHECK(ValidF(card.PtsData.Fl) && ValidD(card.PtsData.Dl));
    FUZZ_CHECK(card.PtsData.Type == PTS_TYPE_DEFAULT || card.PtsData.Type == PTS_TYPE_OPTIMAL);
    if (card.PtsData.Type == PTS_TYPE_DEFAULT) FUZZ_CHECK(card.PtsData.Fl == 1 && card.PtsData.Dl == 1);
    FUZZ_CHECK(card.II <= 3 && card.P <= 31);
    FUZZ_CHECK(card.T0.WI != 0);
    FUZZ_CHECK(card.T1.IFSC >= 1 && card.T1.IFSC <= SCARD_T1_MAXIMUM_IFS);
    FUZZ_CHECK(card.T1.CWI <= 15 && card.T1.BWI <= 9);
    FUZZ_CHECK(card.T1.EDC == SCARD_T1_EDC_LRC || card.T1.EDC == SCARD_T1_EDC_CRC);
    FUZZ_CHECK(card.etu != 0 && card.GT != 0 && card.T0.WT != 0);
    FUZZ_CHECK(card.T1.CWT != 0 && card.T1.BWT != 0 && card.T1.BGT != 0);
    const ULONG supported = card.Protocol.Supported;
    FUZZ_CHECK((supported & ~static_cast<ULONG>(SCARD_PROTOCOL_Tx)) == 0);
    const ULONG selected = card.Protocol.Selected;
    FUZZ_CHECK(selected == 0 || selected == SCARD_PROTOCOL_T0 || selected == SCARD_PROTOCOL_T1);
    FUZZ_CHECK((selected & ~supported) == 0);
    if (selected != 0) FUZZ_CHECK((selected & extension.ReaderCapabilities.SupportedProtocols) != 0);
    const ULONG state = extension.ReaderCapabilities.CurrentState;
    FUZZ_CHECK(state == SCARD_NEGOTIABLE || state == SCARD_SPECIFIC);
    FUZZ_CHECK((state == SCARD_SPECIFIC) == (selected != 0));
    // The T=1 session starts from what the card announced.
    FUZZ_CHECK(extension.T1.IFSC == card.T1.IFSC);
    FUZZ_CHECK(extension.T1.SSN == 0 && extension.T1.RSN == 0 && extension.T1.Wtx == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t control = input.Byte();
    tallix_fuzz::LibraryRecord record(control);
    SMARTCARD_EXTENSION& extension = record.Extension();
    SCARD_CARD_CAPABILITIES& card = extension.CardCapabilities;
    if (control & 0x04) card.PtsData.Type = PTS_TYPE_DEFAULT;

    const bool carelessLength = (control & 0x08) != 0;
    const uint8_t statedLength = carelessLength ? input.Byte() : 0;
    const std::vector<uint8_t> atr = input.Bytes(sizeof card.ATR.Buffer);
    tallix_fuzz::CopyBytes(card.ATR.Buffer, atr, atr.size());
    card.ATR.Length = carelessLength ? statedLength : static_cast<UCHAR>(atr.size());
    const ULONG length = card.ATR.Length;

    const NTSTATUS status = SmartcardUpdateCardCapabilities(&extension);
    if (tallix_fuzz::Verbose()) {
        std::fprintf(stderr, "  status 0x%08X, state %lu, supported %lu, selected %lu, Fl/Dl %u/%u, PTS %u/%u\n",
                     static_cast<unsigned>(status), static_cast<unsigned long>(extension.ReaderCapabilities.CurrentState),
                     static_cast<unsigned long>(card.Protocol.Supported), static_cast<unsigned long>(card.Protocol.Selected),
                     card.Fl, card.Dl, card.PtsData.Fl, card.PtsData.Dl);
    }
    if (!NT_SUCCESS(status)) {
        FUZZ_CHECK(status == STATUS_UNRECOGNIZED_MEDIA || status == STATUS_NOT_SUPPORTED);
        return 0;
    }
    FUZZ_CHECK(status == STATUS_SUCCESS);
    CheckDerivedValues(extension, length);

    // The committed ATR (now in direct convention) parses to the same parameters.
    const SCARD_CARD_CAPABILITIES first = card;
    FUZZ_CHECK(SmartcardUpdateCardCapabilities(&extension) == STATUS_SUCCESS);
    CheckDerivedValues(extension, length);
    FUZZ_CHECK(std::memcmp(first.ATR.Buffer, card.ATR.Buffer, length) == 0);
    FUZZ_CHECK(first.Fl == card.Fl && first.Dl == card.Dl);
    FUZZ_CHECK(first.PtsData.Fl == card.PtsData.Fl && first.PtsData.Dl == card.PtsData.Dl);
    FUZZ_CHECK(first.Protocol.Supported == card.Protocol.Supported);
    FUZZ_CHECK(first.Protocol.Selected == card.Protocol.Selected);
    FUZZ_CHECK(first.T1.IFSC == card.T1.IFSC && first.T1.EDC == card.T1.EDC && first.T1.BWI == card.T1.BWI);
    FUZZ_CHECK(first.HistoricalChars.Length == card.HistoricalChars.Length);
    FUZZ_CHECK(std::memcmp(first.HistoricalChars.Buffer, card.HistoricalChars.Buffer, card.HistoricalChars.Length) == 0);
    return 0;
}
