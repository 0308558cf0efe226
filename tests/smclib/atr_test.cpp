// Answer-to-reset parsing: real cards of both conventions, constructed ATRs for the modes and
// parameters the real ones do not cover, and malformed or truncated ATRs that must be refused
// without reading past their length.
#include <utility>

#include "smclib_support.h"

namespace {

using namespace smclib_test;

struct AtrCase {
    const char* name;
    const char* atr;
    ULONG supported;
    ULONG selected;       // after the ATR: set for a card that needs no selection
    ULONG state;
    UCHAR fl, dl;         // in force
    UCHAR ptsFl, ptsDl;   // to propose
    UCHAR n;
    UCHAR wi;
    UCHAR ifsc, cwi, bwi, edc;
    const char* historical;
    BOOLEAN inverse;
};

// Reader: 3.58 MHz, rates up to 115200 (within 2 %), an elementary time unit counted in whole
// clock cycles (F / D within 2 % of a whole number).
const AtrCase kAtrs[] = {
    // T=0, no interface bytes: nothing to negotiate, so the card is specific at once.
    {"T0Minimal", "3B 02 14 50", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC, 1, 1, 1, 1, 0, 10, 32, 13, 4, 0,
     "14 50", FALSE},
    // Belgian eID: TA1 13 (F 372, D 4 -> 38495 bit/s), TC2 WI 10.
    {"BelgianEid", "3B 98 13 40 0A A5 03 01 01 01 AD 13 11", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 1, 3, 0, 10,
     32, 13, 4, 0, "A5 03 01 01 01 AD 13 11", FALSE},
    // TA1 96 (F 512, D 32): 223750 bit/s and D 20 are too fast, D 16 gives 111875 (32 cycles).
    {"AstridFi512", "3B 16 96 41 73 74 72 69 64", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 9, 5, 0, 10, 32, 13, 4,
     0, "41 73 74 72 69 64", FALSE},
    // Spanish DNIe: TA1 38 (F 744, D 12): 57741 bit/s, 62 cycles, although no listed rate.
    {"SpanishDnie", "3B 7F 38 00 00 00 6A 44 4E 49 65 20 02 4C 34 01 13 03 90 00", SCARD_PROTOCOL_T0, 0,
     SCARD_NEGOTIABLE, 1, 1, 3, 8, 0, 10, 32, 13, 4, 0, "00 6A 44 4E 49 65 20 02 4C 34 01 13 03 90 00", FALSE},
    // TA1 95 (F 512, D 16): 111875 bit/s misses 115200 by 2.9 %, but 32 cycles time it exactly.
    {"Fi512Di16", "3B 11 95 80", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 9, 5, 0, 10, 32, 13, 4, 0, "80", FALSE},
    // TA1 92 (F 512, D 2): F 372 at D 2 would be faster than the card offers; its own pair is
    // proposed (13984 bit/s).
    {"NoFasterThanTheCard", "3B 11 92 80", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 9, 2, 0, 10, 32, 13, 4, 0, "80",
     FALSE},
    // TA1 42 (F 1116, D 2): slower than the default rate, so nothing to negotiate.
    {"SlowerThanTheDefault", "3B 11 42 80", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC, 1, 1, 1, 1, 0, 10, 32,
     13, 4, 0, "80", FALSE},
    // Yubikey NEO: T=1 only, TA3 IFSC 254, TB3 BWI 1 CWI 5, TCK.
    {"YubikeyNeo", "3B FC 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 4E 45 4F 72 33 E1", SCARD_PROTOCOL_T1, 0,
     SCARD_NEGOTIABLE, 1, 1, 1, 3, 0, 10, 254, 5, 1, 0, "59 75 62 69 6B 65 79 4E 45 4F 72 33", FALSE},
    // Estonian eID: T=0 and T=1, TC1 N 255, TA3 IFSC 250, TB3 45, T=15 global TA4, TCK.
    {"EstonianEid", "3B FE 94 00 FF 80 B1 FA 45 1F 03 45 73 74 45 49 44 20 76 65 72 20 31 2E 30 43",
     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0, SCARD_NEGOTIABLE, 1, 1, 9, 4, 255, 10, 250, 5, 4, 0,
     "45 73 74 45 49 44 20 76 65 72 20 31 2E 30", FALSE},
    // Contactless pseudo-ATR of PC/SC readers: T=0 and T=1 named, 15 historical bytes, TCK.
    {"PcscContactless", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A",
     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0, SCARD_NEGOTIABLE, 1, 1, 1, 1, 0, 10, 32, 13, 4, 0,
     "80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00", FALSE},
    // Inverse convention (TS 3F), decoded by the reader: TB1 25, TC1 N 0.
    {"InverseDecoded", "3F 65 25 00 2C 09 69 90 00", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC, 1, 1, 1, 1, 0,
     10, 32, 13, 4, 0, "2C 09 69 90 00", TRUE},
    // The same card with the bytes as sampled in direct convention (TS 03).
    {"InverseRaw", "03 59 5B FF CB 6F 69 F6 FF", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC, 1, 1, 1, 1, 0, 10,
     32, 13, 4, 0, "2C 09 69 90 00", TRUE},
    // T=1 with TA3 IFSC 128, TB3 BWI 6 CWI 2, TC3 CRC.
    {"T1Crc", "3B 80 81 71 80 62 01 93", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_SPECIFIC, 1, 1, 1, 1, 0, 10, 128, 2,
     6, 1, "", FALSE},
    // Specific mode (TA2 01): T=1 at once with TA1's F 372 D 4.
    {"SpecificT1", "3B 90 13 11 01 93", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_SPECIFIC, 1, 3, 1, 3, 0, 10, 32, 13,
     4, 0, "", FALSE},
    // Specific mode at F 512 D 16, a rate the reader times exactly though it lists none like it.
    {"SpecificFi512Di16", "3B 90 95 11 01 15", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_SPECIFIC, 9, 5, 9, 5, 0, 10,
     32, 13, 4, 0, "", FALSE},
    // Specific mode with implicit parameters (TA2 bit 5): the defaults, not TA1.
    {"SpecificImplicit", "3B 90 13 11 11 83", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_SPECIFIC, 1, 1, 1, 3, 0, 10, 32,
     13, 4, 0, "", FALSE},
    // T=1 named first, T=0 last: a TCK follows since a protocol other than T=0 is named.
    {"T1ThenT0", "3B 80 81 00 01", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, 0, SCARD_NEGOTIABLE, 1, 1, 1, 1, 0, 10, 32,
     13, 4, 0, "", FALSE},
    // TC2 00 is reserved: the default WI 10 applies, not a waiting time of 0.
    {"Tc2Zero", "3B 90 12 40 00", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 1, 2, 0, 10, 32, 13, 4, 0, "", FALSE},
    // TC2 WI 0x40; a T=0 card that sends a TCK it need not send (it checks).
    {"T0WithTck", "3B 90 12 40 40 82", SCARD_PROTOCOL_T0, 0, SCARD_NEGOTIABLE, 1, 1, 1, 2, 0, 0x40, 32, 13, 4, 0, "", FALSE},
};

class AtrTable : public LibraryTest, public testing::WithParamInterface<AtrCase> {};

TEST_P(AtrTable, DerivesEveryParameter)
{
    const AtrCase& c = GetParam();
    extension_->ReaderCapabilities.CurrentState = SCARD_POWERED;
    ASSERT_EQ(LoadAtr(Hex(c.atr)), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = extension_->CardCapabilities;
    EXPECT_EQ(card.Protocol.Supported, c.supported);
    EXPECT_EQ(card.Protocol.Selected, c.selected);
    EXPECT_EQ(extension_->ReaderCapabilities.CurrentState, c.state);
    EXPECT_EQ(card.Fl, c.fl);
    EXPECT_EQ(card.Dl, c.dl);
    EXPECT_EQ(card.PtsData.Fl, c.ptsFl);
    EXPECT_EQ(card.PtsData.Dl, c.ptsDl);
    EXPECT_EQ(card.PtsData.Type, PTS_TYPE_OPTIMAL);
    EXPECT_EQ(card.N, c.n);
    EXPECT_EQ(card.T0.WI, c.wi);
    EXPECT_EQ(card.T1.IFSC, c.ifsc);
    EXPECT_EQ(card.T1.CWI, c.cwi);
    EXPECT_EQ(card.T1.BWI, c.bwi);
    EXPECT_EQ(card.T1.EDC, c.edc);
    EXPECT_EQ(ToHex(card.HistoricalChars.Buffer, card.HistoricalChars.Length), c.historical);
    EXPECT_EQ(card.InversConvention, c.inverse);
    EXPECT_EQ(card.ClockRateConversion, SmartcardClockRateConversion);
    EXPECT_EQ(card.BitRateAdjustment, SmartcardBitRateAdjustment);
    // The stored ATR is in direct convention, whatever the reader delivered.
    EXPECT_EQ(card.ATR.Buffer[0], c.inverse ? 0x3F : 0x3B);
    // The T=1 session starts with the card's IFSC and the default IFSD.
    EXPECT_EQ(extension_->T1.IFSC, c.ifsc);
    EXPECT_EQ(extension_->T1.IFSD, SCARD_T1_IFSD_DEFAULT);
}

INSTANTIATE_TEST_SUITE_P(RealAndConstructed, AtrTable, testing::ValuesIn(kAtrs),
                         [](const testing::TestParamInfo<AtrCase>& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    const char* atr;
};

const MalformedCase kMalformed[] = {
    {"Empty", ""},
    {"OnlyTs", "3B"},
    {"UnknownTs", "3C 00"},
    {"Ta1Missing", "3B 10"},
    {"Td1ChainCut", "3B 80 81"},            // TD1 announces TD2
    {"HistoricalCut", "3B 05 01 02 03"},    // five announced, three there
    {"TckMissing", "3B 80 01"},             // T=1 named: TCK required
    {"TckWrong", "3B 80 01 00"},
    {"TckMissingLastT0", "3B 80 81 00"},    // T=1 named before the last TD's T=0
    {"TrailingBytes", "3B 00 00 00"},       // two bytes beyond a T=0 ATR
    {"OptionalTckWrong", "3B 00 55"},       // a T=0 ATR with a byte that does not check
    {"LongerThan33", "3B 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    // Specific mode the reader cannot serve: F 512 D 32 is 223750 bit/s.
    {"SpecificTooFast", "3B 90 96 11 01 16"},
    // Specific mode at F 558 D 16: 34.875 cycles, 2.5 % off the 34 a cycle counter takes.
    {"SpecificNotTimedExactly", "3B 90 25 11 01 A5"},
};

class AtrRefused : public LibraryTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(AtrRefused, LeavesStateAndCapabilities)
{
    extension_->ReaderCapabilities.CurrentState = SCARD_POWERED;
    extension_->CardCapabilities.Protocol.Supported = 0x55;  // marker: untouched on refusal
    const Bytes atr = Hex(GetParam().atr);
    // Bytes behind the ATR that would complete it: a parser that reads past the length would
    // find them and accept.
    Bytes padded = atr;
    padded.resize(MAX_ATR_BUFFER, 0x00);
    memcpy(extension_->CardCapabilities.ATR.Buffer, padded.data(), padded.size());
    extension_->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    const NTSTATUS status = SmartcardUpdateCardCapabilities(extension_);
    EXPECT_FALSE(NT_SUCCESS(status)) << NtStatusName(status);
    EXPECT_EQ(extension_->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_POWERED));
    EXPECT_EQ(extension_->CardCapabilities.Protocol.Supported, 0x55u);
}

INSTANTIATE_TEST_SUITE_P(Malformed, AtrRefused, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

class AtrDetails : public LibraryTest {};

TEST_F(AtrDetails, LengthBeyondTheBufferIsRefusedUnread)
{
    extension_->CardCapabilities.ATR.Length = 200;
    EXPECT_EQ(SmartcardUpdateCardCapabilities(extension_), STATUS_UNRECOGNIZED_MEDIA);
}

TEST_F(AtrDetails, WaitingTimesFollowTheReaderClock)
{
    // F 372 D 1 at 3580 kHz: 1 etu = 103.9 us (rounded up to 104).
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 71 80 62 01 93")), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = extension_->CardCapabilities;
    EXPECT_EQ(card.etu, 104u);
    EXPECT_EQ(card.T0.WT, 997542u);                // 10 x 960 x 372 / 3.58 MHz
    EXPECT_EQ(card.T1.BWT, 1144u + 6384269u);      // 11 etu + 2^6 x 960 x 372 / 3.58 MHz
    EXPECT_EQ(card.T1.CWT, 1559u);                 // (11 + 2^2) etu
    EXPECT_EQ(card.GT, 1247u);                     // 12 etu

    // A slower reader clock lengthens them all.
    extension_->ReaderCapabilities.CLKFrequency.Default = 1790;
    extension_->ReaderCapabilities.CLKFrequency.Max = 1790;
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 71 80 62 01 93")), STATUS_SUCCESS);
    EXPECT_EQ(card.etu, 208u);
    EXPECT_EQ(card.T0.WT, 1995084u);

    // A clock so slow that the block waiting time passes the 32-bit range stops it at the
    // ceiling; it does not wrap round to a short wait.
    extension_->ReaderCapabilities.CLKFrequency.Default = 1;
    extension_->ReaderCapabilities.CLKFrequency.Max = 1;
    ASSERT_EQ(LoadAtr(Hex("3B 80 81 71 80 62 01 93")), STATUS_SUCCESS);
    EXPECT_EQ(card.T1.BWT, 0xFFFFFFFFu);
}

TEST_F(AtrDetails, WorkWaitingTimeUsesTheCardsFi)
{
    // TA1 96: Fi 512. WT = 10 x 960 x 512 / 3.58 MHz, although 372 is in force until a PTS.
    ASSERT_EQ(LoadAtr(Hex("3B 16 96 41 73 74 72 69 64")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.T0.WT, 1372961u);
    EXPECT_EQ(extension_->CardCapabilities.etu, 104u);
}

TEST_F(AtrDetails, ExtraGuardTimeFromTc1)
{
    ASSERT_EQ(LoadAtr(Hex("3B 40 02")), STATUS_SUCCESS);  // TC1 N 2
    EXPECT_EQ(extension_->CardCapabilities.N, 2);
    EXPECT_EQ(extension_->CardCapabilities.GT, 1455u);  // 14 etu
}

TEST_F(AtrDetails, DefaultTypeAfterAFallbackProposesTheDefaults)
{
    extension_->CardCapabilities.PtsData.Type = PTS_TYPE_DEFAULT;
    ASSERT_EQ(LoadAtr(Hex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Type, PTS_TYPE_DEFAULT);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Fl, 1);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Dl, 1);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.DataRate, 9623u);
}

TEST_F(AtrDetails, ProposalFollowsTheReadersRateList)
{
    // TA1 18 (F 372, D 12): 115484 bit/s is the reader's 115200.
    ASSERT_EQ(LoadAtr(Hex("3B 10 18")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Dl, 8);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.DataRate, 115483u);
    // With 38400 the highest rate listed, D 8 (76989) is too fast and D 4 is taken.
    ULONG slower[3] = {9600, 19200, 38400};
    extension_->ReaderCapabilities.DataRatesSupported.List = slower;
    extension_->ReaderCapabilities.DataRatesSupported.Entries = 3;
    ASSERT_EQ(LoadAtr(Hex("3B 10 18")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Dl, 3);
    // A reader without a list is bounded by its maximum rate.
    extension_->ReaderCapabilities.DataRatesSupported.List = nullptr;
    extension_->ReaderCapabilities.DataRatesSupported.Entries = 0;
    extension_->ReaderCapabilities.DataRate.Max = 20000;
    ASSERT_EQ(LoadAtr(Hex("3B 10 18")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Dl, 2);
}

// Every TA1 a card can send, against the rule as a user states it: the proposal is a pair the
// reader times exactly (F / D within 2 % of a whole number of clock cycles, at most its 115200
// bit/s within 2 %), never faster than the card's own Fi/Di and faster than the default rate:
// the fastest such pair with the card's own F, else the fastest with the default F of 372, else
// the default pair.
TEST_F(AtrDetails, EveryTa1GetsTheFastestTimedPairThatAsksNoMoreOfTheCard)
{
    auto f = [](UCHAR fl) { return SmartcardClockRateConversion[fl & 0x0F].F; };
    auto d = [](UCHAR dl) {
        const BIT_RATE_ADJUSTMENT& entry = SmartcardBitRateAdjustment[dl & 0x0F];
        return entry.DDivisor == 0 ? 0 : entry.DNumerator / entry.DDivisor;
    };
    // Rates compare as D / F, the clock being the same.
    auto faster = [&](UCHAR fl1, UCHAR dl1, UCHAR fl2, UCHAR dl2) { return d(dl1) * f(fl2) > d(dl2) * f(fl1); };
    auto timed = [&](UCHAR fl, UCHAR dl) {
        const ULONG cycles = f(fl) / d(dl);
        const bool whole = cycles != 0 && (f(fl) - cycles * d(dl)) * 50 <= f(fl);
        return whole && 3580000ull * d(dl) / f(fl) <= 115200 + 115200 / 50;
    };
    for (int ta1 = 0; ta1 < 256; ++ta1) {
        SCOPED_TRACE(testing::Message() << "TA1 " << std::hex << ta1);
        UCHAR cardFl = static_cast<UCHAR>(ta1 >> 4);
        UCHAR cardDl = static_cast<UCHAR>(ta1 & 0x0F);
        if (f(cardFl) == 0 || d(cardDl) == 0) cardFl = cardDl = 1;  // RFU values offer only the defaults
        bool found = false;
        UCHAR bestFl = 1, bestDl = 1;  // the default pair unless a faster one is found
        for (UCHAR fl : {cardFl, UCHAR{1}}) {
            if (found) break;  // the card's own F is preferred
            for (UCHAR dl = 1; dl <= 9; ++dl) {
                if (d(dl) > d(cardDl) || faster(fl, dl, cardFl, cardDl) || !faster(fl, dl, 1, 1) || !timed(fl, dl)) continue;
                if (!found || faster(fl, dl, bestFl, bestDl)) {
                    found = true;
                    bestFl = fl;
                    bestDl = dl;
                }
            }
        }
        ASSERT_EQ(LoadAtr({0x3B, 0x10, static_cast<UCHAR>(ta1)}), STATUS_SUCCESS);
        const PTS_DATA& pts = extension_->CardCapabilities.PtsData;
        EXPECT_EQ(std::make_pair(f(pts.Fl), d(pts.Dl)), std::make_pair(f(bestFl), d(bestDl)));
    }
}

TEST_F(AtrDetails, CardThatCannotTakeTheReadersClockGetsTheDefaults)
{
    // Fi 1 allows 5 MHz: with a 6 MHz reader clock neither F 372 (5 MHz) nor the card's Fi works.
    extension_->ReaderCapabilities.CLKFrequency.Max = 6000;
    ASSERT_EQ(LoadAtr(Hex("3B 10 13")), STATUS_SUCCESS);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Fl, 1);
    EXPECT_EQ(extension_->CardCapabilities.PtsData.Dl, 1);
}

TEST_F(AtrDetails, RfuValuesFallBackToTheDefaults)
{
    // TA1 7F: Fi 7 and Di 15 are RFU. TB3 F0: BWI 15 is RFU (9 is the largest). TA3 00: IFSC 0.
    const Bytes atr = Hex("3B 90 7F 81 31 00 F0");
    Bytes withTck = atr;
    UCHAR tck = 0;
    for (size_t index = 1; index < atr.size(); ++index) tck ^= atr[index];
    withTck.push_back(tck);
    ASSERT_EQ(LoadAtr(withTck), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = extension_->CardCapabilities;
    EXPECT_EQ(card.PtsData.Fl, 1);
    EXPECT_EQ(card.PtsData.Dl, 1);
    EXPECT_EQ(card.T1.BWI, 9);
    EXPECT_EQ(card.T1.IFSC, 32);
}

TEST_F(AtrDetails, ConversionTables)
{
    // F and f(max) by Fi, D by Di; RFU entries zero.
    const ULONG f[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
    const ULONG fmax[16] = {4000000, 5000000,  6000000,  8000000,  12000000, 16000000, 20000000, 0,
                            0,       5000000,  7500000,  10000000, 15000000, 20000000, 0,        0};
    const ULONG d[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
    for (int index = 0; index < 16; ++index) {
        EXPECT_EQ(SmartcardClockRateConversion[index].F, f[index]) << index;
        EXPECT_EQ(SmartcardClockRateConversion[index].fs, fmax[index]) << index;
        EXPECT_EQ(SmartcardBitRateAdjustment[index].DNumerator, d[index]) << index;
        EXPECT_EQ(SmartcardBitRateAdjustment[index].DDivisor, d[index] == 0 ? 0u : 1u) << index;
    }
}

}  // namespace

namespace {

TEST_F(AtrDetails, WhateverTheCardSendsIsParsedWithinItsLength)
{
    uint64_t state = ntos::Random() | 1;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int accepted = 0;
    for (int round = 0; round < 5000; ++round) {
        const ULONG length = static_cast<ULONG>(next() % 40);
        Bytes atr(length);
        for (UCHAR& byte : atr) byte = static_cast<UCHAR>(next());
        if (length != 0) atr[0] = (next() & 1) ? 0x3B : 0x3F;
        if (length > 1 && (next() & 1)) atr[1] &= 0x1F;  // fewer interface bytes: more reach the end
        if (length > 2) {
            // A TCK that checks, on every other try.
            UCHAR tck = 0;
            for (ULONG index = 1; index + 1 < length; ++index) tck ^= atr[index];
            if (next() & 1) atr[length - 1] = tck;
        }
        extension_->ReaderCapabilities.CurrentState = SCARD_POWERED;
        const NTSTATUS status = LoadAtr(atr);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(extension_->ReaderCapabilities.CurrentState, static_cast<ULONG>(SCARD_POWERED));
            continue;
        }
        ++accepted;
        const SCARD_CARD_CAPABILITIES& card = extension_->CardCapabilities;
        EXPECT_LE(card.HistoricalChars.Length, 15);
        EXPECT_EQ(card.HistoricalChars.Length, atr[1] & 0x0F);
        EXPECT_EQ(card.Protocol.Supported & ~static_cast<ULONG>(SCARD_PROTOCOL_Tx), 0u);  // T=14 alone names none
        EXPECT_TRUE(extension_->ReaderCapabilities.CurrentState == SCARD_NEGOTIABLE ||
                    extension_->ReaderCapabilities.CurrentState == SCARD_SPECIFIC);
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
