// A serial board: serial:DEVICE[:BAUD[,DATABITS PARITY STOPBITS]], opened and
// read from PortOpen on. A device that fails (unplugged, or the far end of a
// pseudo-terminal gone) is reopened in the background with back-off.
#include <unistd.h>

#include <string>

#include "runtime/event_groups.h"
#include "runtime/log.h"
#include "runtime/port_channel.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {
namespace {

class SerialChannel final : public PortChannel {
public:
    SerialChannel(const PortName &name, const char *text, EventGroup &group)
        : PortChannel(group, text, "SERIAL", Transport::TERMINAL), device_(name.device), line_(name.serial),
          port_(configuring_) {}

    int16_t open() override {
        int16_t result = openDevice();
        if (result == 0 && !openedAtOnce(handOver())) result = RT_ERROR_OPEN_FAILED;
        return result;
    }

    int16_t initChannel() override {
        if (link_.load() == Link::UP) return 0;
        group_.post([self = self()] {
            if (self->link_.load() != Link::DOWN) return;
            self->cancelReestablish();
            self->reestablish();
        });
        return check();
    }

protected:
    void closeTransport() override {
        asio::error_code ignored;
        port_.close(ignored);
    }

    void reestablish() override {
        if (link_.load() != Link::DOWN) return;
        if (openDevice() == 0)
            channelUp(handOver());
        else
            scheduleReestablish();
    }

    int16_t lostCode() const override { return RT_ERROR_DEVICE_LOST; }

private:
    std::shared_ptr<SerialChannel> self() { return std::static_pointer_cast<SerialChannel>(shared_from_this()); }

    // The configured device goes to the port (which reads and writes it
    // from then on); the serial port object only opens and configures. It
    // cannot give its descriptor away, so the port gets a duplicate, the
    // only one once the object is closed. -1 when none can be had.
    int handOver() {
        int descriptor = ::dup(port_.native_handle());
        asio::error_code ignored;
        port_.close(ignored);
        return descriptor;
    }

    int16_t openDevice() {
        asio::error_code error;
        port_.open(device_, error);
        if (error) return RT_ERROR_OPEN_FAILED;
        if (!applyLineSettings()) {
            asio::error_code ignored;
            port_.close(ignored);
            return RT_ERROR_LINE_SETTINGS;
        }
        return 0;
    }

    // A device may take a setting without keeping it (a pseudo-terminal
    // keeps no parity); the settings are read back, and a line that differs
    // from the name is reported rather than silently claimed.
    bool applyLineSettings() {
        using base = asio::serial_port_base;
        base::parity::type parity = line_.parity == 'E'   ? base::parity::even
                                    : line_.parity == 'O' ? base::parity::odd
                                                          : base::parity::none;
        base::stop_bits::type stopBits = line_.stopBits == 2 ? base::stop_bits::two : base::stop_bits::one;
        asio::error_code error;
        port_.set_option(base::baud_rate(line_.baud), error);
        if (!error) port_.set_option(base::character_size(line_.dataBits), error);
        if (!error) port_.set_option(base::parity(parity), error);
        if (!error) port_.set_option(base::stop_bits(stopBits), error);
        if (!error) port_.set_option(base::flow_control(base::flow_control::none), error);
        if (error) return false;

        base::baud_rate baud;
        base::character_size size;
        base::parity parityNow;
        base::stop_bits stopBitsNow;
        port_.get_option(baud, error);
        if (!error) port_.get_option(size, error);
        if (!error) port_.get_option(parityNow, error);
        if (!error) port_.get_option(stopBitsNow, error);
        if (error) return false;
        if (baud.value() != line_.baud || size.value() != line_.dataBits || parityNow.value() != parity ||
            stopBitsNow.value() != stopBits) {
            const char letters[] = {'N', 'O', 'E'};
            logLine("TALVEN runtime: %s keeps %u,%u%c%d instead of %u,%u%c%u", text_.c_str(), baud.value(),
                    size.value(), letters[parityNow.value() % 3], stopBitsNow.value() == base::stop_bits::two ? 2 : 1,
                    line_.baud, line_.dataBits, line_.parity, line_.stopBits);
        }
        return true;
    }

    const std::string device_;
    const SerialSettings line_;
    // The serial port object is opened on the opening thread (PortOpen) as
    // well as on the event thread, and only opens and configures: it
    // registers with a context of its own that nothing ever runs.
    asio::io_context configuring_;
    asio::serial_port port_;
};

}  // namespace

std::shared_ptr<PortChannel> makeSerialChannel(const PortName &name, const char *text, EventGroup &group) {
    return std::make_shared<SerialChannel>(name, text, group);
}

}  // namespace talven::runtime
