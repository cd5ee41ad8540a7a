#include "gateway/line_port.h"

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
    port_->initChannel(std::chrono::milliseconds(connectMs_));
    return true;
}

bool LinePort::openUnit(const std::string &addressText, int16_t *unit, std::string *why) {
    *unit = -1;
    hostkit::Result result = port_->openUnit(addressText, unit);
    if (*unit < 0) {
        *why = "unit \"" + addressText + "\": " + result.describe();
        return false;
    }
    return true;
}

bool LinePort::read(int16_t unit, const hostkit::ElementRange &range, std::vector<uint16_t> *values,
                    std::string *why) {
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    hostkit::Result result = port_->readElements(unit, range, values);
    if (!result.ok()) *why = result.describe();
    return result.ok();
}

bool LinePort::write(int16_t unit, const hostkit::ElementRange &range, const std::vector<uint16_t> &values,
                     std::string *why) {
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    hostkit::Result result = port_->writeElements(unit, range, values);
    if (!result.ok()) *why = result.describe();
    return result.ok();
}

void LinePort::close() {
    if (port_) port_->close();
    port_.reset();
}

}  // namespace talven::gateway
