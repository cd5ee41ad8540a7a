// One open port of the runtime: a TCP connection or a serial device.
//
// Threads. The driver calls the operations (read, write, check, ...) on any
// thread, usually with its port lock held. Everything that touches the
// port's descriptor and its asio objects runs on the port's event thread
// (the completions of its asio operations are handed to it). The way of a request takes
// no lock of the runtime's: the two sides share
//   the event registrations   atomics; changed under controlMutex_, which
//                             nothing else takes;
//   the received bytes        a ring the event thread fills and PortRead
//                             and PortWrite drain, ordered by its two
//                             counters;
//   the write descriptor      writers count themselves in; the event thread
//                             takes the descriptor away and waits for the
//                             writers in flight before it closes it, so a
//                             write never meets a closed or reused one.
// The driver's lock is never taken here, so no cycle can form.
//
// Received bytes. The event thread reads whatever arrived into the ring,
// one read per readiness of the descriptor (ready_descriptor.h), and raises
// the data event; the driver's PortRead calls then copy from the ring
// without a system call.
//
// A synchronous caller of the host kit may take the reading over while it
// waits for its answer (caller_read.cpp): it waits for the socket itself,
// fills the ring and raises the data event on its own thread. One reader at
// a time, by one atomic word: the event thread claims it for each read too,
// and a readiness it meets while a caller reads it leaves to that caller,
// which reads once more before it hands the port back.
#ifndef TALVEN_RUNTIME_PORT_CHANNEL_H
#define TALVEN_RUNTIME_PORT_CHANNEL_H

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/host_runtime.h"
#include "runtime/port_name.h"
#include "runtime/ready_descriptor.h"

namespace talven::runtime {

class EventGroup;

class PortChannel : public std::enable_shared_from_this<PortChannel>, public Watcher {
public:
    virtual ~PortChannel();
    PortChannel(const PortChannel &) = delete;
    PortChannel &operator=(const PortChannel &) = delete;

    // Makes the port ready at PortOpen: a serial device is opened and read
    // from here on; a TCP port waits for PortInitChannel. 0 or an RT_ERROR_.
    virtual int16_t open() = 0;
    virtual int16_t initChannel() = 0;

    int16_t setEventProc(PortEventProc proc, int16_t portNumber, int16_t kind);
    int16_t check() const { return link_.load() == Link::UP ? 0 : downCode(); }
    // The driver reads until a read finds nothing, so every answer ends
    // with a read that finds the ring empty: that one is a few loads, in
    // line in the caller.
    int16_t read(uint8_t *destination, int16_t *count) {
        if (!count) return 0;
        int16_t room = *count;
        *count = 0;
        if (room <= 0 || !destination) return 0;
        uint32_t begin = heldBegin_.load(std::memory_order_acquire);
        if (heldEnd_.load(std::memory_order_acquire) != begin)
            return takeHeld(destination, static_cast<uint32_t>(room), begin, count);
        return nothingHeld();
    }
    int16_t write(const uint8_t *source, int16_t count);
    void boardParam(const char *key, char destination[256]) const;
    // The driver is done with the port: stop everything on the event thread.
    void close();

    // A synchronous caller's reading (caller_read.cpp), all on the caller's
    // thread. callerTake claims it (false: a TCP port only, not while
    // another reads); the others only between a take and its leave.
    bool callerTake();
    // 1 when bytes may be there, 0 when `wakeDescriptor` became readable or
    // `timeoutMs` (-1: none) passed, -1 when the port cannot be read here.
    int callerWait(int wakeDescriptor, int timeoutMs);
    // One receive into the ring and the data event for it: 1 bytes came,
    // 0 none, -1 the port cannot be read here (a loss is handed to the
    // event thread).
    int callerRead();
    // Hands the reading back to the event thread, reading first whatever
    // that thread left to this caller. `keepInputAway`: the caller's
    // request was answered here, and another is likely to follow soon;
    // the event thread's interest in the input stays away until a caller
    // takes the port again or, failing that, for a short while at most
    // (caller_read.cpp).
    void callerLeave(bool keepInputAway);
    // Whether the event thread's interest in the input is away (a caller
    // reads the port, or one did last and the interest has not come back
    // yet): a waiter that spins would wait for a read that nobody makes.
    bool inputLeftToCallers() const { return inputUnwatched_.load(std::memory_order_relaxed); }
    // Gives the interest a caller kept away back now (true), unless a
    // caller holds the port right now (false: it decides when it leaves).
    bool callerGiveInputBack();
    // The driver's port `portNumber` has its data event registered here.
    bool servesDriverPort(int16_t portNumber) const;

    EventGroup &group() { return group_; }

protected:
    enum class Link { IDLE, CONNECTING, UP, DOWN, CLOSED };
    // How frames go out, and whether the kernel's input queue may have to
    // be emptied before one: a socket's never is (see write), a terminal's
    // sometimes.
    enum class Transport { SOCKET, TERMINAL };

    PortChannel(EventGroup &group, std::string text, const char *boardType, Transport transport);

    // Event thread: the channel is usable on `descriptor`, which the port
    // owns from here on (read and written, closed with the channel).
    void channelUp(int descriptor);
    // The same for a channel that open() made usable at once, on the
    // opening thread, before the port is known to anybody else. False when
    // the descriptor cannot be used (it is closed).
    bool openedAtOnce(int descriptor);
    // Event thread: the channel failed; readers see lostCode() from now on.
    void channelLost();
    // Event thread: an attempt to make the channel failed; `reason` is an
    // RT_ERROR_ code when the cause is known (refused, no such host,
    // unreachable), 0 when it is not (no answer in time). `detail` names it
    // for the log. Channel starts still waiting learn a known reason at
    // once; the background attempts go on either way.
    void attemptFailed(int16_t reason, const std::string &detail);
    // Event thread: waits the back-off, then calls reestablish().
    void scheduleReestablish();
    void cancelReestablish();
    void resetBackoff();

    void startReading();
    // Event thread: whether the next read may be wanted (the channel is up
    // and the ring has room; a full ring pauses reading).
    bool readMayStart();
    [[gnu::noinline]] bool readsAfterPause(uint32_t end);

    void raise(int16_t kind);
    void postRaise(int16_t kind);
    void postStartReading();
    // A write failed: the event thread looks whether the channel is lost.
    void postLossCheck();
    void checkForLoss();

    // Event thread: the transport's own parts. closeTransport ends what the
    // transport has under way besides the channel's descriptor (an attempt
    // to connect).
    virtual void closeTransport() = 0;
    virtual void reestablish() = 0;
    virtual int16_t lostCode() const = 0;

    EventGroup &group_;
    const std::string text_;
    const char *const boardType_;
    const Transport transport_;

    std::atomic<Link> link_{Link::IDLE};
    std::atomic<bool> everUp_{false};
    // PortInitChannel calls waiting for their connection event. Cleared by
    // the event and by every write: the driver sends nothing while it
    // waits, so a write means the wait is over and a later connection
    // answers nobody.
    std::atomic<int> connectionWanted_{0};
    // Why the last frame could not be sent, or why the channel start that
    // waited could not be answered; the next read that finds no bytes
    // reports it once.
    std::atomic<int16_t> unsentFailure_{0};
    // The known cause of the last failed attempt, 0 when unknown or after
    // the channel came up; what a port that was never up reports.
    std::atomic<int16_t> lastFailure_{0};
    // Background re-establishing is on once the channel was started.
    bool channelStarted_ = false;  // event thread
    std::string loggedFailure_;    // event thread: the failure last logged

private:
    // A power of two, so that the ring's counters may wrap.
    static constexpr uint32_t HELD_BYTES = 4096;

    struct Registration {
        std::atomic<PortEventProc> proc{nullptr};
        std::atomic<int16_t> portNumber{0};
    };

    // Event thread: the descriptor is readable (Watcher).
    void ready(uint32_t events) override;
    // Reads while a read is wanted and the descriptor may hold bytes.
    void readWhileReady();
    void readOnce();
    // Claims the ring for one read; false when a synchronous caller reads
    // it now, which then answers for this readiness.
    bool claimForEventThread();
    [[gnu::noinline]] bool claimAfterStandingAside();
    void releaseEventClaim();
    void readFailed();
    // The data event, raised by the event thread's read.
    void raiseData();
    // The reader's: `bytes` more in the ring, where freeSpace pointed.
    void publishReceived(std::size_t bytes);
    // Writes them to the capture file, when one is open.
    [[gnu::noinline, gnu::cold]] void captureReceived(uint32_t end, std::size_t bytes);
    // The ring's free part, for the next receive: across its end.
    FreeSpace freeSpace();

    // PortRead with bytes held from `begin` on: moves up to `room` of them
    // to `destination` and their number to `*count`, and answers as read.
    [[gnu::noinline]] int16_t takeHeld(uint8_t *destination, uint32_t room, uint32_t begin, int16_t *count);
    // The same, when the held bytes lie across the ring's end or another
    // reader moved heldBegin_ since `begin` was loaded.
    [[gnu::noinline]] int16_t takeHeldSlowly(uint8_t *destination, uint32_t room, uint32_t begin, int16_t *count);
    void tookHeld() {
        if (readPaused_.load()) resumeReading();
    }
    // PortRead's answer when it found no bytes.
    int16_t nothingHeld() {
        if (unsentFailure_.load(std::memory_order_relaxed) != 0 || link_.load() != Link::UP) return readFailure();
        return 0;
    }
    // A read that found no bytes, on a port with a frame that could not be
    // sent or a channel that is not up: why.
    [[gnu::noinline]] int16_t readFailure();
    // With the descriptor writes go to, counted in as a writer: what went
    // out, or -errno.
    long sendBytes(int descriptor, const uint8_t *bytes, std::size_t count);
    // The frame's part after the first `sent` (what the first send
    // answered): waits for room, at most 2 s; what went out.
    [[gnu::noinline]] int16_t sendRest(int descriptor, const uint8_t *source, std::size_t total, long sent);
    [[gnu::noinline]] void discardTerminalInput(int descriptor, bool dropped);
    void discardInput();
    // The parts of discardInput: drops the held bytes (true when there were
    // any), and starts reading again if the ring was full.
    bool dropHeldInput();
    void resumeReading();
    // The caller's, while it holds the claim: the event thread's interest in
    // the input goes away with the take and comes back with the leave.
    void takeInputInterest();
    void giveInputInterestBack();
    // The group's second thread, a while after a caller left with the
    // interest kept away: gives it back unless a caller took the port
    // since the last look.
    void armInputLook();
    void startInputLook();
    void lookAtInputLeftAway();
    // The caller's: whether the interest is still away from the descriptor
    // in use (the last caller kept it away).
    bool inputStillAway();
    // PortWrite, while the interest is away: nobody moved what the socket
    // received since the last caller's read into the ring, so it is read
    // and dropped here (it cannot answer the frame about to go out).
    void discardUnwatchedInput(int descriptor);
    void shutdownOnEventThread();
    // Event thread: no write may use the descriptor any more; it is closed.
    void closeDescriptor();
    // Event thread: the descriptor openedAtOnce took, read from now on.
    void adopt(int descriptor);
    // What a port that cannot send reports: the loss once it was up, else
    // the cause of its last failed attempt, else "not connected".
    int16_t downCode() const;

    std::mutex controlMutex_;  // orders changes of the registrations
    Registration dataEvent_;
    Registration connectionEvent_;

    // The ring: bytes [heldBegin_, heldEnd_) (counters modulo 2^32) are
    // received and not yet read. Only the event thread moves heldEnd_;
    // readers move heldBegin_, each by compare-and-swap after copying.
    uint8_t held_[HELD_BYTES];
    std::atomic<uint32_t> heldBegin_{0};
    std::atomic<uint32_t> heldEnd_{0};
    std::atomic<bool> readPaused_{false};  // no read started: the ring is full
    // heldEnd_ when the last frame went out: bytes since then answer it.
    // Kept for terminals only.
    std::atomic<uint32_t> endAtWrite_{0};

    std::atomic<int> writeDescriptor_{-1};
    std::atomic<int> writersInFlight_{0};

    // A writer (or a synchronous caller reading) counted in for as long as
    // it uses the write descriptor.
    class WriterInFlight {
    public:
        explicit WriterInFlight(std::atomic<int> &writers) : writers_(writers) { writers_.fetch_add(1); }
        ~WriterInFlight() { writers_.fetch_sub(1, std::memory_order_release); }
        WriterInFlight(const WriterInFlight &) = delete;
        WriterInFlight &operator=(const WriterInFlight &) = delete;

    private:
        std::atomic<int> &writers_;
    };

    // Who fills the ring: nobody, the event thread for one read, or a
    // synchronous caller until it leaves. The claim orders the ring's end
    // counter and the descriptor's bytes between them.
    enum Reader : int { NOBODY, EVENT_THREAD, CALLER };
    std::atomic<int> reader_{NOBODY};
    // Set by the event thread before it claims a read: a claim that fails
    // leaves it set, and the bytes of that readiness to the caller.
    std::atomic<bool> stoodAside_{false};
    bool callerBehind_ = false;  // the caller's: its last receive left bytes behind
    // The caller's: the descriptor whose input the event thread does not
    // wake for while the caller reads it, -1 when none.
    int inputTakenFrom_ = -1;
    SocketReceiver callerReceiver_;  // the caller's
    // Set while the input interest is away (from before the take's change
    // until after the give-back's): a write then empties the socket first.
    std::atomic<bool> inputUnwatched_{false};
    // Takes of the port by callers, and their number at the last look of
    // the group's second thread (its own).
    std::atomic<uint32_t> callerTakes_{0};
    uint32_t takesAtLook_ = 0;
    // A thread that will not read the port itself wants the interest back
    // (a callback's request, a waiter that sleeps): the holder of the claim
    // gives it back as it leaves instead of keeping it away.
    std::atomic<bool> inputWanted_{false};
    // A look is pending on the group's second thread.
    std::atomic<bool> inputLookArmed_{false};
    asio::steady_timer inputLook_;  // the group's second thread's

    // Event thread only.
    ReadyDescriptor descriptor_;
    bool reading_ = false;  // readWhileReady is on the stack
    int32_t backoffMs_ = 0;
    asio::steady_timer reestablishTimer_;
};

// The port whose data event the driver's port `portNumber` registered
// (host_runtime.cpp); null when there is none.
std::shared_ptr<PortChannel> channelOfDriverPort(int16_t portNumber);

// One file per transport (tcp_channel.cpp, serial_channel.cpp).
std::shared_ptr<PortChannel> makeTcpChannel(const PortName &name, const char *text, EventGroup &group);
std::shared_ptr<PortChannel> makeSerialChannel(const PortName &name, const char *text, EventGroup &group);

}  // namespace talven::runtime

#endif
