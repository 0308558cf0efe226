// The simulated terminal's firmware inside: the record behind sim::Terminal and the routines of
// its channels, shared by the files that implement them. terminal.cpp holds the USB side, the
// reader channel, the card line and the pass-through; keypad.cpp the keypad channels 3F, 4F and
// 5F; pin_step.cpp the PIN step that joins the keypad and a card command. Not for use outside sim/.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <set>

#include "sim/terminal.h"

namespace sim {

inline constexpr uint8_t kOk = 0x90;
inline constexpr uint8_t kMediaChanged = 0xA0;
inline constexpr uint8_t kNoCard = 0xA1;
inline constexpr uint8_t kBadCheck = 0xA2;
inline constexpr uint8_t kBadLength = 0xA3;
inline constexpr uint8_t kCardBusy = 0xA4;
inline constexpr uint8_t kOrder = 0xA5;
inline constexpr uint8_t kUnknown = 0xA6;
inline constexpr uint8_t kNotPowered = 0xA7;

inline constexpr size_t kTxCapacity = 300;
inline constexpr size_t kMaxPiece = 59;
inline constexpr size_t kMaxReplyData = 61;  // a 63-byte reply less F1 and the count
inline constexpr uint32_t kAtrEtu = 372;
inline constexpr uint32_t kDefaultWwt = 9600 * 372;

inline uint8_t Xor(const std::vector<uint8_t>& bytes, size_t count)
{
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

// One of the firmware's records for tests: the newest entries only, so that a terminal serving a
// long session keeps flat memory. Once full it is a ring whose oldest entry is overwritten in
// place, so a new entry reuses the storage of the one it replaces and costs no allocation.
template <typename T>
class History {
public:
    // The entry to fill for a new record, or null when none is kept (a limit of 0); the oldest
    // is dropped for it when the record is full.
    T* Slot(size_t limit, uint64_t& dropped)
    {
        if (limit == 0) {
            ++dropped;
            return nullptr;
        }
        if (entries_.size() < limit) {
            Linearise();
            entries_.emplace_back();
            return &entries_.back();
        }
        if (entries_.size() > limit) {
            Linearise();
            const size_t surplus = entries_.size() - limit;
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(surplus));
            dropped += surplus;
        }
        T* slot = &entries_[oldest_];
        oldest_ = (oldest_ + 1) % entries_.size();
        ++dropped;
        return slot;
    }
    std::vector<T> Copy() const
    {
        std::vector<T> copy;
        copy.reserve(entries_.size());
        copy.insert(copy.end(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
        copy.insert(copy.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_));
        return copy;
    }

private:
    void Linearise()
    {
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
        oldest_ = 0;
    }

    std::vector<T> entries_;
    size_t oldest_ = 0;  // once full: the oldest entry, the next to be overwritten
};

inline uint8_t Swapped(uint8_t channel) { return static_cast<uint8_t>((channel << 4) | (channel >> 4)); }

struct Terminal::Impl {
    struct QueuedReply {
        std::vector<uint8_t> bytes;
        LONGLONG readyAt = 0;
        uint64_t answers = 0;  // the frame (framesTaken at its arrival) it answers; 0 for raw data
    };
    struct Engine {
        int kind = 0;  // 0 none, 1 T=0, 2 T=1
        bool done = false, failed = false;
        LONGLONG doneAt = 0;
        std::vector<uint8_t> answer;
        // T=0
        std::vector<uint8_t> tpdu;
        bool sending = false;
        size_t pos = 0;
        size_t remaining = 0;
        bool collectOne = false;
        bool sw2Next = false;
        // T=1
        std::vector<uint8_t> apdu;
        size_t apduPos = 0;
        bool resynching = false;
        std::vector<uint8_t> lastBlock;
        int retries = 0;
        std::vector<uint8_t> chainIn;
        std::vector<uint8_t> rxbuf;
        uint32_t wtx = 1;
    };
    // A PIN entry the keypad waits on: the keys typed so far and when it ends unanswered.
    struct PinEntry {
        bool waiting = false;
        std::vector<uint8_t> command;  // the 3F 86 / 87 row that opened it
        LONGLONG opened = 0, deadline = 0;
        size_t maxDigits = 12, minDigits = 4;
        std::string digits;
        ntos::TimerId timer = 0;  // the deadline's
    };
    struct PinStep {
        bool open = false;
        bool t1 = false;
        std::vector<uint8_t> replacement;
        size_t used = 0;
        size_t streamOffset = 0;  // T=0: bytes sent to the card since the opening
        size_t apduOffset = 0;    // T=1: information bytes of I-blocks since the opening
        int lastNs = -1;          // T=1: N(S) of the last I-block, to know a repetition
        size_t offsetBeforeLast = 0, usedBeforeLast = 0;
    };
    struct Continuation {
        int channel = -1;
        std::vector<uint8_t> command;
        size_t total = 0;
    };

    std::weak_ptr<Terminal> weak;
    TerminalSettings settings;
    mutable std::mutex lock;

    bool configured = false;
    bool unplugged = false;
    bool active = true;

    // USB
    struct OutItem {
        usbbus::TransferPtr transfer;
        ntos::TimerId timer = 0;
    };
    std::deque<OutItem> outQueue;
    std::deque<usbbus::TransferPtr> pendingIn;
    struct InFlight {
        usbbus::TransferPtr transfer;
        QueuedReply reply;
        ntos::TimerId timer = 0;  // 0 while the thread that paired it completes it (RunInDue)
        uint64_t serial = 0;      // tells one pairing from the next
        bool active = false;
    } inFlight;
    uint64_t inFlightSerial = 0;
    std::deque<QueuedReply> replies;
    std::deque<std::vector<uint8_t>> rawIn;
    // The clock timers pending for the terminal. Each callback carries a key of the terminal's
    // own (the clock's id is known only once the timer is scheduled) and runs only while its
    // entry is here. A few at a time, so a flat list that keeps its capacity: a timer costs the
    // terminal no allocation.
    struct PendingTimers {
        struct Entry {
            uint64_t key;
            ntos::TimerId id;
        };
        std::vector<Entry> entries;
        uint64_t nextKey = 0;

        void Add(uint64_t key, ntos::TimerId id) { entries.push_back(Entry{key, id}); }
        // False when no such timer is pending (it ran, or was cancelled).
        bool erase(ntos::TimerId id)
        {
            return EraseIf([id](const Entry& entry) { return entry.id == id; });
        }
        bool EraseKey(uint64_t key)
        {
            return EraseIf([key](const Entry& entry) { return entry.key == key; });
        }
        template <typename Match>
        bool EraseIf(Match match)
        {
            auto found = std::find_if(entries.begin(), entries.end(), match);
            if (found == entries.end()) return false;
            entries.erase(found);
            return true;
        }
    } timers;

    // Registers
    uint32_t etu = kAtrEtu;
    uint8_t reg3Settings = 0x82;
    uint16_t guard = 13;
    uint32_t reg5 = kDefaultWwt;
    uint32_t reg11 = 0;
    uint32_t reg25 = 0;

    // Slot
    std::shared_ptr<Card> card;
    uint64_t lineEpoch = 0;  // moves on at every power change, removal and pass-through start
    bool powered = false;
    bool sessionLost = false;
    bool changedSinceStatus = false;
    std::vector<uint8_t> tx;
    std::deque<std::pair<LONGLONG, uint8_t>> rx;
    LONGLONG lineFreeAt = 0;
    bool listening = false;
    LONGLONG listenUntil = 0;
    uint32_t rawWtx = 1;
    bool rawSinceEngine = true;
    bool rawAnswerOwed = false;  // 8C may ask for the answer to the last 82
    uint8_t t1Ns = 0, t1Nr = 0;
    AtrInfo atrInfo;
    std::vector<uint8_t> atrSeen;
    Engine engine;

    // Keypad
    std::deque<KeyPress> script;
    std::deque<std::pair<LONGLONG, uint8_t>> timedKeys;
    uint8_t lastKey = 0;
    PinStep pin;
    PinEntry entry;
    uint8_t lastPinDigits = 0, lastPinOutcome = 0xFF;
    Continuation continuation;
    struct BlockRead {
        bool valid = false;
        uint8_t block = 0;
        uint8_t remaining = 0;
        size_t offset = 0;
    } blockRead;
    uint8_t leds = 0;
    std::array<std::array<uint8_t, 8>, 8> keys{};
    uint8_t keysLoaded = 0;
    uint8_t selectedKey = 0;
    uint64_t random = 0x7A11;

    // Terminal state shown to tests
    std::string display;
    std::array<std::array<uint8_t, 256>, 4> memory{};
    int lastWriteOp = 0;
    size_t writeCursor = 0;

    std::vector<TerminalFault> faults;
    History<LogEntry> log;
    History<std::vector<uint8_t>> rawOut;
    History<std::pair<LONGLONG, uint8_t>> arrived;
    History<std::vector<uint8_t>> toCard;
    uint64_t historyDropped = 0;
    uint64_t mismatches = 0;
    uint64_t refusals = 0;
    uint64_t transfers = 0;     // bulk transfers submitted, IN and OUT
    uint64_t framesTaken = 0;   // channel frames processed
    uint64_t staleReplies = 0;  // replies delivered after a newer frame was taken

    // -----------------------------------------------------------------------------------------
    // Time, the log, faults and timers (terminal.cpp, as is everything up to the keypad)

    LONGLONG Now() const { return ntos::SystemTime(); }

    // The records copy what they keep; a terminal that keeps none (historyLimit 0, as inside
    // pcscd) copies nothing.
    void Note(LogEntry::Kind kind, const std::vector<uint8_t>& bytes, std::string_view note = {});
    template <typename T>
    void Keep(History<T>& history, const T& entry)
    {
        if (settings.historyLimit == 0) {
            ++historyDropped;
            return;
        }
        if (T* slot = history.Slot(settings.historyLimit, historyDropped)) *slot = entry;
    }
    LONGLONG CyclesToTicks(uint64_t cycles) const;
    // A byte the terminal sends keeps the programmed guard time; the card uses no extra guard
    // time (ISO/IEC 7816-3), so its bytes last 12 ETUs of its own rate.
    uint64_t ByteCycles() const { return static_cast<uint64_t>(std::max<uint16_t>(guard, 12)) * etu; }
    LONGLONG ByteTicks() const { return settings.modelCardLine ? CyclesToTicks(ByteCycles()) : 0; }
    LONGLONG CardByteTicks(uint32_t cardEtuCycles) const
    {
        return settings.modelCardLine ? CyclesToTicks(uint64_t{12} * cardEtuCycles) : 0;
    }
    bool RateMismatch(uint32_t cardEtu) const;
    // A waiting time of 0 leaves the wait unbounded (the host keeps its own deadlines).
    LONGLONG Limit(uint64_t cycles) const { return cycles == 0 ? kUnbounded : CyclesToTicks(cycles); }
    LONGLONG WaitLimit() const { return Limit(std::max(reg5, reg11)); }
    static constexpr LONGLONG kUnbounded = LONGLONG{1} << 50;

    std::optional<TerminalFault> TakeFault(FaultKind kind, int channel = -1, int code = -1);

    template <typename F>
    ntos::TimerId Schedule(LONGLONG at, F&& body, const char* name)
    {
        const uint64_t key = ++timers.nextKey;
        std::weak_ptr<Terminal> weakSelf = weak;
        ntos::TimerId timer = ntos::ScheduleTimerAt(
            at,
            [weakSelf, key, body = std::forward<F>(body)]() mutable {
                auto self = weakSelf.lock();
                if (!self) return;
                Impl& impl = *self->impl_;
                {
                    std::lock_guard<std::mutex> guard(impl.lock);
                    if (!impl.timers.EraseKey(key)) return;  // cancelled meanwhile
                }
                body(impl);
            },
            name);
        timers.Add(key, timer);
        return timer;
    }

    void CancelAllTimersLocked();

    // -----------------------------------------------------------------------------------------
    // USB transfers

    void Submit(const usbbus::TransferPtr& transfer);
    // Takes in the first OUT frame waiting: from its timer, or (`expected`) in the submitter's
    // thread when the frame was due at once.
    void OutDue(const usbbus::Transfer* expected = nullptr);
    // Pairs the oldest waiting IN transfer with the oldest reply. Its completion is scheduled on
    // the clock; but when it is due at once and the caller can complete it itself once the lock
    // is given back (`callerCompletes`), it returns the pairing's serial for RunInDue instead,
    // so a terminal that answers at once costs no timer and no hand-off to another thread.
    uint64_t PumpLocked(bool callerCompletes = false);
    // Completes the IN transfer in flight: from its timer (`serial` 0), or as the pairing
    // `serial` that PumpLocked left to its caller, if it is still the one in flight (not
    // cancelled meanwhile). Returns the next pairing due at once for such a caller, else 0.
    uint64_t InDue(uint64_t serial = 0);
    // Completes the pairing `serial` and every one due at once after it. Without the lock.
    void RunInDue(uint64_t serial);
    void Cancelled(const usbbus::TransferPtr& transfer);
    void Reply(std::vector<uint8_t> bytes, LONGLONG readyAt = 0);
    void ReaderStatus(uint8_t status);

    // -----------------------------------------------------------------------------------------
    // Frames

    void ProcessFrameLocked(const std::vector<uint8_t>& frame);
    void ReaderFrame(const std::vector<uint8_t>& f);
    void ReadRequest(const std::vector<uint8_t>& f);
    void CardDataPiece(const std::vector<uint8_t>& f);
    void RegisterWrite(const std::vector<uint8_t>& f);
    void RegisterRead(const std::vector<uint8_t>& f);
    void ControlCommand(const std::vector<uint8_t>& f);
    void WriteData(const std::vector<uint8_t>& f);

    // -----------------------------------------------------------------------------------------
    // The card line

    bool CardBusy() const;
    void PowerOffLocked(const char* why);
    void PowerOnCommand(const std::vector<uint8_t>& f);

    LONGLONG RegisterAnswer(const CardAnswer& answer, LONGLONG start, LONGLONG firstLimit, LONGLONG gapLimit,
                            const std::function<void(LONGLONG, uint8_t)>& sink);
    void ScheduleRemoval(LONGLONG at);
    void Transmit(std::vector<uint8_t> bytes, LONGLONG notBefore, bool toEngine);
    // Bytes on a line that takes no time reach the card once the frame that sent them has been
    // answered, still in the same turn: a deferred TransmitDone, as its timer would run it.
    struct LineArrival {
        std::vector<uint8_t> bytes;
        uint64_t generation = 0;
        bool toEngine = false;
        LONGLONG end = 0;
    };
    std::vector<LineArrival> lineArrivals;
    bool inFrame = false;  // ProcessFrameLocked runs: what it sends on an instant line waits for its end
    void DeliverLineArrivalsLocked();
    void TransmitDone(const std::vector<uint8_t>& bytes, uint64_t generation, bool toEngine, LONGLONG end);
    void RemoveCardLocked();
    uint8_t CardCommandRefusal() const;
    void SendRaw(const std::vector<uint8_t>& f);

    // -----------------------------------------------------------------------------------------
    // Pass-through: the terminal runs T=0 or T=1 itself.

    void StartPassThrough(const std::vector<uint8_t>& f);
    void EngineFinish(LONGLONG at, std::vector<uint8_t> answer);
    void EngineFail(LONGLONG at, const char* why);
    bool EngineT0(const std::vector<std::pair<LONGLONG, uint8_t>>& in);
    void SendEngineBlock(uint8_t pcb, std::vector<uint8_t> inf, LONGLONG notBefore);
    void SendNextChunk(LONGLONG notBefore);
    bool EngineT1(const std::vector<std::pair<LONGLONG, uint8_t>>& in);
    void PassThroughAnswer(const std::vector<uint8_t>& f);

    static uint8_t AnswerLengthByte(size_t length) { return static_cast<uint8_t>(length >= 255 ? 0xFF : length); }

    void RawAnswer();

    // -----------------------------------------------------------------------------------------
    // Keypad channels (keypad.cpp)

    void KeypadAnswer(uint8_t channel, uint8_t status, std::vector<uint8_t> bytes, LONGLONG readyAt = 0);
    void KeypadRefuse(uint8_t channel, uint8_t status, uint8_t detail, const char* why, LONGLONG readyAt = 0);
    static size_t RowLength(uint8_t channel, const std::vector<uint8_t>& c, bool* countedInput);
    void KeypadFrame(const std::vector<uint8_t>& f);
    std::vector<uint8_t> Digest(const std::vector<uint8_t>& data, size_t n);
    void KeypadRow(uint8_t channel, const std::vector<uint8_t>& c, size_t e);
    void StartListening(LONGLONG at);

    // -----------------------------------------------------------------------------------------
    // The PIN step (pin_step.cpp)

    void OpenPinStep(const std::vector<uint8_t>& c);
    // Takes the keys typed for the waiting entry up to its deadline; ends it on Enter or Cancel,
    // and at the deadline when `final`. Each end empties the key queue.
    void RunPinEntry(bool final);
    void EndPinEntry(int outcome, LONGLONG at);
    bool ClosePinStep();  // true when a step was open
    void ApplyPinRaw(std::vector<uint8_t>& bytes);
    void ApplyPinApdu(std::vector<uint8_t>& apdu);
};

}  // namespace sim
