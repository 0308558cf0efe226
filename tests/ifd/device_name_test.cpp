// The DEVICENAME of a reader.conf entry: what it chooses, and what it refuses with a reason.
#include <gtest/gtest.h>

#include "ifd.h"

namespace {

using tallix_ifd::ChannelSettings;
using tallix_ifd::ParseDeviceName;

// For names that must be accepted. A refusal is reported with the parser's reason, and default
// settings are returned so that the caller never reads an empty optional.
ChannelSettings Parsed(const char* name)
{
    std::string error;
    std::optional<ChannelSettings> settings = ParseDeviceName(name, error);
    EXPECT_TRUE(settings.has_value()) << name << ": " << error;
    return settings.value_or(ChannelSettings{});
}

TEST(DeviceName, DefaultsAndCard)
{
    ChannelSettings plain = Parsed("tallix");
    EXPECT_EQ(plain.card, "t1-jcop");
    EXPECT_EQ(plain.slot, 0u);
    EXPECT_FALSE(plain.instantLine);
    EXPECT_EQ(plain.latencyMicros, 1000u);
    EXPECT_EQ(plain.cardPin, "1234");
    EXPECT_FALSE(plain.logCategories.has_value());
    EXPECT_FALSE(plain.rawCodes) << "raw vendor codes are off unless asked for";
    EXPECT_TRUE(Parsed("tallix:t1-jcop,raw=on").rawCodes);
    EXPECT_FALSE(Parsed("tallix:t1-jcop,raw=on,raw=off").rawCodes);

    EXPECT_EQ(Parsed("tallix:t0-beid").card, "t0-beid");
    EXPECT_EQ(Parsed("tallix:none").card, "");
    EXPECT_EQ(Parsed("tallix,slot=3").card, "t1-jcop");
    // As pcscd hands over a quoted reader.conf value.
    EXPECT_EQ(Parsed("\"tallix:t0-beid,slot=2\"").slot, 2u);
}

TEST(DeviceName, EverySetting)
{
    // Each value differs from its default where the test above shows one, so a setting that was
    // dropped would be noticed. The log words are joined by "+" because the comma already
    // separates settings.
    ChannelSettings s = Parsed(
        "tallix:dual-esteid,slot=16,latency=250,firmware=4.2,serial=AB-12345,pin=987654,vendor=Quillon,ifd-type=PT40,"
        "log=info+comm");
    EXPECT_EQ(s.card, "dual-esteid");
    EXPECT_EQ(s.slot, 16u);
    EXPECT_EQ(s.latencyMicros, 250u);
    EXPECT_EQ(s.firmwareMajor, 4);
    EXPECT_EQ(s.firmwareMinor, 2);
    EXPECT_EQ(s.serialNumber, "AB-12345");
    EXPECT_EQ(s.cardPin, "987654");
    EXPECT_EQ(s.vendorName, "Quillon");
    EXPECT_EQ(s.ifdType, "PT40");
    ASSERT_TRUE(s.logCategories.has_value());
    EXPECT_EQ(*s.logCategories, tallix_ifd::kLogInfo | tallix_ifd::kLogComm);
}

// The image is named as it stands: no expansion, no quoting, spaces and any byte but a control
// character kept; the last one given counts, as for every setting.
TEST(DeviceName, AnImageByItsAbsolutePath)
{
    EXPECT_EQ(Parsed("tallix").imagePath, "") << "no image: the linked-in driver (or TALLIX_DRIVER_IMAGE)";
    EXPECT_EQ(Parsed("tallix:t1-jcop,image=/opt/tallix/x64/tallix.sys").imagePath, "/opt/tallix/x64/tallix.sys");
    EXPECT_EQ(Parsed("\"tallix:none,image=/srv/my drivers/$HOME/*.sys,slot=2\"").imagePath, "/srv/my drivers/$HOME/*.sys");
    EXPECT_EQ(Parsed("tallix,image=/a/t\xC3\xBC.sys").imagePath, "/a/t\xC3\xBC.sys");
    EXPECT_EQ(Parsed("tallix,image=/a.sys,image=/b.sys").imagePath, "/b.sys");
    std::string error;
    EXPECT_TRUE(ParseDeviceName("tallix,image=/" + std::string(4094, 'a'), error).has_value()) << error;
    EXPECT_FALSE(ParseDeviceName("tallix,image=/" + std::string(4095, 'a'), error).has_value());
    EXPECT_NE(error.find("longer than 4095 bytes"), std::string::npos) << error;
}

TEST(DeviceName, InstantLineDropsTheLatencyUnlessGiven)
{
    ChannelSettings instant = Parsed("tallix:t1-jcop,line=instant");
    EXPECT_TRUE(instant.instantLine);
    // The default of 1000 falls to 0 with an instant line.
    EXPECT_EQ(instant.latencyMicros, 0u);
    // A latency that was given stays, even though it comes before the line setting: the parser has
    // to tell a given value from the default.
    ChannelSettings slow = Parsed("tallix:t1-jcop,latency=20,line=instant");
    EXPECT_EQ(slow.latencyMicros, 20u);
    // When a setting is repeated, the last one counts.
    EXPECT_FALSE(Parsed("tallix,line=instant,line=modelled").instantLine);
}

TEST(DeviceName, RefusalsSayWhy)
{
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"", "starts with 'tallix'"},
        {"/dev/null:0x8C7B", "starts with 'tallix'"},
        {"tallixx", "starts with 'tallix'"},
        {"\"tallix", "starts with 'tallix'"},
        {"tallix:no-such-card", "unknown card 'no-such-card'"},
        {"tallix:t1-jcop,slot=0", "1 to 16"},
        {"tallix:t1-jcop,slot=17", "1 to 16"},
        {"tallix:t1-jcop,slot=1x", "1 to 16"},
        {"tallix:t1-jcop,slot=-1", "1 to 16"},
        {"tallix:t1-jcop,slot=99999999999999999999", "1 to 16"},
        {"tallix:t1-jcop,line=fast", "'modelled' or 'instant'"},
        {"tallix:t1-jcop,raw=yes", "'on' or 'off'"},
        {"tallix:t1-jcop,raw=", "'on' or 'off'"},
        {"tallix:t1-jcop,latency=1000001", "0 to 1000000"},
        {"tallix:t1-jcop,firmware=3", "MAJOR.MINOR"},
        {"tallix:t1-jcop,firmware=3.256", "MAJOR.MINOR"},
        {"tallix:t1-jcop,serial=1234567", "8 printable"},
        {"tallix:t1-jcop,serial=1234\t678", "8 printable"},
        {"tallix:t1-jcop,pin=123", "4 to 12 digits"},
        {"tallix:t1-jcop,pin=12a4", "4 to 12 digits"},
        {"tallix:t1-jcop,pin=1234567890123", "4 to 12 digits"},
        {"tallix:t1-jcop,vendor=", "1 to 32"},
        {"tallix:t1-jcop,vendor=123456789012345678901234567890123", "1 to 32"},
        {"tallix:t1-jcop,log=loud", "log categories"},
        {"tallix:t1-jcop,colour=red", "unknown setting 'colour'"},
        {"tallix:t1-jcop,image=", "absolute path"},
        {"tallix:t1-jcop,image=build/sys/x64/tallix.sys", "absolute path"},
        {"tallix:t1-jcop,image=~/tallix.sys", "absolute path"},
        {"tallix:t1-jcop,image=$HOME/tallix.sys", "absolute path"},
        {"tallix:t1-jcop,image=/tmp/tal\nlix.sys", "control character"},
        {"tallix:t1-jcop,image=/tmp/tal\x7Flix.sys", "control character"},
        {"tallix:t1-jcop,slot", "no KEY=VALUE"},
        {"tallix:t1-jcop,=3", "no KEY=VALUE"},
        {"tallix:t1-jcop,,slot=2", "no KEY=VALUE"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseDeviceName(c.name, error).has_value()) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << " said: " << error;
    }
}

TEST(LogCategories, WordsAndNumbers)
{
    using namespace tallix_ifd;
    EXPECT_EQ(ParseLogCategories("critical"), std::optional<unsigned>(kLogCritical));
    EXPECT_EQ(ParseLogCategories("info+periodic"), std::optional<unsigned>(kLogInfo | kLogPeriodic));
    // Four categories, one bit each: 15 is all of them, and 16 below is the first number beyond
    // the mask.
    EXPECT_EQ(ParseLogCategories("all"), std::optional<unsigned>(15u));
    EXPECT_EQ(ParseLogCategories("none"), std::optional<unsigned>(0u));
    EXPECT_EQ(ParseLogCategories("6"), std::optional<unsigned>(6u));
    EXPECT_FALSE(ParseLogCategories("16").has_value());
    // A comma does not join words here, and the known word "info" does not rescue the rest.
    EXPECT_FALSE(ParseLogCategories("info,verbose").has_value());
}

// A frame's line in full, whatever the length of the name it goes under.
TEST(LogCategories, FramesInHexUnderTheirDirection)
{
    using namespace tallix_ifd;
    // The mask is shared by the whole process, so it is put back at the end for the tests that
    // follow.
    const unsigned before = LogCategories();
    std::vector<uint8_t> bytes(100);
    // The bytes count from 0 to 99, so the line must end in 62 63, hex for 98 and 99; a line cut
    // short would lose them.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    SetLogCategories(kLogComm);
    testing::internal::CaptureStderr();
    TALLIX_IFD_FRAME(0x10000, "IOCTL_VENDOR_WRITE_DATA_9B", std::span<const uint8_t>(bytes));
    SetLogCategories(kLogInfo);
    TALLIX_IFD_FRAME(0x10000, "->", std::span<const uint8_t>(bytes));  // comm is off: nothing
    const std::string written = testing::internal::GetCapturedStderr();
    SetLogCategories(before);
    // The lun is printed in hex without a prefix, 0x10000 as 10000, while the byte count is
    // decimal.
    EXPECT_NE(written.find("() lun 10000 IOCTL_VENDOR_WRITE_DATA_9B 100 bytes: 00 01 02 03"), std::string::npos)
        << written;
    EXPECT_NE(written.find(" 62 63\n"), std::string::npos) << written;
    // The second frame is the only one named "->", so its absence shows that the mask was obeyed.
    EXPECT_EQ(written.find("->"), std::string::npos) << written;
}

}  // namespace
