#include "gateway/line_port.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "framework/driver_request.h"
#include "console/console.h"
#include "gateway/address_book.h"
#include "protocol/unit_address.h"

namespace talven::gateway {
namespace {

// REQ_INIT_CHANNEL and REQ_OPEN_UNIT submitted as records, since the host
// kit offers them only as waits without a limit.
struct BoundedRecord {
    struct Slot {
        DriverRequest record;
        BoundedRecord *owner;
    };
    Slot slot;
    alignas(16) uint8_t buffer[REQUEST_BUFFER_BYTES + 6];
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    BoundedRecord(int8_t command, int16_t port) {
        std::memset(&slot.record, 0, sizeof slot.record);
        std::memset(buffer, 0, sizeof buffer);
        slot.owner = this;
        slot.record.command = command;
        slot.record.port = port;
        slot.record.buffer = buffer;
        slot.record.bufferSize = static_cast<int16_t>(REQUEST_BUFFER_BYTES);
        slot.record.completion = &BoundedRecord::onCompletion;
    }

    static int onCompletion(DriverRequest *record) {
        BoundedRecord *self = reinterpret_cast<Slot *>(record)->owner;
        std::lock_guard<std::mutex> hold(self->mutex);
        self->done = true;
        self->ended.notify_all();
        return 0;
    }
};

std::string withdrawnText(int timeoutMs) { return "no answer within " + std::to_string(timeoutMs) + " ms"; }

}  // namespace

LinePort::LinePort(hostkit::Host &host, std::string portName, int16_t units, int timeoutMs)
    : host_(host), portName_(std::move(portName)), units_(units), timeoutMs_(timeoutMs) {}

LinePort::~LinePort() { close(); }

bool LinePort::open(std::string *why) {
    hostkit::Result opened;
    port_ = host_.openPort(portName_, units_, &opened);
    if (!port_) {
        *why = "cannot open " + portName_ + ": " + failureText(opened);
        return false;
    }
    if (console_) port_->setTrace(console_->traceFor(consoleLine_), 0);
    BoundedRecord init(REQ_INIT_CHANNEL, port_->number());
    // Without a connection yet the runtime keeps trying in the background;
    // the reads say so meanwhile.
    waitRecord(init.slot.record, &init);
    return true;
}

bool LinePort::openUnit(const std::string &addressText, int16_t *unit, std::string *why) {
    BoundedRecord open(REQ_OPEN_UNIT, port_->number());
    open.slot.record.unit = -1;
    // The buffer is the unit block: the driver takes the text's pointer at
    // its offset and stores the probe's word at the start.
    const char *text = addressText.c_str();
    std::memcpy(open.buffer + offsetof(UnitBlock, addressText), &text, sizeof text);
    hostkit::Result result = waitRecord(open.slot.record, &open);
    *unit = open.slot.record.unit;
    if (*unit < 0) {
        *why = "unit \"" + addressText + "\": " + failureText(result);
        return false;
    }
    return true;
}

hostkit::Result LinePort::waitRecord(DriverRequest &record, void *owner) {
    BoundedRecord *bounded = static_cast<BoundedRecord *>(owner);
    host_.call(record);
    std::unique_lock<std::mutex> hold(bounded->mutex);
    if (!bounded->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs_), [bounded] { return bounded->done; })) {
        hold.unlock();
        // Withdraws it unless it is ending right now: its completion runs
        // under the port's lock, which the flush takes.
        port_->flush();
        hold.lock();
        bounded->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs_), [bounded] { return bounded->done; });
    }
    hostkit::Result result;
    result.hostStatus = record.hostStatus;
    result.error = record.error;
    if (!bounded->done) result.kit = hostkit::Result::Kit::WITHDRAWN;
    return result;
}

hostkit::Result LinePort::exchange() {
    if (!request_.waitFor(std::chrono::milliseconds(timeoutMs_))) {
        port_->flush();
        request_.wait();
    }
    return request_.result();
}

bool LinePort::read(int16_t unit, int32_t device, bool bits, int32_t start, int32_t count, uint16_t *values,
                    std::string *why) {
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    hostkit::Target target;
    target.unit = unit;
    target.device = device;
    target.address = start;
    target.count = static_cast<int16_t>(count);
    target.access = bits ? hostkit::Access::BITS : hostkit::Access::WORDS;
    target.elementBits = bits ? 1 : 16;
    hostkit::Result result;
    const auto started = std::chrono::steady_clock::now();
    if (!port_->submitRead(request_, target))
        result = request_.result();
    else
        result = exchange();
    report(result, started);
    if (!result.ok()) {
        *why = result.kit == hostkit::Result::Kit::WITHDRAWN ? withdrawnText(timeoutMs_) : failureText(result);
        return false;
    }
    const uint8_t *data = request_.data();
    for (int32_t i = 0; i < count; ++i) {
        uint16_t value;
        if (bits) {
            // Bits arrive as words of bits, the first bit least significant.
            std::memcpy(&value, data + 2 * (i / 16), sizeof value);
            value = (value >> (i % 16)) & 1;
        } else {
            std::memcpy(&value, data + 2 * i, sizeof value);
        }
        values[i] = value;
    }
    return true;
}

bool LinePort::write(int16_t unit, int32_t device, bool bits, int32_t start, int32_t count, const uint16_t *values,
                     std::string *why) {
    if (!port_) {
        *why = "the port is not open";
        return false;
    }
    uint8_t data[REQUEST_DATA_BYTES] = {0};
    std::size_t bytes;
    if (bits) {
        for (int32_t i = 0; i < count; ++i)
            if (values[i]) data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        bytes = static_cast<std::size_t>((count + 7) / 8);
    } else {
        bytes = 2 * static_cast<std::size_t>(count);
        std::memcpy(data, values, bytes);
    }
    hostkit::Target target;
    target.unit = unit;
    target.device = device;
    target.address = start;
    target.count = static_cast<int16_t>(count);
    target.access = bits ? hostkit::Access::BITS : hostkit::Access::WORDS;
    target.elementBits = bits ? 1 : 16;
    hostkit::Result result;
    const auto started = std::chrono::steady_clock::now();
    if (!port_->submitWrite(request_, target, data, bytes))
        result = request_.result();
    else
        result = exchange();
    report(result, started);
    if (!result.ok()) {
        *why = result.kit == hostkit::Result::Kit::WITHDRAWN ? withdrawnText(timeoutMs_) : failureText(result);
        return false;
    }
    return true;
}

void LinePort::observe(console::Console *console, int line) {
    console_ = console;
    consoleLine_ = line;
}

void LinePort::report(const hostkit::Result &result, std::chrono::steady_clock::time_point started) {
    if (!console_) return;
    const auto now = std::chrono::steady_clock::now();
    console::RequestEnd end;
    end.result = result;
    if (!result.ok())
        end.errorText = result.kit == hostkit::Result::Kit::WITHDRAWN ? withdrawnText(timeoutMs_) : failureText(result);
    end.roundTrip = now - started;
    console_->requestEnded(consoleLine_, end);
    if (now >= statisticsDue_) {
        PortStatistics statistics;
        if (port_->statistics(&statistics).ok()) console_->driverStatistics(consoleLine_, statistics);
        statisticsDue_ = now + std::chrono::seconds(1);
    }
}

void LinePort::close() {
    if (port_) port_->close();
    port_.reset();
}

}  // namespace talven::gateway
