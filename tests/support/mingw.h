// MinGW-w64, the platform's toolchain, as tests use it at run time: to compile against the
// platform's own headers and to build small driver images. ./tallix test installs it; where it
// cannot be had the tests that need it skip and say so.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tallix_test {

// The x64 cross compiler's name when it is on PATH, else empty.
inline std::string MinGWCompiler(const char* name = "x86_64-w64-mingw32-g++")
{
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0 ? std::string(name) : std::string();
}

// Where the platform's DDK headers of MinGW-w64 for x64 live, or empty when they are missing.
inline std::string MinGWDdkIncludeDir()
{
    const std::filesystem::path ddk = "/usr/x86_64-w64-mingw32/include/ddk";
    return std::filesystem::exists(ddk / "wdm.h") ? ddk.string() : std::string();
}

// A scratch directory removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/tallix-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }

private:
    std::filesystem::path path_;
};

// Runs a shell command; its exit status, with its output and errors together in *output.
inline int RunCommand(const std::string& command, std::string* output)
{
    output->clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> chunk;
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output->append(chunk.data(), got);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tallix_test
