// What the loopback benchmarks put on the wire, and the blocking socket
// steps the raw ping-pong and its server are made of.
//
// Every client reads the same two words, D100 and D101 of CPU 1: the
// driver's ASCII frame is 16 bytes out and 14 back, its binary frame 12 out
// and 8 back; libmodbus reads two holding registers (12 bytes out, 13 back).
#ifndef TALVEN_BENCH_WIRE_H
#define TALVEN_BENCH_WIRE_H

#include <cstddef>
#include <cstdint>

namespace talven::bench {

struct FramePair {
    const uint8_t *request;
    std::size_t requestSize;
    std::size_t answerSize;
};

// The driver's frames for a word read of D100, count 2, CPU 1.
const FramePair &asciiWordRead();
const FramePair &binaryWordRead();

// Fixed answers of the raw server, as long as the controller's.
const uint8_t *rawAsciiAnswer();   // asciiWordRead().answerSize bytes
const uint8_t *rawBinaryAnswer();  // binaryWordRead().answerSize bytes

constexpr uint16_t READ_ADDRESS = 100;
constexpr uint16_t READ_VALUES[2] = {0x1234, 0xABCD};

// Blocking, with TCP_NODELAY; -1 on failure.
int connectLoopback(uint16_t port);
// Listens on 127.0.0.1 with a port the system picks; -1 on failure.
int listenLoopback(uint16_t *port);
void setNoDelay(int socket);
bool sendAll(int socket, const uint8_t *bytes, std::size_t size);
bool receiveExactly(int socket, uint8_t *bytes, std::size_t size);

// The same steps for a terminal (a pseudo-terminal's either side), where
// the socket calls do not apply.
bool writeAll(int descriptor, const uint8_t *bytes, std::size_t size);
bool readExactly(int descriptor, uint8_t *bytes, std::size_t size);
// Opens a terminal device read-write, blocking, raw (no echo, no
// translation, one byte enough for a read); -1 on failure.
int openRawTerminal(const char *path);
// Makes a terminal raw as openRawTerminal does; false on failure.
bool makeRaw(int descriptor);

}  // namespace talven::bench

#endif
