// One run of the talven command against one unit: the host kit's Host,
// the port, the unit, and the built-in simulator when no port was named.
//
// Every wait is bounded by the --timeout: a connection or an answer that
// does not come in time is withdrawn from the port (REQ_FLUSH) and reported
// as a time-out. The driver's own limits (its response time-out, the
// "ConnTimeout" parameter) still apply when they are shorter.
#ifndef TALVEN_TOOLS_SESSION_H
#define TALVEN_TOOLS_SESSION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "tools/areas.h"
#include "tools/arguments.h"
#include "tools/failure.h"

namespace talven::tool {

class BuiltInSimulator;

struct CommonOptions {
    std::string port;  // "" runs against the built-in simulator
    std::string unit = "-C1";
    int timeoutMs = 5000;
    std::string params;
    bool trace = false;
    bool stats = false;
    AccessChoice access = AccessChoice::AUTO;
    std::string capture;  // pcapng file of the line's traffic, "" none
    uint64_t captureLimitBytes = 0;  // 0: the runtime's default
    int32_t captureFiles = -1;       // older files kept; -1: the runtime's default
};

class Session {
public:
    // Loads the driver and learns its areas; nothing is opened yet, so the
    // arguments can be checked against the table before anything is sent.
    explicit Session(const CommonOptions &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    hostkit::Host &host() { return *host_; }
    const AreaTable &areas() const { return areas_; }
    const UnitAddress &unitAddress() const { return unitAddress_; }
    const CommonOptions &options() const { return options_; }

    // Starts the built-in simulator if no port was named (saying so on
    // standard error), opens the port, waits for the connection and opens
    // the unit. Throws Failure.
    void connect();
    const std::string &portName() const { return portName_; }
    // Only after connect().
    hostkit::Port &port() { return *port_; }

    // The elements of `range`, in as many requests as the framing needs;
    // bits as 0 or 1. Throws Failure.
    std::vector<uint16_t> read(const ElementRange &range);
    void write(const ElementRange &range, const std::vector<uint16_t> &values);

    // The port's counters, as a block of lines for standard error.
    std::string statisticsText();

    // Milliseconds since connect() returned.
    double elapsedMs() const;

private:
    hostkit::Result exchange(hostkit::Request &request);
    // REQ_INIT_CHANNEL and REQ_OPEN_UNIT, bounded by the time-out.
    hostkit::Result waitRaw(DriverRequest &record);
    // A failed request in one line; a request the tool withdrew after
    // --timeout is a time-out.
    Failure requestFailure(const hostkit::Result &result, const std::string &subject) const;

    CommonOptions options_;
    UnitAddress unitAddress_;
    std::unique_ptr<hostkit::Host> host_;
    AreaTable areas_;
    std::unique_ptr<BuiltInSimulator> simulator_;
    std::unique_ptr<hostkit::Port> port_;
    std::string portName_;
    int16_t unit_ = 0;
    hostkit::Request request_;
    std::chrono::steady_clock::time_point connectedAt_;
};

// Most elements one request carries, by framing and access; the driver
// refuses anything longer before sending it.
int32_t readChunk(bool asciiFraming, bool bitAccess);
int32_t writeChunk(bool asciiFraming, bool bitAccess);

}  // namespace talven::tool

#endif
