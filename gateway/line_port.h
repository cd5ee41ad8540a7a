// One line as the gateway uses it: its port and units in the host kit.
// Every request is waited for until the driver ends it; the driver's
// response time-out bounds each one, so a controller that stops answering
// holds up its own line by one time-out per request and no other line.
#ifndef TALVEN_GATEWAY_LINE_PORT_H
#define TALVEN_GATEWAY_LINE_PORT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/address.h"
#include "hostkit/host.h"

namespace talven::console {
class Console;
}

namespace talven::gateway {

class LinePort {
public:
    // `connectMs` bounds the wait for the first connection.
    LinePort(hostkit::Host &host, std::string portName, int16_t units, int connectMs);
    ~LinePort();
    LinePort(const LinePort &) = delete;
    LinePort &operator=(const LinePort &) = delete;

    // Opens the port and starts its connection; false with the reason when
    // the driver refuses (a serial device that is missing). Again later
    // until it succeeds. Without a connection yet the runtime goes on
    // trying in the background; reads say so meanwhile.
    bool open(std::string *why);
    bool isOpen() const { return port_ != nullptr; }
    // Binds a unit; a failed probe still binds it (reads then say why).
    bool openUnit(const std::string &addressText, int16_t *unit, std::string *why);

    // One value per element, bits as 0/1.
    bool read(int16_t unit, const hostkit::ElementRange &range, std::vector<uint16_t> *values, std::string *why);
    bool write(int16_t unit, const hostkit::ElementRange &range, const std::vector<uint16_t> &values, std::string *why);

    // Flushes and closes the port.
    void close();

    // Reports every read's and write's end, the port's counters and its
    // frames to the web console as line `line`. Before open().
    void observe(console::Console *console, int line);

private:
    void report(const hostkit::Result &result, std::chrono::steady_clock::time_point started);

    hostkit::Host &host_;
    std::string portName_;
    int16_t units_;
    int connectMs_;
    std::unique_ptr<hostkit::Port> port_;
    console::Console *console_ = nullptr;
    int consoleLine_ = -1;
    std::chrono::steady_clock::time_point statisticsDue_{};
};

}  // namespace talven::gateway

#endif
