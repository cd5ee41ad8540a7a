#include "runtime/port_channel.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/capture/line_capture.h"
#include "runtime/event_groups.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {
namespace {

// A frame is at most 270 bytes, which any socket or tty output queue takes
// at once; waiting longer than this means the peer has stopped reading.
constexpr int WRITE_WAIT_MS = 2000;

bool sameKey(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

PortChannel::PortChannel(EventGroup &group, std::string text, const char *boardType)
    : group_(group), text_(std::move(text)), boardType_(boardType), reestablishTimer_(group.context()) {}

PortChannel::~PortChannel() = default;

asio::io_context &PortChannel::context() { return group_.context(); }

int16_t PortChannel::setEventProc(PortEventProc proc, int16_t portNumber, int16_t kind) {
    if (kind != PORT_EVENT_DATA && kind != PORT_EVENT_CONNECTED) return RT_ERROR_EVENT_KIND;
    std::lock_guard<std::mutex> hold(controlMutex_);
    Registration &registration = kind == PORT_EVENT_DATA ? dataEvent_ : connectionEvent_;
    registration.proc = proc;
    registration.portNumber = portNumber;
    return 0;
}

int16_t PortChannel::check() const {
    if (link_.load() == Link::UP) return 0;
    return downCode();
}

int16_t PortChannel::downCode() const {
    if (everUp_.load()) return lostCode();
    int16_t why = lastFailure_.load();
    return why != 0 ? why : static_cast<int16_t>(RT_ERROR_NOT_CONNECTED);
}

int16_t PortChannel::read(uint8_t *destination, int16_t *count) {
    if (!count) return 0;
    int16_t room = *count;
    *count = 0;
    if (room <= 0 || !destination) return 0;

    std::size_t taken;
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(bufferMutex_);
        taken = std::min<std::size_t>(static_cast<std::size_t>(room), heldEnd_ - heldBegin_);
        std::memcpy(destination, held_ + heldBegin_, taken);
        heldBegin_ += taken;
        if (heldBegin_ == heldEnd_) heldBegin_ = heldEnd_ = 0;
        if (readPaused_ && taken > 0) {
            readPaused_ = false;
            resume = true;
        }
    }
    if (resume) postStartReading();
    if (taken > 0) {
        *count = static_cast<int16_t>(taken);
        return 0;
    }
    // Bytes held from before a loss are delivered first; then the failure:
    // that of the last frame, if it could not be sent (the channel may be
    // back by now, but that frame is lost), else the channel's own.
    if (int16_t unsent = unsentFailure_.exchange(0)) return unsent;
    return check();
}

void PortChannel::discardInput() {
    bool resume;
    {
        std::lock_guard<std::mutex> hold(bufferMutex_);
        heldBegin_ = heldEnd_ = 0;
        resume = readPaused_;
        readPaused_ = false;
    }
    if (resume) postStartReading();
}

int16_t PortChannel::write(const uint8_t *source, int16_t count) {
    connectionWanted_.store(0);
    unsentFailure_.store(0);
    // One request is in flight per port, so nothing that arrived before this
    // frame can be its answer.
    discardInput();
    if (count <= 0 || !source) return 0;

    std::unique_lock<std::mutex> hold(writeMutex_);
    int descriptor = writeDescriptor_;
    if (descriptor < 0) {
        hold.unlock();
        // Nothing went out. The data event lets the driver read the failure
        // at once instead of waiting out its response time. The channel may
        // have come up since the descriptor was read; the frame is lost
        // all the same, and for the reason of the time it was written.
        unsentFailure_.store(downCode());
        postRaise(PORT_EVENT_DATA);
        return 0;
    }
    discardKernelInput(descriptor);
    // Recorded before it goes out, so that the capture never shows the
    // answer ahead of its frame.
    capture::captureLine(text_, boardType_, capture::Direction::WRITTEN, source, static_cast<std::size_t>(count));

    std::size_t total = static_cast<std::size_t>(count);
    std::size_t written = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(WRITE_WAIT_MS);
    while (written < total) {
        long sent = sendBytes(descriptor, source + written, total - written);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd waitFor{descriptor, POLLOUT, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) break;
            continue;
        }
        // A broken channel: the event thread sees it on its read and
        // reports it to the driver; the caller learns it from the count.
        break;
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
        dataEvent_ = Registration{};
        connectionEvent_ = Registration{};
    }
    if (link_.exchange(Link::CLOSED) == Link::CLOSED) return;
    asio::post(context(), [self = shared_from_this()] { self->shutdownOnEventThread(); });
}

void PortChannel::shutdownOnEventThread() {
    reestablishTimer_.cancel();
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        writeDescriptor_ = -1;
        closeTransport();
    }
    ++generation_;
    readPending_ = false;
}

void PortChannel::channelUp(int descriptor) {
    {
        std::lock_guard<std::mutex> hold(bufferMutex_);
        heldBegin_ = heldEnd_ = 0;
        readPaused_ = false;
    }
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        writeDescriptor_ = descriptor;
    }
    ++generation_;
    readPending_ = false;
    Link expected = link_.load();
    while (expected != Link::CLOSED && !link_.compare_exchange_weak(expected, Link::UP)) {
    }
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

void PortChannel::openedAtOnce(int descriptor) {
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        writeDescriptor_ = descriptor;
    }
    everUp_.store(true);
    link_.store(Link::UP);
    postStartReading();
}

void PortChannel::channelLost() {
    Link expected = Link::UP;
    if (!link_.compare_exchange_strong(expected, Link::DOWN)) return;
    {
        std::lock_guard<std::mutex> hold(writeMutex_);
        writeDescriptor_ = -1;
        closeTransport();
    }
    ++generation_;
    readPending_ = false;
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
        if (error || self->link_.load() == Link::CLOSED) return;
        self->reestablish();
    });
}

void PortChannel::cancelReestablish() { reestablishTimer_.cancel(); }

void PortChannel::startReading() {
    if (readPending_ || link_.load() != Link::UP) return;
    std::size_t room;
    {
        std::lock_guard<std::mutex> hold(bufferMutex_);
        room = HELD_BYTES - (heldEnd_ - heldBegin_);
        if (room == 0) {
            // Resumed by the PortRead or PortWrite that makes room.
            readPaused_ = true;
            return;
        }
    }
    readPending_ = true;
    readSome(readArea_, std::min(room, READ_BYTES));
}

void PortChannel::onRead(uint64_t generation, const asio::error_code &error, std::size_t bytes) {
    if (generation != generation_) return;  // a read of a channel since closed
    readPending_ = false;
    if (link_.load() != Link::UP) return;
    if (error) {
        channelLost();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(bufferMutex_);
        if (heldEnd_ + bytes > HELD_BYTES) {
            std::memmove(held_, held_ + heldBegin_, heldEnd_ - heldBegin_);
            heldEnd_ -= heldBegin_;
            heldBegin_ = 0;
        }
        std::memcpy(held_ + heldEnd_, readArea_, bytes);
        heldEnd_ += bytes;
    }
    capture::captureLine(text_, boardType_, capture::Direction::READ, readArea_, bytes);
    raise(PORT_EVENT_DATA);
    startReading();
}

void PortChannel::raise(int16_t kind) {
    Registration registration;
    {
        std::lock_guard<std::mutex> hold(controlMutex_);
        if (link_.load() == Link::CLOSED) return;
        registration = kind == PORT_EVENT_DATA ? dataEvent_ : connectionEvent_;
    }
    if (registration.proc) registration.proc(registration.portNumber);
}

void PortChannel::postRaise(int16_t kind) {
    asio::post(context(), [self = shared_from_this(), kind] { self->raise(kind); });
}

void PortChannel::postStartReading() {
    asio::post(context(), [self = shared_from_this()] { self->startReading(); });
}

}  // namespace talven::runtime
