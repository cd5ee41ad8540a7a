// The host kit driving the real libtalven.so through the real runtime,
// against a scripted controller over loopback TCP and a pseudo-terminal, in
// both framings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "hostkit/host.h"
#include "port/port_record.h"
#include "runtime/talven_runtime.h"
#include "scripted_controller.h"

namespace talven::testing {
namespace {

using hostkit::Host;
using hostkit::Port;
using hostkit::Request;
using hostkit::Result;
using hostkit::Target;
using Transport = ScriptedController::Transport;
using frames::bytes;

constexpr int32_t DEVICE_D = 32;

// The exchanges the tests script, in both framings (CPU 1).
struct Framing {
    const char *unitText;
    std::string probe, probeAnswer;
    std::string readD100, readD100Answer;  // words 0x1234, 0xABCD
    std::string writeD100, writeAnswer;    // the same two words
    std::string readD200, readD200Error;   // answered with a controller error
    int32_t d200Error;
    uint16_t d200Status;
    std::string readD300;  // never answered
};

Framing asciiFraming() {
    return {"-C1 -F1",
            "01WRDD00001,01\r\n",
            "11OK0000\r\n",
            "01WRDD00100,02\r\n",
            "11OK1234ABCD\r\n",
            "01WWRD00100,02,1234ABCD\r\n",
            "11OK\r\n",
            "01WRDD00200,01\r\n",
            "11ER0200\r\n",
            0x100200,
            0x2009,
            "01WRDD00300,01\r\n"};
}

Framing binaryFraming() {
    return {"PLC1 -C1 -F0",
            bytes({0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}),
            bytes({0x91, 0x00, 0x00, 0x02, 0x00, 0x00}),
            bytes({0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02}),
            bytes({0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD}),
            bytes({0x12, 0x01, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD}),
            bytes({0x92, 0x00, 0x00, 0x00}),
            bytes({0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x01}),
            bytes({0x91, 0x05, 0x00, 0x01, 0x20}),
            0x100520,
            0x2008,
            bytes({0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x01})};
}

struct Setup {
    Transport transport;
    bool ascii;
};

std::string nameOf(const ::testing::TestParamInfo<Setup> &info) {
    return std::string(info.param.transport == Transport::TCP ? "Tcp" : "Pty") +
           (info.param.ascii ? "Ascii" : "Binary");
}

class EndToEnd : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        framing_ = GetParam().ascii ? asciiFraming() : binaryFraming();
        controller_ = std::make_unique<ScriptedController>(GetParam().transport);
        controller_->answer(framing_.probe, framing_.probeAnswer);
        controller_->answer(framing_.readD100, framing_.readD100Answer);
        controller_->answer(framing_.writeD100, framing_.writeAnswer);
        controller_->answer(framing_.readD200, framing_.readD200Error);

        std::string why;
        host_ = Host::open({}, &why);
        ASSERT_TRUE(host_) << why;
        Result opened;
        port_ = host_->openPort(controller_->portName(), 4, &opened);
        ASSERT_TRUE(port_) << opened.describe();
        Result channel = port_->initChannel();
        ASSERT_TRUE(channel.ok()) << channel.describe();
        Result unit = port_->openUnit(framing_.unitText, &unit_);
        ASSERT_TRUE(unit.ok()) << unit.describe();
        ASSERT_EQ(unit_, 0);
    }
    void TearDown() override {
        port_.reset();
        host_.reset();
        controller_.reset();
    }
    Target d(int32_t address, int16_t count) { return Target{unit_, DEVICE_D, address, count}; }

    Framing framing_;
    std::unique_ptr<ScriptedController> controller_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Port> port_;
    int16_t unit_ = -1;
};

TEST_P(EndToEnd, ReadsAndWritesWordsThroughTheDriver) {
    uint16_t words[2] = {0, 0};
    Result read = port_->read(d(100, 2), words, sizeof words);
    ASSERT_TRUE(read.ok()) << read.describe();
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xABCD);

    const uint16_t values[2] = {0x1234, 0xABCD};
    Result written = port_->write(d(100, 2), values, sizeof values);
    EXPECT_TRUE(written.ok()) << written.describe();

    // Exactly the frames of the protocol went out, in order.
    std::vector<std::string> sent = controller_->frames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], framing_.probe);
    EXPECT_EQ(sent[1], framing_.readD100);
    EXPECT_EQ(sent[2], framing_.writeD100);

    PortStatistics statistics;
    ASSERT_TRUE(port_->statistics(&statistics).ok());
    EXPECT_EQ(statistics.counters[STAT_TOTAL_RESPONSES], 3u);
}

TEST_P(EndToEnd, ControllerErrorsReachTheHostAsStatusAndError) {
    uint16_t word = 0x5555;
    Result result = port_->read(d(200, 1), &word, sizeof word);
    EXPECT_EQ(result.kit, Result::Kit::NONE);
    EXPECT_EQ(result.hostStatus, framing_.d200Status);
    EXPECT_EQ(result.error, framing_.d200Error);
    // The port carries on.
    uint16_t words[2];
    EXPECT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
}

struct Chain {
    Port *port;
    Target target;
    int wanted;
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::condition_variable finished;
};

void nextInChain(Request &request, void *context) {
    auto *chain = static_cast<Chain *>(context);
    const uint8_t *data = request.data();
    if (!request.result().ok() || data[0] != 0x34 || data[1] != 0x12) chain->failures.fetch_add(1);
    // Chained from the completion, which runs with the port's lock held on
    // the runtime's event thread: the next frame goes out from here.
    if (chain->done.fetch_add(1) + 1 < chain->wanted && chain->port->submitRead(request, chain->target)) return;
    std::lock_guard<std::mutex> hold(chain->mutex);
    chain->finished.notify_all();
}

TEST_P(EndToEnd, ReadsChainedFromTheCompletion) {
    Chain chain;
    chain.port = port_.get();
    chain.target = d(100, 2);
    chain.wanted = 200;
    Request request(&nextInChain, &chain);
    ASSERT_TRUE(port_->submitRead(request, chain.target));
    std::unique_lock<std::mutex> hold(chain.mutex);
    ASSERT_TRUE(
        chain.finished.wait_for(hold, std::chrono::seconds(30), [&] { return chain.done.load() >= chain.wanted; }));
    EXPECT_EQ(chain.failures.load(), 0);
}

struct Ends {
    std::mutex mutex;
    std::vector<Result> results;
    std::vector<const Request *> requests;
};

void recordEnd(Request &request, void *context) {
    auto *ends = static_cast<Ends *>(context);
    std::lock_guard<std::mutex> hold(ends->mutex);
    ends->results.push_back(request.result());
    ends->requests.push_back(&request);
}

TEST_P(EndToEnd, FlushAndCancelTakeBackWhatIsQueued) {
    Ends ends;
    Request requests[4];
    for (Request &request : requests) {
        request.setCallback(&recordEnd, &ends);
        ASSERT_TRUE(port_->submitRead(request, d(300, 1)));  // never answered
    }
    ASSERT_TRUE(controller_->waitForFrames(2));  // the first one is on the wire

    EXPECT_TRUE(port_->cancel(requests[3]));  // still pending
    EXPECT_FALSE(requests[3].pending());
    EXPECT_EQ(requests[3].result().kit, Result::Kit::CANCELLED);

    ASSERT_TRUE(port_->flush().ok());
    {
        std::lock_guard<std::mutex> hold(ends.mutex);
        // Each ended exactly once: the cancelled one first, then the
        // withdrawn ones, oldest first.
        ASSERT_EQ(ends.results.size(), 4u);
        EXPECT_EQ(ends.requests[0], &requests[3]);
        EXPECT_EQ(ends.results[0].kit, Result::Kit::CANCELLED);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(ends.requests[i], &requests[i - 1]) << i;
            EXPECT_EQ(ends.results[i].kit, Result::Kit::WITHDRAWN) << i;
            EXPECT_EQ(ends.results[i].hostStatus, HOST_STATUS_WITHDRAWN) << i;
        }
    }
    for (Request &request : requests) EXPECT_FALSE(request.pending());
    // Only the first went out; nothing was sent for the others.
    EXPECT_EQ(controller_->frames().size(), 2u);
    uint16_t words[2];
    EXPECT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
}

// More requests than the port lists without a lock (the rest wait in its
// overflow list): cancels and a flush still end each of them once, the
// withdrawn ones oldest first.
TEST_P(EndToEnd, FlushAndCancelTakeBackEveryOneOfManyQueuedRequests) {
    constexpr std::size_t COUNT = 150;
    Ends ends;
    std::vector<Request> requests(COUNT);
    for (Request &request : requests) {
        request.setCallback(&recordEnd, &ends);
        ASSERT_TRUE(port_->submitRead(request, d(300, 1)));  // never answered
    }
    ASSERT_TRUE(controller_->waitForFrames(2));
    const std::size_t cancelled[] = {COUNT - 1, 100, 7};
    for (std::size_t index : cancelled) EXPECT_TRUE(port_->cancel(requests[index])) << index;
    ASSERT_TRUE(port_->flush().ok());

    std::lock_guard<std::mutex> hold(ends.mutex);
    ASSERT_EQ(ends.results.size(), COUNT);
    for (std::size_t i = 0; i < std::size(cancelled); ++i) {
        EXPECT_EQ(ends.requests[i], &requests[cancelled[i]]) << i;
        EXPECT_EQ(ends.results[i].kit, Result::Kit::CANCELLED) << i;
    }
    std::size_t next = std::size(cancelled);
    for (std::size_t index = 0; index < COUNT; ++index) {
        if (std::find(std::begin(cancelled), std::end(cancelled), index) != std::end(cancelled)) continue;
        ASSERT_EQ(ends.requests[next], &requests[index]) << "withdrawn in the order they were submitted";
        EXPECT_EQ(ends.results[next].kit, Result::Kit::WITHDRAWN) << index;
        ++next;
    }
    for (const Request &request : requests) EXPECT_FALSE(request.pending());
    EXPECT_EQ(controller_->frames().size(), 2u);
}

// Answered requests with callbacks, more than the port lists without a
// lock and twice over, so that they end from their own slots of last time,
// from slots others held and from the overflow list: each ends once, and
// none stays listed (the flush after they are freed would read a request
// left listed, which the sanitizer build catches).
TEST_P(EndToEnd, ManyAnsweredRequestsWithCallbacksEachEndOnceAndUnlisted) {
    constexpr std::size_t COUNT = 100;
    Ends ends;
    auto requests = std::make_unique<std::vector<Request>>(COUNT);
    for (Request &request : *requests) request.setCallback(&recordEnd, &ends);
    for (std::size_t round = 1; round <= 2; ++round) {
        for (Request &request : *requests) ASSERT_TRUE(port_->submitRead(request, d(100, 2)));
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(ends.mutex);
                if (ends.results.size() >= COUNT * round) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    {
        std::lock_guard<std::mutex> hold(ends.mutex);
        ASSERT_EQ(ends.results.size(), 2 * COUNT);
        std::map<const Request *, int> endsOf;
        for (std::size_t i = 0; i < ends.results.size(); ++i) {
            EXPECT_TRUE(ends.results[i].ok()) << ends.results[i].describe();
            ++endsOf[ends.requests[i]];
        }
        for (const Request &request : *requests) EXPECT_EQ(endsOf[&request], 2);
    }
    requests.reset();
    ASSERT_TRUE(port_->flush().ok());
    uint16_t words[2];
    EXPECT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
    std::lock_guard<std::mutex> hold(ends.mutex);
    EXPECT_EQ(ends.results.size(), 2 * COUNT) << "nothing ended again";
}

// Flushes from one thread while others submit: a request listed by its
// submission but queued by the driver after the flush is not taken for
// withdrawn (its record would be reused while still queued). The kit reads
// the withdrawn records' status under the port's lock, which ThreadSanitizer
// reports against the submitting thread's own writes: the race is the host
// interface's, so that build leaves this case out.
TEST_P(EndToEnd, FlushesRacingSubmissionsEndEveryRequestOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the host interface's own race";
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            uint16_t words[2];
            while (!stop.load()) {
                Result result = port_->read(d(100, 2), words, sizeof words);
                if (!result.ok() && result.kit != Result::Kit::WITHDRAWN) ++bad;
                if (result.ok() && (words[0] != 0x1234 || words[1] != 0xABCD)) ++bad;
                ++ended;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(port_->flush().ok());
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(ended.load(), 0);
    uint16_t words[2];
    EXPECT_TRUE(port_->read(d(100, 2), words, sizeof words).ok()) << "the port works afterwards";
}

TEST_P(EndToEnd, SteadySynchronousReadsAllocateNothing) {
    uint16_t words[2];
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
    AllocationCount counted;
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
    EXPECT_EQ(counted.allocations(), 0u) << "in the driver, the runtime, the host kit or its timers";
}

INSTANTIATE_TEST_SUITE_P(BothTransportsBothFramings, EndToEnd,
                         ::testing::Values(Setup{Transport::TCP, true}, Setup{Transport::TCP, false},
                                           Setup{Transport::PTY, true}, Setup{Transport::PTY, false}),
                         nameOf);

// ---------------------------------------------------------------- host

TEST(HostKit, DescribesTheDriverItLoaded) {
    std::string why;
    auto host = Host::open({}, &why);
    ASSERT_TRUE(host) << why;
    const DriverInfo &info = host->driverInfo();
    EXPECT_STREQ(info.name, "TALVEN");
    EXPECT_EQ(std::string(info.description), "TALVEN Driver v1.00.06.000 ");
    EXPECT_EQ(info.responseTimeout, 5000);
    std::string text;
    ASSERT_TRUE(host->addressText(DEVICE_D, 100, 16, &text).ok());
    EXPECT_EQ(text, "D100");
    // The records the kit hands over hold the driver's own.
    EXPECT_EQ(Port::RECORD_BYTES, static_cast<std::size_t>(TALVEN_PORT_RECORD_BYTES));
    EXPECT_GE(Port::RECORD_BYTES, sizeof(PortRecord));
}

TEST(HostKit, OneHostAtATimeAndAClearReasonWhenTheDriverIsMissing) {
    std::string why;
    hostkit::HostOptions missing;
    missing.driverPath = "/nonexistent/libtalven.so";
    EXPECT_FALSE(Host::open(missing, &why));
    EXPECT_NE(why.find("libtalven.so"), std::string::npos) << why;

    auto host = Host::open({}, &why);
    ASSERT_TRUE(host) << why;
    EXPECT_FALSE(Host::open({}, &why));
    EXPECT_NE(why.find("already"), std::string::npos) << why;
    host.reset();
    EXPECT_TRUE(Host::open({}, &why)) << why;
}

TEST(HostKit, RefusedPortOpenComesBackAsItsResult) {
    auto host = Host::open();
    ASSERT_TRUE(host);
    Result result;
    EXPECT_FALSE(host->openPort("no-such-kind:1", 1, &result));
    EXPECT_EQ(result.error, RT_ERROR_BAD_PORT_NAME);
    EXPECT_EQ(result.hostStatus, HOST_STATUS_FAILED);
}

class ParameterFile {
public:
    explicit ParameterFile(const std::string &text) {
        char pattern[] = "/tmp/talven-e2e-params-XXXXXX";
        int descriptor = mkstemp(pattern);
        if (descriptor >= 0) ::close(descriptor);
        path_ = pattern;
        std::ofstream(path_) << text;
    }
    ~ParameterFile() {
        talvenRuntimeSetParameterFile(nullptr);
        std::remove(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(HostKit, RefusedConnectionFailsTheChannelStartAtOnceAndTheChannelComesLater) {
    talvenRuntimeSetReconnectDelays(10, 50);
    auto host = Host::open();  // the driver's connection wait: the default 20 s
    ASSERT_TRUE(host);

    // A port nothing listens on yet.
    uint16_t number;
    {
        asio::io_context context;
        asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        number = probe.local_endpoint().port();
    }
    auto port = host->openPort("tcp:127.0.0.1:" + std::to_string(number), 1);
    ASSERT_TRUE(port);
    auto started = std::chrono::steady_clock::now();
    Result refused = port->initChannel();
    EXPECT_EQ(refused.error, RT_ERROR_CONNECTION_REFUSED) << refused.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the 20 s wait

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), number);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    asio::error_code bound;
    acceptor.bind(endpoint, bound);
    if (bound) GTEST_SKIP() << "port " << number << " was taken meanwhile";
    acceptor.listen();
    // The runtime kept trying in the background; a new wait sees the connection.
    Result connected = port->initChannel();
    EXPECT_TRUE(connected.ok()) << connected.describe();
    talvenRuntimeSetReconnectDelays(0, 0);
}

TEST(HostKit, DroppedConnectionFailsTheReadAndTheNextOneGoesOutOnTheNewConnection) {
    talvenRuntimeSetReconnectDelays(10, 50);
    Framing framing = asciiFraming();
    ScriptedController controller(Transport::TCP);
    controller.answer(framing.probe, framing.probeAnswer);
    controller.answer(framing.readD100, framing.readD100Answer);
    auto host = Host::open();
    ASSERT_TRUE(host);
    auto port = host->openPort(controller.portName(), 1);
    ASSERT_TRUE(port && port->initChannel().ok());
    int16_t unit;
    ASSERT_TRUE(port->openUnit(framing.unitText, &unit).ok());

    Request request;
    ASSERT_TRUE(port->submitRead(request, Target{unit, DEVICE_D, 300, 1}));  // unanswered
    ASSERT_TRUE(controller.waitForFrames(2));
    auto started = std::chrono::steady_clock::now();
    controller.dropConnection();
    Result lost = request.wait();
    EXPECT_EQ(lost.error, RT_ERROR_CONNECTION_LOST);
    EXPECT_EQ(lost.hostStatus, HOST_STATUS_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // before the time-out

    ASSERT_TRUE(controller.waitForConnections(2));
    uint16_t words[2] = {0, 0};
    Result again;
    // A read issued while the runtime is still reconnecting fails at once
    // with "not connected"; once it is back, reads go out on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        again = port->read(Target{unit, DEVICE_D, 100, 2}, words, sizeof words);
        if (again.ok()) break;
        EXPECT_TRUE(again.error == RT_ERROR_NOT_CONNECTED || again.error == RT_ERROR_CONNECTION_LOST)
            << again.describe();
    }
    ASSERT_TRUE(again.ok()) << again.describe();
    EXPECT_EQ(words[1], 0xABCD);
    talvenRuntimeSetReconnectDelays(0, 0);
}

struct Reports {
    std::mutex mutex;
    std::vector<TalvenDriverError> seen;
};

TEST(HostKit, UnmappedErrorsAreReportedToTheHost) {
    Framing framing = binaryFraming();
    ScriptedController controller(Transport::TCP);
    controller.answer(framing.probe, framing.probeAnswer);
    controller.answer(framing.readD200, framing.readD200Error);
    Reports reports;
    auto host = Host::open();
    ASSERT_TRUE(host);
    // After Host::open, which installs the host kit's default sink.
    talvenRuntimeSetDriverErrorSink(
        [](void *context, const TalvenDriverError *report) {
            auto *into = static_cast<Reports *>(context);
            std::lock_guard<std::mutex> hold(into->mutex);
            into->seen.push_back(*report);
        },
        &reports);
    auto port = host->openPort(controller.portName(), 1);
    ASSERT_TRUE(port && port->initChannel().ok());
    int16_t unit;
    ASSERT_TRUE(port->openUnit(framing.unitText, &unit).ok());
    uint16_t word;
    Result result = port->read(Target{unit, DEVICE_D, 200, 1}, &word, sizeof word);
    talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
    EXPECT_EQ(result.error, 0x100520);
    std::lock_guard<std::mutex> hold(reports.mutex);
    ASSERT_EQ(reports.seen.size(), 1u);
    EXPECT_EQ(reports.seen[0].command, REQ_READ);
    EXPECT_EQ(reports.seen[0].port, port->number());
    EXPECT_EQ(reports.seen[0].unit, unit);
    EXPECT_EQ(reports.seen[0].error, 0x100520);
    EXPECT_EQ(reports.seen[0].hostStatus, HOST_STATUS_FAILED);
}

// A request whose first submission is withdrawn goes out again from its
// end, which runs on the flushing thread right after the flush.
struct Resubmission {
    Port *port;
    Target target;
    Ends ends;
    std::condition_variable changed;
};

void resubmitOnceWithdrawn(Request &request, void *context) {
    auto *again = static_cast<Resubmission *>(context);
    bool submitAgain = false;
    {
        std::lock_guard<std::mutex> hold(again->ends.mutex);
        again->ends.results.push_back(request.result());
        again->ends.requests.push_back(&request);
        submitAgain = again->ends.results.size() == 1;
    }
    again->changed.notify_all();
    if (submitAgain) {
        EXPECT_TRUE(again->port->submitRead(request, again->target));
    }
}

TEST(HostKit, ARequestWithdrawnFromTheQueueMayGoOutAgainFromItsEnd) {
    Framing framing = asciiFraming();
    ScriptedController controller(Transport::TCP);
    controller.answer(framing.probe, framing.probeAnswer);
    controller.answer(framing.readD100, framing.readD100Answer);
    auto host = Host::open();
    ASSERT_TRUE(host);
    // The frame on the wire at the flush holds the next one back until its
    // answer times out.
    ASSERT_TRUE(host->setResponseTimeout(200));
    auto port = host->openPort(controller.portName(), 1);
    ASSERT_TRUE(port && port->initChannel().ok());
    int16_t unit;
    ASSERT_TRUE(port->openUnit(framing.unitText, &unit).ok());

    Ends blocked;
    Request onTheWire(&recordEnd, &blocked);
    ASSERT_TRUE(port->submitRead(onTheWire, Target{unit, DEVICE_D, 300, 1}));
    ASSERT_TRUE(controller.waitForFrames(2));
    Resubmission again;
    again.port = port.get();
    again.target = Target{unit, DEVICE_D, 100, 2};
    Request reused(&resubmitOnceWithdrawn, &again);
    ASSERT_TRUE(port->submitRead(reused, Target{unit, DEVICE_D, 300, 1}));  // queued behind
    ASSERT_TRUE(port->flush().ok());
    {
        std::unique_lock<std::mutex> hold(again.ends.mutex);
        ASSERT_TRUE(
            again.changed.wait_for(hold, std::chrono::seconds(10), [&] { return again.ends.results.size() == 2; }));
        EXPECT_EQ(again.ends.results[0].kit, Result::Kit::WITHDRAWN);
        EXPECT_TRUE(again.ends.results[1].ok()) << again.ends.results[1].describe();
    }
    EXPECT_EQ(reused.data()[0], 0x34);
    EXPECT_EQ(reused.data()[1], 0x12);
    // Its withdrawal is not found again by the next flush: it ended twice, once per submission.
    ASSERT_TRUE(port->flush().ok());
    std::lock_guard<std::mutex> hold(again.ends.mutex);
    EXPECT_EQ(again.ends.results.size(), 2u);
    std::lock_guard<std::mutex> holdBlocked(blocked.mutex);
    ASSERT_EQ(blocked.results.size(), 1u);
    EXPECT_EQ(blocked.results[0].kit, Result::Kit::WITHDRAWN);
}

struct Closing {
    Port *port;
    std::atomic<bool> closed{false};
    std::atomic<int> ends{0};
    Result result;
    std::mutex mutex;
    std::condition_variable done;
};

void closeFromCompletion(Request &request, void *context) {
    auto *closing = static_cast<Closing *>(context);
    closing->result = request.result();
    closing->ends.fetch_add(1);
    // On the timer thread, inside the driver's time-out procedure, with the
    // port's lock held: closing the port deletes that very timer.
    closing->port->close();
    std::lock_guard<std::mutex> hold(closing->mutex);
    closing->closed = true;
    closing->done.notify_all();
}

TEST(HostKit, ACompletionInsideTheTimeOutMayCloseThePort) {
    Framing framing = asciiFraming();
    ScriptedController controller(Transport::TCP);
    controller.answer(framing.probe, framing.probeAnswer);
    auto host = Host::open();
    ASSERT_TRUE(host);
    auto port = host->openPort(controller.portName(), 1);
    ASSERT_TRUE(port && port->initChannel().ok());
    int16_t unit;
    ASSERT_TRUE(port->openUnit(framing.unitText, &unit).ok());

    Closing closing;
    closing.port = port.get();
    Request first(&closeFromCompletion, &closing);
    Ends ends;
    Request second(&recordEnd, &ends);  // pending behind it: ends with the time-out too
    ASSERT_TRUE(port->submitRead(first, Target{unit, DEVICE_D, 300, 1}));
    ASSERT_TRUE(port->submitRead(second, Target{unit, DEVICE_D, 300, 1}));
    {
        std::unique_lock<std::mutex> hold(closing.mutex);
        // The driver's response time is 5 s.
        ASSERT_TRUE(closing.done.wait_for(hold, std::chrono::seconds(30), [&] { return closing.closed.load(); }));
    }
    EXPECT_EQ(closing.ends.load(), 1);
    EXPECT_EQ(closing.result.error, 20);
    EXPECT_FALSE(port->isOpen());
    std::lock_guard<std::mutex> hold(ends.mutex);
    ASSERT_EQ(ends.results.size(), 1u);  // withdrawn by the close, or timed out with the first
    EXPECT_TRUE(ends.results[0].kit == Result::Kit::WITHDRAWN || ends.results[0].error == 20);
    EXPECT_FALSE(second.pending());
}

}  // namespace
}  // namespace talven::testing
