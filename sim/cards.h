// The cards behind the terminal's slot: a model interface and the T=0, T=1 and dual-protocol
// cards that run the ISO/IEC 7816-4 application of iso7816_app.h.
//
// A card is passive: the terminal powers it, hands it the bytes it transmitted (after their
// transmission time) and gets back what the card sends, as bursts with a delay before each. The
// terminal calls a card with its own lock held; a card guards its state with a lock of its own,
// so tests may look at it at any time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/atr.h"
#include "sim/iso7816_app.h"

namespace sim {

// Bytes a card sends: they start `delayMicros` after the end of what came before (the card's
// reception of the terminal's last byte, or its previous burst) and travel at `etuCycles` clock
// cycles per elementary time unit (the card's own rate when it sends them).
struct CardBurst {
    uint64_t delayMicros = 0;
    std::vector<uint8_t> bytes;
    uint32_t etuCycles = 372;
};
using CardAnswer = std::vector<CardBurst>;

class Card {
public:
    virtual ~Card() = default;
    // Contacts activated and reset released. `voltageClass` is 1 (class A, 5 V) or 2 (class B,
    // 3 V). The answer-to-reset, or nothing when the card stays mute.
    virtual CardAnswer PowerOn(uint8_t voltageClass) = 0;
    virtual void PowerOff() = 0;
    // The terminal has transmitted `bytes` to the card.
    virtual CardAnswer Receive(std::span<const uint8_t> bytes) = 0;
    // The elementary time unit the card listens at now, in clock cycles (F / D).
    virtual uint32_t EtuCycles() const = 0;
    virtual std::string Name() const = 0;
};

// How a card answers a protocol type selection request.
enum class PtsMode {
    Echo,       // repeats the request and switches to the protocol and the speed asked for
    Different,  // answers FF, PTS0, 11, PCK: the protocol asked for at the default speed
    Silent,     // does not answer
};

// What the card does with a T=0 command's procedure bytes.
struct T0Behaviour {
    bool singleByteAck = false;   // acknowledge each data byte with the complement of INS
    bool ackWithInsXor1 = false;  // acknowledge with INS XOR 1 instead of INS
    unsigned nullBytes = 0;       // NULL bytes (60) before the first procedure byte of an answer
    uint64_t nullIntervalMicros = 5000;
};

struct CardSettings {
    std::string name = "card";
    std::vector<uint8_t> atr;
    uint64_t atrDelayMicros = 300;     // from reset to the first ATR byte
    uint8_t voltageClasses = 0x03;     // bit 0: answers at class A, bit 1: at class B
    PtsMode ptsMode = PtsMode::Echo;
    uint64_t answerDelayMicros = 100;  // thinking time before any answer
    std::map<uint8_t, uint64_t> workMicros;  // extra working time of an instruction (by INS)
    T0Behaviour t0;
    std::string pin = "1234";
    uint64_t challengeSeed = 0x5EED;
};

// Counters and records a test may read.
struct CardStats {
    uint64_t blocksReceived = 0;
    uint64_t blocksWithBadEdc = 0;
    uint64_t wtxRequests = 0;
    uint64_t ifsRequests = 0;
    uint64_t resynchs = 0;
    uint64_t rBlocksSent = 0;
    uint64_t ptsRequests = 0;
    uint64_t protocolErrors = 0;  // bytes the card could not make sense of
};

// A card that speaks T=0 and/or T=1 as its ATR offers, selected by PTS or by the first offered
// protocol, and runs an Iso7816App.
class ProtocolCard : public Card {
public:
    explicit ProtocolCard(CardSettings settings);

    CardAnswer PowerOn(uint8_t voltageClass) override;
    void PowerOff() override;
    CardAnswer Receive(std::span<const uint8_t> bytes) override;
    uint32_t EtuCycles() const override;
    std::string Name() const override;

    Iso7816App& App() { return app_; }
    const AtrInfo& Atr() const { return atrInfo_; }
    int SelectedProtocol() const;  // 0 or 1; -1 while unpowered
    CardStats Stats() const;

    // Faults.
    void SetMute(bool mute);                 // no ATR and no answers
    void SetExtraDelay(uint64_t micros);     // every answer comes this much later
    void CorruptNextBlocks(unsigned count);  // T=1: the next blocks sent carry a wrong EDC
    void LoseNextBlocks(unsigned count);     // T=1: the next blocks are not sent at all
    void SetPtsMode(PtsMode mode);
    void SetT0Behaviour(const T0Behaviour& behaviour);
    void SetWorkMicros(uint8_t ins, uint64_t micros);

private:
    CardAnswer Pts(std::span<const uint8_t> request);
    CardAnswer ReceiveT0(uint8_t byte);
    CardAnswer T0Answer(const ApduResponse& r, bool withAck, uint8_t ins, uint64_t workMicros);
    CardAnswer ReceiveT1BlockFrom(size_t length);
    CardAnswer SendT1(uint8_t pcb, std::vector<uint8_t> inf, uint64_t delayMicros);
    CardAnswer NextT1Chunk(uint64_t delayMicros);
    CardAnswer Burst(std::vector<uint8_t> bytes, uint64_t delayMicros);
    uint64_t BlockWaitingMicros() const;

    mutable std::mutex lock_;
    const CardSettings settings_;
    AtrInfo atrInfo_;
    Iso7816App app_;
    bool powered_ = false;
    bool mute_ = false;
    uint64_t extraDelay_ = 0;
    int protocol_ = 0;
    uint8_t fi_ = 1, di_ = 1;
    bool ptsWindow_ = false;
    std::vector<uint8_t> input_;
    CardStats stats_;

    // T=0
    struct T0State {
        bool receivingData = false;
        std::vector<uint8_t> header;
        std::vector<uint8_t> data;
        size_t expected = 0;
        std::vector<uint8_t> pending;  // answer data waiting for GET RESPONSE
        uint8_t pendingSw1 = 0x90, pendingSw2 = 0x00;
    } t0_;

    // T=1
    struct T1State {
        uint8_t ns = 0, nr = 0;
        uint8_t ifsd = 32;
        std::vector<uint8_t> chainIn;
        std::vector<uint8_t> out;      // response still to send (chained)
        size_t outOffset = 0;
        size_t lastChunk = 0;
        bool chaining = false;
        std::vector<uint8_t> lastBlock;
        bool waitingWtx = false;
        uint64_t remainingWorkMicros = 0;
        unsigned corrupt = 0, lose = 0;
    } t1_;
    PtsMode ptsMode_;
    T0Behaviour t0Behaviour_;
    std::map<uint8_t, uint64_t> workMicros_;
};

// A T=0 card; by default with the "t0-hist-14" answer-to-reset.
class T0Card : public ProtocolCard {
public:
    explicit T0Card(CardSettings settings = Defaults());
    static CardSettings Defaults();
};

// A T=1 card; by default with the "t1-jcop" answer-to-reset (LRC, IFSC 254, BWI 4).
class T1Card : public ProtocolCard {
public:
    explicit T1Card(CardSettings settings = Defaults());
    static CardSettings Defaults();
};

// Settings of a card for one of the ATR presets.
CardSettings CardFromPreset(const std::string& presetName);

}  // namespace sim
