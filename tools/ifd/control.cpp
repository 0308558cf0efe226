// The control socket. It lets a test pull the card out of a reader that pcscd holds, so it is a
// way into a root daemon: the socket sits in a directory only its owner may enter, and every peer
// is checked by its credentials (SO_PEERCRED) before a byte of its command is read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ifd.h"

namespace tallix_ifd {

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool SocketAddress(const std::string& path, sockaddr_un& address, std::string& error)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path '" + path + "' is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The directory of the socket: made 0700 if missing; an existing one must be ours and closed to
// everyone else, or another user could swap the socket under us.
bool PrivateDirectory(const std::string& path, std::string& error)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        error = "socket path '" + path + "' needs a directory of its own";
        return false;
    }
    std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Errno(("mkdir " + directory).c_str());
        return false;
    }
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) {
        error = Errno(("stat " + directory).c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        error = "directory " + directory + " must be ours and closed to others (mode 0700)";
        return false;
    }
    return true;
}

// Sends all of `text`; on the server's side the sockets do not block, so a peer that does not
// read cannot hold the server: its answer is dropped with the connection.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ControlSocketPath()
{
    const char* path = std::getenv(kControlSocketVariable);
    return path != nullptr && *path != '\0' ? path : kDefaultControlSocket;
}

std::optional<std::vector<std::string>> ControlWords(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else if (c > 0x20 && c < 0x7F) {
            word += c;
        } else {
            return std::nullopt;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::unique_ptr<ControlServer> ControlServer::Start(const std::string& path, ControlCommand command, std::string& error,
                                                    const ControlLimits& limits)
{
    sockaddr_un address;
    if (!SocketAddress(path, address, error) || !PrivateDirectory(path, error)) return nullptr;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        error = Errno("socket");
        return nullptr;
    }
    // A socket left by an earlier run is in our private directory, so it is ours to replace.
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(listener, 16) != 0) {
        error = Errno(("listen on " + path).c_str());
        close(listener);
        return nullptr;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        error = Errno("pipe");
        close(listener);
        unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<ControlServer>(
        new ControlServer(path, listener, wake[0], wake[1], std::move(command), limits));
}

ControlServer::ControlServer(std::string path, int listener, int wakeRead, int wakeWrite, ControlCommand command,
                             ControlLimits limits)
    : path_(std::move(path)),
      listener_(listener),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      command_(std::move(command)),
      limits_(limits)
{
    thread_ = std::thread([this] { Serve(); });
}

ControlServer::~ControlServer()
{
    // The server waits for nobody: its thread leaves at once and every connection is dropped.
    char stop = 0;
    while (write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(listener_);
    close(wakeRead_);
    close(wakeWrite_);
    unlink(path_.c_str());
}

namespace {

using Clock = std::chrono::steady_clock;

// A refusal is one line, and then the connection is closed.
void Refuse(int fd, const std::string& why)
{
    WriteAll(fd, "error " + why + "\n");
    close(fd);
}

}  // namespace

// One client: what it sent of its current line, and when that line must be whole.
struct ControlServer::Connection {
    int fd = -1;
    std::string received;
    Clock::time_point deadline;
};

void ControlServer::Serve()
{
    std::vector<Connection> connections;
    const auto bound = std::chrono::milliseconds(limits_.requestTimeoutMs);
    for (;;) {
        std::vector<pollfd> ready;
        ready.push_back({wakeRead_, POLLIN, 0});
        ready.push_back({listener_, POLLIN, 0});
        Clock::time_point first = Clock::time_point::max();
        for (const Connection& connection : connections) {
            ready.push_back({connection.fd, POLLIN, 0});
            first = std::min(first, connection.deadline);
        }
        int timeout = -1;
        if (first != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
        }
        if (poll(ready.data(), ready.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[0].revents != 0) break;

        // Every connection that sent something is served before the next is taken.
        std::vector<Connection> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            if (ready[i + 2].revents != 0 && !Receive(connection)) {
                if (connection.fd >= 0) close(connection.fd);
                continue;
            }
            if (Clock::now() >= connection.deadline) {
                Refuse(connection.fd, "no whole command line within " + std::to_string(limits_.requestTimeoutMs) + " ms");
                TALLIX_IFD_LOG(kLogInfo, Priority::Error, "control: dropped a client that sent no whole line in time");
                continue;
            }
            kept.push_back(std::move(connection));
        }
        connections = std::move(kept);

        if ((ready[1].revents & POLLIN) != 0) {
            for (;;) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                ucred peer{};
                socklen_t length = sizeof peer;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                    (peer.uid != 0 && peer.uid != geteuid())) {
                    Refuse(fd, "not allowed");
                    TALLIX_IFD_LOG(kLogInfo, Priority::Error, "control: refused a peer of user " + std::to_string(peer.uid));
                    continue;
                }
                if (connections.size() >= limits_.maxConnections) {
                    Refuse(fd, "busy: " + std::to_string(connections.size()) + " clients are connected");
                    continue;
                }
                connections.push_back({fd, {}, Clock::now() + bound});
            }
        }
    }
    for (const Connection& connection : connections) close(connection.fd);
}

bool ControlServer::Receive(Connection& connection)
{
    char buffer[kMaxControlLine + 1];
    ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    const bool ended = n == 0;
    connection.received.append(buffer, static_cast<size_t>(n));
    // An unfinished last line counts as a line once the client has finished sending.
    if (ended && !connection.received.empty()) connection.received += '\n';
    size_t newline;
    while ((newline = connection.received.find('\n')) != std::string::npos) {
        std::string line = connection.received.substr(0, newline);
        connection.received.erase(0, newline + 1);
        if (line.size() > kMaxControlLine) {
            Refuse(connection.fd, "a command is one line of at most " + std::to_string(kMaxControlLine) + " characters");
            connection.fd = -1;
            return false;
        }
        auto words = ControlWords(line);
        std::string answer;
        if (!words)
            answer = "error a command is printable ASCII";
        else if (words->empty())
            continue;
        else
            answer = Run(*words);
        if (!WriteAll(connection.fd, answer + "\n")) return false;
        connection.deadline = Clock::now() + std::chrono::milliseconds(limits_.requestTimeoutMs);
    }
    if (connection.received.size() > kMaxControlLine) {
        Refuse(connection.fd, "a command is one line of at most " + std::to_string(kMaxControlLine) + " characters");
        connection.fd = -1;
        return false;
    }
    return !ended;
}

std::string ControlServer::Run(const std::vector<std::string>& words)
{
    try {
        return command_(words);
    } catch (const std::exception& failure) {
        return std::string("error ") + failure.what();
    }
}

std::optional<std::vector<std::string>> ControlRequest(const std::string& path, const std::string& line,
                                                       std::string& error)
{
    sockaddr_un address;
    if (!SocketAddress(path, address, error)) return std::nullopt;
    if (line.size() > kMaxControlLine || line.find('\n') != std::string::npos) {
        error = "a command is one line of at most 512 characters";
        return std::nullopt;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno("socket");
        return std::nullopt;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = Errno(("connect to " + path).c_str());
        close(fd);
        return std::nullopt;
    }
    // A server that refuses the peer answers at once and closes, maybe before the command is
    // written; its answer is read all the same.
    const bool sent = WriteAll(fd, line + "\n");
    const int sendError = sent ? 0 : errno;
    shutdown(fd, SHUT_WR);
    // The answer is one line, or for "list" the "ok" line followed by one line per terminal
    // until the server's end of the stream.
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::optional<std::vector<std::string>> lines;
    lines.emplace();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines->push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines->empty()) {
        error = sent ? "the server closed without an answer" : std::string("send: ") + std::strerror(sendError);
        lines.reset();
    }
    close(fd);
    return lines;
}

}  // namespace tallix_ifd
