/*
 * Checks a run's options, loads the driver, and carries element reads and writes to one unit,
 * turning what goes wrong into a Failure with an exit code and one line of text. The constructor
 * opens no port; connect() does that in stages, and read() and write() need it to have succeeded,
 * since they use its port and unit number without checking. Notes, log lines and trace lines meet
 * in printNote(), whose mutex keeps them whole.
 */
#include "tools/session.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "framework/error_codes.h"
#include "hostkit/result_text.h"
#include "runtime/capture/talven_capture.h"
#include "runtime/talven_runtime.h"
#include "tools/builtin_sim.h"
#include "tools/failure.h"

namespace talven::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Standard error is shared by the tool's notes, the runtime's log and the
// trace, which come from the driver's threads.
std::mutex errorStreamMutex;

// The runtime's messages (parameter warnings, serial settings a line did
// not keep) are the user's to see, in the tool's own voice.
void logToStandardError(void *, const char *line) { printNote(std::string("talven: ") + line); }

// The tool says what failed itself, in one line; the runtime's report of
// each unmapped error would repeat it.
void ignoreDriverError(void *, const TalvenDriverError *) {}

// The driver calls it on its own threads with the port's lock held.
int printTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    // The mask keeps the low 14 bits as the byte count: 0x4008 gives 8.
    int length = lengthWord & 0x3FFF;  // 0x4000 marks an ASCII port
    std::string hex, text;
    for (int i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
        hex += pair;
        // Unprintable bytes become dots, so the text keeps one character per byte: 41 0D shows as
        // "41 0D  |A.|".
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    // Drops the space after the last pair; pop_back() on an empty string is undefined, hence the
    // test.
    if (!hex.empty()) hex.pop_back();
    char head[48];
    std::snprintf(head, sizeof head, "trace %-15s %3d bytes  ", label, length);
    printNote(head + hex + (length ? "  |" + text + "|" : std::string()));
    return 0;
}

std::string plural(int32_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

void printNote(const std::string &line) {
    // Held through the flush, so lines from different threads cannot interleave.
    std::lock_guard<std::mutex> hold(errorStreamMutex);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

Session::Session(const CommonOptions &options) : options_(options) {
    std::string why;
    if (!parseUnitAddress(options.unit, &unitAddress_, &why))
        throw Failure(Exit::USAGE, "--unit \"" + options.unit + "\": " + why);
    if (options.portGiven && options.port.empty())
        throw Failure(Exit::USAGE, "--port is empty: name a port (leave --port out for the built-in simulator)");
    if (options.portGiven && !checkPortName(options.port, &why))
        throw Failure(Exit::USAGE, "--port \"" + options.port + "\": " + why);
    // An empty name skips the test and goes to the host as it is.
    if (!options.params.empty() && ::access(options.params.c_str(), R_OK) != 0)
        throw Failure(Exit::USAGE, "--params \"" + options.params + "\": cannot read the file");
    if (options.timeoutMs < 1 || options.timeoutMs > MAX_TIMEOUT_MS)
        throw Failure(Exit::USAGE, "--timeout must be 1 to " + std::to_string(MAX_TIMEOUT_MS) + " ms");

    // Capturing begins before the driver is loaded, and so before any port is opened.
    if (!options.capture.empty()) {
        int failure =
            talvenRuntimeStartCapture(options.capture.c_str(), options.captureLimitBytes, options.captureFiles);
        if (failure) throw Failure(Exit::USAGE, "--capture \"" + options.capture + "\": " + std::strerror(failure));
    }

    hostkit::HostOptions hostOptions;
    hostOptions.parameterFile = options.params;
    hostOptions.log = &logToStandardError;
    hostOptions.driverErrors = &ignoreDriverError;
    host_ = hostkit::Host::open(hostOptions, &why);
    if (!host_) throw Failure(Exit::FAILED, "cannot load the driver: " + why);
    // The range check above guarantees that the value fits the driver's signed 16-bit setting.
    if (!host_->setResponseTimeout(options.timeoutMs))
        throw Failure(Exit::FAILED, "the driver's response time-out cannot be set");
    areas_ = AreaTable::fromDriver(*host_);
}

Session::~Session() {
    // Members would otherwise be destroyed only after this body ends. Releasing them by hand, port
    // first, then simulator, then host, lets the capture stop last, when nothing is left that uses
    // the line.
    if (port_) port_->close();
    port_.reset();
    simulator_.reset();
    host_.reset();
    if (!options_.capture.empty()) talvenRuntimeStopCapture();
}

void Session::connect() {
    if (unitOpen_) return;
    // A port left by an earlier failed attempt is reused, as is a simulator already started, so a
    // retry neither starts a second one nor repeats the note.
    if (!port_) {
        if (!options_.portGiven && !simulator_) {
            simulator_ = std::make_unique<BuiltInSimulator>();
            printNote("talven: no --port given: using the built-in simulator on " + simulator_->portName());
        }
        portName_ = options_.portGiven ? options_.port : simulator_->portName();
        hostkit::Result opened;
        port_ = host_->openPort(portName_, 1, &opened);
        if (!port_) throw failureOf(opened, "cannot open " + portName_);
        if (options_.trace) port_->setTrace(&printTrace, 0);
        channelReady_ = false;
    }

    if (!channelReady_) {
        std::string kind = portName_.substr(0, 4);
        // tolower() is undefined for negative values other than EOF, hence the unsigned cast.
        // "TCP:" and "tcp:" compare alike, and a name shorter than four characters simply does not
        // match.
        for (char &c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool tcp = kind == "tcp:";
        hostkit::Result channel = port_->initChannel(std::chrono::milliseconds(options_.timeoutMs));
        if (!channel.ok()) {
            // The wait can end in two ways: the tool withdraws the start after --timeout, or the
            // driver gives up first with its own time-out. The message names the limit that really
            // ran out.
            bool noConnection = channel.kit == hostkit::Result::Kit::WITHDRAWN || channel.error == ERR_TIMEOUT;
            if (tcp && noConnection) {
                std::string limit = channel.kit == hostkit::Result::Kit::WITHDRAWN
                                        ? std::to_string(options_.timeoutMs) + " ms"
                                        : "the driver's ConnTimeout";
                throw Failure(Exit::CONNECTION, "no connection to " + portName_ + " within " + limit + " (" +
                                                    hostkit::statusText(channel.hostStatus, channel.error) + ")");
            }
            Failure failure = failureOf(channel, "cannot set up " + portName_);
            // No unit has been asked anything yet, so a time-out here exits as a connection
            // failure, with the text unchanged.
            throw Failure(failure.code() == Exit::TIMEOUT ? Exit::CONNECTION : failure.code(), failure.what());
        }
        channelReady_ = true;
    }

    // A local takes the number, so unit_ and unitOpen_ change only once the probe has succeeded;
    // after a failure the next call repeats just this step.
    int16_t unit = -1;
    hostkit::Result probe = port_->openUnit(options_.unit, &unit);
    if (!probe.ok())
        throw requestFailure(probe, "unit \"" + options_.unit + "\" on " + portName_ + " (probe read of D1)");
    unit_ = unit;
    unitOpen_ = true;
    connectedAt_ = Clock::now();
}

Failure Session::requestFailure(const hostkit::Result &result, const std::string &subject) const {
    if (result.kit == hostkit::Result::Kit::NONE && result.error == ERR_TIMEOUT)
        return Failure(Exit::TIMEOUT, subject + ": no answer within " + std::to_string(options_.timeoutMs) + " ms (" +
                                          hostkit::statusText(result.hostStatus, result.error) + ")");
    return failureOf(result, subject);
}

std::string Session::pieceSubject(const char *verb, const ElementRange &range,
                                  const hostkit::TransferProgress &progress) {
    // A negative failedFirst means no single piece is to blame, so the whole range is named.
    // Otherwise the index counts from the start of the range: failedFirst 64 with failedCount 36
    // names element 64 and "(36 words)".
    const int32_t first = progress.failedFirst < 0 ? 0 : progress.failedFirst;
    const int32_t count = progress.failedFirst < 0 ? range.count : progress.failedCount;
    return std::string(verb) + " " + elementName(*host_, range, first) + " (" +
           plural(count, range.bitAccess ? "bit" : "word") + ")";
}

std::vector<uint16_t> Session::read(const ElementRange &range) {
    std::vector<uint16_t> values;
    hostkit::TransferProgress progress;
    hostkit::Result result = port_->readElements(unit_, range, &values, &progress);
    if (!result.ok()) throw requestFailure(result, pieceSubject("read", range, progress));
    return values;
}

void Session::write(const ElementRange &range, const std::vector<uint16_t> &values) {
    hostkit::TransferProgress progress;
    hostkit::Result result = port_->writeElements(unit_, range, values, &progress);
    if (!result.ok()) throw requestFailure(result, pieceSubject("write", range, progress));
}

std::string Session::statisticsText() {
    // Without a port, or when the counters cannot be read, the result is empty rather than a
    // Failure, so it can be asked for after a failed connect().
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
        // Name i belongs to counter STAT_TOTAL_REQUESTS + i; a null name leaves its counter out
        // without shifting the others.
        if (!statistics.names[i]) continue;
        std::snprintf(line, sizeof line, "  %-22s %u\n", statistics.names[i],
                      statistics.counters[STAT_TOTAL_REQUESTS + i]);
        text += line;
    }
    return text;
}

double Session::elapsedMs() const {
    // Keeps fractions: 1500 microseconds give 1.5. The steady clock is immune to changes of the
    // system time. Before connect() succeeds the start is the clock's epoch, so the figure means
    // nothing.
    return std::chrono::duration<double, std::milli>(Clock::now() - connectedAt_).count();
}

}  // namespace talven::tool
