// A channel's descriptor on its event thread's loop, read once per
// readiness.
//
// A read that empties the descriptor (it got less than it asked for) makes
// the next read wait for the descriptor to become readable again without
// trying first: one wait and one read per answer. The loop reports every
// arrival of new bytes (edge-triggered), so bytes that come after that read
// are never left waiting.
//
// An emptied descriptor is told from one whose peer has closed, with the
// end of file right behind the bytes: a socket is read with two receives in
// one call, the second of one byte, which finds nothing (the socket is
// empty), the end of file, or more bytes. The other descriptors are
// terminals (serial lines), which need no such second look: a terminal
// that hangs up discards the bytes it holds, fails every later read and
// wakes its readers, so a read that got bytes came before the hang-up, and
// the hang-up is new readiness.
#ifndef TALVEN_RUNTIME_READY_DESCRIPTOR_H
#define TALVEN_RUNTIME_READY_DESCRIPTOR_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>

#include "runtime/event_loop.h"

namespace talven::runtime {

// What a read found: the bytes it put in place, or why the descriptor
// cannot be read any more (end of file or an error).
struct ReadOutcome {
    asio::error_code error;
    std::size_t bytes = 0;
};

// Receives from a non-blocking socket into `area` (at least 2 bytes of
// room), told apart as ReadyDescriptor's reads need it: nothing there, the
// bytes with the socket emptied, the bytes with more (or the end of file)
// behind them, or a failure (the end of file before any byte included).
// The two receives' headers stay set up between calls; one thread at a
// time.
enum class Received { NOTHING, EMPTIED, MORE, FAILED };
class SocketReceiver {
public:
    SocketReceiver();
    SocketReceiver(const SocketReceiver &) = delete;
    SocketReceiver &operator=(const SocketReceiver &) = delete;
    Received receive(int descriptor, uint8_t *area, std::size_t room, ReadOutcome *outcome);

private:
    iovec parts_[2] = {};
    mmsghdr messages_[2] = {};
};

// A channel's descriptor on its event thread's loop, read once per
// readiness. The channel provides where the bytes go when the descriptor
// is readable, and what happens after.
class ReadyDescriptor final : public Watcher {
public:
    class Client {
    public:
        // On the event thread, when the descriptor is readable: where the
        // bytes go (no read is started without room).
        // Null when the client's bytes are read on another thread for now:
        // the read waits for the next readiness, the client answering for
        // what this one brought. 0 bytes when that thread left no room: the
        // read ends with nothing, and the client starts it again.
        virtual uint8_t *readArea(std::size_t *bytes) = 0;
        // On the event thread, after a read that found nothing (it waits for
        // the next readiness).
        virtual void readFoundNothing() = 0;
        // On the event thread, after the read; it may start the next.
        virtual void readDone(const ReadOutcome &outcome) = 0;

    protected:
        ~Client() = default;
    };

    ReadyDescriptor(EventLoop &loop, Client &client) : loop_(loop), client_(client) {}
    ~ReadyDescriptor();
    ReadyDescriptor(const ReadyDescriptor &) = delete;
    ReadyDescriptor &operator=(const ReadyDescriptor &) = delete;

    // Event thread: takes `descriptor` over and makes it non-blocking;
    // false (the descriptor left to the caller) when the loop cannot take
    // it.
    bool assign(int descriptor);
    bool isOpen() const { return descriptor_ >= 0; }
    int native() const { return descriptor_; }
    bool isSocket() const { return socket_; }
    // Event thread: ends the read under way (no readDone for it) and closes
    // the descriptor. Its watcher (this) may still be named by the batch of
    // events the loop works through: the owner keeps it until then.
    void close();
    // Event thread: a read is wanted. It reads at once when the descriptor
    // was not emptied since its last readiness, else at the next.
    void startRead();
    bool readWanted() const { return readWanted_; }
    // Any thread, with `descriptor` (this one's, kept open meanwhile):
    // whether the loop wakes for its input (a hang-up or an error wakes it
    // either way). For a reader on another thread, which waits for the
    // descriptor itself; a readiness that came meanwhile is reported when
    // the input is watched again.
    bool watchInput(int descriptor, bool watched) { return loop_.setWatched(descriptor, *this, watched); }

private:
    void ready(uint32_t events) override;
    // Reads while a read is wanted and the descriptor may hold bytes.
    void readWhileReady();
    void readOnce();
    Received readOther(uint8_t *area, std::size_t room, ReadOutcome *outcome);

    EventLoop &loop_;
    Client &client_;
    int descriptor_ = -1;
    bool socket_ = false;
    bool readWanted_ = false;
    // A readiness came since the last read that found the descriptor empty
    // (or nothing read it since it was assigned).
    bool mayHoldBytes_ = false;
    bool reading_ = false;  // readWhileReady is on the stack
    SocketReceiver receiver_;
};

}  // namespace talven::runtime

#endif
