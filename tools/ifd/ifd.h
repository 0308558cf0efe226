// The PC/SC IFD handler: pcsc-lite's daemon loads it as a reader driver (libtallix_ifd.so) and
// each channel it opens is one simulated Tallix terminal plugged onto the bus of one machine,
// whose reader the handler holds open as an application. Every IFD call becomes a request of the
// driver's own (power, set protocol, transmit, get attribute, the card-tracking requests, the
// vendor codes) sent through the host's application API, so pcscd talks to the driver and never
// around it.
//
// This header stays free of the platform's and of pcsc-lite's headers: the two define the same
// type names differently (DWORD is 32 bits on one side, a long on the other), so the entry
// points (handler.cpp) see only pcsc-lite and the channel (channel.cpp) only the platform.
//
// Files:
//   device_name.cpp     the DEVICENAME of reader.conf: card model and terminal settings
//   log.cpp             logging through pcscd's own log (levels, frames in hex on request)
//   control_codes.cpp   vendor codes in both forms, the PC/SC part 10 feature list and PIN verify
//   channel.cpp         one terminal and its open reader, the IFD operations on it
//   handler.cpp         the channel table and the exported IFDH* entry points
//   control.cpp         the control socket: card insertion and removal from outside the process
//   control_client.cpp  its command-line client (tallix_ifdctl.cpp is the program around it;
//                       tallixctl_pcsc.h offers it as tallixctl's "pcsc" subcommand)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallix_host {
class Machine;
}
namespace sim {
class Terminal;
}

namespace tallix_ifd {

// ---------------------------------------------------------------------------------------------
// Logging. pcscd filters by its own level (-d debug, -i info, -e error, -C critical); on top of
// that the handler keeps categories, so the half-second presence polls and the frames can be
// silenced. The categories come from TALLIX_IFD_LOG (a list such as "info,comm" or a number)
// and the log= setting of a DEVICENAME.
enum LogCategory : unsigned {
    kLogCritical = 1,   // a channel that cannot be created, a driver failure
    kLogInfo = 2,       // channel life, card events, protocol choices
    kLogComm = 4,       // every request's bytes in hex, with their direction
    kLogPeriodic = 8,   // presence polls and the polling hook's waits
};
constexpr unsigned kLogDefault = kLogCritical | kLogInfo;

// pcscd's priorities (debuglog.h); kept here so the rest of the handler needs no pcsc header.
enum class Priority : int { Debug = 0, Info = 1, Error = 2, Critical = 3 };

// Parses a category list ("critical,info,comm,periodic", "all", "none" or a number). Empty on a
// word it does not know.
std::optional<unsigned> ParseLogCategories(std::string_view text);
void SetLogCategories(unsigned categories);
unsigned LogCategories();
bool Logging(unsigned category);

// Writes one line through pcscd's log_msg when the handler runs inside pcscd, else to stderr.
// The line carries the source position as pcscd's own lines do ("file:line:function() text").
void LogLine(Priority priority, const char* file, int line, const char* function, const std::string& text);
// "lun 10000 -> 7 bytes: 00 A4 00 0C 02 3F 00": the bytes of one direction of a request (or a
// vendor code's input under its name), when kLogComm is on.
void LogFrame(const char* file, int line, const char* function, unsigned lun, const char* direction,
              std::span<const uint8_t> bytes);

#define TALLIX_IFD_LOG(category, priority, text)                                                    \
    do {                                                                                           \
        if (::tallix_ifd::Logging(category))                                                       \
            ::tallix_ifd::LogLine(priority, __FILE_NAME__, __LINE__, __func__, (text));            \
    } while (0)
#define TALLIX_IFD_FRAME(lun, direction, bytes)                                                     \
    do {                                                                                           \
        if (::tallix_ifd::Logging(::tallix_ifd::kLogComm))                                         \
            ::tallix_ifd::LogFrame(__FILE_NAME__, __LINE__, __func__, lun, direction, bytes);      \
    } while (0)

// ---------------------------------------------------------------------------------------------
// DEVICENAME. "tallix[:CARD][,KEY=VALUE]..." chooses what stands behind one channel:
//   CARD           a card preset (sim::AtrPresets()) in the slot, or "none"; t1-jcop by default
//   slot=N         the number the control socket knows the terminal by (1 to 16; by default the
//                  lowest free one)
//   line=modelled  card bytes take their time on the line at the programmed rate (the default);
//   line=instant   the terminal answers at once: no transfer latency, no card thinking time and
//                  card bytes that cost no line time
//   latency=US     microseconds per USB transfer (1000 by default; 0 with line=instant)
//   firmware=M.N   the terminal's firmware version (3.12 by default)
//   serial=TEXT    the terminal's serial number, 8 printable characters
//   pin=DIGITS     the card's PIN (4 to 12 digits; 1234 by default)
//   vendor=TEXT, ifd-type=TEXT   the reader's "VendorName" and "IfdType" (at most 32 characters)
//   log=LIST       logging categories joined by + (see above), for the whole handler
//   raw=on|off     whether SCardControl may send the vendor codes that reach the terminal raw
//                  (off by default): pcscd's socket is open to every local user, and those codes
//                  read what the keypad typed and can leave the reader link out of step
//   image=PATH     the driver image to run (a PE32+ file such as build/sys/x64/tallix.sys)
//                  instead of the driver linked into the handler. PATH is absolute: pcscd runs
//                  the handler in /, and the handler never learns where reader.conf lies, so a
//                  relative path would name a file the user did not mean. It is opened as it
//                  stands (no shell, no expansion) and must be a regular file. The readers of
//                  one pcscd share one machine and so one driver: each names the same image, or
//                  none (then TALLIX_DRIVER_IMAGE, else the linked-in driver).
struct ChannelSettings {
    std::string card = "t1-jcop";  // a preset name, or empty for an empty slot
    unsigned slot = 0;             // 0: the lowest free number
    bool instantLine = false;
    uint32_t latencyMicros = 1000;  // per USB transfer
    uint8_t firmwareMajor = 3, firmwareMinor = 12;
    std::string serialNumber = "00012345";
    std::string cardPin = "1234";
    std::string vendorName;
    std::string ifdType;
    std::optional<unsigned> logCategories;
    bool rawCodes = false;
    std::string imagePath;  // empty: TALLIX_DRIVER_IMAGE, else the linked-in driver
};

constexpr unsigned kMaxChannels = 16;  // the driver serves 16 terminals at once

// Parses a DEVICENAME; on failure returns nothing and says why in `error`.
std::optional<ChannelSettings> ParseDeviceName(std::string_view deviceName, std::string& error);
bool IsCardPreset(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Control codes an application hands SCardControl.
//
// The terminal's sixteen vendor codes reach the driver as its own values, 0x310000 + 4 x n for
// the function numbers n 0x801 to 0x916. An application may give either that value or
// pcsc-lite's form of the same function, SCARD_CTL_CODE(n) = 0x42000000 + n.
std::optional<uint32_t> DriverVendorCode(uint32_t controlCode);
const char* VendorCodeName(uint32_t driverCode);  // "IOCTL_VENDOR_READER_INFO", ...
// Whether a vendor code (the driver's value) reaches the terminal raw: register and card data
// access, the reader command, pass-through, write-data, the pipes and the keypad channels.
// Only the reader information and the rate setting are not; they leak nothing typed and leave
// the link in step, so applications may always use them.
bool IsRawVendorCode(uint32_t driverCode);
constexpr uint32_t kVendorReaderInfo = 0x312004;
constexpr uint32_t kVendorKeypad3F = 0x31220C;
constexpr uint32_t kVendorSetPtsDl = 0x312448;

// PC/SC part 10: the feature request lists what the reader offers beyond plain transmission:
// a PIN verify whose digits are typed on the terminal's keypad and never pass through the
// host, the PIN properties, and the TLV properties (PIN sizes, firmware, APDU size).
uint32_t FeatureRequestCode();      // CM_IOCTL_GET_FEATURE_REQUEST
uint32_t VerifyPinDirectCode();     // the code announced for FEATURE_VERIFY_PIN_DIRECT
uint32_t PinPropertiesCode();       // FEATURE_IFD_PIN_PROPERTIES
uint32_t TlvPropertiesCode();       // FEATURE_GET_TLV_PROPERTIES
std::vector<uint8_t> FeatureList(); // the TLV list answered to the feature request
std::vector<uint8_t> PinProperties();  // a PIN_PROPERTIES_STRUCTURE
std::vector<uint8_t> TlvProperties(uint8_t firmwareMajor, uint8_t firmwareMinor);

// A PIN_VERIFY_STRUCTURE turned into the input of the card-bound keypad command: 0x86 (ASCII
// digits) or 0x87 (an ISO 9564 format 2 block), the most digits, and the card command's header
// whose last byte counts the 0xFF filler bytes the terminal fills with the PIN. Only the
// layouts the terminal can produce are taken: the PIN at the start of a 0xFF-padded field of
// Lc bytes in ASCII, or a format 2 block of 8 bytes. Nothing, with the reason in `why`, for any
// other.
std::optional<std::vector<uint8_t>> KeypadVerifyInput(std::span<const uint8_t> pinVerify, std::string& why);

// ---------------------------------------------------------------------------------------------
// One channel: a simulated terminal plugged onto the machine's bus, started by the driver, and
// its reader held open by the handler as an application. Every operation is one request (or a
// pending one) of the driver's; its status comes back translated into the handler's words, and
// the entry points choose the IFD code from those.
enum class Outcome {
    Ok,
    NoCard,            // STATUS_NO_MEDIA
    CardChanged,       // STATUS_MEDIA_CHANGED
    Timeout,           // STATUS_IO_TIMEOUT, STATUS_TIMEOUT
    BufferTooSmall,    // STATUS_BUFFER_TOO_SMALL
    NotSupported,      // STATUS_INVALID_DEVICE_REQUEST, STATUS_NOT_SUPPORTED
    InvalidParameter,  // STATUS_INVALID_PARAMETER
    DeviceGone,        // the terminal was unplugged or the reader is going away
    Busy,              // STATUS_DEVICE_BUSY: a card-tracking request is already waiting
    Cancelled,         // STATUS_CANCELLED
    Failed,            // anything else
};

struct Result {
    Outcome outcome = Outcome::Ok;
    int32_t status = 0;  // the driver's NTSTATUS, for the log
    bool Ok() const { return outcome == Outcome::Ok; }
};
std::string Describe(const Result& result);  // "STATUS_NO_MEDIA (0xC0000178)"

enum class PowerAction { Down, Cold, Warm };
enum class CardPresence { Absent, Present, Powered, Negotiated };

class Channel {
public:
    // Plugs a terminal with the settings' card, waits until its reader started and opens it.
    static std::unique_ptr<Channel> Create(unsigned lun, const ChannelSettings& settings, std::string& error);
    ~Channel();  // closes the reader and unplugs the terminal
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    unsigned Lun() const { return lun_; }
    bool RawCodesAllowed() const { return settings_.rawCodes; }
    const ChannelSettings& Settings() const { return settings_; }

    Result Power(PowerAction action, std::vector<uint8_t>& atr);
    // Negotiates one of `protocols` (SCARD_PROTOCOL_T0 1, T1 2); `selected` is what the card took.
    Result SetProtocol(uint32_t protocols, uint32_t& selected);
    // A rate negotiation with the bit rate adjustment index `dl` (1 to 5) after a reset.
    Result SetProtocolWithRate(uint8_t dl, uint32_t& selected);
    // One command to the card by the negotiated protocol; `length` is the answer's.
    Result Transmit(std::span<const uint8_t> command, std::span<uint8_t> answer, size_t& length);
    // A vendor code (the driver's value) with its input and room for its output.
    Result VendorControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, size_t& length);
    Result GetAttribute(uint32_t tag, std::span<uint8_t> value, size_t& length);
    Result SetAttribute(uint32_t tag, std::span<const uint8_t> value);
    // The card as the driver reports it. A card the handler powered that reads unpowered was
    // swapped within one of the driver's polls (or lost its power): its ATR and protocol are
    // forgotten and one absence is owed to pcscd's event thread.
    Result Presence(CardPresence& presence);
    // The presence for IFDHICCPresence: Absent once for an owed swap; remembered, so that a
    // wait of the polling hook ends at once when the card is no longer as pcscd last saw it.
    Result EventPresence(CardPresence& presence);
    // Waits up to `timeoutMs` (negative: without a limit) for the card to arrive (when it is
    // absent now) or leave, through the driver's pending card-tracking request. Ok when it did,
    // Timeout when the time ran out or StopWaiting() ended the wait.
    Result WaitForChange(int timeoutMs);
    void StopWaiting();

    std::vector<uint8_t> Atr() const;     // empty while the card is not powered by us
    uint32_t SelectedProtocol() const;

    // From outside (the control socket).
    bool InsertCard(const std::string& preset, std::string& error);
    bool RemoveCard(std::string& error);
    bool ScriptPin(const std::string& digits, std::string& error);
    bool CancelPinEntry(std::string& error);
    // A PIN request refused before the keypad took it: what was typed for it is not kept for
    // the next one.
    void DropTypedKeys();
    // A terminal fault as a session script arms it ("stall", "slow 200", "refuse 0x1F 0x83
    // 0xA5", ...; "clear" ends them all), so an application's error handling can be tried
    // through pcscd. False with the reason in `error` for words it does not take.
    bool ArmTerminalFault(const std::vector<std::string>& words, std::string& error);
    // The terminal's cable is pulled: every later call on the channel finds no device.
    bool UnplugTerminal(std::string& error);
    // An unplugged terminal is plugged back, with the card that stayed in its slot, and its
    // reader started and opened again.
    bool ReplugTerminal(std::string& error);
    std::string CardName() const;

    struct Impl;  // the terminal, the open reader and the pending card-tracking request

private:
    Channel(unsigned lun, ChannelSettings settings);
    Result ReadPresence(CardPresence& presence);  // Presence, with the terminal held
    std::shared_ptr<sim::Terminal> Simulator() const;

    unsigned lun_;
    ChannelSettings settings_;
    std::unique_ptr<Impl> impl_;
};

// Waits until the machine of the channels is torn down (every channel gone); false when that
// did not happen within `timeoutMs`.
bool WaitForMachineEnd(int timeoutMs);

// Tests: the channels use this machine, with the Tallix driver loaded, instead of running one of
// their own on the real clock (null: back to their own). Set it while no channel is open.
void UseMachine(tallix_host::Machine* machine);

// ---------------------------------------------------------------------------------------------
// The control socket: a Unix stream socket through which a test or a user pulls the card out of
// a running reader or puts one in, one line per command and one line per answer:
//   list                    "ok" and then one line per terminal: SLOT card=NAME|none
//   insert SLOT [CARD]      a card (the terminal's own preset unless CARD names another)
//   remove SLOT             the card is taken out
//   pin SLOT DIGITS         the next PIN entry on that terminal's keypad types DIGITS and Enter
//   cancel SLOT             the next PIN entry is cancelled on the keypad
//   fault SLOT KIND [N]...  a terminal fault: stop-answering, stall, slow MS, short N,
//                           count-byte N, wrong-final, remove-card-after N,
//                           refuse CHANNEL CODE STATUS; "fault SLOT clear" ends them
//   unplug SLOT             the terminal's cable is pulled
//   replug SLOT             an unplugged terminal is plugged back, its card in the slot
// Answers: "ok ..." or "error <why>". Only the socket owner's user (and root) may connect; the
// socket lives in a directory of its own that nobody else may enter.
constexpr const char* kControlSocketVariable = "TALLIX_IFD_CONTROL";
constexpr const char* kDefaultControlSocket = "/run/tallix-ifd/control";
constexpr size_t kMaxControlLine = 512;

// Where the socket is: $TALLIX_IFD_CONTROL, else the default.
std::string ControlSocketPath();

// Answers one command line (without its newline); runs on the server's thread.
using ControlCommand = std::function<std::string(const std::vector<std::string>& words)>;

// The server serves its clients side by side on one thread. Each command line must be whole
// within the request bound, counted from the connection or from the answer before, however
// the bytes trickle in; a client over the bound, over the line length, beyond the most
// connections or of another user gets one "error ..." line and is closed.
struct ControlLimits {
    int requestTimeoutMs = 5000;
    size_t maxConnections = 16;
};

class ControlServer {
public:
    // Listens on `path` (its directory is made 0700 when missing). Nothing on failure: the
    // reason is in `error`, and channels work without outside control.
    static std::unique_ptr<ControlServer> Start(const std::string& path, ControlCommand command, std::string& error,
                                                const ControlLimits& limits = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    const std::string& Path() const { return path_; }

private:
    struct Connection;
    ControlServer(std::string path, int listener, int wakeRead, int wakeWrite, ControlCommand command,
                  ControlLimits limits);
    void Serve();
    // Reads what the client sent and answers each whole line; false when the connection ends
    // (closed already when its fd reads -1).
    bool Receive(Connection& connection);
    std::string Run(const std::vector<std::string>& words);

    std::string path_;
    int listener_;
    int wakeRead_;
    int wakeWrite_;
    ControlCommand command_;
    ControlLimits limits_;
    std::thread thread_;
};

// Splits a command line into words; empty when it holds anything but printable ASCII.
std::optional<std::vector<std::string>> ControlWords(std::string_view line);

// The client side: sends one command and returns the answer lines; nothing with `error` set when
// the socket cannot be reached.
std::optional<std::vector<std::string>> ControlRequest(const std::string& path, const std::string& line,
                                                       std::string& error);

// The client as a command line: "[--socket PATH] COMMAND..." (see tallix-ifdctl --help). Prints
// the answer to `out`, a failure to `err`; returns the exit status (0 ok, 1 failed, 2 usage).
// tallix_ifdctl is this alone; other programs (tallixctl) may offer it as a subcommand.
int RunControlClient(const std::vector<std::string>& arguments, FILE* out, FILE* err);

}  // namespace tallix_ifd
