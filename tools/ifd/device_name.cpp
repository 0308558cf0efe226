// The DEVICENAME of a reader.conf entry: which card stands in the simulated terminal's slot and
// how the terminal behaves. pcscd hands the string over unchecked, so every value is checked
// here and a bad one refuses the channel with a message that names it.
#include <charconv>

#include "ifd.h"
#include "sim/atr.h"

namespace tallix_ifd {

namespace {

// Turns a DEVICENAME into a ChannelSettings, or into no result and a reason in `error`.
// ParseDeviceName takes off the quotes, the prefix and the optional card, then hands the settings
// from left to right to Apply, which checks each value and stores it. The first bad item ends the
// parse and the half-filled settings are dropped; a key given twice keeps its last value.
constexpr std::string_view kPrefix = "tallix";
constexpr size_t kMaxImagePath = 4095;  // PATH_MAX less its NUL

// Accepts plain decimal only: from_chars takes no leading space or sign, the end check refuses
// trailing text such as "12x", and a number too large for 64 bits comes back as an error in ec.
std::optional<uint64_t> Number(std::string_view text, uint64_t max)
{
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// An empty text passes, so callers check the length themselves. Bytes above 0x7E fail whether char
// is signed or not.
bool Printable(std::string_view text)
{
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool Digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// One KEY=VALUE; false with the reason in `error`.
bool Apply(ChannelSettings& settings, std::string_view key, std::string_view value, bool& latencyGiven,
           std::string& error)
{
    // Always returns false, so a branch can set the message and refuse in one statement.
    auto bad = [&](std::string_view why) {
        error = std::string(key) + "=" + std::string(value) + ": " + std::string(why);
        return false;
    };
    if (key == "slot") {
        auto slot = Number(value, kMaxChannels);
        // Zero is refused because CreateChannel reads slot 0 as "take the first free one"; the
        // upper bound keeps the slot inside its table of taken slots.
        if (!slot || *slot == 0) return bad("a slot number is 1 to 16");
        settings.slot = static_cast<unsigned>(*slot);
    } else if (key == "line") {
        if (value == "modelled")
            settings.instantLine = false;
        else if (value == "instant")
            settings.instantLine = true;
        else
            return bad("the line is 'modelled' or 'instant'");
    } else if (key == "latency") {
        auto micros = Number(value, 1000000);
        if (!micros) return bad("a latency is 0 to 1000000 microseconds");
        settings.latencyMicros = static_cast<uint32_t>(*micros);
        // Noted even for latency=0, so that an instant line does not override a latency that was
        // asked for.
        latencyGiven = true;
    } else if (key == "firmware") {
        // Splits at the first dot: "2.10" gives 2 and 10, while "1.2.3" leaves "2.3" as the minor,
        // which Number refuses. Without a dot the minor stays empty and the value is refused.
        size_t dot = value.find('.');
        auto major = Number(value.substr(0, dot), 255);
        auto minor = dot == std::string_view::npos ? std::nullopt : Number(value.substr(dot + 1), 255);
        if (!major || !minor) return bad("a firmware version is MAJOR.MINOR, each 0 to 255");
        settings.firmwareMajor = static_cast<uint8_t>(*major);
        settings.firmwareMinor = static_cast<uint8_t>(*minor);
    } else if (key == "serial") {
        if (value.size() != 8 || !Printable(value)) return bad("a serial number is 8 printable characters");
        settings.serialNumber = std::string(value);
    } else if (key == "pin") {
        // Kept as text, so leading zeros count: "0012" stays four digits.
        if (value.size() < 4 || value.size() > 12 || !Digits(value)) return bad("a PIN is 4 to 12 digits");
        settings.cardPin = std::string(value);
    } else if (key == "vendor" || key == "ifd-type") {
        if (value.empty() || value.size() > 32 || !Printable(value)) return bad("a name is 1 to 32 printable characters");
        (key == "vendor" ? settings.vendorName : settings.ifdType) = std::string(value);
    } else if (key == "raw") {
        if (value == "on")
            settings.rawCodes = true;
        else if (value == "off")
            settings.rawCodes = false;
        else
            return bad("raw vendor codes are 'on' or 'off'");
    } else if (key == "image") {
        if (value.empty() || value.front() != '/')
            return bad("an image is the absolute path of a driver image file (pcscd runs the handler in /, and "
                       "reader.conf's own directory is not known to it)");
        if (value.size() > kMaxImagePath) return bad("the path is longer than " + std::to_string(kMaxImagePath) + " bytes");
        // Looser than Printable: bytes from 0x80 up pass, so UTF-8 paths work. Without the cast a
        // signed char would make them negative and refuse them.
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return bad("the path holds a control character");
        settings.imagePath = std::string(value);
    } else if (key == "log") {
        // The categories are joined by + because a comma would already have ended the setting.
        auto categories = ParseLogCategories(value);
        if (!categories) return bad("log categories are critical, info, comm, periodic, all or none, joined by +");
        settings.logCategories = *categories;
    } else {
        error = "unknown setting '" + std::string(key) + "'";
        return false;
    }
    return true;
}

}  // namespace

bool IsCardPreset(std::string_view name)
{
    for (const sim::AtrPreset& preset : sim::AtrPresets())
        if (preset.name == name) return true;
    return false;
}

std::optional<ChannelSettings> ParseDeviceName(std::string_view deviceName, std::string& error)
{
    ChannelSettings settings;
    // reader.conf takes a value with commas and equals signs only in double quotes, and pcscd
    // hands the quotes over with it.
    if (deviceName.size() >= 2 && deviceName.front() == '"' && deviceName.back() == '"')
        deviceName = deviceName.substr(1, deviceName.size() - 2);
    // The character after the prefix must be a separator, so "tallix" alone passes with the
    // default settings but "tallix2" is refused.
    if (deviceName.substr(0, kPrefix.size()) != kPrefix ||
        (deviceName.size() > kPrefix.size() && deviceName[kPrefix.size()] != ':' && deviceName[kPrefix.size()] != ',')) {
        error = "a Tallix DEVICENAME starts with 'tallix' (tallix:CARD,KEY=VALUE,...)";
        return std::nullopt;
    }
    std::string_view rest = deviceName.substr(kPrefix.size());
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        size_t comma = rest.find(',');
        std::string_view card = rest.substr(0, comma);
        if (card == "none") {
            settings.card.clear();
        } else if (IsCardPreset(card)) {
            settings.card = std::string(card);
        } else {
            error = "unknown card '" + std::string(card) + "'";
            return std::nullopt;
        }
        // From here on `rest` is either empty or starts with a comma: "none,line=instant" leaves
        // ",line=instant".
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    }
    bool latencyGiven = false;
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the comma
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        // Only the first equals sign splits, so a value may hold more of them. A trailing or
        // doubled comma gives an empty item, which is refused.
        size_t equals = item.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            error = "'" + std::string(item) + "' is no KEY=VALUE setting";
            return std::nullopt;
        }
        if (!Apply(settings, item.substr(0, equals), item.substr(equals + 1), latencyGiven, error)) return std::nullopt;
    }
    // Settled after the loop so that the order of the keys does not matter: line=instant alone
    // gives 0, with latency=500 before or after it 500 stays.
    if (settings.instantLine && !latencyGiven) settings.latencyMicros = 0;
    return settings;
}

}  // namespace tallix_ifd
