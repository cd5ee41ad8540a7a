// Gateways at scale, end to end: several `talven gateway` processes, each
// owning its lines to a simulator of its own, one mosquitto broker and one
// subscriber. Every tag changes faster than it is polled, so every cycle of
// every line publishes all its tags. Measured in one run:
//
//   - the lines' raw read rate: the same read, back to back through the host
//     kit, on every line at once (before the gateways start);
//   - the updates per second the subscriber receives, against what the
//     lines allow at the configured interval (min(raw rate, 1000 / interval)
//     reads per second per line, each delivering every tag);
//   - the latency from the simulator's change of a value to the subscriber
//     receiving it (p50, p99), against two poll intervals.
#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hostkit/address.h"
#include "hostkit/host.h"
#include "sim/simulator.h"
#include "tests/gateway/gateway_fixture.h"

namespace {

using namespace std::chrono;
using talven::test::Broker;
using talven::test::GatewayProcess;
using talven::test::TempDir;

// Both ends of a latency are taken from this clock in this process, so no offset between machines
// or processes enters the result.
int64_t nowNs() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

// A simulator whose D0..D(tags-1) all take the next counter value every
// `stepUs`, with the time each value was set.
class Line {
public:
    // One time slot for each possible 16-bit value, so a received value is itself the index of its
    // time. The port is known once the simulator has started, in time for the raw reads and the
    // gateway configurations.
    Line(int tags, int stepUs) : tags_(tags), stepUs_(stepUs), setAt_(65536) {
        talven::sim::SimOptions options;
        simulator_ = std::make_unique<talven::sim::Simulator>(options);
        port_ = simulator_->start().tcpPort;
    }
    // The thread uses the simulator and the time table, so it has to be joined before the members
    // go. This also covers the early returns in main.
    ~Line() { stop(); }
    void animate() {
        running_ = true;
        // The thread captures this, so a Line must keep its address while it runs; main holds the
        // lines through unique_ptr for that.
        thread_ = std::thread([this] {
            auto &memory = simulator_->memory();
            uint16_t value = 0;
            while (running_) {
                ++value;
                // The time is stored before the words change, so latency counts from just before
                // the first tag is set. The counter wraps from 65535 to 0 and overwrites old
                // times: with steps of 200 us, a slot is reused after 13.1 s at the earliest, and
                // a message arriving later than that would be matched to the wrong change.
                setAt_[value].store(nowNs(), std::memory_order_relaxed);
                for (int t = 0; t < tags_; ++t) memory.setWord(1, "D", static_cast<uint32_t>(t), value);
                std::this_thread::sleep_for(microseconds(stepUs_));
            }
        });
    }
    // May be called repeatedly: main stops each line, and the destructor then finds nothing left
    // to join.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    int64_t setAt(uint16_t value) const { return setAt_[value].load(std::memory_order_relaxed); }

private:
    int tags_, stepUs_;
    std::unique_ptr<talven::sim::Simulator> simulator_;
    uint16_t port_ = 0;
    // Atomic because the animation thread writes times while the subscriber's thread reads them.
    // The vector is sized once, as atomics cannot be moved by a reallocation.
    std::vector<std::atomic<int64_t>> setAt_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Back-to-back reads of D0:tags on every line at once, for `seconds`.
double rawReadsPerLine(const std::vector<std::unique_ptr<Line>> &lines, int tags, double seconds) {
    std::string why;
    auto host = talven::hostkit::Host::open({}, &why);
    if (!host) {
        std::fprintf(stderr, "bench: cannot load the driver: %s\n", why.c_str());
        return 0;
    }
    talven::hostkit::AreaTable areas = talven::hostkit::AreaTable::fromDriver(*host);
    std::vector<std::thread> threads;
    // Each thread increments only its own element and the sum is taken after the joins, so no lock
    // is needed.
    std::vector<uint64_t> counts(lines.size(), 0);
    for (std::size_t i = 0; i < lines.size(); ++i)
        threads.emplace_back([&, i] {
            auto port = host->openPort("tcp:127.0.0.1:" + std::to_string(lines[i]->port()), 1);
            // A line that cannot be opened keeps a count of 0 but still counts in the divisor,
            // which lowers the average.
            if (!port) return;
            port->initChannel(std::chrono::seconds(3));
            int16_t unit = -1;
            port->openUnit("-C1 -F0", &unit);
            talven::hostkit::ElementRange range;
            std::string reason;
            talven::hostkit::AddressOptions options;
            options.count = tags;
            options.asciiFraming = false;
            if (!talven::hostkit::parseAddress(areas, "D0", &range, &reason, options)) return;
            std::vector<uint16_t> values;
            // The deadline is set after the port, unit and address are ready, so setup time does
            // not reduce the rate.
            auto until = steady_clock::now() + duration<double>(seconds);
            // Only successful reads are counted. The clock is checked between reads, so the last
            // one may finish past the deadline.
            while (steady_clock::now() < until)
                if (port->readElements(unit, range, &values).ok()) ++counts[i];
            port->close();
        });
    for (std::thread &t : threads) t.join();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return static_cast<double>(total) / seconds / static_cast<double>(lines.size());
}

// Shared between main and the mosquitto network thread. The mutex guards the flag, the count and
// the latencies; lines is set before the subscriber exists and is read without the lock.
struct Received {
    std::mutex mutex;
    bool measuring = false;
    uint64_t updates = 0;
    std::vector<double> latenciesMs;
    const std::vector<std::unique_ptr<Line>> *lines = nullptr;
};

void onMessage(mosquitto *, void *context, const mosquitto_message *message) {
    Received &r = *static_cast<Received *>(context);
    // Taken first, so that parsing and waiting for the lock are not counted as latency.
    int64_t at = nowNs();
    // talven/gwG/lLtT
    const char *topic = message->topic;
    const char *tag = std::strrchr(topic, '/');
    if (!tag || tag[1] != 'l') return;
    int line = std::atoi(tag + 2);
    // The final false turns off parse exceptions: malformed JSON yields a discarded value, which
    // fails the is_object test below.
    nlohmann::json payload =
        nlohmann::json::parse(static_cast<const char *>(message->payload),
                              static_cast<const char *>(message->payload) + message->payloadlen, nullptr, false);
    if (!payload.is_object() || payload["quality"] != "good") return;
    uint16_t value = payload["value"].get<uint16_t>();
    int64_t setAt = (*r.lines)[static_cast<std::size_t>(line)]->setAt(value);
    // The flag is checked under the same lock as the update, so nothing is added after main has
    // closed the window and copied the results.
    std::lock_guard<std::mutex> hold(r.mutex);
    if (!r.measuring) return;
    ++r.updates;
    r.latenciesMs.push_back(static_cast<double>(at - setAt) / 1e6);
}

// Takes the values by copy because nth_element reorders them. The index is rounded down without
// interpolation: for 200 values, p = 0.99 gives 197.01 and so the element at index 197 in sorted
// order. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::string configFor(int gateway, int linesPerGateway, int tags, int intervalMs, uint16_t brokerPort,
                      const std::vector<std::unique_ptr<Line>> &lines) {
    std::string text = "[gateway]\nid = \"gw" + std::to_string(gateway) + "\"\nrefresh_s = 0\nbuffer_size = 100000\n" +
                       "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(brokerPort) + "\"\n" +
                       "[[group]]\nname = \"g\"\ninterval_ms = " + std::to_string(intervalMs) + "\n";
    for (int l = 0; l < linesPerGateway; ++l) {
        int line = gateway * linesPerGateway + l;
        std::string n = std::to_string(line);
        text += "[[line]]\nname = \"l" + n +
                "\"\nport = \"tcp:127.0.0.1:" + std::to_string(lines[static_cast<std::size_t>(line)]->port()) + "\"\n";
        text += "[[unit]]\nname = \"u" + n + "\"\nline = \"l" + n + "\"\naddress = \"-C1 -F0\"\n";
        for (int t = 0; t < tags; ++t)
            text += "[[tag]]\nname = \"l" + n + "t" + std::to_string(t) + "\"\nunit = \"u" + n + "\"\naddress = \"D" +
                    std::to_string(t) + "\"\ntype = \"uint16\"\n";
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app("Gateways at scale: delivered updates and latency against the lines' read rate");
    int gateways = 3, linesPerGateway = 2, tags = 20, intervalMs = 10;
    double seconds = 5, rawSeconds = 1;
    app.add_option("--gateways", gateways)->check(CLI::Range(1, 32))->capture_default_str();
    app.add_option("--lines", linesPerGateway, "lines per gateway")->check(CLI::Range(1, 16))->capture_default_str();
    app.add_option("--tags", tags, "tags per line, one read")->check(CLI::Range(1, 127))->capture_default_str();
    app.add_option("--interval", intervalMs, "poll interval, ms")->check(CLI::Range(1, 10000))->capture_default_str();
    app.add_option("--seconds", seconds, "measured time")->capture_default_str();
    app.add_option("--raw-seconds", rawSeconds, "time of the raw read rate")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    TempDir dir;
    Broker broker(dir);
    if (!broker.start()) {
        std::fprintf(stderr, "bench: mosquitto did not start (Debian package mosquitto)\n");
        return 1;
    }
    const int lineCount = gateways * linesPerGateway;
    std::vector<std::unique_ptr<Line>> lines;
    // A step of 200 us is well below the shortest interval accepted, 1 ms. At the default 10 ms, a
    // value can change up to about 50 times between two polls.
    for (int i = 0; i < lineCount; ++i) lines.push_back(std::make_unique<Line>(tags, 200));
    for (auto &line : lines) line->animate();

    // The simulators are already changing values here, so the raw rate is measured under the same
    // memory updates as the gateway run.
    const double raw = rawReadsPerLine(lines, tags, rawSeconds);

    mosquitto_lib_init();
    Received received;
    received.lines = &lines;
    mosquitto *subscriber = mosquitto_new("talven-bench-subscriber", true, &received);
    mosquitto_message_callback_set(subscriber, &onMessage);
    if (mosquitto_connect(subscriber, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bench: the subscriber cannot connect\n");
        return 1;
    }
    // Subscribed before the gateways are launched, so their connection and first publications fall
    // into the warm-up, which onMessage discards while measuring is false.
    mosquitto_subscribe(subscriber, nullptr, "talven/#", 1);
    mosquitto_loop_start(subscriber);

    std::vector<std::unique_ptr<GatewayProcess>> processes;
    for (int g = 0; g < gateways; ++g) {
        std::string file = dir.write("gw" + std::to_string(g) + ".toml",
                                     configFor(g, linesPerGateway, tags, intervalMs, broker.port(), lines));
        processes.push_back(std::make_unique<GatewayProcess>(file, dir.file("gw" + std::to_string(g) + ".log")));
    }
    std::this_thread::sleep_for(milliseconds(1000));  // connected, first cycles out
    {
        std::lock_guard<std::mutex> hold(received.mutex);
        received.measuring = true;
    }
    std::this_thread::sleep_for(duration<double>(seconds));
    uint64_t updates;
    std::vector<double> latencies;
    {
        // Closing the window and copying the results under one lock keeps the count and the
        // latencies consistent with each other.
        std::lock_guard<std::mutex> hold(received.mutex);
        received.measuring = false;
        updates = received.updates;
        latencies = received.latenciesMs;
    }
    int failed = 0;
    // Gateways stop while the broker, the subscriber and the simulators still run, so their
    // shutdown does not meet a lost peer.
    for (auto &p : processes) failed += p->stop(SIGTERM) != 0;
    mosquitto_disconnect(subscriber);
    // Waits for the network thread to end. After this no callback can touch received or the lines,
    // which may then be torn down.
    mosquitto_loop_stop(subscriber, true);
    mosquitto_destroy(subscriber);
    for (auto &line : lines) line->stop();

    const double delivered = static_cast<double>(updates) / seconds;
    // A line can deliver no more than its raw rate or its poll rate, whichever is lower. With the
    // defaults and a raw rate of 400 reads/s, the poll rate of 100 applies, so 6 lines of 20 tags
    // allow 12000 updates/s.
    const double pollReads = std::min(raw, 1000.0 / intervalMs);
    const double allowed = pollReads * lineCount * tags;
    // If the driver could not be loaded, raw is 0 and so is allowed; the ratio is then reported as
    // 0 instead of dividing by zero.
    const double ratio = allowed > 0 ? delivered / allowed : 0;
    const double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
    std::printf("gateway scale: %d gateways, %d lines, %d tags per line (one read), poll %d ms, %.1f s measured\n",
                gateways, lineCount, tags, intervalMs, seconds);
    std::printf("  raw read rate, same lines, same run: %.0f reads/s per line (%.0f updates/s back to back)\n", raw,
                raw * lineCount * tags);
    std::printf("  the lines allow at %d ms: %.0f reads/s per line, %.0f updates/s\n", intervalMs, pollReads, allowed);
    std::printf("  delivered end to end: %.0f updates/s, ratio %.3f (target >= 0.8)\n", delivered, ratio);
    std::printf("  latency change -> subscriber: p50 %.2f ms, p99 %.2f ms (target < %d ms, two intervals)\n", p50, p99,
                2 * intervalMs);
    if (failed) std::printf("  %d gateway(s) did not exit 0 on SIGTERM\n", failed);
    // Only gateways that exit with a nonzero status fail the run. The ratio and latency targets
    // are printed for the reader and do not affect the exit code.
    return failed ? 1 : 0;
}
