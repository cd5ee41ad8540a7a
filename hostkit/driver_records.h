// What the host kit's request, port and host code share about the records
// it hands the driver: a blank record, the result read back from one, the
// result of a request the kit ended itself, and the record of a port close
// that may complete after the call. Internal to the host kit.
#ifndef TALVEN_HOSTKIT_DRIVER_RECORDS_H
#define TALVEN_HOSTKIT_DRIVER_RECORDS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hostkit/host.h"

namespace talven::hostkit {

using Clock = std::chrono::steady_clock;

inline DriverRequest blankRecord(int8_t command, int16_t port) {
    DriverRequest record;
    std::memset(&record, 0, sizeof record);
    record.command = command;
    record.port = port;
    return record;
}

inline Result resultOf(const DriverRequest &record) {
    Result result;
    result.hostStatus = record.hostStatus;
    result.error = record.error;
    return result;
}

inline Result kitResult(Result::Kit kit, uint16_t hostStatus = HOST_STATUS_OK) {
    Result result;
    result.kit = kit;
    result.hostStatus = hostStatus;
    return result;
}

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

}  // namespace talven::hostkit

#endif
