// Logging by pcscd's conventions: inside pcscd every line goes through the daemon's own log_msg,
// so it lands where pcscd's lines land (stdout with --foreground, else syslog) and obeys the
// daemon's level (-d, -i, -e, -C). Outside pcscd (tests, tools) lines go to stderr.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ifd.h"
#include "usb_bus.h"

// pcscd exports log_msg (debuglog.h). Weak, so the handler also loads where nobody provides it.
extern "C" void log_msg(const int priority, const char* fmt, ...) __attribute__((weak));

namespace tallix_ifd {

namespace {

unsigned CategoriesFromEnvironment()
{
    const char* text = std::getenv("TALLIX_IFD_LOG");
    if (text == nullptr) return kLogDefault;
    auto categories = ParseLogCategories(text);
    return categories ? *categories : kLogDefault;
}

std::atomic<unsigned>& Categories()
{
    static std::atomic<unsigned> categories{CategoriesFromEnvironment()};
    return categories;
}

}  // namespace

std::optional<unsigned> ParseLogCategories(std::string_view text)
{
    unsigned categories = 0;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
        if (value > 15) return std::nullopt;
        return static_cast<unsigned>(value);
    }
    while (!text.empty()) {
        size_t end = text.find_first_of(",+ ");
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (word.empty()) continue;
        if (word == "critical")
            categories |= kLogCritical;
        else if (word == "info")
            categories |= kLogInfo;
        else if (word == "comm")
            categories |= kLogComm;
        else if (word == "periodic")
            categories |= kLogPeriodic;
        else if (word == "all")
            categories |= kLogCritical | kLogInfo | kLogComm | kLogPeriodic;
        else if (word != "none")
            return std::nullopt;
    }
    return categories;
}

void SetLogCategories(unsigned categories) { Categories().store(categories); }
unsigned LogCategories() { return Categories().load(); }
bool Logging(unsigned category) { return (Categories().load() & category) != 0; }

void LogLine(Priority priority, const char* file, int line, const char* function, const std::string& text)
{
    if (log_msg != nullptr) {
        log_msg(static_cast<int>(priority), "%s:%d:%s() %s", file, line, function, text.c_str());
        return;
    }
    std::fprintf(stderr, "%s:%d:%s() %s\n", file, line, function, text.c_str());
}

void LogFrame(const char* file, int line, const char* function, unsigned lun, const char* direction,
              std::span<const uint8_t> bytes)
{
    char number[16];
    std::snprintf(number, sizeof number, "%X", lun);
    LogLine(Priority::Debug, file, line, function,
            std::string("lun ") + number + " " + direction + " " + std::to_string(bytes.size()) + " bytes: " +
                usbbus::Hex(bytes));
}

}  // namespace tallix_ifd
