// The control socket: commands and answers, the private directory it insists on, refusals of
// malformed lines, and peers of another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <cstring>
#include <filesystem>

#include "ifd.h"
#if __has_include(<CLI/CLI.hpp>)
#include "tallixctl_pcsc.h"
#endif

namespace {

using tallix_ifd::ControlRequest;
using tallix_ifd::ControlServer;

// Each test gets its own temporary directory, and Start and Ask meet at path_ inside it. The
// handler given to the server captures the fixture and writes to seen_, so the server must not
// outlive the fixture: tests hold it as a local, which is gone before TearDown deletes the
// directory.
class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this has to be a writable array, and base_ is
        // taken from it after the call.
        char pattern[] = "/tmp/tallix-control-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The "control" directory is not made here. Start makes it, which lets one test check the
        // mode the server chose and another put a directory of the wrong mode there first.
        path_ = base_ + "/control/socket";
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    std::unique_ptr<ControlServer> Start()
    {
        std::string error;
        auto server = ControlServer::Start(path_, [this](const std::vector<std::string>& words) {
            // Recorded before the answer is built, so a test that holds an answer can already find
            // its command in seen_.
            seen_.push_back(words);
            std::string answer = "ok";
            for (const std::string& word : words) answer += " " + word;
            // Two more rows make a three-line answer: "ok list", "1 card=t1-jcop", "2 card=none".
            if (words[0] == "list") answer += "\n1 card=t1-jcop\n2 card=none";
            return answer;
        }, error);
        EXPECT_NE(server, nullptr) << error;
        return server;
    }

    std::vector<std::string> Ask(const std::string& line)
    {
        std::string error;
        auto answer = ControlRequest(path_, line, error);
        EXPECT_TRUE(answer.has_value()) << error;
        // A failed request marks the test as failed but yields no lines, so the caller's
        // comparisons still run.
        return answer.value_or(std::vector<std::string>{});
    }

    std::string base_;
    std::string path_;
    std::vector<std::vector<std::string>> seen_;
};

TEST_F(ControlSocket, CommandsAndAnswers)
{
    auto server = Start();
    ASSERT_NE(server, nullptr);
    struct stat info {};
    ASSERT_EQ(stat((base_ + "/control").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Two blanks between the words make no empty word: the handler gets "remove" and "1", and its
    // echo joins them with one blank.
    EXPECT_EQ(Ask("remove  1"), (std::vector<std::string>{"ok remove 1"}));
    EXPECT_EQ(Ask("list"), (std::vector<std::string>{"ok list", "1 card=t1-jcop", "2 card=none"}));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0], (std::vector<std::string>{"remove", "1"}));
    // Control characters never reach the command; a blank line gets no answer at all.
    EXPECT_EQ(Ask("insert 1 \x01"), (std::vector<std::string>{"error a command is printable ASCII"}));
    EXPECT_EQ(seen_.size(), 2u);
    std::string error;
    // None of these three lines may reach the handler: one of blanks only, one holding a newline
    // that could pass for two commands, and one of 600 characters. The unchanged count of 2 below
    // shows it.
    EXPECT_FALSE(ControlRequest(path_, "   ", error).has_value());
    EXPECT_FALSE(ControlRequest(path_, "list\nremove 1", error).has_value());
    EXPECT_FALSE(ControlRequest(path_, std::string(600, 'x'), error).has_value());
    EXPECT_EQ(seen_.size(), 2u);
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(path_));  // the server takes its socket away
    EXPECT_FALSE(ControlRequest(path_, "list", error).has_value());
    EXPECT_NE(error.find("connect"), std::string::npos) << error;
}

// The exit status and the captured output of one client run.
struct Printed {
    int status;
    std::string out, err;
};

Printed RunClient(const std::vector<std::string>& arguments)
{
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    FILE* err = open_memstream(&errText, &errSize);
    int status = tallix_ifd::RunControlClient(arguments, out, err);
    // open_memstream settles the pointers only on a flush or close, so both streams are closed
    // before the texts are copied. The buffers then belong to the caller and are freed once
    // Printed holds its copies.
    std::fclose(out);
    std::fclose(err);
    Printed printed{status, outText, errText};
    std::free(outText);
    std::free(errText);
    return printed;
}

TEST_F(ControlSocket, TheCommandLineClient)
{
    auto server = Start();
    Printed listed = RunClient({"--socket", path_, "list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "list\n1 card=t1-jcop\n2 card=none\n");
    Printed removed = RunClient({"--socket", path_, "remove", "2"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(seen_.back(), (std::vector<std::string>{"remove", "2"}));
    EXPECT_EQ(RunClient({"--socket", path_, "pin", "1", "\x02"}).status, 1);  // answered "error ..."
    EXPECT_EQ(RunClient({"--socket", path_}).status, 2);
    EXPECT_EQ(RunClient({"--socket"}).status, 2);
    Printed help = RunClient({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("remove SLOT"), std::string::npos);
    EXPECT_NE(RunClient({"--list-cards"}).out.find("t1-jcop\n"), std::string::npos);
    server.reset();
    Printed gone = RunClient({"--socket", path_, "list"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("is pcscd running"), std::string::npos) << gone.err;
}

#if __has_include(<CLI/CLI.hpp>)
// The same client as tallixctl's subcommand.
TEST_F(ControlSocket, TallixctlSubcommand)
{
    auto server = Start();
    CLI::App app{"tallixctl"};
    tallix_ifd::PcscCommand pcsc;
    tallix_ifd::AddPcscCommand(app, pcsc);
    std::vector<std::string> argv = {"tallixctl", "pcsc", "--socket", path_, "insert", "4", "t0-beid"};
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
    ASSERT_TRUE(*pcsc.command);
    EXPECT_EQ(tallix_ifd::RunPcscCommand(pcsc), 0);
    EXPECT_EQ(seen_.back(), (std::vector<std::string>{"insert", "4", "t0-beid"}));
    // The longest command, a refusal fault with its three bytes.
    CLI::App longest{"tallixctl"};
    tallix_ifd::PcscCommand fault;
    tallix_ifd::AddPcscCommand(longest, fault);
    std::vector<std::string> words = {"tallixctl", "pcsc", "--socket", path_, "fault", "1", "refuse", "0x1F", "0x83", "0xA5"};
    std::vector<char*> faultPointers;
    for (std::string& word : words) faultPointers.push_back(word.data());
    longest.parse(static_cast<int>(faultPointers.size()), faultPointers.data());
    EXPECT_EQ(tallix_ifd::RunPcscCommand(fault), 0);
    EXPECT_EQ(seen_.back(), (std::vector<std::string>{"fault", "1", "refuse", "0x1F", "0x83", "0xA5"}));
}
#endif

// A raw client of the socket, as a test or a stray program is.
int Connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{20, 0};  // a server that never answers fails the test rather than hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the server sends until it closes (or, after a 20 s silence, what came).
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

TEST_F(ControlSocket, AnOverlongLineIsRefusedWithALine)
{
    auto server = Start();
    int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    std::string flood(4096, 'a');
    flood += "\n";
    ASSERT_EQ(send(fd, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
    EXPECT_EQ(ReadToEnd(fd), "error a command is one line of at most 512 characters\n");
    close(fd);
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(Ask("list").size(), 3u);  // and the server still serves
}

// The bound is on the whole command line: a client that keeps sending a byte now and then,
// each well inside the bound, is still cut off once the line is overdue, with a line that says
// so, and every other client is served meanwhile.
TEST_F(ControlSocket, ATricklingClientIsCutOffWhileOthersAreServed)
{
    std::string error;
    auto server = ControlServer::Start(
        path_, [](const std::vector<std::string>&) { return std::string("ok"); }, error, {.requestTimeoutMs = 300});
    ASSERT_NE(server, nullptr) << error;
    int trickler = Connect(path_);
    ASSERT_GE(trickler, 0);
    std::string answer;
    bool cut = false;
    // Up to 40 bytes 50 ms apart: 2 s of trickle against a bound of 300 ms for the line.
    for (int i = 0; i < 40 && !cut; ++i) {
        if (send(trickler, "l", 1, MSG_NOSIGNAL) != 1) cut = true;
        EXPECT_EQ(Ask("list"), (std::vector<std::string>{"ok"}));
        pollfd ready{trickler, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0) cut = true;
    }
    ASSERT_TRUE(cut) << "the trickling client is still connected after 2 s";
    answer = ReadToEnd(trickler);
    EXPECT_EQ(answer, "error no whole command line within 300 ms\n");
    close(trickler);
}

// Silent clients hold nobody: the next client is answered while they sit there, one beyond the
// most connections is refused with a line, and the server's end (pcscd's exit) waits for none.
TEST_F(ControlSocket, SilentClientsHoldNeitherOthersNorTheEnd)
{
    std::string error;
    auto server = ControlServer::Start(
        path_, [](const std::vector<std::string>& words) { return "ok " + words[0]; }, error,
        {.requestTimeoutMs = 3600 * 1000, .maxConnections = 6});
    ASSERT_NE(server, nullptr) << error;
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(Connect(path_));
    for (int fd : silent) ASSERT_GE(fd, 0);
    EXPECT_EQ(Ask("list"), (std::vector<std::string>{"ok list"}));
    silent.push_back(Connect(path_));  // the sixth: the most there may be
    int refused = Connect(path_);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(ReadToEnd(refused), "error busy: 6 clients are connected\n");
    close(refused);
    // The server ends with every silent client still connected and an hour of bound left.
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread stopping([&] {
        server.reset();
        ended.set_value();
    });
    EXPECT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the server's end waits for a client";
    stopping.join();
    for (int fd : silent) {
        EXPECT_EQ(ReadToEnd(fd), "");  // dropped, not answered
        close(fd);
    }
}

TEST_F(ControlSocket, TheDirectoryMustBeClosedToOthers)
{
    // Made before the server starts and readable by others: Start must refuse such a directory,
    // not tighten it.
    ASSERT_EQ(mkdir((base_ + "/control").c_str(), 0755), 0);
    std::string error;
    EXPECT_EQ(ControlServer::Start(path_, [](const std::vector<std::string>&) { return std::string("ok"); }, error),
              nullptr);
    EXPECT_NE(error.find("0700"), std::string::npos) << error;
    // A path without a directory part, then one too long for a socket address. The handler may be
    // empty because no server comes of either call.
    EXPECT_EQ(ControlServer::Start("socket-without-directory", {}, error), nullptr);
    EXPECT_EQ(ControlServer::Start(base_ + "/" + std::string(200, 'x') + "/s", {}, error), nullptr);
}

TEST_F(ControlSocket, APeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto server = Start();
    // Root opens the directory to the child for the connect; the server still refuses the user.
    ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
    ASSERT_EQ(chmod((base_ + "/control").c_str(), 0711), 0);
    // The modes are loosened only after Start, which insists on a closed directory. Now the file
    // system lets the child connect, so a refusal can only come from the server.
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit code
        // 3 tells a failed switch from a wrong answer, which is 1. Leaving by _exit keeps the
        // child from running the destructors of its copies of the server and the fixture.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::string error;
        auto answer = ControlRequest(path_, "remove 1", error);
        _exit(answer && answer->size() == 1 && answer->front() == "error not allowed" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The handler runs in this process, not in the child, so this seen_ would show a command let
    // through.
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
