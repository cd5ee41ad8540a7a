// A request of the host kit: its record and buffer, its end, and the
// synchronous wait for it; the Result it ends with, in words.
#include "hostkit/host.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

#include "hostkit/cpu_relax.h"
#include "hostkit/driver_records.h"
#include "runtime/caller_read.h"

namespace talven::hostkit {
namespace {

// The futex calls on a request's state word. The word is a plain int of
// 4 bytes inside std::atomic<int>.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

int *wordOf(std::atomic<int> &state) { return reinterpret_cast<int *>(&state); }

// Sleeps while the word holds `expected`, at most until `giveUp` when
// bounded; returns on a wake-up, a changed word, a signal or the time.
void sleepWhile(std::atomic<int> &state, int expected, Clock::time_point giveUp, bool bounded) {
    if (!bounded) {
        ::syscall(SYS_futex, wordOf(state), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return;
    }
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET.
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(giveUp.time_since_epoch()).count();
    timespec until{};
    until.tv_sec = static_cast<time_t>(sinceEpoch / 1000000000);
    until.tv_nsec = static_cast<long>(sinceEpoch % 1000000000);
    ::syscall(SYS_futex, wordOf(state), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeAll(std::atomic<int> &state) {
    ::syscall(SYS_futex, wordOf(state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The eventfd a thread that reads its port while it waits also waits for:
// an end on another thread (the response time-out, a flush, a cancel)
// writes it. One per thread, made at its first such wait.
class WakeDescriptor {
public:
    WakeDescriptor() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~WakeDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    WakeDescriptor(const WakeDescriptor &) = delete;
    WakeDescriptor &operator=(const WakeDescriptor &) = delete;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

int threadWakeDescriptor() {
    thread_local WakeDescriptor own;
    return own.descriptor();
}

void wakeReader(int descriptor) {
    const uint64_t one = 1;
    while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR) {}
}

void drainWakes(int descriptor) {
    uint64_t count;
    while (::read(descriptor, &count, sizeof count) < 0 && errno == EINTR) {}
}

// Waiters that may spin, waiting right now (spinning, reading or asleep),
// in the whole process.
std::atomic<int> waitingWaiters{0};

// Counts a synchronous call's waiter for as long as it waits.
struct CountedWaiter {
    CountedWaiter() { waitingWaiters.fetch_add(1, std::memory_order_relaxed); }
    ~CountedWaiter() { waitingWaiters.fetch_sub(1, std::memory_order_relaxed); }
    CountedWaiter(const CountedWaiter &) = delete;
    CountedWaiter &operator=(const CountedWaiter &) = delete;
};

int usableCores() {
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The whole milliseconds left until `giveUp`, rounded up; 0 once it passed.
int millisecondsUntil(Clock::time_point giveUp) {
    auto left = giveUp - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// ---------------------------------------------------------------- Result

std::string Result::describe() const {
    switch (kit) {
    case Kit::NONE:
        if (ok()) return "success";
        return (error == 0 ? std::string("the driver failed the request") : explainError(error)) + " (" +
               statusText(hostStatus, error) + ")";
    case Kit::WITHDRAWN:
        return "withdrawn by a flush or unit close before it ended (" + statusText(hostStatus, error) + ")";
    case Kit::CANCELLED: return "cancelled";
    case Kit::REFUSED: return "refused: the data does not fit a request buffer (256 bytes)";
    case Kit::NOT_OPEN: return "refused: the port is closed";
    case Kit::NO_DRIVER: return "the driver serves no request";
    }
    return "unknown";
}

ErrorKind Result::kind() const {
    switch (kit) {
    case Kit::NONE:
        if (ok()) return ErrorKind::NONE;
        // A failed status with internal error 0 still failed.
        return error == 0 ? ErrorKind::REFUSED : errorKind(error);
    case Kit::NOT_OPEN: return ErrorKind::CONNECTION;
    case Kit::WITHDRAWN:
    case Kit::CANCELLED:
    case Kit::REFUSED:
    case Kit::NO_DRIVER: break;
    }
    return ErrorKind::REFUSED;
}

// ---------------------------------------------------------------- Request

Request::Request() : Request(nullptr, nullptr) {}

Request::Request(Callback callback, void *context) : callback_(callback), context_(context) {
    std::memset(&slot_.record, 0, sizeof slot_.record);
    slot_.owner = this;
    std::memset(buffer_, 0, sizeof buffer_);
}

void Request::setCallback(Callback callback, void *context) {
    callback_ = callback;
    context_ = context;
}

int Request::onCompletion(DriverRequest *record) {
    // The record is the first member of its slot, and the owner follows it.
    Request *request = reinterpret_cast<Slot *>(record)->owner;
    // The usual end of a request with a callback, with nothing kept across
    // a call; every other end out of line.
    const Callback callback = request->callback_;
    Port *port = request->port_;
    if (!callback || !port || !port->outstanding_.unlistAtOnce(*request)) return request->endOtherwise(*record);
    request->result_ = resultOf(*record);
    void *context = request->context_;
    request->state_.store(ENDED, std::memory_order_release);
    // Last touch of the request by the kit: the callback may reuse it.
    callback(*request, context);
    return 0;
}

int Request::endOtherwise(const DriverRequest &record) {
    if (timed_ && !callback_ && port_) port_->noteRoundTrip(Clock::now() - submitted_);
    finish(resultOf(record));
    return 0;
}

void Request::finish(const Result &result) {
    result_ = result;
    if (port_) port_->outstanding_.unlist(*this);
    if (Callback callback = callback_) {
        void *context = context_;
        state_.store(ENDED, std::memory_order_release);
        // Last touch of the request by the kit: the callback may reuse it.
        callback(*this, context);
        return;
    }
    wakeWaiter();
}

void Request::wakeWaiter() {
    // A waiter still spinning or reading may return (and free the request)
    // as soon as it sees ENDED: nothing here touches the request after it.
    int before = state_.exchange(ENDED, std::memory_order_acq_rel);
    if (before != SLEEPING && before != READING) return;
    // One that sleeps, or waits for its port and wake descriptor, waits
    // for wakerDone_ before it returns.
    if (before == SLEEPING)
        wakeAll(state_);
    else
        wakeReader(wakeDescriptor_);
    wakerDone_.store(true, std::memory_order_release);
}

bool Request::spinForEnd(Clock::time_point giveUp, bool bounded) {
    if (state_.load(std::memory_order_acquire) == ENDED) return true;
    // A hand-off to a sleeping thread costs about as much as a loopback
    // round trip; spinning for about one round trip first saves it. Only
    // while at most a quarter of the cores' worth of threads wait (so at
    // most a quarter of the cores spin): the answers need the other cores
    // (event threads, peers), and a waiter that does not spin reads its
    // port itself. With more waiters spinning cost more than it saved (16
    // and 32 waiting threads on 13 cores: 0.42-0.48x the raw blocking
    // clients with every waiter allowed to spin, 0.55-0.62x without).
    static const int waitersAtMost = std::max(1, usableCores() / 4);
    if (!port_ || waitingWaiters.load(std::memory_order_relaxed) > waitersAtMost) return false;
    // The last waiter read the port itself and kept the event thread's
    // interest in it away (after this submission looked, or the submission
    // would not have taken the time): nobody would read the answer this
    // spins for.
    if (port_->inputLeftToWaiters()) return false;
    // The budget counts from the submission, whose time the round trip's
    // measure took already: no clock read before the first look.
    Clock::time_point spinUntil = submitted_ + port_->spinBudget();
    if (bounded) spinUntil = std::min(spinUntil, giveUp);
    for (unsigned spins = 1;; ++spins) {
        if (state_.load(std::memory_order_acquire) == ENDED) return true;
        if ((spins & 63) == 0 && Clock::now() >= spinUntil) return false;
        cpuRelax();
    }
}

void Request::sleepUntilEnd(Clock::time_point giveUp, bool bounded) {
    // Whoever reads the answer now, it is not this thread.
    if (port_) port_->leaveInputToEventThread();
    // SLEEPING tells the end to wake this thread; a wait that timed out
    // before may have set it already.
    int expected = PENDING;
    if (state_.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel))
        slept_ = true;
    else if (expected == ENDED && !slept_)
        return;
    while (state_.load(std::memory_order_acquire) != ENDED) {
        if (bounded && Clock::now() >= giveUp) return;
        sleepWhile(state_, SLEEPING, giveUp, bounded);
    }
    awaitWaker();
}

void Request::awaitWaker() {
    // The end has stored ENDED and is about to wake this thread, or has.
    for (unsigned spins = 1; !wakerDone_.load(std::memory_order_acquire); ++spins) {
        if (spins % 1024 == 0)
            std::this_thread::yield();  // the end's thread was preempted
        else
            cpuRelax();
    }
}

bool Request::readWhileWaiting(Clock::time_point giveUp, bool bounded) {
    if (state_.load(std::memory_order_acquire) == ENDED) return true;
    if (!port_) return false;
    // Answers of other requests would end those on this thread: only while
    // this one is the port's only one.
    TalvenCallerPort *reading = port_->callerPort();
    const int wake = threadWakeDescriptor();
    if (!reading || wake < 0 || !port_->onlyOutstanding(*this) || !talvenRuntimeCallerTake(reading)) return false;
    wakeDescriptor_ = wake;
    bool timedOut = false;
    bool answeredHere = false;
    while (state_.load(std::memory_order_acquire) == PENDING) {
        int timeoutMs = -1;
        if (bounded && (timeoutMs = millisecondsUntil(giveUp)) == 0) {
            timedOut = true;
            break;
        }
        int expected = PENDING;
        if (!state_.compare_exchange_strong(expected, READING, std::memory_order_acq_rel)) break;
        const int ready = talvenRuntimeCallerWait(reading, wake, timeoutMs);
        expected = READING;
        if (!state_.compare_exchange_strong(expected, PENDING, std::memory_order_acq_rel)) {
            // Ended on another thread, which writes the wake descriptor.
            awaitWaker();
            drainWakes(wake);
            break;
        }
        // The data event for what came runs the driver's receive path here,
        // which ends the request on this thread when its answer is whole.
        if (ready < 0) break;
        if (ready > 0) {
            const int got = talvenRuntimeCallerRead(reading);
            if (got < 0) break;
            answeredHere = got > 0 && state_.load(std::memory_order_acquire) == ENDED;
        }
    }
    // Answered by this thread's reads: the next call is likely to read the
    // port as well, and the event thread's interest in it may stay away.
    talvenRuntimeCallerLeave(reading, answeredHere ? 1 : 0);
    return timedOut || state_.load(std::memory_order_acquire) == ENDED;
}

void Request::awaitEnd(Clock::time_point giveUp, bool bounded) {
    if (timed_) {
        // Counted for the spins of other waiters while it waits; one that
        // reads its port because the last one did is not: it never spins,
        // and the count's cache line, shared by every waiting thread of the
        // process, need not move twice a call.
        const CountedWaiter counted;
        if (spinForEnd(giveUp, bounded) || readWhileWaiting(giveUp, bounded)) return;
        sleepUntilEnd(giveUp, bounded);
        return;
    }
    if (readWhileWaiting(giveUp, bounded)) return;
    sleepUntilEnd(giveUp, bounded);
}

Result Request::wait() {
    awaitEnd(Clock::time_point::max(), false);
    return result_;
}

bool Request::waitFor(std::chrono::milliseconds limit) {
    awaitEnd(Clock::now() + limit, true);
    return !pending();
}

// ---------------------------------------------------------------- Port

Port::CallerPortHold::~CallerPortHold() { talvenRuntimeCallerDetach(port.load()); }

TalvenCallerPort *Port::callerPort() {
    TalvenCallerPort *attached = callerPort_.port.load(std::memory_order_acquire);
    if (attached) return attached;
    TalvenCallerPort *found = talvenRuntimeCallerAttach(number_);
    if (!found) return nullptr;
    if (callerPort_.port.compare_exchange_strong(attached, found, std::memory_order_acq_rel)) return found;
    talvenRuntimeCallerDetach(found);  // another waiter attached first
    return attached;
}

bool Port::onlyOutstanding(const Request &request) const { return outstanding_.onlyListed(request); }

bool Port::inputLeftToWaiters() const {
    TalvenCallerPort *reading = attachedCallerPort();
    return reading && talvenRuntimeCallerInputLeft(reading);
}

void Port::leaveInputToEventThread() {
    // A waiter that read the port last may have kept the event thread's
    // interest in it away; a caller that holds the port now sees the wish
    // and gives the interest back as it leaves.
    if (TalvenCallerPort *reading = attachedCallerPort()) talvenRuntimeCallerGiveInputBack(reading);
}

}  // namespace talven::hostkit
