// The event log as a user reads it: each entry with the text its driver's message table gives
// its code, the insertion strings put in, or the code alone where the table has no entry.
#include <cstdio>

#include "host_internal.h"

namespace tallix_host {

using detail::MachineState;

namespace {

std::vector<std::u16string> InsertionStrings(const std::u16string& joined)
{
    std::vector<std::u16string> strings;
    if (joined.empty()) return strings;
    size_t start = 0;
    for (;;) {
        const size_t end = joined.find(u'\0', start);
        strings.push_back(joined.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return strings;
}

// The message compiler's text as a viewer shows it: the final line break dropped, the inner ones
// as "\n", "%1" the logging object, "%2".. the insertion strings, "%%" a percent sign.
std::string Render(const std::string& text, const std::u16string& source, const std::vector<std::u16string>& insertions)
{
    std::string body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::string shown;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        if (c != '%' || i + 1 >= body.size()) {
            shown.push_back(c);
            continue;
        }
        if (body[i + 1] == '%') {
            shown.push_back('%');
            ++i;
            continue;
        }
        size_t digits = i + 1;
        unsigned number = 0;
        while (digits < body.size() && digits < i + 3 && body[digits] >= '0' && body[digits] <= '9') {
            number = number * 10 + static_cast<unsigned>(body[digits] - '0');
            ++digits;
        }
        if (digits == i + 1 || number == 0) {
            shown.push_back(c);
            continue;
        }
        if (number == 1) {
            shown += detail::Narrow(source);
        } else if (number - 2 < insertions.size()) {
            shown += detail::Narrow(insertions[number - 2]);
        }
        i = digits - 1;
    }
    return shown;
}

}  // namespace

std::string FormatEvent(const LoggedEvent& event)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(event.code));
    return event.text ? std::string(code) + "  " + *event.text : std::string(code);
}

std::vector<LoggedEvent> Machine::EventLog() const
{
    MachineState& machine = *state_;
    const LONGLONG bootTime = ntos::SystemTime() - ntos::ElapsedSinceBoot();
    std::vector<LoggedEvent> events;
    for (const ntos::EventLogEntry& entry : ntos::EventLog()) {
        LoggedEvent event;
        event.code = entry.errorCode;
        event.finalStatus = entry.finalStatus;
        event.uniqueErrorValue = entry.uniqueErrorValue;
        event.insertion = entry.insertion;
        event.dumpData = entry.dumpData;
        event.driverName = entry.driverName;
        event.sourceName = detail::LastComponent(entry.driverName);
        event.time = entry.time - bootTime;
        // The message table of the driver that logged it, also once the driver is unloaded.
        std::lock_guard guard(machine.lock);
        for (const auto& driver : machine.drivers) {
            if (detail::Folded(driver->image.name) != detail::Folded(entry.driverName)) continue;
            for (const MessageText& message : driver->image.messages) {
                if (message.id == static_cast<ULONG>(entry.errorCode)) {
                    event.text = Render(message.text, event.sourceName, InsertionStrings(entry.insertion));
                    break;
                }
            }
            if (event.text) break;
        }
        events.push_back(std::move(event));
    }
    return events;
}

void Machine::ClearEventLog() { ntos::ClearEventLog(); }

}  // namespace tallix_host
