// The gateway as a Sparkplug B edge node between the simulator and a real
// broker; every message it sends is decoded, and every command it takes is
// encoded, by the sparkplug-payload package from the npm registry under
// Debian's nodejs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gateway/config.h"
#include "gateway_fixture.h"
#include "sim/simulator.h"

namespace talven::test {
namespace {

using nlohmann::json;

// The group level has to match the group = "plant" that startGateway writes; every topic compared
// in full is built on this prefix.
const std::string NODE_TOPIC = "spBv1.0/plant/";
// The mark that installDecoder leaves does not record this version, so after changing it start
// from an empty TALVEN_NPM_DIR or the package already there stays in use.
const std::string DECODER_VERSION = "sparkplug-payload@1.0.3";

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The result
// can be quoted once more, which installDecoder needs for its nested sh -c.
std::string shellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, and the exit status.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    // No shell was started at all; -1 is no exit status a process can have, so callers that
    // compare with 0 see a failure.
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the shell to end. A shell killed by a signal has no exit status and also
    // gives -1. Standard error is not in the result unless the command itself redirects it with
    // 2>&1.
    int rc = ::pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Two lower-case digits per byte, without separators. The loop variable is unsigned because a byte
// such as 0xFB would be negative as a signed char and index before the table; here it gives
// digits[15] and digits[11], "fb".
std::string hexOf(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The inverse of hexOf. A last digit without a partner is ignored, and an empty string gives no
// bytes; std::stoi throws on a pair that does not begin with a number.
std::string bytesOf(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The package, installed once into the build by npm (a lock keeps parallel
// tests from installing it twice at once). "" when it is there; otherwise
// why not, with `reachable` false when the registry could not be reached.
// The mark is made after npm has finished: npm writes the package's own
// files before its dependencies, so a test that saw those alone would run
// the decoder half installed.
std::string installDecoder(bool *reachable) {
    *reachable = true;
    const std::string dir = TALVEN_NPM_DIR;
    const std::string installed = dir + "/installed";
    // The usual way out, taken without the lock: the mark exists only once npm has succeeded, so
    // whoever sees it can use the package at once.
    if (::access(installed.c_str(), R_OK) == 0) return "";
    int status;
    run("command -v node && command -v npm", &status);
    // reachable stays true here, so a machine without node or npm fails the tests instead of
    // skipping them.
    if (status != 0) return "node and npm are needed (Debian packages nodejs and npm)";
    // Whoever waited for the lock finds it installed.
    std::string install = "test -f " + shellQuote(installed) + " || { npm install --prefix " + shellQuote(dir) +
                          " --no-audit --no-fund --no-save --loglevel=error " + DECODER_VERSION + " && touch " +
                          shellQuote(installed) + "; }";
    // The lock file lies beside the directory, not in it. The whole install script is quoted again
    // as the one argument of sh -c, and 2>&1 brings npm's error text into out, where the search
    // for network error codes needs it.
    std::string out = run("mkdir -p " + shellQuote(dir) + " && flock " + shellQuote(dir + ".lock") + " sh -c " +
                              shellQuote(install) + " 2>&1",
                          &status);
    if (status == 0) return "";
    // npm names the network error in its output. One of these codes turns the failure into a skip
    // in SetUp; any other npm error, such as a version that does not exist, remains a failure.
    for (const char *offline : {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ETIMEDOUT", "ENETUNREACH", "ECONNRESET"})
        if (out.find(offline) != std::string::npos) *reachable = false;
    return "npm install " + DECODER_VERSION + " failed:\n" + out;
}

// The start of a command line for the codec script: the script, the module directory, then the
// mode. Callers append what the mode takes: decode reads hex lines from standard input, encode
// gets the JSON as one more argument.
std::string codec(const std::string &mode) {
    return "node " + shellQuote(TALVEN_SPARKPLUG_CODEC) + " " +
           shellQuote(std::string(TALVEN_NPM_DIR) + "/node_modules") + " " + mode;
}

// Every message decoded by the package, in arrival order.
struct Decoded {
    std::string topic;
    // A discarded json value when the decoder's line was not valid JSON, since decodeAll parses
    // with exceptions turned off.
    json payload;
};

// Works on its own copy of the messages, as it removes some of them. One node process decodes the
// whole batch: one line of hex goes in for each message and one line of JSON is expected back, and
// the two are paired by position.
std::vector<Decoded> decodeAll(std::vector<Message> messages) {
    // The primary host's STATE is JSON.
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [](const Message &m) { return m.topic.find("/STATE/") != std::string::npos; }),
                   messages.end());
    std::string input;
    for (const Message &m : messages) input += hexOf(m.payload) + "\n";
    // Has to live until run returns, because the shell reads the payload file from it.
    TempDir dir;
    std::string file = dir.write("payloads.hex", input);
    int status;
    std::istringstream lines(run(codec("decode") + " < " + shellQuote(file), &status));
    std::vector<Decoded> out;
    std::string line;
    // Stops at the shorter of the two lists, so a decoder that ends early gives fewer results than
    // messages, and the checks on sizes and counts in the tests then fail.
    for (std::size_t i = 0; i < messages.size() && std::getline(lines, line); ++i)
        out.push_back({messages[i].topic, json::parse(line, nullptr, false)});
    return out;
}

// The payload travels as a single quoted shell argument and comes back as hex. The line end is cut
// off first: a "\r\n" left in place would form a pair of its own, on which std::stoi in bytesOf
// throws.
std::string encode(const json &payload) {
    int status;
    std::string hex = run(codec("encode") + " " + shellQuote(payload.dump()), &status);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return bytesOf(hex);
}

// The memory belongs to the caller as well, so a simulator started later on the same port and
// memory answers with the values the last one had. That is how the tests take the unit away and
// bring it back.
std::unique_ptr<sim::Simulator> startSimulator(uint16_t port, std::shared_ptr<sim::ControllerMemory> memory,
                                               sim::FaultConfig faults = {}) {
    sim::SimOptions options;
    options.listenPort = port;
    options.faults = faults;
    auto simulator = std::make_unique<sim::Simulator>(options, std::move(memory));
    simulator->start();
    return simulator;
}

// The pointer leads into payload and is good only as long as that lives: a call on a temporary
// such as on("DBIRTH").back().payload must be used within the same expression. Null when no metric
// has the name; metrics that carry just an alias are passed over. The payload must have a
// "metrics" member.
const json *metricNamed(const json &payload, const std::string &name) {
    for (const json &m : payload["metrics"])
        if (m.value("name", "") == name) return &m;
    return nullptr;
}

// Nine tags that give ten metrics, as pair covers two words and is published as pair/0 and pair/1.
// The 32-bit tags take two words each, so total also uses D21, big D31 and ratio D41. Only
// setpoint is writable.
const std::string TAGS = R"(
[[tag]]
name = "count"
address = "D100"
type = "uint16"
[[tag]]
name = "temp"
address = "D10"
type = "int16"
[[tag]]
name = "total"
address = "D20"
type = "int32"
[[tag]]
name = "big"
address = "D30"
type = "uint32"
[[tag]]
name = "ratio"
address = "D40"
type = "float32"
[[tag]]
name = "level"
address = "D50"
type = "uint16"
scale = 0.5
[[tag]]
name = "setpoint"
address = "D60"
type = "int16"
writable = true
[[tag]]
name = "pair"
address = "D70:2"
type = "uint16"
[[tag]]
name = "motor"
address = "M5"
type = "bool"
)";

// One broker, one simulated controller and one listening host for each test; the tests start the
// gateway themselves once the controller's memory is filled. The order of the members matters:
// they are destroyed in reverse, so the subscriber and the simulator go before the broker and the
// directory it was given.
class SparkplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        bool reachable;
        std::string why = installDecoder(&reachable);
        // Must come before the check of why, which is not empty in this case either. GTEST_SKIP
        // returns from SetUp, and the test body does not run.
        if (!reachable) GTEST_SKIP() << "the npm registry cannot be reached, so the decoder is missing: " << why;
        ASSERT_EQ(why, "");
        ASSERT_FALSE(Broker::program().empty()) << "mosquitto is not installed (Debian package mosquitto)";
        ASSERT_TRUE(broker.start()) << "mosquitto did not start: " << dir.file("mosquitto.log");
        // Chosen once and kept, because the gateway's configuration names this port and a
        // restarted simulator has to be found there again.
        simPort = freeLoopbackPort();
        simulator = startSimulator(simPort, memory);
        // Connected before any gateway starts, so that the first births are not missed.
        subscriber = std::make_unique<Subscriber>(broker.port(), "sparkplug-host", "spBv1.0/#");
        ASSERT_TRUE(subscriber->waitConnected());
    }

    // The sparkplug text lands inside the [sparkplug] section, so it may hold plain keys such as
    // primary_host; tags follows the [[group]] table and must consist of [[tag]] tables.
    std::unique_ptr<GatewayProcess> startGateway(const std::string &sparkplug = "", const std::string &tags = TAGS,
                                                 const std::string &publish = "sparkplug") {
        // Tests depend on several of these values: equal minimum and maximum make the wait before
        // reconnecting a fixed 2 s, the unit name press is the device level of the topics, and the
        // 20 ms interval lets pauses of 100 ms span several reads.
        std::string text = "[gateway]\nid = \"gw1\"\npublish = \"" + publish +
                           "\"\n"
                           "[sparkplug]\ngroup = \"plant\"\nnode = \"edge1\"\n" +
                           sparkplug + "\n[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                           "\"\nreconnect_min_ms = 2000\nreconnect_max_ms = 2000\nkeepalive_s = 5\n"
                           "\n[[line]]\nname = \"l1\"\nport = \"tcp:127.0.0.1:" +
                           std::to_string(simPort) +
                           "\"\ntimeout_ms = 300\n\n[[unit]]\nname = \"press\"\naddress = \"-C1 -F0\"\n"
                           "\n[[group]]\nname = \"g\"\ninterval_ms = 20\n" +
                           tags;
        return std::make_unique<GatewayProcess>(dir.write("gw.toml", text), dir.file("gateway.log"));
    }

    // Decodes everything received since the test began, with a new node process for each call;
    // indexes and counts taken from it therefore run over the whole test.
    std::vector<Decoded> decoded() { return decodeAll(subscriber->messages()); }
    // The slashes make kind match a whole topic level. The order of arrival is kept, so back() is
    // the newest message of its kind.
    std::vector<Decoded> on(const std::string &kind) {
        std::vector<Decoded> out;
        for (Decoded &d : decoded())
            if (d.topic.find("/" + kind + "/") != std::string::npos) out.push_back(std::move(d));
        return out;
    }
    // The count is a total since the subscriber connected, not since the call. To wait for
    // something new, take the present count first and ask for one more. It looks at topics alone
    // and runs no decoder.
    bool waitFor(const std::string &kind, std::size_t count, std::chrono::milliseconds limit = 5s) {
        return subscriber->waitFor(
            [&](const std::vector<Message> &all) {
                std::size_t n = 0;
                for (const Message &m : all) n += m.topic.find("/" + kind + "/") != std::string::npos;
                return n >= count;
            },
            limit);
    }
    // Sent over the subscriber's own connection, whose filter spBv1.0/# matches command topics
    // too, so decoded() may contain the commands; seqGap skips them.
    void command(const std::string &topic, const json &payload) { subscriber->publish(topic, encode(payload)); }

    TempDir dir;
    Broker broker{dir};
    // Held by the fixture so that register values survive a stopped simulator.
    std::shared_ptr<sim::ControllerMemory> memory = std::make_shared<sim::ControllerMemory>();
    uint16_t simPort = 0;
    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<Subscriber> subscriber;
};

// The node's sequence numbers (NDEATH has none), from each NBIRTH on.
std::string seqGap(const std::vector<Decoded> &all) {
    // Stays negative until the first NBIRTH; whatever came before it cannot be judged and is
    // skipped.
    int expected = -1;
    for (const Decoded &d : all) {
        bool sequenced = false;
        for (const char *kind : {"/NBIRTH/", "/NDATA/", "/DBIRTH/", "/DDATA/", "/DDEATH/"})
            sequenced = sequenced || d.topic.find(kind) != std::string::npos;
        if (!sequenced) continue;
        // Set before the comparison, so the NBIRTH itself must have seq 0, after a rebirth as well
        // as after a reconnect. A sound session runs NBIRTH 0, DBIRTH 1, DDATA 2 and so on.
        if (d.topic.find("/NBIRTH/") != std::string::npos) expected = 0;
        if (expected < 0) continue;
        int seq = d.payload["seq"].get<int>();
        if (seq != expected) return d.topic + " has seq " + std::to_string(seq) + ", not " + std::to_string(expected);
        // The number is one byte wide: 255 is followed by 0.
        expected = (expected + 1) % 256;
    }
    return "";
}

// One long run through a gateway's life, in which later steps build on earlier ones: the DDATA
// counts, the last value 10 and the first bdSeq are all used again further down.
TEST_F(SparkplugTest, BirthsCarryEveryMetricDataOnlyChangesDeviceDeathAndNodeDeathOnKill) {
    sim::ControllerMemory &m = *memory;
    m.setWord(1, "D", 100, 7);
    m.setWord(1, "D", 10, 0xFFFB);                                 // -5
    // The low word comes first: D21 and D20 together are 0xFFFE7960, which is -100000 in two's
    // complement. In the same way D41 and D40 below form 0x40600000, the float 3.5.
    m.setWord(1, "D", 20, 0x7960), m.setWord(1, "D", 21, 0xFFFE);  // -100000
    m.setWord(1, "D", 30, 0x0002), m.setWord(1, "D", 31, 0x8001);  // 0x80010002
    m.setWord(1, "D", 40, 0x0000), m.setWord(1, "D", 41, 0x4060);  // 3.5
    m.setWord(1, "D", 50, 25);                                     // 12.5
    m.setWord(1, "D", 60, 0xFFFF);                                 // -1
    m.setWord(1, "D", 70, 1), m.setWord(1, "D", 71, 2);
    m.setBit(1, "M", sim::wireAddress(*sim::findArea("M"), 5, true), true);

    auto gateway = startGateway();
    ASSERT_TRUE(waitFor("DBIRTH", 1)) << gateway->log();
    std::vector<Decoded> births = decoded();
    ASSERT_GE(births.size(), 2u);
    ASSERT_EQ(births[0].topic, NODE_TOPIC + "NBIRTH/edge1");
    const json &nbirth = births[0].payload;
    EXPECT_EQ(nbirth["seq"], 0);
    // Points into births, which has to stay unchanged to the end of the test: the value is
    // compared again after the broker has restarted.
    const json *bdSeq = metricNamed(nbirth, "bdSeq");
    ASSERT_NE(bdSeq, nullptr) << nbirth;
    EXPECT_EQ((*bdSeq)["type"], "UInt64");
    const json *rebirth = metricNamed(nbirth, "Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr) << nbirth;
    EXPECT_EQ((*rebirth)["value"], false);

    ASSERT_EQ(births[1].topic, NODE_TOPIC + "DBIRTH/edge1/press");
    const json &dbirth = births[1].payload;
    struct Expected {
        const char *name;
        const char *type;
        json value;
    };
    // The type follows the published value, not just the register: level is a uint16 in the
    // controller, but its scale of 0.5 turns 25 into 12.5 and makes it a Double.
    const Expected table[] = {
        {"count", "UInt16", 7},  {"temp", "Int16", -5},      {"total", "Int32", -100000}, {"big", "UInt32", 0x80010002},
        {"ratio", "Float", 3.5}, {"level", "Double", 12.5},  {"setpoint", "Int16", -1},   {"pair/0", "UInt16", 1},
        {"pair/1", "UInt16", 2}, {"motor", "Boolean", true},
    };
    // Together with the lookup of each name below, the equal size proves that no metric is there
    // beyond the table.
    ASSERT_EQ(dbirth["metrics"].size(), std::size(table)) << dbirth;
    std::set<int64_t> aliases;
    // Later data messages carry no names, so this map is the way to tell which tag they belong to.
    std::map<std::string, int64_t> aliasOf;
    for (const Expected &e : table) {
        const json *metric = metricNamed(dbirth, e.name);
        ASSERT_NE(metric, nullptr) << e.name << " missing in " << dbirth;
        EXPECT_EQ((*metric)["type"], e.type) << e.name;
        EXPECT_EQ((*metric)["value"], e.value) << e.name;
        ASSERT_TRUE(metric->contains("alias")) << e.name;
        aliases.insert((*metric)["alias"].get<int64_t>());
        aliasOf[e.name] = (*metric)["alias"].get<int64_t>();
        EXPECT_TRUE(metric->contains("timestamp")) << e.name;
    }
    EXPECT_EQ(aliases.size(), std::size(table)) << "aliases are not unique";

    // By exception: one changed metric, under its alias alone.
    std::size_t before = on("DDATA").size();
    // Each value is waited for before the next is written. Written back to back, 8 and 9 could
    // fall between two reads 20 ms apart, and 8 would never be seen.
    for (uint16_t v : std::initializer_list<uint16_t>{8, 9, 10}) {
        m.setWord(1, "D", 100, v);
        ASSERT_TRUE(waitFor("DDATA", before + 1)) << gateway->log();
        before = on("DDATA").size();
    }
    // 30 times the scale of 0.5 is the 15.0 expected below.
    m.setWord(1, "D", 50, 30);
    ASSERT_TRUE(waitFor("DDATA", before + 1)) << gateway->log();
    std::vector<Decoded> data = on("DDATA");
    // Three changes of count and one of level. A fifth message would mean that an unchanged tag
    // had been sent again.
    ASSERT_EQ(data.size(), 4u);
    std::vector<json> counts;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(data[i].payload["metrics"].size(), 1u) << data[i].payload;
        const json &metric = data[i].payload["metrics"][0];
        EXPECT_EQ(metric["alias"], aliasOf["count"]);
        EXPECT_FALSE(metric.contains("name"));
        counts.push_back(metric["value"]);
    }
    EXPECT_EQ(counts, (std::vector<json>{8, 9, 10}));
    EXPECT_EQ(data[3].payload["metrics"][0]["alias"], aliasOf["level"]);
    EXPECT_EQ(data[3].payload["metrics"][0]["value"], 15.0);

    // The unit away: its device dies; back: born again with its values.
    simulator->stop();
    ASSERT_TRUE(waitFor("DDEATH", 1)) << gateway->log();
    // Same port and same memory: D100 still holds 10, which the new birth must carry.
    simulator = startSimulator(simPort, memory);
    ASSERT_TRUE(waitFor("DBIRTH", 2, 10s)) << gateway->log();
    EXPECT_EQ((*metricNamed(on("DBIRTH").back().payload, "count"))["value"], 10);
    EXPECT_EQ(on("DDEATH")[0].topic, NODE_TOPIC + "DDEATH/edge1/press");

    EXPECT_EQ(seqGap(decoded()), "");

    // The broker away: changes are held; the new connection is a new
    // session with the next bdSeq, its births, then what was held. (The
    // gateway waits 2 s to reconnect: the subscriber is back by then.)
    broker.stop();
    std::this_thread::sleep_for(100ms);
    // A pause of 100 ms is about five reads, so both values are seen while there is no connection.
    for (uint16_t v : std::initializer_list<uint16_t>{11, 12}) {
        m.setWord(1, "D", 100, v);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(broker.start());
    // Taken while the gateway is still in its 2 s wait, so its coming birth is not yet counted;
    // the 8 s limit below covers that wait.
    std::size_t nbirths = on("NBIRTH").size();
    ASSERT_TRUE(waitFor("NBIRTH", nbirths + 1, 8s)) << gateway->log();
    // Four data messages came before the outage, and 11 and 12 add two.
    ASSERT_TRUE(subscriber->waitFor([&](const std::vector<Message> &) { return on("DDATA").size() >= 6; }, 5s))
        << gateway->log();
    std::vector<Decoded> all = decoded();
    // Ends as the index of the last NBIRTH, the start of the newest session; data before it
    // belongs to the old one.
    std::size_t birth = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].topic.find("/NBIRTH/") != std::string::npos) birth = i;
    // A copy, kept for the comparison with the death certificate at the end.
    const json session = (*metricNamed(all[birth].payload, "bdSeq"))["value"];
    EXPECT_EQ(session, (*bdSeq)["value"].get<int>() + 1);
    std::vector<json> held;
    for (std::size_t i = birth; i < all.size(); ++i)
        if (all[i].topic.find("/DDATA/") != std::string::npos)
            for (const json &metric : all[i].payload["metrics"]) {
                EXPECT_TRUE(metric.value("isHistorical", false)) << metric;
                held.push_back(metric["value"]);
            }
    EXPECT_EQ(held, (std::vector<json>{11, 12}));
    EXPECT_EQ(seqGap(all), "");

    // (The broker may have published the first session's on its way down.)
    std::size_t deaths = on("NDEATH").size();
    // A killed process can send nothing more, so this NDEATH has to be the will that the broker
    // was given at connect. It must carry the bdSeq of the current session, or a host could not
    // tell which birth it ends.
    gateway->stop(SIGKILL);
    ASSERT_TRUE(waitFor("NDEATH", deaths + 1)) << "no death certificate after SIGKILL";
    const json death = on("NDEATH").back().payload;
    ASSERT_NE(metricNamed(death, "bdSeq"), nullptr) << death;
    EXPECT_EQ((*metricNamed(death, "bdSeq"))["value"], session);
    EXPECT_FALSE(death.contains("seq"));
}

TEST_F(SparkplugTest, DeviceCommandsWriteOnlyWritableTagsAndRebirthGivesNewBirths) {
    memory->setWord(1, "D", 10, 5);
    memory->setWord(1, "D", 60, 5);
    auto gateway = startGateway();
    ASSERT_TRUE(waitFor("DBIRTH", 1)) << gateway->log();
    const std::string dcmd = NODE_TOPIC + "DCMD/edge1/press";
    // Refused, then taken: the write that lands shows the refused one was
    // not merely late.
    command(dcmd, {{"timestamp", 1}, {"metrics", {{{"name", "temp"}, {"type", "Int16"}, {"value", -300}}}}});
    // Aliases are assigned by the gateway and known from its birth alone. This command uses the
    // alias and the last one the name, so both ways of addressing a metric are covered.
    int64_t setpointAlias = (*metricNamed(on("DBIRTH")[0].payload, "setpoint"))["alias"].get<int64_t>();
    command(dcmd, {{"timestamp", 1}, {"metrics", {{{"alias", setpointAlias}, {"type", "Int16"}, {"value", -300}}}}});
    // 40000 is a valid Int32 but does not fit the tag's int16, which ends at 32767. The range of
    // the tag decides, not the type named in the command.
    command(dcmd, {{"timestamp", 1}, {"metrics", {{{"name", "setpoint"}, {"type", "Int32"}, {"value", 40000}}}}});
    // Polls the controller's memory for up to 250 times 20 ms, about 5 s. The register holds the
    // raw word, so -300 is looked for as 65236.
    auto waitWord = [&](uint32_t address, uint16_t value) {
        for (int i = 0; i < 250 && memory->word(1, "D", address) != value; ++i) std::this_thread::sleep_for(20ms);
        return memory->word(1, "D", address) == value;
    };
    ASSERT_TRUE(waitWord(60, static_cast<uint16_t>(-300))) << gateway->log();
    // The out-of-range command was sent after the one that landed, so that one proves nothing
    // about it; this gives it time to do harm before the registers are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(memory->word(1, "D", 10), 5) << "a command wrote a tag that is not writable";
    EXPECT_EQ(memory->word(1, "D", 60), static_cast<uint16_t>(-300)) << "a value out of range was written";
    std::string log = gateway->log();
    EXPECT_NE(log.find("not writable"), std::string::npos) << log;
    EXPECT_NE(log.find("outside"), std::string::npos) << log;
    ASSERT_TRUE(waitFor("DDATA", 1)) << "the written value was not reported";
    EXPECT_EQ(on("DDATA").back().payload["metrics"][0]["value"], -300);

    command(NODE_TOPIC + "NCMD/edge1",
            {{"timestamp", 1},
             {"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}});
    ASSERT_TRUE(waitFor("DBIRTH", 2)) << gateway->log();
    std::vector<Decoded> nbirths = on("NBIRTH");
    ASSERT_EQ(nbirths.size(), 2u);
    EXPECT_EQ(nbirths[1].payload["seq"], 0);
    // A rebirth stays within the same connection and keeps its bdSeq, while a reconnect, as in the
    // test above, raises it by one.
    EXPECT_EQ((*metricNamed(nbirths[1].payload, "bdSeq"))["value"],
              (*metricNamed(nbirths[0].payload, "bdSeq"))["value"]);
    EXPECT_EQ((*metricNamed(on("DBIRTH")[1].payload, "setpoint"))["value"], -300);
    EXPECT_EQ(seqGap(decoded()), "");
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
    EXPECT_EQ(on("NDEATH").size(), 1u) << "a clean stop sends the death certificate itself";
}

TEST_F(SparkplugTest, AFailedReadOfALiveDeviceIsANullMetricWithBadQualityAndJsonTopicsRunBeside) {
    Subscriber jsonTopics(broker.port(), "json-subscriber");
    ASSERT_TRUE(jsonTopics.waitConnected());
    // Two reads a cycle (two areas), the second of each pair answered with
    // an error: one tag never reads, the other always does.
    simulator->stop();
    // Set up before the gateway starts, on the port it will be given, so that its very first reads
    // already meet the errors.
    sim::FaultConfig faults;
    faults.errorAnswer = {2, 0};
    simulator = startSimulator(simPort, memory, faults);
    memory->setWord(1, "D", 100, 9);
    auto gateway = startGateway("", R"(
[[tag]]
name = "count"
address = "D100"
type = "uint16"
[[tag]]
name = "motor"
address = "M5"
type = "bool"
)",
                                "both");
    ASSERT_TRUE(waitFor("DBIRTH", 1)) << gateway->log();
    ASSERT_TRUE(jsonTopics.waitForTopic("talven/gw1/count", 1, 5s)) << "no JSON topics beside the edge node";
    const json birth = on("DBIRTH")[0].payload;
    // Which of the two tags fails depends on the order of the reads, so the test counts the null
    // metrics instead of naming one.
    int bad = 0;
    for (const char *name : {"count", "motor"}) {
        const json *metric = metricNamed(birth, name);
        ASSERT_NE(metric, nullptr) << birth;
        if (!(*metric)["value"].is_null()) continue;
        ++bad;
        EXPECT_EQ((*metric)["properties"]["Quality"]["value"], 0) << *metric;
    }
    EXPECT_EQ(bad, 1) << birth;
    // About ten cycles of 20 ms, in which a wrongly declared death would show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(on("DDEATH").size(), 0u) << "a device with a tag that reads is alive";
}

// Needs no broker, simulator or decoder, so it is a plain TEST and also runs where the fixture's
// tests are skipped.
TEST(SparkplugConfig, RefusedSettingsNameTheirKeyAndTheDemoLoads) {
    const std::string base =
        "[gateway]\nid = \"gw\"\nPUBLISH\n[broker]\nurl = \"mqtt://127.0.0.1:1\"\nSPARKPLUG\n"
        "[[line]]\nname = \"l\"\n[[unit]]\nname = \"u\"\n[[group]]\nname = \"g\"\ninterval_ms = 10\n"
        "[[tag]]\nname = \"t\"\naddress = \"D1\"\ntype = \"uint16\"\n";
    auto config = [&](const std::string &publish, const std::string &sparkplug) {
        std::string text = base;
        // 7 and 9 are the lengths of the two placeholders; both are upper case so that the search
        // does not hit the real keys.
        text.replace(text.find("PUBLISH"), 7, publish);
        text.replace(text.find("SPARKPLUG"), 9, sparkplug);
        return text;
    };
    // Each error is looked for as a part of the message, so the text may go on after it. The
    // client_id case sets no broker.client_id: talven-gw collides with the default made from the
    // gateway's id.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {config("publish = \"mqtt\"", ""), "gw.toml:3: gateway.publish: \"mqtt\": json, sparkplug or both"},
        {config("publish = \"sparkplug\"", ""), "sparkplug: missing section [sparkplug]"},
        {config("publish = \"both\"", "[sparkplug]\nnode = \"n\"\n"), "sparkplug.group: missing"},
        {config("", "[sparkplug]\ngroup = \"g\"\n"), "gw.toml:6: sparkplug: set gateway.publish"},
        {config("publish = \"both\"", "[sparkplug]\ngroup = \"a/b\"\n"),
         "gw.toml:7: sparkplug.group: \"a/b\": use letters"},
        {config("publish = \"both\"", "[sparkplug]\ngroup = \"g\"\nclient_id = \"talven-gw\"\n"),
         "gw.toml:8: sparkplug.client_id: must differ from broker.client_id"},
        {config("publish = \"both\"", "[sparkplug]\ngroup = \"g\"\nhost = \"h\"\n"),
         "gw.toml:8: sparkplug.host: unknown key"},
    };
    // Text that is accepted is reported and the loop goes on, so one run shows all the wrong
    // cases; an exception of another type ends the test.
    for (const auto &c : cases) {
        try {
            gateway::parseConfig(c.text, "gw.toml");
            ADD_FAILURE() << "taken: " << c.text;
        } catch (const gateway::ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << "expected " << c.error << "\ngot " << e.what();
        }
    }
    gateway::GatewayConfig both =
        gateway::parseConfig(config("publish = \"both\"", "[sparkplug]\ngroup = \"g\"\n"), "gw.toml");
    EXPECT_EQ(both.publish, gateway::PublishMode::BOTH);
    // Not set in the text: the node name falls back to the gateway's id, and the client id is
    // derived from it too.
    EXPECT_EQ(both.sparkplug.node, "gw");
    EXPECT_EQ(both.sparkplug.clientId, "talven-gw-sparkplug");

    gateway::GatewayConfig demo = gateway::loadConfig(TALVEN_SOURCE_DIR "/gateway/examples/sparkplug.toml");
    EXPECT_EQ(demo.publish, gateway::PublishMode::SPARKPLUG);
    EXPECT_EQ(demo.sparkplug.group, "plant");
}

TEST_F(SparkplugTest, DataHeldWhileThePrimaryHostIsOfflineFollowsTheNextBirthsInOrder) {
    // The state is retained (-r), so a gateway that connects later still receives it; the first
    // call relies on that. Both states carry timestamp 1, so a state with an equal timestamp has
    // to be accepted. A failed ASSERT leaves just this lambda, not the test.
    auto publishState = [&](bool online) {
        json s = {{"online", online}, {"timestamp", 1}};
        int status;
        std::string out = run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                  " -q 1 -r -t spBv1.0/STATE/scada -m " + shellQuote(s.dump()) + " 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << "mosquitto_pub (Debian package mosquitto-clients): " << out;
    };
    publishState(true);
    auto gateway = startGateway("primary_host = \"scada\"\n");
    ASSERT_TRUE(waitFor("DBIRTH", 1)) << gateway->log();

    publishState(false);
    // Reads the log afresh every 20 ms, for about 5 s at most.
    auto logHas = [&](const std::string &text) {
        for (int i = 0; i < 250 && gateway->log().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        return gateway->log().find(text) != std::string::npos;
    };
    // The writes must wait for this line: a value read before the gateway knew of the offline host
    // would go out live, and the count of zero below would fail.
    ASSERT_TRUE(logHas("primary host scada offline")) << gateway->log();
    const auto offlineFrom = std::chrono::system_clock::now();
    // Starts at 1 and rises, so each write is a change, and the pause leaves several reads for
    // each value.
    for (uint16_t v = 1; v <= 5; ++v) {
        memory->setWord(1, "D", 100, v);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(on("DDATA").size(), 0u) << "data was sent while the primary host was offline";
    publishState(true);
    // The host's return brings new births on the existing connection, and the held data may follow
    // only after them.
    ASSERT_TRUE(waitFor("DBIRTH", 2)) << gateway->log();
    ASSERT_TRUE(subscriber->waitFor([&](const std::vector<Message> &) { return on("DDATA").size() >= 5; }, 5s))
        << gateway->log();

    std::vector<Decoded> all = decoded();
    std::size_t secondBirth = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].topic.find("/NBIRTH/") != std::string::npos) secondBirth = i;
    std::vector<json> values;
    uint64_t lastTs = 0;
    // Milliseconds since the epoch, the unit of the payload timestamps it is compared with.
    const uint64_t offlineMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(offlineFrom.time_since_epoch()).count());
    const uint64_t birthMs = all[secondBirth].payload["timestamp"].get<uint64_t>();
    for (std::size_t i = secondBirth; i < all.size(); ++i) {
        if (all[i].topic.find("/DDATA/") == std::string::npos) continue;
        for (const json &metric : all[i].payload["metrics"]) {
            EXPECT_EQ(metric.value("isHistorical", false), true) << metric;
            uint64_t ts = metric["timestamp"].get<uint64_t>();
            // The two bounds show that a held value keeps the time of its read: not before the
            // host went offline, with 50 ms of slack, and earlier than the birth it follows. A
            // value stamped when sent would break the upper bound.
            EXPECT_GE(ts, offlineMs - 50) << "not the time of its read";
            EXPECT_LT(ts, birthMs) << "not the time of its read";
            // Equal times are allowed, as a millisecond is coarse enough for two reads to share
            // one.
            EXPECT_GE(ts, lastTs) << "out of order";
            lastTs = ts;
            values.push_back(metric["value"]);
        }
    }
    EXPECT_EQ(values, (std::vector<json>{1, 2, 3, 4, 5}));
    // Covers the first births and the second ones with the held data, which are numbered like live
    // data.
    EXPECT_EQ(seqGap(all), "");
}

}  // namespace
}  // namespace talven::test
