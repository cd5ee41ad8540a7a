/*
 * Loads the driver against the project's runtime and gives tests a host they can watch.
 * DriverUnderTest fetches the runtime's real operations first, then hands the driver a lookup that
 * puts counting and observing wrappers in front of two of them. Requests go out through Driver,
 * and a completion finds its way from the bare record back to the HostRecord around it and on to
 * that object's `ended`. PortMemory owns what an open port uses and destroys it once a close
 * succeeds. The counters, the observer and the error tally are process-wide, so they outlive any
 * one DriverUnderTest.
 */
#include "soak_host.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/driver_info.h"
#include "framework/driver_level.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "hostkit/host_service_proc.h"
#include "protocol/unit_address.h"
#include "runtime/talven_runtime.h"

namespace talven_soak {

namespace {

constexpr int HANDLES = 256;  // the runtime's handles are 1 to 255
std::atomic<uint64_t> delivered[HANDLES];

// Filled by the DriverUnderTest constructor and null until then, so runtimePortCheck() needs a
// driver constructed first.
PortReadFn runtimePortRead = nullptr;
PortCheckFn runtimeCheck = nullptr;
QueueAppendFn runtimeQueueAppend = nullptr;
std::atomic<QueueAppendObserver> appendObserver{nullptr};

int16_t countingPortRead(int16_t portHandle, uint8_t *destination, int16_t *count) {
    const int16_t result = runtimePortRead(portHandle, destination, count);
    // Only a successful read with data counts, and the handle test keeps the index inside the
    // array: result 0 with *count 12 on handle 3 adds 12 to delivered[3].
    if (result == 0 && count != nullptr && *count > 0 && portHandle > 0 && portHandle < HANDLES)
        delivered[portHandle].fetch_add(static_cast<uint64_t>(*count));
    return result;
}

void observedQueueAppend(RequestQueue *queue, DriverRequest *request) {
    // Appended first, so the observer finds the request already in the queue.
    runtimeQueueAppend(queue, request);
    // Loaded once into a local: a concurrent change to null cannot fall between the test and the
    // call.
    if (QueueAppendObserver observer = appendObserver.load()) observer(queue, request);
}

void *countingLookup(int32_t ordinal) {
    if (ordinal == ORD_PORT_READ) return reinterpret_cast<void *>(&countingPortRead);
    if (ordinal == ORD_QUEUE_APPEND) return reinterpret_cast<void *>(&observedQueueAppend);
    return HostRuntimeProcAddress(ordinal);
}

void quietLog(void *, const char *) {}

}  // namespace

DriverUnderTest::DriverUnderTest(int16_t responseTimeoutMs, int32_t pollReceive)
    : savedTimeout_(talven::driverInfo.responseTimeout), savedPoll_(talven::driverInfo.pollReceive) {
    // The wrappers call through these pointers, so they must be set before loadDriver() gives the
    // driver the wrappers.
    runtimePortRead = reinterpret_cast<PortReadFn>(HostRuntimeProcAddress(ORD_PORT_READ));
    runtimeCheck = reinterpret_cast<PortCheckFn>(HostRuntimeProcAddress(ORD_PORT_CHECK));
    runtimeQueueAppend = reinterpret_cast<QueueAppendFn>(HostRuntimeProcAddress(ORD_QUEUE_APPEND));
    talvenRuntimeSetLogSink(quietLog, nullptr);
    talvenRuntimeSetDriverErrorSink(ErrorReports::sink, nullptr);
    // A lost connection is made again quickly, so that the tests that
    // disconnect do not wait out the runtime's default back-off.
    talvenRuntimeSetReconnectDelays(20, 200);
    ErrorReports::instance().clear();

    // Read by the driver at each use, and no port is open now.
    talven::resetDriverState();
    talven::driverInfo.responseTimeout = responseTimeoutMs;
    talven::driverInfo.pollReceive = pollReceive;
    loaded_ = talven::loadDriver(countingLookup);
    // The destructor then sends no shutdown, but still restores the settings and sinks.
    if (!loaded_) return;
    InitBlock init{&talvenHostServiceProc, 0};
    DriverRequest request;
    std::memset(&request, 0, sizeof request);
    request.command = REQ_INIT;
    request.buffer = &init;
    Driver(&request);
}

// The shutdown goes out while the test's time-out, receive mode and sinks are still in force; only
// then are they put back.
DriverUnderTest::~DriverUnderTest() {
    if (loaded_) {
        DriverRequest request;
        std::memset(&request, 0, sizeof request);
        request.command = REQ_SHUTDOWN;
        Driver(&request);
    }
    talven::driverInfo.responseTimeout = savedTimeout_;
    talven::driverInfo.pollReceive = savedPoll_;
    talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
    talvenRuntimeSetLogSink(nullptr, nullptr);
}

uint64_t bytesDelivered(int16_t portHandle) {
    // A handle of -1, as in a PortMemory never opened, reads as 0 bytes.
    if (portHandle <= 0 || portHandle >= HANDLES) return 0;
    return delivered[portHandle].load();
}

int16_t runtimePortCheck(int16_t portHandle) { return runtimeCheck(portHandle); }

void setQueueAppendObserver(QueueAppendObserver observer) { appendObserver.store(observer); }

ErrorReports &ErrorReports::instance() {
    static ErrorReports reports;
    return reports;
}

void ErrorReports::clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    counts_.clear();
}

int ErrorReports::count(int32_t error) {
    std::lock_guard<std::mutex> hold(mutex_);
    // find() rather than operator[], so that asking about an error adds no entry.
    auto found = counts_.find(error);
    return found == counts_.end() ? 0 : found->second;
}

int ErrorReports::total() {
    std::lock_guard<std::mutex> hold(mutex_);
    int sum = 0;
    for (const auto &entry : counts_) sum += entry.second;
    return sum;
}

void ErrorReports::sink(void *, const TalvenDriverError *report) {
    ErrorReports &reports = instance();
    std::lock_guard<std::mutex> hold(reports.mutex_);
    ++reports.counts_[report->error];
}

HostRecord::HostRecord() {
    std::memset(&record, 0, sizeof record);
    // Set once: prepare() clears the record but not the slot around it, so the way back to the
    // owner survives reuse.
    slot.owner = this;
    std::memset(buffer, 0, sizeof buffer);
}

// The buffer keeps its old contents, so a caller that writes must fill every byte it sends.
void HostRecord::prepare(int8_t command, int16_t port) {
    std::memset(&record, 0, sizeof record);
    record.command = command;
    record.port = port;
    record.bufferSize = static_cast<int16_t>(REQUEST_BUFFER_BYTES);
    record.buffer = buffer;
    record.completion = &HostRecord::completion;
}

// Word 3 is bytes 6 and 7, in the machine's own byte order. The index is not checked against the
// buffer's size.
uint16_t HostRecord::word(std::size_t index) const {
    uint16_t value;
    std::memcpy(&value, buffer + 2 * index, sizeof value);
    return value;
}

void HostRecord::setWord(std::size_t index, uint16_t value) { std::memcpy(buffer + 2 * index, &value, sizeof value); }

// Valid only for a record that lives in a Slot; a bare DriverRequest, such as the one in
// PortMemory::open(), has no owner behind it.
HostRecord &HostRecord::holderOf(DriverRequest *record) {
    static_assert(offsetof(Slot, record) == 0, "the record comes first in its slot");
    return *reinterpret_cast<Slot *>(record)->owner;
}

int HostRecord::completion(DriverRequest *record) {
    HostRecord &holder = holderOf(record);
    if (holder.ended) holder.ended(holder);
    return 0;
}

WaitedRecord::WaitedRecord() {
    ended = [this](HostRecord &) {
        // Notifying under the lock keeps a woken waiter from returning, and perhaps destroying
        // this object, before notify_all() is done. Counting rather than flagging lets a test see
        // a second completion, or none.
        std::lock_guard<std::mutex> hold(mutex_);
        ++completions_;
        changed_.notify_all();
    };
}

bool WaitedRecord::run(std::chrono::milliseconds limit) {
    // Before the submission, as the completion may run inside the Driver call; resetting
    // afterwards would erase it and the wait would run out. After a false return the driver may
    // still hold the record, so it must stay alive.
    rearm();
    Driver(&record);
    return waitEnded(limit);
}

bool WaitedRecord::waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [this] { return completions_ > 0; });
}

int WaitedRecord::completions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return completions_;
}

void WaitedRecord::rearm() {
    std::lock_guard<std::mutex> hold(mutex_);
    completions_ = 0;
}

int32_t PortMemory::open(const std::string &name, int16_t count) {
    unitCount = count;
    // Zeroed: empty queues, no trace, zero counters.
    record = static_cast<PortRecord *>(std::calloc(1, sizeof(PortRecord)));
    units = static_cast<UnitEntry *>(std::calloc(static_cast<std::size_t>(count), sizeof(UnitEntry)));
    // The name runs past the end of the fixed part, with its terminator: an 18-character name
    // takes 19 bytes from portName's offset.
    std::vector<uint8_t> block(offsetof(OpenPortBlock, portName) + name.size() + 1, 0);
    OpenPortBlock *open = reinterpret_cast<OpenPortBlock *>(block.data());
    open->unitCount = count;
    open->portRecord = record;
    open->unitArray = units;
    std::memcpy(block.data() + offsetof(OpenPortBlock, portName), name.c_str(), name.size() + 1);

    DriverRequest request;
    std::memset(&request, 0, sizeof request);
    request.command = REQ_OPEN_PORT;
    request.port = -1;
    request.buffer = block.data();
    Driver(&request);
    // On failure `number` stays -1, and the destructor frees the memory without sending a close.
    if (request.error == 0) {
        number = request.port;
        // The test host knows the record's layout; a product host reads none of it.
        handle = record->hostPort.portHandle;
    }
    return request.error;
}

int32_t PortMemory::close() {
    DriverRequest request;
    std::memset(&request, 0, sizeof request);
    request.command = REQ_CLOSE_PORT;
    request.port = number;
    Driver(&request);
    // After a refused close the memory and `number` are kept.
    if (request.error == 0) poison();
    return request.error;
}

// Harmless to repeat, since the pointers are cleared. With `number` back at -1 the destructor
// sends no second close, which matters when a close completion calls this directly. `handle` is
// kept.
void PortMemory::poison() {
    if (record != nullptr) {
        std::memset(static_cast<void *>(record), 0xA5, sizeof(PortRecord));
        std::free(record);
    }
    if (units != nullptr) {
        std::memset(static_cast<void *>(units), 0xA5, sizeof(UnitEntry) * static_cast<std::size_t>(unitCount));
        std::free(units);
    }
    record = nullptr;
    units = nullptr;
    number = -1;
}

PortMemory::~PortMemory() {
    if (number >= 0 && close() == 0) return;
    // Not open, or the driver refused the close: then it never had the memory.
    if (number < 0) poison();
}

std::unique_ptr<talven::sim::Simulator> startLine(const talven::sim::FaultConfig &faults,
                                                  std::shared_ptr<talven::sim::ControllerMemory> memory,
                                                  std::string *portName) {
    talven::sim::SimOptions options;
    options.faults = faults;
    auto line = std::make_unique<talven::sim::Simulator>(options, std::move(memory));
    // The port number is known only once the line has started.
    const talven::sim::SimEndpoints where = line->start();
    if (portName != nullptr) *portName = "tcp:127.0.0.1:" + std::to_string(where.tcpPort);
    return line;
}

void setUnitText(HostRecord &request, const char *text) {
    UnitBlock block;
    std::memset(&block, 0, sizeof block);
    // The buffer carries the pointer, not the characters, so `text` must outlive the driver's use
    // of the request.
    block.addressText = text;
    std::memcpy(request.buffer, &block, sizeof block);
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // Tested before the clock, so the condition is tried at least once even with a zero limit, and
    // once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace talven_soak
