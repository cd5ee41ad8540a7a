// A synchronous caller's reading of its port (caller_read.h): the caller's
// side of the claim on the ring described in port_channel.h.
#include "runtime/caller_read.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <new>

#include "runtime/capture/line_capture.h"
#include "runtime/event_groups.h"
#include "runtime/port_channel.h"
#include "runtime/system_call.h"

struct TalvenCallerPort {
    std::shared_ptr<talven::runtime::PortChannel> channel;
};

namespace talven::runtime {
namespace {

// How long the interest a caller kept away stays away without a caller
// taking the port again, between one and two periods: what comes
// meanwhile (unsolicited bytes, a late answer, the peer's close) reaches
// the driver that much later. A port with a call every few milliseconds
// or faster keeps it away; each look costs the group's second thread one
// wake and about three system calls, which a shorter period would spend
// per request at many ports (32 ports answering 5,000 calls a second
// each: 0.3 per request at 2 ms, 0.06 at 10 ms).
constexpr std::chrono::milliseconds INPUT_LOOK_PERIOD{10};

// One byte, where the ring has no room for the receive's look behind the
// bytes: more may follow. Made directly, as every receive here.
Received receiveLastByte(int descriptor, uint8_t *area, ReadOutcome *outcome) {
    long got;
    do {
        got = systemCall(SYS_recvfrom, descriptor, reinterpret_cast<long>(area), 1L, static_cast<long>(MSG_DONTWAIT));
    } while (got == -EINTR);
    if (got == 1) {
        outcome->bytes = 1;
        return Received::MORE;
    }
    if (wouldBlock(got)) return Received::NOTHING;
    return Received::FAILED;
}

}  // namespace

bool PortChannel::callerTake() {
    // Serial lines keep their event thread's read, which also looks for a
    // hang-up before each wait.
    if (transport_ != Transport::SOCKET || link_.load() != Link::UP) return false;
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, CALLER)) return false;
    // Counted by the claim's holder alone: a plain increment.
    callerTakes_.store(callerTakes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A readiness the event thread left to the caller before: read first.
    callerBehind_ = stoodAside_.exchange(false);
    if (!inputStillAway()) takeInputInterest();
    return true;
}

bool PortChannel::inputStillAway() {
    if (inputTakenFrom_ < 0) return false;
    if (inputTakenFrom_ == writeDescriptor_.load()) return true;
    // The channel was lost and made again: its new descriptor is watched.
    inputTakenFrom_ = -1;
    inputUnwatched_.store(false);
    return false;
}

void PortChannel::takeInputInterest() {
    // The event thread would wake for every answer this caller reads only
    // to stand aside: its interest in the input is taken away meanwhile
    // (a hang-up or an error still wakes it).
    WriterInFlight inUse(writersInFlight_);
    int descriptor = writeDescriptor_.load();
    if (descriptor < 0) return;
    // Flagged before the change: a write that finds the flag clear comes
    // before it, while the event thread still moved every byte to the ring.
    inputUnwatched_.store(true);
    if (descriptor_.watchInput(descriptor, false))
        inputTakenFrom_ = descriptor;
    else
        inputUnwatched_.store(false);
}

void PortChannel::giveInputInterestBack() {
    inputWanted_.store(false);
    if (inputTakenFrom_ < 0) return;
    {
        WriterInFlight inUse(writersInFlight_);
        // Another descriptor by now (the channel was lost and made again):
        // that one was watched from the start.
        if (writeDescriptor_.load() == inputTakenFrom_) descriptor_.watchInput(inputTakenFrom_, true);
    }
    inputTakenFrom_ = -1;
    inputUnwatched_.store(false);
}

int PortChannel::callerWait(int wakeDescriptor, int timeoutMs) {
    if (callerBehind_) return 1;
    WriterInFlight inUse(writersInFlight_);
    int descriptor = writeDescriptor_.load();
    if (descriptor < 0 || link_.load() != Link::UP) return -1;
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    timespec limit{};
    timespec *until = nullptr;
    if (timeoutMs >= 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        until = &limit;
    }
    // The system call itself rather than the C library's poll, which is a
    // cancellation point: a host thread cancelled here would keep the
    // port's reading claim, and the port would never be read again.
    long ready = systemCall(SYS_ppoll, reinterpret_cast<long>(waits), 2L, reinterpret_cast<long>(until), 0L,
                            static_cast<long>(_NSIG / 8));
    if (ready < 0) return ready == -EINTR ? 0 : -1;
    // A hang-up or an error shows as readable too: the read tells which.
    return waits[0].revents != 0 ? 1 : 0;
}

int PortChannel::callerRead() {
    Received received = Received::NOTHING;
    {
        WriterInFlight inUse(writersInFlight_);
        int descriptor = writeDescriptor_.load();
        if (descriptor < 0 || link_.load() != Link::UP) return -1;
        FreeSpace space = freeSpace();
        if (space.bytes() == 0) {
            // The driver empties the ring on every data event.
            raise(PORT_EVENT_DATA);
            space = freeSpace();
            if (space.bytes() == 0) return -1;
        }
        // Cleared right before the receive, which takes every byte of a
        // readiness the event thread left before this point.
        stoodAside_.store(false);
        ReadOutcome outcome;
        if (space.bytes() >= 2) {
            received = callerReceiver_.receive(descriptor, space, &outcome);
        } else {
            // The ring's last free byte: more may follow.
            received = receiveLastByte(descriptor, space.first, &outcome);
        }
        // Published while the descriptor is still this connection's: a
        // connection made afterwards drops what came before it.
        if (received == Received::EMPTIED || received == Received::MORE) publishReceived(outcome.bytes);
    }
    switch (received) {
    case Received::NOTHING: callerBehind_ = false; return 0;
    case Received::FAILED:
        // The event thread finds the end of file or the reset's aftermath
        // again and handles the loss as its own.
        callerBehind_ = false;
        postLossCheck();
        return -1;
    case Received::EMPTIED:
    case Received::MORE: break;
    }
    callerBehind_ = received == Received::MORE;
    raise(PORT_EVENT_DATA);
    return 1;
}

void PortChannel::callerLeave(bool keepInputAway) {
    for (;;) {
        // What the event thread left to this caller, or what the last
        // receive left behind, is read before the port is handed back: no
        // new readiness would come for it.
        while (callerBehind_ || stoodAside_.load())
            if (callerRead() <= 0) break;
        // Given back (or kept away) while the claim is held, by its one
        // holder: once given back, bytes that came after the last receive
        // wake the event thread, which stands aside until the claim is
        // released and leaves them to the look below. Kept away, they wait
        // in the socket for the next caller's write, which drops them, or
        // for the look of the group's second thread, which gives the
        // interest back.
        const bool kept = keepInputAway && !inputWanted_.load() && inputTakenFrom_ >= 0 && link_.load() == Link::UP;
        if (kept)
            armInputLook();
        else
            giveInputInterestBack();
        reader_.store(NOBODY);
        // A readiness the event thread met after that look, or a wish for
        // the interest that came after it; unless another reader has the
        // port by now (it reads those bytes and sees the wish), see to them.
        const bool wanted = kept && inputWanted_.load();
        if (!stoodAside_.load() && !wanted) return;
        int nobody = NOBODY;
        if (!reader_.compare_exchange_strong(nobody, CALLER)) return;
        callerBehind_ = stoodAside_.exchange(false);
        if (wanted) keepInputAway = false;
    }
}

bool PortChannel::callerGiveInputBack() {
    if (!inputUnwatched_.load()) return true;
    // Wished before the claim (both sequentially consistent, as a leave's
    // release of the claim and its look at the wish): either the holder
    // leaving sees the wish, or this sees no holder.
    inputWanted_.store(true);
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, CALLER)) return false;
    callerBehind_ = stoodAside_.exchange(false);
    callerLeave(false);
    return true;
}

void PortChannel::armInputLook() {
    if (inputLookArmed_.load(std::memory_order_relaxed) || inputLookArmed_.exchange(true)) return;
    // The timer is touched on the group's second thread alone.
    asio::post(group_.context(), [self = shared_from_this()] { self->startInputLook(); });
}

void PortChannel::startInputLook() {
    takesAtLook_ = callerTakes_.load(std::memory_order_relaxed);
    inputLook_.expires_after(INPUT_LOOK_PERIOD);
    inputLook_.async_wait([self = shared_from_this()](const asio::error_code &error) {
        if (!error) self->lookAtInputLeftAway();
    });
}

void PortChannel::lookAtInputLeftAway() {
    if (link_.load() == Link::CLOSED) return;
    // A caller took the port since the last look: the calls go on, and
    // each takes and keeps the interest away by itself.
    if (callerTakes_.load(std::memory_order_relaxed) != takesAtLook_) {
        startInputLook();
        return;
    }
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, CALLER)) {
        startInputLook();
        return;
    }
    // Nobody took the port for a whole period: the interest comes back as
    // a caller's leave gives it back, and unsolicited bytes, a late answer
    // or the peer's close reach the driver as usual. Cleared under the
    // claim, where a leave arms the next look.
    inputLookArmed_.store(false);
    callerBehind_ = stoodAside_.exchange(false);
    callerLeave(false);
}

void PortChannel::discardUnwatchedInput(int descriptor) {
    uint8_t unread[512];
    for (;;) {
        // The system call itself, as every receive of a socket here.
        long got = systemCall(SYS_recvfrom, descriptor, reinterpret_cast<long>(unread),
                              static_cast<long>(sizeof unread), static_cast<long>(MSG_DONTWAIT));
        if (got > 0) {
            capture::captureLine(text_, boardType_, capture::Direction::READ, unread, static_cast<std::size_t>(got));
            continue;
        }
        if (got == -EINTR) continue;
        // Emptied, or the end of file or a failure, which its reader meets.
        return;
    }
}

bool PortChannel::servesDriverPort(int16_t portNumber) const {
    return dataEvent_.proc.load(std::memory_order_acquire) != nullptr &&
           dataEvent_.portNumber.load(std::memory_order_relaxed) == portNumber;
}

}  // namespace talven::runtime

using talven::runtime::channelOfDriverPort;

extern "C" {

TALVEN_RUNTIME_API TalvenCallerPort *talvenRuntimeCallerAttach(int16_t portNumber) {
    auto channel = channelOfDriverPort(portNumber);
    if (!channel) return nullptr;
    return new (std::nothrow) TalvenCallerPort{std::move(channel)};
}

TALVEN_RUNTIME_API void talvenRuntimeCallerDetach(TalvenCallerPort *port) { delete port; }

TALVEN_RUNTIME_API int talvenRuntimeCallerTake(TalvenCallerPort *port) {
    return port && port->channel->callerTake() ? 1 : 0;
}

TALVEN_RUNTIME_API int talvenRuntimeCallerWait(TalvenCallerPort *port, int wakeDescriptor, int timeoutMs) {
    return port->channel->callerWait(wakeDescriptor, timeoutMs);
}

TALVEN_RUNTIME_API int talvenRuntimeCallerRead(TalvenCallerPort *port) { return port->channel->callerRead(); }

TALVEN_RUNTIME_API void talvenRuntimeCallerLeave(TalvenCallerPort *port, int answered) {
    port->channel->callerLeave(answered != 0);
}

TALVEN_RUNTIME_API int talvenRuntimeCallerInputLeft(TalvenCallerPort *port) {
    return port && port->channel->inputLeftToCallers() ? 1 : 0;
}

TALVEN_RUNTIME_API int talvenRuntimeCallerGiveInputBack(TalvenCallerPort *port) {
    return !port || port->channel->callerGiveInputBack() ? 1 : 0;
}

}  // extern "C"
