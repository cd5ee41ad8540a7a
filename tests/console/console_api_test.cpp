// The console's HTTP side through a real HTTP client: who gets in, what is
// served, how writes are checked, and a live stream that falls behind. The
// test feeds the console itself, as the gateway does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "console/console.h"

namespace talven::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char *kToken = "s3cret-Token_42";

// A console with one line and three tags, fed by the test. The write
// handler stands for the gateway's checks: int16 range, then "sent".
class ConsoleFixture {
public:
    // Each log line replaces the one before, so log() gives the latest alone.
    explicit ConsoleFixture(Settings settings) : console_(settings, [this](const std::string &line) { log_ = line; }) {
        // The numbers returned by these calls are what the tests later pass to tagChanged,
        // lineState and requestEnded to say which tag or line they mean.
        line_ = console_.addLine({"line1", "tcp:127.0.0.1:5000"});
        group_ = console_.addGroup({"fast", 100});
        counter_ = console_.addTag({"counter", "line1", "fast", "D100", "int16", false});
        setpoint_ = console_.addTag({"setpoint", "line1", "fast", "D200", "int16", true});
        console_.setWriteHandler(
            [this](const std::string &tag, const std::string &value, std::function<void(const WriteOutcome &)> done) {
                const json v = json::parse(value);
                // The type test comes first because get would throw on a JSON string. A value such
                // as "ten" therefore ends in the same "out of range" refusal as 40000, which is
                // above 32767.
                if (!v.is_number_integer() || v.get<int64_t>() < -32768 || v.get<int64_t>() > 32767)
                    return done({WriteOutcome::Kind::REJECTED, "value " + value + " out of range for int16"});
                // Set once the value has passed, so an empty lastWrite() means that no write was
                // accepted. It does not by itself tell whether the handler ran.
                lastWrite_ = tag + "=" + value;
                done({WriteOutcome::Kind::OK, "ok"});
            });
        // The address is read after the start because the settings ask for port 0, and the real
        // port is known only once the socket is bound.
        console_.start();
        url_ = console_.url();
    }

    Console &console() { return console_; }
    int line() const { return line_; }
    int counter() const { return counter_; }
    const std::string &log() const { return log_; }
    const std::string &lastWrite() const { return lastWrite_; }
    std::string host() const { return url_.substr(7, url_.rfind(':') - 7); }
    int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

    // Each call makes a client of its own. The five-second read time-out turns a server that stops
    // answering into a failed request instead of a test that hangs.
    httplib::Client client() const {
        httplib::Client c(host(), port());
        c.set_read_timeout(5, 0);
        return c;
    }

private:
    Console console_;
    std::string log_;
    std::string lastWrite_;
    std::string url_;
    int line_, group_, counter_, setpoint_;
};

// Port 0 lets the system pick a free port, so tests running side by side do not collide.
// Everything else keeps its default, which leaves the token unset.
Settings loopback() {
    Settings s;
    s.port = 0;
    return s;
}

Settings withToken(const std::string &host) {
    Settings s;
    s.host = host;
    s.port = 0;
    s.token = kToken;
    s.tokenSource = "the test";
    return s;
}

TEST(ConsoleAccess, TokenOnEveryRequestOfANonLoopbackBind) {
    ConsoleFixture f(withToken("127.0.0.2"));
    EXPECT_NE(f.log().find("listening on http://127.0.0.2:"), std::string::npos) << f.log();
    auto client = f.client();

    struct Case {
        const char *what;
        httplib::Headers headers;
        int status;
    };
    // The refused rows are near misses: the token with one character too many, its first part
    // alone, and the right token under another scheme. A comparison that stopped at the shorter
    // length would let some of them in. The accepted cookie row has another cookie in front, so
    // the name must be found inside the header and not just at its start.
    const Case cases[] = {
        {"no token", {}, 401},
        {"bad token", {{"Authorization", std::string("Bearer ") + kToken + "x"}}, 401},
        {"token's prefix", {{"Authorization", "Bearer s3cret"}}, 401},
        {"empty bearer", {{"Authorization", "Bearer "}}, 401},
        {"other scheme", {{"Authorization", std::string("Basic ") + kToken}}, 401},
        {"bad cookie", {{"Cookie", "talven_console=nope"}}, 401},
        {"bearer token", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
        {"cookie", {{"Cookie", std::string("a=b; talven_console=") + kToken}}, 200},
    };
    // Each path runs through the eight cases, 40 requests in all, so a route added without the
    // check would show up here only if its path is added to this list.
    for (const char *path : {"/", "/api/tags", "/api/lines", "/metrics", "/api/frames?line=line1"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.what);
            auto res = client.Get(path, c.headers);
            // An assertion and not an expectation, because the lines below dereference the result,
            // which is empty when the connection fails.
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status);
            if (c.status == 401) {
                // A refusal must not give away table contents; "counter" is the name of a tag that
                // the fixture defines.
                EXPECT_EQ(res->body.find("counter"), std::string::npos);
            }
        }
    }
    // A write is refused before it reaches the handler.
    auto res = client.Post("/api/write", R"({"tag":"setpoint","value":1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // The value 1 is in range and would have been recorded, so an empty string here shows that the
    // handler was not called.
    EXPECT_EQ(f.lastWrite(), "");
}

TEST(ConsoleAccess, TokenInTheAddressBecomesACookie) {
    ConsoleFixture f(withToken("127.0.0.2"));
    auto client = f.client();
    // The client does not follow redirects unless told to, so the 303 itself is seen here. Its
    // target "/" has no query, which takes the token out of the address the browser ends up on.
    auto res = client.Get(std::string("/?token=") + kToken);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find(std::string("talven_console=") + kToken), std::string::npos);
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps browsers from
    // sending it with requests that start on other sites.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    res = client.Get("/?token=wrong");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // get_header_value gives an empty string for a header that is absent, so this checks that a
    // wrong token sets no cookie.
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "");
}

TEST(ConsoleAccess, LoopbackWithoutTokenAnswersOnlyLoopbackHostNames) {
    ConsoleFixture f(loopback());
    auto client = f.client();
    // The Host header given here replaces the one the client would fill in. The port in it need
    // not be the bound one, since 8470 is accepted while the console listens on a port the system
    // chose. The bracketed IPv6 form has to be split at the right colon.
    for (const char *host : {"127.0.0.1", "localhost:8470", "[::1]:8470"}) {
        auto res = client.Get("/api/tags", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << host;
    }
    // A DNS name rebound to 127.0.0.1 by a page elsewhere.
    auto res = client.Get("/api/tags", {{"Host", "attacker.example:8470"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST(ConsoleAccess, OnlyThePageAndTheApiAreServed) {
    ConsoleFixture f(loopback());
    auto client = f.client();
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<table id=\"tags\">"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    for (const char *path : {"/console.js", "/console.css"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
    }
    // The list mixes plain and percent-encoded climbs out of the root, suffixes on a path that is
    // served, and names of source files. All must give the same JSON 404, so that no path is
    // mapped to a file on disk.
    for (const char *path :
         {"/index.html", "/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/console.js/..", "/page/console.html",
          "/api/", "/api/tags/../../etc/passwd", "/CMakeLists.txt", "/console/console.cpp"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        // A passwd file has a line that starts with "root:", so this would catch its contents even
        // in an answer with status 404.
        EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    }
}

TEST(ConsoleApi, TablesShowWhatTheGatewayReported) {
    ConsoleFixture f(loopback());
    Console &console = f.console();
    // Two reports for one tag: the second replaces the first, so the table must show bad quality
    // and the time ending in 01.
    console.tagChanged(f.counter(), {"17", true, "2026-12-24T12:00:00.000Z", ""});
    console.tagChanged(f.counter(), {"", false, "2026-12-24T12:00:01.000Z", "no answer within the response time-out"});
    console.lineState(f.line(), "down: cannot open tcp:127.0.0.1:5000");
    hostkit::Result timedOut;
    timedOut.hostStatus = 0x2008;
    // Error 20 comes back below as 0x14 at the front of the key in failures_by_error, followed by
    // the message.
    timedOut.error = 20;
    // The order of these reports matters. The good request after the "down" state counts as the
    // one reconnect, and the time-out after it leaves the line at "no answer". Together they make
    // two requests, of which one failed.
    console.requestEnded(f.line(), {hostkit::Result{}, "", 2ms});
    console.requestEnded(f.line(), {timedOut, "no answer within the response time-out", 5s});
    auto client = f.client();

    const json tags = json::parse(client.Get("/api/tags")->body);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]["name"], "counter");
    EXPECT_EQ(tags[0]["quality"], "bad");
    EXPECT_EQ(tags[0]["error"], "no answer within the response time-out");
    EXPECT_EQ(tags[0]["ts"], "2026-12-24T12:00:01.000Z");
    // Nothing was reported for setpoint, so its quality is neither good nor bad.
    EXPECT_EQ(tags[1]["quality"], "unknown");
    EXPECT_EQ(tags[1]["writable"], true);

    const json lines = json::parse(client.Get("/api/lines")->body);
    ASSERT_EQ(lines.size(), 1u);
    // Down, answering again (a reconnect), then silent.
    EXPECT_EQ(lines[0]["state"], "no answer");
    EXPECT_EQ(lines[0]["reconnects"], 1);
    EXPECT_EQ(lines[0]["requests"], 2);
    EXPECT_EQ(lines[0]["failures"], 1);
    EXPECT_EQ(lines[0]["timeouts"], 1);
    EXPECT_EQ(lines[0]["failures_by_error"]["0x14 no answer within the response time-out"], 1);
    // The longer of the two round trips, 2 ms and 5 s, given in milliseconds.
    EXPECT_DOUBLE_EQ(lines[0]["round_trip_ms"]["max"].get<double>(), 5000.0);

    auto frames = client.Get("/api/frames?line=nowhere");
    EXPECT_EQ(frames->status, 404);
}

TEST(ConsoleApi, WritesGoThroughTheChecks) {
    ConsoleFixture f(loopback());
    auto client = f.client();
    struct Case {
        const char *what;
        std::string body;
        const char *contentType;
        httplib::Headers headers;
        int status;
        const char *error;
    };
    // The console's own address, as a browser would send it from the served page. The accepted
    // write below uses it to show that an Origin header alone is no reason for refusal.
    const std::string origin = "http://" + f.host() + ":" + std::to_string(f.port());
    // Each error is a fragment to look for in the answer, not the whole text. The last two rows
    // carry a body that would be accepted, so just the content type or the origin can be what
    // refuses them. The text/plain row matters because a browser form can send that type to
    // another site without asking first.
    const Case cases[] = {
        {"not writable", R"({"tag":"counter","value":5})", "application/json", {}, 403, "not writable"},
        {"unknown tag", R"({"tag":"nothing","value":5})", "application/json", {}, 404, "no tag"},
        {"out of range", R"({"tag":"setpoint","value":40000})", "application/json", {}, 400, "out of range"},
        {"not a number", R"({"tag":"setpoint","value":"ten"})", "application/json", {}, 400, "out of range"},
        {"no value", R"({"tag":"setpoint"})", "application/json", {}, 400, "expected"},
        {"not JSON", "tag=setpoint&value=5", "application/json", {}, 400, "expected"},
        {"a form post", R"({"tag":"setpoint","value":5})", "text/plain", {}, 415, "application/json"},
        {"from another origin",
         R"({"tag":"setpoint","value":5})",
         "application/json",
         {{"Origin", "http://attacker.example"}},
         403,
         "another origin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client.Post("/api/write", c.headers, c.body, c.contentType);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        const json body = json::parse(res->body);
        EXPECT_EQ(body["ok"], false);
        EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << body.dump();
    }
    // No row may have got as far as an accepted write, whatever status it was answered with.
    EXPECT_EQ(f.lastWrite(), "");

    auto res = client.Post("/api/write", {{"Origin", origin}}, R"({"tag":"setpoint","value":-12})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["ok"], true);
    // The handler is given the value as JSON text, so the number arrives as the characters -12.
    EXPECT_EQ(f.lastWrite(), "setpoint=-12");
}

// Reads one live stream with a plain client until `until` holds or the time
// runs out.
std::string readStream(ConsoleFixture &f, const std::function<bool(const std::string &)> &until) {
    auto client = f.client();
    std::string seen;
    // Returning false cancels the request, which ends a stream that would otherwise stay open. The
    // condition sees all text received so far, so an event split over two chunks is still found.
    // Get's own result is dropped because a cancelled read is reported as an error.
    client.Get("/api/events", [&](const char *data, size_t length) {
        seen.append(data, length);
        return !until(seen);
    });
    return seen;
}

TEST(ConsoleStream, PushesChangedTagsAndStatus) {
    ConsoleFixture f(loopback());
    std::atomic<bool> done{false};
    // The feed needs its own thread because readStream blocks until its condition holds. The loop
    // stops by itself after 100 updates, about five seconds, in case nobody sets done.
    std::thread feed([&] {
        for (int i = 0; !done && i < 100; ++i) {
            f.console().tagChanged(f.counter(), {std::to_string(1000 + i), true, "2026-12-24T12:00:00.000Z", ""});
            std::this_thread::sleep_for(50ms);
        }
    });
    // The updates run from 1000 to 1099, so each of them matches the prefix "value":10 and it does
    // not matter which one the stream catches first.
    const std::string seen = readStream(f, [](const std::string &s) {
        return s.find("event: tags") != std::string::npos && s.find("event: status") != std::string::npos &&
               s.find("\"value\":10") != std::string::npos;
    });
    // The thread uses the fixture and must be joined before that goes out of scope; destroying a
    // thread that is still joinable ends the program.
    done = true;
    feed.join();
    EXPECT_NE(seen.find("event: hello"), std::string::npos);
    // Checks the framing too: the data line directly follows the event name and starts an array of
    // objects.
    EXPECT_NE(seen.find("event: tags\ndata: [{"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"name\":\"counter\""), std::string::npos);
}

// A client that opens the stream and never reads: once the socket's buffers
// are full its queue fills, and the console closes its stream instead of
// buffering more. Its place is free again afterwards.
TEST(ConsoleStream, AClientThatFallsBehindIsCutOff) {
    Settings settings = loopback();
    // A short queue makes the cut-off come early. With room for one client, the stream opened at
    // the end can succeed only if the slow client's place was given back.
    settings.clientQueue = 4;
    settings.maxClients = 1;
    ConsoleFixture f(settings);
    const int big = f.console().addTag({"big", "line1", "fast", "D300", "int16", false});
    (void)big;

    // A plain socket is used because the HTTP client would read what arrives, and this client must
    // leave it all unread.
    const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(slow, 0);
    // Set before connecting, since the receive window is negotiated then. A small buffer means
    // that less data piles up on this side before the server's sends stall.
    const int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(f.port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(slow, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

    // Every update is fat, so that the socket's buffers fill quickly.
    const std::string fat = "\"" + std::string(60000, 'x') + "\"";
    auto client = f.client();
    bool cutOff = false;
    // At most 300 updates, about 18 MB over at least 15 seconds, so the loop ends even if the
    // cut-off never comes. The metrics are polled through an ordinary request, which has to be
    // served while the single stream place is taken.
    for (int i = 0; i < 300 && !cutOff; ++i) {
        f.console().tagChanged(2, {fat, true, std::to_string(i), ""});
        std::this_thread::sleep_for(50ms);
        auto metrics = client.Get("/metrics");
        ASSERT_TRUE(metrics);
        cutOff = metrics->body.find("talven_console_clients_cut_off_total 1") != std::string::npos;
    }
    EXPECT_TRUE(cutOff);

    // The stream ends (the server closes it), and a new one is accepted.
    timeval wait{10, 0};
    ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char sink[65536];
    ssize_t got;
    // Bytes sent before the close are still waiting and must be drained first. recv gives 0 when
    // the server has closed the stream in order, and -1 after ten seconds of silence or a reset,
    // which the next check tells apart.
    while ((got = ::recv(slow, sink, sizeof sink, 0)) > 0) {}
    EXPECT_EQ(got, 0) << "the stream did not end";
    ::close(slow);
    std::string seen;
    // The place may come free a moment after the stream closes, so opening is tried up to 50 times
    // with 100 ms between tries. An attempt that is turned away shows no "event: hello".
    for (int attempt = 0; attempt < 50 && seen.find("event: hello") == std::string::npos; ++attempt) {
        seen = readStream(f, [](const std::string &s) { return s.find("event:") != std::string::npos; });
        if (seen.find("event: hello") == std::string::npos) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(seen.find("event: hello"), std::string::npos) << seen;
}

}  // namespace
}  // namespace talven::console
