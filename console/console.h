// The gateway's web console and metrics endpoint, served from the gateway's
// own process: one page with the tag table, the lines and a frame view,
// live updates pushed over Server-Sent Events, a JSON API under /api/ and
// /metrics in the Prometheus text format.
//
// The gateway talks to it through this class only. It registers its lines,
// groups and tags once, then reports what happens (tag values, ended
// requests, line states, group cycles, the MQTT buffer) from any thread;
// every report copies a little and returns, so polling never waits for a
// browser. Writes from the page come back through the write handler, which
// runs them through the same checks as MQTT writes.
//
//   console::Console console(*settings, log);
//   int line = console.addLine({"line1", "tcp:10.0.0.5:5000"});
//   int tag = console.addTag({"flow", "line1", "fast", "D100", "float32", true});
//   port->setTrace(console.traceFor(line), 0);   // frames for the frame view
//   console.setWriteHandler(...);
//   console.start();                              // logs where it listens
//   console.tagChanged(tag, {"12.5", true, "2026-12-24T12:00:00.000Z", ""});
#ifndef TALVEN_CONSOLE_CONSOLE_H
#define TALVEN_CONSOLE_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/settings.h"
#include "hostkit/host.h"

namespace talven::console {

struct LineInfo {
    std::string name;
    std::string port;  // port name as configured
};

struct GroupInfo {
    std::string name;
    int intervalMs = 0;
};

struct TagInfo {
    std::string name;
    std::string line;     // LineInfo::name
    std::string group;    // GroupInfo::name
    std::string address;  // "D100", "M5"
    std::string type;     // "int16", "float32", ...
    bool writable = false;
};

struct TagValue {
    std::string value;  // JSON text of the value, as published ("12.5", "true")
    bool good = false;
    std::string timestamp;  // RFC 3339 with milliseconds
    std::string error;      // when bad
};

// One read or write the gateway saw end on a line.
struct RequestEnd {
    hostkit::Result result;
    std::string errorText;                  // the readable error when it failed
    std::chrono::nanoseconds roundTrip{0};  // submit to completion
};

struct WriteOutcome {
    enum class Kind { OK, REJECTED, FAILED };  // rejected by the checks, nothing sent; failed on the line
    Kind kind = Kind::OK;
    std::string message;  // the result text, as on .../set/result
};

// Called on one of the console's threads; `done` may be called from any
// thread, once, also after the handler returned.
using WriteHandler = std::function<void(const std::string &tag, const std::string &valueJson,
                                        std::function<void(const WriteOutcome &)> done)>;
using LogSink = std::function<void(const std::string &line)>;

class Console {
public:
    Console(const Settings &settings, LogSink log);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Before start(). Each returns the index the reports take.
    int addLine(const LineInfo &line);
    int addGroup(const GroupInfo &group);
    int addTag(const TagInfo &tag);
    void setWriteHandler(WriteHandler handler);
    // Called on the console's thread before each live update and each
    // /metrics answer, for reports that are cheaper to sample than to push
    // (the MQTT buffer's depth).
    void setSampler(std::function<void()> sampler);

    // The trace function for a line's port (Port::setTrace, mode 0), or
    // null when every slot is taken. Valid until the console is destroyed;
    // switch tracing off or close the port first.
    TraceProc traceFor(int line);

    // Binds and serves; logs one line saying where. Throws
    // std::runtime_error when it cannot listen.
    void start();
    void stop();
    // "http://127.0.0.1:8470/" once started.
    std::string url() const;

    // Reports, from any thread.
    void tagChanged(int tag, const TagValue &value);
    // Also sets the line's state from the result: "connected", "no answer",
    // "down" (the connection), "controller errors", "bad answers"; a line
    // that answers again after "down" counts a reconnect.
    void requestEnded(int line, const RequestEnd &end);
    // A state the requests cannot tell, such as a port that cannot be
    // opened ("down: cannot open ...").
    void lineState(int line, const std::string &state);
    void driverStatistics(int line, const PortStatistics &statistics);
    void groupCycle(int group, bool skipped);
    void mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talven::console

#endif
