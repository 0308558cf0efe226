/*
 * Simulates a smart card at byte level: bytes from the terminal go in, and timed bursts at the
 * card's current rate come out. PowerOn settles protocol and rate from the ATR and must come
 * first, because Receive answers nothing while the card is unpowered. Receive handles an optional
 * PTS exchange, then feeds the T=0 state machine byte by byte or collects T=1 blocks. Both paths
 * build an Apdu for app_ and wrap its response for the line. PowerOn, PowerOff and Receive hold
 * lock_ throughout, and the private helpers rely on that.
 */
#include "sim/cards.h"

#include <algorithm>
#include <bit>

#include "sim/t1_block.h"

namespace sim {

namespace {
constexpr uint64_t kCardClockHz = 3580000;
}

// The later initialisers must read settings_ and not the moved-from parameter, which works because
// settings_ is declared first. The PTS mode, T=0 behaviour and work times are copied out because
// the setters change them while settings_ is const.
ProtocolCard::ProtocolCard(CardSettings settings)
    : settings_(std::move(settings)), atrInfo_(ParseAtr(settings_.atr)), app_(settings_.pin, settings_.challengeSeed),
      ptsMode_(settings_.ptsMode), t0Behaviour_(settings_.t0), workMicros_(settings_.workMicros)
{
}

std::string ProtocolCard::Name() const { return settings_.name; }

// The private helpers call the free sim::EtuCycles instead, since lock_ is not recursive and they
// run with it held.
uint32_t ProtocolCard::EtuCycles() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sim::EtuCycles(fi_, di_);
}

int ProtocolCard::SelectedProtocol() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return powered_ ? protocol_ : -1;
}

CardStats ProtocolCard::Stats() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

void ProtocolCard::SetMute(bool mute)
{
    std::lock_guard<std::mutex> guard(lock_);
    mute_ = mute;
}

void ProtocolCard::SetExtraDelay(uint64_t micros)
{
    std::lock_guard<std::mutex> guard(lock_);
    extraDelay_ = micros;
}

void ProtocolCard::CorruptNextBlocks(unsigned count)
{
    std::lock_guard<std::mutex> guard(lock_);
    t1_.corrupt = count;
}

void ProtocolCard::LoseNextBlocks(unsigned count)
{
    std::lock_guard<std::mutex> guard(lock_);
    t1_.lose = count;
}

void ProtocolCard::SetPtsMode(PtsMode mode)
{
    std::lock_guard<std::mutex> guard(lock_);
    ptsMode_ = mode;
}

void ProtocolCard::SetT0Behaviour(const T0Behaviour& behaviour)
{
    std::lock_guard<std::mutex> guard(lock_);
    t0Behaviour_ = behaviour;
}

void ProtocolCard::SetWorkMicros(uint8_t ins, uint64_t micros)
{
    std::lock_guard<std::mutex> guard(lock_);
    workMicros_[ins] = micros;
}

// Stamps the burst with the rate of this moment, so a caller that changes fi_ or di_ must build
// its answer first, as Pts does. The extra delay is added here as well.
CardAnswer ProtocolCard::Burst(std::vector<uint8_t> bytes, uint64_t delayMicros)
{
    CardAnswer answer;
    answer.push_back(CardBurst{delayMicros + extraDelay_, std::move(bytes), sim::EtuCycles(fi_, di_)});
    return answer;
}

CardAnswer ProtocolCard::PowerOn(uint8_t voltageClass)
{
    std::lock_guard<std::mutex> guard(lock_);
    powered_ = true;
    input_.clear();
    // The fault counters outlive the reset of the protocol state, so faults can be armed before
    // power-on.
    unsigned corrupt = t1_.corrupt, lose = t1_.lose;
    t0_ = T0State{};
    t1_ = T1State{};
    t1_.corrupt = corrupt;
    t1_.lose = lose;
    app_.Reset();
    if (atrInfo_.specificMode) {
        protocol_ = atrInfo_.specificProtocol == 1 ? 1 : 0;
        fi_ = atrInfo_.fi;
        di_ = atrInfo_.di;
        ptsWindow_ = false;
    } else {
        // In negotiable mode the card starts with its first offered protocol at the default rate,
        // and a PTS request may come as the first bytes.
        protocol_ = atrInfo_.firstProtocol == 1 ? 1 : 0;
        fi_ = 1;
        di_ = 1;
        ptsWindow_ = atrInfo_.valid;
    }
    // The range test must precede the shift, which would get a negative count for class 0. Class 2
    // tests 1 << 1, the second bit of the mask.
    if (mute_ || voltageClass < 1 || voltageClass > 2 || !(settings_.voltageClasses & (1u << (voltageClass - 1))))
        return {};
    // Every answer-to-reset comes at the default rate (F 372, D 1), even when TA2 names a rate
    // for what follows.
    return CardAnswer{CardBurst{settings_.atrDelayMicros + extraDelay_, settings_.atr, 372}};
}

void ProtocolCard::PowerOff()
{
    std::lock_guard<std::mutex> guard(lock_);
    powered_ = false;
    input_.clear();
}

CardAnswer ProtocolCard::Receive(std::span<const uint8_t> bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!powered_ || mute_ || bytes.empty()) return {};
    CardAnswer answer;
    auto append = [&](CardAnswer more) { answer.insert(answer.end(), more.begin(), more.end()); };
    size_t i = 0;
    if (ptsWindow_) {
        // Only a leading FF starts a PTS request. Any other byte closes the window until the next
        // PowerOn and is handled below as protocol traffic.
        if (input_.empty() && bytes[0] != 0xFF) {
            ptsWindow_ = false;
        } else {
            for (; i < bytes.size(); ++i) {
                input_.push_back(bytes[i]);
                if (input_.size() >= 2) {
                    // PTSS, PTS0 and PCK make three bytes, and bits 5 to 7 of PTS0 each announce
                    // one more. For FF 11 95 7B, (11 >> 4) & 7 is 1, so the length is 4.
                    size_t length = 3u + static_cast<size_t>(std::popcount(static_cast<unsigned>((input_[1] >> 4) & 7)));
                    if (input_.size() == length) {
                        ptsWindow_ = false;
                        std::vector<uint8_t> request = std::move(input_);
                        input_.clear();
                        append(Pts(request));
                        ++i;
                        break;
                    }
                }
            }
            if (ptsWindow_) return answer;
            if (i < bytes.size()) stats_.protocolErrors++;  // bytes beyond the request are noise
            return answer;
        }
    }
    if (protocol_ == 0) {
        for (; i < bytes.size(); ++i) append(ReceiveT0(bytes[i]));
        return answer;
    }
    input_.insert(input_.end(), bytes.begin() + static_cast<long>(i), bytes.end());
    while (true) {
        // One call may bring part of a block or several blocks. Complete ones are answered in
        // order; a zero or unmet length leaves the bytes in input_ for the next call.
        size_t expected = t1::ExpectedLength(input_, atrInfo_.crc);
        if (expected == 0 || input_.size() < expected) break;
        append(ReceiveT1BlockFrom(expected));
    }
    return answer;
}

CardAnswer ProtocolCard::Pts(std::span<const uint8_t> request)
{
    stats_.ptsRequests++;
    if (t1::Lrc(request) != 0) {
        stats_.protocolErrors++;
        return {};
    }
    uint8_t pts0 = request[1];
    uint8_t protocol = pts0 & 0x0F;
    uint8_t pts1 = (pts0 & 0x10) ? request[2] : 0x11;
    if (protocol > 1 || !(atrInfo_.protocols & (1u << protocol))) return {};
    switch (ptsMode_) {
    case PtsMode::Silent:
        return {};
    case PtsMode::Different: {
        std::vector<uint8_t> reply = {0xFF, static_cast<uint8_t>(0x10 | protocol), 0x11};
        reply.push_back(t1::Lrc(reply));
        CardAnswer answer = Burst(reply, settings_.answerDelayMicros);
        protocol_ = protocol;
        fi_ = 1;
        di_ = 1;
        return answer;
    }
    case PtsMode::Echo:
        break;
    }
    uint8_t fi = pts1 >> 4, di = pts1 & 0x0F;
    bool speedOk = FiValue(fi) != 0 && DiValue(di) != 0 && DiValue(di) <= DiValue(atrInfo_.di) &&
                   FiValue(fi) <= std::max<uint32_t>(FiValue(atrInfo_.fi), 372);
    std::vector<uint8_t> reply;
    if (speedOk) {
        reply.assign(request.begin(), request.end());
    } else {
        // The speed cannot be had: the answer leaves PTS1 out, which keeps the default speed.
        reply = {0xFF, protocol};
        reply.push_back(t1::Lrc(reply));
        fi = 1;
        di = 1;
    }
    // The answer still travels at the old rate, so the burst is built before fi_ and di_ change.
    CardAnswer answer = Burst(reply, settings_.answerDelayMicros);
    protocol_ = protocol;
    fi_ = fi;
    di_ = di;
    return answer;
}

// ---------------------------------------------------------------------------------------------
// T=0

CardAnswer ProtocolCard::T0Answer(const ApduResponse& r, bool withAck, uint8_t ins, uint64_t workMicros)
{
    // NULL bytes go out in bursts of their own, before the acknowledge, data and status. With two
    // of them, a 100 µs answer delay, a 5000 µs interval, 20000 µs of work and no extra delay, the
    // bursts wait 100, 5000 and 25000 µs. Data is sent only when withAck is set.
    CardAnswer answer;
    for (unsigned n = 0; n < t0Behaviour_.nullBytes; ++n) {
        auto burst = Burst({0x60}, n == 0 ? settings_.answerDelayMicros : t0Behaviour_.nullIntervalMicros);
        answer.insert(answer.end(), burst.begin(), burst.end());
    }
    // The NULL bytes keep the terminal waiting while the card works: the working time comes on
    // top of them, however many there are.
    uint64_t delay = (t0Behaviour_.nullBytes ? t0Behaviour_.nullIntervalMicros : settings_.answerDelayMicros) + workMicros;
    uint8_t ack = t0Behaviour_.ackWithInsXor1 ? static_cast<uint8_t>(ins ^ 1) : ins;
    std::vector<uint8_t> bytes;
    if (withAck && !r.data.empty()) {
        if (t0Behaviour_.singleByteAck) {
            // For INS B0 each data byte follows its own 4F, the complement, instead of one B0
            // ahead of them all.
            for (uint8_t b : r.data) {
                bytes.push_back(static_cast<uint8_t>(~ack));
                bytes.push_back(b);
            }
        } else {
            bytes.push_back(ack);
            bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        }
    }
    bytes.push_back(r.sw1);
    bytes.push_back(r.sw2);
    auto burst = Burst(std::move(bytes), delay);
    answer.insert(answer.end(), burst.begin(), burst.end());
    return answer;
}

// Advances the T=0 state by one byte. After five header bytes, an instruction that sends data
// enters receivingData until P3 bytes have arrived; others are answered at once. An empty answer
// means the card waits for more.
CardAnswer ProtocolCard::ReceiveT0(uint8_t byte)
{
    auto sw = [&](uint8_t sw1, uint8_t sw2, uint8_t ins) { return T0Answer(ApduResponse{{}, sw1, sw2}, false, ins, 0); };
    if (t0_.receivingData) {
        t0_.data.push_back(byte);
        uint8_t ins = t0_.header[1];
        uint8_t ack = t0Behaviour_.ackWithInsXor1 ? static_cast<uint8_t>(ins ^ 1) : ins;
        if (t0_.data.size() < t0_.expected) {
            if (t0Behaviour_.singleByteAck) return Burst({static_cast<uint8_t>(~ack)}, settings_.answerDelayMicros);
            return {};
        }
        t0_.receivingData = false;
        std::vector<uint8_t> command = std::move(t0_.header);
        t0_.header.clear();
        command.insert(command.end(), t0_.data.begin(), t0_.data.end());
        t0_.data.clear();
        auto apdu = ParseApdu(command);
        uint64_t work = workMicros_.count(ins) ? workMicros_[ins] : 0;
        if (!apdu) return sw(0x67, 0x00, ins);
        ApduResponse r = app_.Process(*apdu);
        if (!r.data.empty()) {
            // T=0 cannot return data to a command that sent some, so the response waits for GET
            // RESPONSE and SW2 gives its length, with 256 written as 00.
            t0_.pending = r.data;
            t0_.pendingSw1 = r.sw1;
            t0_.pendingSw2 = r.sw2;
            return T0Answer(ApduResponse{{}, 0x61, static_cast<uint8_t>(r.data.size() & 0xFF)}, false, ins, work);
        }
        return T0Answer(r, false, ins, work);
    }
    t0_.header.push_back(byte);
    if (t0_.header.size() < 5) return {};
    std::vector<uint8_t> header = std::move(t0_.header);
    t0_.header.clear();
    uint8_t ins = header[1];
    uint8_t p3 = header[4];
    // INS values 6x and 9x are invalid in T=0, because an acknowledge equal to INS could not be
    // told from a NULL or status byte.
    if ((ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90) return sw(0x6D, 0x00, ins);
    uint64_t work = workMicros_.count(ins) ? workMicros_[ins] : 0;
    if (ins == 0xC0 && header[0] == 0x00) {
        if (t0_.pending.empty()) return sw(0x69, 0x85, ins);
        size_t le = p3 == 0 ? 256 : p3;
        // 6C tells the exact length and the data stays pending: with 20 bytes held, P3 00 asks for
        // 256 and gets 6C 14.
        if (le > t0_.pending.size()) return sw(0x6C, static_cast<uint8_t>(t0_.pending.size() & 0xFF), ins);
        ApduResponse r;
        r.data.assign(t0_.pending.begin(), t0_.pending.begin() + static_cast<long>(le));
        t0_.pending.erase(t0_.pending.begin(), t0_.pending.begin() + static_cast<long>(le));
        // A partial read keeps the rest: of 26 bytes held, taking ten gives 61 10, hex for the 16
        // left. The application's own status goes out with the last part.
        if (!t0_.pending.empty()) {
            r.sw1 = 0x61;
            r.sw2 = static_cast<uint8_t>(std::min<size_t>(t0_.pending.size(), 256) & 0xFF);
        } else {
            r.sw1 = t0_.pendingSw1;
            r.sw2 = t0_.pendingSw2;
        }
        return T0Answer(r, true, ins, work);
    }
    t0_.pending.clear();
    if (Iso7816App::InstructionSendsData(ins)) {
        // P3 of zero means no data phase, so the command runs at once. VERIFY uses this to ask for
        // the tries left. Response data is dropped and only the status is sent.
        if (p3 == 0) {
            Apdu apdu{header[0], ins, header[2], header[3], {}, false, 0};
            ApduResponse r = app_.Process(apdu);
            return T0Answer(ApduResponse{{}, r.sw1, r.sw2}, false, ins, work);
        }
        // What the header alone can decide is refused before the acknowledge, so the terminal
        // sends no data. Such a command does not reach Process and is missing from CommandsSeen.
        if (auto refusal = app_.RefuseBeforeData(header[0], ins, header[2], header[3])) {
            return T0Answer(ApduResponse{{}, refusal->sw1, refusal->sw2}, false, ins, 0);
        }
        t0_.header = header;
        t0_.receivingData = true;
        t0_.expected = p3;
        t0_.data.clear();
        uint8_t ack = t0Behaviour_.ackWithInsXor1 ? static_cast<uint8_t>(ins ^ 1) : ins;
        CardAnswer answer;
        for (unsigned n = 0; n < t0Behaviour_.nullBytes; ++n) {
            auto burst = Burst({0x60}, n == 0 ? settings_.answerDelayMicros : t0Behaviour_.nullIntervalMicros);
            answer.insert(answer.end(), burst.begin(), burst.end());
        }
        auto burst = Burst({t0Behaviour_.singleByteAck ? static_cast<uint8_t>(~ack) : ack},
                           t0Behaviour_.nullBytes ? t0Behaviour_.nullIntervalMicros : settings_.answerDelayMicros);
        answer.insert(answer.end(), burst.begin(), burst.end());
        return answer;
    }
    Apdu apdu{header[0], ins, header[2], header[3], {}, true, p3 == 0 ? 256u : p3};
    ApduResponse r = app_.Process(apdu);
    if (r.data.empty()) return T0Answer(r, false, ins, work);
    // T=0 hands over exactly P3 bytes or none: reading the 16-byte file 2F01 with P3 00 gives 6C
    // 10, and the terminal repeats the command with P3 10.
    if (r.data.size() != apdu.le) return sw(0x6C, static_cast<uint8_t>(r.data.size() & 0xFF), ins);
    if (r.sw1 == 0x62 && r.sw2 == 0x82) {
        r.sw1 = 0x90;
        r.sw2 = 0x00;
    }
    return T0Answer(r, true, ins, work);
}

// ---------------------------------------------------------------------------------------------
// T=1

uint64_t ProtocolCard::BlockWaitingMicros() const
{
    // With BWI 4 and 372 cycles per etu this is 5713920 + 4092 = 5718012 cycles, or 1597210 µs at
    // the card clock.
    uint64_t cycles = (uint64_t{1} << atrInfo_.bwi) * 960 * 372 + 11ull * sim::EtuCycles(fi_, di_);
    return cycles * 1000000 / kCardClockHz;
}

CardAnswer ProtocolCard::SendT1(uint8_t pcb, std::vector<uint8_t> inf, uint64_t delayMicros)
{
    // The block is stored before the faults apply, so a repeat request gets it intact. Loss is
    // tested first, and a lost block does not use up a corrupt count.
    std::vector<uint8_t> block = t1::Build(0, pcb, inf, atrInfo_.crc);
    t1_.lastBlock = block;
    if (t1::IsR(pcb)) stats_.rBlocksSent++;
    if (t1_.lose > 0) {
        t1_.lose--;
        return {};
    }
    if (t1_.corrupt > 0) {
        t1_.corrupt--;
        block.back() ^= 0x5A;
    }
    return Burst(std::move(block), delayMicros);
}

CardAnswer ProtocolCard::NextT1Chunk(uint64_t delayMicros)
{
    // Sends at most ifsd bytes of t1_.out: a 258-byte response with ifsd 254 goes as 254 bytes
    // with the more bit, then 4. ns flips at once and so names the block after this one; chaining
    // records that an R-block must fetch the rest.
    size_t remaining = t1_.out.size() - t1_.outOffset;
    size_t chunk = std::min<size_t>(remaining, t1_.ifsd);
    bool more = chunk < remaining;
    std::vector<uint8_t> inf(t1_.out.begin() + static_cast<long>(t1_.outOffset),
                             t1_.out.begin() + static_cast<long>(t1_.outOffset + chunk));
    t1_.outOffset += chunk;
    uint8_t pcb = t1::MakeI(t1_.ns, more);
    t1_.ns ^= 1;
    t1_.chaining = more;
    if (!more) {
        t1_.out.clear();
        t1_.outOffset = 0;
    }
    return SendT1(pcb, std::move(inf), delayMicros);
}

CardAnswer ProtocolCard::ReceiveT1BlockFrom(size_t length)
{
    std::vector<uint8_t> bytes(input_.begin(), input_.begin() + static_cast<long>(length));
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
    stats_.blocksReceived++;
    const uint64_t delay = settings_.answerDelayMicros;
    // The R-block carries the unchanged nr, which asks for the same block again. Error 1 marks a
    // bad EDC, 2 anything else.
    auto reject = [&](uint8_t error) {
        if (error == 1) stats_.blocksWithBadEdc++;
        else stats_.protocolErrors++;
        return SendT1(t1::MakeR(t1_.nr, error), {}, delay);
    };
    t1::Block block;
    switch (t1::Parse(bytes, atrInfo_.crc, &block)) {
    case t1::ParseResult::Ok: break;
    case t1::ParseResult::BadEdc: return reject(1);
    default: return reject(2);
    }
    if (t1::IsI(block.pcb)) {
        // A wrong sequence number, a block above IFSC or a new command during a pending time
        // extension is refused before nr or the chain changes.
        if (t1::INs(block.pcb) != t1_.nr || block.inf.size() > atrInfo_.ifsc || t1_.waitingWtx) return reject(2);
        t1_.nr ^= 1;
        t1_.chaining = false;
        t1_.chainIn.insert(t1_.chainIn.end(), block.inf.begin(), block.inf.end());
        if (t1::IMore(block.pcb)) return SendT1(t1::MakeR(t1_.nr, 0), {}, delay);
        auto apdu = ParseApdu(t1_.chainIn);
        t1_.chainIn.clear();
        ApduResponse r = apdu ? app_.Process(*apdu) : ApduResponse{{}, 0x67, 0x00};
        t1_.out = r.Bytes();
        t1_.outOffset = 0;
        uint64_t work = apdu && workMicros_.count(apdu->ins) ? workMicros_[apdu->ins] : 0;
        uint64_t bwt = BlockWaitingMicros();
        // Work beyond the block waiting time needs a WTX request first. The multiplier is the
        // rounded-up quotient plus one, capped at 255 to fit its byte: 5000000 µs over 1597210
        // rounds up to 4, giving 5. The response already sits in t1_.out until the terminal
        // agrees.
        if (work > bwt) {
            uint64_t factor = std::min<uint64_t>((work + bwt - 1) / bwt + 1, 255);
            t1_.waitingWtx = true;
            t1_.remainingWorkMicros = work;
            stats_.wtxRequests++;
            return SendT1(t1::kPcbS | t1::kSWtx, {static_cast<uint8_t>(factor)}, delay);
        }
        return NextT1Chunk(delay + work);
    }
    if (t1::IsR(block.pcb)) {
        if (!block.inf.empty()) return reject(2);
        // ns is the number after the last I-block, so an R-block naming it acknowledges that
        // block. After chained block 0, R(1) brings the next piece and R(0) repeats block 0.
        if (t1_.chaining && t1::RNr(block.pcb) == t1_.ns) return NextT1Chunk(delay);
        if (t1_.lastBlock.empty()) return reject(2);
        std::vector<uint8_t> again = t1_.lastBlock;
        return Burst(std::move(again), delay);
    }
    uint8_t type = block.pcb & 0x1F;
    bool response = (block.pcb & t1::kSResponse) != 0;
    if (!response) {
        switch (type) {
        case t1::kSResynch:
            stats_.resynchs++;
            t1_.ns = t1_.nr = 0;
            t1_.ifsd = 32;
            t1_.chainIn.clear();
            t1_.out.clear();
            t1_.outOffset = 0;
            t1_.chaining = false;
            t1_.waitingWtx = false;
            return SendT1(t1::kPcbS | t1::kSResponse | t1::kSResynch, {}, delay);
        case t1::kSIfs:
            // Sizes run from 1 to 254. A zero would make NextT1Chunk send empty pieces without
            // end.
            if (block.inf.size() != 1 || block.inf[0] == 0 || block.inf[0] == 0xFF) return reject(2);
            stats_.ifsRequests++;
            t1_.ifsd = block.inf[0];
            return SendT1(t1::kPcbS | t1::kSResponse | t1::kSIfs, block.inf, delay);
        case t1::kSAbort:
            t1_.chainIn.clear();
            t1_.out.clear();
            t1_.outOffset = 0;
            t1_.chaining = false;
            return SendT1(t1::kPcbS | t1::kSResponse | t1::kSAbort, {}, delay);
        default:
            return reject(2);
        }
    }
    // WTX is the one S-request this card sends, so its reply is the one S-response accepted. The
    // held answer then follows after the full work time.
    if (type == t1::kSWtx && t1_.waitingWtx && block.inf.size() == 1) {
        t1_.waitingWtx = false;
        return NextT1Chunk(delay + t1_.remainingWorkMicros);
    }
    return reject(2);
}

// ---------------------------------------------------------------------------------------------

CardSettings T0Card::Defaults()
{
    CardSettings s;
    s.name = "T=0 card";
    s.atr = AtrPresetBytes("t0-hist-14");
    return s;
}

// The protocol follows from the ATR, not from this class: settings whose ATR offers T=1 first give
// a card that speaks T=1.
T0Card::T0Card(CardSettings settings) : ProtocolCard(std::move(settings)) {}

CardSettings T1Card::Defaults()
{
    CardSettings s;
    s.name = "T=1 card";
    s.atr = AtrPresetBytes("t1-jcop");
    return s;
}

T1Card::T1Card(CardSettings settings) : ProtocolCard(std::move(settings)) {}

CardSettings CardFromPreset(const std::string& presetName)
{
    CardSettings s;
    s.name = presetName;
    s.atr = AtrPresetBytes(presetName);
    return s;
}

}  // namespace sim
