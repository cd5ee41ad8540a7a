// The gateway's metrics for /metrics, kept in a prometheus-cpp registry and
// written in the Prometheus text format. Names and labels are listed in the
// README; they are part of what dashboards rely on.
#ifndef TALVEN_CONSOLE_METRICS_H
#define TALVEN_CONSOLE_METRICS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace talven::console {

class Metrics {
public:
    Metrics();

    // Registration, before reports.
    void addLine(const std::string &name);
    void addGroup(const std::string &name);

    // `error` is the failure's label: the internal error in hex, or what the
    // host kit did with the request.
    void requestEnded(int line, bool ok, bool timeout, const std::string &error, double roundTripSeconds);
    void lineUp(int line, bool up);
    void lineReconnected(int line);
    void groupCycle(int group, bool skipped);
    void mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates);
    void clientCutOff();

    std::string text() const;

private:
    struct Line {
        std::string name;
        prometheus::Counter *requests;
        prometheus::Counter *timeouts;
        prometheus::Counter *reconnects;
        prometheus::Histogram *roundTrip;
        prometheus::Gauge *up;
        std::map<std::string, prometheus::Counter *> failures;
    };
    struct Group {
        prometheus::Counter *cycles;
        prometheus::Counter *skipped;
    };

    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter> &requests_;
    prometheus::Family<prometheus::Counter> &failures_;
    prometheus::Family<prometheus::Counter> &timeouts_;
    prometheus::Family<prometheus::Counter> &reconnects_;
    prometheus::Family<prometheus::Histogram> &roundTrip_;
    prometheus::Family<prometheus::Gauge> &lineUp_;
    prometheus::Family<prometheus::Counter> &cycles_;
    prometheus::Family<prometheus::Counter> &skipped_;
    prometheus::Gauge &mqttConnected_;
    prometheus::Gauge &bufferDepth_;
    prometheus::Counter &dropped_;
    prometheus::Gauge &startTime_;
    prometheus::Counter &cutOff_;

    std::mutex mutex_;  // the line and group tables, the failure map, the dropped baseline
    std::vector<Line> lines_;
    std::vector<Group> groups_;
    uint64_t droppedSeen_ = 0;
};

}  // namespace talven::console

#endif
