// One run of the talven command against one unit: the host kit's Host,
// the port, the unit, and the built-in simulator when no port was named.
//
// --timeout is the driver's response time-out for the run: the driver
// decides when an answer is late and fails the request with internal
// error 0x14; the tool waits for that and says what happened. Only the
// connection wait is the tool's own: a TCP channel start that has not
// ended within --timeout is withdrawn (nothing was sent for it).
#ifndef TALVEN_TOOLS_SESSION_H
#define TALVEN_TOOLS_SESSION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/address.h"
#include "hostkit/host.h"
#include "tools/arguments.h"
#include "tools/failure.h"
#include "tools/output.h"

namespace talven::tool {

using hostkit::AccessChoice;
using hostkit::Area;
using hostkit::AreaTable;
using hostkit::DeviceRow;
using hostkit::elementName;
using hostkit::ElementRange;

class BuiltInSimulator;

// The driver's response time-out is a signed 16-bit number of ms.
constexpr int MAX_TIMEOUT_MS = 32767;

struct CommonOptions {
    std::string port;  // used only when portGiven
    bool portGiven = false;
    std::string unit = "-C1";
    int timeoutMs = 5000;
    std::string params;
    bool trace = false;
    bool stats = false;
    AccessChoice access = AccessChoice::AUTO;
    Display display = Display::DEFAULT;  // how words are shown to people
    std::string capture;                 // pcapng file of the line's traffic, "" none
    uint64_t captureLimitBytes = 0;      // 0: the runtime's default
    int32_t captureFiles = -1;           // older files kept; -1: the runtime's default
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
    // the unit. Throws Failure. After a failure it may be called again: it
    // goes on from the step that failed.
    void connect();
    bool connected() const { return unitOpen_; }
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
    // A failed request in one line; a driver time-out names --timeout.
    Failure requestFailure(const hostkit::Result &result, const std::string &subject) const;
    std::string pieceSubject(const char *verb, const ElementRange &range, const hostkit::TransferProgress &progress);

    CommonOptions options_;
    UnitAddress unitAddress_;
    std::unique_ptr<hostkit::Host> host_;
    AreaTable areas_;
    std::unique_ptr<BuiltInSimulator> simulator_;
    std::unique_ptr<hostkit::Port> port_;
    std::string portName_;
    bool channelReady_ = false;
    bool unitOpen_ = false;
    int16_t unit_ = 0;
    std::chrono::steady_clock::time_point connectedAt_;
};

// Where the runtime's log lines and the tool's own notes go: standard
// error, one whole line at a time, from any thread.
void printNote(const std::string &line);

}  // namespace talven::tool

#endif
