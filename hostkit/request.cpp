// A request of the host kit: its record and buffer, its end, and the
// synchronous wait for it; the Result it ends with, in words.
#include "hostkit/host.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hostkit/driver_records.h"

namespace talven::hostkit {
namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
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
    case Kit::CANCELLED:
        return "cancelled";
    case Kit::REFUSED:
        return "refused: the data does not fit a request buffer (256 bytes)";
    case Kit::NOT_OPEN:
        return "refused: the port is closed";
    case Kit::NO_DRIVER:
        return "the driver serves no request";
    }
    return "unknown";
}

ErrorKind Result::kind() const {
    switch (kit) {
    case Kit::NONE:
        if (ok()) return ErrorKind::NONE;
        // A failed status with internal error 0 still failed.
        return error == 0 ? ErrorKind::REFUSED : errorKind(error);
    case Kit::NOT_OPEN:
        return ErrorKind::CONNECTION;
    case Kit::WITHDRAWN:
    case Kit::CANCELLED:
    case Kit::REFUSED:
    case Kit::NO_DRIVER:
        break;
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

bool Request::pending() const { return state_.load(std::memory_order_acquire) != ENDED; }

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
    if (request->port_) request->port_->noteRoundTrip(Clock::now() - request->submitted_);
    request->finish(resultOf(*record));
    return 0;
}

void Request::finish(const Result &result) {
    if (port_) port_->forget(*this);
    result_ = result;
    if (Callback callback = callback_) {
        void *context = context_;
        state_.store(ENDED, std::memory_order_release);
        // Last touch of the request by the kit: the callback may reuse it.
        callback(*this, context);
        return;
    }
    int expected = PENDING;
    if (state_.compare_exchange_strong(expected, ENDED, std::memory_order_acq_rel)) return;
    // A waiter sleeps: it may see ENDED only under the lock, so it cannot
    // return (and free the request) before this lock is released.
    std::lock_guard<std::mutex> hold(sleepMutex_);
    state_.store(ENDED, std::memory_order_release);
    ended_.notify_all();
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
    std::unique_lock<std::mutex> hold(sleepMutex_);
    int expected = PENDING;
    if (!state_.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel) && expected == ENDED)
        return;
    while (state_.load(std::memory_order_acquire) != ENDED) {
        if (!bounded)
            ended_.wait(hold);
        else if (ended_.wait_until(hold, giveUp) == std::cv_status::timeout)
            return;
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
