// One line's work, on a thread of its own: its groups polled at their
// rates, the reads planned once, the writes that came in done between two
// reads (so each goes out once, in order with the line's reads), and every
// tag's state turned into updates. One request is in flight on the line at
// a time; lines never wait for each other.
//
// Rates without drift: a group's cycles are due at start + k * interval. A
// cycle that could not start before the next one was due (the line was
// slow) is skipped and counted, never made up.
#ifndef TALVEN_GATEWAY_LINE_POLLER_H
#define TALVEN_GATEWAY_LINE_POLLER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/address_book.h"
#include "gateway/config.h"
#include "gateway/line_port.h"
#include "gateway/read_plan.h"
#include "gateway/tag_state.h"

namespace talven::gateway {

using Publish = std::function<void(const std::string &topic, const std::string &payload, bool retained)>;

// Every read's outcome for each of its tags, before the JSON topics' change
// detection: `values` null when the read failed with `error`. For a
// publisher with rules of its own (the Sparkplug edge node).
using TagObserver = std::function<void(std::size_t tag, const TagValues *values, const std::string &error,
                                       std::chrono::system_clock::time_point ts)>;

class LinePoller {
public:
    // `elements` holds every tag of the configuration (those of other
    // lines are ignored). `portName` is the line's port, or the built-in
    // simulator's.
    // `console`, when not null, is told what the line does.
    LinePoller(hostkit::Host &host, const GatewayConfig &config, std::size_t line, std::string portName,
               const std::vector<TagElements> &elements, Publish publish, console::Console *console = nullptr);
    ~LinePoller();
    LinePoller(const LinePoller &) = delete;
    LinePoller &operator=(const LinePoller &) = delete;

    // Before start().
    void observe(TagObserver observer) { observer_ = std::move(observer); }
    void start();
    // Ends the cycle under way, flushes and closes the port.
    void stop();

    // A checked write of the tag: done before the line's next read; its
    // result is published on the tag's result topic.
    // `done`, if given, gets the result too.
    using WriteDone = std::function<void(bool ok, const std::string &error)>;
    void queueWrite(std::size_t tag, std::vector<uint16_t> words, WriteDone done = {});

    uint64_t skippedCycles() const { return skipped_.load(); }
    uint64_t reads() const { return reads_.load(); }

private:
    struct Group {
        std::chrono::milliseconds interval;
        std::vector<PlannedRead> reads;
        std::chrono::steady_clock::time_point due;
        int index = 0;  // in the configuration
    };
    struct Write {
        std::size_t tag;
        std::vector<uint16_t> words;
        WriteDone done;
    };

    void run();
    bool ensureOpen();
    void runCycle(Group &group);
    void doRead(const PlannedRead &read);
    void doPendingWrites();
    void doWrite(const Write &write);
    void publishTag(std::size_t tag, const std::optional<std::string> &payload);
    void markBad(const PlannedRead &read, const std::string &error);

    const GatewayConfig &config_;
    const LineConfig &line_;
    const std::vector<TagElements> &elements_;
    Publish publish_;
    TagObserver observer_;
    std::string prefix_;
    LinePort port_;
    std::vector<std::size_t> units_;  // config index per unit slot
    std::vector<int16_t> unitIndex_;  // the driver's index, -1 not bound
    std::vector<bool> ascii_;
    std::vector<int16_t> slotOfTag_;  // per tag, -1 another line
    std::vector<Group> groups_;
    std::vector<std::unique_ptr<TagState>> states_;  // per tag
    std::string lineProblem_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Write> writes_;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> reads_{0};
    std::vector<uint16_t> values_;
    console::Console *console_;
    int lineIndex_;
};

}  // namespace talven::gateway

#endif
