// The gateway as a process between the simulator and a real broker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "gateway_fixture.h"
#include "sim/simulator.h"

namespace talven::test {
namespace {

using nlohmann::json;

// The memory is shared with the caller, who can change it while the simulator runs and hand it to
// a later simulator, which then goes on with the same values.
std::unique_ptr<sim::Simulator> startSimulator(uint16_t port, std::shared_ptr<sim::ControllerMemory> memory,
                                               sim::FaultConfig faults = {}) {
    sim::SimOptions options;
    options.listenPort = port;
    options.faults = faults;
    auto simulator = std::make_unique<sim::Simulator>(options, std::move(memory));
    simulator->start();
    return simulator;
}

// A gateway configuration with one line to `simPort`, one unit and the
// given groups and tags.
std::string configText(uint16_t brokerPort, uint16_t simPort, const std::string &extraGateway, const std::string &tags,
                       int intervalMs = 20) {
    // The extra settings go in before the [broker] header, because a TOML key belongs to the table
    // header above it. The line numbers expected by the GatewayConfig test at the end count the
    // lines of this text, so a line added or removed here moves them. The short reconnect, commit
    // and timeout settings are what the waits in the tests are measured against.
    return "[gateway]\nid = \"gw1\"\nshutdown_flush_ms = 2000\nstore_commit_ms = 20\n" + extraGateway +
           "\n[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(brokerPort) +
           "\"\nreconnect_min_ms = 50\nreconnect_max_ms = 200\nkeepalive_s = 5\n"
           "\n[[line]]\nname = \"l1\"\nport = \"tcp:127.0.0.1:" +
           std::to_string(simPort) +
           "\"\ntimeout_ms = 300\n"
           "\n[[unit]]\nname = \"u1\"\naddress = \"-C1 -F0\"\n"
           "\n[[group]]\nname = \"g\"\ninterval_ms = " +
           std::to_string(intervalMs) + "\n" + tags;
}

// 2026-12-24T12:00:00.123Z
bool isRfc3339WithMilliseconds(const std::string &text) {
    // Each d stands for one digit and the other characters for themselves. This checks the form
    // and not the calendar: a month of 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
}

// With exceptions turned off, text that is not JSON gives a discarded value instead of throwing,
// and is_object() is false for it.
json payloadOf(const Message &m) { return json::parse(m.payload, nullptr, false); }

// Good values of a tag's topic, in arrival order.
std::vector<int64_t> counterValues(Subscriber &subscriber, const std::string &topic) {
    std::vector<int64_t> values;
    for (const Message &m : subscriber.on(topic)) {
        json p = payloadOf(m);
        // Bad readings carry a null value, which get<int64_t>() would refuse with an exception, so
        // the quality is looked at first.
        if (p.is_object() && p["quality"] == "good") values.push_back(p["value"].get<int64_t>());
    }
    return values;
}

// In order with no gap: each value is the next one, or one already seen (a
// resend after a lost acknowledgement, or the first read after a restart).
std::string gapOrDisorder(const std::vector<int64_t> &values, int64_t first, int64_t last) {
    // Returns "" when the values are in order, otherwise the first problem found. From 0 to 3, the
    // list 0 1 2 1 2 3 passes because the second 1 and 2 were seen before, while 0 1 3 gives
    // "after 1 came 3".
    if (values.empty()) return "no values";
    std::set<int64_t> seen;
    int64_t highest = values[0];
    if (values[0] > first) return "starts at " + std::to_string(values[0]);
    for (int64_t v : values) {
        if (v == highest + 1)
            highest = v;
        else if (!seen.count(v) && v != highest)
            return "after " + std::to_string(highest) + " came " + std::to_string(v);
        seen.insert(v);
    }
    if (highest != last) return "ends at " + std::to_string(highest) + ", not " + std::to_string(last);
    return "";
}

// Counts D100 up from 0 while it runs, one step per `period`.
class Counter {
public:
    Counter(sim::ControllerMemory &memory, std::chrono::milliseconds period) : memory_(memory), period_(period) {}
    // The thread has to be joined before the members go away: it uses them, and destroying a
    // std::thread that is still joinable ends the program.
    ~Counter() { pause(); }
    // The value goes on from where the last pause left it. A second run() needs a pause() before
    // it, because assigning to a joinable std::thread ends the program.
    void run() {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                std::this_thread::sleep_for(period_);
                // value_ is raised before the word is written, so value() may be one step ahead of
                // the memory while the thread runs. After pause() the two agree, which is why the
                // tests pause before they read the last value.
                memory_.setWord(1, "D", 100, static_cast<uint16_t>(++value_));
            }
        });
    }
    void pause() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int64_t value() const { return value_; }

private:
    sim::ControllerMemory &memory_;
    std::chrono::milliseconds period_;
    std::atomic<bool> running_{false};
    std::atomic<int64_t> value_{0};
    std::thread thread_;
};

// Compares the payload as plain text, which suits the status topic. False while nothing has
// arrived on the topic.
bool lastIs(Subscriber &subscriber, const std::string &topic, const std::string &payload) {
    auto all = subscriber.on(topic);
    return !all.empty() && all.back().payload == payload;
}

// Members are destroyed in reverse order: the subscriber first, then the simulator, its memory and
// the broker, and the directory with their files last. The gateways are local to the test bodies,
// so they end before all of these.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Broker::program().empty()) << "mosquitto is not installed (Debian package mosquitto)";
        ASSERT_TRUE(broker.start()) << "mosquitto did not start: " << dir.file("mosquitto.log");
        simPort = freeLoopbackPort();
        simulator = startSimulator(simPort, memory);
        // Connected before a test starts its gateway, so that the gateway's first messages are
        // seen as well.
        subscriber = std::make_unique<Subscriber>(broker.port());
        ASSERT_TRUE(subscriber->waitConnected());
    }

    std::unique_ptr<GatewayProcess> startGateway(const std::string &tags, const std::string &extra = "",
                                                 int intervalMs = 20) {
        // The file names are the same at each call, so a second gateway in one test replaces the
        // configuration and adds to the same log.
        std::string file = dir.write("gw.toml", configText(broker.port(), simPort, extra, tags, intervalMs));
        return std::make_unique<GatewayProcess>(file, dir.file("gateway.log"));
    }

    TempDir dir;
    Broker broker{dir};
    std::shared_ptr<sim::ControllerMemory> memory = std::make_shared<sim::ControllerMemory>();
    uint16_t simPort = 0;
    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<Subscriber> subscriber;
};

TEST_F(GatewayTest, ValuesAndTypesMatchTheControllersMemoryAndShutdownSaysOffline) {
    // The memory is filled before the gateway starts, so the first message on a tag's topic
    // already has to carry the expected value.
    sim::ControllerMemory &m = *memory;
    m.setWord(1, "D", 10, 0xFFFB);                                 // int16 -5
    m.setWord(1, "D", 11, 40000);                                  // uint16
    m.setWord(1, "D", 20, 0x7960), m.setWord(1, "D", 21, 0xFFFE);  // int32 -100000, low word first
    m.setWord(1, "D", 30, 0x0001), m.setWord(1, "D", 31, 0x0002);  // uint32 0x00010002, high word first
    m.setWord(1, "D", 40, 0x0000), m.setWord(1, "D", 41, 0x4060);  // float32 3.5
    m.setWord(1, "D", 50, 250);                                    // 250 * 0.1 + 10
    m.setWord(1, "D", 60, 1), m.setWord(1, "D", 61, 2), m.setWord(1, "D", 62, 3);
    m.setWord(1, "D", 70, 0x0008);  // bit 3
    const sim::AreaInfo &merkers = *sim::findArea("M");
    // The tag below names the bit M5, while the simulator's memory is addressed by wire address,
    // so the area's entry is used to convert it.
    m.setBit(1, "M", sim::wireAddress(merkers, 5, true), true);

    auto gateway = startGateway(R"(
[[tag]]
name = "i16"
address = "D10"
type = "int16"
[[tag]]
name = "u16"
address = "D11"
type = "uint16"
[[tag]]
name = "i32"
address = "D20"
type = "int32"
[[tag]]
name = "u32"
address = "D30"
type = "uint32"
word_order = "high_first"
[[tag]]
name = "f32"
address = "D40"
type = "float32"
[[tag]]
name = "scaled"
address = "D50"
type = "uint16"
scale = 0.1
offset = 10
[[tag]]
name = "array"
address = "D60:3"
type = "int16"
[[tag]]
name = "bit"
address = "D70.3"
type = "bool"
[[tag]]
name = "merker"
address = "M5"
type = "bool"
[[tag]]
name = "merker_off"
address = "M6"
type = "bool"
)",
                                "capture = \"" + dir.file("lines.pcapng") + "\"");
    const std::string prefix = "talven/gw1/";
    struct Expected {
        const char *tag;
        json value;
    } expected[] = {
        {"i16", -5},      {"u16", 40000},       {"i32", -100000}, {"u32", 0x00010002}, {"f32", 3.5},
        {"scaled", 35.0}, {"array", {1, 2, 3}}, {"bit", true},    {"merker", true},    {"merker_off", false},
    };
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &all) {
            // Counts topics, not messages: the inner loop stops at the first match, so a tag that
            // was published twice cannot stand in for one that is still missing.
            std::size_t seen = 0;
            for (const Expected &e : expected)
                for (const Message &msg : all)
                    if (msg.topic == prefix + e.tag) {
                        ++seen;
                        break;
                    }
            return seen == std::size(expected);
        },
        5s))
        << gateway->log();
    for (const Expected &e : expected) {
        json p = payloadOf(subscriber->on(prefix + e.tag).front());
        EXPECT_EQ(p["quality"], "good") << e.tag << ": " << p;
        // Numbers given as floating point are compared with a tolerance, because 250 * 0.1 + 10
        // may not come out as exactly 35. Whole numbers, booleans and the array have to be equal.
        if (e.value.is_number_float())
            EXPECT_NEAR(p["value"].get<double>(), e.value.get<double>(), 1e-9) << e.tag;
        else
            EXPECT_EQ(p["value"], e.value) << e.tag;
        EXPECT_TRUE(isRfc3339WithMilliseconds(p["ts"].get<std::string>())) << p["ts"];
    }
    EXPECT_TRUE(lastIs(*subscriber, prefix + "status", "online"));

    // Unchanged values are not published again every cycle.
    std::size_t before = subscriber->on(prefix + "i16").size();
    // Ten cycles of 20 ms: a gateway that published on each cycle would add several messages here.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(subscriber->on(prefix + "i16").size(), before);

    EXPECT_EQ(gateway->stop(SIGTERM), 0) << gateway->log();
    // The gateway has already exited, but its last message still travels through the broker, so
    // the test waits for it instead of looking once.
    EXPECT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) { return lastIs(*subscriber, prefix + "status", "offline"); }, 2s));

    // The capture setting: a pcapng file whose records name the line.
    std::ifstream captured(dir.file("lines.pcapng"), std::ios::binary);
    // Read after the gateway has ended, so that nothing is still being written to the file.
    const std::string bytes((std::istreambuf_iterator<char>(captured)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 4u) << gateway->log();
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));  // section header block
    EXPECT_NE(bytes.find("tcp:127.0.0.1:" + std::to_string(simPort)), std::string::npos);
}

TEST_F(GatewayTest, WritesLandInTheControllerOnceAndRefusalsComeWithAResult) {
    auto gateway = startGateway(R"(
[[tag]]
name = "setpoint"
address = "D200"
type = "int16"
writable = true
[[tag]]
name = "flow"
address = "D210"
type = "int32"
word_order = "high_first"
scale = 0.01
writable = true
[[tag]]
name = "valve"
address = "M20"
type = "bool"
writable = true
[[tag]]
name = "reading"
address = "D220"
type = "uint16"
)");
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) { return lastIs(*subscriber, "talven/gw1/status", "online"); }, 5s));
    // The refused write of 5 further down has to leave this 7 in place.
    memory->setWord(1, "D", 220, 7);

    // Limits apply to the number that goes into the controller. For flow, 1234.56 / 0.01 is
    // 123456, which fits, while 30000000 / 0.01 is 3000000000, above the int32 maximum of
    // 2147483647.
    struct Case {
        const char *tag;
        const char *payload;
        bool ok;
        const char *error;  // part of the refusal's text
    } cases[] = {
        {"setpoint", "-1234", true, ""},
        {"flow", "{\"value\": 1234.56}", true, ""},  // 123456 = 0x0001E240
        {"valve", "true", true, ""},
        {"reading", "5", false, "not writable"},
        {"setpoint", "40000", false, "outside the int16 range"},
        {"flow", "30000000", false, "after scaling"},
        {"setpoint", "\"high\"", false, "takes a number"},
        {"setpoint", "{oops", false, "not JSON"},
        {"nosuchtag", "1", false, "no tag is named"},
    };
    for (const Case &c : cases) {
        std::string result = std::string("talven/gw1/") + c.tag + "/set/result";
        // Some tags appear in several cases, so the results already there are counted and one more
        // is awaited. Waiting before the next write also makes sure that the last result belongs
        // to this case.
        std::size_t before = subscriber->on(result).size();
        subscriber->publish(std::string("talven/gw1/") + c.tag + "/set", c.payload);
        ASSERT_TRUE(subscriber->waitForTopic(result, before + 1, 3s)) << c.tag << " " << c.payload;
        json p = payloadOf(subscriber->on(result).back());
        EXPECT_EQ(p["ok"], c.ok) << c.tag << " " << c.payload << ": " << p;
        if (!c.ok) {
            EXPECT_NE(p["error"].get<std::string>().find(c.error), std::string::npos) << p;
        }
    }
    // -1234 is kept as the unsigned word 0xFB2E, hence the cast. The flow tag is high word first,
    // so the upper half of 0x0001E240 is in D210 and the lower half in D211.
    EXPECT_EQ(memory->word(1, "D", 200), static_cast<uint16_t>(-1234));
    EXPECT_EQ(memory->word(1, "D", 210), 0x0001);
    EXPECT_EQ(memory->word(1, "D", 211), 0xE240);
    EXPECT_TRUE(memory->bit(1, "M", sim::wireAddress(*sim::findArea("M"), 20, true)));
    EXPECT_EQ(memory->word(1, "D", 220), 7);
    // The written value comes back through the poll.
    EXPECT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) {
            auto all = subscriber->on("talven/gw1/setpoint");
            return !all.empty() && payloadOf(all.back())["value"] == -1234;
        },
        2s));
    // Once: the write did not repeat while the poll went on.
    memory->setWord(1, "D", 200, 99);
    // Long enough for about ten polls. A write sent again would put -1234 back over the 99.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(memory->word(1, "D", 200), 99);
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
}

const char *const COUNTER_TAG = R"(
[[tag]]
name = "counter"
address = "D100"
type = "uint16"
)";

TEST_F(GatewayTest, CounterArrivesInOrderWithoutGapAcrossABrokerRestart) {
    // One step per 100 ms against a poll every 20 ms: each value stands for several polls, so a
    // missing number points to the delivery and not to a value the poll never saw.
    Counter counter(*memory, 100ms);
    auto gateway = startGateway(COUNTER_TAG);
    // The value 0 has to be published before the counter moves, because the check at the end
    // expects the sequence to start there.
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/counter", 1, 5s)) << gateway->log();
    counter.run();
    // The counter runs before, during and after the outage, so the sequence contains values
    // delivered directly as well as buffered ones.
    std::this_thread::sleep_for(400ms);
    broker.stop();
    std::this_thread::sleep_for(600ms);
    // The subscriber may come back later than the gateway. The broker keeps its session over the
    // restart and queues for it what the gateway sends in the meantime.
    ASSERT_TRUE(broker.start());
    std::this_thread::sleep_for(400ms);
    counter.pause();
    int64_t last = counter.value();
    // The last value shows that the delivery is complete; only then is the whole sequence checked,
    // since a check made earlier would find it ending too soon.
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) {
            auto values = counterValues(*subscriber, "talven/gw1/counter");
            return !values.empty() && values.back() == last;
        },
        10s))
        << gateway->log();
    EXPECT_EQ(gapOrDisorder(counterValues(*subscriber, "talven/gw1/counter"), 0, last), "");
    // Shows that the gateway noticed the outage, so the values did not simply miss it.
    EXPECT_NE(gateway->log().find("buffering"), std::string::npos);
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
}

TEST_F(GatewayTest, CounterSurvivesAnOutageDuringWhichTheGatewayIsKilled) {
    const std::string store = "store = \"" + dir.file("buffer.db") + "\"";
    Counter counter(*memory, 100ms);
    auto gateway = startGateway(COUNTER_TAG, store);
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/counter", 1, 5s)) << gateway->log();
    counter.run();
    std::this_thread::sleep_for(300ms);
    broker.stop();
    std::this_thread::sleep_for(500ms);
    // Everything read so far has been committed to the store.
    counter.pause();
    // Leaves time for several polls of 20 ms and commits of 20 ms, so the counter's final value is
    // in the store. SIGKILL allows no commit on the way out.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gateway->stop(SIGKILL), 128 + SIGKILL);
    int64_t last = counter.value();

    // Started while the broker is still down and after the counter stopped, so the values from the
    // outage can only come out of the store.
    auto restarted = startGateway(COUNTER_TAG, store);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) {
            auto values = counterValues(*subscriber, "talven/gw1/counter");
            return !values.empty() && values.back() == last;
        },
        10s))
        << restarted->log();
    // The restarted gateway reads the counter afresh, so the last value may arrive twice.
    // gapOrDisorder accepts a value that was seen before.
    EXPECT_EQ(gapOrDisorder(counterValues(*subscriber, "talven/gw1/counter"), 0, last), "") << restarted->log();
    EXPECT_NE(restarted->log().find("updates to deliver"), std::string::npos) << restarted->log();
    EXPECT_EQ(restarted->stop(SIGTERM), 0);
}

TEST_F(GatewayTest, FullBufferKeepsTheNewestValuesInOrderAndCountsTheDropped) {
    Counter counter(*memory, 50ms);
    auto gateway = startGateway(COUNTER_TAG, "buffer_size = 5\nstats_s = 60");
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/counter", 1, 5s)) << gateway->log();
    // Stopped before the counter runs, so that its steps all fall into the outage.
    broker.stop();
    counter.run();
    std::this_thread::sleep_for(1000ms);
    counter.pause();
    std::this_thread::sleep_for(100ms);
    int64_t last = counter.value();
    // Makes sure that far more values were produced than the buffer's five places; with fewer,
    // nothing would have been dropped and the checks below would say nothing.
    ASSERT_GT(last, 10);
    // Messages from this index on arrived after the outage.
    std::size_t before = subscriber->on("talven/gw1/counter").size();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) {
            auto values = counterValues(*subscriber, "talven/gw1/counter");
            return !values.empty() && values.back() == last;
        },
        10s))
        << gateway->log();
    // The newest values, in order; the older ones made room for them. One
    // more may come first: an update handed to the broker just before the
    // loss was noticed is not taken back.
    // (The subscriber's own subscription, made again on reconnecting, brings
    // the retained value once more: left out.)
    std::vector<int64_t> after;
    auto received = subscriber->on("talven/gw1/counter");
    for (std::size_t i = before; i < received.size(); ++i)
        if (!received[i].retained) after.push_back(payloadOf(received[i])["value"].get<int64_t>());
    ASSERT_GE(after.size(), 4u);
    EXPECT_LE(after.size(), 6u);
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i], after[i - 1]) << i;
    // The newest values have to follow each other without a gap; one may lie only before them, as
    // in 1, 17, 18, 19, 20. At least four values were asserted above, so i - 1 stays within the
    // list.
    for (std::size_t i = after.size() - 3; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1) << i;
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/stats", 2, 3s));
    json stats = payloadOf(subscriber->on("talven/gw1/stats").back());
    // With a last value of 20, twenty updates met five places, so 15 were dropped, or 14 when one
    // more had already been handed to the broker.
    EXPECT_GE(stats["dropped"].get<int64_t>(), last - 6) << stats;
    EXPECT_LE(stats["dropped"].get<int64_t>(), last - 5) << stats;
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
}

TEST_F(GatewayTest, ALineThatCannotOpenLeavesTheOtherLinesAlone) {
    memory->setWord(1, "D", 5, 42);
    // There will be two units, so each tag names its own.
    std::string text = configText(broker.port(), simPort, "", R"(
[[tag]]
name = "good"
unit = "u1"
address = "D5"
type = "uint16"
[[tag]]
name = "missing"
unit = "u2"
address = "D5"
type = "uint16"
)");
    // A length of 0 inserts without removing anything: the second line and its unit go in ahead of
    // the group. The device path does not exist, so this line can never be opened.
    text.replace(text.find("[[group]]"), 0,
                 "[[line]]\nname = \"l2\"\nport = \"serial:/dev/talven-no-such-device:9600\"\n"
                 "[[unit]]\nname = \"u2\"\nline = \"l2\"\n");
    text.replace(text.find("name = \"u1\"\n"), std::string("name = \"u1\"\n").size(), "name = \"u1\"\nline = \"l1\"\n");
    GatewayProcess gateway(dir.write("gw.toml", text), dir.file("gateway.log"));
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/missing", 1, 5s)) << gateway.log();
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/good", 1, 5s)) << gateway.log();
    json missing = payloadOf(subscriber->on("talven/gw1/missing").front());
    EXPECT_EQ(missing["quality"], "bad");
    EXPECT_NE(missing["error"].get<std::string>().find("cannot open"), std::string::npos) << missing;
    EXPECT_EQ(payloadOf(subscriber->on("talven/gw1/good").front())["value"], 42);
    // Still polled while the other line keeps failing to open.
    memory->setWord(1, "D", 5, 43);
    // The first message carried 42, so a second one on the topic comes from the change to 43.
    EXPECT_TRUE(subscriber->waitForTopic("talven/gw1/good", 2, 3s));
    // The failure is published once, however often opening the line is tried again.
    EXPECT_EQ(subscriber->on("talven/gw1/missing").size(), 1u);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

TEST_F(GatewayTest, ControllerThatStopsAnsweringTurnsTagsBadOnceAndGoodAgain) {
    memory->setWord(1, "D", 5, 42);
    auto gateway = startGateway(R"(
[[tag]]
name = "level"
address = "D5"
type = "uint16"
)");
    const std::string topic = "talven/gw1/level";
    // Collects the quality of all messages on the topic in order, so a repeated "bad" would show
    // up in the comparison below.
    auto qualities = [&] {
        std::vector<std::string> q;
        for (const Message &m : subscriber->on(topic)) q.push_back(payloadOf(m)["quality"]);
        return q;
    };
    ASSERT_TRUE(subscriber->waitForTopic(topic, 1, 5s)) << gateway->log();

    // Line closed, then a controller that takes frames and never answers.
    simulator->stop();
    std::this_thread::sleep_for(300ms);
    // Two kinds of failure follow each other, a refused connection and then requests that time
    // out. The tag stays bad throughout, so together they may give one bad message and not two.
    sim::FaultConfig silent;
    silent.drop = {1, 0};
    simulator = startSimulator(simPort, memory, silent);
    // Five times the line's timeout of 300 ms, enough for several requests to go unanswered.
    std::this_thread::sleep_for(1500ms);
    simulator->stop();
    simulator = startSimulator(simPort, memory);
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) {
            // Waits for a third message as well as for "good", because the first message was
            // already good before the failure.
            auto q = qualities();
            return q.size() >= 3 && q.back() == "good";
        },
        10s))
        << gateway->log();
    std::vector<std::string> expected{"good", "bad", "good"};
    EXPECT_EQ(qualities(), expected) << gateway->log();
    // Index 1 is the bad message, as the comparison just above established. It gives a reason and
    // no value, so a stale 42 cannot be taken for a current reading.
    json bad = payloadOf(subscriber->on(topic)[1]);
    EXPECT_TRUE(bad["value"].is_null());
    EXPECT_FALSE(bad["error"].get<std::string>().empty());
    EXPECT_EQ(payloadOf(subscriber->on(topic).back())["value"], 42);
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
}

TEST_F(GatewayTest, CyclesKeepTheirRateWithoutDriftAndLateOnesAreSkipped) {
    // Interval 20 ms. Answers 5 ms late: a cycle every 20 ms all the same
    // (a schedule that drifted by the read would make one per 25 ms).
    // Answers 45 ms late: one read per 45 ms at most, the cycles in
    // between skipped and counted, never made up.
    struct Case {
        uint32_t delayMs;
        double lowPerSecond, highPerSecond;  // frames the controller sees
        bool skips;
    } cases[] = {{5, 45, 52, false}, {45, 17, 23, true}};
    for (const Case &c : cases) {
        // The old simulator has to release the port before another one with a different delay can
        // listen on it.
        simulator->stop();
        sim::FaultConfig late;
        late.delayMs = c.delayMs;
        simulator = startSimulator(simPort, memory, late);
        auto gateway = startGateway(COUNTER_TAG, "stats_s = 1", 20);
        ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/counter", 1, 5s)) << gateway->log();
        // Keeps the frames sent while the gateway starts out of the count.
        std::this_thread::sleep_for(300ms);
        uint64_t before = simulator->framesReceived();
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1500ms);
        // The time that really passed is used, since a sleep may last longer than asked and would
        // make the rate look too high.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // One tag makes one read per cycle. At 20 ms that is 50 per second, inside 45 to 52, while
        // a drifting 25 ms would give 40. With answers after 45 ms no more than about 22 per
        // second are possible, inside 17 to 23.
        double perSecond = static_cast<double>(simulator->framesReceived() - before) / seconds;
        EXPECT_GE(perSecond, c.lowPerSecond) << "delay " << c.delayMs;
        EXPECT_LE(perSecond, c.highPerSecond) << "delay " << c.delayMs;
        std::size_t statsSeen = subscriber->on("talven/gw1/stats").size();
        // Waits for statistics newer than those already received, so that the skipped cycles of
        // the measured time can be in them.
        ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/stats", statsSeen + 1, 3s));
        json stats = payloadOf(subscriber->on("talven/gw1/stats").back());
        // A busy machine may delay a cycle past the next one now and then.
        if (c.skips)
            EXPECT_GE(stats["skipped_cycles"].get<int64_t>(), 15) << stats;
        else
            EXPECT_LE(stats["skipped_cycles"].get<int64_t>(), 3) << stats;
        EXPECT_EQ(gateway->stop(SIGTERM), 0);
    }
}

TEST_F(GatewayTest, FullRefreshRepeatsUnchangedValuesAndSigkillMakesTheBrokerPublishOffline) {
    auto gateway = startGateway(COUNTER_TAG, "refresh_s = 1");
    ASSERT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) { return lastIs(*subscriber, "talven/gw1/status", "online"); }, 5s));
    // The counter stands still: published at the start and at each refresh.
    ASSERT_TRUE(subscriber->waitForTopic("talven/gw1/counter", 2, 3s));
    auto counter = subscriber->on("talven/gw1/counter");
    // Measured by the time of arrival at the subscriber. The limit is 900 ms and not the full
    // second because the two messages may take different times to arrive.
    auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(counter[1].at - counter[0].at);
    EXPECT_GE(apart.count(), 900);
    EXPECT_EQ(payloadOf(counter[1])["value"], payloadOf(counter[0])["value"]);
    EXPECT_EQ(gateway->stop(SIGKILL), 128 + SIGKILL);
    // A killed process cannot publish anything itself. The message is the MQTT will that the
    // broker holds for the connection and publishes when it breaks.
    EXPECT_TRUE(subscriber->waitFor(
        [&](const std::vector<Message> &) { return lastIs(*subscriber, "talven/gw1/status", "offline"); }, 5s));
}

TEST(GatewayTls, ClientCertificateAndPasswordFromTheEnvironment) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_FALSE(Broker::program().empty()) << "mosquitto is not installed (Debian package mosquitto)";
    // Has to come before start(), which reads the configuration that this call writes anew with
    // the TLS listener in it.
    ASSERT_TRUE(broker.addTlsListener("s3cret")) << dir.file("openssl.log");
    ASSERT_TRUE(broker.start()) << dir.file("mosquitto.log");
    uint16_t simPort = freeLoopbackPort();
    auto memory = std::make_shared<sim::ControllerMemory>();
    memory->setWord(1, "D", 100, 77);
    auto simulator = startSimulator(simPort, memory);
    // Listens on the plain port while the gateway uses the TLS one. Both belong to the same
    // broker, so the messages still reach it.
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.waitConnected());

    std::string tls = "url = \"mqtts://127.0.0.1:" + std::to_string(broker.tlsPort()) + "\"\nca_file = \"" +
                      broker.caFile() + "\"\ncert_file = \"" + broker.clientCert() + "\"\nkey_file = \"" +
                      broker.clientKey() + "\"\nusername = \"gateway\"\npassword_env = \"TALVEN_TEST_MQTT_PASSWORD\"\n";
    std::string text = configText(broker.port(), simPort, "", COUNTER_TAG);
    std::size_t url = text.find("url = ");
    // Replaces the whole url line; the + 1 takes in its line end, since the new text brings its
    // own. The TLS keys land in the [broker] table this way.
    text.replace(url, text.find('\n', url) + 1 - url, tls);
    std::string file = dir.write("gw.toml", text);

    struct Case {
        const char *password;
        bool connects;
    } cases[] = {{"not-the-password-9", false}, {"s3cret", true}};
    for (const Case &c : cases) {
        ::setenv("TALVEN_TEST_MQTT_PASSWORD", c.password, 1);
        // The child inherits the environment when it is started, so the password has to be set
        // before this. Each case has its own log, so the checks see the output of one run.
        GatewayProcess gateway(file, dir.file(std::string("gateway-") + c.password + ".log"));
        // For the refused password the wait has to run out without "online" appearing, so it is
        // kept to 1.5 s; success returns as soon as the message is there.
        bool online = subscriber.waitFor(
            [&](const std::vector<Message> &) { return lastIs(subscriber, "talven/gw1/status", "online"); },
            c.connects ? 5s : 1500ms);
        EXPECT_EQ(online, c.connects) << gateway.log();
        if (c.connects) {
            ASSERT_TRUE(subscriber.waitForTopic("talven/gw1/counter", 1, 3s)) << gateway.log();
            EXPECT_EQ(payloadOf(subscriber.on("talven/gw1/counter").back())["value"], 77);
        }
        // The password is never in the log.
        EXPECT_EQ(gateway.log().find(c.password), std::string::npos) << gateway.log();
        // A gateway that never got in to the broker also has to end in good order on SIGTERM.
        EXPECT_EQ(gateway.stop(SIGTERM), 0);
    }
    ::unsetenv("TALVEN_TEST_MQTT_PASSWORD");
}

// A socket that listens and is never served: a gateway that connected to
// it would leave a connection waiting.
class Listener {
public:
    // The port is left at 0, so the system picks a free one, and getsockname tells which. The
    // socket does not block, so connected() can ask without waiting.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The system completes a connection to a listening socket without an accept, so an attempt is
    // found here even when the process that made it has already ended. Each call takes one
    // connection off the queue.
    bool connected() {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(GatewayConfig, RefusedFilesNameFileLineAndKeyBeforeConnecting) {
    TempDir dir;
    Listener broker, line;
    std::string good = configText(broker.port(), line.port(), "", COUNTER_TAG);
    // Changes the first occurrence in a copy of the valid text. A pattern that is not found fails
    // the test, because the unchanged configuration would be accepted and the case would check
    // nothing.
    auto replace = [&](const std::string &from, const std::string &to) {
        std::string text = good;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Line numbers of the configuration written by configText.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {replace("id = \"gw1\"\n", ""), ":1: gateway.id: missing"},
        {replace("id = \"gw1\"", "id = \"a/b\""), ":2: gateway.id: \"a/b\": use letters"},
        {replace("shutdown_flush_ms", "shutdown_flush"), ":3: gateway.shutdown_flush: unknown key"},
        {replace("mqtt://", "http://"), ":7: broker.url: \"http://"},
        {replace("keepalive_s = 5", "password = \"secret\""), ":10: broker.password: the password is not written"},
        {replace("keepalive_s = 5", "username = \"u\"\npassword_env = \"TALVEN_TEST_UNSET_VARIABLE\""),
         ":11: broker.password_env: the variable TALVEN_TEST_UNSET_VARIABLE is not set"},
        {replace("tcp:127.0.0.1", "udp:127.0.0.1"), ":14: line.port: \"udp:"},
        {replace("timeout_ms = 300", "timeout_ms = \"300\""), ":15: line.timeout_ms: must be a whole number"},
        {replace("-C1 -F0", "-C9"), ":19: unit.address: \"-C9\""},
        {replace("interval_ms = 20", "interval_ms = 0"), ":23: group.interval_ms: 0 is outside 1 to"},
        {replace("type = \"uint16\"", "type = \"int64\""), ":28: tag.type: \"int64\": one of bool"},
        {replace("type = \"uint16\"", "type = \"uint16\"\nword_order = \"high_first\""),
         ":29: tag.word_order: only for the 32-bit types"},
        {replace("address = \"D100\"", "address = \"Q100\""), ":27: tag.address: \"Q100\": unknown area"},
        {replace("address = \"D100\"", "address = \"D100:0\""), ":27: tag.address: \"D100:0\": write NAME:COUNT"},
        {replace("name = \"counter\"", "name = \"counter\"\nunit = \"u2\""), ":27: tag.unit: no unit is named \"u2\""},
        {good + COUNTER_TAG, ":31: tag.name: \"counter\" is used twice"},
        {replace("[[group]]", "[[group]"), ":21:"},
    };
    for (const Case &c : cases) {
        std::string file = dir.write("bad.toml", c.text);
        // Returns once the gateway has ended, so a connection it made would already be waiting at
        // one of the two listeners when they are asked below.
        RunResult run = runGatewayOnce(file);
        // A refused configuration has its own exit code, 2, which tells it apart from a program
        // that could not be started (127) and from one that kept running and was killed (-1).
        EXPECT_EQ(run.exitCode, 2) << c.error << "\n" << run.err;
        EXPECT_NE(run.err.find(file + c.error), std::string::npos)
            << "expected " << file + c.error << "\ngot " << run.err;
        EXPECT_FALSE(broker.connected()) << c.error;
        EXPECT_FALSE(line.connected()) << c.error;
    }
}

}  // namespace
}  // namespace talven::test
