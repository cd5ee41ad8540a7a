// A blocking client for the simulator's lines (a TCP socket or a pty
// slave), with every wait bounded by poll.
#ifndef TALVEN_TESTS_SIM_LINE_CLIENT_H
#define TALVEN_TESTS_SIM_LINE_CLIENT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace talven::sim::testing {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// "11 01 00 08" -> bytes.
inline Bytes hexBytes(const std::string &hex) {
    Bytes out;
    // A space moves on by one character and a digit pair by two, so digits must come in pairs. The
    // bound i + 1 < size drops a lone last digit instead of slicing past the end.
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        // std::stoi throws std::invalid_argument when the pair does not start as a hex number, so
        // a mistyped test frame stops the test.
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Owns one descriptor, with -1 for "no line". The factories return a client even when opening
// fails, so callers ask ok() before they use it. The declared move constructor removes copying,
// which leaves exactly one owner to close the descriptor.
class LineClient {
public:
    static constexpr std::chrono::milliseconds kPatience{5000};

    static LineClient tcp(uint16_t port) {
        LineClient c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() leaves -1 here; connect then fails too and reset() has nothing to
        // close, so both failures end as !ok().
        if (::connect(c.fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) c.reset();
        int one = 1;
        // Sends small writes at once instead of letting Nagle's algorithm hold them back until
        // earlier data is acknowledged.
        if (c.fd_ >= 0) ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return c;
    }

    static LineClient tcp6(uint16_t port) {
        LineClient c(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (::connect(c.fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) c.reset();
        return c;
    }

    static LineClient serial(const std::string &path) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        LineClient c(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios settings;
        // Raw mode turns off echo, line editing and CR/LF translation, any of which would alter or
        // hold back the bytes of a binary frame.
        if (c.fd_ >= 0 && ::tcgetattr(c.fd_, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(c.fd_, TCSANOW, &settings);
        }
        return c;
    }

    // The source gives up its descriptor, so its destructor closes nothing. Tests close a line
    // early by moving it into a local of a short block.
    LineClient(LineClient &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~LineClient() { reset(); }

    bool ok() const { return fd_ >= 0; }

    bool send(const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // write may take only part of the data, so each turn goes on from the first unsent
            // byte.
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send(const std::string &text) { return send(bytesOf(text)); }

    // Half-closes a TCP line: the peer reads end of file, answers may still come.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // One read of whatever has arrived, waiting up to the patience for the
    // first byte; empty on end of file, error or time-out.
    Bytes readSome(std::chrono::milliseconds patience = kPatience) {
        pollfd p{fd_, POLLIN, 0};
        // Zero is a time-out and a negative result an error. A hang-up also wakes poll, and the
        // read below then reports it.
        if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return {};
        uint8_t buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return {};
        return Bytes(buffer, buffer + n);
    }

    // Reads until `size` bytes are in (fewer on end of file or time-out).
    Bytes read(size_t size, std::chrono::milliseconds patience = kPatience) {
        Bytes out;
        // One deadline covers the whole call, so a peer that trickles bytes cannot stretch the
        // wait.
        const auto deadline = Clock::now() + patience;
        while (out.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            // Never asks for more than is still missing: the client keeps no buffer between calls,
            // so surplus bytes would be lost to the next read.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // One ASCII answer, through its CR LF.
    std::string readLine(std::chrono::milliseconds patience = kPatience) {
        std::string out;
        while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
            // Single-byte reads leave the following answer in the kernel. The patience holds for
            // each byte, and a line cut short comes back without its CR LF.
            const Bytes b = read(1, patience);
            if (b.empty()) break;
            out.push_back(static_cast<char>(b[0]));
        }
        return out;
    }

    // One binary answer: the four-byte header and the bytes its byte 3 counts.
    Bytes readBinary(std::chrono::milliseconds patience = kPatience) {
        Bytes out = read(4, patience);
        if (out.size() == 4) {
            // For 91 00 00 02 two more bytes are read; for a count of 0 read() returns at once
            // without waiting.
            const Bytes rest = read(out[3], patience);
            out.insert(out.end(), rest.begin(), rest.end());
        }
        return out;
    }

    // True once the peer has closed the line (end of file or hang-up).
    bool closedByPeer(std::chrono::milliseconds patience = kPatience) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Waits at least 1 ms: with a patience of 1 ms the time left truncates to 0, and poll
            // would only glance at the line.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) return false;
            uint8_t buffer[256];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // Data still arriving is thrown away until the end shows. A read error counts as
            // closed as well, as a hung-up terminal or a reset connection may report one instead
            // of end of file.
            if (n <= 0) return true;
        }
        return false;
    }

private:
    explicit LineClient(int fd) : fd_(fd) {}
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace talven::sim::testing

#endif
