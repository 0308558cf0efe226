// The IFD handler's entry points as a hostile or careless pcscd would call them: any LUN, any
// DEVICENAME, any tag, protocol, flags, control code and buffer length, in any order, with
// channels opened and closed in between. The handler runs in-process on a machine of the
// virtual clock with the Tallix driver (tests/ifd/ifd_machine.h), so every call that reaches a
// reader is the driver's own request over the USB bus to a simulated terminal.
//
// Input: steps, each an opcode byte and its parameters (see Step below); the LUN of each call is
// one of three pcscd would use, or any 32-bit value.
// Properties:
//   - every entry point returns one of the IFD codes and never writes past the buffer it was
//     given (each is exactly as long as the length passed; the sanitizer sees the rest);
//   - a length the handler hands back is within the room it was given;
//   - a LUN that is not open is answered IFD_NO_SUCH_DEVICE by the calls that need a channel,
//     and an open one never so while its terminal is plugged;
//   - a successful power-up returns an answer-to-reset that starts with 3B or 3F;
//   - every channel closes, after which the machine's teardown finds no pool block, request,
//     thread or device left.
extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "ifd.h"
#include "ifd_machine.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr unsigned kStepsPerInput = 40;
constexpr DWORD kLuns[] = {0x00000, 0x10000, 0x20000};

const std::set<RESPONSECODE> kResponseCodes = {
    IFD_SUCCESS,           IFD_ERROR_TAG,          IFD_ERROR_SET_FAILURE,     IFD_ERROR_VALUE_READ_ONLY,
    IFD_ERROR_PTS_FAILURE, IFD_ERROR_NOT_SUPPORTED, IFD_PROTOCOL_NOT_SUPPORTED, IFD_ERROR_POWER_ACTION,
    IFD_ERROR_SWALLOW,     IFD_ERROR_EJECT,        IFD_ERROR_CONFISCATE,      IFD_COMMUNICATION_ERROR,
    IFD_RESPONSE_TIMEOUT,  IFD_NOT_SUPPORTED,      IFD_ICC_PRESENT,           IFD_ICC_NOT_PRESENT,
    IFD_NO_SUCH_DEVICE,    IFD_ERROR_INSUFFICIENT_BUFFER,
};

constexpr DWORD kTags[] = {
    TAG_IFD_ATR,          TAG_IFD_SLOTNUM,          TAG_IFD_SLOT_THREAD_SAFE,         TAG_IFD_THREAD_SAFE,
    TAG_IFD_SLOTS_NUMBER, TAG_IFD_SIMULTANEOUS_ACCESS, TAG_IFD_POLLING_THREAD_KILLABLE,
    TAG_IFD_STOP_POLLING_THREAD, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT,
    SCARD_ATTR_ATR_STRING, SCARD_ATTR_ICC_PRESENCE,  SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_ATTR_VENDOR_NAME,
    SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ATTR_VENDOR_IFD_VERSION, SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
    SCARD_ATTR_DEVICE_UNIT, SCARD_ATTR_MAXINPUT, SCARD_ATTR_CURRENT_CLK, SCARD_ATTR_CHANNEL_ID,
};

// Control codes: pcsc-lite's form of the vendor functions and of the driver's values, the
// feature request and what it announces, and anything else.
DWORD ControlCode(FuzzInput& input)
{
    const uint8_t choice = input.Byte();
    const uint32_t function = 0x800 + input.Byte() + ((choice & 1) ? 0x100u : 0u);
    switch (choice % 6) {
    case 0: return SCARD_CTL_CODE(function);
    case 1: return 0x310000 + 4 * function;
    case 2: return SCARD_CTL_CODE(3400);  // CM_IOCTL_GET_FEATURE_REQUEST
    case 3: return SCARD_CTL_CODE(3400 + 1 + (choice >> 4));
    default: return static_cast<DWORD>(input.Word()) | static_cast<DWORD>(input.Word()) << 16;
    }
}

std::string DeviceName(FuzzInput& input)
{
    const uint8_t choice = input.Byte();
    static const char* cards[] = {"t1-jcop", "t0-beid", "none", "dual-esteid", "t0-multiflex", "nonsense"};
    static const char* settings[] = {",line=instant", ",latency=0",     ",latency=5000", ",pin=4321",
                                     ",firmware=2.7", ",serial=ABCDEFGH", ",vendor=V",   ",ifd-type=T",
                                     ",slot=1",       ",slot=16",       ",slot=17",      ",log=all",
                                     ",line=bogus",   ",pin=1",         "",              ",=,"};
    if (choice >= 0xF0) {
        // Any text at all.
        std::vector<uint8_t> raw = input.Bytes(input.Byte() % 96);
        return std::string(raw.begin(), raw.end());
    }
    std::string name = "tallix:";
    name += cards[choice % 6];
    const unsigned count = (choice >> 3) % 4;
    for (unsigned index = 0; index < count; ++index) name += settings[input.Byte() % 16];
    // A terminal that answers at once keeps the run short unless the input asks otherwise.
    if ((choice & 4) == 0 && name.find("line=") == std::string::npos) name += ",line=instant";
    return name;
}

class Run {
public:
    explicit Run(FuzzInput& input) : input_(input)
    {
        FUZZ_CHECK(machine_.DriverLoaded());
        // The handler's log goes to stderr outside pcscd: quiet, unless the run is to be told.
        tallix_ifd::SetLogCategories(tallix_fuzz::Verbose() ? tallix_ifd::kLogDefault : 0);
    }

    ~Run()
    {
        for (DWORD lun : std::set<DWORD>(open_)) Check(IFDHCloseChannel(lun));
        FUZZ_CHECK(machine_.PluggedTerminals() == 0);
    }

    void Step()
    {
        const uint8_t opcode = input_.Byte();
        const DWORD lun = Lun();
        switch (opcode % 12) {
        case 0: case 1: Create(lun); break;
        case 2: Close(lun); break;
        case 3: GetCapabilities(lun); break;
        case 4: SetCapabilities(lun); break;
        case 5: SetProtocol(lun); break;
        case 6: case 7: Power(lun); break;
        case 8: Transmit(lun); break;
        case 9: Control(lun); break;
        case 10: Presence(lun); break;
        default: Elsewhere(lun); break;
        }
    }

private:
    DWORD Lun()
    {
        const uint8_t choice = input_.Byte();
        if (choice < 0xF8) return kLuns[choice % 3];
        return static_cast<DWORD>(input_.Word()) | static_cast<DWORD>(input_.Word()) << 16;
    }

    RESPONSECODE Check(RESPONSECODE code)
    {
        FUZZ_CHECK(kResponseCodes.count(code) == 1);
        return code;
    }

    // Calls that need a channel: the LUN's standing shows in the answer.
    void CheckChannel(DWORD lun, RESPONSECODE code)
    {
        if (open_.count(lun) == 0) FUZZ_CHECK(code == IFD_NO_SUCH_DEVICE || code == IFD_COMMUNICATION_ERROR);
        if (open_.count(lun) != 0 && !unplugged_.count(lun)) FUZZ_CHECK(code != IFD_NO_SUCH_DEVICE);
    }

    void Create(DWORD lun)
    {
        RESPONSECODE code;
        if (input_.Byte() & 1) {
            std::string name = DeviceName(input_);
            // TALLIX_FUZZ_LOOK_PAST_KNOWN: a terminal that answers an empty card data receive at
            // once (line=instant, or latency=0) makes the driver ask again without end, as no
            // machine time passes (fuzz/findings/ifd_entry/); a transfer latency at the end of the
            // name lets the run go on past that.
            if (tallix_fuzz::LookPastKnown()) name += ",latency=1000";
            code = Check(IFDHCreateChannelByName(lun, name.data()));
        } else {
            code = Check(IFDHCreateChannel(lun, input_.Byte()));
        }
        if (open_.count(lun) != 0) FUZZ_CHECK(code != IFD_SUCCESS);  // one channel per LUN
        if (code == IFD_SUCCESS) open_.insert(lun);
        // A DEVICENAME's log= setting is the whole handler's.
        tallix_ifd::SetLogCategories(tallix_fuzz::Verbose() ? tallix_ifd::kLogDefault : 0);
    }

    void Close(DWORD lun)
    {
        const RESPONSECODE code = Check(IFDHCloseChannel(lun));
        FUZZ_CHECK((code == IFD_SUCCESS) == (open_.count(lun) != 0));
        open_.erase(lun);
        unplugged_.erase(lun);
    }

    void GetCapabilities(DWORD lun)
    {
        const uint8_t choice = input_.Byte();
        const DWORD tag = choice < 0xF0 ? kTags[choice % (sizeof kTags / sizeof kTags[0])] : input_.Word();
        const DWORD room = input_.Byte() % 80;
        std::vector<UCHAR> value(room);
        DWORD length = room;
        const RESPONSECODE code =
            Check(IFDHGetCapabilities(lun, tag, &length, room == 0 ? nullptr : value.data()));
        FUZZ_CHECK(length <= room);
        if (code == IFD_SUCCESS && (tag == TAG_IFD_ATR || tag == SCARD_ATTR_ATR_STRING) && length > 0)
            FUZZ_CHECK(value[0] == 0x3B || value[0] == 0x3F);
    }

    void SetCapabilities(DWORD lun)
    {
        const uint8_t choice = input_.Byte();
        const DWORD tag = choice < 0xF0 ? kTags[choice % (sizeof kTags / sizeof kTags[0])] : input_.Word();
        std::vector<UCHAR> value = input_.Bytes(input_.Byte() % 40);
        const RESPONSECODE code = Check(IFDHSetCapabilities(lun, tag, static_cast<DWORD>(value.size()),
                                                           value.empty() ? nullptr : value.data()));
        CheckChannel(lun, code);
    }

    void SetProtocol(DWORD lun)
    {
        const uint8_t choice = input_.Byte();
        const DWORD protocol = choice < 0xF0 ? (choice & 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0) : input_.Word();
        const UCHAR flags = input_.Byte();
        const UCHAR pts1 = input_.Byte();
        const RESPONSECODE code =
            Check(IFDHSetProtocolParameters(lun, protocol, flags & 7, pts1, input_.Byte(), input_.Byte()));
        (void)code;
    }

    void Power(DWORD lun)
    {
        static constexpr DWORD actions[] = {IFD_POWER_UP, IFD_RESET, IFD_POWER_DOWN, 0};
        const uint8_t choice = input_.Byte();
        const DWORD action = actions[choice % 4];
        const DWORD room = (choice & 0x80) ? input_.Byte() % 40 : MAX_ATR_SIZE;
        std::vector<UCHAR> atr(room);
        DWORD length = room;
        const RESPONSECODE code = Check(IFDHPowerICC(lun, action, room == 0 ? nullptr : atr.data(), &length));
        FUZZ_CHECK(length <= room);
        CheckChannel(lun, code);
        if (code == IFD_SUCCESS && action != IFD_POWER_DOWN) {
            FUZZ_CHECK(length >= 2);
            FUZZ_CHECK(atr[0] == 0x3B || atr[0] == 0x3F);
        }
        if (code != IFD_SUCCESS || action == IFD_POWER_DOWN) FUZZ_CHECK(length == 0);
    }

    void Transmit(DWORD lun)
    {
        const uint8_t choice = input_.Byte();
        SCARD_IO_HEADER send{};
        send.Protocol = choice & 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        send.Length = sizeof send;
        std::vector<UCHAR> command = input_.Bytes(input_.Byte() % 64);
        if ((choice & 2) && command.size() >= 4) {
            // A SELECT header with a consistent Lc, so the card's application has a go at it.
            command[0] = 0x00;
            command[1] = 0xA4;
            if (command.size() > 5) command[4] = static_cast<UCHAR>(command.size() - 5);
        }
        const DWORD room = (choice & 4) ? input_.Word() % 300 : 258;
        std::vector<UCHAR> answer(room);
        DWORD length = room;
        SCARD_IO_HEADER received{};
        const RESPONSECODE code =
            Check(IFDHTransmitToICC(lun, send, command.empty() ? nullptr : command.data(),
                                    static_cast<DWORD>(command.size()), room == 0 ? nullptr : answer.data(), &length,
                                    (choice & 8) ? nullptr : &received));
        FUZZ_CHECK(length <= room);
        CheckChannel(lun, code);
        if (code != IFD_SUCCESS) FUZZ_CHECK(length == 0);
    }

    void Control(DWORD lun)
    {
        const DWORD controlCode = ControlCode(input_);
        std::vector<UCHAR> in = input_.Bytes(input_.Byte() % 64);
        const DWORD room = input_.Word() % 300;
        std::vector<UCHAR> out(room);
        DWORD returned = 0xFFFFFFFF;
        const RESPONSECODE code =
            Check(IFDHControl(lun, controlCode, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              room == 0 ? nullptr : out.data(), room, &returned));
        FUZZ_CHECK(returned <= room);
        CheckChannel(lun, code);
        if (code != IFD_SUCCESS) FUZZ_CHECK(returned == 0);
    }

    void Presence(DWORD lun)
    {
        const RESPONSECODE code = Check(IFDHICCPresence(lun));
        CheckChannel(lun, code);
        if (open_.count(lun) != 0 && !unplugged_.count(lun))
            FUZZ_CHECK(code == IFD_ICC_PRESENT || code == IFD_ICC_NOT_PRESENT || code == IFD_COMMUNICATION_ERROR);
    }

    // What happens beside the entry points: time passes, pcscd's polling hook waits for a card
    // event, a terminal's cable is pulled. (Machine time is kept short: every half-second poll
    // of every terminal costs the run real time.)
    void Elsewhere(DWORD lun)
    {
        const uint8_t what = input_.Byte();
        switch (what % 4) {
        case 0: machine_.Pause(1 + (what >> 2) * 5); break;
        case 1: {
            RESPONSECODE (*hook)(DWORD, int) = nullptr;
            DWORD length = sizeof hook;
            if (IFDHGetCapabilities(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                    reinterpret_cast<PUCHAR>(&hook)) != IFD_SUCCESS)
                break;
            FUZZ_CHECK(length == sizeof hook && hook != nullptr);
            Check(hook(lun, (what >> 2) * 10));
            break;
        }
        case 2:
            if (machine_.PluggedTerminals() > 0 &&
                machine_.UnplugTerminal((what >> 2) % machine_.PluggedTerminals())) {
                // Which LUN's terminal went is not told; every open one may now be gone.
                unplugged_ = open_;
            }
            break;
        default: {
            RESPONSECODE (*stop)(DWORD) = nullptr;
            DWORD length = sizeof stop;
            if (IFDHGetCapabilities(lun, TAG_IFD_STOP_POLLING_THREAD, &length, reinterpret_cast<PUCHAR>(&stop)) ==
                IFD_SUCCESS)
                Check(stop(lun));
            break;
        }
        }
    }

    FuzzInput& input_;
    ifdtest::IfdMachine machine_;
    std::set<DWORD> open_;
    std::set<DWORD> unplugged_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    Run run(input);
    for (unsigned step = 0; step < kStepsPerInput && !input.Empty(); ++step) run.Step();
    return 0;
}
