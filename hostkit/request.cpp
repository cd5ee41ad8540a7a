// A request of the host kit: its record and buffer, its end, and the
// synchronous wait for it; the Result it ends with, in words.
#include "hostkit/host.h"

#include <linux/futex.h>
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

void Request::prepare(Port &port, int8_t command, int16_t unit) {
    DriverRequest &record = slot_.record;
    record.busy = 0;
    record.command = command;
    record.port = port.number();
    record.bufferSize = static_cast<int16_t>(REQUEST_BUFFER_BYTES);
    record.buffer = buffer_;
    record.unit = unit;
    record.hostStatus = 0;
    record.auxStatus = 0;
    record.error = 0;
    record.completion = &Request::onCompletion;
    port_ = &port;
    unit_ = unit;
    result_ = Result();
}

int Request::onCompletion(DriverRequest *record) {
    // The record is the first member of its slot, and the owner follows it.
    Request *request = reinterpret_cast<Slot *>(record)->owner;
    if (request->port_ && !request->callback_) request->port_->noteRoundTrip(Clock::now() - request->submitted_);
    request->finish(resultOf(*record));
    return 0;
}

void Request::finish(const Result &result) {
    if (port_) port_->outstanding_.unlist(*this);
    result_ = result;
    if (Callback callback = callback_) {
        void *context = context_;
        state_.store(ENDED, std::memory_order_release);
        // Last touch of the request by the kit: the callback may reuse it.
        callback(*this, context);
        return;
    }
    // A waiter still spinning may return (and free the request) as soon as
    // it sees ENDED: nothing here touches the request after it.
    if (state_.exchange(ENDED, std::memory_order_acq_rel) != SLEEPING) return;
    // One that sleeps waits for wakerDone_ before it returns.
    wakeAll(state_);
    wakerDone_.store(true, std::memory_order_release);
}

void Request::spinThenSleep(Clock::time_point giveUp, bool bounded) {
    if (state_.load(std::memory_order_acquire) == ENDED) return;
    // A hand-off to a sleeping thread costs about as much as a loopback
    // round trip; spinning for about one round trip first saves it.
    Clock::time_point spinUntil = Clock::now() + (port_ ? port_->spinBudget() : std::chrono::nanoseconds(0));
    if (bounded) spinUntil = std::min(spinUntil, giveUp);
    for (unsigned spins = 1; state_.load(std::memory_order_acquire) != ENDED; ++spins) {
        if ((spins & 63) == 0 && Clock::now() >= spinUntil) break;
        cpuRelax();
    }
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
    // The end has stored ENDED and is about to wake this thread, or has.
    for (unsigned spins = 1; !wakerDone_.load(std::memory_order_acquire); ++spins) {
        if (spins % 1024 == 0)
            std::this_thread::yield();  // the end's thread was preempted
        else
            cpuRelax();
    }
}

Result Request::wait() {
    spinThenSleep(Clock::time_point::max(), false);
    return result_;
}

bool Request::waitFor(std::chrono::milliseconds limit) {
    spinThenSleep(Clock::now() + limit, true);
    return !pending();
}

}  // namespace talven::hostkit
