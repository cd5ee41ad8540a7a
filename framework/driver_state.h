// Everything the driver keeps for the process between calls, in one
// record with one reset: what the library holds once loaded and
// initialised, the parameters of the last open, and per port slot the
// table entry, its close guard and the send step's bookkeeping.
//
// Outside it stay the host's own records (port records, requests), the
// runtime's operation table (host/runtime_ops.h), the constant DriverInfo,
// the platform's table lock and message-box hook, and each thread's own
// entries into port procedures (port/port_table.cpp).
#ifndef TALVEN_FRAMEWORK_DRIVER_STATE_H
#define TALVEN_FRAMEWORK_DRIVER_STATE_H

#include <stdint.h>

#include <atomic>

#include "host/host_services.h"
#include "port/port_record.h"
#include "protocol/read_plan.h"

namespace talven {

enum : int16_t {
    DEFAULT_MAX_TIMEOUTS = 3,
    DEFAULT_MAX_OUTSTANDING = 1,
};
enum : int32_t { DEFAULT_CONN_TIMEOUT = 20000 };

// Written at each successful open, read by any port's channel start; put
// back to the defaults by REQ_SHUTDOWN and by the reset.
struct ParameterState {
    std::atomic<int16_t> maxTimeouts;     // read and kept; a time-out is never retried
    std::atomic<int32_t> connTimeout;     // ms of every TCP/IP port's connection wait
    std::atomic<int16_t> maxOutstanding;  // read and kept; one request per port is on the wire
};

// How many requests a port's queues hold (port/port_queues.h). Under the
// port's lock; zero while the port is closed.
struct QueueCounts {
    int16_t pending;
    int16_t active;
};

// One port slot. A line of its own: every request on the port writes the
// guard and the frame count, and ports served by different threads must
// not slow each other down.
struct alignas(64) PortSlot {
    // The open port's record, or null. Written under the platform's table
    // lock (open, close); read without it by every port procedure.
    std::atomic<PortRecord *> record;
    // Threads inside the slot's procedures, counted in two generations: a
    // thread counts itself in the slot's current one. A close clears the
    // slot, moves it to the other generation and waits only for the
    // threads counted in the one before, which were there when it cleared
    // the slot. Threads that arrive later find the slot empty and never
    // touch the record, so however often they come, the close ends.
    std::atomic<int32_t> users[2];
    std::atomic<uint8_t> generation;
    // Set from the moment a close starts until the record is released:
    // open does not take the slot meanwhile, and nothing more is sent.
    std::atomic<bool> closing;
    // Frames written on the slot. A response time-out reads it before it
    // waits for the port's lock: if a frame went out meanwhile, the answer
    // it was waiting for arrived, stopped the timer and let the next
    // request go out while the expiry waited, and that expiry is not the
    // new frame's.
    std::atomic<uint32_t> framesSent;
    // While a response time-out fails the requests that waited behind the
    // one in flight, the first request queued since, or null: the waiting
    // ones are those before it. Read and written under the port's lock, by
    // the time-out and by the callbacks it runs on its thread.
    DriverRequest *firstQueuedInTimeOut;
    // The read whose frame went out last, and the plan the frame was built
    // from: its answer is decoded by that plan instead of a second one.
    // Under the port's lock.
    const DriverRequest *plannedRead;
    ReadPlan plan;
    QueueCounts queued;
};

struct DriverState {
    // Set by a load that found the runtime and took the serial-port
    // support; Driver refuses everything while it is false.
    std::atomic<bool> loaded;
    // Loads minus shutdowns; the first shutdown releases the support.
    // Written by the load step and REQ_SHUTDOWN only.
    int16_t serialUsers;
    // Written by REQ_INIT, read by every host service call on any thread.
    // Kept across REQ_SHUTDOWN: ports closed after it still delete their
    // timers through it.
    std::atomic<HostServiceProc> hostServiceProc;
    ParameterState parameters;
    PortSlot slots[MAX_PORTS];
};

extern DriverState driverState;

// The state of a library just loaded and not yet initialised: inert, no
// runtime, no host services, no ports, default parameters. For tests and
// hosts that load the driver again in one process; no other thread may be
// inside the driver meanwhile.
void resetDriverState();

// What a session ends with REQ_SHUTDOWN: the parameters of its last open.
void resetSessionState();

}  // namespace talven

#endif
