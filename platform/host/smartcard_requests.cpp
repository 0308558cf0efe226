// The standard smart card requests of an application, with the buffer layouts the smart card
// library expects: a ULONG for power and protocol, an SCARD_IO_REQUEST header before a command.
#include "host_internal.h"
#include "smclib.h"

namespace tallix_host {

namespace {

// The longest answer-to-reset a card gives, with room to spare for a driver that reports more.
constexpr ULONG kAtrCapacity = 64;

}  // namespace

IoResult Handle::PowerCard(ULONG action)
{
    return Control(IOCTL_SMARTCARD_POWER, detail::BytesOf(action), action == SCARD_POWER_DOWN ? 0 : kAtrCapacity);
}

IoResult Handle::SetProtocol(ULONG protocols)
{
    return Control(IOCTL_SMARTCARD_SET_PROTOCOL, detail::BytesOf(protocols), sizeof(ULONG));
}

IoResult Handle::Transmit(ULONG protocol, std::span<const uint8_t> command, ULONG answerCapacity)
{
    const SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
    IoResult result = Control(IOCTL_SMARTCARD_TRANSMIT,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&header), sizeof header), command,
                              sizeof(SCARD_IO_REQUEST) + answerCapacity);
    // The answer follows the header the library writes back.
    if (result.output.size() >= sizeof(SCARD_IO_REQUEST)) {
        result.output.erase(result.output.begin(), result.output.begin() + sizeof(SCARD_IO_REQUEST));
    } else {
        result.output.clear();
    }
    return result;
}

IoResult Handle::GetAttribute(ULONG attribute, ULONG capacity)
{
    return Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, detail::BytesOf(attribute), capacity);
}

IoResult Handle::GetState() { return Control(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG)); }

Request Handle::WaitForPresent() { return Submit(IOCTL_SMARTCARD_IS_PRESENT); }

Request Handle::WaitForAbsent() { return Submit(IOCTL_SMARTCARD_IS_ABSENT); }

}  // namespace tallix_host
