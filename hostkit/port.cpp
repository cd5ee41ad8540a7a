// A port of the host kit: the driver's port record and unit array it owns,
// the requests it submits and the ones a flush or unit close withdraws.
#include "hostkit/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostkit/driver_records.h"

namespace talven::hostkit {

// ---------------------------------------------------------------- Port

Port::Port(Host &host, std::string name, int16_t unitCount)
    : host_(&host), name_(std::move(name)), unitCount_(std::max<int16_t>(unitCount, 0)) {
    // Zeroed, as malloc aligns: the driver finds empty queues, no trace,
    // zero counters. The room of the host interface, which the driver's
    // record fits in every build.
    record_ = static_cast<PortRecord *>(std::calloc(1, RECORD_BYTES));
    units_ = static_cast<UnitEntry *>(std::calloc(std::max<std::size_t>(unitCount_, 1), sizeof(UnitEntry)));
}

Port::~Port() {
    if (open_.load()) close();
    if (host_) host_->dropPort(this);
    std::free(record_);  // null unless the port never opened
    std::free(units_);
}

namespace {

// A REQ_FLUSH or REQ_CLOSE_UNIT record whose completion, which runs under
// the port's lock right after the driver has withdrawn what it concerns,
// picks the withdrawn requests out of the port's list.
struct WithdrawalCall {
    DriverRequest record;  // first: found back from the completion
    Port *port;
    bool allUnits;
    Request *withdrawn;
};

}  // namespace

int Port::onWithdrawalCompleted(DriverRequest *record) {
    WithdrawalCall *call = reinterpret_cast<WithdrawalCall *>(record);
    call->withdrawn = call->port->takeWithdrawn(call->allUnits, record->unit);
    return 0;
}

namespace {

struct WithdrawalScope {
    bool allUnits;
    int16_t unit;
};

// The driver stamped each request with the kit's cookie, a sequence number,
// as it took the request in; withdrawn requests kept theirs.
bool submittedBefore(const Request &first, const Request &second) {
    return static_cast<int32_t>(first.record().hostCookie - second.record().hostCookie) < 0;
}

}  // namespace

// A chain of withdrawn requests, oldest submission first (a merge sort: a
// flush may take back thousands of queued requests).
Request *Port::oldestFirst(Request *chain) {
    if (!chain || !chain->link_.next) return chain;
    Request *slow = chain;
    for (Request *fast = chain->link_.next; fast && fast->link_.next; fast = fast->link_.next->link_.next)
        slow = slow->link_.next;
    Request *second = oldestFirst(slow->link_.next);
    slow->link_.next = nullptr;
    Request *first = oldestFirst(chain);
    Request *merged = nullptr;
    Request **tail = &merged;
    while (first && second) {
        Request *&earlier = submittedBefore(*second, *first) ? second : first;
        *tail = earlier;
        tail = &earlier->link_.next;
        earlier = earlier->link_.next;
    }
    *tail = first ? first : second;
    return merged;
}

// Under the port's lock: a request the driver withdrew has busy 0 and host
// status 0x2002, written by this very withdrawal. A request listed by a
// submission on another thread that the driver has not queued yet is not
// among them: it is queued after this withdrawal and ends later.
bool Port::withdrawnBy(const Request &request, const void *context) {
    const auto *scope = static_cast<const WithdrawalScope *>(context);
    const DriverRequest &record = request.slot_.record;
    if (record.busy != 0 || record.hostStatus != HOST_STATUS_WITHDRAWN) return false;
    // An open-unit request learns its unit from the driver, which writes it
    // before queueing the probe.
    const int16_t requestUnit = record.command == REQ_OPEN_UNIT ? record.unit : request.unit_;
    return scope->allUnits || requestUnit == scope->unit;
}

Request *Port::takeWithdrawn(bool allUnits, int16_t unit) {
    const WithdrawalScope scope{allUnits, unit};
    return oldestFirst(outstanding_.takeIf(&withdrawnBy, &scope));
}

Result Port::withdraw(int8_t command, int16_t unit) {
    WithdrawalCall call;
    call.record = blankRecord(command, number_);
    call.record.unit = unit;
    call.record.completion = &Port::onWithdrawalCompleted;
    call.port = this;
    call.allUnits = command == REQ_FLUSH;
    call.withdrawn = nullptr;
    host_->driver_(&call.record);
    for (Request *withdrawn = call.withdrawn; withdrawn;) {
        Request *next = withdrawn->link_.next;
        withdrawn->link_.next = nullptr;
        Result result = kitResult(Result::Kit::WITHDRAWN, withdrawn->slot_.record.hostStatus);
        result.error = withdrawn->slot_.record.error;
        withdrawn->finish(result);
        withdrawn = next;
    }
    return resultOf(call.record);
}

void Port::noteRoundTrip(std::chrono::nanoseconds took) {
    int64_t typical = typicalRoundTripNs_.load(std::memory_order_relaxed);
    typicalRoundTripNs_.store((typical * 7 + took.count()) / 8, std::memory_order_relaxed);
}

std::chrono::nanoseconds Port::spinBudget() const {
    constexpr int64_t SPIN_AT_MOST_NS = 250000;
    int64_t typical = typicalRoundTripNs_.load(std::memory_order_relaxed);
    // Answers that take long (a serial line, a slow peer) are slept for.
    if (typical > SPIN_AT_MOST_NS / 2) return std::chrono::nanoseconds(2000);
    return std::chrono::nanoseconds(std::min<int64_t>(typical * 3 + 5000, SPIN_AT_MOST_NS));
}

// Inline, as only this file prepares and submits: every request does.
inline void Request::prepare(Port &port, int8_t command, int16_t unit) {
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
    // result_ is left as it is: every end writes it, and so does every
    // submission that fails.
}

// Of a request that is not pending (its callers ask before they prepare it).
inline bool Port::submit(Request &request) {
    // The host goes only after closing the port: an open port has one.
    if (!open_.load()) {
        request.result_ = kitResult(Result::Kit::NOT_OPEN);
        return false;
    }
    request.state_.store(Request::PENDING, std::memory_order_relaxed);
    // Nobody waits to read the port for a callback's request; a port that
    // never had a waiter pays one load.
    if (request.callback_ && attachedCallerPort()) leaveInputToEventThread();
    // Listed before the call: the driver may complete it inside the call.
    // The usual submission of a request with a callback, in its slot of
    // last time, with nothing kept across a call; every other one out of
    // line.
    if (!request.callback_ || !outstanding_.listAtOnce(request)) return submitOtherwise(request);
    host_->driver_(&request.slot_.record);
    return true;
}

bool Port::submitOtherwise(Request &request) {
    if (!request.callback_) {
        // The waiter's, and only the round trips of waited-for requests
        // size the waits' spins.
        request.wakerDone_.store(false, std::memory_order_relaxed);
        request.slept_ = false;
        // Neither the spin nor the round trips that size it need the time
        // of a request whose waiter will read the port itself.
        request.timed_ = !inputLeftToWaiters();
        if (request.timed_) request.submitted_ = Clock::now();
    }
    outstanding_.list(request);
    host_->driver_(&request.slot_.record);
    return true;
}

Result Port::submitAndWait(Request &request) {
    if (!submit(request)) return request.result_;
    return request.wait();
}

Result Port::initChannel() {
    Request request;
    request.prepare(*this, REQ_INIT_CHANNEL, 0);
    return submitAndWait(request);
}

Result Port::initChannel(std::chrono::milliseconds limit) {
    Request request;
    request.prepare(*this, REQ_INIT_CHANNEL, 0);
    if (!submit(request)) return request.result_;
    // A flush takes the start back unless it is ending right now: the
    // completion runs under the port's lock, which the flush takes too.
    if (!request.waitFor(limit)) flush();
    return request.wait();
}

bool Port::asciiFraming(int16_t unit) const {
    if (unit < 0 || unit >= unitCount_ || !units_) return false;
    return units_[unit].asciiFraming != 0;
}

Result Port::openUnit(const std::string &addressText, int16_t *unit) {
    Request request;
    request.prepare(*this, REQ_OPEN_UNIT, -1);
    // The request's own buffer is the UnitBlock: the driver reads the text
    // pointer at offset 14, stores the trailer at 256 and the probe's word
    // at the start.
    const char *text = addressText.c_str();
    std::memcpy(request.buffer_ + offsetof(UnitBlock, addressText), &text, sizeof text);
    static_assert(offsetof(UnitBlock, addressText) == 14, "the unit address text sits at offset 14");
    static_assert(sizeof request.buffer_ >= REQUEST_BUFFER_BYTES, "a UnitBlock needs 258 bytes");
    Result result = submitAndWait(request);
    if (unit) *unit = request.slot_.record.unit;
    return result;
}

Result Port::closeUnit(int16_t unit) {
    if (!open_.load() || !host_) return kitResult(Result::Kit::NOT_OPEN);
    return withdraw(REQ_CLOSE_UNIT, unit);
}

namespace {

void setTarget(DriverRequest &record, const Target &target) {
    record.dataType = static_cast<int8_t>(target.access);
    int16_t bits = target.elementBits;
    if (bits == 0) bits = target.access == Access::BITS ? 1 : 16;
    record.elementBits = bits;
    record.device = target.device;
    record.address = target.address;
    record.count = target.count;
}

}  // namespace

bool Port::submitRead(Request &request, const Target &target) {
    if (request.pending()) return false;
    request.prepare(*this, REQ_READ, target.unit);
    setTarget(request.slot_.record, target);
    return submit(request);
}

bool Port::submitWrite(Request &request, const Target &target, const void *data, std::size_t bytes) {
    if (request.pending()) return false;
    if (bytes > Request::DATA_BYTES) {
        request.result_ = kitResult(Result::Kit::REFUSED);
        return false;
    }
    request.prepare(*this, REQ_WRITE, target.unit);
    setTarget(request.slot_.record, target);
    if (bytes) std::memcpy(request.buffer_, data, bytes);
    return submit(request);
}

Result Port::read(const Target &target, void *data, std::size_t bytes) {
    Request request;
    if (!submitRead(request, target)) return request.result_;
    Result result = request.wait();
    if (result.ok() && data && bytes) std::memcpy(data, request.buffer_, std::min(bytes, Request::DATA_BYTES));
    return result;
}

Result Port::write(const Target &target, const void *data, std::size_t bytes) {
    Request request;
    if (!submitWrite(request, target, data, bytes)) return request.result_;
    return request.wait();
}

bool Port::cancel(Request &request) {
    if (!request.pending() || request.port_ != this || !open_.load() || !host_) return false;
    request.slot_.record.command = REQ_CANCEL;
    host_->driver_(&request.slot_.record);
    if (request.slot_.record.error != 0) return false;  // in neither queue: it is ending on its own
    request.finish(kitResult(Result::Kit::CANCELLED));
    return true;
}

Result Port::flush() {
    if (!open_.load() || !host_) return kitResult(Result::Kit::NOT_OPEN);
    return withdraw(REQ_FLUSH, 0);
}

Result Port::statistics(PortStatistics *out, bool reset) {
    if (!open_.load() || !host_) return kitResult(Result::Kit::NOT_OPEN);
    PortStatistics copy;
    std::memset(&copy, 0, sizeof copy);
    DriverRequest record = blankRecord(REQ_STATISTICS, number_);
    record.buffer = &copy;
    record.unit = reset ? 1 : 0;
    host_->driver_(&record);
    if (out) *out = copy;
    return resultOf(record);
}

void Port::setTrace(TraceProc proc, uint8_t mode) {
    if (!open_.load() || !host_) return;
    DriverRequest record = blankRecord(REQ_SET_TRACE, number_);
    // REQ_SET_TRACE carries the trace function in the completion field.
    std::memcpy(&record.completion, &proc, sizeof proc);
    record.unit = mode;
    host_->driver_(&record);
}

Result Port::geometry(int32_t device, int16_t elementBits, int16_t values[3]) {
    if (!open_.load() || !host_) return kitResult(Result::Kit::NOT_OPEN);
    int16_t answer[3] = {0, 0, 0};
    DriverRequest record = blankRecord(REQ_GEOMETRY, number_);
    record.device = device;
    record.elementBits = elementBits;
    record.buffer = answer;
    host_->driver_(&record);
    if (values) std::memcpy(values, answer, sizeof answer);
    return resultOf(record);
}

Result Port::close() {
    if (!open_.exchange(false) || !host_) return Result();
    // The driver leaves requests still queued at close untouched: take them
    // back first, so that every request this port had ends.
    withdraw(REQ_FLUSH, 0);

    auto *closing = new CloseRecord();
    closing->record = blankRecord(REQ_CLOSE_PORT, number_);
    closing->record.completion = &CloseRecord::onCompletion;
    closing->portRecord = record_;
    closing->units = units_;
    record_ = nullptr;
    units_ = nullptr;
    host_->driver_(&closing->record);
    if (closing->completed.load(std::memory_order_acquire)) {
        Result result = resultOf(closing->record);
        delete closing;
        return result;
    }
    host_->retire(closing);
    return Result();
}

}  // namespace talven::hostkit
