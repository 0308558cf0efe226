// The IFD handler's entry points (pcsc-lite's interface version 3) and the table of channels.
//
// pcscd calls the entry points of different readers from different threads at once (the
// handler says it is thread safe) and the polling hook of a reader beside that reader's other
// calls, so the table is guarded by a lock and each call works on a reference of its channel:
// a channel closed meanwhile stays alive until the last call on it has returned.
// pcsc-lite declares the entry points without C linkage for C++.
extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "ifd.h"

namespace tallix_ifd {

namespace {

// A channel by its LUN. While the channel is being made (outside the table's lock, so other
// readers are not held up) the entry holds its slot and no channel yet.
struct Entry {
    unsigned slot = 0;
    std::shared_ptr<Channel> channel;
};

struct Table {
    std::mutex lock;  // guards the three below; never held across a driver request
    std::map<DWORD, Entry> channels;
    std::unique_ptr<ControlServer> control;
    bool exiting = false;  // the process is ending: no channel is opened any more
};

// Never destroyed: pcscd closes every channel before it exits; a process that ends without
// doing so must not tear a running machine down from its static destructors.
Table& Channels()
{
    static Table* table = new Table;
    return *table;
}

std::shared_ptr<Channel> Find(DWORD lun)
{
    Table& table = Channels();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.channels.find(lun);
    return found == table.channels.end() ? nullptr : found->second.channel;
}

std::string Lun(DWORD lun)
{
    char text[16];
    std::snprintf(text, sizeof text, "lun %lX", static_cast<unsigned long>(lun));
    return text;
}

std::shared_ptr<Channel> BySlot(const std::string& word, std::string& error)
{
    unsigned slot = 0;
    for (char c : word) {
        if (c < '0' || c > '9' || slot > kMaxChannels) {
            slot = 0;
            break;
        }
        slot = slot * 10 + static_cast<unsigned>(c - '0');
    }
    Table& table = Channels();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& [lun, entry] : table.channels)
        if (slot != 0 && entry.slot == slot && entry.channel) return entry.channel;
    error = "error no terminal in slot '" + word + "'";
    return nullptr;
}

// The control socket's commands (ifd.h lists them).
std::string ControlAnswer(const std::vector<std::string>& words)
{
    const std::string& verb = words[0];
    if (verb == "list" && words.size() == 1) {
        std::vector<std::pair<unsigned, std::string>> lines;
        {
            Table& table = Channels();
            std::lock_guard<std::mutex> guard(table.lock);
            for (auto& [lun, entry] : table.channels)
                if (entry.channel) lines.emplace_back(entry.slot, entry.channel->CardName());
        }
        std::sort(lines.begin(), lines.end());
        std::string answer = "ok";
        for (auto& [slot, card] : lines)
            answer += "\n" + std::to_string(slot) + " card=" + (card.empty() ? "none" : card);
        return answer;
    }
    const bool withArgument = verb == "pin" || verb == "insert";
    const bool known = verb == "insert" || verb == "remove" || verb == "pin" || verb == "cancel" || verb == "unplug" ||
                       verb == "replug";
    const bool fault = verb == "fault" && words.size() >= 3;
    if (!fault && (!known || words.size() < 2 || words.size() > (withArgument ? 3u : 2u) ||
                   (verb == "pin" && words.size() != 3)))
        return "error usage: list | insert SLOT [CARD] | remove SLOT | pin SLOT DIGITS | cancel SLOT | "
               "fault SLOT KIND [N...] | unplug SLOT | replug SLOT";
    std::string error;
    std::shared_ptr<Channel> channel = BySlot(words[1], error);
    if (!channel) return error;
    bool done = false;
    if (fault)
        done = channel->ArmTerminalFault({words.begin() + 2, words.end()}, error);
    else if (verb == "unplug")
        done = channel->UnplugTerminal(error);
    else if (verb == "replug")
        done = channel->ReplugTerminal(error);
    else if (verb == "insert")
        done = channel->InsertCard(words.size() == 3 ? words[2] : std::string{}, error);
    else if (verb == "remove")
        done = channel->RemoveCard(error);
    else if (verb == "pin")
        done = channel->ScriptPin(words[2], error);
    else
        done = channel->CancelPinEntry(error);
    if (!done) return "error " + error;
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    TALLIX_IFD_LOG(kLogInfo, Priority::Info, "control: " + line);
    return "ok";
}

constexpr int kExitTeardownMs = 20000;  // how long the end of the process waits for the machine

// pcscd ends on SIGTERM by exit() without closing its readers, its other threads still running.
// The machine's threads must not outlive the platform's static objects, whose destructors come
// after this: the channels are closed here and the machine is torn down (and checked) first.
void CloseAllAtExit()
{
    Table& table = Channels();
    std::vector<std::shared_ptr<Channel>> channels;
    std::unique_ptr<ControlServer> control;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        table.exiting = true;
        for (auto& [lun, entry] : table.channels)
            if (entry.channel) channels.push_back(std::move(entry.channel));
        table.channels.clear();
        control = std::move(table.control);
    }
    control.reset();
    if (channels.empty()) return;
    TALLIX_IFD_LOG(kLogInfo, Priority::Info,
                   "the process ends: closing " + std::to_string(channels.size()) + " channels");
    for (auto& channel : channels)
        channel->StopWaiting();
    channels.clear();  // each channel goes when the last call still on it returns
    if (!WaitForMachineEnd(kExitTeardownMs)) {
        TALLIX_IFD_LOG(kLogCritical, Priority::Critical, "the machine did not end in time; leaving without it");
        std::_Exit(EXIT_FAILURE);
    }
}

RESPONSECODE CreateChannel(DWORD lun, const ChannelSettings& requested)
{
    Table& table = Channels();
    ChannelSettings settings = requested;
    if (settings.logCategories) SetLogCategories(*settings.logCategories);
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (table.exiting) return IFD_COMMUNICATION_ERROR;
        if (table.channels.count(lun) != 0) {
            TALLIX_IFD_LOG(kLogCritical, Priority::Critical, Lun(lun) + " is already open");
            return IFD_COMMUNICATION_ERROR;
        }
        if (table.channels.size() >= kMaxChannels) {
            TALLIX_IFD_LOG(kLogCritical, Priority::Critical, "the driver serves at most 16 terminals");
            return IFD_COMMUNICATION_ERROR;
        }
        std::array<bool, kMaxChannels + 1> taken{};
        for (auto& [other, entry] : table.channels)
            taken[entry.slot] = true;
        if (settings.slot != 0 && taken[settings.slot]) {
            TALLIX_IFD_LOG(kLogCritical, Priority::Critical, "slot " + std::to_string(settings.slot) + " is taken");
            return IFD_COMMUNICATION_ERROR;
        }
        for (unsigned slot = 1; settings.slot == 0; ++slot)
            if (!taken[slot]) settings.slot = slot;
        // The slot is held while the terminal is plugged and started.
        table.channels.emplace(lun, Entry{settings.slot, nullptr});
    }
    std::string error;
    std::unique_ptr<Channel> created = Channel::Create(lun, settings, error);
    std::unique_lock<std::mutex> guard(table.lock);
    if (created && table.exiting) {
        guard.unlock();
        created.reset();  // the process ended while it was made
        return IFD_COMMUNICATION_ERROR;
    }
    if (!created) {
        table.channels.erase(lun);
        TALLIX_IFD_LOG(kLogCritical, Priority::Critical, Lun(lun) + ": " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    table.channels[lun].channel = std::move(created);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(CloseAllAtExit); });
    if (!table.control) {
        std::string why;
        table.control = ControlServer::Start(ControlSocketPath(), ControlAnswer, why);
        if (!table.control)
            TALLIX_IFD_LOG(kLogInfo, Priority::Error, "no control socket (" + why + "); cards stay as configured");
    }
    TALLIX_IFD_LOG(kLogInfo, Priority::Info,
                   Lun(lun) + ": terminal in slot " + std::to_string(settings.slot) + " started, card " +
                       (settings.card.empty() ? std::string("none") : settings.card));
    return IFD_SUCCESS;
}

// A channel still being created is no channel yet to the entry points and the control socket.
RESPONSECODE NoChannel(DWORD lun)
{
    // Once the process ends, pcscd's threads still ask after the readers closed at its exit:
    // nothing to report then.
    bool exiting = false;
    {
        Table& table = Channels();
        std::lock_guard<std::mutex> guard(table.lock);
        exiting = table.exiting;
    }
    if (!exiting) TALLIX_IFD_LOG(kLogCritical, Priority::Error, Lun(lun) + " is not open");
    return IFD_NO_SUCH_DEVICE;
}

// Failures that every operation shares; the caller handles the ones with a meaning of its own.
RESPONSECODE Common(const Result& result, RESPONSECODE otherwise)
{
    switch (result.outcome) {
    case Outcome::Ok:
        return IFD_SUCCESS;
    case Outcome::DeviceGone:
        return IFD_NO_SUCH_DEVICE;
    case Outcome::NoCard:
    case Outcome::CardChanged:  // the card it was meant for has gone
        return IFD_ICC_NOT_PRESENT;
    case Outcome::Timeout:
        return IFD_RESPONSE_TIMEOUT;
    case Outcome::BufferTooSmall:
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    default:
        return otherwise;
    }
}

void LogFailure(DWORD lun, const char* what, const Result& result)
{
    TALLIX_IFD_LOG(kLogInfo, Priority::Error, Lun(lun) + ": " + what + " failed: " + Describe(result));
}

RESPONSECODE CopyOut(std::span<const uint8_t> bytes, DWORD* length, UCHAR* value)
{
    if (length == nullptr || (value == nullptr && !bytes.empty())) return IFD_COMMUNICATION_ERROR;
    if (*length < bytes.size()) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
    *length = static_cast<DWORD>(bytes.size());
    return IFD_SUCCESS;
}

template <typename T>
RESPONSECODE CopyValue(const T& v, DWORD* length, UCHAR* value)
{
    return CopyOut({reinterpret_cast<const uint8_t*>(&v), sizeof v}, length, value);
}

// pcscd is C: nothing may be thrown back into it. A failure of the host side (memory, a broken
// invariant) ends the call as a communication error and is logged.
template <typename Body>
RESPONSECODE Guarded(const char* entry, Body body) noexcept
{
    try {
        return body();
    } catch (const std::exception& failure) {
        TALLIX_IFD_LOG(kLogCritical, Priority::Critical, std::string(entry) + ": " + failure.what());
    } catch (...) {
        TALLIX_IFD_LOG(kLogCritical, Priority::Critical, std::string(entry) + ": an unexpected failure");
    }
    return IFD_COMMUNICATION_ERROR;
}

// The polling hook (TAG_IFD_POLLING_THREAD_WITH_TIMEOUT): pcscd's event thread of the reader
// calls it in a loop and reads the presence after each return.
RESPONSECODE Polling(DWORD lun, int timeoutMs)
{
    return Guarded("IFDHPolling", [&]() -> RESPONSECODE {
        std::shared_ptr<Channel> channel = Find(lun);
        if (!channel) return IFD_NO_SUCH_DEVICE;
        TALLIX_IFD_LOG(kLogPeriodic, Priority::Debug,
                       Lun(lun) + ": waiting " + std::to_string(timeoutMs) + " ms for a card event");
        Result result = channel->WaitForChange(timeoutMs);
        if (result.outcome == Outcome::DeviceGone) return IFD_NO_SUCH_DEVICE;
        if (!result.Ok() && result.outcome != Outcome::Timeout) {
            LogFailure(lun, "card tracking", result);
            return IFD_COMMUNICATION_ERROR;
        }
        return IFD_SUCCESS;
    });
}

// TAG_IFD_STOP_POLLING_THREAD: ends a wait of the polling hook, so pcscd can join its thread.
RESPONSECODE StopPolling(DWORD lun)
{
    return Guarded("IFDHStopPolling", [&]() -> RESPONSECODE {
        std::shared_ptr<Channel> channel = Find(lun);
        if (channel) channel->StopWaiting();
        return IFD_SUCCESS;
    });
}

RESPONSECODE VerifyPin(Channel& channel, std::span<const uint8_t> input, std::span<uint8_t> output, DWORD* returned)
{
    std::string why;
    auto keypad = KeypadVerifyInput(input, why);
    if (!keypad) {
        TALLIX_IFD_LOG(kLogInfo, Priority::Error, Lun(channel.Lun()) + ": PIN verify refused: " + why);
        channel.DropTypedKeys();
        return IFD_NOT_SUPPORTED;
    }
    // bTimerOut: the terminal is told the most digits, never a time; its entry time is its own.
    if (input[0] != 0)
        TALLIX_IFD_LOG(kLogInfo, Priority::Debug,
                       Lun(channel.Lun()) + ": PIN entry of " + std::to_string(input[0]) +
                           " s asked; the terminal keeps its own entry time, which its commands cannot set");
    std::array<uint8_t, 272> answer{};
    size_t length = 0;
    Result result = channel.VendorControl(kVendorKeypad3F, *keypad, answer, length);
    if (!result.Ok()) {
        LogFailure(channel.Lun(), "PIN verify", result);
        channel.DropTypedKeys();
        return Common(result, IFD_COMMUNICATION_ERROR);
    }
    // The card's answer, or the terminal's own 2-byte refusal of the entry (64 00 timed out,
    // 64 01 cancelled, the words PC/SC part 10 gives a reader for them).
    std::span<const uint8_t> card(answer.data(), std::min(length, answer.size()));
    if (card.size() < 2) return IFD_COMMUNICATION_ERROR;
    TALLIX_IFD_FRAME(channel.Lun(), "<-", card);
    DWORD room = static_cast<DWORD>(output.size());
    RESPONSECODE copied = CopyOut(card, &room, output.data());
    *returned = copied == IFD_SUCCESS ? room : 0;
    return copied;
}

RESPONSECODE CreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    std::string error;
    std::optional<ChannelSettings> settings = ParseDeviceName(DeviceName == nullptr ? "" : DeviceName, error);
    if (!settings) {
        TALLIX_IFD_LOG(kLogCritical, Priority::Critical,
                       "DEVICENAME '" + std::string(DeviceName == nullptr ? "" : DeviceName) + "': " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    return CreateChannel(Lun, *settings);
}

RESPONSECODE CreateChannel(DWORD Lun, DWORD Channel)
{
    // Without a DEVICENAME the channel number picks the slot; the terminal gets the defaults.
    ChannelSettings settings;
    if (Channel >= 1 && Channel <= kMaxChannels) settings.slot = static_cast<unsigned>(Channel);
    return CreateChannel(Lun, settings);
}

RESPONSECODE CloseChannel(DWORD Lun)
{
    Table& table = Channels();
    std::shared_ptr<tallix_ifd::Channel> channel;
    std::unique_ptr<ControlServer> control;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.channels.find(Lun);
        if (found != table.channels.end() && found->second.channel) {
            channel = std::move(found->second.channel);
            table.channels.erase(found);
            if (table.channels.empty()) control = std::move(table.control);
        }
    }
    if (!channel) return NoChannel(Lun);  // outside the table's lock, which it takes
    control.reset();  // joins the server's thread outside the table's lock
    channel->StopWaiting();
    channel.reset();
    TALLIX_IFD_LOG(kLogInfo, Priority::Info, tallix_ifd::Lun(Lun) + ": closed");
    return IFD_SUCCESS;
}

RESPONSECODE GetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return CopyValue(static_cast<UCHAR>(kMaxChannels), Length, Value);
    case TAG_IFD_THREAD_SAFE:
        return CopyValue(static_cast<UCHAR>(1), Length, Value);  // readers may be called at once
    case TAG_IFD_SLOTS_NUMBER:
        return CopyValue(static_cast<UCHAR>(1), Length, Value);
    case TAG_IFD_SLOT_THREAD_SAFE:
        return CopyValue(static_cast<UCHAR>(0), Length, Value);
    case TAG_IFD_POLLING_THREAD_KILLABLE:
        // The hook is ended by TAG_IFD_STOP_POLLING_THREAD: a thread killed inside the machine
        // would leave its request and the machine's bookkeeping behind.
        return CopyValue(static_cast<UCHAR>(0), Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
        RESPONSECODE (*hook)(DWORD, int) = Polling;
        return CopyValue(hook, Length, Value);
    }
    case TAG_IFD_STOP_POLLING_THREAD: {
        RESPONSECODE (*stop)(DWORD) = StopPolling;
        return CopyValue(stop, Length, Value);
    }
    default:
        break;
    }
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
        return CopyOut(channel->Atr(), Length, Value);
    case SCARD_ATTR_ICC_PRESENCE:
    case SCARD_ATTR_ICC_INTERFACE_STATUS: {
        CardPresence presence = CardPresence::Absent;
        Result result = channel->Presence(presence);
        if (!result.Ok()) return Common(result, IFD_COMMUNICATION_ERROR);
        UCHAR byte = Tag == SCARD_ATTR_ICC_PRESENCE ? (presence == CardPresence::Absent ? 0 : 1)
                                                    : (presence >= CardPresence::Powered ? 1 : 0);
        return CopyValue(byte, Length, Value);
    }
    default:
        break;
    }
    // Every other attribute the application asks SCardGetAttrib for is the driver's to answer.
    size_t length = 0;
    Result result = channel->GetAttribute(static_cast<uint32_t>(Tag), {Value, *Length}, length);
    if (!result.Ok()) {
        // An unknown tag leaves the caller's length as it was: pcscd answers the friendly and
        // system names itself on IFD_ERROR_TAG, into the room the length still gives.
        if (result.outcome == Outcome::NotSupported || result.outcome == Outcome::InvalidParameter)
            return IFD_ERROR_TAG;
        *Length = 0;
        return Common(result, IFD_COMMUNICATION_ERROR);
    }
    *Length = static_cast<DWORD>(length);
    return IFD_SUCCESS;
}

RESPONSECODE SetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    if (Tag == TAG_IFD_SLOTNUM)
        return Length == 1 && Value != nullptr && Value[0] == 0 ? IFD_SUCCESS : IFD_ERROR_VALUE_READ_ONLY;
    if (Value == nullptr && Length != 0) return IFD_COMMUNICATION_ERROR;
    Result result = channel->SetAttribute(static_cast<uint32_t>(Tag), {Value, Length});
    if (result.outcome == Outcome::NotSupported || result.outcome == Outcome::InvalidParameter) return IFD_ERROR_TAG;
    if (!result.Ok()) return Common(result, IFD_ERROR_SET_FAILURE);
    return IFD_SUCCESS;
}

RESPONSECODE SetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3)
{
    (void)PTS2;
    (void)PTS3;
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) return IFD_PROTOCOL_NOT_SUPPORTED;
    // The terminal's protocol type selection carries PTS1 only.
    if (Flags & (IFD_NEGOTIATE_PTS2 | IFD_NEGOTIATE_PTS3)) return IFD_NOT_SUPPORTED;
    uint32_t selected = 0;
    Result result;
    const bool rate = (Flags & IFD_NEGOTIATE_PTS1) != 0 && PTS1 != 0x11;
    if (rate) {
        const uint8_t dl = PTS1 & 0x0F;
        if (dl < 1 || dl > 5) return IFD_ERROR_PTS_FAILURE;  // the terminal runs D 1 to 16 only
        result = channel->SetProtocolWithRate(dl, selected);
    } else {
        result = channel->SetProtocol(static_cast<uint32_t>(Protocol), selected);
    }
    if (result.Ok() && selected != Protocol) {
        TALLIX_IFD_LOG(kLogInfo, Priority::Error,
                       tallix_ifd::Lun(Lun) + ": the card took T=" + std::to_string(selected - 1));
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    if (!result.Ok()) {
        LogFailure(Lun, "protocol selection", result);
        if (result.outcome == Outcome::NotSupported) return IFD_PROTOCOL_NOT_SUPPORTED;
        if (result.outcome == Outcome::DeviceGone) return IFD_NO_SUCH_DEVICE;
        return IFD_ERROR_PTS_FAILURE;
    }
    TALLIX_IFD_LOG(kLogInfo, Priority::Info,
                   tallix_ifd::Lun(Lun) + ": T=" + std::to_string(selected - 1) + " selected");
    return IFD_SUCCESS;
}

RESPONSECODE PowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    if (AtrLength == nullptr || (Atr == nullptr && *AtrLength != 0)) return IFD_COMMUNICATION_ERROR;
    DWORD room = *AtrLength;
    *AtrLength = 0;
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    PowerAction action;
    switch (Action) {
    case IFD_POWER_UP:
        action = PowerAction::Cold;
        break;
    case IFD_RESET:
        action = PowerAction::Warm;
        break;
    case IFD_POWER_DOWN:
        action = PowerAction::Down;
        break;
    default:
        return IFD_NOT_SUPPORTED;
    }
    std::vector<uint8_t> atr;
    Result result = channel->Power(action, atr);
    if (!result.Ok()) {
        LogFailure(Lun, "power", result);
        if (result.outcome == Outcome::DeviceGone) return IFD_NO_SUCH_DEVICE;
        return IFD_ERROR_POWER_ACTION;
    }
    if (action == PowerAction::Down) return IFD_SUCCESS;
    if (atr.size() < 2) {
        // The driver succeeds when the card sent (next to) nothing; pcscd needs an ATR.
        TALLIX_IFD_LOG(kLogInfo, Priority::Error, tallix_ifd::Lun(Lun) + ": the card sent no answer-to-reset");
        return IFD_ERROR_POWER_ACTION;
    }
    TALLIX_IFD_FRAME(Lun, "ATR", atr);
    *AtrLength = room;
    return CopyOut(atr, AtrLength, Atr);
}

RESPONSECODE TransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                           PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    if (RxLength == nullptr || (TxBuffer == nullptr && TxLength != 0) || (RxBuffer == nullptr && *RxLength != 0))
        return IFD_COMMUNICATION_ERROR;
    DWORD room = *RxLength;
    *RxLength = 0;
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    std::span<const uint8_t> command(TxBuffer, TxLength);
    TALLIX_IFD_FRAME(Lun, "->", command);
    size_t length = 0;
    Result result = channel->Transmit(command, {RxBuffer, room}, length);
    if (!result.Ok()) {
        LogFailure(Lun, "transmit", result);
        return Common(result, IFD_COMMUNICATION_ERROR);
    }
    TALLIX_IFD_FRAME(Lun, "<-", std::span<const uint8_t>(RxBuffer, length));
    *RxLength = static_cast<DWORD>(length);
    if (RecvPci != nullptr) *RecvPci = SendPci;
    return IFD_SUCCESS;
}

RESPONSECODE Control(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                     LPDWORD pdwBytesReturned)
{
    if (pdwBytesReturned == nullptr || (TxBuffer == nullptr && TxLength != 0) || (RxBuffer == nullptr && RxLength != 0))
        return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    std::span<const uint8_t> input(TxBuffer, TxLength);
    std::span<uint8_t> output(RxBuffer, RxLength);
    std::optional<std::vector<uint8_t>> answered;
    if (dwControlCode == FeatureRequestCode())
        answered = FeatureList();
    else if (dwControlCode == PinPropertiesCode())
        answered = PinProperties();
    else if (dwControlCode == TlvPropertiesCode())
        answered = TlvProperties(channel->Settings().firmwareMajor, channel->Settings().firmwareMinor);
    if (answered) {
        DWORD room = RxLength;
        RESPONSECODE copied = CopyOut(*answered, &room, RxBuffer);
        if (copied == IFD_SUCCESS) *pdwBytesReturned = room;
        return copied;
    }
    if (dwControlCode == VerifyPinDirectCode()) return VerifyPin(*channel, input, output, pdwBytesReturned);
    std::optional<uint32_t> code = DriverVendorCode(static_cast<uint32_t>(dwControlCode));
    if (!code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(dwControlCode));
        TALLIX_IFD_LOG(kLogInfo, Priority::Error, tallix_ifd::Lun(Lun) + ": control code " + hex + " is not served");
        return IFD_ERROR_NOT_SUPPORTED;
    }
    if (IsRawVendorCode(*code) && !channel->RawCodesAllowed()) {
        TALLIX_IFD_LOG(kLogInfo, Priority::Error,
                       tallix_ifd::Lun(Lun) + ": " + VendorCodeName(*code) +
                           " refused: vendor codes that reach the terminal raw need raw=on in the reader's DEVICENAME");
        return IFD_ERROR_NOT_SUPPORTED;
    }
    TALLIX_IFD_FRAME(Lun, VendorCodeName(*code), input);
    size_t length = 0;
    Result result = channel->VendorControl(*code, input, output, length);
    if (!result.Ok()) {
        LogFailure(Lun, VendorCodeName(*code), result);
        if (result.outcome == Outcome::NotSupported) return IFD_ERROR_NOT_SUPPORTED;
        return Common(result, IFD_COMMUNICATION_ERROR);
    }
    TALLIX_IFD_FRAME(Lun, "<-", output.first(length));
    *pdwBytesReturned = static_cast<DWORD>(length);
    return IFD_SUCCESS;
}

RESPONSECODE ICCPresence(DWORD Lun)
{
    std::shared_ptr<tallix_ifd::Channel> channel = Find(Lun);
    if (!channel) return NoChannel(Lun);
    CardPresence presence = CardPresence::Absent;
    Result result = channel->EventPresence(presence);
    TALLIX_IFD_LOG(kLogPeriodic, Priority::Debug,
                   tallix_ifd::Lun(Lun) + ": card " + (presence == CardPresence::Absent ? "absent" : "present"));
    if (result.outcome == Outcome::DeviceGone) return IFD_NO_SUCH_DEVICE;
    if (!result.Ok()) return IFD_COMMUNICATION_ERROR;
    return presence == CardPresence::Absent ? IFD_ICC_NOT_PRESENT : IFD_ICC_PRESENT;
}

}  // namespace

}  // namespace tallix_ifd

using namespace tallix_ifd;

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    return Guarded("IFDHCreateChannelByName", [&] { return CreateChannelByName(Lun, DeviceName); });
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    return Guarded("IFDHCreateChannel", [&] { return CreateChannel(Lun, Channel); });
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    return Guarded("IFDHCloseChannel", [&] { return CloseChannel(Lun); });
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    return Guarded("IFDHGetCapabilities", [&] { return GetCapabilities(Lun, Tag, Length, Value); });
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    return Guarded("IFDHSetCapabilities", [&] { return SetCapabilities(Lun, Tag, Length, Value); });
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3)
{
    return Guarded("IFDHSetProtocolParameters",
                   [&] { return SetProtocolParameters(Lun, Protocol, Flags, PTS1, PTS2, PTS3); });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    return Guarded("IFDHPowerICC", [&] { return PowerICC(Lun, Action, Atr, AtrLength); });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    return Guarded("IFDHTransmitToICC",
                   [&] { return TransmitToICC(Lun, SendPci, TxBuffer, TxLength, RxBuffer, RxLength, RecvPci); });
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned)
{
    return Guarded("IFDHControl", [&] {
        return Control(Lun, dwControlCode, TxBuffer, TxLength, RxBuffer, RxLength, pdwBytesReturned);
    });
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    return Guarded("IFDHICCPresence", [&] { return ICCPresence(Lun); });
}

}  // extern "C"
