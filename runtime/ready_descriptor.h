// A channel's descriptor on its event thread's reactor, read once per
// readiness.
//
// Asio's own reads try the descriptor before they wait, also right after an
// answer was read, when the next one cannot be there yet: one system call
// per answer that finds nothing. The read here tells the reactor when it
// emptied the descriptor (it got less than it asked for), so the next read
// waits for the descriptor to become readable again without trying first:
// one wait and one read per answer. The reactor reports every arrival of
// new bytes (edge-triggered), so bytes that come after that read are never
// left waiting.
//
// An emptied descriptor is told from one whose peer has closed, with the
// end of file right behind the bytes: a socket is read with two receives in
// one call, the second of one byte, which finds nothing (the socket is
// empty), the end of file, or more bytes. The other descriptors are
// terminals (serial lines), which need no such second look: a terminal
// that hangs up discards the bytes it holds, fails every later read and
// wakes its readers, so a read that got bytes came before the hang-up, and
// the hang-up is new readiness.
//
// This uses Asio's reactor directly (asio/detail): Asio offers no public
// operation that reads on readiness without a system call of its own (a
// readiness wait re-arms the descriptor each time).
#ifndef TALVEN_RUNTIME_READY_DESCRIPTOR_H
#define TALVEN_RUNTIME_READY_DESCRIPTOR_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace talven::runtime {

// What a read found: the bytes it put in place, or why the descriptor
// cannot be read any more (end of file or an error).
struct ReadOutcome {
    asio::error_code error;
    std::size_t bytes = 0;
};

// Receives from a non-blocking socket into `area` (at least 2 bytes of
// room), told apart as ReadinessRead's reads need it: nothing there, the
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

// The one read a channel has under way. The channel provides where the bytes
// go when the descriptor is readable, and what happens after.
class ReadinessRead : public asio::detail::reactor_op {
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
        // On the event thread, after the read; also with operation_aborted
        // when the descriptor was closed first.
        virtual void readDone(uint64_t generation, const ReadOutcome &outcome) = 0;

    protected:
        ~Client() = default;
    };

    ReadinessRead();
    ReadinessRead(const ReadinessRead &) = delete;
    ReadinessRead &operator=(const ReadinessRead &) = delete;

    // Whom the reads serve: kept alive while a read is under way, and let go
    // when a read ends without the client starting the next from readDone.
    bool holdsClient() const { return client_ != nullptr; }
    void holdClient(std::shared_ptr<Client> client) { client_ = std::move(client); }
    // Before each read, with the client held.
    void prepare(int descriptor, bool socket, uint64_t generation) {
        descriptor_ = descriptor;
        socket_ = socket;
        generation_ = generation;
        if (ec_) ec_.clear();
        bytes_transferred_ = 0;
        started_ = true;
    }

private:
    static status perform(asio::detail::reactor_op *base);
    status readSocket(uint8_t *area, std::size_t room);
    status readOther(uint8_t *area, std::size_t room);
    static void complete(void *owner, asio::detail::operation *base, const asio::error_code &, std::size_t);

    std::shared_ptr<Client> client_;
    int descriptor_ = -1;
    bool socket_ = false;
    bool started_ = false;  // prepared and not yet completed
    uint64_t generation_ = 0;
    SocketReceiver receiver_;  // readSocket's
};

class ReadyDescriptor {
public:
    explicit ReadyDescriptor(asio::io_context &context);
    ~ReadyDescriptor();
    ReadyDescriptor(const ReadyDescriptor &) = delete;
    ReadyDescriptor &operator=(const ReadyDescriptor &) = delete;

    // Event thread: takes `descriptor` over and makes it non-blocking;
    // false (the descriptor left to the caller) when the reactor cannot
    // take it.
    bool assign(int descriptor);
    bool isOpen() const { return descriptor_ >= 0; }
    int native() const { return descriptor_; }
    bool isSocket() const { return socket_; }
    // Ends the read under way (operation_aborted) and closes the descriptor.
    void close();
    // Event thread; `read` prepared, and no other read under way.
    void startRead(ReadinessRead &read);

private:
    asio::detail::reactor &reactor_;
    asio::detail::reactor::per_descriptor_data data_ = nullptr;
    int descriptor_ = -1;
    bool socket_ = false;
};

}  // namespace talven::runtime

#endif
