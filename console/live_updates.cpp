/*
 * Feeds live updates to browsers as server-sent events. publish loops until stopping is set, and
 * each round calls publishOnce, which runs the sampler before it collects the changes. Tag and
 * status events are built once and shared by the open subscribers, while frames are gathered for
 * each one from its own position.
 */
#include "console/console_impl.h"

namespace talven::console {

using nlohmann::json;

namespace {

constexpr auto kPublishPeriod = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr std::size_t kFramesPerEvent = 50;

}  // namespace

void Console::Impl::sample() {
    std::lock_guard<std::mutex> hold(samplerMutex);
    if (sampler) sampler();
}

void Console::Impl::publishOnce(std::chrono::steady_clock::time_point *lastPush) {
    sample();
    std::vector<std::shared_ptr<const std::string>> common;
    json changed = state.takeChangedTags();
    if (!changed.empty()) common.push_back(std::make_shared<const std::string>(sseEvent("tags", changed.dump())));
    if (state.takeStatusChanged()) {
        json status = state.statusJson();
        status["lines"] = state.linesJson();
        common.push_back(std::make_shared<const std::string>(sseEvent("status", status.dump())));
    }
    const auto now = std::chrono::steady_clock::now();
    const bool keepAlive = now - *lastPush >= kKeepAlive;
    auto ping = std::make_shared<const std::string>(": keep-alive\n\n");
    bool pushed = false;

    for (const auto &subscriber : events.subscribers()) {
        if (!subscriber->open()) continue;
        std::vector<std::shared_ptr<const std::string>> mine = common;
        if (subscriber->frameLine() >= 0) {
            json list = json::array();
            for (const FrameRecord &record :
                 frames[subscriber->frameLine()]->since(subscriber->framesSent, kFramesPerEvent)) {
                list.push_back(frameJson(record));
                // Moves on with each record listed, so the next round asks for frames from the
                // last one put in an event.
                subscriber->framesSent = record.sequence;
            }
            if (!list.empty()) mine.push_back(std::make_shared<const std::string>(sseEvent("frames", list.dump())));
        }
        if (mine.empty() && keepAlive) mine.push_back(ping);
        for (const auto &event : mine) {
            pushed = true;
            // A refused event ends this subscriber's round: the cut-off is counted once and its
            // remaining events are skipped, while the other subscribers still get theirs.
            if (!subscriber->push(event)) {
                metrics.clientCutOff();
                log("console: a browser fell behind by " + std::to_string(settings.clientQueue) +
                    " updates; its live stream was closed");
                break;
            }
        }
    }
    if (pushed || keepAlive) *lastPush = now;
}

void Console::Impl::publish() {
    auto lastPush = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(stopMutex);
    while (!stopping) {
        stopWake.wait_for(hold, kPublishPeriod, [&] { return stopping; });
        if (stopping) break;
        // stopMutex is free while a round runs, so a thread that sets stopping need not wait for
        // the sampler or the pushes.
        hold.unlock();
        publishOnce(&lastPush);
        hold.lock();
    }
}

}  // namespace talven::console
