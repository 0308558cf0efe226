// One seed, one run: the guided session and every session script of the suite print the same
// transcript each time they run with one seed, and other seeds reach other interleavings (a poll
// before or after a step at the same instant), each of them as repeatable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session.h"
#include "session_script.h"

namespace {

// What `run` printed into `out`, and its exit status at the end.
template <typename Run>
std::string Transcript(Run run)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    if (out == nullptr) return "open_memstream failed";
    const int status = run(out);
    std::fclose(out);
    std::string transcript(text, length);
    std::free(text);
    return transcript + "exit status " + std::to_string(status) + "\n";
}

std::string GuidedSession(uint64_t seed)
{
    return Transcript([seed](std::FILE* out) {
        tallixctl::GuidedSessionOptions options;
        options.stack.seed = seed;
        return tallixctl::RunGuidedSession(options, out);
    });
}

std::string Script(const tallixctl::SessionScript& script, uint64_t seed)
{
    return Transcript([&](std::FILE* out) {
        tallixctl::SessionRunOptions options;
        options.seed = seed;
        options.out = out;
        return tallixctl::RunSessionScript(script, options);
    });
}

struct Suite {
    std::vector<std::string> names;
    std::vector<tallixctl::SessionScript> scripts;
};

Suite ReadSuite()
{
    Suite suite;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TALLIX_SOURCE_DIR) + "/tests/scripts")) {
        if (entry.path().extension() != ".tallix") continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        std::optional<tallixctl::SessionScript> script = tallixctl::ParseSessionScript(text.str(), &error);
        EXPECT_TRUE(script.has_value()) << entry.path() << ": " << error;
        if (!script) continue;
        suite.names.push_back(entry.path().filename().string());
        suite.scripts.push_back(std::move(*script));
    }
    return suite;
}

constexpr uint64_t kOtherSeeds[] = {1, 2, 3, 5, 8, 13};

TEST(SeededRuns, TheGuidedSessionRepeatsForEachSeedAndSomeSeedRunsItOtherwise)
{
    const std::string fixed = GuidedSession(0);
    EXPECT_NE(fixed.find("exit status 0"), std::string::npos) << fixed;
    for (int run = 0; run < 3; ++run) ASSERT_EQ(GuidedSession(0), fixed) << "run " << run;
    std::set<std::string> others;
    for (uint64_t seed : kOtherSeeds) {
        const std::string transcript = GuidedSession(seed);
        EXPECT_EQ(GuidedSession(seed), transcript) << "seed " << seed;
        EXPECT_NE(transcript.find("exit status 0"), std::string::npos) << "seed " << seed << "\n" << transcript;
        others.insert(transcript);
    }
    others.erase(fixed);
    EXPECT_FALSE(others.empty()) << "no seed changed the order of anything";
}

TEST(SeededRuns, EveryScriptRepeatsForEachSeedAndPassesUnderEveryOne)
{
    const Suite suite = ReadSuite();
    ASSERT_FALSE(suite.scripts.empty());
    size_t varied = 0;
    for (size_t i = 0; i < suite.scripts.size(); ++i) {
        SCOPED_TRACE(suite.names[i]);
        const std::string fixed = Script(suite.scripts[i], 0);
        EXPECT_NE(fixed.find("exit status 0"), std::string::npos) << fixed;
        EXPECT_EQ(Script(suite.scripts[i], 0), fixed);
        std::set<std::string> transcripts{fixed};
        for (uint64_t seed : kOtherSeeds) {
            const std::string transcript = Script(suite.scripts[i], seed);
            EXPECT_EQ(Script(suite.scripts[i], seed), transcript) << "seed " << seed;
            EXPECT_NE(transcript.find("exit status 0"), std::string::npos) << "seed " << seed << "\n" << transcript;
            transcripts.insert(transcript);
        }
        if (transcripts.size() > 1) ++varied;
    }
    // The scripts whose steps meet a poll or a device completion at one instant run otherwise.
    EXPECT_GE(varied, suite.scripts.size() / 2);
}

}  // namespace
