// driver/tallix.inf: every section it names exists, every %string% it uses is defined, it
// installs the file that ./tallix sys builds as a kernel driver in the smart card reader class,
// for the hardware ID the terminal reports, and it leaves the optional registry values to the
// installation (commented examples only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_resources.h"
#include "sim/terminal.h"

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold. INF names ignore case, so the tests compare them through here.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Strips '\r' too, so a file with CRLF line ends parses like one with LF. Text of blanks alone
// returns early, since substr would throw on npos.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A line without its comment: a ';' outside double quotes starts one.
std::string WithoutComment(const std::string& line)
{
    // Each quote flips the state, so `"a;b" ; c` is cut at the second ';'. A doubled quote flips
    // it twice and changes nothing.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ';' && !quoted) return line.substr(0, i);
    }
    return line;
}

// Splits at every comma, even inside quotes. `a,,b` gives three fields with an empty middle one,
// while `a,` gives one and an empty list none.
std::vector<std::string> Fields(const std::string& list)
{
    std::vector<std::string> fields;
    std::stringstream stream(list);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(Trim(field));
    return fields;
}

struct Entry {
    std::string key;    // before '=', empty for a line without one
    std::string value;  // after '=', or the whole line
};

// The file in three views: parsed entries for lookups, whole-line comments for the examples they
// hold, and the raw lines for the %string% scan.
struct Inf {
    std::map<std::string, std::vector<Entry>> sections;  // by lower-case name
    std::vector<std::string> commentedLines;
    std::string text;
};

// An unreadable file yields no sections, which SetUp turns into a failure. Entries ahead of the
// first header go under the empty name.
Inf ReadInf(const std::string& path)
{
    Inf inf;
    std::ifstream file(path);
    std::string line, current;
    while (std::getline(file, line)) {
        inf.text += line + "\n";
        const std::string trimmed = Trim(line);
        // Taken from the line before its comment is cut; afterwards nothing of it would be left.
        if (!trimmed.empty() && trimmed[0] == ';') inf.commentedLines.push_back(trimmed);
        const std::string content = Trim(WithoutComment(line));
        if (content.empty()) continue;
        if (content.front() == '[' && content.back() == ']') {
            current = Lower(content.substr(1, content.size() - 2));
            // Creates the section even if no entry follows, so that an empty one still counts as
            // existing. A repeated header adds to the same section.
            inf.sections[current];
            continue;
        }
        // Only the first '=' separates; later ones stay in the value.
        const size_t equals = content.find('=');
        Entry entry;
        if (equals == std::string::npos) {
            entry.value = content;
        } else {
            entry.key = Trim(content.substr(0, equals));
            entry.value = Trim(content.substr(equals + 1));
        }
        inf.sections[current].push_back(entry);
    }
    return inf;
}

// The first matching key wins. A missing section, a missing key and an empty value all give "", so
// callers cannot tell them apart.
std::string Value(const Inf& inf, const std::string& section, const std::string& key)
{
    const auto found = inf.sections.find(Lower(section));
    if (found == inf.sections.end()) return "";
    for (const Entry& entry : found->second) {
        if (Lower(entry.key) == Lower(key)) return entry.value;
    }
    return "";
}

class InstallFile : public testing::Test {
protected:
    void SetUp() override
    {
        inf_ = ReadInf(std::string(TALLIX_SOURCE_DIR) + "/driver/tallix.inf");
        // A fatal failure here keeps the test body from running on an empty Inf.
        ASSERT_FALSE(inf_.sections.empty()) << "driver/tallix.inf is missing or empty";
    }
    Inf inf_;
};

// The sections the file refers to, each with where it is named.
std::map<std::string, std::string> NamedSections(const Inf& inf)
{
    // Needs a [Manufacturer] section, as at() throws without one. When several places name a
    // section, the last one recorded is reported.
    std::map<std::string, std::string> named;
    for (const Entry& manufacturer : inf.sections.at("manufacturer")) {
        const std::vector<std::string> fields = Fields(manufacturer.value);
        // `Tallix` alone names [tallix]; `Tallix,NTx86,NTamd64` names [tallix.ntx86] and
        // [tallix.ntamd64], but not the undecorated one.
        if (fields.size() == 1) named[Lower(fields[0])] = "[Manufacturer]";
        for (size_t i = 1; i < fields.size(); ++i) named[Lower(fields[0] + "." + fields[i])] = "[Manufacturer]";
    }
    // Copied first, because the loop below adds install sections to `named` and could otherwise
    // visit them as models.
    std::set<std::string> models;
    for (const auto& [name, from] : named) models.insert(name);
    for (const std::string& model : models) {
        const auto section = inf.sections.find(model);
        // Skipped only for the descent: the name stays in `named`, so the caller still reports it
        // missing.
        if (section == inf.sections.end()) continue;
        for (const Entry& device : section->second) {
            const std::string install = Lower(Fields(device.value).at(0));
            named[install] = "[" + model + "]";
            named[install + ".services"] = "[" + model + "] (a function driver's service section)";
        }
    }
    for (const auto& [name, entries] : inf.sections) {
        for (const Entry& entry : entries) {
            const std::string key = Lower(entry.key);
            if (key == "copyfiles" || key == "addreg" || key == "delreg" || key == "delfiles") {
                for (const std::string& listed : Fields(entry.value)) {
                    // An '@' marks a file named directly, not a section.
                    if (!listed.empty() && listed[0] != '@') named[Lower(listed)] = "[" + name + "] " + entry.key;
                }
            } else if (key == "addservice") {
                const std::vector<std::string> fields = Fields(entry.value);
                // The fields are service name, flags, service section and event log section; only
                // the last two name sections.
                for (size_t i = 2; i < fields.size() && i < 4; ++i) named[Lower(fields[i])] = "[" + name + "] AddService";
            } else if (name == "destinationdirs" && key != "defaultdestdir") {
                // Here the keys are the section names, apart from DefaultDestDir, which sets the
                // fallback.
                named[key] = "[DestinationDirs]";
            }
        }
    }
    return named;
}

TEST_F(InstallFile, EverySectionItNamesExists)
{
    for (const char* required : {"version", "manufacturer", "sourcedisksfiles", "destinationdirs", "strings"}) {
        EXPECT_TRUE(inf_.sections.count(required)) << "no [" << required << "]";
    }
    const std::map<std::string, std::string> named = NamedSections(inf_);
    EXPECT_TRUE(named.count("tallix.ntamd64") && named.count("tallix.ntx86")) << "models for x64 and x86";
    // A floor, so that a parse that finds few names cannot pass by checking little.
    EXPECT_GE(named.size(), 8u);
    for (const auto& [section, from] : named) {
        EXPECT_TRUE(inf_.sections.count(section)) << "[" << section << "], named in " << from << ", is missing";
    }
}

TEST_F(InstallFile, EveryStringItUsesIsDefined)
{
    std::set<std::string> used;
    std::string active;
    // Scans the raw lines, since a token may also stand in a key.
    for (std::stringstream lines(inf_.text); std::getline(lines, active);) {
        const std::string line = WithoutComment(active);
        for (size_t at = line.find('%'); at != std::string::npos;) {
            const size_t close = line.find('%', at + 1);
            if (close == std::string::npos) break;
            const std::string token = line.substr(at + 1, close - at - 1);
            // %% is a literal percent sign, %12% a directory id.
            if (!token.empty() && !std::all_of(token.begin(), token.end(), ::isdigit)) used.insert(Lower(token));
            // Resumes behind the closing sign, so `%a% x %b%` gives a and b, not the text between
            // them.
            at = line.find('%', close + 1);
        }
    }
    used.erase("systemroot");  // from "%%SystemRoot%%", the value that the registry expands
    EXPECT_GE(used.size(), 4u);
    // Values keep their quotes, so a string defined as `""` still counts as defined.
    for (const std::string& token : used) EXPECT_NE(Value(inf_, "Strings", token), "") << "%" << token << "%";
}

TEST_F(InstallFile, InstallsTheBuiltImageAsAKernelDriverOfTheSmartCardReaderClass)
{
    // The file ./tallix sys writes (build/sys/<arch>/tallix.sys), by its name.
    const std::string image = std::string(TALLIX_SYS_DIR) + "/x64/tallix.sys";
    // Only the name is used, here `tallix.sys`; the image itself is not opened.
    const std::string file = image.substr(image.find_last_of('/') + 1);
    EXPECT_EQ(Lower(Value(inf_, "Version", "Class")), "smartcardreader");
    EXPECT_EQ(Lower(Value(inf_, "Version", "ClassGuid")), "{50dd5230-ba8a-11d1-bf5d-0000f805f530}");
    // The disk number that the SourceDisksNames sections declare.
    EXPECT_EQ(Value(inf_, "SourceDisksFiles", file), "1");
    ASSERT_TRUE(inf_.sections.count("tallix.copyfiles"));
    EXPECT_EQ(Lower(inf_.sections.at("tallix.copyfiles").at(0).value), file);
    // Directory id 12 is the system's drivers directory.
    EXPECT_EQ(Lower(Value(inf_, "Tallix.Service", "ServiceBinary")), "%12%\\" + file);
    EXPECT_EQ(Value(inf_, "Tallix.Service", "ServiceType"), "1") << "SERVICE_KERNEL_DRIVER";
    const std::vector<std::string> service = Fields(Value(inf_, "Tallix.Install.Services", "AddService"));
    ASSERT_GE(service.size(), 3u);
    EXPECT_EQ(service[1], "0x00000002") << "the device's function driver";
    // The package's version is the image's version resource.
    const std::vector<std::string> driverVer = Fields(Value(inf_, "Version", "DriverVer"));
    ASSERT_EQ(driverVer.size(), 2u);
    char version[32];
    std::snprintf(version, sizeof(version), "%u.%u.%u.%u", driver_resources::kFileVersion[0],
                  driver_resources::kFileVersion[1], driver_resources::kFileVersion[2], driver_resources::kFileVersion[3]);
    EXPECT_EQ(driverVer[1], version);
    // Both source folders of the package exist: one image per architecture.
    EXPECT_TRUE(inf_.sections.count("sourcedisksnames.x86") && inf_.sections.count("sourcedisksnames.amd64"));
}

TEST_F(InstallFile, MatchesTheHardwareIdTheTerminalReports)
{
    const sim::TerminalSettings terminal;
    char hardwareId[32];
    // %04x pads with zeros, so an ID of 0x1a becomes `001a`. The result takes 21 characters and
    // its terminator.
    std::snprintf(hardwareId, sizeof(hardwareId), "usb\\vid_%04x&pid_%04x", terminal.vendorId, terminal.productId);
    for (const char* models : {"Tallix.NTx86", "Tallix.NTamd64"}) {
        ASSERT_TRUE(inf_.sections.count(Lower(models))) << models;
        const std::vector<Entry>& devices = inf_.sections.at(Lower(models));
        ASSERT_EQ(devices.size(), 1u) << models;
        // The install section, then the hardware ID; exactly two fields means no compatible IDs
        // follow.
        const std::vector<std::string> fields = Fields(devices[0].value);
        ASSERT_EQ(fields.size(), 2u) << models;
        EXPECT_EQ(Lower(fields[1]), hardwareId) << models;
    }
}

TEST_F(InstallFile, WritesTheOptionalValuesOnlyAsCommentedExamples)
{
    for (const auto& [name, entries] : inf_.sections) {
        for (const Entry& entry : entries) {
            // Lower-case, to match the lowered values, so an active entry is caught in any
            // spelling.
            for (const char* value : {"vendorname", "ifdtype", "singlename"}) {
                EXPECT_EQ(Lower(entry.value).find(value), std::string::npos) << "[" << name << "] sets " << value;
            }
        }
    }
    // The comma after the name asks for a registry line such as `;HKR,,IfdType,...`; a mention in
    // prose does not count. Case matters here.
    for (const char* value : {"VendorName", "IfdType", "SingleName"}) {
        EXPECT_TRUE(std::any_of(inf_.commentedLines.begin(), inf_.commentedLines.end(), [&](const std::string& line) {
            return line.find(std::string(value) + ",") != std::string::npos;
        })) << "no commented example that writes " << value;
    }
}

}  // namespace
