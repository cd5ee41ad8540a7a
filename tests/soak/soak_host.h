// The host the soak and the fault-injection tests run: the driver's static
// library, loaded against the project's runtime (real TCP ports and event
// threads) and the host kit's services (a real timer thread), with every
// host record held here, so that a test sees each request end and can
// poison a port's memory the moment its close has returned.
//
// The driver finds the runtime through a lookup of the test's own: it hands
// out the runtime's operations unchanged, except that PortRead also counts
// the bytes it delivers to the driver, per port handle. That is how a test
// knows that a late answer has reached the driver before it sends again.
#ifndef TALVEN_TESTS_SOAK_SOAK_HOST_H
#define TALVEN_TESTS_SOAK_SOAK_HOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/driver_request.h"
#include "port/port_record.h"
#include "runtime/talven_runtime.h"
#include "sim/simulator.h"

namespace talven_soak {

constexpr std::chrono::milliseconds GENEROUS{20000};

// Loads the driver afresh (its process-wide state reset) with the given
// response time-out and receive mode, installs the host kit's service
// procedure and sends the driver's error reports to ErrorReports. The
// destructor sends REQ_SHUTDOWN and restores the driver's DriverInfo.
class DriverUnderTest {
public:
    explicit DriverUnderTest(int16_t responseTimeoutMs, int32_t pollReceive = 0);
    ~DriverUnderTest();
    DriverUnderTest(const DriverUnderTest &) = delete;
    DriverUnderTest &operator=(const DriverUnderTest &) = delete;

    bool loaded() const { return loaded_; }

private:
    bool loaded_ = false;
    int16_t savedTimeout_;
    int32_t savedPoll_;
};

// Bytes the runtime's PortRead has handed the driver for a port handle
// since the process started (handles are reused: compare differences).
uint64_t bytesDelivered(int16_t portHandle);
// The runtime's PortCheck: 0 once a TCP port's connection is up.
int16_t runtimePortCheck(int16_t portHandle);
// Called, with the port's lock held, each time the driver appends a
// request to one of its queues (null: none). Set before any port opens.
using QueueAppendObserver = void (*)(RequestQueue *queue, DriverRequest *request);
void setQueueAppendObserver(QueueAppendObserver observer);

// The driver's error reports (ReportDriverError), by internal error.
class ErrorReports {
public:
    static ErrorReports &instance();
    void clear();
    int count(int32_t error);
    int total();
    static void sink(void *context, const TalvenDriverError *report);

private:
    std::mutex mutex_;
    std::map<int32_t, int> counts_;
};

// A request record with its buffer. The driver hands back only the record;
// the completion procedure finds the holder right after it and calls
// `ended`.
struct HostRecord {
    struct Slot {
        DriverRequest record;
        HostRecord *owner;
    };
    Slot slot;
    DriverRequest &record{slot.record};
    alignas(8) uint8_t buffer[REQUEST_BUFFER_BYTES + 6];
    std::function<void(HostRecord &)> ended;

    HostRecord();
    HostRecord(const HostRecord &) = delete;
    HostRecord &operator=(const HostRecord &) = delete;
    static HostRecord &holderOf(DriverRequest *record);
    // Zeroes the record and points it at the buffer, with the completion.
    void prepare(int8_t command, int16_t port);
    uint16_t word(std::size_t index) const;
    void setWord(std::size_t index, uint16_t value);
    static int completion(DriverRequest *record);

    // The packed fields by value (gtest's macros would bind references).
    int32_t error() const { return record.error; }
    uint16_t hostStatus() const { return record.hostStatus; }
    int16_t unit() const { return record.unit; }
    uint8_t busy() const { return record.busy; }
};

// A record that a thread waits for.
class WaitedRecord : public HostRecord {
public:
    WaitedRecord();
    // Submits the record through Driver and waits for its completion.
    // False when it has not completed within `limit`.
    bool run(std::chrono::milliseconds limit = GENEROUS);
    bool waitEnded(std::chrono::milliseconds limit = GENEROUS);
    int completions();
    void rearm();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int completions_ = 0;
};

// One port's memory as a host provides it: a zeroed PortRecord of the
// driver's size, the unit array and the open block with the port name.
struct PortMemory {
    PortRecord *record = nullptr;
    UnitEntry *units = nullptr;
    int16_t unitCount = 0;
    int16_t number = -1;
    int16_t handle = -1;

    // REQ_OPEN_PORT; the internal error (0: open, `number` and `handle` set).
    int32_t open(const std::string &name, int16_t unitCount);
    // REQ_CLOSE_PORT from a thread outside the driver, then poison().
    int32_t close();
    // Overwrites the record and the unit array and frees them: a driver
    // procedure that still touches either is caught by the sanitizers.
    void poison();
    // A port still open is closed first.
    ~PortMemory();
};

// A simulated controller line on 127.0.0.1 with these faults, started
// (memory null: one of its own); `portName` receives "tcp:127.0.0.1:PORT".
std::unique_ptr<talven::sim::Simulator> startLine(const talven::sim::FaultConfig &faults,
                                                  std::shared_ptr<talven::sim::ControllerMemory> memory,
                                                  std::string *portName);

// The unit address text of one unit, as REQ_OPEN_UNIT's buffer carries it.
void setUnitText(HostRecord &request, const char *text);

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = GENEROUS);

}  // namespace talven_soak

#endif
