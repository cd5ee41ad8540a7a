/*
 * Turns reports from the gateway into Prometheus series and writes them out as text. The
 * constructor registers the families, addLine and addGroup then create the labelled series, and
 * the report methods find them by position, so a line or group has to be added before its reports
 * count. Pointers to the series are kept, which spares a label lookup for each report.
 */
#include "console/metrics.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <prometheus/text_serializer.h>

namespace talven::console {

namespace {

// Round trips on a serial line run to hundreds of milliseconds, on a LAN
// well under one; time-outs end at seconds.
const prometheus::Histogram::BucketBoundaries kRoundTripBuckets{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                                0.1,    0.2,   0.5,   1,     2,    5};

// The kernel's record: the boot time (/proc/stat "btime") plus the
// process's start in clock ticks after boot (field 22 of /proc/self/stat).
// Now, when they cannot be read: the console starts with the gateway.
double processStartSeconds() {
    using namespace std::chrono;
    const double now = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto commandEnd = text.rfind(')');  // the command name may hold spaces and parentheses
    if (commandEnd == std::string::npos) return now;
    // Skips the closing parenthesis and the space after it, so the first word read is field 3, the
    // process state.
    std::istringstream fields(text.substr(commandEnd + 2));
    std::string field;
    // Reads fields 3 to 21, 19 words in all, and leaves field 22 as the next one to extract.
    for (int index = 3; index < 22 && fields >> field; ++index) {}
    unsigned long long startTicks = 0;
    if (!(fields >> startTicks)) return now;

    std::ifstream system("/proc/stat");
    std::string key;
    unsigned long long bootSeconds = 0;
    while (system >> key) {
        if (key == "btime" && system >> bootSeconds) break;
        // Drops the rest of the line, at most 65536 characters. A longer line is taken up again at
        // its next word, and the search for btime goes on.
        system.ignore(1 << 16, '\n');
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (bootSeconds == 0 || ticksPerSecond <= 0) return now;
    // With a boot time of 1700000000, 12345 start ticks and 100 ticks per second this gives
    // 1700000123.45.
    return static_cast<double>(bootSeconds) + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

// The references bind to families owned by the registry, so registry_ has to be initialised first,
// which its place ahead of them in the class ensures. Metrics without labels get their one series
// here through Add({}) and are exported from the start; the labelled families stay empty until a
// line or group is added.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()), requests_(prometheus::BuildCounter()
                                                                         .Name("talven_line_requests_total")
                                                                         .Help("Reads and writes ended on the line")
                                                                         .Register(*registry_)),
      failures_(prometheus::BuildCounter()
                    .Name("talven_line_failures_total")
                    .Help("Reads and writes that failed, by error")
                    .Register(*registry_)),
      timeouts_(prometheus::BuildCounter()
                    .Name("talven_line_timeouts_total")
                    .Help("Requests that got no answer within the response time-out")
                    .Register(*registry_)),
      reconnects_(prometheus::BuildCounter()
                      .Name("talven_line_reconnects_total")
                      .Help("Times the line was opened again after it went down")
                      .Register(*registry_)),
      roundTrip_(prometheus::BuildHistogram()
                     .Name("talven_line_round_trip_seconds")
                     .Help("Time from submitting a request to its completion")
                     .Register(*registry_)),
      lineUp_(
          prometheus::BuildGauge().Name("talven_line_up").Help("1 while the line is connected").Register(*registry_)),
      cycles_(prometheus::BuildCounter()
                  .Name("talven_group_cycles_total")
                  .Help("Poll cycles the group ran")
                  .Register(*registry_)),
      skipped_(prometheus::BuildCounter()
                   .Name("talven_group_cycles_skipped_total")
                   .Help("Poll cycles the group skipped because the previous one ran late")
                   .Register(*registry_)),
      mqttConnected_(prometheus::BuildGauge()
                         .Name("talven_mqtt_connected")
                         .Help("1 while the broker connection is up")
                         .Register(*registry_)
                         .Add({})),
      bufferDepth_(prometheus::BuildGauge()
                       .Name("talven_mqtt_buffer_depth")
                       .Help("Updates waiting for the broker")
                       .Register(*registry_)
                       .Add({})),
      dropped_(prometheus::BuildCounter()
                   .Name("talven_mqtt_dropped_updates_total")
                   .Help("Updates replaced by a newer one of the same tag while the buffer was full")
                   .Register(*registry_)
                   .Add({})),
      startTime_(prometheus::BuildGauge()
                     .Name("process_start_time_seconds")
                     .Help("Start time of the process since the Unix epoch in seconds")
                     .Register(*registry_)
                     .Add({})),
      cutOff_(prometheus::BuildCounter()
                  .Name("talven_console_clients_cut_off_total")
                  .Help("Browsers whose live update stream was closed because they fell behind")
                  .Register(*registry_)
                  .Add({})) {
    startTime_.Set(processStartSeconds());
}

// The position in lines_ is the index that the reports pass as line, so lines must be added in the
// order of those indexes, the first being 0. The series start at zero here, except failures, whose
// error labels are known only when they occur.
void Metrics::addLine(const std::string &name) {
    std::lock_guard<std::mutex> hold(mutex_);
    const prometheus::Labels labels{{"line", name}};
    lines_.push_back(Line{name,
                          &requests_.Add(labels),
                          &timeouts_.Add(labels),
                          &reconnects_.Add(labels),
                          &roundTrip_.Add(labels, kRoundTripBuckets),
                          &lineUp_.Add(labels),
                          {}});
}

void Metrics::addGroup(const std::string &name) {
    std::lock_guard<std::mutex> hold(mutex_);
    const prometheus::Labels labels{{"group", name}};
    groups_.push_back(Group{&cycles_.Add(labels), &skipped_.Add(labels)});
}

// An ended request counts in requests and in the histogram, failed or not. A time-out reported
// with ok false counts both as a time-out and as a failure, so the two totals overlap. An index
// outside the table is ignored.
void Metrics::requestEnded(int line, bool ok, bool timeout, const std::string &error, double roundTripSeconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    Line &entry = lines_[line];
    entry.requests->Increment();
    entry.roundTrip->Observe(roundTripSeconds);
    if (ok) return;
    if (timeout) entry.timeouts->Increment();
    // The first failure with a given error creates its series for this line; later ones reuse the
    // pointer in the map. Each distinct error text therefore adds a series.
    auto found = entry.failures.find(error);
    if (found == entry.failures.end())
        found = entry.failures.emplace(error, &failures_.Add({{"line", entry.name}, {"error", error}})).first;
    found->second->Increment();
}

void Metrics::lineUp(int line, bool up) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line >= 0 && static_cast<std::size_t>(line) < lines_.size()) lines_[line].up->Set(up ? 1 : 0);
}

void Metrics::lineReconnected(int line) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line >= 0 && static_cast<std::size_t>(line) < lines_.size()) lines_[line].reconnects->Increment();
}

void Metrics::groupCycle(int group, bool skipped) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (group < 0 || static_cast<std::size_t>(group) >= groups_.size()) return;
    (skipped ? groups_[group].skipped : groups_[group].cycles)->Increment();
}

void Metrics::mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates) {
    std::lock_guard<std::mutex> hold(mutex_);
    mqttConnected_.Set(connected ? 1 : 0);
    bufferDepth_.Set(static_cast<double>(bufferDepth));
    // The gateway reports its running total; a counter only goes up.
    if (droppedUpdates > droppedSeen_) {
        // Adds only the growth since the last report: totals of 5 and then 8 add 5 and then 3.
        dropped_.Increment(static_cast<double>(droppedUpdates - droppedSeen_));
        droppedSeen_ = droppedUpdates;
    }
}

// Takes no lock: the reference is fixed and prometheus-cpp counters are atomic.
void Metrics::clientCutOff() { cutOff_.Increment(); }

// Runs without mutex_. The registry and its families do their own locking in Collect, so reports
// may go on meanwhile and the values in one text can stem from slightly different moments.
std::string Metrics::text() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

}  // namespace talven::console
