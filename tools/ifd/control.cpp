// The control socket. It lets a test pull the card out of a reader that pcscd holds, so it is a
// way into a root daemon: the socket sits in a directory only its owner may enter, and every peer
// is checked by its credentials (SO_PEERCRED) before a byte of its command is read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ifd.h"

namespace tallix_ifd {

namespace {

constexpr int kClientTimeoutMs = 5000;  // a client that stalls mid-line does not hold the server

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

// Reads up to the first newline; false on a closed, slow or overlong line.
bool ReadLine(int fd, std::string& line)
{
    line.clear();
    char c = 0;
    while (line.size() <= kMaxControlLine) {
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, kClientTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line += c;
    }
    return false;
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

std::unique_ptr<ControlServer> ControlServer::Start(const std::string& path, ControlCommand command, std::string& error)
{
    sockaddr_un address;
    if (!SocketAddress(path, address, error) || !PrivateDirectory(path, error)) return nullptr;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = Errno("socket");
        return nullptr;
    }
    // A socket left by an earlier run is in our private directory, so it is ours to replace.
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(listener, 4) != 0) {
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
    return std::unique_ptr<ControlServer>(new ControlServer(path, listener, wake[0], wake[1], std::move(command)));
}

ControlServer::ControlServer(std::string path, int listener, int wakeRead, int wakeWrite, ControlCommand command)
    : path_(std::move(path)), listener_(listener), wakeRead_(wakeRead), wakeWrite_(wakeWrite), command_(std::move(command))
{
    thread_ = std::thread([this] { Serve(); });
}

ControlServer::~ControlServer()
{
    char stop = 0;
    while (write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(listener_);
    close(wakeRead_);
    close(wakeWrite_);
    unlink(path_.c_str());
}

void ControlServer::Serve()
{
    for (;;) {
        pollfd ready[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        if ((ready[0].revents & POLLIN) == 0) continue;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        Answer(connection);
        close(connection);
    }
}

std::string ControlServer::Run(const std::vector<std::string>& words)
{
    try {
        return command_(words);
    } catch (const std::exception& failure) {
        return std::string("error ") + failure.what();
    }
}

void ControlServer::Answer(int connection)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        WriteAll(connection, "error not allowed\n");
        TALLIX_IFD_LOG(kLogInfo, Priority::Error, "control: refused a peer of user " + std::to_string(peer.uid));
        return;
    }
    std::string line;
    while (ReadLine(connection, line)) {
        auto words = ControlWords(line);
        std::string answer;
        if (!words)
            answer = "error a command is printable ASCII";
        else if (words->empty())
            continue;
        else
            answer = Run(*words);
        if (!WriteAll(connection, answer + "\n")) return;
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
