#include "runtime/ready_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace talven::runtime {

SocketReceiver::SocketReceiver() {
    for (int i = 0; i < 2; ++i) {
        messages_[i].msg_hdr.msg_iov = &parts_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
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

ReadyDescriptor::~ReadyDescriptor() { close(); }

bool ReadyDescriptor::assign(int descriptor) {
    close();
    if (descriptor < 0) return false;
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 || !loop_.add(descriptor, *this))
        return false;
    struct stat status {};
    socket_ = ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
    descriptor_ = descriptor;
    // What arrived before the descriptor came here raised no readiness of
    // this loop's: the first read tries it.
    mayHoldBytes_ = true;
    readWanted_ = false;
    return true;
}

void ReadyDescriptor::close() {
    if (descriptor_ < 0) return;
    // Removed from the loop explicitly: the descriptor may have been
    // duplicated, and epoll keeps it while any duplicate is open.
    loop_.remove(descriptor_);
    ::close(descriptor_);
    descriptor_ = -1;
    readWanted_ = false;
}

void ReadyDescriptor::startRead() {
    readWanted_ = true;
    readWhileReady();
}

void ReadyDescriptor::ready(uint32_t) {
    // Whatever the events (bytes, the end of file, a hang-up, an error),
    // the read tells what they mean.
    mayHoldBytes_ = true;
    readWhileReady();
}

void ReadyDescriptor::readWhileReady() {
    // A read started from readDone continues this loop rather than
    // recursing into it.
    if (reading_) return;
    reading_ = true;
    while (readWanted_ && mayHoldBytes_ && descriptor_ >= 0) readOnce();
    reading_ = false;
}

void ReadyDescriptor::readOnce() {
    std::size_t room = 0;
    uint8_t *area = client_.readArea(&room);
    if (!area) {  // read on another thread for now; wait for the next readiness
        mayHoldBytes_ = false;
        return;
    }
    ReadOutcome outcome;
    Received received = Received::MORE;
    if (room > 0)
        received = socket_ && room >= 2 ? receiver_.receive(descriptor_, area, room, &outcome)
                                        : readOther(area, room, &outcome);
    if (received == Received::NOTHING) {
        mayHoldBytes_ = false;
        client_.readFoundNothing();
        return;
    }
    // The next read waits for new bytes without trying first, unless more
    // (or the end of file) may follow.
    if (received == Received::EMPTIED) mayHoldBytes_ = false;
    readWanted_ = false;
    client_.readDone(outcome);
}

Received ReadyDescriptor::readOther(uint8_t *area, std::size_t room, ReadOutcome *outcome) {
    for (;;) {
        // The system call itself rather than the C library's read, which
        // makes it a cancellation point at the cost of switching the
        // thread's cancellation state on and off around it: an event
        // thread is never cancelled.
        long got = ::syscall(SYS_read, static_cast<long>(descriptor_), area, room);
        if (got > 0) {
            outcome->bytes = static_cast<std::size_t>(got);
            // Less than the room: the descriptor is empty, and the next read
            // waits for new bytes without trying first. A terminal that
            // hangs up discards what it holds, fails every read after, and
            // wakes its readers: a hang-up before this read would have
            // failed it, and one after it is new readiness.
            return outcome->bytes < room ? Received::EMPTIED : Received::MORE;
        }
        if (got == 0) {
            outcome->error = asio::error::eof;
            return Received::FAILED;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::NOTHING;
        outcome->error = asio::error_code(errno, asio::error::get_system_category());
        return Received::FAILED;
    }
}

}  // namespace talven::runtime
