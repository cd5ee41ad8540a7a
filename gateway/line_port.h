// One line as the gateway uses it: its port and units in the host kit, and
// reads and writes that wait no longer than the line's time-out. A request
// that outlives it is withdrawn from the port (REQ_FLUSH), so a controller
// that stops answering holds its own line up by one time-out per request
// and no other line at all.
#ifndef TALVEN_GATEWAY_LINE_PORT_H
#define TALVEN_GATEWAY_LINE_PORT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "hostkit/host.h"

namespace talven::console {
class Console;
}

namespace talven::gateway {

class LinePort {
public:
    LinePort(hostkit::Host &host, std::string portName, int16_t units, int timeoutMs);
    ~LinePort();
    LinePort(const LinePort &) = delete;
    LinePort &operator=(const LinePort &) = delete;

    // Opens the port and starts its connection; false with the reason when
    // the driver refuses (a serial device that is missing). Again later
    // until it succeeds.
    bool open(std::string *why);
    bool isOpen() const { return port_ != nullptr; }
    // Binds a unit; a failed probe still binds it (reads then say why).
    bool openUnit(const std::string &addressText, int16_t *unit, std::string *why);

    // `bits`: the elements are bits, delivered and taken as 0/1 words.
    bool read(int16_t unit, int32_t device, bool bits, int32_t start, int32_t count, uint16_t *values,
              std::string *why);
    bool write(int16_t unit, int32_t device, bool bits, int32_t start, int32_t count, const uint16_t *values,
               std::string *why);

    // Flushes and closes the port.
    void close();

    // Reports every request's end, the port's counters and its frames to
    // the web console as line `line`. Before open().
    void observe(console::Console *console, int line);

private:
    hostkit::Result exchange();
    hostkit::Result waitRecord(DriverRequest &record, void *owner);
    void report(const hostkit::Result &result, std::chrono::steady_clock::time_point started);

    hostkit::Host &host_;
    std::string portName_;
    int16_t units_;
    int timeoutMs_;
    std::unique_ptr<hostkit::Port> port_;
    hostkit::Request request_;
    console::Console *console_ = nullptr;
    int consoleLine_ = -1;
    std::chrono::steady_clock::time_point statisticsDue_{};
};

}  // namespace talven::gateway

#endif
