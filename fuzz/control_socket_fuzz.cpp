// The IFD handler's control socket against hostile clients: the server pcscd's handler runs for
// card insertion and removal from outside the process, with two channels open (slot 1 with a
// T=1 card, slot 2 empty) on the virtual clock.
//
// Input: connections, one after another, each
//   length byte n (from F0 on: a word, below 2048, follows), then n bytes the client sends (any bytes: lines, control characters, lines
//   beyond the limit, no newline at the end), after which it closes its sending side and reads
//   the answer to the end.
// Properties:
//   - the server answers every connection, within a bound, and keeps serving (a last "list" on
//     a connection of its own answers);
//   - each answer line is "ok...", "error ...", or, after a list's "ok", a slot line
//     "N card=NAME"; a connection gets no more answers than it sent lines, and one per line for
//     each printable, non-blank line up to the first that is too long;
//   - what the answers say happened is what happened: the slots' cards after the input are those
//     the accepted insert and remove commands left (as "list" tells them);
//   - the server's thread and the machine stay sound: the machine's checks run when the process
//     ends, after the channels are closed.
extern "C" {
#include <ifdhandler.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "ifd.h"
#include "ifd_machine.h"

namespace {

using tallix_fuzz::FuzzInput;

constexpr DWORD kSlot1Lun = 0x10000;
constexpr DWORD kSlot2Lun = 0x20000;
// Real time: the server answers a client that sent all and closed its side at once; the bound
// is generous for a machine busy with other work (a stall shows as a timeout of the fuzzer).
constexpr int kAnswerBoundMs = 20000;
constexpr unsigned kConnectionsPerInput = 6;

// The handler with its two channels on a machine of its own, for one input; the channels close
// and the machine checks that nothing is left when it goes. (Kept past the input it would meet
// the process's end, whose thread-local records go before any end-of-process hook could close
// it.)
class World {
public:
    World()
    {
        FUZZ_CHECK(machine_.DriverLoaded());
        tallix_ifd::SetLogCategories(tallix_fuzz::Verbose() ? tallix_ifd::kLogDefault : 0);
        std::string slot1 = "tallix:t1-jcop,line=instant,slot=1";
        std::string slot2 = "tallix:none,line=instant,slot=2";
        FUZZ_CHECK(IFDHCreateChannelByName(kSlot1Lun, slot1.data()) == IFD_SUCCESS);
        FUZZ_CHECK(IFDHCreateChannelByName(kSlot2Lun, slot2.data()) == IFD_SUCCESS);
    }
    ~World()
    {
        FUZZ_CHECK(IFDHCloseChannel(kSlot1Lun) == IFD_SUCCESS);
        FUZZ_CHECK(IFDHCloseChannel(kSlot2Lun) == IFD_SUCCESS);
    }
    std::string Socket() const { return machine_.ControlSocket(); }
    void Pause(long long milliseconds) { machine_.Pause(milliseconds); }

private:
    ifdtest::IfdMachine machine_;
};

// One client: connects, sends `bytes`, closes its side, and reads the whole answer.
std::string Converse(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server closed first (a line too long): its answer is read below
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, kAnswerBoundMs);
        FUZZ_CHECK(polled == 1);  // the server answers, and closes, within the bound
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);  // every answer line ends with its newline
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The commands the server should answer, as it reads them: up to the first line longer than
// its limit, every line of printable characters that is not blank (with the unterminated last
// line too).
struct Expected {
    std::vector<std::vector<std::string>> commands;  // words of each line to be answered
    size_t refusals = 0;                             // lines of unprintable characters
    bool cut = false;                                // a line too long ended the connection
};

Expected ExpectedOf(const std::vector<uint8_t>& bytes)
{
    Expected expected;
    std::string line;
    auto finish = [&](bool) {
        std::vector<std::string> words;
        std::string word;
        bool printable = true;
        for (char c : line) {
            if (c == ' ' || c == '\t' || c == '\r') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else if (c > 0x20 && c < 0x7F) {
                word += c;
            } else {
                printable = false;
            }
        }
        if (!word.empty()) words.push_back(word);
        if (!printable) {
            ++expected.refusals;
            expected.commands.push_back({});
        } else if (!words.empty()) {
            expected.commands.push_back(words);
        }
        line.clear();
    };
    for (uint8_t byte : bytes) {
        if (byte == '\n') {
            finish(true);
            continue;
        }
        line += static_cast<char>(byte);
        if (line.size() > tallix_ifd::kMaxControlLine) {
            expected.cut = true;
            return expected;
        }
    }
    if (!line.empty()) finish(false);
    return expected;
}

// The cards the model says each slot holds.
using Cards = std::map<unsigned, std::string>;

Cards Listed(const std::string& path)
{
    const std::string text = Converse(path, {'l', 'i', 's', 't', '\n'});
    const std::vector<std::string> lines = Lines(text);
    FUZZ_CHECK(!lines.empty() && lines[0] == "ok");
    Cards cards;
    for (size_t index = 1; index < lines.size(); ++index) {
        const std::string& entry = lines[index];
        const size_t space = entry.find(" card=");
        FUZZ_CHECK(space != std::string::npos);
        cards[static_cast<unsigned>(std::stoul(entry.substr(0, space)))] = entry.substr(space + 6);
    }
    return cards;
}

// Follows an accepted command in the model.
void Apply(Cards& cards, const std::vector<std::string>& words)
{
    if (words.size() < 2) return;
    // A slot is a decimal number (leading zeros allowed).
    unsigned slot = 0;
    for (char c : words[1]) {
        if (c < '0' || c > '9' || slot > 16) return;
        slot = slot * 10 + static_cast<unsigned>(c - '0');
    }
    if (slot != 1 && slot != 2) return;
    if (words[0] == "remove") cards[slot] = "none";
    if (words[0] == "insert") cards[slot] = words.size() == 3 ? words[2] : (slot == 1 ? "t1-jcop" : cards[slot]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World world;
    const std::string socket = world.Socket();
    Cards model = {{1, "t1-jcop"}, {2, "none"}};
    FuzzInput input(data, size);
    for (unsigned connection = 0; connection < kConnectionsPerInput && !input.Empty(); ++connection) {
        const uint8_t length = input.Byte();
        const std::vector<uint8_t> bytes = input.Bytes(length < 0xF0 ? length : input.Word() % 2048);
        const Expected expected = ExpectedOf(bytes);
        const std::vector<std::string> lines = Lines(Converse(socket, bytes));
        if (tallix_fuzz::Verbose()) {
            std::fprintf(stderr, "connection %u: %zu bytes, %zu commands expected%s, %zu answer lines\n", connection,
                         bytes.size(), expected.commands.size(), expected.cut ? " (cut)" : "", lines.size());
        }
        // Walk the answers against the commands.
        size_t line = 0;
        for (const std::vector<std::string>& words : expected.commands) {
            FUZZ_CHECK(line < lines.size());
            const std::string& answer = lines[line++];
            if (words.empty()) {
                FUZZ_CHECK(StartsWith(answer, "error"));
                continue;
            }
            FUZZ_CHECK(StartsWith(answer, "ok") || StartsWith(answer, "error "));
            if (answer == "ok" && words.size() == 1 && words[0] == "list") {
                while (line < lines.size() && lines[line].find(" card=") != std::string::npos &&
                       !StartsWith(lines[line], "ok") && !StartsWith(lines[line], "error"))
                    ++line;
            }
            if (StartsWith(answer, "ok")) Apply(model, words);
        }
        // A line too long ends the connection, possibly with a last answer.
        if (expected.cut) FUZZ_CHECK(lines.size() <= line + 1);
        else FUZZ_CHECK(line == lines.size());
    }
    // Time passes: the driver's polls notice what went in or out.
    world.Pause(600);
    const Cards cards = Listed(socket);
    FUZZ_CHECK(cards.size() == 2);
    FUZZ_CHECK(cards == model);
    return 0;
}
