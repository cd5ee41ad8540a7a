/*
 * Takes the gateway's reports and passes them to two stores, the metrics and the console state,
 * while a server thread and a publishing thread do the work towards browsers. Lines and groups are
 * registered first, and the index handed out then selects the entry in each later report. A
 * request's result is also turned into a line state, and noteLineState passes on only changes of
 * it. start() binds before it launches the threads; stop() wakes and joins them.
 */
#include "console/console.h"

#include <cstdio>
#include <stdexcept>

#include "console/console_impl.h"
#include "console/trace_slots.h"
#include "hostkit/result_text.h"

namespace talven::console {

namespace {

// The label of a failed request in metrics and the line table: the
// internal error in hex, or what the host kit did with the request.
std::string failureLabel(const hostkit::Result &result) {
    switch (result.kit) {
    case hostkit::Result::Kit::NONE: break;
    case hostkit::Result::Kit::WITHDRAWN: return "withdrawn";
    case hostkit::Result::Kit::CANCELLED: return "cancelled";
    case hostkit::Result::Kit::REFUSED: return "refused";
    case hostkit::Result::Kit::NOT_OPEN: return "port closed";
    case hostkit::Result::Kit::NO_DRIVER: return "no driver";
    }
    char text[16];
    // Sixteen bytes are enough for 0x, eight hex digits and the terminator; error 20 becomes
    // "0x14".
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(result.error));
    return text;
}

constexpr int32_t kResponseTimeout = 20;  // the driver's internal error for no answer in time

bool isTimeout(const hostkit::Result &result) {
    return result.kit == hostkit::Result::Kit::NONE && result.error == kResponseTimeout;
}

const char *lineStateOf(const hostkit::Result &result) {
    if (result.ok()) return "connected";
    // Tested before errorKind so that this code reads as "no answer" however it is classed there.
    // The kit test comes next, as only results with Kit::NONE are judged by their error number.
    if (isTimeout(result)) return "no answer";
    if (result.kit != hostkit::Result::Kit::NONE) return "down";
    switch (hostkit::errorKind(result.error)) {
    case hostkit::ErrorKind::CONNECTION: return "down";
    case hostkit::ErrorKind::TIMEOUT: return "no answer";
    case hostkit::ErrorKind::CONTROLLER: return "controller errors";
    case hostkit::ErrorKind::BAD_ANSWER: return "bad answers";
    default: return "errors";
    }
}

}  // namespace

void Console::Impl::noteLineState(int line, const std::string &newState) {
    {
        std::lock_guard<std::mutex> hold(lineStateMutex);
        // An unchanged state ends here, so a line polled many times a second does not mark the
        // status as changed through this path each time.
        if (line < 0 || static_cast<std::size_t>(line) >= lineStates.size() || lineStates[line] == newState) return;
        // Compares the beginning only, so that a state with a reason, such as "down: cannot open
        // ...", counts as down too.
        const bool wasDown = lineStates[line].rfind("down", 0) == 0;
        lineStates[line] = newState;
        if (wasDown && newState == "connected") {
            metrics.lineReconnected(line);
            state.lineReconnected(line);
        }
    }
    metrics.lineUp(line, newState == "connected");
    state.lineState(line, newState);
}

// An empty sink is replaced by one that does nothing, so the log can be called without a test.
Console::Console(const Settings &settings, LogSink log)
    : impl_(std::make_unique<Impl>(
          settings, log ? std::move(log) : [](const std::string &) {})) {}

Console::~Console() {
    // The threads must be gone before anything is taken apart. The trace slots are released while
    // the frame logs they were bound to still exist, since those go with impl_ afterwards.
    stop();
    for (TraceProc proc : impl_->traceProcs)
        if (proc) releaseTraceSlot(proc);
}

// The vectors grow in step, so one index fits them all. They grow without a lock, which is why
// lines have to be added before reports and threads begin.
int Console::addLine(const LineInfo &line) {
    impl_->metrics.addLine(line.name);
    impl_->frames.push_back(std::make_unique<FrameLog>(impl_->settings.framesPerLine));
    impl_->traceProcs.push_back(nullptr);
    impl_->lineStates.push_back("starting");
    return impl_->state.addLine(line);
}

int Console::addGroup(const GroupInfo &group) {
    impl_->metrics.addGroup(group.name);
    return impl_->state.addGroup(group);
}

int Console::addTag(const TagInfo &tag) { return impl_->state.addTag(tag); }

void Console::setWriteHandler(WriteHandler handler) { impl_->writeHandler = std::move(handler); }

void Console::setSampler(std::function<void()> sampler) {
    std::lock_guard<std::mutex> hold(impl_->samplerMutex);
    impl_->sampler = std::move(sampler);
}

TraceProc Console::traceFor(int line) {
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->frames.size()) return nullptr;
    // Bound on first use and then kept, so a line takes at most one slot. When none is free the
    // entry stays null and a later call tries again. The frame log is held by pointer, so its
    // address survives growth of the vector.
    if (impl_->traceProcs[line] == nullptr) impl_->traceProcs[line] = bindTraceSlot(impl_->frames[line].get());
    return impl_->traceProcs[line];
}

void Console::start() {
    Impl &impl = *impl_;
    if (impl.started) return;
    impl.routes();
    // A thread per connection: each live stream holds one, and a browser
    // keeps a few more open between its requests.
    const std::size_t threads = impl.settings.maxClients + 16;
    // With maxClients at 8 the pool has 24 threads, which leaves 16 for pages and API calls while
    // all streams are in use.
    impl.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    impl.server.set_keep_alive_max_count(1000);
    impl.server.set_keep_alive_timeout(2);

    if (impl.settings.port == 0) {
        // Port 0 lets the system choose; boundPort keeps the port really in use, which url()
        // needs.
        impl.boundPort = impl.server.bind_to_any_port(impl.settings.host);
    } else {
        impl.boundPort = impl.server.bind_to_port(impl.settings.host, impl.settings.port) ? impl.settings.port : -1;
    }
    if (impl.boundPort <= 0)
        throw std::runtime_error("console: cannot listen on " + impl.settings.host + ":" +
                                 std::to_string(impl.settings.port));
    impl.started = true;
    // Binding is already done, so a port in use has thrown in the caller's thread and not in this
    // one.
    impl.serving = std::thread([&impl] { impl.server.listen_after_bind(); });
    impl.publishing = std::thread([&impl] { impl.publish(); });
    impl.log("console: listening on " + url() +
             (impl.settings.token.empty() ? std::string(" (loopback, no token)")
                                          : " (token from " + impl.settings.tokenSource + ")") +
             ", metrics on " + url() + "metrics");
}

void Console::stop() {
    Impl &impl = *impl_;
    if (!impl.started) return;
    {
        // Set under the mutex so that a publisher about to wait on stopWake cannot miss the
        // change.
        std::lock_guard<std::mutex> hold(impl.stopMutex);
        impl.stopping = true;
    }
    impl.stopWake.notify_all();
    // Streams are closed before the server stops, because each holds a pool thread and the join
    // below needs those threads to finish.
    impl.events.closeAll();
    impl.server.stop();
    if (impl.serving.joinable()) impl.serving.join();
    if (impl.publishing.joinable()) impl.publishing.join();
    impl.started = false;
}

std::string Console::url() const {
    const std::string &host = impl_->settings.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->boundPort) + "/";
}

void Console::tagChanged(int tag, const TagValue &value) { impl_->state.tagChanged(tag, value); }

void Console::requestEnded(int line, const RequestEnd &end) {
    const bool ok = end.result.ok();
    const bool timeout = isTimeout(end.result);
    const std::string label = ok ? std::string() : failureLabel(end.result);
    // The metrics take seconds and the state milliseconds: a round trip of 25 ms goes on as 0.025
    // and as 25.
    const double seconds = std::chrono::duration<double>(end.roundTrip).count();
    impl_->metrics.requestEnded(line, ok, timeout, label, seconds);
    impl_->state.requestEnded(line, ok, timeout, label, end.errorText, seconds * 1e3);
    impl_->noteLineState(line, lineStateOf(end.result));
}

void Console::lineState(int line, const std::string &state) { impl_->noteLineState(line, state); }

void Console::driverStatistics(int line, const PortStatistics &statistics) {
    impl_->state.driverStatistics(line, statistics);
}

void Console::groupCycle(int group, bool skipped) {
    impl_->metrics.groupCycle(group, skipped);
    impl_->state.groupCycle(group, skipped);
}

void Console::mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates) {
    impl_->metrics.mqttState(connected, bufferDepth, droppedUpdates);
    impl_->state.mqttState(connected, bufferDepth, droppedUpdates);
}

}  // namespace talven::console
