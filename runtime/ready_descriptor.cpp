#include "runtime/ready_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talven::runtime {

ReadinessRead::ReadinessRead() : reactor_op(asio::error_code(), &ReadinessRead::perform, &ReadinessRead::complete) {}

SocketReceiver::SocketReceiver() {
    for (int i = 0; i < 2; ++i) {
        messages_[i].msg_hdr.msg_iov = &parts_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
}

asio::detail::reactor_op::status ReadinessRead::perform(asio::detail::reactor_op *base) {
    auto *read = static_cast<ReadinessRead *>(base);
    std::size_t room = 0;
    uint8_t *area = read->client_->readArea(&room);
    if (!area) return not_done;
    if (room == 0) return done;
    status result = read->socket_ && room >= 2 ? read->readSocket(area, room) : read->readOther(area, room);
    if (result == not_done) read->client_->readFoundNothing();
    return result;
}

Received SocketReceiver::receive(int descriptor, uint8_t *area, std::size_t room, ReadOutcome *outcome) {
    // The bytes into all but the last byte of the area; the second receive
    // into that last byte says what follows them.
    parts_[0] = {area, room - 1};
    parts_[1] = {area + room - 1, 1};
    mmsghdr *messages = messages_;
    long received;
    do {
        // The system call itself rather than the C library's recvmmsg, which
        // makes it a cancellation point at the cost of switching the thread's
        // cancellation state on and off around it: an event thread is never
        // cancelled, nor is a host's waiting thread while it reads.
        // (Every argument as wide as the kernel's registers.)
        received = ::syscall(SYS_recvmmsg, static_cast<long>(descriptor), messages, 2L, static_cast<long>(MSG_DONTWAIT),
                             nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::NOTHING;
        outcome->error = asio::error_code(errno, asio::error::get_system_category());
        return Received::FAILED;
    }
    std::size_t first = messages[0].msg_len;
    if (first == 0) {  // the end of file, nothing before it
        outcome->error = asio::error::eof;
        return Received::FAILED;
    }
    outcome->bytes = first;
    // Nothing after the bytes (the second receive would have waited): the
    // socket is empty.
    if (received == 1) return Received::EMPTIED;
    if (messages[1].msg_len == 0) return Received::MORE;  // the end of file follows: the next receive finds it
    // More bytes came: the one byte follows the others, and more may be there.
    area[first] = area[room - 1];
    outcome->bytes = first + 1;
    return Received::MORE;
}

asio::detail::reactor_op::status ReadinessRead::readSocket(uint8_t *area, std::size_t room) {
    ReadOutcome outcome;
    Received received = receiver_.receive(descriptor_, area, room, &outcome);
    if (outcome.error) ec_ = outcome.error;
    bytes_transferred_ = outcome.bytes;
    switch (received) {
    case Received::NOTHING: return not_done;
    // The next read waits for new bytes without trying first.
    case Received::EMPTIED: return done_and_exhausted;
    case Received::MORE:
    case Received::FAILED: break;
    }
    return done;
}

asio::detail::reactor_op::status ReadinessRead::readOther(uint8_t *area, std::size_t room) {
    for (;;) {
        // The system call itself rather than the C library's read, which
        // makes it a cancellation point at the cost of switching the
        // thread's cancellation state on and off around it: an event
        // thread is never cancelled.
        long got = ::syscall(SYS_read, static_cast<long>(descriptor_), area, room);
        if (got > 0) {
            bytes_transferred_ = static_cast<std::size_t>(got);
            // Less than the room: the descriptor is empty, and the next read
            // waits for new bytes without trying first. A terminal that
            // hangs up discards what it holds, fails every read after, and
            // wakes its readers: a hang-up before this read would have
            // failed it, and one after it is new readiness.
            return bytes_transferred_ < room ? done_and_exhausted : done;
        }
        if (got == 0) {
            ec_ = asio::error::eof;
            return done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        ec_ = asio::error_code(errno, asio::error::get_system_category());
        return done;
    }
}

void ReadinessRead::complete(void *owner, asio::detail::operation *base, const asio::error_code &, std::size_t) {
    auto *read = static_cast<ReadinessRead *>(base);
    read->started_ = false;
    if (!owner) {  // destroyed with its io_context
        std::shared_ptr<Client> last = std::move(read->client_);
        return;
    }
    Client *client = read->client_.get();
    if (!client) return;
    const ReadOutcome outcome{read->ec_, read->bytes_transferred_};
    client->readDone(read->generation_, outcome);
    // The client is still held, and `read` with it. A read started from
    // readDone keeps that reference; else it goes, and the client (and
    // `read`) may go with it: nothing of `read` is touched after.
    if (read->started_) return;
    std::shared_ptr<Client> last = std::move(read->client_);
}

ReadyDescriptor::ReadyDescriptor(asio::io_context &context)
    : reactor_(asio::use_service<asio::detail::reactor>(context)) {
    // The reactor runs already: its event group started it before its
    // thread (event_groups.h).
}

ReadyDescriptor::~ReadyDescriptor() { close(); }

bool ReadyDescriptor::assign(int descriptor) {
    close();
    if (descriptor < 0) return false;
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 ||
        reactor_.register_descriptor(descriptor, data_) != 0) {
        reactor_.cleanup_descriptor_data(data_);
        return false;
    }
    struct stat status {};
    socket_ = ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
    descriptor_ = descriptor;
    return true;
}

void ReadyDescriptor::close() {
    if (descriptor_ < 0) return;
    // Removed from the reactor explicitly: the descriptor may have been
    // duplicated, and the reactor keeps it while any duplicate is open.
    reactor_.deregister_descriptor(descriptor_, data_, false);
    ::close(descriptor_);
    reactor_.cleanup_descriptor_data(data_);
    descriptor_ = -1;
}

void ReadyDescriptor::startRead(ReadinessRead &read) {
    // A continuation of the event thread's own work; the reactor tries the
    // descriptor at once unless the last read emptied it.
    reactor_.start_op(asio::detail::reactor::read_op, descriptor_, data_, &read, true, true);
}

}  // namespace talven::runtime
