// A port's two request queues, through the host runtime's operations.
//
// Nothing but the driver changes them (the host hands its requests in and
// takes them back through the driver), so the driver keeps how many
// requests each holds beside them, in the port's slot, and knows whether a
// queue is empty without a runtime call. Every change to a queue goes
// through these functions; all run under the port's lock.
#ifndef TALVEN_PORT_PORT_QUEUES_H
#define TALVEN_PORT_PORT_QUEUES_H

#include "framework/driver_state.h"
#include "host/runtime_ops.h"
#include "port/port_record.h"

namespace talven {

inline QueueCounts &queueCounts(const PortRecord *record) { return driverState.slots[record->portNumber].queued; }

inline int16_t pendingCount(const PortRecord *record) { return queueCounts(record).pending; }
inline int16_t activeCount(const PortRecord *record) { return queueCounts(record).active; }

inline void appendPending(PortRecord *record, DriverRequest *request) {
    hostRuntime.queueAppend(&record->pendingQueue, request);
    ++queueCounts(record).pending;
}

inline void appendActive(PortRecord *record, DriverRequest *request) {
    hostRuntime.queueAppend(&record->activeQueue, request);
    ++queueCounts(record).active;
}

inline DriverRequest *takeFirstPending(PortRecord *record) {
    if (queueCounts(record).pending == 0) return nullptr;
    DriverRequest *request = hostRuntime.queueTakeFirst(&record->pendingQueue);
    if (request != nullptr) --queueCounts(record).pending;
    return request;
}

inline DriverRequest *takeFirstActive(PortRecord *record) {
    if (queueCounts(record).active == 0) return nullptr;
    DriverRequest *request = hostRuntime.queueTakeFirst(&record->activeQueue);
    if (request != nullptr) --queueCounts(record).active;
    return request;
}

// True when the request was in that queue and is now out of it.
inline bool removePending(PortRecord *record, DriverRequest *request) {
    if (queueCounts(record).pending == 0 || hostRuntime.queueRemove(&record->pendingQueue, request) == 0) return false;
    --queueCounts(record).pending;
    return true;
}

inline bool removeActive(PortRecord *record, DriverRequest *request) {
    if (queueCounts(record).active == 0 || hostRuntime.queueRemove(&record->activeQueue, request) == 0) return false;
    --queueCounts(record).active;
    return true;
}

}  // namespace talven

#endif
