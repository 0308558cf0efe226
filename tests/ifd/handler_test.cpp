// The IFD handler's entry points as pcscd calls them, in-process, against the whole stack (host
// machine, Tallix driver, USB bus, simulated terminal) on the virtual clock.
extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ifd.h"
#include "ifd_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kLun = 0x10000;  // pcscd's reader 1, slot 0

const Bytes kT1JcopAtr = {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45,
                          0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0xB7};
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kOk = {0x90, 0x00};

uint8_t FileByte(unsigned fid, size_t offset)
{
    return static_cast<uint8_t>((offset * 7 + (fid >> 8) * 13 + (fid & 0xFF) * 3 + (offset >> 8)) & 0xFF);
}

class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (machine_.DriverMissing()) GTEST_SKIP() << "the driver frame (DriverEntry) is not part of this build";
        ASSERT_TRUE(machine_.DriverLoaded());
    }
    void TearDown() override
    {
        for (DWORD lun : open_) IFDHCloseChannel(lun);
    }

    RESPONSECODE Create(DWORD lun, const std::string& deviceName)
    {
        std::string name = deviceName;
        RESPONSECODE rv = IFDHCreateChannelByName(lun, name.data());
        if (rv == IFD_SUCCESS) open_.push_back(lun);
        return rv;
    }
    void Close(DWORD lun)
    {
        EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
        std::erase(open_, lun);
    }

    Bytes PowerUp(DWORD lun, DWORD action = IFD_POWER_UP)
    {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        EXPECT_EQ(IFDHPowerICC(lun, action, atr, &length), IFD_SUCCESS);
        return Bytes(atr, atr + length);
    }

    RESPONSECODE Transmit(DWORD lun, DWORD protocol, const Bytes& command, Bytes& answer, DWORD room = 600)
    {
        SCARD_IO_HEADER send{protocol, 8};
        SCARD_IO_HEADER receive{};
        answer.assign(room, 0);
        DWORD length = room;
        RESPONSECODE rv = IFDHTransmitToICC(lun, send, const_cast<UCHAR*>(command.data()),
                                            static_cast<DWORD>(command.size()), answer.data(), &length, &receive);
        answer.resize(length);
        return rv;
    }

    Bytes Apdu(DWORD lun, const Bytes& command)
    {
        Bytes answer;
        EXPECT_EQ(Transmit(lun, 1, command, answer), IFD_SUCCESS);
        return answer;
    }

    RESPONSECODE Control(DWORD lun, DWORD code, const Bytes& input, Bytes& output, DWORD room = 300)
    {
        output.assign(room, 0);
        DWORD returned = 0;
        RESPONSECODE rv = IFDHControl(lun, code, const_cast<UCHAR*>(input.data()), static_cast<DWORD>(input.size()),
                                      output.data(), room, &returned);
        output.resize(returned);
        return rv;
    }

    template <typename T>
    T Capability(DWORD lun, DWORD tag)
    {
        T value{};
        DWORD length = sizeof value;
        EXPECT_EQ(IFDHGetCapabilities(lun, tag, &length, reinterpret_cast<UCHAR*>(&value)), IFD_SUCCESS) << tag;
        EXPECT_EQ(length, sizeof value);
        return value;
    }

    // The control socket's thread serves the line in its own time and may need the machine's
    // turn for it (an unplug, an insertion), which this thread holds until it yields: the request
    // goes from a thread of its own while this one lets the machine's ready threads run.
    auto ControlRequest(const std::string& line, std::string& error)
    {
        auto pending = std::async(std::launch::async,
                                  [&] { return tallix_ifd::ControlRequest(machine_.ControlSocket(), line, error); });
        while (pending.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) machine_.Yield();
        return pending.get();
    }
    std::string ControlLine(const std::string& line)
    {
        std::string error;
        auto answer = ControlRequest(line, error);
        return answer ? answer->front() : "unreachable: " + error;
    }
    // Every line of the answer ("list" has one per terminal).
    std::string ControlAnswer(const std::string& line)
    {
        std::string error;
        auto answer = ControlRequest(line, error);
        if (!answer) return "unreachable: " + error;
        std::string text;
        for (const std::string& part : *answer) text += (text.empty() ? "" : "\n") + part;
        return text;
    }

    ifdtest::IfdMachine machine_;
    std::vector<DWORD> open_;
};

TEST_F(Handler, AT1CardFromPowerUpToApdus)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    EXPECT_EQ(Capability<UCHAR>(kLun, TAG_IFD_SLOTS_NUMBER), 1);
    EXPECT_EQ(Capability<UCHAR>(kLun, TAG_IFD_SIMULTANEOUS_ACCESS), 16);
    EXPECT_EQ(Capability<UCHAR>(kLun, TAG_IFD_THREAD_SAFE), 1);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);

    EXPECT_EQ(PowerUp(kLun), kT1JcopAtr);
    Bytes atr(MAX_ATR_SIZE);
    DWORD length = static_cast<DWORD>(atr.size());
    ASSERT_EQ(IFDHGetCapabilities(kLun, TAG_IFD_ATR, &length, atr.data()), IFD_SUCCESS);
    atr.resize(length);
    EXPECT_EQ(atr, kT1JcopAtr);

    // This card speaks T=1 only.
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    EXPECT_EQ(Apdu(kLun, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), kOk);
    Bytes read = Apdu(kLun, {0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(read.size(), 258u);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(read[i], FileByte(0x0101, i)) << i;
    EXPECT_EQ(Bytes(read.end() - 2, read.end()), kOk);

    // An answer that does not fit the caller's room is refused whole, nothing half-copied.
    Bytes small;
    EXPECT_EQ(Transmit(kLun, 1, {0x00, 0xB0, 0x00, 0x00, 0x00}, small, 100), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(small.empty());

    // Powered down, the card answers nothing until the next power-up.
    UCHAR none[MAX_ATR_SIZE];
    DWORD noneLength = sizeof none;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_DOWN, none, &noneLength), IFD_SUCCESS);
    EXPECT_EQ(noneLength, 0u);
    Bytes answer;
    EXPECT_NE(Transmit(kLun, 1, kSelectMf, answer), IFD_SUCCESS);
    EXPECT_EQ(PowerUp(kLun, IFD_RESET), kT1JcopAtr);
}

TEST_F(Handler, ProtocolsOfADualCard)
{
    ASSERT_EQ(Create(kLun, "tallix:dual-esteid"), IFD_SUCCESS);
    for (DWORD protocol : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1}) {
        PowerUp(kLun);
        EXPECT_EQ(IFDHSetProtocolParameters(kLun, protocol, 0, 0, 0, 0), IFD_SUCCESS) << protocol;
        EXPECT_EQ(Apdu(kLun, kSelectMf), kOk) << protocol;
    }
    // The terminal's protocol type selection carries PTS1 only.
    PowerUp(kLun);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS2, 0, 0, 0), IFD_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_RAW, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
}

// PTS1 asks for a rate: the driver's rate negotiation (IOCTL_VENDOR_SET_PTS_DL) with its Dl.
TEST_F(Handler, ARateAskedForByPts1)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    PowerUp(kLun);
    // D 2, not the D 4 the card offers in its TA1.
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x12, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Capability<uint32_t>(kLun, SCARD_ATTR_CURRENT_D), 2u);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    // D 32 (Dl 6) is beyond what the terminal's negotiation offers; nothing is tried.
    PowerUp(kLun);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x16, 0, 0), IFD_ERROR_PTS_FAILURE);
    // PTS1 at the default rate is the plain protocol selection.
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, IFD_NEGOTIATE_PTS1, 0x11, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
}

TEST_F(Handler, ReaderInformationThroughEitherCodeForm)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,firmware=4.9,serial=SN000042"), IFD_SUCCESS);
    for (DWORD code : {DWORD{0x42000801}, DWORD{0x312004}}) {
        Bytes info;
        ASSERT_EQ(Control(kLun, code, {}, info), IFD_SUCCESS) << std::hex << code;
        ASSERT_EQ(info.size(), 18u);
        EXPECT_EQ(Bytes(info.begin(), info.begin() + 8), (Bytes{0x50, 0x01, 0x00, 0x00, 0x02, 0x07, 4, 9}));
        EXPECT_EQ(std::string(info.begin() + 8, info.begin() + 16), "SN000042");
    }
    Bytes output;
    EXPECT_EQ(Control(kLun, 0x42000802, {}, output), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(output.empty());
    // The driver's own refusal of too small an output comes back as such.
    EXPECT_EQ(Control(kLun, 0x312004, {}, output, 19), IFD_ERROR_INSUFFICIENT_BUFFER);
    // The feature list names the PIN verify.
    ASSERT_EQ(Control(kLun, CM_IOCTL_GET_FEATURE_REQUEST, {}, output), IFD_SUCCESS);
    EXPECT_EQ(output, tallix_ifd::FeatureList());
    EXPECT_EQ(Control(kLun, CM_IOCTL_GET_FEATURE_REQUEST, {}, output, 5), IFD_ERROR_INSUFFICIENT_BUFFER);
}

// Other vendor codes reach the driver the same way on a reader with raw=on, its refusals included.
TEST_F(Handler, VendorCodesReachTheDriver)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,firmware=5.1,raw=on"), IFD_SUCCESS);
    Bytes output;
    // Channel 0x5F row 0x80: the firmware version, answered by the driver itself.
    ASSERT_EQ(Control(kLun, 0x42000885, {0x80, 0x00, 0x00}, output), IFD_SUCCESS);
    EXPECT_EQ(output, (Bytes{0x90, 0x02, 5, 1}));
    // Register 1 read back (2 bytes): the ETU a power-on leaves, 372.
    PowerUp(kLun);
    ASSERT_EQ(Control(kLun, 0x312018, {0x01, 0x02}, output), IFD_SUCCESS);
    EXPECT_EQ(output, (Bytes{0x01, 0x74}));
    // The reserved code: too short an output, and otherwise a request the driver does not serve.
    EXPECT_EQ(Control(kLun, 0x42000914, {}, output, 1), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Control(kLun, 0x42000914, {}, output, 2), IFD_ERROR_NOT_SUPPORTED);
    // A keypad command the channel's table does not hold.
    EXPECT_EQ(Control(kLun, 0x42000885, {0x81, 0x00, 0x00}, output), IFD_COMMUNICATION_ERROR);
}

// Without raw=on a reader refuses every vendor code that reaches the terminal raw, before
// anything goes to the terminal: pcscd's socket is open to every local user, and these codes
// read what the keypad typed. The reader information, the rate and the part 10 features stay
// open.
TEST_F(Handler, RawVendorCodesNeedRawOn)
{
    ASSERT_EQ(Create(0x00000, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    ASSERT_EQ(Create(0x10000, "tallix:t1-jcop,slot=2,raw=on"), IFD_SUCCESS);
    PowerUp(0x00000);
    PowerUp(0x10000);
    struct RawCode {
        DWORD function;
        Bytes input;
    };
    const RawCode raw[] = {
        {0x805, {0xF1, 0x01, 0x74}}, {0x806, {0x01, 0x02}},       {0x807, {0x00, 0xA4}},
        {0x808, {}},                 {0x883, {0x84, 0x00, 0x00}}, {0x884, {0x84, 0x00, 0x00}},
        {0x885, {0x80, 0x00, 0x00}}, {0x904, {0x1F, 0x89, 0x01}}, {0x905, {}},
        {0x910, {0x89, 0x00}},       {0x911, {0x00, 0xA4}},       {0x914, {}},
        {0x915, {0x00}},             {0x916, {0x00}},
    };
    for (const RawCode& code : raw) {
        for (DWORD value : {0x42000000 + code.function, 0x310000 + 4 * code.function}) {
            SCOPED_TRACE(testing::Message() << std::hex << value);
            const size_t frames = machine_.Frames(0).size();
            Bytes output;
            EXPECT_EQ(Control(0x00000, value, code.input, output), IFD_ERROR_NOT_SUPPORTED);
            EXPECT_TRUE(output.empty());
            EXPECT_EQ(machine_.Frames(0).size(), frames) << "nothing reaches the terminal";
        }
    }
    // With raw=on the same codes reach the driver: the keypad channel's firmware row, a register.
    Bytes output;
    ASSERT_EQ(Control(0x10000, 0x42000885, {0x80, 0x00, 0x00}, output), IFD_SUCCESS);
    EXPECT_EQ(output, (Bytes{0x90, 0x02, 3, 12}));
    ASSERT_EQ(Control(0x10000, 0x42000806, {0x01, 0x02}, output), IFD_SUCCESS);
    EXPECT_EQ(output, (Bytes{0x01, 0x74}));
    // Open on every reader: the reader information, the rate, the feature list.
    EXPECT_EQ(Control(0x00000, 0x42000801, {}, output), IFD_SUCCESS);
    EXPECT_EQ(output.size(), 18u);
    ASSERT_EQ(Control(0x00000, 0x42000912, {0x02}, output, 4), IFD_SUCCESS);
    EXPECT_EQ(output, (Bytes{SCARD_PROTOCOL_T1, 0, 0, 0}));
    EXPECT_EQ(Capability<uint32_t>(0x00000, SCARD_ATTR_CURRENT_D), 2u);
    EXPECT_EQ(Control(0x00000, CM_IOCTL_GET_FEATURE_REQUEST, {}, output), IFD_SUCCESS);
}

// pcscd resets a powered card with IFD_RESET (SCardReconnect with SCARD_RESET_CARD): a warm
// reset, the card kept powered, so no power-off goes out before the power-on. A power-up is cold.
TEST_F(Handler, AResetOfAPoweredCardIsWarm)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    PowerUp(kLun);
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    auto powerFrames = [&](size_t from) {
        std::vector<std::string> power;
        for (const std::string& frame : machine_.Frames(0, from))
            if (frame.rfind("1F 83", 0) == 0 || frame.rfind("1F 87", 0) == 0) power.push_back(frame.substr(0, 5));
        return power;
    };
    size_t before = machine_.Frames(0).size();
    EXPECT_EQ(PowerUp(kLun, IFD_RESET), kT1JcopAtr);
    EXPECT_EQ(powerFrames(before), (std::vector<std::string>{"1F 83"})) << machine_.Wire(0);
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    before = machine_.Frames(0).size();
    EXPECT_EQ(PowerUp(kLun, IFD_POWER_UP), kT1JcopAtr);
    EXPECT_EQ(powerFrames(before), (std::vector<std::string>{"1F 87", "1F 83"})) << machine_.Wire(0);
}

// The interface status is 1 while the card is powered, negotiated or not yet; the presence 1
// while a card is in the slot.
TEST_F(Handler, TheInterfaceStatusFollowsTheCardsPower)
{
    ASSERT_EQ(Create(0x00000, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    ASSERT_EQ(Create(0x10000, "tallix:none,slot=2"), IFD_SUCCESS);
    auto status = [&](DWORD lun) {
        return std::pair{Capability<UCHAR>(lun, SCARD_ATTR_ICC_PRESENCE),
                         Capability<UCHAR>(lun, SCARD_ATTR_ICC_INTERFACE_STATUS)};
    };
    using Status = std::pair<UCHAR, UCHAR>;
    EXPECT_EQ(status(0x00000), (Status{1, 0})) << "in the slot, unpowered";
    PowerUp(0x00000);
    EXPECT_EQ(status(0x00000), (Status{1, 1})) << "powered, no protocol yet";
    ASSERT_EQ(IFDHSetProtocolParameters(0x00000, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(status(0x00000), (Status{1, 1})) << "negotiated";
    UCHAR none[MAX_ATR_SIZE];
    DWORD length = sizeof none;
    ASSERT_EQ(IFDHPowerICC(0x00000, IFD_POWER_DOWN, none, &length), IFD_SUCCESS);
    EXPECT_EQ(status(0x00000), (Status{1, 0})) << "powered down";
    EXPECT_EQ(status(0x10000), (Status{0, 0})) << "an empty slot";
}

// pcscd answers the friendly and system names itself when the handler does not know the tag,
// into the room the caller's length gives: an unknown tag leaves that length as it was.
TEST_F(Handler, AnUnknownTagKeepsTheCallersLength)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    for (DWORD tag : {DWORD{SCARD_ATTR_DEVICE_FRIENDLY_NAME}, DWORD{SCARD_ATTR_DEVICE_SYSTEM_NAME}, DWORD{0x7FFF7FFF}}) {
        UCHAR value[64] = {};
        DWORD length = sizeof value;
        EXPECT_EQ(IFDHGetCapabilities(kLun, tag, &length, value), IFD_ERROR_TAG) << std::hex << tag;
        EXPECT_EQ(length, sizeof value) << std::hex << tag;
    }
    // A tag the driver knows reports its own length; too little room reports none.
    UCHAR vendor[64] = {};
    DWORD length = sizeof vendor;
    ASSERT_EQ(IFDHGetCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, &length, vendor), IFD_SUCCESS);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, sizeof vendor);
    DWORD tooSmall = 1;
    EXPECT_EQ(IFDHGetCapabilities(kLun, SCARD_ATTR_VENDOR_NAME, &tooSmall, vendor), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooSmall, 0u);
}

// A card swapped within one of the driver's polls never reads as absent to the driver. The first
// command to the old card is answered "media changed": pcscd's event thread is woken and told of
// one absence, so it forgets the old card and powers the new one with its own ATR and protocol.
TEST_F(Handler, ACardSwappedWithinOnePollReadsAbsentOnce)
{
    struct Swap {
        DWORD lun;
        const char* from;
        DWORD fromProtocol;
        const char* to;
        DWORD toProtocol;
    };
    for (const Swap& swap : {Swap{0x00000, "t1-jcop", SCARD_PROTOCOL_T1, "t0-beid", SCARD_PROTOCOL_T0},
                             Swap{0x10000, "t0-beid", SCARD_PROTOCOL_T0, "t1-jcop", SCARD_PROTOCOL_T1}}) {
        SCOPED_TRACE(std::string(swap.from) + " to " + swap.to);
        const std::string slot = std::to_string((swap.lun >> 16) + 1);
        ASSERT_EQ(Create(swap.lun, std::string("tallix:") + swap.from + ",slot=" + slot), IFD_SUCCESS);
        auto hook = Capability<RESPONSECODE (*)(DWORD, int)>(swap.lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
        ASSERT_NE(hook, nullptr);
        EXPECT_EQ(IFDHICCPresence(swap.lun), IFD_ICC_PRESENT);
        const Bytes oldAtr = PowerUp(swap.lun);
        ASSERT_EQ(IFDHSetProtocolParameters(swap.lun, swap.fromProtocol, 0, 0, 0, 0), IFD_SUCCESS);
        EXPECT_EQ(Apdu(swap.lun, kSelectMf), kOk);

        std::atomic<bool> done{false};
        std::atomic<RESPONSECODE> woke{IFD_COMMUNICATION_ERROR};
        ifdtest::PcscdThread events("pcscd event thread", [&] {
            woke = hook(swap.lun, 60000);
            done = true;
        });
        machine_.Pause(200);
        EXPECT_FALSE(done.load());
        // Out and in at the same machine instant: inside one poll.
        EXPECT_EQ(ControlLine("remove " + slot), "ok");
        EXPECT_EQ(ControlLine("insert " + slot + " " + swap.to), "ok");
        machine_.Pause(1000);
        // The driver keeps the old card's state through the swap; the application's next command
        // is answered "media changed", and that wakes pcscd's event thread.
        Bytes answer;
        EXPECT_EQ(Transmit(swap.lun, swap.fromProtocol, kSelectMf, answer), IFD_ICC_NOT_PRESENT);
        EXPECT_TRUE(machine_.PauseUntil([&] { return done.load(); }, 1000)) << "the hook wakes on the swap";
        events.Join();
        EXPECT_EQ(woke.load(), IFD_SUCCESS);

        EXPECT_EQ(IFDHICCPresence(swap.lun), IFD_ICC_NOT_PRESENT);
        EXPECT_EQ(IFDHICCPresence(swap.lun), IFD_ICC_PRESENT) << "absent once, then the new card";
        UCHAR stored[MAX_ATR_SIZE];
        DWORD storedLength = sizeof stored;
        ASSERT_EQ(IFDHGetCapabilities(swap.lun, TAG_IFD_ATR, &storedLength, stored), IFD_SUCCESS);
        EXPECT_EQ(storedLength, 0u) << "the old card's ATR is forgotten";
        const Bytes newAtr = PowerUp(swap.lun);
        EXPECT_NE(newAtr, oldAtr);
        ASSERT_EQ(IFDHSetProtocolParameters(swap.lun, swap.toProtocol, 0, 0, 0, 0), IFD_SUCCESS);
        EXPECT_EQ(Apdu(swap.lun, kSelectMf), kOk);
        // Powered again by pcscd, the new card is no swap.
        machine_.Pause(1000);
        EXPECT_EQ(IFDHICCPresence(swap.lun), IFD_ICC_PRESENT);
    }
}

// pcscd reads the presence, then waits in the hook. A card that left in between ends the wait
// at once rather than waiting for a card to come back.
TEST_F(Handler, AChangeBeforeTheHookWaitsEndsTheWaitAtOnce)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    auto hook = Capability<RESPONSECODE (*)(DWORD, int)>(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(ControlLine("remove 1"), "ok");
    machine_.Pause(1000);  // the driver has seen the card leave; nobody waited for it
    long long start = machine_.ElapsedMs();
    EXPECT_EQ(hook(kLun, 60000), IFD_SUCCESS);
    EXPECT_EQ(machine_.ElapsedMs() - start, 0);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    // Seen as pcscd saw it, the next wait waits for the card.
    start = machine_.ElapsedMs();
    EXPECT_EQ(hook(kLun, 2000), IFD_SUCCESS);
    EXPECT_GE(machine_.ElapsedMs() - start, 2000);
}

// The control socket arms the terminal's faults as a session script does, and pulls its cable,
// so an application's error handling can be tried through pcscd.
TEST_F(Handler, FaultsAndAnUnplugFromTheControlSocket)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    // The terminal refuses the next power-on once; the one after it works.
    EXPECT_EQ(ControlLine("fault 1 refuse 0x1F 0x83 0xA5"), "ok");
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, atr, &length), IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(PowerUp(kLun), kT1JcopAtr);
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    // A slow terminal: the same answer, later.
    EXPECT_EQ(ControlLine("fault 1 slow 40"), "ok");
    const long long before = machine_.ElapsedMs();
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    EXPECT_GE(machine_.ElapsedMs() - before, 40);
    EXPECT_EQ(ControlLine("fault 1 clear"), "ok");
    // Words a fault does not take are refused with what it takes.
    for (const char* bad : {"fault 1 slow", "fault 1 slow 9999999", "fault 1 stall now", "fault 1 refuse 0x1F 0x83",
                            "fault 1 bogus", "fault 9 stall"})
        EXPECT_EQ(ControlLine(bad).rfind("error ", 0), 0u) << bad << ": " << ControlLine(bad);
    EXPECT_NE(ControlLine("fault 1 bogus").find("stop-answering, stall"), std::string::npos);
    // Unplugged, the terminal is no device for any entry point, and cannot be unplugged twice.
    EXPECT_EQ(ControlLine("unplug 1"), "ok");
    Bytes answer;
    EXPECT_EQ(Transmit(kLun, SCARD_PROTOCOL_T1, kSelectMf, answer), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(ControlLine("unplug 1"), "error the terminal is unplugged already");
    EXPECT_EQ(machine_.PluggedTerminals(), 0u);

    // Plugged back: the reader starts again with the card still in the slot. The card pcscd had
    // powered lost its power with the cable, which pcscd hears as one absence.
    // The socket's thread takes the command in its own (real) time; machine time moves while
    // it plugs and starts the terminal.
    std::future<std::string> replugged = std::async(std::launch::async, [&] { return ControlLine("replug 1"); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (replugged.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < limit)
        machine_.Pause(10);
    ASSERT_EQ(replugged.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the replug did not end";
    EXPECT_EQ(replugged.get(), "ok");
    EXPECT_EQ(machine_.PluggedTerminals(), 1u);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(kLun), kT1JcopAtr);
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    EXPECT_EQ(ControlLine("replug 1"), "error the terminal is plugged: unplug it first");
    Close(kLun);
}

TEST_F(Handler, SeveralTerminalsEachInItsSlot)
{
    ASSERT_EQ(Create(0x00000, "tallix:t1-jcop"), IFD_SUCCESS);
    ASSERT_EQ(Create(0x10000, "tallix:t0-beid,slot=5"), IFD_SUCCESS);
    ASSERT_EQ(Create(0x20000, "tallix:none"), IFD_SUCCESS);
    EXPECT_EQ(Create(0x30000, "tallix:t1-jcop,slot=5"), IFD_COMMUNICATION_ERROR);  // slot taken
    EXPECT_EQ(Create(0x10000, "tallix"), IFD_COMMUNICATION_ERROR);                 // lun taken
    EXPECT_EQ(Create(0x40000, "tallix:no-card"), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(machine_.PluggedTerminals(), 3u);
    EXPECT_EQ(IFDHICCPresence(0x00000), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(0x10000), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(0x20000), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(ControlAnswer("list"), "ok\n1 card=t1-jcop\n2 card=none\n5 card=t0-beid");
    // Each terminal keeps its own card and protocol.
    PowerUp(0x00000);
    EXPECT_EQ(IFDHSetProtocolParameters(0x00000, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    PowerUp(0x10000);
    EXPECT_EQ(IFDHSetProtocolParameters(0x10000, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(0x00000, kSelectMf), kOk);
    EXPECT_EQ(Apdu(0x10000, kSelectMf), kOk);
    Close(0x10000);
    EXPECT_EQ(machine_.PluggedTerminals(), 2u);
    EXPECT_EQ(IFDHICCPresence(0x10000), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCloseChannel(0x10000), IFD_NO_SUCH_DEVICE);
    // The slot is free again.
    EXPECT_EQ(Create(0x10000, "tallix:t1-generic,slot=5"), IFD_SUCCESS);
}

// Without a DEVICENAME the channel number chooses the slot; out of range, the lowest free one.
TEST_F(Handler, AChannelByNumber)
{
    ASSERT_EQ(IFDHCreateChannel(0x00000, 7), IFD_SUCCESS);
    open_.push_back(0x00000);
    ASSERT_EQ(IFDHCreateChannel(0x10000, 0x3F8), IFD_SUCCESS);
    open_.push_back(0x10000);
    EXPECT_EQ(IFDHCreateChannel(0x20000, 7), IFD_COMMUNICATION_ERROR);  // slot taken
    EXPECT_EQ(ControlAnswer("list"), "ok\n1 card=t1-jcop\n7 card=t1-jcop");
    EXPECT_EQ(IFDHICCPresence(0x00000), IFD_ICC_PRESENT);
}

// pcscd makes its readers one after another, and the control socket may be asked about the
// terminals meanwhile; a reader may also be made while another one is. A channel still being
// made holds its slot and is no terminal of the socket's yet.
TEST_F(Handler, AChannelBeingMadeHoldsItsSlot)
{
    ASSERT_EQ(Create(0x00000, "tallix:t1-jcop"), IFD_SUCCESS);  // the control socket is up
    std::atomic<RESPONSECODE> second{IFD_COMMUNICATION_ERROR};
    std::atomic<bool> done{false};
    std::thread making([&] {
        std::string name = "tallix:none";
        second = IFDHCreateChannelByName(0x10000, name.data());
        done = true;
    });
    // Machine time stands still while this thread runs, so the second terminal, once plugged,
    // waits in its start with its channel half made. The machine runs one thread at a time:
    // this one lets the other have its turns while it looks.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (machine_.PluggedTerminals() < 2 && std::chrono::steady_clock::now() < limit) machine_.Yield();
    EXPECT_EQ(machine_.PluggedTerminals(), 2u);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ControlAnswer("list"), "ok\n1 card=t1-jcop");
    EXPECT_EQ(ControlLine("insert 2 t0-beid"), "error no terminal in slot '2'");
    EXPECT_EQ(IFDHICCPresence(0x10000), IFD_NO_SUCH_DEVICE);
    // A reader made meanwhile takes the next free slot, not the one being made.
    EXPECT_EQ(Create(0x20000, "tallix:none"), IFD_SUCCESS);
    EXPECT_TRUE(machine_.PauseUntil([&] { return done.load(); }, 10000));
    making.join();
    ASSERT_EQ(second.load(), IFD_SUCCESS);
    open_.push_back(0x10000);
    EXPECT_EQ(ControlAnswer("list"), "ok\n1 card=t1-jcop\n2 card=none\n3 card=none");
}

TEST_F(Handler, TheDriverServesSixteenTerminals)
{
    for (DWORD n = 0; n < 16; ++n) ASSERT_EQ(Create(n << 16, "tallix:none"), IFD_SUCCESS) << n;
    EXPECT_EQ(Create(16 << 16, "tallix:none"), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(machine_.PluggedTerminals(), 16u);
}

TEST_F(Handler, CardsGoInAndOutFromOutside)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,slot=2"), IFD_SUCCESS);
    EXPECT_EQ(ControlLine("remove 2"), "ok");
    EXPECT_EQ(ControlLine("remove 2"), "error the slot is empty");
    EXPECT_EQ(ControlLine("remove 3"), "error no terminal in slot '3'");
    EXPECT_EQ(ControlLine("insert 2 no-such-card"), "error unknown card 'no-such-card'");
    machine_.Pause(1000);  // the driver's poll reads the card status every 500 ms
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, atr, &length), IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ControlLine("insert 2 t0-beid"), "ok");
    EXPECT_EQ(ControlLine("insert 2"), "error a card (t0-beid) is in the slot");
    machine_.Pause(1000);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(kLun), (Bytes{0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11}));
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
}

// A card taken out after its protocol was negotiated at a higher rate, and another card put in:
// the new card starts from the default rate again.
TEST_F(Handler, ANewCardAfterANegotiatedOne)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    PowerUp(kLun);
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    EXPECT_EQ(ControlLine("remove 1"), "ok");
    machine_.Pause(1000);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(ControlLine("insert 1 t0-beid"), "ok");
    machine_.Pause(1000);
    PowerUp(kLun);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Apdu(kLun, kSelectMf), kOk);
    if (HasFailure()) std::printf("%s\n", machine_.Wire(0).c_str());
}

// The polling hook waits on the driver's card-tracking request; pcscd's event thread calls it.
TEST_F(Handler, ThePollingHookWakesOnRemovalAndEndsOnStop)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop,slot=1"), IFD_SUCCESS);
    auto hook = Capability<RESPONSECODE (*)(DWORD, int)>(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    auto stop = Capability<RESPONSECODE (*)(DWORD)>(kLun, TAG_IFD_STOP_POLLING_THREAD);
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(Capability<UCHAR>(kLun, TAG_IFD_POLLING_THREAD_KILLABLE), 0);

    // Nothing happens: the hook returns when its time is up, and its request is gone with it
    // (the next wait is not refused as a second tracking request).
    const long long before = machine_.ElapsedMs();
    EXPECT_EQ(hook(kLun, 3000), IFD_SUCCESS);
    EXPECT_GE(machine_.ElapsedMs() - before, 3000);

    std::atomic<int> woke{-1};
    std::atomic<long long> at{0};
    std::atomic<bool> done{false};
    ifdtest::PcscdThread events("pcscd event thread", [&] {
        woke = static_cast<int>(hook(kLun, 60000));
        at = machine_.ElapsedMs();
        done = true;
    });
    machine_.Pause(2000);
    const long long removed = machine_.ElapsedMs();
    EXPECT_EQ(ControlLine("remove 1"), "ok");
    EXPECT_TRUE(machine_.PauseUntil([&] { return done.load(); }, 10000));
    events.Join();
    EXPECT_EQ(woke.load(), IFD_SUCCESS);
    EXPECT_LE(at.load() - removed, 1000);  // within one poll of the driver, not at the hook's time-out
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);

    // Waiting for a card without a time limit ends when pcscd stops the hook.
    done = false;
    ifdtest::PcscdThread waiting("pcscd event thread", [&] {
        woke = static_cast<int>(hook(kLun, -1));
        done = true;
    });
    machine_.Pause(1500);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(stop(kLun), IFD_SUCCESS);
    EXPECT_TRUE(machine_.PauseUntil([&] { return done.load(); }, 10000));
    waiting.Join();
    EXPECT_EQ(woke.load(), IFD_SUCCESS);

    // pcscd stops its event thread between two waits and starts a new one later: the stop ends
    // the next wait only, not every wait after it.
    EXPECT_EQ(stop(kLun), IFD_SUCCESS);
    long long start = machine_.ElapsedMs();
    EXPECT_EQ(hook(kLun, 3000), IFD_SUCCESS);
    EXPECT_EQ(machine_.ElapsedMs() - start, 0);
    start = machine_.ElapsedMs();
    EXPECT_EQ(hook(kLun, 3000), IFD_SUCCESS);
    EXPECT_GE(machine_.ElapsedMs() - start, 3000);
}

TEST_F(Handler, AnUnpluggedTerminalIsNoDeviceAnyMore)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    PowerUp(kLun);
    ASSERT_TRUE(machine_.UnplugTerminal(0));
    Bytes answer;
    EXPECT_EQ(Transmit(kLun, 1, kSelectMf, answer), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_NO_SUCH_DEVICE);
    Close(kLun);
}

TEST_F(Handler, BadArgumentsFromTheCaller)
{
    ASSERT_EQ(Create(kLun, "tallix:t1-jcop"), IFD_SUCCESS);
    EXPECT_EQ(IFDHCreateChannelByName(0x50000, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHPowerICC(kLun, 999, nullptr, nullptr), IFD_COMMUNICATION_ERROR);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kLun, 999, atr, &length), IFD_NOT_SUPPORTED);
    DWORD tiny = 4;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, atr, &tiny), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tiny, 0u);
    // Room for an ATR without the buffer is refused before the card is powered.
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    DWORD claimed = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, nullptr, &claimed), IFD_COMMUNICATION_ERROR);
    UCHAR presence = 0xFF;
    DWORD presenceLength = 1;
    ASSERT_EQ(IFDHGetCapabilities(kLun, SCARD_ATTR_ICC_INTERFACE_STATUS, &presenceLength, &presence), IFD_SUCCESS);
    EXPECT_EQ(presence, 0) << "the card stays unpowered";
    DWORD returned = 7;
    EXPECT_EQ(IFDHControl(kLun, 0x312004, nullptr, 4, atr, sizeof atr, &returned), IFD_COMMUNICATION_ERROR);
    UCHAR value[8];
    DWORD valueLength = sizeof value;
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x7FFF7FFF, &valueLength, value), IFD_ERROR_TAG);
    value[0] = 0;
    EXPECT_EQ(IFDHSetCapabilities(kLun, TAG_IFD_SLOTNUM, 1, value), IFD_SUCCESS);
    value[0] = 1;  // the one slot there is
    EXPECT_EQ(IFDHSetCapabilities(kLun, TAG_IFD_SLOTNUM, 1, value), IFD_ERROR_VALUE_READ_ONLY);
    EXPECT_EQ(IFDHPowerICC(0x70000, IFD_POWER_UP, atr, &length), IFD_NO_SUCH_DEVICE);
}

}  // namespace
