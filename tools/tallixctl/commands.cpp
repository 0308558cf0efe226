#include "commands.h"

#include <cstdio>
#include <cstring>

#include "atr_view.h"
#include "hex.h"
#include "names.h"
#include "session_script.h"
#include "smclib.h"

namespace tallixctl {

namespace {

// The byte count is the one the request reported, printed apart from the output so that the two
// can be compared. The hex line appears only if there is output.
void PrintResult(const std::string& what, const tallix_host::IoResult& result)
{
    std::printf("%s: %s, %lu bytes reported", what.c_str(), StatusText(result.status).c_str(),
                static_cast<unsigned long>(result.information));
    if (!result.output.empty()) std::printf(":\n  %s", FormatHex(result.output).c_str());
    std::printf("\n");
}

}  // namespace

int Fail(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "tallixctl: %s\n", Visible(message).c_str());
    return 1;
}

int ListReaders(Stack& stack)
{
    for (const tallix_host::ReaderInfo& info : stack.Machine().Readers()) {
        std::string links;
        for (const std::u16string& link : info.linkNames) links += " " + Narrow(link);
        std::printf("terminal %u  %s  %s%s  (%u open)\n", info.terminal, Narrow(info.interfaceName).c_str(),
                    tallix_host::PnpStateName(info.state), links.c_str(), info.openHandles);
    }
    return 0;
}

// "warm" and "down" choose their codes, and any other action is a cold reset. With decode set, the
// returned bytes are also explained line by line through DecodeAtr.
int PowerCard(Stack& stack, const std::string& action, bool decode)
{
    const ULONG code = action == "warm" ? SCARD_WARM_RESET : action == "down" ? SCARD_POWER_DOWN : SCARD_COLD_RESET;
    // A warm reset and a power-down need a powered card to act on.
    if (code != SCARD_COLD_RESET) stack.Reader().PowerCard(SCARD_COLD_RESET);
    const tallix_host::IoResult result = stack.Reader().PowerCard(code);
    if (result.status != STATUS_SUCCESS) return Fail(action + " reset: " + StatusText(result.status));
    if (!result.output.empty()) std::printf("ATR %s\n", FormatHex(result.output).c_str());
    if (decode) {
        for (const std::string& line : DecodeAtr(result.output).lines) std::printf("  %s\n", line.c_str());
    }
    if (code == SCARD_POWER_DOWN) std::printf("card powered down\n");
    return 0;
}

// A dl of 0 takes the standard way: power up and negotiate, with protocol as the wish and selected
// as the outcome. Any other dl is sent as a single byte through the vendor request, and protocol
// then plays no part.
int SelectProtocol(Stack& stack, ULONG protocol, unsigned dl)
{
    if (dl == 0) {
        std::vector<uint8_t> atr;
        ULONG selected = 0;
        std::string error;
        if (!stack.PowerAndSelect(atr, selected, error, protocol)) return Fail(error);
        std::printf("%s selected\n", selected == SCARD_PROTOCOL_T1 ? "T=1" : "T=0");
        return 0;
    }
    // The bit-rate factor road: a fresh reset, then the vendor code in place of the standard request.
    const tallix_host::IoResult reset = stack.Reader().PowerCard(SCARD_COLD_RESET);
    if (reset.status != STATUS_SUCCESS) return Fail("cold reset: " + StatusText(reset.status));
    const std::vector<uint8_t> input = {static_cast<uint8_t>(dl)};
    const tallix_host::IoResult result = stack.Reader().Control(*ParseControlCode("IOCTL_VENDOR_SET_PTS_DL"), input, 4);
    PrintResult("IOCTL_VENDOR_SET_PTS_DL " + std::to_string(dl), result);
    return result.status == STATUS_SUCCESS ? 0 : 1;
}

// Sends the script's lines in order over one card session and stops at the first request that
// fails. Only the request's status decides that: the card's response is printed whatever it says
// and does not change the exit code. An Exit line ends the script early with 0.
int SendApdus(Stack& stack, const std::vector<ScriptorLine>& lines, ULONG protocol)
{
    std::vector<uint8_t> atr;
    ULONG selected = 0;
    std::string error;
    if (!stack.PowerAndSelect(atr, selected, error, protocol)) return Fail(error);
    for (const ScriptorLine& line : lines) {
        if (line.kind == ScriptorLine::Kind::Exit) break;
        if (line.kind == ScriptorLine::Kind::Reset) {
            std::printf("reset\n");
            // Asks for the protocol settled before the reset, not the caller's original wish, so
            // the APDUs after a reset travel over the same protocol as those before it.
            if (!stack.PowerAndSelect(atr, selected, error, selected)) return Fail(error);
            std::printf("ATR %s\n", FormatHex(atr).c_str());
            continue;
        }
        std::printf("> %s\n", FormatHex(line.apdu).c_str());
        const tallix_host::IoResult answer = stack.Reader().Transmit(selected, line.apdu);
        if (answer.status != STATUS_SUCCESS) return Fail("transmit: " + StatusText(answer.status));
        std::printf("%s\n", ScriptorResponse(answer.output).c_str());
    }
    return 0;
}

// powerFirst is for control codes that need a powered card with a protocol selected; without it
// the code meets the reader as it stands. NT_SUCCESS also lets success codes other than
// STATUS_SUCCESS give exit code 0.
int SendControl(Stack& stack, uint32_t code, const std::vector<uint8_t>& input, ULONG outputLength, bool powerFirst)
{
    if (powerFirst) {
        std::vector<uint8_t> atr;
        ULONG selected = 0;
        std::string error;
        if (!stack.PowerAndSelect(atr, selected, error)) return Fail(error);
    }
    const tallix_host::IoResult result = stack.Reader().Control(code, input, outputLength);
    PrintResult(ControlCodeName(code), result);
    return NT_SUCCESS(result.status) ? 0 : 1;
}

int MoveCard(Stack& stack, bool insert, const std::string& preset)
{
    if (!insert && !stack.Simulator().CardPresent()) return Fail("no card in the slot to take out");
    tallix_host::Request request = insert ? stack.Reader().WaitForPresent() : stack.Reader().WaitForAbsent();
    const LONGLONG before = tallix_host::Machine::ElapsedMs();
    if (insert) stack.InsertCard(preset);
    else stack.Simulator().RemoveCard();
    NTSTATUS waited = STATUS_PENDING;
    const char* code = insert ? "IOCTL_SMARTCARD_IS_PRESENT" : "IOCTL_SMARTCARD_IS_ABSENT";
    if (!stack.WaitForTracking(request, waited)) {
        return Fail(std::string(code) + ": the reader did not report the " + (insert ? "insertion" : "removal") +
                    " within " + std::to_string(Stack::kCardTrackingLimitMs / 1000) + " s of machine time");
    }
    std::printf("%s completed after %lld ms: %s\n", code, static_cast<long long>(tallix_host::Machine::ElapsedMs() - before),
                StatusText(waited).c_str());
    return waited == STATUS_SUCCESS ? 0 : 1;
}

// Puts the machine to sleep and wakes it, printing the reader's power state after each step. Wake
// runs even if Sleep failed, and the exit code needs both to succeed; the card state is only
// shown.
int SleepAndWake(Stack& stack, SYSTEM_POWER_STATE state)
{
    // A card in the slot is powered and has its protocol selected first, so the sleep meets a card
    // in use. An empty slot is fine and skips this.
    if (stack.Card()) {
        std::vector<uint8_t> atr;
        ULONG selected = 0;
        std::string error;
        if (!stack.PowerAndSelect(atr, selected, error)) return Fail(error);
    }
    const NTSTATUS slept = stack.Machine().Sleep(state);
    std::printf("sleep %s: %s, reader %s\n", tallix_host::SystemPowerName(state), StatusText(slept).c_str(),
                tallix_host::DevicePowerName(stack.Terminal()->DevicePower()));
    const NTSTATUS woke = stack.Machine().Wake();
    const tallix_host::IoResult cardState = stack.Reader().GetState();
    ULONG value = 0;
    // The state is copied only if the reply holds a whole ULONG; a shorter or failed reply prints
    // as 0.
    if (cardState.output.size() >= sizeof value) std::memcpy(&value, cardState.output.data(), sizeof value);
    std::printf("wake: %s, reader %s, card state %lu\n", StatusText(woke).c_str(),
                tallix_host::DevicePowerName(stack.Terminal()->DevicePower()), static_cast<unsigned long>(value));
    return NT_SUCCESS(slept) && NT_SUCCESS(woke) ? 0 : 1;
}

}  // namespace tallixctl
