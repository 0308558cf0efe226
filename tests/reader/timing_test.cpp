// The card timing registers on the scripted terminal: the values computed from the card's
// parameters for T=0 and T=1 cards, their byte layouts, the order of the writes, the range
// checks of the setters and the read-modify-write of the guard time register.

#include <gtest/gtest.h>

#include "reader/reader.h"
#include "reader_rig.h"

namespace {

using namespace reader_test;

// The defaults describe one plain T=0 card: table index 1 for both F and D, no extra guard time
// and WI 10, which gives an ETU of 372 and a waiting time of 3571200. Cases name only the members
// they change, so altering a default changes the expected bytes of every case that leaves it out.
struct CardTiming {
    UCHAR fl = 1;
    UCHAR dl = 1;
    UCHAR n = 0;
    ULONG protocol = SCARD_PROTOCOL_T0;
    UCHAR wi = 10;
    UCHAR bwi = 4;
    UCHAR cwi = 5;
};

// Fills the capabilities directly, so no ATR is involved. It also installs the standard F and D
// tables, so a test with tables of its own must replace them after this call.
void SetCard(ReaderOnUsb& rig, const CardTiming& card)
{
    SCARD_CARD_CAPABILITIES& caps = rig.Smartcard()->CardCapabilities;
    caps.ClockRateConversion = SmartcardClockRateConversion;
    caps.BitRateAdjustment = SmartcardBitRateAdjustment;
    caps.Fl = card.fl;
    caps.Dl = card.dl;
    caps.N = card.n;
    // The selected protocol decides the path: T=1 adds the block waiting time before the ETU, T=0
    // starts with the ETU, and other values only get the guard time write and a failure status.
    caps.Protocol.Selected = card.protocol;
    caps.T0.WI = card.wi;
    caps.T1.BWI = card.bwi;
    caps.T1.CWI = card.cwi;
}

// Register 3 reads back as zero here, so the guard write that follows shows the guard time alone.
// As a plain pointer it has to be wrapped in std::string before literals can be joined to it with
// +.
constexpr const char* kGuardRead = "> 1F E1 | < F1 00 00\n";

// ---------------------------------------------------------------------------------------------
// RdrProgramTiming

struct ProgramCase {
    const char* name;
    CardTiming card;
    // One exchange per line in order, the driver's frame after > and the terminal's answer after
    // <. An empty script stands for a card that causes no traffic.
    std::string script;
    NTSTATUS expected;
};

class ProgramTiming : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTiming, WritesTheRegistersInOrder)
{
    const ProgramCase& c = GetParam();
    ReaderOnUsb rig(c.script);
    // The card has to be in place before the routine runs, as the register values are computed
    // from these capabilities.
    SetCard(rig, c.card);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), c.expected);
}

// A failing exchange ends the sequence and its status is returned, so the failure scripts stop at
// that line. Without a selected protocol the result is STATUS_UNSUCCESSFUL whatever the guard
// write does. An ETU of zero is no error: the rest is skipped with success, but for T=1 the block
// waiting time has already gone out.
const ProgramCase kProgramCases[] = {
    {"T0At372",
     {.fl = 1, .dl = 1, .n = 0, .protocol = SCARD_PROTOCOL_T0, .wi = 10},
     "> 1F F0 01 74 | < F1 90\n"
     "> 1F E1 | < F1 83 20\n"
     "> 1F F1 82 0E | < F1 90\n"  // the terminal's bits of register 3 kept, bit 0 from the guard
     "> 1F F2 00 36 7E 00 | < F1 90\n",  // 10 x 960 x 372 = 3571200
     STATUS_SUCCESS},
    {"T0AtD4",
     {.fl = 1, .dl = 3, .n = 0, .protocol = SCARD_PROTOCOL_T0, .wi = 10},
     "> 1F F0 00 5D | < F1 90\n"  // 372 / 4 = 93
     + std::string(kGuardRead) +
         "> 1F F1 00 0E | < F1 90\n"
         "> 1F F2 00 36 7E 00 | < F1 90\n",  // 10 x 960 x F 372: the waiting time does not shrink with D
     STATUS_SUCCESS},
    {"T1At372",
     {.fl = 1, .dl = 1, .n = 0, .protocol = SCARD_PROTOCOL_T1, .bwi = 4, .cwi = 5},
     "> 1F F3 00 57 3F FC | < F1 90\n"  // (16 x 960 + 11) x 372 = 5718012, first
     "> 1F F0 01 74 | < F1 90\n"
     + std::string(kGuardRead) +
         "> 1F F1 00 0E | < F1 90\n"
         "> 1F F2 00 00 3E 7C | < F1 90\n",  // (32 + 11) x 372 = 15996
     STATUS_SUCCESS},
    {"T1WaitingTimesSaturateInsteadOfWrapping",
     {.fl = 13, .dl = 1, .n = 0, .protocol = SCARD_PROTOCOL_T1, .bwi = 15, .cwi = 15},
     "> 1F F3 FF FF FF FF | < F1 90\n"  // (32768 x 960 + 11) x 2048 does not fit 32 bits
     "> 1F F0 08 00 | < F1 90\n"
     + std::string(kGuardRead) +
         "> 1F F1 00 0E | < F1 90\n"
         "> 1F F2 04 00 58 00 | < F1 90\n",  // (32768 + 11) x 2048
     STATUS_SUCCESS},
    {"NoProtocolOnlySetsGuardTime13",
     {.protocol = SCARD_PROTOCOL_UNDEFINED},
     "> 1F E1 | < F1 83 20\n"
     "> 1F F1 82 0D | < F1 90\n",
     STATUS_UNSUCCESSFUL},
    {"OtherProtocolOnlySetsGuardTime13",
     {.protocol = SCARD_PROTOCOL_RAW},
     std::string(kGuardRead) + "> 1F F1 00 0D | < F1 90\n",
     STATUS_UNSUCCESSFUL},
    {"NoProtocolIgnoresTheGuardTimeResult",
     {.protocol = SCARD_PROTOCOL_UNDEFINED},
     "> 1F E1 | < 00 00 00\n",  // unreadable register 3: nothing written, the result stays
     STATUS_UNSUCCESSFUL},
    {"T1EtuZeroWritesOnlyTheBlockWaitingTime",
     {.fl = 7, .dl = 1, .protocol = SCARD_PROTOCOL_T1, .bwi = 4, .cwi = 5},  // F is RFU: 0
     "> 1F F3 00 00 00 00 | < F1 90\n",
     STATUS_SUCCESS},
    {"T0EtuZeroWritesNothing",
     {.fl = 1, .dl = 0, .protocol = SCARD_PROTOCOL_T0},  // D is RFU: numerator 0
     "",
     STATUS_SUCCESS},
    {"FailingBlockWaitingTimeEndsEverything",
     {.fl = 1, .dl = 1, .protocol = SCARD_PROTOCOL_T1, .bwi = 4, .cwi = 5},
     "> 1F F3 00 57 3F FC | < F1 A1\n",
     STATUS_NO_MEDIA},
    {"FailingEtuLeavesGuardAndWaitingTimeUntouched",
     {.fl = 1, .dl = 1, .protocol = SCARD_PROTOCOL_T1, .bwi = 4, .cwi = 5},
     "> 1F F3 00 57 3F FC | < F1 90\n"
     "> 1F F0 01 74 | < F1 A0\n",
     STATUS_MEDIA_CHANGED},
    {"FailingGuardReadWritesNoGuardAndNoWaitingTime",
     {.fl = 1, .dl = 1, .protocol = SCARD_PROTOCOL_T0, .wi = 10},
     "> 1F F0 01 74 | < F1 90\n"
     "> 1F E1 | < empty\n",
     STATUS_DEVICE_DATA_ERROR},
    {"FailingWaitingTimeIsReturned",
     {.fl = 1, .dl = 1, .protocol = SCARD_PROTOCOL_T0, .wi = 10},
     "> 1F F0 01 74 | < F1 90\n" + std::string(kGuardRead) +
         "> 1F F1 00 0E | < F1 90\n"
         "> 1F F2 00 36 7E 00 | < F1 91\n",
     STATUS_UNSUCCESSFUL},
};

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cards, ProgramTiming, testing::ValuesIn(kProgramCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct GuardCase {
    UCHAR n;
    // The two register bytes, high byte first. The guard time takes nine bits: 254 + 14 = 268 =
    // 0x10C, so its top bit lands in bit 0 of the first byte. N = 255 counts as no extra time and
    // gives 14, the same as N = 0.
    const char* written;
};

class ProgramGuardTime : public testing::TestWithParam<GuardCase> {};

TEST_P(ProgramGuardTime, ExtraGuardTimePlus14)
{
    const GuardCase& c = GetParam();
    // Only the guard write varies. The ETU and the waiting time stay the same for each N, which
    // shows that N does not enter into them.
    ReaderOnUsb rig("> 1F F0 01 74 | < F1 90\n" + std::string(kGuardRead) + "> 1F F1 " + c.written +
                    " | < F1 90\n> 1F F2 00 36 7E 00 | < F1 90\n");
    CardTiming card;
    card.n = c.n;
    SetCard(rig, card);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(N, ProgramGuardTime,
                         testing::Values(GuardCase{255, "00 0E"}, GuardCase{0, "00 0E"}, GuardCase{2, "00 10"},
                                         GuardCase{254, "01 0C"}));

// Tables of our own: F 1001 with D = 2 / 3 gives (1001 / 2) x 3 = 1500, the division first.
const CLOCK_RATE_CONVERSION kOddClock[16] = {{0, 0}, {1001, 4000000}};
// Entry 1 is the one used, matching the default indices of CardTiming. Multiplying first would
// give 3003 / 2 = 1501, or 05 DD in place of 05 DC.
const BIT_RATE_ADJUSTMENT kOddRate[16] = {{0, 0}, {2, 3}};
// With D = 1 this makes an ETU of 8192, above the largest accepted value of 4094.
const CLOCK_RATE_CONVERSION kSlowClock[16] = {{0, 0}, {8192, 4000000}};

TEST(ProgramTimingTables, DivisionComesFirstAndTruncates)
{
    ReaderOnUsb rig("> 1F F0 05 DC | < F1 90\n" + std::string(kGuardRead) +
                    "> 1F F1 00 0E | < F1 90\n> 1F F2 00 92 A1 80 | < F1 90\n");  // ETU 1500; 10 x 960 x F 1001
    SetCard(rig, CardTiming{});
    // Must follow SetCard, which would otherwise put the standard tables back.
    rig.Smartcard()->CardCapabilities.ClockRateConversion = kOddClock;
    rig.Smartcard()->CardCapabilities.BitRateAdjustment = kOddRate;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), STATUS_SUCCESS);
}

TEST(ProgramTimingTables, OnlyTheLowHalvesOfFlAndDlIndex)
{
    ReaderOnUsb rig("> 1F F0 01 74 | < F1 90\n" + std::string(kGuardRead) +
                    "> 1F F1 00 0E | < F1 90\n> 1F F2 00 36 7E 00 | < F1 90\n");
    CardTiming card;
    // The low half is 1 in both bytes, so the results equal those of the default card. The tables
    // have 16 entries, and using the whole byte as index would read far past their end.
    card.fl = 0xF1;
    card.dl = 0x71;
    SetCard(rig, card);
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), STATUS_SUCCESS);
}

TEST(ProgramTimingTables, EtuOutOfRangeStopsAfterTheBlockWaitingTime)
{
    // The block waiting time is written before the ETU is checked, so this one frame goes out even
    // though the call fails. Its value is left open.
    ReaderOnUsb rig("> 1F F3 ?? ?? ?? ?? | < F1 90\n");
    CardTiming card;
    card.protocol = SCARD_PROTOCOL_T1;
    SetCard(rig, card);
    rig.Smartcard()->CardCapabilities.ClockRateConversion = kSlowClock;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), STATUS_DATA_ERROR);
}

TEST(ProgramTimingTables, WithoutTablesNothingIsKnownAndNothingWritten)
{
    ReaderOnUsb rig("");
    SetCard(rig, CardTiming{});
    // Only the clock table is missing; the bit rate table stays. The ETU then counts as unknown,
    // which ends the call with success as a zero ETU does.
    rig.Smartcard()->CardCapabilities.ClockRateConversion = nullptr;
    EXPECT_EQ(DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard()), STATUS_SUCCESS);
    EXPECT_TRUE(rig.Trace().empty());
}

// ---------------------------------------------------------------------------------------------
// The setters

struct SetterCase {
    const char* name;
    // Takes the rig as argument because the routine is looked up in the symbols of the driver
    // serving that rig, which exists only once the test runs.
    std::function<NTSTATUS(ReaderOnUsb&)> set;
    std::string script;
    NTSTATUS expected;
};

class TimingSetter : public testing::TestWithParam<SetterCase> {};

TEST_P(TimingSetter, RangeAndLayout)
{
    const SetterCase& c = GetParam();
    ReaderOnUsb rig(c.script);
    EXPECT_EQ(c.set(rig), c.expected);
    // The status alone would not show whether a frame went out before the value was refused, so
    // the trace is checked too.
    if (c.script.empty()) {
        EXPECT_TRUE(rig.Trace().empty()) << "a value out of range sends nothing";
    }
}

// The setter `name` of the driver that serves the rig, given `value`.
#define SETTER(name, value) [](ReaderOnUsb& rig) { return DRIVER_ROUTINE(rig.Symbols(), name)(rig.Reader(), value); }

// The limits are tested on both sides: 4094 and 510 pass, 4095 and 511 do not. 0x10174 has 0x0174
// in its low 16 bits, so a check made after narrowing would accept it as 372. For the guard time
// 510 = 0x1FE, the read byte FE keeps its upper seven bits and gains bit 0, giving FF FE. A
// refused guard time does not even cause the read. The waiting times have no upper limit.
const SetterCase kSetterCases[] = {
    {"EtuLargest", SETTER(RdrSetEtu, 4094), "> 1F F0 0F FE | < F1 90", STATUS_SUCCESS},
    {"EtuZero", SETTER(RdrSetEtu, 0), "> 1F F0 00 00 | < F1 90", STATUS_SUCCESS},
    {"EtuTooLarge", SETTER(RdrSetEtu, 4095), "", STATUS_DATA_ERROR},
    {"EtuFarTooLarge", SETTER(RdrSetEtu, 0x10174), "", STATUS_DATA_ERROR},
    {"GuardLargest", SETTER(RdrSetGuardTime, 510), "> 1F E1 | < F1 FE 77\n> 1F F1 FF FE | < F1 90", STATUS_SUCCESS},
    {"GuardClearsBitZero", SETTER(RdrSetGuardTime, 14), "> 1F E1 | < F1 FF 77\n> 1F F1 FE 0E | < F1 90",
     STATUS_SUCCESS},
    {"GuardTooLarge", SETTER(RdrSetGuardTime, 511), "", STATUS_DATA_ERROR},
    {"GuardReadFails", SETTER(RdrSetGuardTime, 14), "> 1F E1 | < timeout", STATUS_IO_TIMEOUT},
    {"GuardWriteStatus", SETTER(RdrSetGuardTime, 14), "> 1F E1 | < F1 00 00\n> 1F F1 00 0E | < F1 A1", STATUS_NO_MEDIA},
    {"WaitingTimeMostSignificantFirst", SETTER(RdrSetWaitingTime, 0x12345678), "> 1F F2 12 34 56 78 | < F1 90",
     STATUS_SUCCESS},
    {"WaitingTimeAnyValue", SETTER(RdrSetWaitingTime, 0xFFFFFFFF), "> 1F F2 FF FF FF FF | < F1 90", STATUS_SUCCESS},
    {"BlockWaitingTimeMostSignificantFirst", SETTER(RdrSetBlockWaitingTime, 0x0A0B0C0D),
     "> 1F F3 0A 0B 0C 0D | < F1 90", STATUS_SUCCESS},
};

#undef SETTER

INSTANTIATE_TEST_SUITE_P(Setters, TimingSetter, testing::ValuesIn(kSetterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Every scratch block given back, whichever allocation fails

TEST(TimingPoolFailure, FullT1Programming)
{
    // The T=1 path is used because it makes every kind of timing exchange: both waiting times, the
    // ETU, and the read and write of the guard register.
    ForEachPoolFailure("> 1F F3 00 57 3F FC | < F1 90\n> 1F F0 01 74 | < F1 90\n" + std::string(kGuardRead) +
                           "> 1F F1 00 0E | < F1 90\n> 1F F2 00 00 3E 7C | < F1 90\n",
                       [](ReaderOnUsb& rig) {
                           CardTiming card;
                           card.protocol = SCARD_PROTOCOL_T1;
                           SetCard(rig, card);
                           // The status goes back to the helper, since a run with a failed
                           // allocation may end differently from the full script.
                           return DRIVER_ROUTINE(rig.Symbols(), RdrProgramTiming)(rig.Smartcard());
                       });
}

}  // namespace
