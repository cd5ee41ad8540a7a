#include "console/console.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
// The resolver's header, which httplib pulls in, names a DNS answer code
// REFUSED; the host kit has a result of that name.
#ifdef REFUSED
#undef REFUSED
#endif

#include "console/access.h"
#include "console/console_state.h"
#include "console/event_stream.h"
#include "console/frame_decode.h"
#include "console/frame_log.h"
#include "console/metrics.h"
#include "console/page_assets.h"
#include "tools/failure.h"

namespace talven::console {

using nlohmann::json;

namespace {

constexpr auto kPublishPeriod = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr std::size_t kFramesPerEvent = 50;
constexpr std::size_t kFramesPerRequest = 1000;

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
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(result.error));
    return text;
}

constexpr int32_t kResponseTimeout = 20;  // the driver's internal error for no answer in time

// The gateway withdraws a request that outlives the line's time-out.
bool isTimeout(const hostkit::Result &result) {
    return result.kit == hostkit::Result::Kit::WITHDRAWN ||
           (result.kit == hostkit::Result::Kit::NONE && result.error == kResponseTimeout);
}

const char *lineStateOf(const hostkit::Result &result) {
    if (result.ok()) return "connected";
    if (isTimeout(result)) return "no answer";
    if (result.kit != hostkit::Result::Kit::NONE) return "down";
    switch (tool::exitFor(result.error)) {
    case tool::Exit::CONNECTION: return "down";
    case tool::Exit::TIMEOUT: return "no answer";
    case tool::Exit::CONTROLLER: return "controller errors";
    case tool::Exit::BAD_ANSWER: return "bad answers";
    default: return "errors";
    }
}

std::string hexBytes(const uint8_t *bytes, std::size_t length) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

json frameJson(const FrameRecord &record) {
    DecodedFrame request;
    if (record.requestLength > 0) request = decodeFrame(record.request, record.requestLength, record.ascii);
    DecodedFrame decoded =
        decodeFrame(record.bytes, record.length, record.ascii, record.requestLength > 0 ? &request : nullptr);
    if (record.length == 0 && record.requestLength > 0) {
        // A time-out before any byte came: what went unanswered.
        decoded = request;
        decoded.command = "no answer to " + request.command;
    }
    json fields = {{"framing", decoded.framing}, {"answer", decoded.answer}, {"command", decoded.command}};
    if (decoded.cpu >= 0) fields["cpu"] = decoded.cpu;
    if (!decoded.area.empty()) fields["area"] = decoded.area;
    if (decoded.address >= 0) fields["address"] = decoded.address;
    if (decoded.count >= 0) fields["count"] = decoded.count;
    if (!decoded.result.empty()) fields["result"] = decoded.result;
    if (!decoded.data.empty()) fields["data"] = decoded.data;
    if (!decoded.problem.empty()) fields["problem"] = decoded.problem;
    json out = {{"seq", record.sequence},
                {"time", rfc3339(record.time)},
                {"event", frameEventName(record.event)},
                {"length", record.length},
                {"hex", hexBytes(record.bytes, record.length)}};
    if (record.roundTripNs >= 0) out["round_trip_ms"] = static_cast<double>(record.roundTripNs) / 1e6;
    if ((record.length > 0 || record.requestLength > 0) && record.event != FrameEvent::INIT_CHANNEL)
        out["decoded"] = fields;
    return out;
}

void sendJson(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, status, {{"ok", false}, {"error", message}});
}

}  // namespace

struct Console::Impl {
    Impl(const Settings &s, LogSink l) : settings(s), log(std::move(l)), events(s.maxClients) {}

    Settings settings;
    LogSink log;
    ConsoleState state;
    Metrics metrics;
    EventStream events;
    std::vector<std::unique_ptr<FrameLog>> frames;
    std::vector<TraceProc> traceProcs;
    WriteHandler writeHandler;
    std::function<void()> sampler;
    std::mutex samplerMutex;
    std::mutex lineStateMutex;
    std::vector<std::string> lineStates;  // as last reported, for reconnects

    httplib::Server server;
    std::thread serving;
    std::thread publishing;
    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool stopping = false;
    bool started = false;
    int boundPort = 0;

    void routes();
    httplib::Server::HandlerResponse guard(const httplib::Request &req, httplib::Response &res);
    void serveEvents(const httplib::Request &req, httplib::Response &res);
    void serveFrames(const httplib::Request &req, httplib::Response &res);
    void serveWrite(const httplib::Request &req, httplib::Response &res);
    void publish();
    void sample();
    void noteLineState(int line, const std::string &state);
    void publishOnce(std::chrono::steady_clock::time_point *lastPush);
};

httplib::Server::HandlerResponse Console::Impl::guard(const httplib::Request &req, httplib::Response &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
    Credentials credentials{req.get_header_value("Authorization"), req.get_header_value("Cookie"),
                            req.get_param_value("token"), req.get_header_value("Host")};
    switch (checkAccess(settings.token, credentials)) {
    case Verdict::ALLOWED: break;
    case Verdict::NO_TOKEN:
        res.set_header("WWW-Authenticate", "Bearer");
        sendError(res, 401, "this console needs its token: open it as /?token=TOKEN or send Authorization: Bearer TOKEN");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::BAD_TOKEN:
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        sendError(res, 401, "wrong token");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::FOREIGN_HOST:
        sendError(res, 403, "the console answers only to a loopback host name");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!credentials.queryToken.empty()) {
        // A browser brought the token in the address: keep it in a cookie
        // for the page's own requests and take it out of the address bar.
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + credentials.queryToken +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect(req.path, 303);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void Console::Impl::routes() {
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) { return guard(req, res); });

    auto servePage = [](const httplib::Request &req, httplib::Response &res) {
        const PageAsset *asset = findPageAsset(req.path);
        res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        res.set_content(reinterpret_cast<const char *>(asset->data), asset->size, asset->contentType);
    };
    server.Get("/", servePage);
    server.Get("/console.css", servePage);
    server.Get("/console.js", servePage);

    server.Get("/api/tags", [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.tagsJson()); });
    server.Get("/api/lines", [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.linesJson()); });
    server.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.statusJson()); });
    server.Get("/api/frames", [this](const httplib::Request &req, httplib::Response &res) { serveFrames(req, res); });
    server.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) { serveEvents(req, res); });
    server.Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) { serveWrite(req, res); });
    server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        sample();
        res.set_content(metrics.text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) sendError(res, res.status, res.status == 404 ? "no such page" : "request failed");
    });
}

void Console::Impl::serveFrames(const httplib::Request &req, httplib::Response &res) {
    const int line = state.findLine(req.get_param_value("line"));
    if (line < 0) return sendError(res, 404, "no line \"" + req.get_param_value("line") + "\"");
    uint64_t after = 0;
    std::size_t limit = settings.framesPerLine;
    try {
        if (req.has_param("after")) after = std::stoull(req.get_param_value("after"));
        if (req.has_param("limit")) limit = std::min<std::size_t>(std::stoul(req.get_param_value("limit")), kFramesPerRequest);
    } catch (const std::exception &) {
        return sendError(res, 400, "after and limit are numbers");
    }
    json list = json::array();
    for (const FrameRecord &record : frames[line]->since(after, limit)) list.push_back(frameJson(record));
    sendJson(res, 200, {{"line", state.lineName(line)}, {"frames", list}});
}

void Console::Impl::serveWrite(const httplib::Request &req, httplib::Response &res) {
    // A page elsewhere could post a form to a console on loopback; it can
    // send neither a JSON body without asking first nor our Origin.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return sendError(res, 415, "send the write as application/json");
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host"))
        return sendError(res, 403, "write from another origin refused");
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("tag") || !body["tag"].is_string() ||
        !body.contains("value"))
        return sendError(res, 400, "expected {\"tag\": NAME, \"value\": VALUE}");
    const std::string name = body["tag"];
    const int tag = state.findTag(name);
    if (tag < 0) return sendError(res, 404, "no tag \"" + name + "\"");
    if (!state.writable(tag)) return sendError(res, 403, "tag " + name + " is not writable");
    if (!writeHandler) return sendError(res, 503, "writes are not available");

    auto outcome = std::make_shared<std::promise<WriteOutcome>>();
    auto future = outcome->get_future();
    auto once = std::make_shared<std::once_flag>();
    writeHandler(name, body["value"].dump(), [outcome, once](const WriteOutcome &result) {
        std::call_once(*once, [&] { outcome->set_value(result); });
    });
    if (future.wait_for(kWriteLimit) != std::future_status::ready)
        return sendError(res, 504, "the write did not end within 10 s");
    const WriteOutcome result = future.get();
    switch (result.kind) {
    case WriteOutcome::Kind::OK: return sendJson(res, 200, {{"ok", true}, {"result", result.message}});
    case WriteOutcome::Kind::REJECTED: return sendError(res, 400, result.message);
    case WriteOutcome::Kind::FAILED: return sendError(res, 502, result.message);
    }
}

void Console::Impl::serveEvents(const httplib::Request &req, httplib::Response &res) {
    int line = -1;
    if (req.has_param("line")) {
        line = state.findLine(req.get_param_value("line"));
        if (line < 0) return sendError(res, 404, "no line \"" + req.get_param_value("line") + "\"");
    }
    // Frames from now on; the page loads the earlier ones from /api/frames.
    const uint64_t framesSeen = line >= 0 ? frames[line]->lastSequence() : 0;
    auto subscriber = events.subscribe(settings.clientQueue, line, framesSeen);
    if (!subscriber) return sendError(res, 503, "too many live update streams");
    subscriber->push(std::make_shared<const std::string>(sseEvent("hello", json{{"line", state.lineName(line)}}.dump())));

    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink &sink) {
            auto event = subscriber->next(std::chrono::milliseconds(500));
            if (!subscriber->open()) return false;  // cut off or stopping: the stream ends
            if (event && !sink.write(event->data(), event->size())) return false;
            return true;
        },
        [this, subscriber](bool) { events.unsubscribe(subscriber); });
}

void Console::Impl::sample() {
    std::lock_guard<std::mutex> hold(samplerMutex);
    if (sampler) sampler();
}

void Console::Impl::noteLineState(int line, const std::string &state) {
    {
        std::lock_guard<std::mutex> hold(lineStateMutex);
        if (line < 0 || static_cast<std::size_t>(line) >= lineStates.size() || lineStates[line] == state) return;
        const bool wasDown = lineStates[line].rfind("down", 0) == 0;
        lineStates[line] = state;
        if (wasDown && state == "connected") {
            metrics.lineReconnected(line);
            this->state.lineReconnected(line);
        }
    }
    metrics.lineUp(line, state == "connected");
    this->state.lineState(line, state);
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
                subscriber->framesSent = record.sequence;
            }
            if (!list.empty()) mine.push_back(std::make_shared<const std::string>(sseEvent("frames", list.dump())));
        }
        if (mine.empty() && keepAlive) mine.push_back(ping);
        for (const auto &event : mine) {
            pushed = true;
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
        hold.unlock();
        publishOnce(&lastPush);
        hold.lock();
    }
}

Console::Console(const Settings &settings, LogSink log)
    : impl_(std::make_unique<Impl>(settings, log ? std::move(log) : [](const std::string &) {})) {}

Console::~Console() {
    stop();
    for (TraceProc proc : impl_->traceProcs)
        if (proc) releaseTraceSlot(proc);
}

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
    impl.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    impl.server.set_keep_alive_max_count(1000);
    impl.server.set_keep_alive_timeout(2);

    if (impl.settings.port == 0) {
        impl.boundPort = impl.server.bind_to_any_port(impl.settings.host);
    } else {
        impl.boundPort = impl.server.bind_to_port(impl.settings.host, impl.settings.port) ? impl.settings.port : -1;
    }
    if (impl.boundPort <= 0)
        throw std::runtime_error("console: cannot listen on " + impl.settings.host + ":" +
                                 std::to_string(impl.settings.port));
    impl.started = true;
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
        std::lock_guard<std::mutex> hold(impl.stopMutex);
        impl.stopping = true;
    }
    impl.stopWake.notify_all();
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
