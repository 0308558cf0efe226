// Reading session scripts: every step form, the clauses of requests and expectations, faults,
// and lines that cannot be read, reported with their number before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_script.h"
#include "smclib.h"

namespace {

using tallixctl::ExpectKind;
using tallixctl::ParseSessionScript;
using tallixctl::Verb;

// Parses a text meant to hold exactly one step. A refused line is reported here with the parser's
// message. The default step returned then, or when the step count is not one, keeps callers from
// reading the front of an empty list.
tallixctl::ScriptStep One(const std::string& line)
{
    std::string error;
    std::optional<tallixctl::SessionScript> script = ParseSessionScript(line, &error);
    EXPECT_TRUE(script.has_value()) << line << ": " << error;
    if (!script || script->steps.size() != 1) return {};
    return script->steps.front();
}

TEST(SessionScriptReading, RequestsTakeTheirCodeInputOutputAndPendingLabel)
{
    tallixctl::ScriptStep step = One("ioctl IOCTL_VENDOR_READER_INFO out 20");
    EXPECT_EQ(step.verb, Verb::Ioctl);
    // A buffered smart card code is 0x310000 plus the function number times four: vendor function
    // 0x801 gives 0x312004, and 0x885 gives the keypad's 0x312214 below.
    EXPECT_EQ(step.code, 0x312004u);
    EXPECT_EQ(step.outputLength, 20u);
    EXPECT_TRUE(step.bytes.empty());

    step = One("ioctl keypad-5f in 89 00 00 out 20   # identification");
    EXPECT_EQ(step.code, 0x312214u);
    EXPECT_EQ(step.bytes, (std::vector<uint8_t>{0x89, 0x00, 0x00}));
    // The kept source text ends before the # comment and the blanks in front of it.
    EXPECT_EQ(step.source, "ioctl keypad-5f in 89 00 00 out 20");

    // The word after pending labels the request, so that steps such as "wait gone" and "expect
    // pending gone" can name it.
    step = One("ioctl 0x31002C in 02000000 out 0 pending gone");
    EXPECT_EQ(step.code, static_cast<uint32_t>(IOCTL_SMARTCARD_IS_ABSENT));
    EXPECT_TRUE(step.pending);
    EXPECT_EQ(step.label, "gone");

    step = One("transmit 00A4 0400 08 A0000006472F0001 out 40");
    EXPECT_EQ(step.verb, Verb::Transmit);
    // Hex groups may differ in size and run on until the out clause: 2 + 2 + 1 + 8 bytes make 13.
    EXPECT_EQ(step.bytes.size(), 13u);
    EXPECT_EQ(step.outputLength, 40u);

    // The number field serves several verbs, so its meaning depends on the verb: a reset action, a
    // protocol mask (T=0 is 1, T=1 is 2, together 3) or the digit of a sleep state. Durations go
    // to millis instead.
    EXPECT_EQ(One("power warm").number, 2u);
    EXPECT_EQ(One("protocol T0+T1").number, 3u);
    EXPECT_EQ(One("wait gone within 2s").millis, 2000);
    EXPECT_EQ(One("sleep S4").number, 4u);
    EXPECT_EQ(One("plug arrive").number, 1u);
}

TEST(SessionScriptReading, ExpectationsOfEveryKind)
{
    struct Case {
        const char* line;
        ExpectKind kind;
    } cases[] = {
        {"expect status STATUS_IO_TIMEOUT", ExpectKind::Status},
        {"expect status 0xC0000001", ExpectKind::Status},
        {"expect length 18", ExpectKind::Length},
        {"expect bytes 3B F8 13", ExpectKind::Bytes},
        {"expect prefix 50010000", ExpectKind::Prefix},
        {"expect suffix 90 00", ExpectKind::Suffix},
        {"expect contains 4A 43", ExpectKind::Contains},
        {"expect event 0xC0100002 \"cannot start\"", ExpectKind::Event},
        {"expect event none", ExpectKind::NoEvent},
        {"expect debug ****CallUSBDI TimeOut", ExpectKind::Debug},
        {"expect state Started", ExpectKind::State},
        {"expect pending gone", ExpectKind::Pending},
    };
    // The loop compares the kind alone; values are checked below it. "event none" has a kind of
    // its own, so it is not an event whose text is none.
    for (const Case& c : cases) EXPECT_EQ(One(c.line).expect, c.kind) << c.line;
    EXPECT_EQ(One("expect status io_timeout").status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(One("expect event 0xC0100002 \"cannot start\"").text, "cannot start");
    // Quotes are taken off the text; the table above has the same debug text without them.
    EXPECT_EQ(One("expect debug \"****CallUSBDI TimeOut\"").text, "****CallUSBDI TimeOut");
}

TEST(SessionScriptReading, KeysWireLinesAndFaults)
{
    tallixctl::ScriptStep keys = One("keys 12 clear 1234 enter every 250ms");
    // Digits become their ASCII codes, clear is 0x08 and enter 0x0D. The every clause adds no key;
    // its interval goes to millis.
    EXPECT_EQ(keys.bytes, (std::vector<uint8_t>{'1', '2', 0x08, '1', '2', '3', '4', 0x0D}));
    EXPECT_EQ(keys.millis, 250);
    // pin appends the enter itself, so four digits give five bytes.
    EXPECT_EQ(One("pin 0000").bytes, (std::vector<uint8_t>{'0', '0', '0', '0', 0x0D}));

    // Everything behind the verb is kept as typed, the leading blank included.
    EXPECT_EQ(One("wire always > 1F 89 | < F1 01").text, " always > 1F 89 | < F1 01");
    EXPECT_EQ(One("WIRE > 1F 80 | < F1 03 0C").text, " > 1F 80 | < F1 03 0C");  // verbs in any case

    const char* faults[] = {"fault pool 3 tag SCS4 persistent", "fault call IoCreateDevice status INSUFFICIENT_RESOURCES",
                            "fault lower-pnp 0 status UNSUCCESSFUL", "fault terminal refuse 0x1F 0x83 0xA5 times 2",
                            "fault terminal slow 30", "fault card lose 1", "fault clear"};
    // This checks that each form is accepted as a fault, not how its arguments are read.
    for (const char* line : faults) EXPECT_EQ(One(line).verb, Verb::Fault) << line;
}

TEST(SessionScriptReading, AnUnreadableLineIsNamedBeforeAnythingRuns)
{
    struct Case {
        const char* script;
        const char* says;
    } cases[] = {
        {"plug\nfrobnicate\n", "line 2: \"frobnicate\" is not a step"},
        {"ioctl IOCTL_NOTHING", "not a control code"},
        {"ioctl power in 0G", "is not hex"},
        {"ioctl power out many", "not an output length"},
        {"power lukewarm", "power cold|warm|down"},
        {"expect status FINE", "not a status"},
        {"expect colour blue", "cannot read the expectation"},
        {"pause soon", "pause DURATION"},
        {"fault terminal melt", "not a terminal fault"},
        {"fault call IoDoEverything", "is not one of IoCreateDevice"},
        {"vendor-name \"unclosed", "quote is not closed"},
        {"keys 12 twice", "is not digits"},
        {"single-name maybe", "single-name on|off"},
    };
    for (const Case& c : cases) {
        std::string error;
        // One bad line refuses the whole script: in the first case the valid plug before it yields
        // no step either.
        EXPECT_FALSE(ParseSessionScript(c.script, &error).has_value()) << c.script;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.script << " -> " << error;
    }
    // Results are in milliseconds. The limit of one day is itself accepted: 1440 x 60000 =
    // 86400000.
    EXPECT_EQ(tallixctl::ParseDuration("1.5s"), 1500);
    EXPECT_EQ(tallixctl::ParseDuration("20ms"), 20);
    EXPECT_EQ(tallixctl::ParseDuration("2min"), 120000);
    EXPECT_EQ(tallixctl::ParseDuration("1440min"), 86400000);
    // Not a duration a step can wait: no unit, an unknown one, endless, not a number, past a day.
    for (const char* text : {"20", "20us", "-1s", "infs", "nanms", "1e300s", "1441min", "99999999999999999999ms"})
        EXPECT_EQ(tallixctl::ParseDuration(text), -1) << text;
    std::string error;
    // An unusable duration has to fail while the script is read, with the line number, the step as
    // typed and the expected form in the message.
    EXPECT_FALSE(ParseSessionScript("pause 1e30s", &error).has_value());
    EXPECT_NE(error.find("line 1: pause 1e30s: pause DURATION"), std::string::npos) << error;
}

}  // namespace
