// A reader over the simulated terminal with one card in its slot (or none): the smart card
// library initialised on it and the driver's card services in their slots, so that an application's
// standard requests run end to end through the library, the driver's callbacks, the reader link,
// the USB stand-in and the terminal's firmware to the card model, on the virtual clock.
//
//     tallix_test::SimReader reader(sim::CardFromPreset("t1-jcop"));
//     reader.Power(SCARD_COLD_RESET);
//     reader.SetProtocol(SCARD_PROTOCOL_T1);
//     tallix_test::TransmitResult select = reader.Transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, ...});
//
// The terminal answers the driver's start itself, so the reader learns from it whether a card is
// in the slot. No polling thread runs unless a test starts one.
#pragma once

#include <memory>
#include <string>

#include "sim/cards.h"
#include "sim/terminal.h"
#include "support/smartcard_requests.h"

namespace tallix_test {

// The terminal comes first, so that it stands before the reader over it and goes after it.
struct SimTerminalHolder {
    std::shared_ptr<sim::ProtocolCard> card;
    std::shared_ptr<sim::Terminal> terminal;

    SimTerminalHolder(std::shared_ptr<sim::ProtocolCard> inserted, const sim::TerminalSettings& settings)
        : card(std::move(inserted)), terminal(sim::Terminal::Create(settings))
    {
        if (card) terminal->InsertCard(card);
    }
};

class SimReader : private SimTerminalHolder, public LibraryReader {
    static Options TerminalAnswersStart()
    {
        Options options;
        options.answerStart = false;
        return options;
    }

public:
    explicit SimReader(sim::CardSettings card, sim::TerminalSettings settings = {})
        : SimReader(std::make_shared<sim::ProtocolCard>(std::move(card)), settings)
    {
    }
    // A null card: the slot stays empty.
    explicit SimReader(std::shared_ptr<sim::ProtocolCard> card, sim::TerminalSettings settings = {},
                       const Slots& slots = CardServices())
        : SimTerminalHolder(std::move(card), settings), LibraryReader(terminal, slots, TerminalAnswersStart())
    {
        EXPECT_EQ(ConfigureStatus(), STATUS_SUCCESS);
    }

    sim::Terminal& Terminal() { return *terminal; }
    sim::ProtocolCard& Card() { return *card; }  // the card the reader was built with

    // Frames 1F 82 (bytes sent on to the card: a T=0 unit, a T=1 block, a PTS) in the trace.
    size_t SentToCard() const
    {
        size_t sends = 0;
        for (const usbbus::TraceEntry& entry : Trace()) {
            if (!entry.in && entry.bytes.size() == 2 && entry.bytes[0] == RDR_CHANNEL && entry.bytes[1] == RDR_CMD_SEND_TO_CARD) {
                ++sends;
            }
        }
        return sends;
    }
};

}  // namespace tallix_test
