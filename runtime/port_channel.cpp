#include "runtime/port_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/capture/line_capture.h"
#include "runtime/event_groups.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/system_call.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {
namespace {

// A frame is at most 270 bytes, which any socket or tty output queue takes
// at once; waiting longer than this means the peer has stopped reading.
constexpr int WRITE_WAIT_MS = 2000;

bool sameKey(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

}  // namespace

PortChannel::PortChannel(EventGroup &group, std::string text, const char *boardType, Transport transport)
    : group_(group), text_(std::move(text)), boardType_(boardType), transport_(transport), inputLook_(group.context()),
      descriptor_(group.loop(), *this), reestablishTimer_(group.context()) {}

PortChannel::~PortChannel() = default;

int16_t PortChannel::setEventProc(PortEventProc proc, int16_t portNumber, int16_t kind) {
    if (kind != PORT_EVENT_DATA && kind != PORT_EVENT_CONNECTED) return RT_ERROR_EVENT_KIND;
    std::lock_guard<std::mutex> hold(controlMutex_);
    Registration &registration = kind == PORT_EVENT_DATA ? dataEvent_ : connectionEvent_;
    // The number first: an event that sees the new procedure sees its number.
    registration.portNumber.store(portNumber, std::memory_order_relaxed);
    registration.proc.store(proc, std::memory_order_release);
    return 0;
}

int16_t PortChannel::downCode() const {
    if (everUp_.load()) return lostCode();
    int16_t why = lastFailure_.load();
    return why != 0 ? why : static_cast<int16_t>(RT_ERROR_NOT_CONNECTED);
}

int16_t PortChannel::readFailure() {
    // Bytes held from before a loss are delivered first; then the failure:
    // that of the last frame, if it could not be sent (the channel may be
    // back by now, but that frame is lost), else the channel's own.
    if (unsentFailure_.load(std::memory_order_relaxed) != 0)
        if (int16_t unsent = unsentFailure_.exchange(0)) return unsent;
    return check();
}

int16_t PortChannel::takeHeld(uint8_t *destination, uint32_t room, uint32_t begin, int16_t *count) {
    // Copied first, then claimed: the event thread writes nothing before
    // heldBegin_ has moved past it, and a reader that lost the race to
    // another copies again. An answer is one piece before the ring's end
    // all but always: that way calls nothing.
    uint32_t end = heldEnd_.load(std::memory_order_acquire);
    uint32_t taken = std::min(room, end - begin);
    uint32_t at = begin % HELD_BYTES;
    if (taken > HELD_BYTES - at) return takeHeldSlowly(destination, room, begin, count);
    std::memcpy(destination, held_ + at, taken);
    if (!heldBegin_.compare_exchange_strong(begin, begin + taken, std::memory_order_seq_cst, std::memory_order_acquire))
        return takeHeldSlowly(destination, room, begin, count);
    *count = static_cast<int16_t>(taken);  // at most the room the caller gave
    tookHeld();
    return 0;
}

int16_t PortChannel::takeHeldSlowly(uint8_t *destination, uint32_t room, uint32_t begin, int16_t *count) {
    uint32_t taken;
    do {
        uint32_t end = heldEnd_.load(std::memory_order_acquire);
        taken = std::min(room, end - begin);
        uint32_t at = begin % HELD_BYTES;
        uint32_t first = std::min(taken, HELD_BYTES - at);
        std::memcpy(destination, held_ + at, first);
        if (taken > first) std::memcpy(destination + first, held_, taken - first);  // across the end
    } while (taken > 0 && !heldBegin_.compare_exchange_weak(begin, begin + taken, std::memory_order_seq_cst,
                                                            std::memory_order_acquire));
    if (taken == 0) return nothingHeld();  // another reader took them all
    *count = static_cast<int16_t>(taken);
    tookHeld();
    return 0;
}

void PortChannel::discardInput() {
    dropHeldInput();
    resumeReading();
}

bool PortChannel::dropHeldInput() {
    uint32_t begin = heldBegin_.load(std::memory_order_acquire);
    uint32_t end;
    do {
        end = heldEnd_.load(std::memory_order_acquire);
    } while (begin != end &&
             !heldBegin_.compare_exchange_weak(begin, end, std::memory_order_seq_cst, std::memory_order_acquire));
    return begin != end;
}

void PortChannel::resumeReading() {
    if (readPaused_.load() && readPaused_.exchange(false)) postStartReading();
}

void PortChannel::discardTerminalInput(int descriptor, bool dropped) {
    // The event thread moves whatever arrives into the ring as it comes, so
    // the kernel holds no more than bytes on their way to it, unless its
    // reading was paused (the ring was full: bytes were dropped) or the
    // last frame is still unanswered (a late answer may be coming in). A
    // serial line is slow enough for a late answer to straddle the new
    // frame; in those cases its input queue is emptied along with the held
    // bytes.
    uint32_t end = heldEnd_.load(std::memory_order_acquire);
    bool answered = endAtWrite_.exchange(end, std::memory_order_relaxed) != end;
    if (dropped || !answered) ::tcflush(descriptor, TCIFLUSH);
}

long PortChannel::sendBytes(int descriptor, const uint8_t *bytes, std::size_t count) {
    long address = reinterpret_cast<long>(bytes);
    long length = static_cast<long>(count);
    if (transport_ == Transport::SOCKET)
        return systemCall(SYS_sendto, descriptor, address, length, static_cast<long>(MSG_NOSIGNAL | MSG_DONTWAIT));
    return systemCall(SYS_write, descriptor, address, length);
}

int16_t PortChannel::write(const uint8_t *source, int16_t count) {
    // Loaded first: stores on every write would cost more than the loads.
    if (connectionWanted_.load(std::memory_order_relaxed) != 0) connectionWanted_.store(0);
    if (unsentFailure_.load(std::memory_order_relaxed) != 0) unsentFailure_.store(0);
    // One request is in flight per port, so nothing that arrived before this
    // frame can be its answer.
    bool dropped = dropHeldInput();
    if (count <= 0 || !source) {
        resumeReading();
        return 0;
    }

    // Counted in before the descriptor is read (both sequentially
    // consistent, as closeDescriptor's store and load): either the event
    // thread sees this writer and waits, or this writer sees no descriptor.
    WriterInFlight writing(writersInFlight_);
    int descriptor = writeDescriptor_.load();
    if (descriptor < 0) {
        // Nothing went out. The data event lets the driver read the failure
        // at once instead of waiting out its response time. The channel may
        // have come up since the descriptor was read; the frame is lost
        // all the same, and for the reason of the time it was written.
        unsentFailure_.store(downCode());
        postRaise(PORT_EVENT_DATA);
        resumeReading();
        return 0;
    }
    // A socket's input queue is never emptied here: what it still holds is
    // read by the event thread within microseconds and then dropped by the
    // next write, and emptying it would cost a system call on every frame.
    if (transport_ == Transport::TERMINAL) discardTerminalInput(descriptor, dropped);
    // The event thread did not watch the socket since a synchronous
    // caller's last read (caller_read.cpp): what came since is in the
    // socket, not the ring.
    if (inputUnwatched_.load()) discardUnwatchedInput(descriptor);
    // Reading resumes only now: else it could fetch from the kernel what
    // the discard is for before it.
    resumeReading();
    // Recorded before it goes out, so that the capture never shows the
    // answer ahead of its frame.
    capture::captureLine(text_, boardType_, capture::Direction::WRITTEN, source, static_cast<std::size_t>(count));

    std::size_t total = static_cast<std::size_t>(count);
    long sent = sendBytes(descriptor, source, total);
    if (sent == static_cast<long>(total)) return count;  // all but always at once
    return sendRest(descriptor, source, total, sent);
}

int16_t PortChannel::sendRest(int descriptor, const uint8_t *source, std::size_t total, long sent) {
    std::size_t written = 0;
    // The clock is read only when the frame does not go out at once.
    std::chrono::steady_clock::time_point giveUp{};
    for (;;) {
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            if (written >= total) break;
        } else if (wouldBlock(sent)) {
            auto now = std::chrono::steady_clock::now();
            if (giveUp == std::chrono::steady_clock::time_point{})
                giveUp = now + std::chrono::milliseconds(WRITE_WAIT_MS);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now);
            if (left.count() <= 0) break;
            pollfd waitFor{descriptor, POLLOUT, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) break;
        } else if (sent != -EINTR) {
            // A broken channel: the caller learns it from the count, the
            // driver from the event thread. Its read learns of a reset that
            // came together with the last answer only by trying, so it is
            // asked to.
            if (sent < 0) postLossCheck();
            break;
        }
        sent = sendBytes(descriptor, source + written, total - written);
    }
    return static_cast<int16_t>(written);
}

void PortChannel::boardParam(const char *key, char destination[256]) const {
    if (!destination) return;
    destination[0] = '\0';
    if (!key) return;
    const char *value = "";
    if (sameKey(key, "BOARDTYPE"))
        value = boardType_;
    else if (sameKey(key, "PORTNAME"))
        value = text_.c_str();
    std::snprintf(destination, 256, "%s", value);
}

void PortChannel::close() {
    {
        std::lock_guard<std::mutex> hold(controlMutex_);
        dataEvent_.proc.store(nullptr);
        connectionEvent_.proc.store(nullptr);
    }
    if (link_.exchange(Link::CLOSED) == Link::CLOSED) return;
    group_.post([self = shared_from_this()] { self->shutdownOnEventThread(); });
}

void PortChannel::shutdownOnEventThread() {
    reestablishTimer_.cancel();
    closeDescriptor();
    closeTransport();
}

void PortChannel::closeDescriptor() {
    int descriptor = writeDescriptor_.exchange(-1);
    // A synchronous caller waiting for the socket wakes up to find it shut
    // and leaves; it counts itself in as a writer while it uses it.
    if (descriptor >= 0 && reader_.load() == CALLER) ::shutdown(descriptor, SHUT_RDWR);
    // A write in flight ends within its own time limit.
    while (writersInFlight_.load() != 0) std::this_thread::yield();
    if (descriptor_.isOpen()) {
        // The batch of events the loop works through may still name it.
        group_.loop().keepUntilBatchEnd(shared_from_this());
        descriptor_.close();  // a read under way ends
    } else if (descriptor >= 0)
        ::close(descriptor);  // not adopted yet (openedAtOnce)
}

void PortChannel::adopt(int descriptor) {
    if (descriptor_.assign(descriptor)) {
        startReading();
        return;
    }
    // The system refused the descriptor: the channel is lost at once.
    channelLost();
}

void PortChannel::channelUp(int descriptor) {
    discardInput();
    readPaused_.store(false);
    // The first frame on the new channel empties the kernel's input queue.
    endAtWrite_.store(heldEnd_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (!descriptor_.assign(descriptor)) {
        // The system refused the descriptor: as a failed attempt.
        if (descriptor >= 0) ::close(descriptor);
        Link up = link_.load();
        if (up != Link::CLOSED && link_.compare_exchange_strong(up, Link::DOWN)) scheduleReestablish();
        return;
    }
    writeDescriptor_.store(descriptor);
    Link expected = link_.load();
    while (expected != Link::CLOSED && !link_.compare_exchange_weak(expected, Link::UP)) {}
    if (expected == Link::CLOSED) return;
    everUp_.store(true);
    lastFailure_.store(0);
    if (!loggedFailure_.empty()) {
        logLine("TALVEN runtime: %s: connected", text_.c_str());
        loggedFailure_.clear();
    }
    resetBackoff();
    startReading();
    // One event per PortInitChannel still waiting; a connection made in the
    // background after a loss is announced to nobody.
    for (int waiting = connectionWanted_.exchange(0); waiting > 0; --waiting) raise(PORT_EVENT_CONNECTED);
}

bool PortChannel::openedAtOnce(int descriptor) {
    if (descriptor < 0) return false;
    writeDescriptor_.store(descriptor);
    everUp_.store(true);
    link_.store(Link::UP);
    // The descriptor's reading is the event thread's alone: it puts it on
    // its loop.
    group_.post([self = shared_from_this(), descriptor] { self->adopt(descriptor); });
    return true;
}

void PortChannel::channelLost() {
    Link expected = Link::UP;
    if (!link_.compare_exchange_strong(expected, Link::DOWN)) return;
    closeDescriptor();
    closeTransport();
    // The driver reads on this event and meets the failure, which ends the
    // request in flight with a clear code instead of a time-out.
    raise(PORT_EVENT_DATA);
    scheduleReestablish();
}

void PortChannel::attemptFailed(int16_t reason, const std::string &detail) {
    lastFailure_.store(reason);
    // One line per change of cause, not one per attempt of the back-off.
    if (detail != loggedFailure_) {
        loggedFailure_ = detail;
        logLine("TALVEN runtime: %s: %s; trying again in the background", text_.c_str(), detail.c_str());
    }
    if (reason == 0) return;  // no answer in time: the driver's own wait decides
    // The channel starts waiting now fail through their read, as a frame
    // that could not be sent does; the one event per start keeps one read
    // per request, and a connection made later announces itself to nobody.
    int waiting = connectionWanted_.exchange(0);
    if (waiting == 0) return;
    unsentFailure_.store(reason);
    for (; waiting > 0; --waiting) raise(PORT_EVENT_DATA);
}

void PortChannel::resetBackoff() { backoffMs_ = 0; }

void PortChannel::scheduleReestablish() {
    if (link_.load() == Link::CLOSED) return;
    int32_t first = std::max<int32_t>(1, settings().reconnectFirstMs.load());
    int32_t longest = std::max(first, settings().reconnectLongestMs.load());
    if (backoffMs_ <= 0) backoffMs_ = first;
    int32_t wait = std::min(backoffMs_, longest);
    backoffMs_ = wait > longest / 2 ? longest : wait * 2;
    reestablishTimer_.expires_after(std::chrono::milliseconds(wait));
    reestablishTimer_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        if (error) return;
        self->group_.post([self] {
            // The wait may have been cancelled after it ended; reestablish
            // looks whether the channel still needs it.
            if (self->link_.load() != Link::CLOSED) self->reestablish();
        });
    });
}

void PortChannel::cancelReestablish() { reestablishTimer_.cancel(); }

void PortChannel::startReading() {
    if (!readMayStart()) return;
    descriptor_.wantRead();
    readWhileReady();
}

bool PortChannel::readMayStart() {
    if (descriptor_.readWanted() || link_.load() != Link::UP || !descriptor_.isOpen()) return false;
    uint32_t end = heldEnd_.load(std::memory_order_relaxed);
    if (end - heldBegin_.load() == HELD_BYTES) return readsAfterPause(end);
    return true;
}

bool PortChannel::readsAfterPause(uint32_t end) {
    // Resumed by the PortRead or PortWrite that makes room. Flagged first,
    // then looked again (both sequentially consistent, as the reader's claim
    // and its look at the flag): either the reader sees the flag, or this
    // sees the room.
    readPaused_.store(true);
    if (end - heldBegin_.load() == HELD_BYTES) return false;
    // Room after all; unless the reader took the flag back already and
    // started the read that way.
    return readPaused_.exchange(false);
}

void PortChannel::ready(uint32_t) {
    descriptor_.becameReady();
    readWhileReady();
}

inline void PortChannel::readOnce() {
    if (!claimForEventThread()) {  // read on another thread for now
        descriptor_.leaveReadiness();
        return;
    }
    ReadOutcome outcome;
    Received received = descriptor_.read(freeSpace(), &outcome);
    if (received == Received::NOTHING) {
        releaseEventClaim();
        return;
    }
    if (received == Received::FAILED || link_.load() != Link::UP) {
        readFailed();
        return;
    }
    // No bytes: a synchronous caller left no room; the read starts again
    // once there is.
    if (outcome.bytes > 0) {
        publishReceived(outcome.bytes);
        releaseEventClaim();
        raiseData();
    } else {
        releaseEventClaim();
    }
    // The loop this read runs in goes on with the next.
    if (readMayStart()) descriptor_.wantRead();
}

void PortChannel::raiseData() {
    // Without raise's look at the link: a close takes the procedure away
    // before it marks the port closed.
    PortEventProc proc = dataEvent_.proc.load(std::memory_order_acquire);
    if (proc) proc(dataEvent_.portNumber.load(std::memory_order_relaxed));
}

void PortChannel::readWhileReady() {
    // A read started from within a read (the data event's procedure, the
    // restart after it) continues this loop rather than recursing into it.
    if (reading_) return;
    reading_ = true;
    while (descriptor_.readPossible()) readOnce();
    reading_ = false;
}

void PortChannel::readFailed() {
    releaseEventClaim();
    if (link_.load() == Link::UP) channelLost();
}

bool PortChannel::claimForEventThread() {
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, EVENT_THREAD)) return claimAfterStandingAside();
    // A stand-aside that no caller took up is over: this read takes those
    // bytes. Only this thread raises the flag, so its relaxed look sees its
    // own last store.
    if (stoodAside_.load(std::memory_order_relaxed)) stoodAside_.store(false);
    return true;
}

bool PortChannel::claimAfterStandingAside() {
    // Flagged, then tried again (both sequentially consistent, as the
    // caller's release of its claim and its look at the flag): either the
    // caller leaving sees the flag and reads, or this sees no caller.
    stoodAside_.store(true);
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, EVENT_THREAD)) return false;
    stoodAside_.store(false);
    return true;
}

FreeSpace PortChannel::freeSpace() {
    // Only the reader makes the free part smaller, so what is free now
    // stays free until the read is done: up to the ring's end, then on from
    // its start.
    uint32_t end = heldEnd_.load(std::memory_order_relaxed);
    uint32_t free = HELD_BYTES - (end - heldBegin_.load(std::memory_order_acquire));
    uint32_t at = end % HELD_BYTES;
    uint32_t first = std::min(free, HELD_BYTES - at);
    return FreeSpace{held_ + at, first, held_, free - first};
}

void PortChannel::releaseEventClaim() {
    // Released, not sequentially consistent: the next holder takes the
    // claim by compare-and-swap, whose acquire sees the ring's end published
    // before; and no look of this thread's after it pairs with a caller's
    // store (only this thread raises stoodAside_).
    reader_.store(NOBODY, std::memory_order_release);
}

void PortChannel::publishReceived(std::size_t bytes) {
    uint32_t end = heldEnd_.load(std::memory_order_relaxed);
    if (capture::captureActive.load(std::memory_order_relaxed)) captureReceived(end, bytes);
    heldEnd_.store(end + static_cast<uint32_t>(bytes), std::memory_order_release);
}

void PortChannel::captureReceived(uint32_t end, std::size_t bytes) {
    // A read may have filled the ring across its end: its bytes in order.
    uint32_t at = end % HELD_BYTES;
    std::size_t beforeEnd = std::min<std::size_t>(bytes, HELD_BYTES - at);
    capture::captureLine(text_, boardType_, capture::Direction::READ, held_ + at, beforeEnd);
    capture::captureLine(text_, boardType_, capture::Direction::READ, held_, bytes - beforeEnd);
}

void PortChannel::raise(int16_t kind) {
    if (link_.load() == Link::CLOSED) return;
    Registration &registration = kind == PORT_EVENT_DATA ? dataEvent_ : connectionEvent_;
    PortEventProc proc = registration.proc.load(std::memory_order_acquire);
    if (proc) proc(registration.portNumber.load(std::memory_order_relaxed));
}

void PortChannel::postRaise(int16_t kind) {
    group_.post([self = shared_from_this(), kind] { self->raise(kind); });
}

void PortChannel::postLossCheck() {
    group_.post([self = shared_from_this()] { self->checkForLoss(); });
}

void PortChannel::checkForLoss() {
    if (link_.load() != Link::UP || !descriptor_.isOpen() || !descriptor_.isSocket()) return;
    uint8_t next;
    ssize_t got = ::recv(descriptor_.native(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) channelLost();
}

void PortChannel::postStartReading() {
    group_.post([self = shared_from_this()] { self->startReading(); });
}

}  // namespace talven::runtime
