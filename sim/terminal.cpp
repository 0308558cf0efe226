// The simulated terminal: its USB side (descriptors, the transfer queues and their timing), the
// reader channel 0x1F, the card line with its timing, and the pass-through that runs T=0 or T=1
// in the terminal. The keypad channels are in keypad.cpp, the PIN step in pin_step.cpp.

#include "sim/t1_block.h"
#include "sim/terminal_impl.h"

namespace sim {

// With a history limit of 0 no entry is stored and just the drop count grows. Otherwise a slot of
// the log is filled field by field, so every field must be set here.
void Terminal::Impl::Note(LogEntry::Kind kind, const std::vector<uint8_t>& bytes, std::string_view note)
{
    if (settings.historyLimit == 0) {
        ++historyDropped;
        return;
    }
    LogEntry* entry = log.Slot(settings.historyLimit, historyDropped);
    entry->time = Now();
    entry->kind = kind;
    entry->bytes.assign(bytes.begin(), bytes.end());
    entry->note.assign(note);
}

LONGLONG Terminal::Impl::CyclesToTicks(uint64_t cycles) const
{
    // The product is formed in 64 bits before the division, so fractions of a tick are lost once,
    // at the end. With 10 ticks to the microsecond, 12000 cycles at 4 MHz give 30000 ticks. The
    // clock setting must not be zero.
    return static_cast<LONGLONG>(cycles * static_cast<uint64_t>(ntos::kTicksPerSecond) / settings.cardClockHz);
}

bool Terminal::Impl::RateMismatch(uint32_t cardEtu) const
{
    // The larger value comes first because the numbers are unsigned and a negative difference
    // would wrap. More than one twentieth of the terminal's own etu counts as a mismatch: at 372 a
    // card at 390 passes (18 * 20 = 360), one at 391 does not (19 * 20 = 380).
    uint32_t diff = cardEtu > etu ? cardEtu - etu : etu - cardEtu;
    return diff * 20 > etu;
}

// Finds an armed fault of a kind that applies, and uses one of its firings.
std::optional<TerminalFault> Terminal::Impl::TakeFault(FaultKind kind, int channel, int code)
{
    // Faults are tried in the order they were armed, and the first that fits wins. One whose start
    // transfer has not been reached is passed over, not removed.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->kind != kind) continue;
        if (it->fromTransfer > transfers) continue;
        if (kind == FaultKind::RefuseFrame) {
            // A negative channel or code in the fault matches whatever the frame has. A frame
            // without a second byte comes in with code -1, so it can match just the faults that
            // leave the code open.
            if (it->channel >= 0 && it->channel != channel) continue;
            if (it->code >= 0 && it->code != code) continue;
        }
        // Copied before the count is touched, because the erase below would leave the iterator
        // dangling. A count of 0 is not decremented, so such a fault keeps firing until the faults
        // are cleared.
        TerminalFault fault = *it;
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

void Terminal::Impl::CancelAllTimersLocked()
{
    // The caller holds the lock. A callback that has already started may still be waiting for it,
    // which is why the due functions check the state again after locking.
    for (const PendingTimers::Entry& entry : timers.entries) ntos::CancelTimer(entry.id);
    timers.entries.clear();
}

// ---------------------------------------------------------------------------------------------
// USB transfers

void Terminal::Impl::Submit(const usbbus::TransferPtr& transfer)
{
    // What to do is decided under the lock and carried out after it is released: OutDue and InDue
    // take the same non-recursive mutex, so calling them from inside the block would deadlock.
    bool stall = false;
    bool outNow = false;    // an OUT frame taken in at once, in the submitter's thread
    uint64_t inNow = 0;     // an IN pairing completed at once, likewise
    {
        std::lock_guard<std::mutex> guard(lock);
        if (unplugged) return;
        // Counted before any fault is looked up, so a fault set to start at transfer 1 can already
        // hit the first one. Transfers that end in a stall count too.
        transfers++;
        bool endpointOk = transfer->IsIn() ? transfer->EndpointAddress() == 0x82 : transfer->EndpointAddress() == 0x01;
        // The fault is asked for last, so a transfer that would stall anyway does not use up a
        // firing.
        if (!configured || !endpointOk || TakeFault(FaultKind::Stall)) {
            stall = true;
            Note(LogEntry::Kind::Event, {}, "transfer stalled");
        } else if (transfer->IsIn()) {
            // The transfer is not queued at all, so no later reply can be paired with it.
            if (TakeFault(FaultKind::StopAnswering)) {
                Note(LogEntry::Kind::Event, {}, "IN transfer left unanswered");
                return;
            }
            pendingIn.push_back(transfer);
            inNow = PumpLocked(true);
        } else {
            LONGLONG extra = 0;
            if (auto slow = TakeFault(FaultKind::SlowTransfers)) extra = slow->value;
            const LONGLONG due = Now() + settings.latency + extra;
            // Without latency the frame is taken in now, unless earlier frames still wait for
            // their time: frames are taken in the order they came.
            ntos::TimerId timer = 0;
            // With latency 0 and an empty queue the frame is handled in the submitter's thread.
            // With a latency of 500 ticks, or with one frame still queued, it gets a timer
            // instead.
            if (due <= Now() && outQueue.empty()) {
                outNow = true;
            } else {
                timer = Schedule(due, [](Impl& impl) { impl.OutDue(); }, "tallix OUT");
            }
            // Queued even when it is taken in at once, since OutDue works from the front of the
            // queue and Cancelled must be able to find the transfer in the meantime. A timer
            // firing early has to wait for the lock, and so finds the item here.
            outQueue.push_back(OutItem{transfer, timer});
        }
    }
    if (stall) transfer->Complete(usbbus::kUsbdStall);
    if (outNow) OutDue(transfer.get());
    if (inNow != 0) RunInDue(inNow);
}

// Takes in the frame at the front of the queue, then completes its transfer, then pairs a waiting
// reply. A timer does not say which frame it was set for; one timer for each delayed frame keeps
// the two in step. The caller must not hold the lock.
void Terminal::Impl::OutDue(const usbbus::Transfer* expected)
{
    usbbus::TransferPtr transfer;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (outQueue.empty() || unplugged) return;
        // Taken in at once: only if it is still first (not cancelled meanwhile); the frames
        // behind it keep their own times.
        if (expected != nullptr && outQueue.front().transfer.get() != expected) return;
        transfer = outQueue.front().transfer;
        outQueue.pop_front();
        // A transfer already completed elsewhere is dropped here, and its frame has no effect on
        // the terminal.
        if (transfer->Completed()) return;
        // While this is set, Transmit may put bytes for the card in a list instead of setting a
        // timer. The list is delivered once the frame's handler has returned, so the card's answer
        // meets a state that is fully set up.
        inFrame = true;
        ProcessFrameLocked(transfer->OutData());
        inFrame = false;
        DeliverLineArrivalsLocked();
    }
    // Completed without the lock and before this thread pairs the answer, so the host's OUT is
    // finished before this call hands over the reply to it.
    transfer->Complete(usbbus::kUsbdSuccess);
    uint64_t inNow = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        inNow = PumpLocked(true);
    }
    if (inNow != 0) RunInDue(inNow);
}

// Pairs the oldest reply with the oldest waiting IN transfer, one pair at a time. The lock must be
// held. A result other than 0 is the serial of a pairing that is due now and that the caller must
// finish with RunInDue after unlocking; 0 means that nothing was paired or that a timer will
// finish it.
uint64_t Terminal::Impl::PumpLocked(bool callerCompletes)
{
    if (inFlight.active || pendingIn.empty() || unplugged) return 0;
    QueuedReply reply;
    // Regular replies go ahead of raw bytes, which are handed out when no reply is waiting.
    if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
    } else if (!rawIn.empty()) {
        reply.bytes = std::move(rawIn.front());
        reply.readyAt = Now();
        rawIn.pop_front();
    } else {
        return 0;
    }
    inFlight.transfer = std::move(pendingIn.front());
    pendingIn.pop_front();
    inFlight.reply = std::move(reply);
    inFlight.active = true;
    // The serial tells this pairing from a later one. It is raised before use, so the first is 1
    // and 0 stays free to mean none.
    inFlight.serial = ++inFlightSerial;
    LONGLONG extra = 0;
    if (auto slow = TakeFault(FaultKind::SlowTransfers)) extra = slow->value;
    // Latency counts from the moment both the transfer and the reply are there. A reply ready at
    // 500, paired at 300 with latency 100, goes out at 600.
    LONGLONG at = std::max(Now(), inFlight.reply.readyAt) + settings.latency + extra;
    // Callers that keep the lock or ignore the result leave the flag unset, and then even a reply
    // that is due goes through a timer. Otherwise the pair would stay in flight with nobody to
    // finish it.
    if (callerCompletes && at <= Now()) {
        inFlight.timer = 0;
        return inFlight.serial;
    }
    inFlight.timer = Schedule(at, [](Impl& impl) { impl.InDue(); }, "tallix IN");
    return 0;
}

// Each completion may pair the next reply at once. Looping over the returned serials, instead of
// recursing, keeps the stack flat when many replies are waiting.
void Terminal::Impl::RunInDue(uint64_t serial)
{
    while (serial != 0) serial = InDue(serial);
}

// Finishes the pairing in flight: takes it under the lock, completes the transfer without it, then
// locks again to settle what became of the reply. A timer passes no serial; a caller that
// completes at once passes the one it got from PumpLocked. Returns the serial of a next pairing
// that is due, or 0.
uint64_t Terminal::Impl::InDue(uint64_t serial)
{
    usbbus::TransferPtr transfer;
    QueuedReply reply;
    std::vector<uint8_t> bytes;
    bool cut = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!inFlight.active || unplugged) return 0;
        if (serial != 0 && inFlight.serial != serial) return 0;  // cancelled, and paired anew
        transfer = std::move(inFlight.transfer);
        reply = std::move(inFlight.reply);
        inFlight = InFlight{};
        // The fault is used up even when the reply is already short enough to go out whole.
        if (auto shorter = TakeFault(FaultKind::ShortTransfer); shorter && reply.bytes.size() > shorter->value) {
            // Copied, not moved, so the reply keeps its full bytes in case the host refuses the
            // transfer and it has to be queued again.
            bytes.assign(reply.bytes.begin(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(shorter->value));
            cut = true;
        } else {
            bytes = std::move(reply.bytes);
        }
        Note(LogEntry::Kind::Reply, bytes);
    }
    const uint64_t answers = reply.answers;
    const bool delivered = transfer->Complete(usbbus::kUsbdSuccess, std::move(bytes));
    std::lock_guard<std::mutex> guard(lock);
    if (!delivered) {
        // The host gave up first: the reply stays, whole (a refused completion leaves the bytes
        // it was offered as they were).
        if (!cut) reply.bytes = std::move(bytes);
        // Put back at the front, so the order of the answers holds for the next IN transfer.
        replies.push_front(std::move(reply));
    } else if (answers != 0 && answers != framesTaken) {
        // Counts a delivered answer whose frame is no longer the latest: the reply to frame 4 read
        // after frame 5 has been taken in. An answer number of 0 belongs to no frame and is left
        // out.
        staleReplies++;
    }
    // RunInDue looks at the result, a timer does not. The flag therefore allows completion at once
    // just when a serial was passed in.
    return PumpLocked(serial != 0);
}

// A transfer the host takes back can be waiting, in flight or in the OUT queue, and each place is
// cleaned up. For one that is in none of them nothing is removed.
void Terminal::Impl::Cancelled(const usbbus::TransferPtr& transfer)
{
    std::lock_guard<std::mutex> guard(lock);
    pendingIn.erase(std::remove(pendingIn.begin(), pendingIn.end(), transfer), pendingIn.end());
    if (inFlight.active && inFlight.transfer == transfer) {
        if (timers.erase(inFlight.timer)) ntos::CancelTimer(inFlight.timer);
        // The reply was not delivered, so it returns to the front of the queue and the next IN
        // transfer gets it.
        replies.push_front(std::move(inFlight.reply));
        inFlight = InFlight{};
    }
    for (auto it = outQueue.begin(); it != outQueue.end(); ++it) {
        if (it->transfer == transfer) {
            // Its timer must go too, or it would take the next frame in before that one's time.
            if (timers.erase(it->timer)) ntos::CancelTimer(it->timer);
            outQueue.erase(it);
            break;
        }
    }
    // The reply put back may suit another IN transfer that is already waiting. The lock is held
    // here, so a timer completes it.
    PumpLocked();
}

// Queues an answer stamped with the number of the latest frame taken, which InDue later uses to
// spot stale ones. A ready time in the past is raised to now. It does not pair the answer with a
// transfer; that is left to PumpLocked.
void Terminal::Impl::Reply(std::vector<uint8_t> bytes, LONGLONG readyAt)
{
    replies.push_back(QueuedReply{std::move(bytes), std::max(readyAt, Now()), framesTaken});
}

// Success, a busy card, a missing card and a changed card are ordinary states and are not counted
// as refusals. Any other status is counted and logged before it is sent.
void Terminal::Impl::ReaderStatus(uint8_t status)
{
    if (status != kOk && status != kCardBusy && status != kNoCard && status != kMediaChanged) {
        refusals++;
        Note(LogEntry::Kind::Refusal, {0xF1, status});
    }
    Reply({0xF1, status});
}

// ---------------------------------------------------------------------------------------------
// Frames and the reader channel

void Terminal::Impl::ProcessFrameLocked(const std::vector<uint8_t>& frame)
{
    Note(LogEntry::Kind::FrameIn, frame);
    // An empty frame gets channel 0, which is not a known one, so it ends up among the raw frames.
    uint8_t channel = frame.empty() ? 0 : frame[0];
    bool known = channel == 0x1F || channel == 0x3F || channel == 0x4F || channel == 0x5F;
    if (!known) {
        Keep(rawOut, frame);
        Note(LogEntry::Kind::RawOut, frame, "no channel: taken in, not answered");
        return;
    }
    // Unknown channels return above without raising this number, so a raw frame does not make
    // earlier answers stale.
    framesTaken++;
    // A keypad command spread over several frames survives just as long as the frames stay on its
    // channel.
    if (continuation.channel >= 0 && continuation.channel != channel) {
        Note(LogEntry::Kind::Event, {}, "keypad command abandoned by a frame of another channel");
        continuation = Continuation{};
    }
    int code = frame.size() > 1 ? frame[1] : -1;
    // Checked before the frame reaches its handler, so a refused frame changes no register, buffer
    // or card state. An unfinished keypad command of another channel has been dropped by then.
    if (auto refuse = TakeFault(FaultKind::RefuseFrame, channel, code)) {
        refusals++;
        if (channel == 0x1F) {
            Note(LogEntry::Kind::Refusal, {0xF1, refuse->status}, "scheduled refusal");
            Reply({0xF1, refuse->status});
        } else {
            KeypadRefuse(channel, refuse->status, 0x00, "scheduled refusal");
        }
        return;
    }
    if (channel == 0x1F) {
        ReaderFrame(frame);
    } else {
        KeypadFrame(frame);
    }
}

// Picks the handler from the second byte: first the ranges, where that byte also carries a length
// or a register, then the single commands. Every path queues at least one reply.
void Terminal::Impl::ReaderFrame(const std::vector<uint8_t>& f)
{
    if (f.size() < 2) return ReaderStatus(kBadLength);
    uint8_t b1 = f[1];
    // Any other command ends a run of 9A or 9B writes. The next write then starts afresh, at an
    // empty display or at the beginning of the memory block.
    if (b1 != 0x9A && b1 != 0x9B) lastWriteOp = 0;
    if (b1 <= 0x3F) return ReadRequest(f);
    if (b1 >= 0x40 && b1 <= 0x7F) return CardDataPiece(f);
    if (b1 >= 0xF0 && b1 <= 0xF4) return RegisterWrite(f);
    if (b1 >= 0xE0 && b1 <= 0xE4) return RegisterRead(f);
    switch (b1) {
    case 0x80:
        if (f.size() != 2) return ReaderStatus(kBadLength);
        return Reply({0xF1, settings.firmwareMajor, settings.firmwareMinor});
    case 0x82: return SendRaw(f);
    case 0x83: return PowerOnCommand(f);
    case 0x84:
    case 0x85:
        if (f.size() != 2) return ReaderStatus(kBadLength);
        // Standby must not leave a powered card behind, so the card goes off before the terminal
        // does. Standby also clears the mark of a lost session.
        if (b1 == 0x85 && powered) PowerOffLocked("standby");
        if (b1 == 0x85) sessionLost = false;
        active = b1 == 0x84;
        Note(LogEntry::Kind::Event, {}, active ? "terminal active" : "terminal standby");
        return ReaderStatus(kOk);
    case 0x87:
        if (f.size() != 2) return ReaderStatus(kBadLength);
        if (!active) return ReaderStatus(kOrder);
        // Cleared before the test for a card, so a power-off acknowledges a removal even while the
        // slot is empty.
        sessionLost = false;
        if (!card) return ReaderStatus(kNoCard);
        if (powered) PowerOffLocked("card power-off");
        return ReaderStatus(kOk);
    case 0x89: {
        if (f.size() != 2) return ReaderStatus(kBadLength);
        // Bit 0 is card present, bit 1 powered, bit 2 changed since the last status. A card just
        // inserted and not powered reads 5, and 1 on the next request, because reading clears the
        // change bit.
        uint8_t s = static_cast<uint8_t>((card ? 1 : 0) | (powered ? 2 : 0) | (changedSinceStatus ? 4 : 0));
        changedSinceStatus = false;
        return Reply({0xF1, s});
    }
    case 0x8A:
    case 0x8B: return StartPassThrough(f);
    case 0x8C: return PassThroughAnswer(f);
    case 0x8D: return ControlCommand(f);
    case 0x9A:
    case 0x9B: return WriteData(f);
    default: return ReaderStatus(kUnknown);
    }
}

// Hands out card bytes that have arrived. The second byte is the number wanted; fewer may come
// back, and with none to give the reply tells why.
void Terminal::Impl::ReadRequest(const std::vector<uint8_t>& f)
{
    if (f.size() != 2 || f[1] > kMaxPiece) return ReaderStatus(kBadLength);
    if (!card) return ReaderStatus(kNoCard);
    if (sessionLost) return ReaderStatus(kMediaChanged);
    LONGLONG now = Now();
    // The card's answer is put in the buffer in one go with arrival times that may lie ahead.
    // Bytes still on their way must stay hidden from the host.
    size_t available = 0;
    while (available < rx.size() && rx[available].first <= now) ++available;
    // If 20 are wanted and 7 have arrived, the reply is F1 07 and those 7, within the limit for
    // one reply. Asking for 0 always leads to the status replies below.
    size_t n = std::min<size_t>({f[1], available, kMaxReplyData});
    if (n > 0) {
        std::vector<uint8_t> reply;
        reply.reserve(n + 2);
        reply.push_back(0xF1);
        reply.push_back(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i) {
            reply.push_back(rx.front().second);
            rx.pop_front();
        }
        // Falsifies just the count in the reply; the data bytes and what was taken from the buffer
        // stay right.
        if (auto count = TakeFault(FaultKind::CountByte)) reply[1] = static_cast<uint8_t>(count->value);
        return Reply(std::move(reply));
    }
    // Three cases without data: the terminal is not listening, the waiting time ran out with
    // nothing buffered, or the card still has time to answer, which is reported as 00.
    if (!listening) return Reply({0xF1, kOk});
    if (rx.empty() && now > listenUntil) return Reply({0xF1, kCardBusy});
    return Reply({0xF1, 0x00});
}

void Terminal::Impl::CardDataPiece(const std::vector<uint8_t>& f)
{
    // The low six bits give the data length, and the frame adds two bytes in front and a check
    // byte behind. A second byte of 45 means 5 data bytes in a frame of 8.
    size_t n = f[1] & 0x3F;
    if (n > kMaxPiece || f.size() != n + 3) return ReaderStatus(kBadLength);
    if (Xor(f, n + 2) != f[n + 2]) return ReaderStatus(kBadCheck);
    // A piece that would overflow is refused whole. The pieces gathered so far stay until they are
    // sent, or until the card is powered or removed.
    if (tx.size() + n > kTxCapacity) return ReaderStatus(kOrder);
    tx.insert(tx.end(), f.begin() + 2, f.begin() + 2 + static_cast<long>(n));
    ReaderStatus(kOk);
}

void Terminal::Impl::RegisterWrite(const std::vector<uint8_t>& f)
{
    size_t n = f.size() - 2;
    // Reads the data bytes with the highest first: 01 74 gives 372.
    auto value = [&]() {
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | f[2 + i];
        return v;
    };
    switch (f[1]) {
    case 0xF0: {
        if (n != 2) return ReaderStatus(kBadLength);
        uint32_t v = value();
        // Zero must stay out, since the etu is the base of the rate comparison and of the byte
        // times.
        if (v == 0 || v > 4094) return ReaderStatus(kBadLength);
        etu = v;
        break;
    }
    case 0xF1:
        if (n != 2) return ReaderStatus(kBadLength);
        // Two fields share these bytes: bit 0 of the first is the ninth bit of the guard value,
        // the other seven are settings. Bytes 03 10 give settings 02 and guard 110 hex, 272.
        reg3Settings = f[2] & 0xFE;
        guard = static_cast<uint16_t>((f[2] & 1) << 8 | f[3]);
        break;
    case 0xF2:
        if (n != 4) return ReaderStatus(kBadLength);
        reg5 = value();
        break;
    case 0xF3:
        if (n != 4) return ReaderStatus(kBadLength);
        reg11 = value();
        break;
    default:
        if (n < 1 || n > 4) return ReaderStatus(kBadLength);
        // A short write fills the register from the top and keeps the bytes below. Writing 12 34
        // puts 1234 in the upper half and leaves the lower half as it was. Four bytes need the
        // separate case because a shift by 32 bits is undefined for a 32-bit value.
        reg25 = (value() << (8 * (4 - n))) | (reg25 & ((n == 4) ? 0 : (0xFFFFFFFFu >> (8 * n))));
        break;
    }
    ReaderStatus(kOk);
}

void Terminal::Impl::RegisterRead(const std::vector<uint8_t>& f)
{
    if (f.size() != 2) return ReaderStatus(kBadLength);
    // Writes the lowest n bytes, highest first, behind the F1 header. An etu of 372 reads back as
    // F1 01 74.
    auto be = [](uint32_t v, size_t n) {
        std::vector<uint8_t> out = {0xF1};
        for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    };
    switch (f[1]) {
    case 0xE0: return Reply(be(etu, 2));
    // Joins what RegisterWrite took apart: the ninth guard bit goes back into bit 0, which the
    // settings keep clear.
    case 0xE1: return Reply({0xF1, static_cast<uint8_t>(reg3Settings | (guard >> 8)), static_cast<uint8_t>(guard)});
    case 0xE2: return Reply(be(reg5, 4));
    case 0xE3: return Reply(be(reg11, 4));
    default: return Reply(be(reg25, 4));
    }
}

void Terminal::Impl::ControlCommand(const std::vector<uint8_t>& f)
{
    if (f.size() < 3 || f.size() > 18) return ReaderStatus(kBadLength);
    switch (f[2]) {
    case 0x00: break;
    case 0x01:
        if (f.size() != 4) return ReaderStatus(kBadLength);
        Note(LogEntry::Kind::Event, {f[3]}, "beep");
        break;
    case 0x02:
        // Replaces the whole text, unlike the 9A write, which can append. The frame limit of 18
        // leaves room for 15 characters, and a frame without any empties the display.
        display.assign(f.begin() + 3, f.end());
        break;
    default: return ReaderStatus(kUnknown);
    }
    ReaderStatus(kOk);
}

void Terminal::Impl::WriteData(const std::vector<uint8_t>& f)
{
    if (f.size() < 4) return ReaderStatus(kBadLength);
    size_t k = f[2];
    // The frame is the two leading bytes, the count, k data bytes and the check byte, hence k + 4.
    if (k > kMaxPiece || f.size() != k + 4) return ReaderStatus(kBadLength);
    if (Xor(f, k + 3) != f[k + 3]) return ReaderStatus(kBadCheck);
    std::vector<uint8_t> data(f.begin() + 3, f.begin() + 3 + static_cast<long>(k));
    if (f[1] == 0x9A) {
        // The first 9A of a run clears the display and the following ones append, so a long text
        // can come in several frames.
        if (lastWriteOp != 0x9A) display.clear();
        display.append(data.begin(), data.end());
    } else {
        if (lastWriteOp != 0x9B) writeCursor = 0;
        // Writes go to block 0 and wrap after 256 bytes: the byte written at cursor 256 lands at
        // index 0 again.
        for (uint8_t b : data) memory[0][writeCursor++ % 256] = b;
    }
    // Set after the checks, so a refused piece neither starts a run nor ends the one in progress.
    lastWriteOp = f[1];
    ReaderStatus(kOk);
}

// ---------------------------------------------------------------------------------------------
// The card line

bool Terminal::Impl::CardBusy() const
{
    LONGLONG now = Now();
    // Arrival times rise through the buffer, so looking at the last byte is enough.
    if (!rx.empty() && rx.back().first > now) return true;
    if (engine.kind != 0 && !(engine.done || engine.failed)) return true;
    // The engine works through an answer as soon as it is registered, before its bytes are due.
    // Its result can be complete while its end still lies ahead, and until then the card counts as
    // busy.
    if (engine.kind != 0 && engine.doneAt > now) return true;
    return lineFreeAt > now;
}

void Terminal::Impl::PowerOffLocked(const char* why)
{
    if (card) card->PowerOff();
    powered = false;
    // Bytes still on their way to the card carry the old epoch, and TransmitDone drops them when
    // they arrive. The number must change whenever the card's session ends.
    lineEpoch++;
    rx.clear();
    tx.clear();
    listening = false;
    engine = Engine{};
    rawAnswerOwed = false;
    Note(LogEntry::Kind::Event, {}, why);
}

void Terminal::Impl::PowerOnCommand(const std::vector<uint8_t>& f)
{
    if (f.size() != 4) return ReaderStatus(kBadLength);
    if (f[2] < 1 || f[2] > 2 || f[3] == 0) return ReaderStatus(kBadLength);
    if (!active) return ReaderStatus(kOrder);
    if (!card) return ReaderStatus(kNoCard);
    // A card that is already on is switched off first, so it starts from its reset state.
    if (powered) card->PowerOff();
    sessionLost = false;
    powered = true;
    lineEpoch++;
    // The answer to reset comes at the default rate, whatever the host had set before. The host
    // must write register 1 again for another rate.
    etu = kAtrEtu;
    rx.clear();
    tx.clear();
    engine = Engine{};
    rawAnswerOwed = false;
    // After a reset the block numbers kept here no longer hold, so the next T=1 pass-through
    // starts with a resynchronisation.
    rawSinceEngine = true;
    rawWtx = 1;
    atrSeen.clear();
    atrInfo = AtrInfo{};
    // Queued before the card is started, so the status goes ahead of anything read from the answer
    // to reset.
    ReaderStatus(kOk);
    LONGLONG start = std::max(Now(), lineFreeAt);
    CardAnswer atr = card->PowerOn(f[2]);
    Note(LogEntry::Kind::Event, {f[2], f[3]}, "card power-on");
    // The host gives the wait for the first byte in units of 1250 cycles: 32 stands for 40000.
    // After that, each byte may take up to 9600 etu at the default rate.
    LONGLONG firstLimit = CyclesToTicks(uint64_t{f[3]} * 1250);
    LONGLONG gapLimit = CyclesToTicks(9600ull * kAtrEtu);
    RegisterAnswer(atr, start, firstLimit, gapLimit, [this](LONGLONG at, uint8_t b) {
        rx.emplace_back(at, b);
        atrSeen.push_back(b);
    });
    // Parsed from what the terminal took in, not from what the card meant to send: bytes that were
    // cut off or garbled have their effect on the protocol settings too.
    atrInfo = ParseAtr(atrSeen);
}

// Lays the card's bursts out on the clock from `start`, drops what comes after the terminal
// stopped listening, and hands each byte with its arrival time to `sink`. Returns the arrival
// of the last byte taken (or `start`).
LONGLONG Terminal::Impl::RegisterAnswer(const CardAnswer& answer, LONGLONG start, LONGLONG firstLimit, LONGLONG gapLimit,
                                        const std::function<void(LONGLONG, uint8_t)>& sink)
{
    LONGLONG last = start;
    LONGLONG cursor = start;
    bool first = true;
    bool stopped = false;
    size_t sent = 0;
    std::optional<TerminalFault> removal;
    for (const CardBurst& burst : answer) {
        if (stopped) break;
        // The delay is in microseconds, ten ticks each, and counts from the end of the burst
        // before.
        LONGLONG begin = cursor + static_cast<LONGLONG>(burst.delayMicros) * 10;
        const LONGLONG byteTicks = CardByteTicks(burst.etuCycles);
        bool garble = settings.garbleOnRateMismatch && RateMismatch(burst.etuCycles);
        // Counted once for each burst that has bytes, not once for each byte.
        if (RateMismatch(burst.etuCycles) && !burst.bytes.empty()) {
            mismatches++;
            Note(LogEntry::Kind::Event, {}, "card sends at another rate than register 1");
        }
        for (size_t k = 0; k < burst.bytes.size(); ++k) {
            // A byte counts as arrived when it is complete. With 1000 ticks a byte and a burst
            // beginning at 5000, the first arrives at 6000 and the second at 7000.
            LONGLONG at = begin + static_cast<LONGLONG>(k + 1) * byteTicks;
            // The wait runs from the last byte taken, or from the start for the first one. One
            // late byte ends the whole answer, later bursts included.
            if (at - last > (first ? firstLimit : gapLimit)) {
                Note(LogEntry::Kind::Event, {}, "card byte after the waiting time: the terminal stopped listening");
                stopped = true;
                break;
            }
            // Taken just before the first byte, so an answer without bytes does not use up the
            // fault.
            if (!removal && sent == 0) removal = TakeFault(FaultKind::RemoveCardInAnswer);
            // The fault's value is the number of bytes let through. With 3, the fourth is dropped
            // and the card is removed at the arrival time of the third.
            if (removal && sent == removal->value) {
                ScheduleRemoval(last);
                stopped = true;
                break;
            }
            uint8_t b = garble ? static_cast<uint8_t>(~burst.bytes[k]) : burst.bytes[k];
            Keep(arrived, std::pair<LONGLONG, uint8_t>(at, b));
            sink(at, b);
            last = at;
            first = false;
            sent++;
        }
        cursor = begin + static_cast<LONGLONG>(burst.bytes.size()) * byteTicks;
    }
    // The answer ended before the chosen byte count was passed, so the card goes right after its
    // last byte.
    if (removal && !stopped) ScheduleRemoval(last);
    lineFreeAt = std::max(lineFreeAt, last);
    listening = true;
    // Where no byte was taken, the longer or shorter first limit still applies; otherwise the gap
    // limit runs from the last byte.
    listenUntil = last + (first ? firstLimit : gapLimit);
    return last;
}

void Terminal::Impl::ScheduleRemoval(LONGLONG at)
{
    // The timer's callback takes the lock itself, so callers can schedule the removal while they
    // hold it.
    Schedule(at, [](Impl& impl) {
        std::lock_guard<std::mutex> guard(impl.lock);
        impl.RemoveCardLocked();
    }, "tallix card removal");
}

// Sends bytes on the line; the card receives them when the last one has gone.
void Terminal::Impl::Transmit(std::vector<uint8_t> bytes, LONGLONG notBefore, bool toEngine)
{
    // Bytes start when the line is free, and not before the card byte they respond to has arrived.
    // That time may lie ahead of the clock.
    LONGLONG start = std::max({Now(), lineFreeAt, notBefore});
    LONGLONG end = start + static_cast<LONGLONG>(bytes.size()) * ByteTicks();
    lineFreeAt = end;
    bool mismatch = card && RateMismatch(card->EtuCycles());
    if (mismatch) {
        mismatches++;
        Note(LogEntry::Kind::Event, {}, "card listens at another rate than register 1");
        if (settings.garbleOnRateMismatch)
            for (auto& b : bytes) b = static_cast<uint8_t>(~b);
    }
    // Stored after the garbling, so the history shows the bytes as the card receives them.
    Keep(toCard, bytes);
    Note(LogEntry::Kind::ToCard, bytes);
    listening = true;
    listenUntil = end + WaitLimit() * rawWtx;
    // Remembers the session these bytes belong to, so they are not given to a card that was reset
    // or exchanged in the meantime.
    uint64_t generation = lineEpoch;
    // Inside a frame's turn (or the delivery that follows it, which takes these in order); a
    // card that keeps answering is left to the clock after a while, so one turn stays short.
    constexpr size_t kMaxArrivalsInTurn = 64;
    // When the line takes no time, delivery within the same turn avoids a timer. A list that is
    // not empty shows that delivery is still running after the frame itself has ended. The list is
    // not shortened during the walk, so its size counts all arrivals of this turn against the
    // limit.
    if (!settings.modelCardLine && end <= Now() && (inFrame || !lineArrivals.empty()) &&
        lineArrivals.size() < kMaxArrivalsInTurn) {
        lineArrivals.push_back(LineArrival{std::move(bytes), generation, toEngine, end});
        return;
    }
    Schedule(end, [bytes = std::move(bytes), generation, toEngine, end](Impl& impl) {
        std::lock_guard<std::mutex> guard(impl.lock);
        impl.TransmitDone(bytes, generation, toEngine, end);
    }, "tallix card line");
}

void Terminal::Impl::DeliverLineArrivalsLocked()
{
    // A card that answers by sending again (the engine's next block) adds to the list while it
    // is walked: by index, and each arrival moved out before it runs.
    for (size_t next = 0; next < lineArrivals.size(); ++next) {
        LineArrival arrival = std::move(lineArrivals[next]);
        TransmitDone(arrival.bytes, arrival.generation, arrival.toEngine, arrival.end);
    }
    // Emptied after the walk and not during it: Transmit reads a filled list as a sign that this
    // loop will still reach new entries.
    lineArrivals.clear();
}

void Terminal::Impl::TransmitDone(const std::vector<uint8_t>& bytes, uint64_t generation, bool toEngine, LONGLONG end)
{
    // Power-off, power-on, removal and the start of a pass-through all change the epoch, so bytes
    // sent before them end here.
    if (generation != lineEpoch || !card || !powered) return;
    CardAnswer answer = card->Receive(bytes);
    if (!toEngine) {
        LONGLONG limit = WaitLimit() * rawWtx;
        // An extended wait holds for one answer. The limit has been worked out above, so the
        // factor can go back to 1.
        rawWtx = 1;
        RegisterAnswer(answer, end, limit, Limit(reg5), [this](LONGLONG at, uint8_t b) { rx.emplace_back(at, b); });
        return;
    }
    std::vector<std::pair<LONGLONG, uint8_t>> bytesIn;
    LONGLONG limit = WaitLimit() * engine.wtx;
    // Reset before the engine runs, because the engine may find a new extension request in this
    // answer and set the factor for the next one.
    engine.wtx = 1;
    LONGLONG last = RegisterAnswer(answer, end, limit, Limit(reg5),
                                   [&](LONGLONG at, uint8_t b) { bytesIn.emplace_back(at, b); });
    // Comes before the engine, since anything the engine transmits switches listening on again.
    listening = false;  // the engine's bytes are not card data for the host
    bool waiting = engine.kind == 1 ? EngineT0(bytesIn) : EngineT1(bytesIn);
    // The bytes passed in are the card's whole answer. If the engine still expects more, none will
    // come, and the failure is dated to the moment the waiting time would have run out.
    if (waiting && !engine.done && !engine.failed) {
        // The card went silent before the exchange ended: the terminal gives up.
        EngineFail(last + (bytesIn.empty() ? limit : Limit(reg5)), "card silent");
    }
}

void Terminal::Impl::RemoveCardLocked()
{
    if (!card) return;
    if (powered) {
        card->PowerOff();
        // Set just when a powered card is pulled. Card commands are then refused as media changed,
        // even with a new card in the slot, until a power-on, power-off or standby clears it.
        sessionLost = true;
    }
    card.reset();
    lineEpoch++;
    powered = false;
    changedSinceStatus = true;
    rx.clear();
    tx.clear();
    listening = false;
    rawAnswerOwed = false;
    // A running exchange is marked as failed. One whose complete answer was already due is left as
    // it is.
    if (engine.kind != 0 && !(engine.done && engine.doneAt <= Now())) EngineFail(Now(), "card removed");
    pin = PinStep{};
    Note(LogEntry::Kind::Event, {}, "card removed");
}

// Why a command for the card cannot run now (its refusal status), or 0 when it can.
uint8_t Terminal::Impl::CardCommandRefusal() const
{
    // The order of the tests decides which reason the host sees. A lost session comes before the
    // power test, because removal also switches the power off and would otherwise be reported as a
    // card not powered.
    if (!active) return kOrder;
    if (!card) return kNoCard;
    if (sessionLost) return kMediaChanged;
    if (!powered) return kNotPowered;
    if (CardBusy()) return kOrder;
    return 0;
}

void Terminal::Impl::SendRaw(const std::vector<uint8_t>& f)
{
    if (f.size() != 2) return ReaderStatus(kBadLength);
    if (uint8_t refusal = CardCommandRefusal()) return ReaderStatus(refusal);
    // Unread bytes of an earlier answer go now, so they cannot mix with the next one.
    rx.clear();
    ReaderStatus(kOk);
    engine = Engine{};
    // Read before the buffer is moved away below. It lets a later 8C ask for the card's raw
    // answer; with an empty buffer nothing is sent and no answer is owed.
    rawAnswerOwed = !tx.empty();
    if (tx.empty()) return;
    std::vector<uint8_t> bytes = std::move(tx);
    tx.clear();
    ApplyPinRaw(bytes);
    // A WTX response passed to a T=1 card lengthens the wait for its next block.
    if (bytes.size() >= 5 && bytes[1] == (t1::kPcbS | t1::kSResponse | t1::kSWtx) && bytes[2] == 1)
        rawWtx = std::max<uint32_t>(bytes[3], 1);
    // Blocks run by the host may have moved the card's sequence numbers, which the engine cannot
    // know. Its next T=1 exchange therefore resynchronises.
    rawSinceEngine = true;
    Transmit(std::move(bytes), 0, false);
}

// ---------------------------------------------------------------------------------------------
// Pass-through: the terminal runs T=0 or T=1 itself.

void Terminal::Impl::StartPassThrough(const std::vector<uint8_t>& f)
{
    if (f.size() != 2) return ReaderStatus(kBadLength);
    if (uint8_t refusal = CardCommandRefusal()) return ReaderStatus(refusal);
    // Copied, so that a refusal for a wrong length leaves the gathered bytes in place.
    std::vector<uint8_t> command = tx;
    if (f[1] == 0x8A) {
        // T=0 takes a bare header of 5 bytes, or the header and exactly as much data as its fifth
        // byte says: 08 there calls for 13 bytes in all.
        if (command.size() < 5 || (command.size() > 5 && command.size() != 5u + command[4]))
            return ReaderStatus(kBadLength);
    } else if (command.size() < 4) {
        return ReaderStatus(kBadLength);
    }
    tx.clear();
    rx.clear();
    ApplyPinApdu(command);
    engine = Engine{};
    rawAnswerOwed = false;
    lineEpoch++;
    ReaderStatus(kOk);
    if (f[1] == 0x8A) {
        engine.kind = 1;
        engine.tpdu = command;
        // Just the header goes out now. The data waits from position 5 until the card asks for it
        // with a procedure byte.
        engine.sending = command.size() > 5;
        engine.pos = 5;
        Transmit(std::vector<uint8_t>(command.begin(), command.begin() + 5), 0, true);
        return;
    }
    engine.kind = 2;
    engine.apdu = command;
    // The whole command waits until the card confirms the resynchronisation. When the last
    // exchange was the engine's own, the block numbers simply continue.
    if (rawSinceEngine) {
        engine.resynching = true;
        SendEngineBlock(t1::kPcbS | t1::kSResynch, {}, 0);
    } else {
        SendNextChunk(0);
    }
}

// Records the result with the arrival time of its last byte, which may still lie ahead;
// PassThroughAnswer holds it back until then. The answer is taken by value because callers pass
// the engine's own buffer, which is also the target.
void Terminal::Impl::EngineFinish(LONGLONG at, std::vector<uint8_t> answer)
{
    engine.done = true;
    engine.doneAt = at;
    engine.answer = std::move(answer);
}

void Terminal::Impl::EngineFail(LONGLONG at, const char* why)
{
    engine.failed = true;
    // The end time can move later but not earlier. The engine stays in place, so that 8C can
    // report the failure.
    engine.doneAt = std::max(at, engine.doneAt);
    Note(LogEntry::Kind::Event, {}, std::string("pass-through failed: ") + why);
}

// Returns true when the card still owes bytes after `in`.
bool Terminal::Impl::EngineT0(const std::vector<std::pair<LONGLONG, uint8_t>>& in)
{
    Engine& e = engine;
    uint8_t ins = e.tpdu[1];
    for (const auto& arrival : in) {
        const LONGLONG at = arrival.first;  // a plain local: lambdas below capture it
        const uint8_t b = arrival.second;
        // Bytes already known to be status or data are taken out first. A data byte such as 60 or
        // 90 would otherwise be read as a procedure byte.
        if (e.sw2Next) {
            e.answer.push_back(b);
            e.sw2Next = false;
            EngineFinish(at, e.answer);
            return false;
        }
        if (e.remaining > 0) {
            e.answer.push_back(b);
            if (--e.remaining == 0) {
                EngineFinish(at, e.answer);
                return false;
            }
            continue;
        }
        if (e.collectOne) {
            e.answer.push_back(b);
            e.collectOne = false;
            continue;
        }
        // The card asks for more time with this byte; it is neither data nor status, and the wait
        // goes on.
        if (b == 0x60) continue;
        // The card echoes the instruction byte, with the lowest bit ignored, to have all remaining
        // data moved at once, in whichever direction is open.
        if ((b & 0xFE) == (ins & 0xFE)) {
            if (e.sending) {
                std::vector<uint8_t> rest(e.tpdu.begin() + static_cast<long>(e.pos), e.tpdu.end());
                e.pos = e.tpdu.size();
                e.sending = false;
                // The exchange goes on when the card has received these bytes, in a new call.
                // Returning false keeps the caller from taking the pause for silence.
                Transmit(std::move(rest), at, true);
                return false;
            }
            size_t p3 = e.tpdu[4] == 0 ? 256 : e.tpdu[4];
            // Counts the data still to come and the two status bytes. With 16 expected and 4
            // already collected singly, 14 remain. The minimum keeps the subtraction from going
            // below zero.
            e.remaining = p3 + 2 - std::min(e.answer.size(), p3);
            continue;
        }
        // The inverted instruction byte asks for a single byte: for A4 that is 5B. After it the
        // card must send another procedure byte.
        if (((b ^ ins) & 0xFE) == 0xFE) {
            if (e.sending) {
                std::vector<uint8_t> one = {e.tpdu[e.pos++]};
                if (e.pos >= e.tpdu.size()) e.sending = false;
                Transmit(std::move(one), at, true);
                return false;
            }
            e.collectOne = true;
            continue;
        }
        // First status byte. The value 60 has been dealt with above and does not get here.
        if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
            e.answer.push_back(b);
            e.sw2Next = true;
            continue;
        }
        EngineFail(at, "procedure byte not understood");
        return false;
    }
    return true;
}

void Terminal::Impl::SendEngineBlock(uint8_t pcb, std::vector<uint8_t> inf, LONGLONG notBefore)
{
    std::vector<uint8_t> block = t1::Build(0, pcb, inf, atrInfo.crc);
    // Kept so that the block can be repeated when the card asks. The error replies of EngineT1 go
    // straight to Transmit and so do not replace it.
    engine.lastBlock = block;
    engine.rxbuf.clear();
    Transmit(std::move(block), notBefore, true);
}

void Terminal::Impl::SendNextChunk(LONGLONG notBefore)
{
    Engine& e = engine;
    size_t remaining = e.apdu.size() - e.apduPos;
    // The card's own limit is used if its answer to reset could be parsed, otherwise 32. At 32, a
    // command of 70 bytes goes as 32, 32 and 6, the first two marked as having more to follow.
    size_t chunk = std::min<size_t>(remaining, atrInfo.valid ? atrInfo.ifsc : 32);
    bool more = chunk < remaining;
    std::vector<uint8_t> inf(e.apdu.begin() + static_cast<long>(e.apduPos),
                             e.apdu.begin() + static_cast<long>(e.apduPos + chunk));
    e.apduPos += chunk;
    uint8_t pcb = t1::MakeI(t1Ns, more);
    // Changed after the block has been built, so from here on it holds the number of the next
    // block, the one the card names when it confirms this one.
    t1Ns ^= 1;
    SendEngineBlock(pcb, std::move(inf), notBefore);
}

bool Terminal::Impl::EngineT1(const std::vector<std::pair<LONGLONG, uint8_t>>& in)
{
    Engine& e = engine;
    for (const auto& arrival : in) {
        const LONGLONG at = arrival.first;  // a plain local: lambdas below capture it
        const uint8_t b = arrival.second;
        e.rxbuf.push_back(b);
        size_t expected = t1::ExpectedLength(e.rxbuf, atrInfo.crc);
        // Bytes gather until the length of the block is known and reached. Each complete block is
        // handled once, and the function then returns, because the card's next block comes as an
        // answer to what was sent.
        if (expected == 0 || e.rxbuf.size() < expected) continue;
        t1::Block block;
        t1::ParseResult result = t1::Parse(e.rxbuf, atrInfo.crc, &block);
        e.rxbuf.clear();
        auto retry = [&](uint8_t error) {
            // Three error replies in a row are allowed and the fourth error ends the exchange. A
            // good I-block sets the count back.
            if (++e.retries > 3) {
                EngineFail(at, "too many T=1 errors");
                return;
            }
            // The reply names the block still expected from the card, so that the card sends that
            // one again.
            std::vector<uint8_t> again = t1::Build(0, t1::MakeR(t1Nr, error), {}, atrInfo.crc);
            e.rxbuf.clear();
            Transmit(std::move(again), at, true);
        };
        if (result != t1::ParseResult::Ok) {
            retry(result == t1::ParseResult::BadEdc ? 1 : 2);
            return false;
        }
        if (t1::IsI(block.pcb)) {
            // While a resynchronisation is open, or with the wrong sequence number, the data must
            // not be added: a repeated block would otherwise appear twice in the answer.
            if (e.resynching || t1::INs(block.pcb) != t1Nr) {
                retry(2);
                return false;
            }
            t1Nr ^= 1;
            e.retries = 0;
            e.chainIn.insert(e.chainIn.end(), block.inf.begin(), block.inf.end());
            if (t1::IMore(block.pcb)) {
                // Confirms this part with the number of the next one, which makes the card go on
                // with its chain.
                SendEngineBlock(t1::MakeR(t1Nr, 0), {}, at);
                return false;
            }
            // The last block has arrived and both sides agree on the numbers, so the next T=1
            // command can do without a resynchronisation.
            rawSinceEngine = false;
            if (e.chainIn.size() < 2) {
                EngineFail(at, "answer without status bytes");
                return false;
            }
            EngineFinish(at, e.chainIn);
            return false;
        }
        if (t1::IsR(block.pcb)) {
            // An R-block naming the next number confirms the last part, and if more of the command
            // is left it follows. Any other R-block asks for the last block again.
            if (t1::RNr(block.pcb) == t1Ns && e.apduPos < e.apdu.size()) {
                e.retries = 0;
                SendNextChunk(at);
            } else if (++e.retries > 3) {
                EngineFail(at, "too many retransmissions");
            } else {
                // A copy is sent, since the card may ask for the same block once more.
                std::vector<uint8_t> again = e.lastBlock;
                Transmit(std::move(again), at, true);
            }
            return false;
        }
        uint8_t type = block.pcb & 0x1F;
        bool response = (block.pcb & t1::kSResponse) != 0;
        if (response && type == t1::kSResynch && e.resynching) {
            e.resynching = false;
            // Both counters start again from 0, and now the command itself goes out for the first
            // time.
            t1Ns = t1Nr = 0;
            SendNextChunk(at);
            return false;
        }
        if (!response && type == t1::kSWtx && block.inf.size() == 1) {
            // Must be set before the response goes out: TransmitDone applies the factor to the
            // wait for the card's next block. A factor of 0 counts as 1.
            e.wtx = std::max<uint32_t>(block.inf[0], 1);
            SendEngineBlock(t1::kPcbS | t1::kSResponse | t1::kSWtx, block.inf, at);
            return false;
        }
        if (!response && type == t1::kSIfs && block.inf.size() == 1) {
            SendEngineBlock(t1::kPcbS | t1::kSResponse | t1::kSIfs, block.inf, at);
            return false;
        }
        EngineFail(at, "unexpected S-block");
        return false;
    }
    return true;
}

void Terminal::Impl::PassThroughAnswer(const std::vector<uint8_t>& f)
{
    if (f.size() != 2) return ReaderStatus(kBadLength);
    if (!active) return ReaderStatus(kOrder);
    if (!card) return ReaderStatus(kNoCard);
    if (sessionLost) return ReaderStatus(kMediaChanged);
    // A raw send leaves no engine, so its answer has a separate path. Without either, 8C is out of
    // order.
    if (engine.kind == 0 && rawAnswerOwed) return RawAnswer();
    if (engine.kind == 0) return ReaderStatus(kOrder);
    LONGLONG now = Now();
    if (!(engine.done || engine.failed) || engine.doneAt > now) return Reply({0xF1, kCardBusy});
    // A failure is turned into an answer the host can read as usual: status 64 00 as card data and
    // a length of 0. The upper limit is 256 data bytes and two status bytes.
    if (engine.failed || engine.answer.size() < 2 || engine.answer.size() > 258) {
        engine = Engine{};
        rx.emplace_back(now, 0x64);
        rx.emplace_back(now, 0x00);
        return Reply({0xF1, 0x00});
    }
    size_t length = engine.answer.size() - 2;
    // The answer itself is left in the card buffer for later read requests. The engine is reset
    // after this copy, so a second 8C is refused.
    for (uint8_t b : engine.answer) rx.emplace_back(now, b);
    engine = Engine{};
    Reply({0xF1, AnswerLengthByte(length)});
}

// 8C after a raw send: the terminal runs no protocol, so the answer is whatever the card sent
// until it fell silent for longer than the waiting time; those bytes stay waiting as card data.
void Terminal::Impl::RawAnswer()
{
    LONGLONG now = Now();
    // Silence is the sole sign that a raw answer has ended, so the host hears busy until the last
    // byte has arrived and the waiting time after it has passed.
    if (CardBusy() || (listening && now <= listenUntil)) return Reply({0xF1, kCardBusy});
    rawAnswerOwed = false;
    listening = false;
    if (rx.size() < 2 || rx.size() > 258) {
        rx.clear();
        rx.emplace_back(now, 0x64);
        rx.emplace_back(now, 0x00);
        return Reply({0xF1, 0x00});
    }
    Reply({0xF1, AnswerLengthByte(rx.size() - 2)});
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Terminal> Terminal::Create(TerminalSettings settings)
{
    std::shared_ptr<Terminal> terminal(new Terminal(std::move(settings)));
    // Set here because the constructor runs before any shared pointer to the object exists.
    terminal->impl_->weak = terminal;
    return terminal;
}

Terminal::Terminal(TerminalSettings settings) : impl_(std::make_unique<Impl>())
{
    impl_->settings = std::move(settings);
    // Bit 0 is masked off, as in RegisterWrite, because in that register it belongs to the guard
    // value.
    impl_->reg3Settings = impl_->settings.register3Settings & 0xFE;
    // Gives each block different contents that can be predicted: the first byte is 5A in block 0
    // and 1A in block 1.
    for (size_t b = 0; b < 4; ++b)
        for (size_t i = 0; i < 256; ++i) impl_->memory[b][i] = static_cast<uint8_t>((i + 0x40 * b) ^ 0x5A);
}

Terminal::~Terminal()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->CancelAllTimersLocked();
}

std::vector<uint8_t> Terminal::DeviceDescriptor()
{
    const auto& s = impl_->settings;
    // Two-byte fields have the low byte first, so the firmware's minor number comes before the
    // major one. The first byte is the length and must match the 18 bytes listed.
    return {18, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40,
            static_cast<uint8_t>(s.vendorId), static_cast<uint8_t>(s.vendorId >> 8),
            static_cast<uint8_t>(s.productId), static_cast<uint8_t>(s.productId >> 8),
            s.firmwareMinor, s.firmwareMajor, 0x01, 0x02, 0x03, 0x01};
}

std::vector<uint8_t> Terminal::ConfigurationDescriptor()
{
    // The total length in the first descriptor must equal the sum of all four: 9 + 9 + 7 + 7 = 32.
    // The endpoint addresses must agree with those Submit accepts.
    return {
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1, 32 bytes in all
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, two endpoints
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              // bulk IN 2 first
        0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              // bulk OUT 1 second
    };
}

void Terminal::ConfigurationSelected(uint8_t value)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // With any other value, later transfers stall.
    impl_->configured = value == 1;
    // Setting the configuration resets the endpoints: answers still waiting for an IN transfer
    // are dropped with the old endpoint state.
    if (!impl_->replies.empty()) {
        impl_->Note(LogEntry::Kind::Event, {}, std::to_string(impl_->replies.size()) + " waiting answers dropped");
        impl_->replies.clear();
    }
    impl_->Note(LogEntry::Kind::Event, {value}, "configuration selected");
}

void Terminal::Submit(usbbus::TransferPtr transfer) { impl_->Submit(transfer); }

void Terminal::Cancelled(const usbbus::TransferPtr& transfer) { impl_->Cancelled(transfer); }

void Terminal::Unplugged()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Callbacks that were already running when the timers were cancelled see this flag and return.
    // The waiting transfers are let go here without being completed.
    impl_->unplugged = true;
    impl_->CancelAllTimersLocked();
    impl_->outQueue.clear();
    impl_->pendingIn.clear();
    impl_->inFlight = Impl::InFlight{};
    impl_->replies.clear();
}

void Terminal::InsertCard(std::shared_ptr<Card> card)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Any card still in the slot goes through a full removal first, so a running session is marked
    // as lost. A null card leaves the slot empty but is still reported as a change.
    impl_->RemoveCardLocked();
    impl_->card = std::move(card);
    impl_->changedSinceStatus = true;
    impl_->Note(LogEntry::Kind::Event, {}, "card inserted: " + (impl_->card ? impl_->card->Name() : std::string()));
}

void Terminal::RemoveCard()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->RemoveCardLocked();
}

void Terminal::RemoveCardAfter(LONGLONG delay)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // The delay counts from now, in ticks. Whichever card is in the slot when the time comes is
    // removed.
    impl_->ScheduleRemoval(impl_->Now() + delay);
}

bool Terminal::CardPresent() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->card != nullptr;
}

void Terminal::ScriptKeys(std::vector<KeyPress> keys)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->script.insert(impl_->script.end(), keys.begin(), keys.end());
    if (impl_->entry.waiting) {
        // Typed while the keypad waits for a PIN: the keys count from now.
        impl_->StartListening(impl_->Now());
        impl_->RunPinEntry(false);
        // The keys may have led to a reply, and no frame is being handled that would pass it on.
        // The lock is held, so a timer completes the transfer.
        impl_->PumpLocked();
    }
}

void Terminal::ClearKeys()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->script.clear();
    impl_->timedKeys.clear();
}

void Terminal::ScriptPin(const std::string& digits, uint32_t delayMillis)
{
    std::vector<KeyPress> keys;
    // Each digit and the closing enter key get the same delay. No lock is taken here, because
    // ScriptKeys locks the same mutex.
    for (char d : digits) keys.push_back(KeyPress{delayMillis, static_cast<uint8_t>(d)});
    keys.push_back(KeyPress{delayMillis, kKeyEnter});
    ScriptKeys(std::move(keys));
}

void Terminal::ArmFault(const TerminalFault& fault)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->faults.push_back(fault);
}

uint64_t Terminal::Transfers() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->transfers;
}

uint64_t Terminal::StaleReplies() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->staleReplies;
}

void Terminal::ClearFaults()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->faults.clear();
}

void Terminal::QueueRawIn(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->rawIn.push_back(std::move(bytes));
    // Sent at once if an IN transfer is waiting and no regular reply is; otherwise the bytes stay
    // queued.
    impl_->PumpLocked();
}

void Terminal::SetLatency(LONGLONG latency)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Transfers that already have a timer keep their time; the new value applies to those
    // scheduled from now on.
    impl_->settings.latency = latency;
}

uint64_t Terminal::HistoryDropped() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->historyDropped;
}

std::vector<LogEntry> Terminal::Log() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Returns a copy made under the lock, so the caller can read it while the terminal goes on
    // logging.
    return impl_->log.Copy();
}

std::vector<std::vector<uint8_t>> Terminal::RawOut() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->rawOut.Copy();
}

std::vector<std::pair<LONGLONG, uint8_t>> Terminal::CardBytesArrived() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->arrived.Copy();
}

std::vector<std::vector<uint8_t>> Terminal::BytesToCard() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->toCard.Copy();
}

uint32_t Terminal::Register(int number) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    switch (number) {
    case 1: return impl_->etu;
    // Gives just the nine-bit guard value; the settings in the same register have their own
    // accessor. Numbers without a register read as 0.
    case 3: return impl_->guard;
    case 5: return impl_->reg5;
    case 11: return impl_->reg11;
    case 25: return impl_->reg25;
    default: return 0;
    }
}

uint8_t Terminal::Register3Settings() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->reg3Settings;
}

uint64_t Terminal::RateMismatches() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->mismatches;
}

uint64_t Terminal::Refusals() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->refusals;
}

std::string Terminal::DisplayText() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->display;
}

std::vector<uint8_t> Terminal::MemoryBlock(int block) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // There are four blocks, 0 to 3. Any other number gives an empty result, and the test comes
    // before the conversion to an unsigned index.
    if (block < 0 || block > 3) return {};
    const auto& m = impl_->memory[static_cast<size_t>(block)];
    return std::vector<uint8_t>(m.begin(), m.end());
}

bool Terminal::Active() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->active;
}

bool Terminal::PinStepOpen() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->pin.open;
}

LONGLONG Terminal::CardByteTicks() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->ByteTicks();
}

}  // namespace sim
