/*
 * Hands formatted messages and failed driver requests to callbacks the host registers. Both
 * callbacks share one record guarded by a mutex. A delivery copies callback and context together
 * under the lock and calls after releasing it, so a sink may itself log or replace a sink.
 * Messages without a sink go to stderr; driver errors without one become a log line.
 */
#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace talven::runtime {
namespace {

struct Sinks {
    std::mutex mutex;
    TalvenLogSink log = nullptr;
    void *logContext = nullptr;
    TalvenDriverErrorSink driverError = nullptr;
    void *driverErrorContext = nullptr;
};

Sinks &sinks() {
    static Sinks instance;
    return instance;
}

void emit(const char *line) {
    TalvenLogSink sink;
    void *context;
    {
        std::lock_guard<std::mutex> hold(sinks().mutex);
        sink = sinks().log;
        context = sinks().logContext;
    }
    if (sink) {
        sink(context, line);
        return;
    }
    // One fputs per line keeps lines from different threads whole.
    char withNewline[600];
    // logLine passes at most 511 characters, so the line feed and terminator fit and the feed is
    // not cut off.
    std::snprintf(withNewline, sizeof withNewline, "%s\n", line);
    std::fputs(withNewline, stderr);
}

}  // namespace

void logLine(const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    emit(line);
}

// Another thread may have copied the old pair just before this call, so the old context must
// outlive a delivery still under way.
void setLogSink(TalvenLogSink sink, void *context) {
    std::lock_guard<std::mutex> hold(sinks().mutex);
    sinks().log = sink;
    sinks().logContext = context;
}

void setDriverErrorSink(TalvenDriverErrorSink sink, void *context) {
    std::lock_guard<std::mutex> hold(sinks().mutex);
    sinks().driverError = sink;
    sinks().driverErrorContext = context;
}

void reportDriverError(DriverRequest *request) {
    if (!request) return;
    TalvenDriverError report;
    report.command = request->command;
    report.port = request->port;
    report.unit = request->unit;
    report.error = request->error;
    report.hostStatus = request->hostStatus;
    report.request = request;

    TalvenDriverErrorSink sink;
    void *context;
    {
        std::lock_guard<std::mutex> hold(sinks().mutex);
        sink = sinks().driverError;
        context = sinks().driverErrorContext;
    }
    if (sink) {
        // The report lives on this stack frame: the sink must copy what it wants to keep.
        sink(context, &report);
        return;
    }
    logLine("TALVEN: request failed: command %d, port %d, unit %d, internal error 0x%lx, "
            "host status 0x%04x",
            report.command, report.port, report.unit, static_cast<unsigned long>(static_cast<uint32_t>(report.error)),
            report.hostStatus);
}

}  // namespace talven::runtime
