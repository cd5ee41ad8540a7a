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

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "runtime/event_loop.h"
#include "runtime/system_call.h"

namespace talven::runtime {

// What a read found: the bytes it put in place, or why the descriptor
// cannot be read any more: an errno value, or END_OF_FILE.
struct ReadOutcome {
    static constexpr int END_OF_FILE = -1;
    int error = 0;
    std::size_t bytes = 0;
};

// Receives from a non-blocking socket into `area` (at least 2 bytes of
// room), told apart as ReadyDescriptor's reads need it: nothing there, the
// bytes with the socket emptied, the bytes with more (or the end of file)
// behind them, or a failure (the end of file before any byte included).
// The two receives' headers stay set up between calls; one thread at a
// time.
enum class Received { NOTHING, EMPTIED, MORE, FAILED };

// Where a read may put bytes: a ring's free part, up to the ring's end and
// then on from its start (`secondBytes` 0 when it does not wrap). One
// receive fills both, so that a ring whose end comes up costs no second
// receive.
struct FreeSpace {
    uint8_t *first = nullptr;
    std::size_t firstBytes = 0;
    uint8_t *second = nullptr;
    std::size_t secondBytes = 0;
    std::size_t bytes() const { return firstBytes + secondBytes; }
    uint8_t &at(std::size_t offset) const { return offset < firstBytes ? first[offset] : second[offset - firstBytes]; }
};

class SocketReceiver {
public:
    SocketReceiver();
    SocketReceiver(const SocketReceiver &) = delete;
    SocketReceiver &operator=(const SocketReceiver &) = delete;
    // `space` holds at least 2 bytes.
    Received receive(int descriptor, const FreeSpace &space, ReadOutcome *outcome);

private:
    // The first receive's parts (the space but its last byte), then the
    // second's (that byte).
    iovec parts_[3] = {};
    mmsghdr messages_[2] = {};
};

// In line: it is the whole of a read on the way of every answer.
inline Received SocketReceiver::receive(int descriptor, const FreeSpace &space, ReadOutcome *outcome) {
    // The bytes into all but the last byte of the space; the second receive
    // into that last byte says what follows them.
    // With no second piece, its part is empty (a receive skips it).
    const bool wraps = space.secondBytes != 0;
    uint8_t *last = wraps ? space.second + space.secondBytes - 1 : space.first + space.firstBytes - 1;
    parts_[0] = {space.first, space.firstBytes - !wraps};
    parts_[1] = {space.second, space.secondBytes - wraps};
    parts_[2] = {last, 1};
    mmsghdr *messages = messages_;
    long received;
    do {
        // Made directly (system_call.h): neither an event thread nor a host's
        // waiting thread is cancelled while it reads.
        received = systemCall(SYS_recvmmsg, descriptor, reinterpret_cast<long>(messages), 2L,
                              static_cast<long>(MSG_DONTWAIT), 0L);
    } while (received == -EINTR);
    if (received < 0) {
        if (wouldBlock(received)) return Received::NOTHING;
        outcome->error = static_cast<int>(-received);
        return Received::FAILED;
    }
    std::size_t first = messages[0].msg_len;
    if (first == 0) {  // the end of file, nothing before it
        outcome->error = ReadOutcome::END_OF_FILE;
        return Received::FAILED;
    }
    outcome->bytes = first;
    // Nothing after the bytes (the second receive would have waited): the
    // socket is empty.
    if (received == 1) return Received::EMPTIED;
    if (messages[1].msg_len == 0) return Received::MORE;  // the end of file follows: the next receive finds it
    // More bytes came: the one byte follows the others, and more may be there.
    space.at(first) = *last;
    outcome->bytes = first + 1;
    return Received::MORE;
}

// A channel's descriptor on its event thread's loop, read once per
// readiness. Its watcher (the channel) is handed each readiness and reads
// while readPossible() says so; the descriptor keeps what that needs
// between readinesses. All on the event thread, except watchInput.
class ReadyDescriptor {
public:
    ReadyDescriptor(EventLoop &loop, Watcher &watcher) : loop_(loop), watcher_(watcher) {}
    ~ReadyDescriptor();
    ReadyDescriptor(const ReadyDescriptor &) = delete;
    ReadyDescriptor &operator=(const ReadyDescriptor &) = delete;

    // Takes `descriptor` over and makes it non-blocking; false (the
    // descriptor left to the caller) when the loop cannot take it.
    bool assign(int descriptor);
    bool isOpen() const { return descriptor_ >= 0; }
    int native() const { return descriptor_; }
    bool isSocket() const { return socket_; }
    // Ends the read under way and closes the descriptor. Its watcher may
    // still be named by the batch of events the loop works through: the
    // owner keeps it until then.
    void close();

    // A read is wanted: possible at once when the descriptor was not
    // emptied since its last readiness, else at the next.
    void wantRead() { readWanted_ = true; }
    bool readWanted() const { return readWanted_; }
    // The watcher was handed a readiness: whatever its events (bytes, the
    // end of file, a hang-up, an error), a read tells what they mean.
    void becameReady() { mayHoldBytes_ = true; }
    bool readPossible() const { return readWanted_ && mayHoldBytes_ && descriptor_ >= 0; }
    // The bytes of this readiness are read on another thread for now: the
    // next read waits for the next readiness.
    void leaveReadiness() { mayHoldBytes_ = false; }
    // One read into `space`; with no room, it ends with nothing. NOTHING
    // leaves the read wanted, for the next readiness; after any other
    // answer a read must be wanted again, and waits for the next readiness
    // when the descriptor was emptied.
    Received read(const FreeSpace &space, ReadOutcome *outcome) {
        Received received = Received::MORE;
        if (space.bytes() > 0)
            received = socket_ && space.bytes() >= 2 ? receiver_.receive(descriptor_, space, outcome)
                                                     : readOther(space, outcome);
        if (received == Received::NOTHING || received == Received::EMPTIED) mayHoldBytes_ = false;
        if (received != Received::NOTHING) readWanted_ = false;
        return received;
    }

    // Any thread, with `descriptor` (this one's, kept open meanwhile):
    // whether the loop wakes for its input (a hang-up or an error wakes it
    // either way). For a reader on another thread, which waits for the
    // descriptor itself; a readiness that came meanwhile is reported when
    // the input is watched again.
    bool watchInput(int descriptor, bool watched) { return loop_.setWatched(descriptor, watcher_, watched); }

private:
    Received readOther(const FreeSpace &space, ReadOutcome *outcome);

    EventLoop &loop_;
    Watcher &watcher_;
    int descriptor_ = -1;
    bool socket_ = false;
    bool readWanted_ = false;
    // A readiness came since the last read that found the descriptor empty
    // (or nothing read it since it was assigned).
    bool mayHoldBytes_ = false;
    SocketReceiver receiver_;
};

}  // namespace talven::runtime

#endif
