// A synchronous caller's reading of its port (caller_read.h): the caller's
// side of the claim on the ring described in port_channel.h.
#include "runtime/caller_read.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/port_channel.h"

struct TalvenCallerPort {
    std::shared_ptr<talven::runtime::PortChannel> channel;
};

namespace talven::runtime {
namespace {

// One byte, where the ring's end leaves no room for receiveOnce's look
// behind the bytes: more may follow.
Received receiveLastByte(int descriptor, uint8_t *area, ReadOutcome *outcome) {
    ssize_t got;
    do {
        got = ::recv(descriptor, area, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 1) {
        outcome->bytes = 1;
        return Received::MORE;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::NOTHING;
    return Received::FAILED;
}

}  // namespace

bool PortChannel::callerTake() {
    // Serial lines keep their event thread's read, which also looks for a
    // hang-up before each wait.
    if (std::strcmp(boardType_, "TCPIP") != 0 || link_.load() != Link::UP) return false;
    int nobody = NOBODY;
    if (!reader_.compare_exchange_strong(nobody, CALLER)) return false;
    // A readiness the event thread left to the caller before: read first.
    callerBehind_ = stoodAside_.exchange(false);
    takeInputInterest();
    return true;
}

void PortChannel::takeInputInterest() {
    // The event thread would wake for every answer this caller reads only
    // to stand aside: its interest in the input is taken away meanwhile
    // (a hang-up or an error still wakes it).
    WriterInFlight inUse(writersInFlight_);
    int descriptor = writeDescriptor_.load();
    if (descriptor >= 0 && descriptor_.watchInput(descriptor, false)) inputTakenFrom_ = descriptor;
}

void PortChannel::giveInputInterestBack() {
    if (inputTakenFrom_ < 0) return;
    WriterInFlight inUse(writersInFlight_);
    // Another descriptor by now (the channel was lost and made again): that
    // one was watched from the start.
    if (writeDescriptor_.load() == inputTakenFrom_) descriptor_.watchInput(inputTakenFrom_, true);
    inputTakenFrom_ = -1;
}

int PortChannel::callerWait(int wakeDescriptor, int timeoutMs) {
    if (callerBehind_) return 1;
    WriterInFlight inUse(writersInFlight_);
    int descriptor = writeDescriptor_.load();
    if (descriptor < 0 || link_.load() != Link::UP) return -1;
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    int ready = ::poll(waits, 2, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    // A hang-up or an error shows as readable too: the read tells which.
    return waits[0].revents != 0 ? 1 : 0;
}

int PortChannel::callerRead() {
    Received received = Received::NOTHING;
    {
        WriterInFlight inUse(writersInFlight_);
        int descriptor = writeDescriptor_.load();
        if (descriptor < 0 || link_.load() != Link::UP) return -1;
        std::size_t room = 0;
        uint8_t *area = freeArea(&room);
        if (room == 0) {
            // The driver empties the ring on every data event.
            raise(PORT_EVENT_DATA);
            area = freeArea(&room);
            if (room == 0) return -1;
        }
        // Cleared right before the receive, which takes every byte of a
        // readiness the event thread left before this point.
        stoodAside_.store(false);
        ReadOutcome outcome;
        if (room >= 2) {
            received = callerReceiver_.receive(descriptor, area, room, &outcome);
        } else {
            // The last byte before the ring's end: more may follow.
            received = receiveLastByte(descriptor, area, &outcome);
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

void PortChannel::callerLeave() {
    for (;;) {
        // What the event thread left to this caller, or what the last
        // receive left behind, is read before the port is handed back: no
        // new readiness would come for it.
        while (callerBehind_ || stoodAside_.load())
            if (callerRead() <= 0) break;
        // Given back while the claim is held, by its one holder: bytes that
        // came after the last receive wake the event thread now, which
        // stands aside until the claim is released and leaves them to the
        // look below.
        giveInputInterestBack();
        reader_.store(NOBODY);
        // A readiness the event thread met after that look; unless another
        // reader has the port by now (it reads those bytes), read them too.
        if (!stoodAside_.load()) return;
        int nobody = NOBODY;
        if (!reader_.compare_exchange_strong(nobody, CALLER)) return;
        callerBehind_ = stoodAside_.exchange(false);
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

TALVEN_RUNTIME_API void talvenRuntimeCallerLeave(TalvenCallerPort *port) { port->channel->callerLeave(); }

}  // extern "C"
