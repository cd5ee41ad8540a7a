/*
 * Answers the console's HTTP requests. guard() sees each request before routing and either
 * finishes it or lets it through to the handlers that routes() registers. The read handlers send
 * snapshots from the state and the frame logs as JSON; a write is handed to writeHandler and its
 * outcome waited for; an event stream holds its connection open and feeds it from a Subscriber's
 * queue. Errors go out in one JSON shape through sendError().
 */
#include "console/console_impl.h"

#include <algorithm>
#include <future>

#include "console/access.h"
#include "console/page_assets.h"

namespace talven::console {

using nlohmann::json;

namespace {

// The 504 message in serveWrite() states this limit in words; change both together.
constexpr auto kWriteLimit = std::chrono::seconds(10);
// Caps the limit a client asks for, not the default taken from the settings.
constexpr std::size_t kFramesPerRequest = 1000;

void sendJson(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, status, {{"ok", false}, {"error", message}});
}

}  // namespace

// Handled means the response is complete and no route runs; Unhandled lets routing go on. The
// headers are set before the check so that refusals carry them too.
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
        sendError(res, 401,
                  "this console needs its token: open it as /?token=TOKEN or send Authorization: Bearer TOKEN");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::BAD_TOKEN:
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        sendError(res, 401, "wrong token");
        return httplib::Server::HandlerResponse::Handled;
    case Verdict::FOREIGN_HOST:
        sendError(res, 403, "the console answers only to a loopback host name");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Reached only with access granted. The redirect goes to the bare path, so /?token=T leads to
    // / and the rest of the query is dropped as well. This holds for the API paths too: a request
    // with a token in its query gets the redirect, not the data. HttpOnly hides the cookie from
    // scripts, and SameSite=Strict keeps browsers from sending it with requests that other sites
    // start.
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
    server.set_pre_routing_handler(
        [this](const httplib::Request &req, httplib::Response &res) { return guard(req, res); });

    auto servePage = [](const httplib::Request &req, httplib::Response &res) {
        // The pointer is used directly, so each path registered with servePage needs an entry in
        // the page assets.
        const PageAsset *asset = findPageAsset(req.path);
        // With 'self' alone the browser refuses inline scripts and styles, which is why the page's
        // CSS and script have to come from their own paths.
        res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        res.set_content(reinterpret_cast<const char *>(asset->data), asset->size, asset->contentType);
    };
    server.Get("/", servePage);
    server.Get("/console.css", servePage);
    server.Get("/console.js", servePage);

    server.Get("/api/tags",
               [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.tagsJson()); });
    server.Get("/api/lines",
               [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.linesJson()); });
    server.Get("/api/status",
               [this](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, state.statusJson()); });
    server.Get("/api/frames", [this](const httplib::Request &req, httplib::Response &res) { serveFrames(req, res); });
    server.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) { serveEvents(req, res); });
    server.Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) { serveWrite(req, res); });
    server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        // Called on each request before the text is built, so the order of these two lines
        // matters.
        sample();
        res.set_content(metrics.text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // The library also calls this for errors the handlers sent themselves. The test for an
        // empty body keeps their more exact messages.
        if (res.body.empty()) sendError(res, res.status, res.status == 404 ? "no such page" : "request failed");
    });
}

void Console::Impl::serveFrames(const httplib::Request &req, httplib::Response &res) {
    // The index found here also selects the log in `frames`, so the lines must have the same order
    // in both.
    const int line = state.findLine(req.get_param_value("line"));
    if (line < 0) return sendError(res, 404, "no line \"" + req.get_param_value("line") + "\"");
    uint64_t after = 0;
    std::size_t limit = settings.framesPerLine;
    // std::stoull and std::stoul throw on text without a leading number and on values out of
    // range; both cases end as a 400 instead of leaving the handler. A limit of 5000 is cut to
    // 1000.
    try {
        if (req.has_param("after")) after = std::stoull(req.get_param_value("after"));
        if (req.has_param("limit"))
            limit = std::min<std::size_t>(std::stoul(req.get_param_value("limit")), kFramesPerRequest);
    } catch (const std::exception &) {
        return sendError(res, 400, "after and limit are numbers");
    }
    json list = json::array();
    // The frames come oldest first, so a client can pass the last "seq" it got as `after` to fetch
    // just the newer ones.
    for (const FrameRecord &record : frames[line]->since(after, limit)) list.push_back(frameJson(record));
    sendJson(res, 200, {{"line", state.lineName(line)}, {"frames", list}});
}

void Console::Impl::serveWrite(const httplib::Request &req, httplib::Response &res) {
    // A page elsewhere could post a form to a console on loopback; it can
    // send neither a JSON body without asking first nor our Origin.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return sendError(res, 415, "send the write as application/json");
    const std::string origin = req.get_header_value("Origin");
    // Clients other than browsers usually send no Origin and are let through. One that is sent
    // must match the host the request was addressed to.
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host"))
        return sendError(res, 403, "write from another origin refused");
    // With exceptions turned off, broken JSON yields a discarded value. The checks run from left
    // to right, so "tag" is looked up only in an object.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("tag") || !body["tag"].is_string() ||
        !body.contains("value"))
        return sendError(res, 400, "expected {\"tag\": NAME, \"value\": VALUE}");
    const std::string name = body["tag"];
    const int tag = state.findTag(name);
    if (tag < 0) return sendError(res, 404, "no tag \"" + name + "\"");
    if (!state.writable(tag)) return sendError(res, 403, "tag " + name + " is not writable");
    if (!writeHandler) return sendError(res, 503, "writes are not available");

    // The promise and the flag are shared with the callback because it may run after this function
    // has given up and returned. They live until the last holder lets go.
    auto outcome = std::make_shared<std::promise<WriteOutcome>>();
    auto future = outcome->get_future();
    auto once = std::make_shared<std::once_flag>();
    // The value travels as JSON text: the number 5 becomes 5, while the string on keeps its
    // quotes.
    writeHandler(name, body["value"].dump(), [outcome, once](const WriteOutcome &result) {
        // A second set_value() on a promise would throw, so further calls of the callback are
        // ignored.
        std::call_once(*once, [&] { outcome->set_value(result); });
    });
    // Giving up does not cancel the write: it may still be carried out after the 504, and its late
    // outcome goes unread.
    if (future.wait_for(kWriteLimit) != std::future_status::ready)
        return sendError(res, 504, "the write did not end within 10 s");
    const WriteOutcome result = future.get();
    // A rejected write is reported as the client's error (400), a failed one as an error behind
    // the gateway (502).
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
    // framesSeen is read before subscribing, so a frame logged in between has a higher sequence
    // and still counts as not yet sent. Without a line the stream has -1 and 0 and carries no
    // frames.
    auto subscriber = events.subscribe(settings.clientQueue, line, framesSeen);
    if (!subscriber) return sendError(res, 503, "too many live update streams");
    subscriber->push(
        std::make_shared<const std::string>(sseEvent("hello", json{{"line", state.lineName(line)}}.dump())));

    // Asks a reverse proxy that knows this header to pass events on at once instead of collecting
    // them.
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the provider again and again until it returns false. Each call waits at
    // most 500 ms, and one without an event returns true with nothing written, so a quiet stream
    // stays open. The last callback runs when the response is over and frees the subscriber's
    // place; otherwise ended streams would go on counting towards the maximum.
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

}  // namespace talven::console
