// What applications and configuration hand the IFD handler inside pcscd: PIN verify structures
// from SCardControl, DEVICENAMEs from reader.conf, and control socket lines. The first byte picks
// the parser; whatever it accepts must be what the terminal and the driver can take.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ifd.h"

namespace {

void Require(bool condition)
{
    if (!condition) std::abort();
}

void PinVerify(std::span<const uint8_t> structure)
{
    std::string why;
    auto input = tallix_ifd::KeypadVerifyInput(structure, why);
    if (!input) {
        Require(!why.empty());
        return;
    }
    // The card-bound keypad command: row, digits, 5 command bytes, the VERIFY header whose Lc
    // counts the bytes behind it exactly.
    Require(input->size() == 8);
    Require((*input)[0] == 0x86 || (*input)[0] == 0x87);
    Require((*input)[1] <= 12 && (*input)[2] == 5);
    Require(structure.size() >= 19 + 5);
    for (size_t i = 0; i < 5; ++i) Require((*input)[3 + i] == structure[19 + i]);
    Require(structure.size() == 19u + 5u + structure[19 + 4]);
}

void DeviceName(std::string_view name)
{
    std::string error;
    auto settings = tallix_ifd::ParseDeviceName(name, error);
    if (!settings) {
        Require(!error.empty());
        return;
    }
    Require(settings->slot <= tallix_ifd::kMaxChannels);
    Require(settings->card.empty() || tallix_ifd::IsCardPreset(settings->card));
    Require(settings->cardPin.size() >= 4 && settings->cardPin.size() <= 12);
    Require(settings->serialNumber.size() == 8);
    Require(settings->vendorName.size() <= 32 && settings->ifdType.size() <= 32);
    Require(settings->latencyMicros <= 1000000);
    // An image is an absolute path without a control character, taken as it stands.
    Require(settings->imagePath.empty() || settings->imagePath.front() == '/');
    Require(settings->imagePath.size() < 4096);
    for (char c : settings->imagePath) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != ',');
}

void ControlLine(std::string_view line)
{
    auto words = tallix_ifd::ControlWords(line);
    if (!words) return;
    for (const std::string& word : *words) {
        Require(!word.empty());
        for (char c : word) Require(c > 0x20 && c < 0x7F);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
    case 0:
        PinVerify(rest);
        break;
    case 1:
        DeviceName(text);
        break;
    default:
        ControlLine(text);
        break;
    }
    return 0;
}
