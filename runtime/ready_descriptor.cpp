#include "runtime/ready_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/system_call.h"

namespace talven::runtime {

SocketReceiver::SocketReceiver() {
    messages_[0].msg_hdr.msg_iov = &parts_[0];
    messages_[0].msg_hdr.msg_iovlen = 2;
    messages_[1].msg_hdr.msg_iov = &parts_[2];
    messages_[1].msg_hdr.msg_iovlen = 1;
}

ReadyDescriptor::~ReadyDescriptor() { close(); }

bool ReadyDescriptor::assign(int descriptor) {
    close();
    if (descriptor < 0) return false;
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 || !loop_.add(descriptor, watcher_))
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

Received ReadyDescriptor::readOther(const FreeSpace &space, ReadOutcome *outcome) {
    // Both pieces of the space in one read; an empty second is skipped.
    const iovec parts[2] = {{space.first, space.firstBytes}, {space.second, space.secondBytes}};
    const std::size_t room = space.bytes();
    for (;;) {
        long got = systemCall(SYS_readv, descriptor_, reinterpret_cast<long>(parts), 2L);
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
            outcome->error = ReadOutcome::END_OF_FILE;
            return Received::FAILED;
        }
        if (got == -EINTR) continue;
        if (wouldBlock(got)) return Received::NOTHING;
        outcome->error = static_cast<int>(-got);
        return Received::FAILED;
    }
}

}  // namespace talven::runtime
