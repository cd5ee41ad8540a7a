// The host API as an embedding program uses it: elements by name, reads
// and writes of any length, results in words, the driver's response
// time-out and where failed requests are reported, against the simulator
// in this process over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostkit/address.h"
#include "hostkit/host.h"
#include "hostkit/result_text.h"
#include "sim/simulator.h"

namespace talven::testing {
namespace {

using hostkit::AccessChoice;
using hostkit::AddressOptions;
using hostkit::AreaTable;
using hostkit::ElementRange;
using hostkit::ErrorKind;
using hostkit::Host;
using hostkit::Port;
using hostkit::Result;
using hostkit::TransferProgress;

constexpr int CPU = 1;

// One simulator and one Host for the suite; each test opens its own port.
class HostApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        simulator_ = new sim::Simulator(sim::SimOptions{});
        endpoints_ = simulator_->start();
        host_ = Host::open().release();
        ASSERT_NE(host_, nullptr);
        areas_ = new AreaTable(AreaTable::fromDriver(*host_));
    }
    static void TearDownTestSuite() {
        delete areas_;
        delete host_;
        delete simulator_;
        areas_ = nullptr;
        host_ = nullptr;
        simulator_ = nullptr;
    }

    static std::string portName() { return "tcp:127.0.0.1:" + std::to_string(endpoints_.tcpPort); }

    // A port with the unit "-C1" in the framing asked for.
    std::unique_ptr<Port> openUnit(bool ascii, int16_t *unit) {
        auto port = host_->openPort(portName(), 1);
        EXPECT_TRUE(port);
        if (!port) return nullptr;
        EXPECT_TRUE(port->initChannel(std::chrono::seconds(5)).ok());
        EXPECT_TRUE(port->openUnit(ascii ? "-C1 -F1" : "-C1 -F0", unit).ok());
        return port;
    }

    static ElementRange range(const std::string &text, bool ascii = true) {
        ElementRange parsed;
        std::string why;
        AddressOptions options;
        options.asciiFraming = ascii;
        EXPECT_TRUE(hostkit::parseAddress(*areas_, text, &parsed, &why, options)) << text << ": " << why;
        return parsed;
    }

    static sim::ControllerMemory &memory() { return simulator_->memory(); }

    static sim::Simulator *simulator_;
    static sim::SimEndpoints endpoints_;
    static Host *host_;
    static AreaTable *areas_;
};

sim::Simulator *HostApi::simulator_ = nullptr;
sim::SimEndpoints HostApi::endpoints_;
Host *HostApi::host_ = nullptr;
AreaTable *HostApi::areas_ = nullptr;

// ------------------------------------------------------------ names

TEST_F(HostApi, NamesAreParsedAsUsersWriteThem) {
    struct Case {
        const char *text;
        int32_t device, start, count;
        bool bits, bitOfWord;
        uint32_t firstWire;
        const char *name;  // of the first element
    };
    const Case cases[] = {
        {"D100", 32, 100, 1, false, false, 100, "D100"},
        {"d100:4", 32, 100, 4, false, false, 100, "D100"},
        {"M5", 20, 5, 1, true, false, 6, "M5"},
        {"D100.3", 32, 1603, 1, true, true, 1604, "D100.3"},
        {"D100.3:20", 32, 1603, 20, true, true, 1604, "D100.3"},
        {"X513", 15, 513, 1, true, false, 102, "X513"},
        {"EX2", 4, 2, 1, false, false, 2, "EX2"},
        {"TU3", 21, 3, 1, true, false, 4, "TU3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ElementRange parsed = range(c.text);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.start, c.start);
        EXPECT_EQ(parsed.count, c.count);
        EXPECT_EQ(parsed.bitAccess, c.bits);
        EXPECT_EQ(parsed.bitOfWord, c.bitOfWord);
        EXPECT_EQ(parsed.wire(0), c.firstWire);
        EXPECT_EQ(hostkit::elementName(*host_, parsed, 0), c.name);
    }
    // Word access on request, and the count given apart.
    AddressOptions words;
    words.access = AccessChoice::WORDS;
    words.count = 3;
    ElementRange parsed;
    ASSERT_TRUE(hostkit::parseAddress(*areas_, "M16", &parsed, nullptr, words));
    EXPECT_EQ(parsed.device, areas_->find("M")->wordRow);
    EXPECT_FALSE(parsed.bitAccess);
    EXPECT_EQ(parsed.count, 3);
    EXPECT_EQ(parsed.wire(2), 18u);
}

TEST_F(HostApi, BadNamesAreRefusedWithTheReason) {
    const std::pair<const char *, const char *> cases[] = {
        {"Q100", "unknown area \"Q\""},
        {"D", "decimal address"},
        {"D100:0", "count must be 1 to 65536"},
        {"D100:x", "NAME:COUNT"},
        {"X5.3", "counted in bits"},
        {"D100.16", ".0 to .15"},
        {"D99999:2", "five address digits"},
    };
    for (const auto &[text, reason] : cases) {
        std::string why;
        ElementRange parsed;
        EXPECT_FALSE(hostkit::parseAddress(*areas_, text, &parsed, &why)) << text;
        EXPECT_NE(why.find(reason), std::string::npos) << text << ": " << why;
    }
    AddressOptions twice;
    twice.count = 2;
    EXPECT_FALSE(hostkit::parseAddress(*areas_, "D1:2", nullptr, nullptr, twice));
}

// Consecutive wire addresses of a regrouped area, each named by the host
// address that reaches it alone: the run's own while it still does.
TEST_F(HostApi, RegroupedElementsAreNamedByTheAddressThatReachesThemAlone) {
    ElementRange run = range("Y250:12");
    std::vector<std::string> names;
    for (int32_t i = 0; i < run.count; ++i) {
        names.push_back(hostkit::elementName(*host_, run, i));
        ElementRange alone = range(names.back());
        EXPECT_EQ(alone.wire(0), run.wire(i)) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Y250", "Y251", "Y252", "Y253", "Y254", "Y1079", "Y1080", "Y1081",
                                               "Y1082", "Y1083", "Y1084", "Y1085"}));
}

// ------------------------------------------------------------ reads and writes of any length

TEST_F(HostApi, LongTransfersAreSplitAndJoinUpInBothFramings) {
    for (bool ascii : {true, false}) {
        SCOPED_TRACE(ascii ? "ASCII" : "binary");
        int16_t unit = -1;
        auto port = openUnit(ascii, &unit);
        ASSERT_TRUE(port);
        const int32_t base = ascii ? 3000 : 4000;

        std::vector<uint16_t> words(300);
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 7 + base);
        TransferProgress progress;
        ASSERT_TRUE(
            port->writeElements(unit, range("D" + std::to_string(base) + ":300", ascii), words, &progress).ok());
        EXPECT_EQ(progress.requests, ascii ? 5 : 3);  // 63 or 127 words a request
        for (int32_t i = 0; i < 300; i += 37) ASSERT_EQ(memory().word(CPU, "D", base + i), words[i]) << i;

        std::vector<uint16_t> back;
        ASSERT_TRUE(port->readElements(unit, range("D" + std::to_string(base) + ":300", ascii), &back, &progress).ok());
        EXPECT_EQ(back, words);
        EXPECT_EQ(progress.requests, ascii ? 6 : 3);  // 53 or 127 words a request
        EXPECT_EQ(progress.completed, 300);

        std::vector<uint16_t> bits(600);
        for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = i % 3 == 0;
        ASSERT_TRUE(port->writeElements(unit, range("M" + std::to_string(base) + ":600", ascii), bits).ok());
        ASSERT_TRUE(port->readElements(unit, range("M" + std::to_string(base) + ":600", ascii), &back).ok());
        EXPECT_EQ(back, bits);

        // Bits of words: the binary framing reads the words that hold them.
        memory().setWord(CPU, "D", base + 400, 0x8001);
        memory().setWord(CPU, "D", base + 401, 0x0003);
        ASSERT_TRUE(port->readElements(unit, range("D" + std::to_string(base + 400) + ".15:3", ascii), &back).ok());
        EXPECT_EQ(back, (std::vector<uint16_t>{1, 1, 1}));
    }
}

// Binary bit reads are word reads of whole 16-bit windows; from the
// boundary at or below the first bit they end inside the area, up to its
// last bit (wire 65535, host M65534).
TEST_F(HostApi, BinaryBitReadsReachTheLastBitsOfAnArea) {
    for (int32_t wire = 65530; wire <= 65535; ++wire) memory().setBit(CPU, "M", wire, wire % 2 == 0);
    memory().setBit(CPU, "M", 0, true);
    for (bool ascii : {true, false}) {
        SCOPED_TRACE(ascii ? "ASCII" : "binary");
        int16_t unit = -1;
        auto port = openUnit(ascii, &unit);
        ASSERT_TRUE(port);
        std::vector<uint16_t> bits;
        Result result = port->readElements(unit, range("M65534", ascii), &bits);
        ASSERT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(bits, (std::vector<uint16_t>{0}));  // wire 65535
        result = port->readElements(unit, range("M65529:6", ascii), &bits);
        ASSERT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(bits, (std::vector<uint16_t>{1, 0, 1, 0, 1, 0}));
        // And the first bits, wire 0 included (host -1 in the window).
        if (!ascii) {
            ElementRange first = range("M0:3", ascii);
            first.start = -1;
            ASSERT_TRUE(port->readElements(unit, first, &bits).ok());
            EXPECT_EQ(bits[0], 1);
        }
    }
}

TEST_F(HostApi, AFailedPieceEndsTheTransferWithItsResultInWords) {
    int16_t unit = -1;
    auto port = openUnit(true, &unit);
    ASSERT_TRUE(port);
    std::vector<uint16_t> values{7};
    TransferProgress progress;
    // 53 words a request: the third reaches past the area's last word.
    Result result = port->readElements(unit, range("D65400:200"), &values, &progress);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(progress.requests, 3);
    EXPECT_EQ(progress.completed, 106);
    EXPECT_EQ(progress.failedFirst, 106);
    EXPECT_EQ(progress.failedCount, 53);
    EXPECT_EQ(values, (std::vector<uint16_t>{7}));  // left alone
    EXPECT_EQ(result.kind(), ErrorKind::CONTROLLER);
    EXPECT_EQ(result.describe(),
              "the controller answered error 03, detail 01 (host status 0x2008, internal error 0x100301)");

    result = port->readElements(unit, range("D70000", false), &values);
    EXPECT_EQ(result.describe(),
              "the controller answered error 02, detail 00 (host status 0x2009, internal error 0x100200)");
    Result refused = port->writeElements(unit, range("D1:2"), std::vector<uint16_t>{1});
    EXPECT_EQ(refused.kit, Result::Kit::REFUSED);
}

// ------------------------------------------------------------ the response time-out

TEST_F(HostApi, TheResponseTimeOutIsTheHostsToSetWhileNoPortIsOpen) {
    {
        int16_t unit = -1;
        auto port = openUnit(true, &unit);
        ASSERT_TRUE(port);
        EXPECT_FALSE(host_->setResponseTimeout(200));  // a port is open
    }
    EXPECT_FALSE(host_->setResponseTimeout(0));
    EXPECT_FALSE(host_->setResponseTimeout(40000));
    ASSERT_TRUE(host_->setResponseTimeout(200));
    EXPECT_EQ(host_->driverInfo().responseTimeout, 200);

    // An answer later than 200 ms: the driver times the request out.
    sim::SimOptions slow;
    slow.faults.delayMs = 1500;
    slow.faults.delayFrames = {0, 2};  // the first read after the probe
    sim::Simulator late(slow);
    sim::SimEndpoints at = late.start();
    auto port = host_->openPort("tcp:127.0.0.1:" + std::to_string(at.tcpPort), 1);
    ASSERT_TRUE(port && port->initChannel(std::chrono::seconds(5)).ok());
    int16_t unit = -1;
    ASSERT_TRUE(port->openUnit("-C1", &unit).ok());
    auto began = std::chrono::steady_clock::now();
    std::vector<uint16_t> values;
    Result result = port->readElements(unit, range("D1"), &values);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.kind(), ErrorKind::TIMEOUT) << result.describe();
    EXPECT_EQ(result.describe(),
              "no answer within the driver's response time-out (host status 0x2008, internal error 0x14)");
    EXPECT_LT(took, std::chrono::milliseconds(1200));
    port.reset();
    ASSERT_TRUE(host_->setResponseTimeout(5000));
}

// ------------------------------------------------------------ failed requests the driver has no row for

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void sink(void *context, const char *line) {
        auto *log = static_cast<Log *>(context);
        std::lock_guard<std::mutex> hold(log->mutex);
        log->lines.push_back(line);
    }
};

// Binary answers of an error code outside the error map: the driver
// reports them, and the host kit passes them to the host's log, or drops
// them when the host has none.
void readUnmapped(Host &host, const std::string &portName) {
    auto port = host.openPort(portName, 1);
    ASSERT_TRUE(port && port->initChannel(std::chrono::seconds(5)).ok());
    int16_t unit = -1;
    ASSERT_TRUE(port->openUnit("-C1 -F0", &unit).ok());
    uint16_t word;
    Result result = port->read(hostkit::Target{unit, 32, 100, 1}, &word, sizeof word);
    ASSERT_EQ(result.error, 0x105201) << result.describe();
}

TEST(HostKitLog, FailedRequestsGoToTheHostsLogOrNowhere) {
    sim::SimOptions options;
    options.faults.errorAnswer = {0, 2};  // the read after the probe
    options.faults.errorCode = 0x52;
    options.faults.errorDetail = 0x01;
    for (bool withLog : {false, true}) {
        SCOPED_TRACE(withLog ? "with a log" : "without a log");
        sim::Simulator simulator(options);
        std::string portName = "tcp:127.0.0.1:" + std::to_string(simulator.start().tcpPort);
        Log log;
        hostkit::HostOptions hostOptions;
        if (withLog) {
            hostOptions.log = &Log::sink;
            hostOptions.logContext = &log;
        }
        ::testing::internal::CaptureStderr();
        {
            auto host = Host::open(hostOptions);
            ASSERT_TRUE(host);
            readUnmapped(*host, portName);
        }
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("request failed"), std::string::npos) << said;
        std::lock_guard<std::mutex> hold(log.mutex);
        if (!withLog) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("TALVEN: request failed: command ", 0), 0u) << log.lines[0];
        EXPECT_NE(log.lines[0].find("internal error 0x105201"), std::string::npos) << log.lines[0];
    }
}

}  // namespace
}  // namespace talven::testing
