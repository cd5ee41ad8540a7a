#include "tools/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "framework/error_codes.h"
#include "protocol/unit_address.h"
#include "runtime/capture/talven_capture.h"
#include "runtime/talven_runtime.h"
#include "tools/builtin_sim.h"
#include "tools/failure.h"

namespace talven::tool {
namespace {

using Clock = std::chrono::steady_clock;

// The tool says what failed itself, in one line; the runtime's report of
// each unmapped error would repeat it.
void ignoreDriverError(void *, const TalvenDriverError *) {}

std::mutex traceMutex;

// The driver calls it on its own threads with the port's lock held.
int printTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    int length = lengthWord & 0x3FFF;  // 0x4000 marks an ASCII port
    std::string hex, text;
    for (int i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
        hex += pair;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    if (!hex.empty()) hex.pop_back();
    std::lock_guard<std::mutex> hold(traceMutex);
    std::fprintf(stderr, "trace %-15s %3d bytes  %s%s%s%s\n", label, length, hex.c_str(), length ? "  |" : "",
                 text.c_str(), length ? "|" : "");
    std::fflush(stderr);
    return 0;
}

// The driver shows a failed port open as a message box, which on this
// platform is a line on standard error; the tool's own line says the same
// with the reason, so the box is kept off the terminal while the port opens.
class QuietStandardError {
public:
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && sink >= 0) ::dup2(sink, STDERR_FILENO);
        if (sink >= 0) ::close(sink);
    }
    ~QuietStandardError() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError &) = delete;
    QuietStandardError &operator=(const QuietStandardError &) = delete;

private:
    int saved_ = -1;
};

// A record the tool submits itself, for the two requests the host kit only
// offers to wait for without a limit.
struct RawRequest {
    struct Slot {
        DriverRequest record;
        RawRequest *owner;
    };
    Slot slot;
    alignas(16) uint8_t buffer[REQUEST_BUFFER_BYTES + 6];
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    RawRequest(int8_t command, int16_t port) {
        std::memset(&slot.record, 0, sizeof slot.record);
        std::memset(buffer, 0, sizeof buffer);
        slot.owner = this;
        slot.record.command = command;
        slot.record.port = port;
        slot.record.buffer = buffer;
        slot.record.bufferSize = static_cast<int16_t>(REQUEST_BUFFER_BYTES);
        slot.record.completion = &RawRequest::onCompletion;
    }

    static int onCompletion(DriverRequest *record) {
        RawRequest *self = reinterpret_cast<Slot *>(record)->owner;
        std::lock_guard<std::mutex> hold(self->mutex);
        self->done = true;
        self->ended.notify_all();
        return 0;
    }
};

std::string plural(int32_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

int32_t readChunk(bool asciiFraming, bool bitAccess) {
    // ASCII answers are cut at 219 bytes (4 + 4 per word, 4 + 1 per bit);
    // binary answers carry at most 127 words.
    if (asciiFraming) return bitAccess ? 208 : 53;
    return bitAccess ? 127 * 16 : 127;
}

int32_t writeChunk(bool asciiFraming, bool bitAccess) {
    // Frames must fit the 270-byte transmit buffer; the controller moves
    // at most 127 words in one command.
    if (asciiFraming) return bitAccess ? 248 : 63;
    return bitAccess ? 256 : 127;
}

Session::Session(const CommonOptions &options) : options_(options) {
    std::string why;
    if (!parseUnitAddress(options.unit, &unitAddress_, &why))
        throw Failure(Exit::USAGE, "--unit \"" + options.unit + "\": " + why);
    if (!options.port.empty() && !checkPortName(options.port, &why))
        throw Failure(Exit::USAGE, "--port \"" + options.port + "\": " + why);
    if (!options.params.empty() && ::access(options.params.c_str(), R_OK) != 0)
        throw Failure(Exit::USAGE, "--params \"" + options.params + "\": cannot read the file");

    if (!options.capture.empty()) {
        int failure = talvenRuntimeStartCapture(options.capture.c_str(), options.captureLimitBytes, options.captureFiles);
        if (failure)
            throw Failure(Exit::USAGE, "--capture \"" + options.capture + "\": " + std::strerror(failure));
    }

    talvenRuntimeSetDriverErrorSink(&ignoreDriverError, nullptr);
    hostkit::HostOptions hostOptions;
    hostOptions.parameterFile = options.params;
    host_ = hostkit::Host::open(hostOptions, &why);
    if (!host_) throw Failure(Exit::FAILED, "cannot load the driver: " + why);
    areas_ = AreaTable::fromDriver(*host_);
}

Session::~Session() {
    if (port_) port_->close();
    port_.reset();
    simulator_.reset();
    host_.reset();
    if (!options_.capture.empty()) talvenRuntimeStopCapture();
}

void Session::connect() {
    portName_ = options_.port;
    if (portName_.empty()) {
        simulator_ = std::make_unique<BuiltInSimulator>();
        portName_ = simulator_->portName();
        std::cerr << "talven: no --port given: using the built-in simulator on " << portName_ << std::endl;
    }

    hostkit::Result opened;
    {
        QuietStandardError quiet;
        port_ = host_->openPort(portName_, 1, &opened);
    }
    if (!port_) throw failureOf(opened, "cannot open " + portName_);
    if (options_.trace) port_->setTrace(&printTrace, 0);

    std::string kind = portName_.substr(0, 4);
    for (char &c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool tcp = kind == "tcp:";
    RawRequest init(REQ_INIT_CHANNEL, port_->number());
    hostkit::Result channel = waitRaw(init.slot.record);
    if (!channel.ok()) {
        bool noConnection = channel.kit == hostkit::Result::Kit::WITHDRAWN || channel.error == ERR_TIMEOUT;
        if (tcp && noConnection) {
            std::string limit = channel.kit == hostkit::Result::Kit::WITHDRAWN
                                    ? std::to_string(options_.timeoutMs) + " ms"
                                    : "the driver's ConnTimeout";
            throw Failure(Exit::CONNECTION, "no connection to " + portName_ + " within " + limit + " (" +
                                                statusText(channel.hostStatus, channel.error) + ")");
        }
        Failure failure = failureOf(channel, "cannot set up " + portName_);
        throw Failure(failure.code() == Exit::TIMEOUT ? Exit::CONNECTION : failure.code(), failure.what());
    }

    // The request's buffer is the UnitBlock: the driver reads the text
    // pointer at offset 14 and stores the probe's word at the start.
    RawRequest open(REQ_OPEN_UNIT, port_->number());
    open.slot.record.unit = -1;
    const char *text = options_.unit.c_str();
    std::memcpy(open.buffer + offsetof(UnitBlock, addressText), &text, sizeof text);
    std::string subject = "unit \"" + options_.unit + "\" on " + portName_ + " (probe read of D1)";
    hostkit::Result unit = waitRaw(open.slot.record);
    if (!unit.ok()) throw requestFailure(unit, subject);
    unit_ = open.slot.record.unit;
    connectedAt_ = Clock::now();
}

Failure Session::requestFailure(const hostkit::Result &result, const std::string &subject) const {
    if (result.kit == hostkit::Result::Kit::WITHDRAWN)
        return Failure(Exit::TIMEOUT, subject + ": no answer within " + std::to_string(options_.timeoutMs) +
                                          " ms (withdrawn, " + statusText(result.hostStatus, result.error) + ")");
    return failureOf(result, subject);
}

hostkit::Result Session::waitRaw(DriverRequest &record) {
    RawRequest *raw = reinterpret_cast<RawRequest::Slot *>(&record)->owner;
    host_->call(record);
    std::unique_lock<std::mutex> hold(raw->mutex);
    if (!raw->ended.wait_for(hold, std::chrono::milliseconds(options_.timeoutMs), [raw] { return raw->done; })) {
        hold.unlock();
        // Withdraws the request unless it is ending right now: the
        // completion runs under the port's lock, which the flush takes.
        port_->flush();
        hold.lock();
    }
    hostkit::Result result;
    result.hostStatus = record.hostStatus;
    result.error = record.error;
    if (!raw->done) result.kit = hostkit::Result::Kit::WITHDRAWN;
    return result;
}

hostkit::Result Session::exchange(hostkit::Request &request) {
    if (!request.waitFor(std::chrono::milliseconds(options_.timeoutMs))) {
        port_->flush();
        request.wait();
    }
    return request.result();
}

std::vector<uint16_t> Session::read(const ElementRange &range) {
    std::vector<uint16_t> values(static_cast<std::size_t>(range.count), 0);
    if (!unitAddress_.asciiFraming && range.bitOfWord && range.area->holdsWords) {
        // The binary framing has no bit read: its read command takes the
        // bit address for a word address. The bits come from their words.
        ElementRange words = range;
        words.bitAccess = false;
        words.bitOfWord = false;
        words.start = range.start / 16;
        words.count = (range.start + range.count - 1) / 16 - words.start + 1;
        std::vector<uint16_t> held = read(words);
        for (int32_t i = 0; i < range.count; ++i) {
            int32_t bit = range.start + i;
            values[static_cast<std::size_t>(i)] =
                (held[static_cast<std::size_t>(bit / 16 - words.start)] >> (bit % 16)) & 1;
        }
        return values;
    }
    const int32_t chunk = readChunk(unitAddress_.asciiFraming, range.bitAccess);
    for (int32_t done = 0; done < range.count; done += chunk) {
        int32_t n = std::min(chunk, range.count - done);
        hostkit::Target target;
        target.unit = unit_;
        target.device = range.device;
        target.address = range.hostAddress(done);
        target.count = static_cast<int16_t>(n);
        target.access = range.bitAccess ? hostkit::Access::BITS : hostkit::Access::WORDS;
        target.elementBits = range.elementBits();
        std::string subject =
            "read " + elementName(*host_, range, done) + " (" + plural(n, range.bitAccess ? "bit" : "word") + ")";
        if (!port_->submitRead(request_, target)) throw failureOf(request_.result(), subject);
        hostkit::Result result = exchange(request_);
        if (!result.ok()) throw requestFailure(result, subject);
        const uint8_t *data = request_.data();
        for (int32_t i = 0; i < n; ++i) {
            uint16_t value;
            if (range.bitAccess) {
                // Bit reads arrive as words of bits, the first bit least
                // significant.
                std::memcpy(&value, data + 2 * (i / 16), sizeof value);
                value = (value >> (i % 16)) & 1;
            } else {
                std::memcpy(&value, data + 2 * i, sizeof value);
            }
            values[static_cast<std::size_t>(done + i)] = value;
        }
    }
    return values;
}

void Session::write(const ElementRange &range, const std::vector<uint16_t> &values) {
    const int32_t chunk = writeChunk(unitAddress_.asciiFraming, range.bitAccess);
    for (int32_t done = 0; done < range.count; done += chunk) {
        int32_t n = std::min(chunk, range.count - done);
        uint8_t data[REQUEST_DATA_BYTES] = {0};
        std::size_t bytes;
        if (range.bitAccess) {
            for (int32_t i = 0; i < n; ++i)
                if (values[static_cast<std::size_t>(done + i)]) data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            bytes = static_cast<std::size_t>((n + 7) / 8);
        } else {
            std::memcpy(data, values.data() + done, 2 * static_cast<std::size_t>(n));
            bytes = 2 * static_cast<std::size_t>(n);
        }
        hostkit::Target target;
        target.unit = unit_;
        target.device = range.device;
        target.address = range.hostAddress(done);
        target.count = static_cast<int16_t>(n);
        target.access = range.bitAccess ? hostkit::Access::BITS : hostkit::Access::WORDS;
        target.elementBits = range.elementBits();
        std::string subject =
            "write " + elementName(*host_, range, done) + " (" + plural(n, range.bitAccess ? "bit" : "word") + ")";
        if (!port_->submitWrite(request_, target, data, bytes)) throw failureOf(request_.result(), subject);
        hostkit::Result result = exchange(request_);
        if (!result.ok()) throw requestFailure(result, subject);
    }
}

std::string Session::statisticsText() {
    if (!port_) return "";
    PortStatistics statistics;
    if (!port_->statistics(&statistics).ok()) return "";
    std::string text = "statistics of " + portName_ + ":\n";
    char line[96];
    std::snprintf(line, sizeof line, "  %-22s %u\n", "time-outs", statistics.counters[STAT_TIMEOUTS]);
    text += line;
    std::snprintf(line, sizeof line, "  %-22s %u\n", "unexpected responses",
                  statistics.counters[STAT_UNEXPECTED_RESPONSES]);
    text += line;
    for (int i = 0; i < STAT_NAMES; ++i) {
        if (!statistics.names[i]) continue;
        std::snprintf(line, sizeof line, "  %-22s %u\n", statistics.names[i],
                      statistics.counters[STAT_TOTAL_REQUESTS + i]);
        text += line;
    }
    return text;
}

double Session::elapsedMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - connectedAt_).count();
}

}  // namespace talven::tool
