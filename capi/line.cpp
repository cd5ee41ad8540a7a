// talven_line: a host kit Port with its units, opened and made usable
// within the caller's time-out.
#include <algorithm>
#include <new>

#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/status.h"
#include "capi/timed_setup.h"
#include "capi/trace_slots.h"

using namespace talven;

extern "C" int talven_line_open(talven_host *host, const char *port_name, int timeout_ms, talven_line **line,
                                talven_result *result) {
    return capi::guarded(result, [&]() -> int {
        // Cleared before anything can fail, so the caller holds null after every failure,
        // including an exception caught by guarded.
        if (line) *line = nullptr;
        if (!host || !port_name || !line) return capi::report(TALVEN_E_ARGUMENT, result);
        auto *made = new (std::nothrow) talven_line();
        if (!made) return capi::report(TALVEN_E_NO_MEMORY, result);
        made->host = host;
        hostkit::Result opened;
        made->port = host->kit->openPort(port_name, TALVEN_UNITS_PER_LINE, &opened);
        if (!made->port) {
            delete made;
            capi::report(opened, result);
            // The report above keeps the driver's host status and error for the caller; only the
            // status is replaced, so that a port that does not open gives TALVEN_E_LINE whatever
            // the reason.
            if (result) result->status = TALVEN_E_LINE;
            return TALVEN_E_LINE;
        }
        // Blocks until the channel is up or timeout_ms has run out; zero or less waits without
        // limit.
        hostkit::Result channel = capi::initChannel(*host->kit, *made->port, timeout_ms);
        if (!channel.ok()) {
            made->port->close();
            delete made;
            // Not connected in time is what a time-out means here.
            int status = capi::report(channel, result);
            // initChannel answers CANCELLED when the time ran out and the request was taken back
            // from the driver. That and the driver's own time-out both become
            // TALVEN_E_NO_CONNECTION.
            if (status == TALVEN_E_CANCELLED || status == TALVEN_E_TIMEOUT) status = TALVEN_E_NO_CONNECTION;
            if (result) result->status = status;
            return status;
        }
        {
            // Only a line whose channel came up is listed, and talven_host_destroy closes what is
            // listed.
            std::lock_guard<std::mutex> hold(host->mutex);
            host->lines.push_back(made);
        }
        *line = made;
        return capi::report(TALVEN_OK, result);
    });
}

extern "C" void talven_line_close(talven_line *line) {
    capi::guardedClose([&] {
        if (!line) return;
        if (line->traceSlot >= 0) talven_line_trace(line, TALVEN_TRACE_ALL, nullptr, nullptr);
        line->port->close();
        {
            std::lock_guard<std::mutex> hold(line->mutex);
            // The line owns its units, so every unit handle ends with it.
            for (talven_unit *unit : line->units) delete unit;
            line->units.clear();
        }
        {
            // talven_host_destroy copies the list and drops this mutex before it closes the lines;
            // holding it there would deadlock here.
            std::lock_guard<std::mutex> hold(line->host->mutex);
            auto &lines = line->host->lines;
            lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
        }
        delete line;
    });
}

extern "C" int talven_line_flush(talven_line *line) {
    return capi::guarded(nullptr, [&]() -> int {
        if (!line) return TALVEN_E_ARGUMENT;
        return capi::statusOf(line->port->flush());
    });
}

extern "C" int talven_line_statistics(talven_line *line, talven_statistics *statistics, int reset) {
    if (!line || !statistics) return TALVEN_E_ARGUMENT;
    PortStatistics counters;
    const int status = capi::statusOf(line->port->statistics(&counters, reset != 0));
    // On failure the caller's structure is left as it was.
    if (status != TALVEN_OK) return status;
    statistics->requests = counters.counters[STAT_TOTAL_REQUESTS];
    statistics->responses = counters.counters[STAT_TOTAL_RESPONSES];
    statistics->timeouts = counters.counters[STAT_TIMEOUTS];
    statistics->unexpected_responses = counters.counters[STAT_UNEXPECTED_RESPONSES];
    return TALVEN_OK;
}

extern "C" int talven_line_counter(talven_line *line, int index, const char **name, uint32_t *value) {
    if (!line || index < 0) return TALVEN_E_ARGUMENT;
    PortStatistics counters;
    const int status = capi::statusOf(line->port->statistics(&counters, false));
    if (status != TALVEN_OK) return status;
    // Named counters in table order, skipping unnamed rows.
    int seen = 0;
    // The index counts named rows only. With names in rows 0, 2 and 3, index 1 passes over row 0,
    // skips row 1 and stops at row 2, whose value is counters[6]. An index past the last named row
    // gives TALVEN_E_ARGUMENT, so a program can count up from 0 until that comes.
    for (int row = 0; row < STAT_NAMES; ++row) {
        if (!counters.names[row]) continue;
        if (seen++ != index) continue;
        if (name) *name = counters.names[row];
        if (value) *value = counters.counters[4 + row];
        return TALVEN_OK;
    }
    return TALVEN_E_ARGUMENT;
}
