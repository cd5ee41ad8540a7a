/*
 * Wraps one driver port, turning results into a bool with an error text and reporting requests to
 * the console if one is set. observe() must come before open() for the trace to be attached, and
 * open() must succeed before openUnit(). A null port_ means closed, which read() and write()
 * answer with an error.
 */
#include "gateway/line_port.h"

#include "console/console.h"

namespace talven::gateway {

LinePort::LinePort(hostkit::Host &host, std::string portName, int16_t units, int connectMs)
    : host_(host), portName_(std::move(portName)), units_(units), connectMs_(connectMs) {}

LinePort::~LinePort() { close(); }

bool LinePort::open(std::string *why) {
    hostkit::Result opened;
    port_ = host_.openPort(portName_, units_, &opened);
    if (!port_) {
        *why = "cannot open " + portName_ + ": " + opened.describe();
        return false;
    }
    // Attached before the channel is initialised, so the trace is in place from that step on.
    if (console_) port_->setTrace(console_->traceFor(consoleLine_), 0);
    port_->initChannel(std::chrono::milliseconds(connectMs_));
    return true;
}

bool LinePort::openUnit(const std::string &addressText, int16_t *unit, std::string *why) {
    *unit = -1;
    hostkit::Result result = port_->openUnit(addressText, unit);
    // Success is judged by the index, which was preset to -1, and not by the result.
    if (*unit < 0) {
        *why = "unit \"" + addressText + "\": " + result.describe();
        return false;
    }
    return true;
}

bool LinePort::read(int16_t unit, const hostkit::ElementRange &range, std::vector<uint16_t> *values, std::string *why) {
    // Returns before any request is made, so the console is told nothing.
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    hostkit::Result result = port_->readElements(unit, range, values);
    report(result, started);
    if (!result.ok()) *why = result.describe();
    return result.ok();
}

bool LinePort::write(int16_t unit, const hostkit::ElementRange &range, const std::vector<uint16_t> &values,
                     std::string *why) {
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    hostkit::Result result = port_->writeElements(unit, range, values);
    report(result, started);
    if (!result.ok()) *why = result.describe();
    return result.ok();
}

void LinePort::observe(console::Console *console, int line) {
    console_ = console;
    consoleLine_ = line;
}

// Needs an open port, which both callers have checked, and runs on their thread.
void LinePort::report(const hostkit::Result &result, std::chrono::steady_clock::time_point started) {
    if (!console_) return;
    const auto now = std::chrono::steady_clock::now();
    console::RequestEnd end;
    end.result = result;
    if (!result.ok()) end.errorText = result.describe();
    end.roundTrip = now - started;
    console_->requestEnded(consoleLine_, end);
    // Statistics are fetched at most once a second and only along with a request. After a fetch at
    // 10.0 s, a request at 10.6 skips it and one at 11.2 fetches again, making the next due at
    // 12.2.
    if (now >= statisticsDue_) {
        PortStatistics statistics;
        if (port_->statistics(&statistics).ok()) console_->driverStatistics(consoleLine_, statistics);
        statisticsDue_ = now + std::chrono::seconds(1);
    }
}

// May be called repeatedly; the destructor does so after an explicit close.
void LinePort::close() {
    if (port_) port_->close();
    port_.reset();
}

}  // namespace talven::gateway
