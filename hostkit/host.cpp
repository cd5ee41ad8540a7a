#include "hostkit/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/host_services.h"
#include "hostkit/host_service_proc.h"
#include "protocol/unit_address.h"
#include "runtime/talven_runtime.h"

namespace talven::hostkit {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> hostAlive{false};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool fileExists(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

std::string executableDirectory() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (!slash) return "";
    *slash = '\0';
    return path;
}

std::vector<std::string> driverCandidates(const std::string &chosen) {
    if (!chosen.empty()) return {chosen};
    std::vector<std::string> candidates;
    if (const char *fromEnvironment = std::getenv("TALVEN_DRIVER"); fromEnvironment && *fromEnvironment)
        return {fromEnvironment};
    std::string here = executableDirectory();
    if (!here.empty()) candidates.push_back(here + "/libtalven.so");
#if defined(TALVEN_BUILD_TREE) && defined(TALVEN_BUILD_DRIVER_DIR)
    // A program of the build tree (a test, the tool) takes the driver built
    // with it, not one installed earlier.
    const std::string tree = TALVEN_BUILD_TREE;
    if (here.compare(0, tree.size(), tree) == 0 && (here.size() == tree.size() || here[tree.size()] == '/'))
        candidates.push_back(std::string(TALVEN_BUILD_DRIVER_DIR) + "/libtalven.so");
#endif
    if (!here.empty()) candidates.push_back(here + "/../lib/libtalven.so");
#ifdef TALVEN_INSTALL_LIBDIR
    candidates.push_back(std::string(TALVEN_INSTALL_LIBDIR) + "/libtalven.so");
#endif
    return candidates;
}

DriverRequest blankRecord(int8_t command, int16_t port) {
    DriverRequest record;
    std::memset(&record, 0, sizeof record);
    record.command = command;
    record.port = port;
    return record;
}

Result resultOf(const DriverRequest &record) {
    Result result;
    result.hostStatus = record.hostStatus;
    result.error = record.error;
    return result;
}

Result kitResult(Result::Kit kit, uint16_t hostStatus = HOST_STATUS_OK) {
    Result result;
    result.kit = kit;
    result.hostStatus = hostStatus;
    return result;
}

void setError(std::string *error, const std::string &text) {
    if (error) *error = text;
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

// ---------------------------------------------------------------- Port

Port::Port(Host &host, std::string name, int16_t unitCount)
    : host_(&host), name_(std::move(name)), unitCount_(std::max<int16_t>(unitCount, 0)) {
    // Zeroed, as malloc aligns: the driver finds empty queues, no trace,
    // zero counters. Sized from the driver's own header, not from the 823
    // bytes DriverInfo announces for 4-byte pointers.
    record_ = static_cast<PortRecord *>(std::calloc(1, sizeof(PortRecord)));
    units_ = static_cast<UnitEntry *>(std::calloc(std::max<std::size_t>(unitCount_, 1), sizeof(UnitEntry)));
}

Port::~Port() {
    if (open_.load()) close();
    if (host_) host_->dropPort(this);
    std::free(record_);  // null unless the port never opened
    std::free(units_);
}

void Port::remember(Request &request) {
    std::lock_guard<std::mutex> hold(outstandingMutex_);
    request.previousOutstanding_ = nullptr;
    request.nextOutstanding_ = outstanding_;
    if (outstanding_) outstanding_->previousOutstanding_ = &request;
    outstanding_ = &request;
}

void Port::forget(Request &request) {
    std::lock_guard<std::mutex> hold(outstandingMutex_);
    if (request.previousOutstanding_)
        request.previousOutstanding_->nextOutstanding_ = request.nextOutstanding_;
    else if (outstanding_ == &request)
        outstanding_ = request.nextOutstanding_;
    else
        return;  // not listed (already withdrawn)
    if (request.nextOutstanding_) request.nextOutstanding_->previousOutstanding_ = request.previousOutstanding_;
    request.previousOutstanding_ = request.nextOutstanding_ = nullptr;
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

Request *Port::takeWithdrawn(bool allUnits, int16_t unit) {
    // Under the port's lock: a request the driver withdrew has busy 0 and
    // host status 0x2002, written by this very call. A request listed by a
    // submission on another thread that the driver has not queued yet is
    // not among them: it is queued after this withdrawal and ends later.
    Request *withdrawn = nullptr;
    std::lock_guard<std::mutex> hold(outstandingMutex_);
    Request *request = outstanding_;
    while (request) {
        Request *next = request->nextOutstanding_;
        const DriverRequest &record = request->slot_.record;
        // An open-unit request learns its unit from the driver, which
        // writes it before queueing the probe.
        const int16_t requestUnit = record.command == REQ_OPEN_UNIT ? record.unit : request->unit_;
        if ((allUnits || requestUnit == unit) && record.busy == 0 && record.hostStatus == HOST_STATUS_WITHDRAWN) {
            if (request->previousOutstanding_)
                request->previousOutstanding_->nextOutstanding_ = next;
            else
                outstanding_ = next;
            if (next) next->previousOutstanding_ = request->previousOutstanding_;
            request->previousOutstanding_ = nullptr;
            request->nextOutstanding_ = withdrawn;
            withdrawn = request;
        }
        request = next;
    }
    return withdrawn;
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
        Request *next = withdrawn->nextOutstanding_;
        withdrawn->nextOutstanding_ = nullptr;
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
    constexpr int64_t SPIN_AT_MOST_NS = 100000;
    int64_t typical = typicalRoundTripNs_.load(std::memory_order_relaxed);
    // Answers that take long (a serial line, a slow peer) are slept for.
    if (typical > SPIN_AT_MOST_NS / 2) return std::chrono::nanoseconds(2000);
    return std::chrono::nanoseconds(std::min<int64_t>(typical * 2 + 2000, SPIN_AT_MOST_NS));
}

bool Port::submit(Request &request) {
    if (!open_.load() || !host_) {
        request.result_ = kitResult(Result::Kit::NOT_OPEN);
        return false;
    }
    if (request.pending()) return false;
    request.state_.store(Request::PENDING, std::memory_order_relaxed);
    request.submitted_ = Clock::now();
    // Listed before the call: the driver may complete it inside the call.
    remember(request);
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
    forget(request);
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

namespace {

// REQ_CLOSE_PORT's record. A close asked for inside one of the driver's
// port procedures (from a completion callback) is carried out when the
// thread leaves them, and completes this record then: it must outlive the
// call, and the port record stays in use until then. Its completion frees
// the port's memory, the last the driver does with it.
struct CloseRecord {
    DriverRequest record;
    PortRecord *portRecord = nullptr;
    UnitEntry *units = nullptr;
    std::atomic<bool> completed{false};

    static int onCompletion(DriverRequest *record) {
        auto *closing = reinterpret_cast<CloseRecord *>(record);
        std::free(closing->portRecord);
        std::free(closing->units);
        closing->portRecord = nullptr;
        closing->units = nullptr;
        closing->completed.store(true, std::memory_order_release);
        return 0;
    }
};
static_assert(offsetof(CloseRecord, record) == 0, "the driver hands back the record's address");

}  // namespace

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

// ---------------------------------------------------------------- Host

std::unique_ptr<Host> Host::open(const Options &options, std::string *error) {
    if (hostAlive.exchange(true)) {
        setError(error, "a host is already open in this process");
        return nullptr;
    }
    std::unique_ptr<Host> host(new Host());

    // The driver looks the runtime up in the global scope when it loads;
    // this library links it, so it is there.
    if (!dlsym(RTLD_DEFAULT, "HostRuntimeProcAddress")) {
        setError(error, "HostRuntimeProcAddress is not in the process's global scope");
        return nullptr;
    }
    if (!options.parameterFile.empty()) talvenRuntimeSetParameterFile(options.parameterFile.c_str());
    host->installSinks(options);

    std::string reasons;
    for (const std::string &candidate : driverCandidates(options.driverPath)) {
        if (!fileExists(candidate)) {
            if (!options.driverPath.empty()) reasons = candidate + ": no such file";
            continue;
        }
        // Never unloaded: event and timer threads may still be on their way
        // out of the driver's procedures when a host goes.
        host->library_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (host->library_) {
            host->driverPath_ = candidate;
            break;
        }
        reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    bool chosen = !options.driverPath.empty() || (std::getenv("TALVEN_DRIVER") && *std::getenv("TALVEN_DRIVER"));
    if (!host->library_ && !chosen) {
        // Last, the loader's own search (LD_LIBRARY_PATH, the cache).
        host->library_ = dlopen("libtalven.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (host->library_) host->driverPath_ = "libtalven.so";
        else reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    if (!host->library_) {
        setError(error, "cannot load libtalven.so" + (reasons.empty() ? std::string() : ": " + reasons));
        return nullptr;
    }
    host->driver_ = reinterpret_cast<DriverFn>(dlsym(host->library_, "Driver"));
    if (!host->driver_) {
        setError(error, host->driverPath_ + " exports no Driver");
        return nullptr;
    }

    InitBlock init;
    init.serviceProc = &talvenHostServiceProc;
    init.hostValue = options.hostValue;
    DriverRequest initRecord = blankRecord(REQ_INIT, 0);
    initRecord.buffer = &init;
    host->driver_(&initRecord);

    const DriverInfo *info = nullptr;
    DriverRequest infoRecord = blankRecord(REQ_DRIVER_INFO, 0);
    infoRecord.buffer = &info;
    host->driver_(&infoRecord);
    if (!info) {
        // An inert driver leaves every request untouched.
        setError(error, host->driverPath_ + " serves no request (it found no serial support when it loaded)");
        return nullptr;
    }
    host->info_ = info;
    host->originalResponseTimeout_ = info->responseTimeout;
    return host;
}

namespace {

// The default for failed requests the driver has no status row for: a
// line to the host's log, if it has one.
void logDriverError(void *context, const TalvenDriverError *report) {
    auto *log = static_cast<std::pair<TalvenLogSink, void *> *>(context);
    if (!log->first) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "TALVEN: request failed: command %d, port %d, unit %d, internal error 0x%lx, host status 0x%04x",
                  report->command, report->port, report->unit,
                  static_cast<unsigned long>(static_cast<uint32_t>(report->error)), report->hostStatus);
    log->first(log->second, line);
}

}  // namespace

void Host::installSinks(const HostOptions &options) {
    log_ = {options.log, options.logContext};
    if (options.log) talvenRuntimeSetLogSink(options.log, options.logContext);
    if (options.driverErrors)
        talvenRuntimeSetDriverErrorSink(options.driverErrors, options.driverErrorsContext);
    else
        talvenRuntimeSetDriverErrorSink(&logDriverError, &log_);
    sinksInstalled_ = true;
}

void Host::removeSinks() {
    if (!sinksInstalled_) return;
    talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
    if (log_.first) talvenRuntimeSetLogSink(nullptr, nullptr);
    sinksInstalled_ = false;
}

bool Host::setResponseTimeout(int32_t ms) {
    if (!info_ || ms < 1 || ms > 32767) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ports_.empty() || !retired_.empty()) return false;
    // The driver hands its own record out by address and reads the field
    // afresh at every use; with no port open, none of its threads reads it.
    const_cast<DriverInfo *>(info_)->responseTimeout = static_cast<int16_t>(ms);
    responseTimeoutChanged_ = true;
    return true;
}

Host::~Host() {
    std::vector<Port *> open;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open.swap(ports_);
    }
    for (Port *port : open) {
        port->close();
        port->host_ = nullptr;
    }
    if (driver_ && info_) {
        DriverRequest shutdown = blankRecord(REQ_SHUTDOWN, 0);
        driver_(&shutdown);
    }
    sweepRetired(true);
    if (responseTimeoutChanged_) const_cast<DriverInfo *>(info_)->responseTimeout = originalResponseTimeout_;
    removeSinks();
    hostAlive.store(false);
}

std::unique_ptr<Port> Host::openPort(const std::string &name, int16_t unitCount, Result *result) {
    sweepRetired(false);
    std::unique_ptr<Port> port(new Port(*this, name, unitCount));
    if (!port->record_ || !port->units_) {
        if (result) *result = kitResult(Result::Kit::REFUSED);
        return nullptr;
    }
    // The block ends in the NUL-terminated name, as long as it is.
    std::vector<uint8_t> blockBytes(sizeof(OpenPortBlock) + name.size() + 1, 0);
    auto *block = reinterpret_cast<OpenPortBlock *>(blockBytes.data());
    block->unitCount = port->unitCount_;
    block->portRecord = port->record_;
    block->unitArray = port->units_;
    block->openParameter = 0;
    std::memcpy(block->portName, name.c_str(), name.size() + 1);

    DriverRequest record = blankRecord(REQ_OPEN_PORT, -1);
    record.buffer = block;
    driver_(&record);
    Result opened = resultOf(record);
    if (result) *result = opened;
    if (!opened.ok()) return nullptr;

    port->number_ = record.port;
    port->open_.store(true);
    std::lock_guard<std::mutex> hold(mutex_);
    ports_.push_back(port.get());
    return port;
}

Result Host::addressText(int32_t device, int32_t address, int16_t elementBits, std::string *text) {
    char answer[REQUEST_DATA_BYTES] = {0};
    DriverRequest record = blankRecord(REQ_ADDRESS_TEXT, 0);
    record.device = device;
    record.address = address;
    record.elementBits = elementBits;
    record.buffer = answer;
    record.bufferSize = sizeof answer;
    driver_(&record);
    if (text) *text = answer;
    return resultOf(record);
}

void Host::retire(void *closeRecord) {
    std::lock_guard<std::mutex> hold(mutex_);
    retired_.push_back(closeRecord);
}

void Host::sweepRetired(bool waitForAll) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<void *> waiting;
    for (void *retired : retired_) {
        auto *closing = static_cast<CloseRecord *>(retired);
        // The thread that asked for the close carries it out as soon as it
        // leaves the driver's procedure: never long.
        while (waitForAll && !closing->completed.load(std::memory_order_acquire)) std::this_thread::yield();
        if (closing->completed.load(std::memory_order_acquire))
            delete closing;
        else
            waiting.push_back(closing);
    }
    retired_.swap(waiting);
}

void Host::dropPort(Port *port) {
    std::lock_guard<std::mutex> hold(mutex_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
}

}  // namespace talven::hostkit
