// The README's session-script examples, run as they are printed: every indented block of the
// README that reads as a script runs against the whole stack and must succeed, and where the
// README shows what it prints ("prints ..." and the block after it), the run prints that.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "session_script.h"

namespace {

struct Example {
    size_t line = 0;                   // where its block starts in the README, from 1
    std::string script;
    std::vector<std::string> printed;  // what the README says it prints; empty: not shown
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Indented blocks (four blanks), each with the line before it.
struct Block {
    size_t line = 0;
    std::string before;
    std::vector<std::string> lines;
};

std::vector<Block> IndentedBlocks(const std::vector<std::string>& readme)
{
    std::vector<Block> blocks;
    std::string lastText;
    for (size_t i = 0; i < readme.size(); ++i) {
        if (readme[i].rfind("    ", 0) != 0) {
            if (!readme[i].empty()) lastText = readme[i];
            continue;
        }
        Block block{i + 1, lastText, {}};
        for (; i < readme.size() && readme[i].rfind("    ", 0) == 0; ++i) block.lines.push_back(readme[i].substr(4));
        blocks.push_back(block);
        lastText.clear();
        if (i < readme.size() && !readme[i].empty()) lastText = readme[i];
    }
    return blocks;
}

std::vector<Example> ReadmeExamples()
{
    std::ifstream file(std::string(TALLIX_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<Block> blocks = IndentedBlocks(Lines(text.str()));
    std::vector<Example> examples;
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::string script;
        for (const std::string& line : blocks[i].lines) script += line + "\n";
        // Command lines, C++ and shell do not read as scripts; a block that does is one.
        if (!tallixctl::ParseSessionScript(script, nullptr)) continue;
        Example example{blocks[i].line, script, {}};
        if (i + 1 < blocks.size() && blocks[i + 1].before.rfind("prints", 0) == 0) example.printed = blocks[++i].lines;
        examples.push_back(example);
    }
    return examples;
}

std::string RunScript(const std::string& text, int& status)
{
    std::string error;
    std::optional<tallixctl::SessionScript> script = tallixctl::ParseSessionScript(text, &error);
    EXPECT_TRUE(script.has_value()) << error;
    if (!script) return {};
    std::FILE* out = std::tmpfile();
    tallixctl::SessionRunOptions options;
    options.out = out;
    status = tallixctl::RunSessionScript(*script, options);
    std::rewind(out);
    std::string printed;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, got);
    std::fclose(out);
    return printed;
}

// The machine orders the participants ready at one virtual instant by its seed, so every run
// prints the README's machine times exactly; a time is compared as a number, so that "..." may
// stand between two of them.
constexpr double kSchedulingSlackMs = 0.0;

// The text of a line with each machine time ("46.000 ms") as "#", and the times.
std::string WithoutTimes(const std::string& line, std::vector<double>& times)
{
    std::string text;
    size_t at = 0;
    while (at < line.size()) {
        const size_t ms = line.find(" ms", at);
        if (ms == std::string::npos) break;
        size_t begin = ms;
        while (begin > at && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '.')) --begin;
        // "46.000": digits, a point and three decimals.
        if (ms - begin >= 5 && line[ms - 4] == '.' && line.find('.', begin) == ms - 4) {
            times.push_back(std::stod(line.substr(begin, ms - begin)));
            text += line.substr(at, begin - at) + "#";
        } else {
            text += line.substr(at, ms - at);
        }
        text += " ms";
        at = ms + 3;
    }
    return text + line.substr(at);
}

// One line as the README prints it: "..." stands for text left out; the rest as it is printed,
// machine times within the slack.
bool LineMatches(const std::string& shown, const std::string& actual, std::string& why)
{
    std::vector<double> shownTimes, actualTimes;
    const std::string shownText = WithoutTimes(shown, shownTimes);
    const std::string actualText = WithoutTimes(actual, actualTimes);
    if (shownTimes.size() == actualTimes.size()) {
        for (size_t i = 0; i < shownTimes.size(); ++i) {
            if (std::fabs(shownTimes[i] - actualTimes[i]) > kSchedulingSlackMs) {
                why = "a machine time of " + std::to_string(actualTimes[i]) + " ms";
                return false;
            }
        }
    }
    // The pieces between the "..." in order, the first at the start and the last at the end.
    std::vector<std::string> pieces;
    for (size_t from = 0;;) {
        const size_t gap = shownText.find("...", from);
        pieces.push_back(shownText.substr(from, gap == std::string::npos ? std::string::npos : gap - from));
        if (gap == std::string::npos) break;
        from = gap + 3;
    }
    if (pieces.size() == 1) {
        why = "another text";
        return shownText == actualText;
    }
    if (actualText.rfind(pieces.front(), 0) != 0) {
        why = "it does not begin with \"" + pieces.front() + "\"";
        return false;
    }
    size_t at = pieces.front().size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        const size_t found = actualText.find(pieces[i], at);
        if (found == std::string::npos) {
            why = "no \"" + pieces[i] + "\"";
            return false;
        }
        at = found + pieces[i].size();
    }
    const std::string& last = pieces.back();
    if (actualText.size() < at + last.size() || actualText.compare(actualText.size() - last.size(), last.size(), last) != 0) {
        why = "it does not end with \"" + last + "\"";
        return false;
    }
    return true;
}

// Where the output differs from what the README shows, and how; empty when it does not. Line by
// line; a line "..." skips what the README leaves out.
std::string Difference(const std::vector<std::string>& shownLines, const std::string& printed)
{
    const std::vector<std::string> actual = Lines(printed);
    size_t next = 0;
    bool skipping = false;
    for (const std::string& shown : shownLines) {
        const size_t text = shown.find_first_not_of(' ');
        if (text != std::string::npos && shown.substr(text) == "...") {
            skipping = true;
            continue;
        }
        std::string why;
        size_t found = next;
        while (found < actual.size() && !LineMatches(shown, actual[found], why) && skipping) ++found;
        if (found >= actual.size()) return "not printed: " + shown;
        if (!LineMatches(shown, actual[found], why)) return "shown:   " + shown + "\nprinted: " + actual[found] + "\n" + why;
        next = found + 1;
        skipping = false;
    }
    return next == actual.size() ? "" : "printed more than the README shows";
}

TEST(ReadmeExamples, RunAsPrintedAndPrintWhatTheReadmeShows)
{
    const std::vector<Example> examples = ReadmeExamples();
    // The T=1 session with its output, and the wire device's start.
    ASSERT_GE(examples.size(), 2u) << "the README's script examples were not found";
    size_t withOutput = 0;
    for (const Example& example : examples) {
        SCOPED_TRACE("README line " + std::to_string(example.line));
        int status = -1;
        const std::string printed = RunScript(example.script, status);
        EXPECT_EQ(status, 0) << printed;
        if (!example.printed.empty()) {
            EXPECT_EQ(Difference(example.printed, printed), "") << "--- printed:\n" << printed;
        }
        if (!example.printed.empty()) ++withOutput;
    }
    EXPECT_GE(withOutput, 1u);
}

// The comparison itself: what it lets through and what it does not.
TEST(ReadmeExamples, ALineMatchesWithItsGapsAndTimesOnly)
{
    struct Case {
        const char* shown;
        const char* actual;
        bool matches;
    } cases[] = {
        {"  8.000 ms  open -> \\??\\USB#{50dd5230-...}", "  8.000 ms  open -> \\??\\USB#{50dd5230-ba8a-11d1}", true},
        {"  8.000 ms  open -> {50dd5230-...}", "  8.000 ms  open -> {60dd5230-ba8a}", false},
        {"  46.000 ms  power cold", "  46.000 ms  power cold", true},
        {"  46.000 ms  power cold", "  46.001 ms  power cold", false},
        {"  46.000 ms  power cold", "  97.000 ms  power cold", false},
        {"  46.000 ms  power cold", "  46.000 ms  power warm", false},
        {"  46.000 ms  power cold", "  46.0000 ms  power cold", false},
        {"10 steps, 6 expectations met, 550.000 ms", "10 steps, 6 expectations met, 550.000 ms of machine time", false},
        {"a ... b ... c", "a x b y b z c", true},
        {"a ... c", "a c c", true},
        {"a ... b", "a", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(LineMatches(c.shown, c.actual, why), c.matches) << c.shown << " / " << c.actual << ": " << why;
    }
}

}  // namespace
