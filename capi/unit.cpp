// talven_unit and the synchronous reads and writes.
#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "capi/address_text.h"
#include "capi/elements.h"
#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/status.h"
#include "capi/timed_setup.h"

using namespace talven;

namespace {

// Waits within the caller's time-out; past it the request is taken back
// (`timedOut`). A request that cannot be (it is ending on its own) is
// waited for.
hostkit::Result waitWithin(hostkit::Port &port, hostkit::Request &request, int timeoutMs, bool *timedOut) {
    *timedOut = false;
    // A time-out of zero or less waits without limit. Otherwise the tests run from left to right:
    // cancel is tried only after waitFor has run out, and only a cancel that succeeds counts as a
    // time-out. A request that ends between the two makes cancel fail, and its real result comes
    // from wait() below.
    if (timeoutMs > 0 && !request.waitFor(std::chrono::milliseconds(timeoutMs)) && port.cancel(request)) {
        *timedOut = true;
        return request.result();
    }
    // No second limit here: the callers keep the request on their stack, so returning while it is
    // still in progress would leave the port with a dead object.
    return request.wait();
}

int conclude(const hostkit::Result &ended, bool timedOut, talven_result *out) {
    // The flag outranks the result, so a caller whose time ran out gets TALVEN_E_TIMEOUT and not a
    // cancellation it never asked for.
    return timedOut ? capi::report(TALVEN_E_TIMEOUT, out) : capi::report(ended, out);
}

}  // namespace

extern "C" int talven_unit_open(talven_line *line, const char *address_text, int timeout_ms, talven_unit **unit,
                                talven_result *result) {
    return capi::guarded(result, [&]() -> int {
        // Cleared before the argument check, so a failed open leaves null behind and no stale
        // pointer.
        if (unit) *unit = nullptr;
        if (!line || !address_text || !unit) return capi::report(TALVEN_E_ARGUMENT, result);
        auto *made = new (std::nothrow) talven_unit();
        if (!made) return capi::report(TALVEN_E_NO_MEMORY, result);
        // Stays -1 until a unit is bound; the failure path uses it to tell whether there is
        // anything to close.
        int16_t index = -1;
        hostkit::Result opened = capi::openUnit(*line->host->kit, *line->port, address_text, timeout_ms, &index);
        if (!opened.ok()) {
            // The driver binds the unit before it probes it.
            if (index >= 0) line->port->closeUnit(index);
            delete made;
            int status = capi::report(opened, result);
            // openUnit reports an expired time-out as a cancelled result. The status is translated
            // here and then stored in `result` as well, so that it agrees with the return value.
            if (status == TALVEN_E_CANCELLED) status = TALVEN_E_TIMEOUT;
            if (result) result->status = status;
            return status;
        }
        made->line = line;
        made->index = index;
        {
            // Locked only after the open, which may last the whole time-out; talven_line_trace
            // takes the same mutex and would have to wait that long.
            std::lock_guard<std::mutex> hold(line->mutex);
            line->units.push_back(made);
        }
        *unit = made;
        return capi::report(TALVEN_OK, result);
    });
}

extern "C" void talven_unit_close(talven_unit *unit) {
    capi::guardedClose([&] {
        if (!unit) return;
        talven_line *line = unit->line;
        // Uses the unit's line and index, so the line must still exist. No read or write may be
        // running on this unit, because those use it without a lock and it is deleted below.
        line->port->closeUnit(unit->index);
        {
            std::lock_guard<std::mutex> hold(line->mutex);
            auto &units = line->units;
            units.erase(std::remove(units.begin(), units.end(), unit), units.end());
        }
        delete unit;
    });
}

extern "C" int talven_read(talven_unit *unit, int32_t device, int32_t address, int count, int access, uint16_t *values,
                           int timeout_ms, talven_result *result) {
    if (!unit || !values) return capi::report(TALVEN_E_ARGUMENT, result);
    // checkShape gives zero for a usable shape; anything else is itself the status to report.
    if (int shape = capi::checkShape(count, access)) return capi::report(shape, result);
    hostkit::Port &port = *unit->line->port;
    hostkit::Request request;
    // A submission that was turned down carries its reason in the request, so there is nothing to
    // wait for.
    if (!port.submitRead(request, capi::targetOf(unit->index, device, address, count, access)))
        return capi::report(request.result(), result);
    bool timedOut;
    const hostkit::Result ended = waitWithin(port, request, timeout_ms, &timedOut);
    // Only a read that ended well is unpacked; after an error or a time-out the caller's array
    // keeps what it held.
    if (ended.ok()) capi::unpackRead(request.data(), count, access, values);
    return conclude(ended, timedOut, result);
}

extern "C" int talven_write(talven_unit *unit, int32_t device, int32_t address, int count, int access,
                            const uint16_t *values, int timeout_ms, talven_result *result) {
    if (!unit || !values) return capi::report(TALVEN_E_ARGUMENT, result);
    if (int shape = capi::checkShape(count, access)) return capi::report(shape, result);
    uint8_t data[hostkit::Request::DATA_BYTES];
    // The shape check has to come first: the buffer has a fixed size, while the amount packed
    // follows from count and access.
    const std::size_t bytes = capi::packWrite(values, count, access, data);
    hostkit::Port &port = *unit->line->port;
    hostkit::Request request;
    if (!port.submitWrite(request, capi::targetOf(unit->index, device, address, count, access), data, bytes))
        return capi::report(request.result(), result);
    bool timedOut;
    const hostkit::Result ended = waitWithin(port, request, timeout_ms, &timedOut);
    return conclude(ended, timedOut, result);
}

extern "C" int talven_read_text(talven_unit *unit, const char *address, int count, uint16_t *values,
                                talven_result *result) {
    return capi::guarded(result, [&]() -> int {
        hostkit::ElementRange range;
        if (!values) return capi::report(TALVEN_E_ARGUMENT, result);
        if (int status = capi::parseFor(unit, address, count, &range)) return capi::report(status, result);
        // readElements fills a vector, and just the elements it delivered are copied; if it leaves
        // the vector empty, `values` is not touched.
        std::vector<uint16_t> read;
        const hostkit::Result ended = unit->line->port->readElements(unit->index, range, &read);
        std::copy(read.begin(), read.end(), values);
        return capi::report(ended, result);
    });
}

extern "C" int talven_write_text(talven_unit *unit, const char *address, int count, const uint16_t *values,
                                 talven_result *result) {
    return capi::guarded(result, [&]() -> int {
        hostkit::ElementRange range;
        if (!values) return capi::report(TALVEN_E_ARGUMENT, result);
        if (int status = capi::parseFor(unit, address, count, &range)) return capi::report(status, result);
        // Bits go as 0 or 1, whatever else the program put there.
        std::vector<uint16_t> written(values, values + count);
        // For a bit range 7 is sent as 1, for a word range as 7. The change is made in the copy,
        // as the caller's array is const.
        if (range.bitAccess)
            for (uint16_t &value : written) value = value ? 1 : 0;
        return capi::report(unit->line->port->writeElements(unit->index, range, written), result);
    });
}
