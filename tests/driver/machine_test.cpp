// The whole machine on the simulated terminal, as an application sees the reader: a session
// with T=1 and T=0 cards, card removal, the terminal pulled in the middle of a command or with a
// tracking request waiting, and the event log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_rig.h"
#include "support/card_files.h"
#include "vendor/vendor.h"

namespace {

using namespace driver_test;
using tallix_test::FileBytes;
using tallix_test::kSelectEf0101;
using tallix_test::WithStatus;

// READ BINARY at offset 0 with Le 0x10, so 16 bytes from whichever file is selected. It names no
// file itself, which is why each test sends kSelectEf0101 first.
const Bytes kReadBinary16 = {0x00, 0xB0, 0x00, 0x00, 0x10};

// The card string does double duty: it picks the simulated card and looks up the ATR that the
// power-up must return. The protocol has to be one that this card offers, or SetProtocol fails
// before any exchange.
struct SessionCase {
    const char* card;
    ULONG protocol;
};

class Session : public testing::TestWithParam<SessionCase> {};

// The order matters: the cold reset yields the ATR, the protocol is chosen next, and only then can
// commands be transmitted. The select before the read makes the expected bytes those of file 0101.
TEST_P(Session, PowerSelectExchangeAndSeeTheCardLeave)
{
    const SessionCase& c = GetParam();
    Machine machine;
    machine.LoadDriver(TallixImage());
    std::shared_ptr<sim::Terminal> simulator = SimTerminal(c.card);
    Terminal* terminal = machine.Plug(simulator);
    ASSERT_EQ(terminal->State(), PnpState::Started);
    Handle reader = machine.Open(terminal->InterfaceNames().at(0));
    ASSERT_EQ(reader.Status(), STATUS_SUCCESS);

    const IoResult atr = reader.PowerCard(SCARD_COLD_RESET);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.output, sim::AtrPresetBytes(c.card));
    const IoResult selected = reader.SetProtocol(c.protocol);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    EXPECT_EQ(selected.output, UlongBytes(c.protocol));

    EXPECT_EQ(reader.Transmit(c.protocol, kSelectEf0101).output, WithStatus({}));
    // A vendor code through the same gate: the driver's and the terminal's versions.
    const IoResult info = reader.Control(IOCTL_VENDOR_READER_INFO, {}, VENDOR_READER_INFO_LENGTH);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    // Guards the iterators on the next line, which reach up to offset 8 of the output.
    ASSERT_GE(info.output.size(), 8u);
    // Bytes 4 and 5 are the driver's version, 2.7; bytes 6 and 7 are the terminal's, 3.12.
    EXPECT_EQ(Bytes(info.output.begin() + 4, info.output.begin() + 8), (Bytes{2, 7, 3, 12}));
    const IoResult read = reader.Transmit(c.protocol, kReadBinary16);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, WithStatus(FileBytes(0x0101, 0, 16)));

    // The card is still in the slot, so this request has to stay pending. The 1000 ms pause spans
    // about two polls, which shows that a poll finding the card present doesn't complete it.
    Request gone = reader.WaitForAbsent();
    machine.Pause(1000);
    EXPECT_FALSE(gone.Done());
    simulator->RemoveCard();
    // One 500 ms poll interval plus 100 ms of margin.
    machine.Pause(600);
    ASSERT_TRUE(gone.Done()) << "a poll sees the removal within 500 ms";
    EXPECT_EQ(gone.Result().status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Transmit(c.protocol, kReadBinary16).status, STATUS_NO_MEDIA);
}

// The test name is cut to "t1" or "t0" because GoogleTest allows no hyphen in a parameter name.
// Names must also be unique, so a second card whose preset starts with the same two characters
// would need a longer name.
INSTANTIATE_TEST_SUITE_P(Cards, Session,
                         testing::Values(SessionCase{"t1-jcop", SCARD_PROTOCOL_T1},
                                         SessionCase{"t0-hist-14", SCARD_PROTOCOL_T0}),
                         [](const auto& info) { return std::string(info.param.card).substr(0, 2); });

// The cable is pulled while the card works on a command: the command fails, the reader goes
// once the application has let go, and nothing of it is left.
TEST(Unplug, InTheMiddleOfACommand)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    // The test builds the card itself, rather than through SimTerminal, to keep a pointer through
    // which it can slow the card down later.
    std::shared_ptr<sim::ProtocolCard> card = std::make_shared<sim::ProtocolCard>(sim::CardFromPreset("t1-jcop"));
    std::shared_ptr<sim::Terminal> simulator = sim::Terminal::Create();
    simulator->InsertCard(card);
    Terminal* terminal = machine.Plug(simulator);
    Handle reader = machine.Open(terminal->InterfaceNames().at(0));
    ASSERT_EQ(reader.PowerCard(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(reader.SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);
    ASSERT_EQ(reader.Transmit(SCARD_PROTOCOL_T1, kSelectEf0101).status, STATUS_SUCCESS);
    // Set only after the select, so the setup runs at normal speed. READ BINARY (0xB0) now takes 3
    // s, and the unplug after 1 s falls well inside it.
    card->SetWorkMicros(0xB0, 3'000'000);

    // The transmit input is the protocol header followed directly by the command bytes.
    Bytes transmit(sizeof(SCARD_IO_REQUEST));
    const SCARD_IO_REQUEST header{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    memcpy(transmit.data(), &header, sizeof(header));
    transmit.insert(transmit.end(), kReadBinary16.begin(), kReadBinary16.end());
    // Runs on its own thread because the request blocks until the card answers, and the test must
    // pull the terminal meanwhile.
    RequestThread command(reader, IOCTL_SMARTCARD_TRANSMIT, transmit, 64);
    machine.Pause(1000);
    ASSERT_FALSE(command.Done());
    EXPECT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    const IoResult result = command.Join();
    EXPECT_FALSE(NT_SUCCESS(result.status)) << NtStatusName(result.status);
    EXPECT_EQ(terminal->State(), PnpState::SurpriseRemoved) << "the removal waits for the open reader";
    // Closing the last handle is what lets the removal finish, so the state and pool checks must
    // come after it.
    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(terminal->State(), PnpState::Removed);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kScs4), 0u);
    EXPECT_EQ(ntos::PoolBlocksOutstanding(kSmclib), 0u);
}

TEST(Unplug, WithTheReaderOpenAndATrackingRequestWaiting)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    // An empty preset name leaves the slot empty, so the wait for a card can't complete at once.
    Terminal* terminal = machine.Plug(SimTerminal(""));
    Handle reader = machine.Open(terminal->InterfaceNames().at(0));
    Request tracking = reader.WaitForPresent();
    machine.Pause(1000);
    ASSERT_FALSE(tracking.Done());
    EXPECT_EQ(terminal->Unplug(), STATUS_SUCCESS);
    // Long enough for about four polls at 500 ms against the unplugged terminal.
    machine.Pause(2000);
    EXPECT_FALSE(tracking.Done()) << "no card came; the polls that fail tell nothing";
    EXPECT_EQ(reader.Close(), STATUS_SUCCESS);
    EXPECT_EQ(tracking.Result().status, STATUS_CANCELLED) << "the cleanup cancelled it";
    EXPECT_EQ(terminal->State(), PnpState::Removed);
    // Either outcome is accepted: the reader's entry is gone, or it remains but is disabled. The
    // empty check also protects the index.
    EXPECT_TRUE(machine.Readers(false).empty() || !machine.Readers(false)[0].enabled);
}

TEST(EventLog, ShowsTheTableTextOrTheCodeAlone)
{
    Machine machine;
    machine.LoadDriver(TallixImage());
    // Only plugged, not yet added, so the fault can be armed before AddDevice runs.
    Terminal* unmade = machine.Plug(SimTerminal(), AddOnly());
    ntos::FaultRule noDevice;
    noDevice.point = ntos::FaultPoint::IoCreateDevice;
    ntos::ArmFault(noDevice);
    EXPECT_EQ(unmade->AddDevice(), STATUS_INSUFFICIENT_RESOURCES);
    ntos::ClearFaults();

    std::shared_ptr<sim::Terminal> refusing = SimTerminal();
    sim::TerminalFault refusal;
    refusal.kind = sim::FaultKind::RefuseFrame;
    // Channel 0x1F with code 0x85 is the first frame a start sends, so the refusal fails the start
    // at its first exchange.
    refusal.channel = 0x1F;
    refusal.code = 0x85;
    refusing->ArmFault(refusal);
    machine.Plug(refusing);

    const std::vector<tallix_host::LoggedEvent> events = machine.EventLog();
    // The events are compared in order: the failed AddDevice first, then the refused start. The
    // second code has no entry in the message table, so it is formatted as the bare number.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(tallix_host::FormatEvent(events[0]), "0xC0100003  An internal i/o buffer is too small.");
    EXPECT_EQ(tallix_host::FormatEvent(events[1]), "0xC0100002");
}

}  // namespace
