/*
 * Holds the fixed request and answer frames of the benchmarks and the blocking descriptor helpers
 * that carry them over loopback TCP or a raw terminal. A TCP descriptor comes from
 * connectLoopback, or from accepting on the socket of listenLoopback; a terminal descriptor comes
 * from openRawTerminal. The transfer loops then move an exact number of bytes, resuming after
 * partial transfers and EINTR. Failures come back as -1 or false, and the caller owns and closes
 * every descriptor it was given.
 */
#include "loopback/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace talven::bench {
namespace {

const uint8_t ASCII_READ[] = {'0', '1', 'W', 'R', 'D', 'D', '0', '0', '1', '0', '0', ',', '0', '2', '\r', '\n'};
// serveRaw takes bytes 2 and 3 as a big-endian count of what follows the first four: 0x0008 gives
// 4 + 8 = 12, the size of this array. A first byte of '0' would send it down the ASCII path
// instead.
const uint8_t BINARY_READ[] = {0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02};
const uint8_t ASCII_ANSWER[] = {'1', '1', 'O', 'K', '1', '2', '3', '4', 'A', 'B', 'C', 'D', '\r', '\n'};
const uint8_t BINARY_ANSWER[] = {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD};

// Sizes come from the arrays themselves, so editing a frame cannot leave a stale length behind.
const FramePair ASCII_PAIR{ASCII_READ, sizeof ASCII_READ, sizeof ASCII_ANSWER};
const FramePair BINARY_PAIR{BINARY_READ, sizeof BINARY_READ, sizeof BINARY_ANSWER};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

const FramePair &asciiWordRead() { return ASCII_PAIR; }
const FramePair &binaryWordRead() { return BINARY_PAIR; }
const uint8_t *rawAsciiAnswer() { return ASCII_ANSWER; }
const uint8_t *rawBinaryAnswer() { return BINARY_ANSWER; }

// Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
// acknowledged.
void setNoDelay(int socket) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectLoopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    setNoDelay(s);
    return s;
}

int listenLoopback(uint16_t *port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel choose; getsockname then overwrites address with the port really
    // bound. *port is set only on success.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(s, 128) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE. After false, part of
// the frame may already be sent.
bool sendAll(int socket, const uint8_t *bytes, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// End of stream before size bytes also gives false, with bytes possibly part filled.
bool receiveExactly(int socket, uint8_t *bytes, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::recv(socket, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Works on terminals too, where send would fail, but write has no MSG_NOSIGNAL: the process must
// ignore SIGPIPE itself.
bool writeAll(int descriptor, const uint8_t *bytes, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readExactly(int descriptor, uint8_t *bytes, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::read(descriptor, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool makeRaw(int descriptor) {
    termios settings{};
    if (::tcgetattr(descriptor, &settings) != 0) return false;
    ::cfmakeraw(&settings);
    // A read blocks until at least one byte arrives, with no timer, so an idle line does not
    // return 0 and end readExactly early.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return ::tcsetattr(descriptor, TCSANOW, &settings) == 0;
}

// O_NOCTTY keeps the terminal from becoming the process's controlling one.
int openRawTerminal(const char *path) {
    int descriptor = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (!makeRaw(descriptor)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace talven::bench
