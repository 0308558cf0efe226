// Reading session scripts: every step form, the clauses of requests and expectations, faults,
// and lines that cannot be read, reported with their number before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "session_script.h"
#include "smclib.h"

namespace {

using tallixctl::ExpectKind;
using tallixctl::ParseSessionScript;
using tallixctl::Verb;

// Feeds script text to the parser and compares the steps it returns, field by field, or the
// message it leaves on refusal; no step is run. One takes a single line through ParseSessionScript
// and hands back its step, so that the tests of accepted forms can state an expectation in one
// line. When the text does not parse, or gives other than one step, the caller gets a default step
// to compare against. Refusals call the parser directly, because they need the error text, and
// durations and whole files are also put to their own functions.
tallixctl::ScriptStep One(const std::string& line)
{
    std::string error;
    std::optional<tallixctl::SessionScript> script = ParseSessionScript(line, &error);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and cannot stand
    // in a function that returns a step.
    EXPECT_TRUE(script.has_value()) << line << ": " << error;
    if (!script || script->steps.size() != 1) return {};
    return script->steps.front();
}

TEST(SessionScriptReading, RequestsTakeTheirCodeInputOutputAndPendingLabel)
{
    // A symbolic name resolves to the full control code: device type 0x31 in the upper word, and
    // function 0x801 shifted left by two, which gives 0x2004. Without an in clause the input stays
    // empty.
    tallixctl::ScriptStep step = One("ioctl IOCTL_VENDOR_READER_INFO out 20");
    EXPECT_EQ(step.verb, Verb::Ioctl);
    EXPECT_EQ(step.code, 0x312004u);
    EXPECT_EQ(step.outputLength, 20u);
    EXPECT_TRUE(step.bytes.empty());

    step = One("ioctl keypad-5f in 89 00 00 out 20   # identification");
    EXPECT_EQ(step.code, 0x312214u);
    EXPECT_EQ(step.bytes, (std::vector<uint8_t>{0x89, 0x00, 0x00}));
    // The source text is kept without the comment and without the spaces that stood before it.
    EXPECT_EQ(step.source, "ioctl keypad-5f in 89 00 00 out 20");

    // A hex number is accepted in place of a name, and input bytes may be written without spaces.
    // The word after pending becomes the label, the same word that the wait and expect pending
    // steps take.
    step = One("ioctl 0x31002C in 02000000 out 0 pending gone");
    EXPECT_EQ(step.code, static_cast<uint32_t>(IOCTL_SMARTCARD_IS_ABSENT));
    EXPECT_TRUE(step.pending);
    EXPECT_EQ(step.label, "gone");

    // Groups of hex digits may have any even length: 2 + 2 + 1 + 8 bytes make the 13 that are
    // checked.
    step = One("transmit 00A4 0400 08 A0000006472F0001 out 40");
    EXPECT_EQ(step.verb, Verb::Transmit);
    EXPECT_EQ(step.bytes.size(), 13u);
    EXPECT_EQ(step.outputLength, 40u);

    // Several verbs share the field number, so its meaning depends on the verb. For protocol it is
    // a set of bits: T0 is 1 and T1 is 2, together 3. Durations go to millis instead, so 2s
    // becomes 2000.
    EXPECT_EQ(One("power warm").number, 2u);
    EXPECT_EQ(One("protocol T0+T1").number, 3u);
    EXPECT_EQ(One("wait gone within 2s").millis, 2000);
    EXPECT_EQ(One("sleep S4").number, 4u);
    EXPECT_EQ(One("plug arrive").number, 1u);
}

TEST(SessionScriptReading, ExpectationsOfEveryKind)
{
    // Pairs a line with the kind it must be read as. A status may be a name or a hex value, and
    // event none is a kind of its own rather than an event with the text none.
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
    for (const Case& c : cases) EXPECT_EQ(One(c.line).expect, c.kind) << c.line;
    // The STATUS_ prefix may be left out and the case of the letters does not matter.
    EXPECT_EQ(One("expect status io_timeout").status, STATUS_IO_TIMEOUT);
    // The quotes mark where the text begins and ends and are not part of it.
    EXPECT_EQ(One("expect event 0xC0100002 \"cannot start\"").text, "cannot start");
    EXPECT_EQ(One("expect debug \"****CallUSBDI TimeOut\"").text, "****CallUSBDI TimeOut");
}

TEST(SessionScriptReading, KeysWireLinesAndFaults)
{
    // Digits become their ASCII codes, clear becomes 0x08 and enter 0x0D, which makes 2 + 1 + 4 +
    // 1 = 8 bytes. The every clause sets the pace in millis and adds no key.
    tallixctl::ScriptStep keys = One("keys 12 clear 1234 enter every 250ms");
    EXPECT_EQ(keys.bytes, (std::vector<uint8_t>{'1', '2', 0x08, '1', '2', '3', '4', 0x0D}));
    EXPECT_EQ(keys.millis, 250);
    // A pin step ends with the enter key by itself, so four digits give five bytes.
    EXPECT_EQ(One("pin 0000").bytes, (std::vector<uint8_t>{'0', '0', '0', '0', 0x0D}));

    // What follows the verb is kept as written, with its leading space, for the scripted device
    // has its own syntax for it.
    EXPECT_EQ(One("wire always > 1F 89 | < F1 01").text, " always > 1F 89 | < F1 01");
    EXPECT_EQ(One("WIRE > 1F 80 | < F1 03 0C").text, " > 1F 80 | < F1 03 0C");  // verbs in any case
    // A comment is cut from a wire line as from any other, before the device reads it.
    EXPECT_EQ(One("wire always > 1F 89 | < F1 01        # every poll: a card is present").text,
              " always > 1F 89 | < F1 01");

    // One line for each shape a fault step can take. Just the verb is compared, so these lines
    // show that the forms are accepted and not which values they store.
    const char* faults[] = {"fault pool 3 tag SCS4 persistent", "fault call IoCreateDevice status INSUFFICIENT_RESOURCES",
                            "fault lower-pnp 0 status UNSUCCESSFUL", "fault terminal refuse 0x1F 0x83 0xA5 times 2",
                            "fault terminal slow 30", "fault card lose 1", "fault clear"};
    for (const char* line : faults) EXPECT_EQ(One(line).verb, Verb::Fault) << line;
}

TEST(SessionScriptReading, AnUnreadableLineIsNamedBeforeAnythingRuns)
{
    // The script may hold several lines, and says is a part of the expected message, not the whole
    // of it.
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
        // Names checked when the script is read, not when their step runs.
        {"plug\ncard t1-jcopp\n", "line 2: card t1-jcopp: no card preset \"t1-jcopp\""},
        {"insert no-card", "no card preset \"no-card\""},
        {"expect state Startd", "\"Startd\" is not a state: arrived, add failed"},
        {"wire > 1F 8G | < F1 90", "scripted device: cannot read step \"> 1F 8G\""},
        {"wire always < F1 01", "must be one frame"},
        {"wire 1F 85", "must begin with '>'"},
        // Every number within its range.
        {"ioctl reader-info out 65537", "\"65537\" is not an output length (0 to 65536)"},
        {"transmit 00 A4 04 00 out 4294967295", "(0 to 65538)"},
        {"fault terminal slow 99999999999", "\"99999999999\": 0 to 60000"},
        {"fault terminal count-byte 256", "0 to 255"},
        {"fault terminal short 65", "0 to 64"},
        {"fault terminal refuse 0x1F 0x183 0xA5", "\"0x183\": 0 to 255"},
        {"fault terminal stall times 0", "times N (\"0\": 1 to 65535)"},
        {"fault pool 0", "fault pool N"},
        {"fault pool 4294967296", "1 to 4294967295"},
        {"fault card slow 60000001", "0 to 60000000"},
        {"fault card lose 70000", "0 to 65535"},
        {"fault lower-pnp 256", "not a minor code"},
        {"expect time soon", "expect time DURATION"},
        {"expect time 5ms +-", "expect time DURATION"},
        {"expect reads many", "not a read length"},
        {"expect bytes 3B ?", "a wildcard is \"??\""},
        {"expect bytes 3B 1?? 00", "a wildcard is \"??\""},
        {"descriptors in 0x02", "not an IN endpoint"},
        {"descriptors out 0x81", "not an OUT endpoint"},
        {"descriptors packet 4096", "not a packet size"},
        {"descriptors packet 32 configuration 09 02 09 00 00 01 00 80 32", "not both"},
        {"descriptors", "descriptors [in ADDR]"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so that a message left by an earlier one cannot satisfy
        // the search.
        std::string error;
        EXPECT_FALSE(ParseSessionScript(c.script, &error).has_value()) << c.script;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.script << " -> " << error;
    }
    // The result is in whole milliseconds, and a fraction is allowed in the text: 1.5 x 1000 =
    // 1500.
    EXPECT_EQ(tallixctl::ParseDuration("1.5s"), 1500);
    EXPECT_EQ(tallixctl::ParseDuration("20ms"), 20);
    EXPECT_EQ(tallixctl::ParseDuration("2min"), 120000);
    // A day is the longest duration and is itself accepted: 1440 x 60 x 1000 = 86400000. One
    // minute more gives -1, the value for text that is no duration.
    EXPECT_EQ(tallixctl::ParseDuration("1440min"), 86400000);
    // Not a duration a step can wait: no unit, an unknown one, endless, not a number, past a day.
    for (const char* text : {"20", "20us", "-1s", "infs", "nanms", "1e300s", "1441min", "99999999999999999999ms"})
        EXPECT_EQ(tallixctl::ParseDuration(text), -1) << text;
    std::string error;
    EXPECT_FALSE(ParseSessionScript("pause 1e30s", &error).has_value());
    EXPECT_NE(error.find("line 1: pause 1e30s: pause DURATION"), std::string::npos) << error;
}

// A NUL or another control byte is named with its place; the message is never cut by it.
TEST(SessionScriptReading, AControlByteIsNamedNotCarriedIntoTheMessage)
{
    std::string error;
    EXPECT_FALSE(ParseSessionScript(std::string("plug\nfrob\0nicate the terminal\n", 30), &error).has_value());
    EXPECT_EQ(error, "line 2: byte 0x00 at column 5 is not text");
    EXPECT_FALSE(ParseSessionScript("echo a\x1b[2Jb", &error).has_value());
    EXPECT_EQ(error, "line 1: byte 0x1B at column 7 is not text");
    // Lines ending in CR LF read as lines.
    EXPECT_TRUE(ParseSessionScript("plug\r\nopen\r\n", &error).has_value()) << error;
    // Visible writes a control byte as \x and two upper-case hex digits; the length 4 again
    // carries the NUL into the string.
    EXPECT_EQ(tallixctl::Visible(std::string("a\0b\x7f", 4)), "a\\x00b\\x7F");
}

TEST(SessionScriptReading, WireCheckSteps)
{
    // Expected times are held in ticks of 100 ns, 10000 to the millisecond, and not in millis as
    // other durations are.
    tallixctl::ScriptStep time = One("expect time 500ms +-2ms");
    EXPECT_EQ(time.expect, ExpectKind::Time);
    EXPECT_EQ(time.ticks, 500 * 10000);
    EXPECT_EQ(time.toleranceTicks, 2 * 10000);
    // Microseconds are read here, although ParseDuration refuses them: 250 x 10 = 2500 ticks. A
    // space may follow the sign, and without a tolerance the value is 0.
    EXPECT_EQ(One("expect time 1.5s +- 250us").toleranceTicks, 2500);
    EXPECT_EQ(One("expect time 34ms").toleranceTicks, 0);
    EXPECT_EQ(One("expect reads 63").number, 63u);

    tallixctl::ScriptStep pattern = One("expect bytes 3B ?? 13 00??81");
    // A wildcard takes a 0x00 in bytes to hold its place. A literal 00, as at index 3, looks the
    // same there, so anyByte is what tells them apart: it is set at indexes 1 and 4. Both vectors
    // must stay the same length.
    EXPECT_EQ(pattern.bytes, (std::vector<uint8_t>{0x3B, 0x00, 0x13, 0x00, 0x00, 0x81}));
    EXPECT_EQ(pattern.anyByte, (std::vector<bool>{false, true, false, false, true, false}));

    // Pipes at other endpoints and of another packet size: the terminal's configuration with them.
    tallixctl::ScriptStep pipes = One("descriptors in 0x81 out 0x02 packet 32 out-first");
    // The total length 0x20 is 9 + 9 + 7 + 7 = 32, low byte first. The word out-first puts the OUT
    // endpoint ahead of the IN one, and packet 32 appears as 0x20 0x00 in both endpoint
    // descriptors.
    const std::vector<uint8_t> expected = {
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration, 32 bytes in all
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, two endpoints, vendor class
        0x07, 0x05, 0x02, 0x02, 0x20, 0x00, 0x00,              // bulk OUT 0x02, 32 bytes, first
        0x07, 0x05, 0x81, 0x02, 0x20, 0x00, 0x00,              // bulk IN 0x81
    };
    EXPECT_EQ(pipes.configurationDescriptor, expected);
    // Empty means that the script gave no device descriptor.
    EXPECT_TRUE(pipes.deviceDescriptor.empty());
    // Bytes given for a descriptor are taken as they are: the first one announces 18 bytes, yet
    // four are accepted and kept.
    EXPECT_EQ(One("descriptors device 12 01 00 02").deviceDescriptor, (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02}));
}

// Files read whole, within a size, and the reason when one cannot be.
TEST(SessionScriptReading, FilesThatCannotBeReadSayWhy)
{
    std::string text, error;
    EXPECT_FALSE(tallixctl::ReadTextFile("/no/such/file.tallix", text, error));
    EXPECT_EQ(error, "cannot read /no/such/file.tallix: no such file");
    EXPECT_FALSE(tallixctl::ReadTextFile(TALLIX_SOURCE_DIR "/tests/scripts", text, error));
    EXPECT_EQ(error, "cannot read " TALLIX_SOURCE_DIR "/tests/scripts: it is a directory");
    // This device delivers zeros without end, so the size limit has to hold while reading. The
    // text left behind after the refusal is within the limit too.
    EXPECT_FALSE(tallixctl::ReadTextFile("/dev/zero", text, error));
    EXPECT_EQ(error, "cannot read /dev/zero: larger than 1024 KiB");
    EXPECT_LE(text.size(), tallixctl::kMaxFileBytes);
    // ASSERT, since the next check looks at the text that was read; rfind from position 0 tests
    // how the text begins.
    ASSERT_TRUE(tallixctl::ReadTextFile(TALLIX_SOURCE_DIR "/tests/scripts/t1_card.tallix", text, error)) << error;
    EXPECT_EQ(text.rfind("# A T=1 card", 0), 0u);

    // A writable array, because mkstemp replaces the X characters in place. The descriptor is
    // closed at once, as just the file's name and mode are needed.
    char path[] = "/tmp/tallixctl-unreadable-XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    chmod(path, 0);
    if (geteuid() != 0) {  // root reads it anyway
        EXPECT_FALSE(tallixctl::ReadTextFile(path, text, error));
        EXPECT_EQ(error, std::string("cannot read ") + path + ": permission denied");
    }
    // Removing the file needs rights on its directory, not on the file, so mode 0 does not prevent
    // it.
    unlink(path);
}

}  // namespace
