/*
 * Runs hostkit ports against an in-process simulator, over TCP and a pseudo-terminal, while a
 * pcapng capture is recording, then reads the files back and checks them. The capture is switched
 * on and off by free functions that take no host or port, so one capture covers whatever lines are
 * open. A test that inspects a file starts the capture before it opens a line, so that the probe
 * sent while opening is recorded too, and stops it before reading the file. The checks cover exact
 * bytes and order, file rotation and restarts under load, and start calls that fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/host.h"
#include "runtime/capture/talven_capture.h"
#include "sim/simulator.h"
#include "tests/capture/pcapng_reader.h"

namespace talven::testing {
namespace {

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/talven-capture-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        sim::SimOptions options;
        options.listen = true;
        options.listenHost = "127.0.0.1";
        options.pty = true;
        simulator_ = std::make_unique<sim::Simulator>(options);
        endpoints_ = simulator_->start();
        std::string why;
        host_ = hostkit::Host::open({}, &why);
        ASSERT_TRUE(host_) << why;
    }

    // Capture stops before the host and simulator go away and before its directory is deleted.
    // Tests may have stopped it already or never started it, so the stop call has to cope with no
    // capture running.
    void TearDown() override {
        talvenRuntimeStopCapture();
        host_.reset();
        simulator_->stop();
        std::system(("rm -rf " + directory_).c_str());
    }

    std::string tcpName() const { return "tcp:127.0.0.1:" + std::to_string(endpoints_.tcpPort); }
    std::string ptyName() const { return "serial:" + endpoints_.ptyPath; }

    // An open port with its unit bound, or null (the test has failed).
    std::unique_ptr<hostkit::Port> openLine(const std::string &name, int16_t *unit) {
        hostkit::Result result;
        auto port = host_->openPort(name, 1, &result);
        EXPECT_TRUE(port) << name << ": " << result.describe();
        if (!port) return nullptr;
        // Only TCP ports get initChannel; a serial port goes straight to openUnit. Searching
        // backwards from position 0 makes rfind a plain test for the prefix.
        if (name.rfind("tcp:", 0) == 0) result = port->initChannel();
        if (result.ok()) result = port->openUnit("-C1", unit);
        EXPECT_TRUE(result.ok()) << name << ": " << result.describe();
        return result.ok() ? std::move(port) : nullptr;
    }

    // Two words of 16 bits are 4 bytes, the size of the buffers the tests pass with this target.
    static hostkit::Target twoWords(int16_t unit) {
        hostkit::Target target;
        target.unit = unit;
        target.device = 32;  // D
        target.address = 100;
        target.count = 2;
        target.access = hostkit::Access::WORDS;
        target.elementBits = 16;
        return target;
    }

    std::string directory_;
    std::unique_ptr<sim::Simulator> simulator_;
    sim::SimEndpoints endpoints_;
    std::unique_ptr<hostkit::Host> host_;
};

TEST_F(CaptureTest, EveryFrameWrittenAndEveryByteReadIsRecorded) {
    struct Case {
        const char *what;
        bool serial;
    };
    for (const Case &line : {Case{"TCP", false}, Case{"pty", true}}) {
        SCOPED_TRACE(line.what);
        simulator_->memory().setWord(1, "D", 100, 0);  // the other case wrote them
        simulator_->memory().setWord(1, "D", 101, 0);
        const std::string path = directory_ + "/" + line.what + ".pcapng";
        ASSERT_EQ(talvenRuntimeStartCapture(path.c_str(), 0, -1), 0);
        const std::string name = line.serial ? ptyName() : tcpName();
        int16_t unit = 0;
        auto port = openLine(name, &unit);
        ASSERT_TRUE(port);
        constexpr int READS = 40;
        uint8_t data[4];
        for (int i = 0; i < READS; ++i) ASSERT_TRUE(port->read(twoWords(unit), data, sizeof data).ok());
        const uint16_t words[2] = {0x1234, 0xABCD};
        ASSERT_TRUE(port->write(twoWords(unit), words, sizeof words).ok());
        port->close();
        talvenRuntimeStopCapture();

        CaptureFile file;
        std::string why;
        ASSERT_TRUE(readCapture(path, &file, &why)) << why;
        std::vector<std::string> written;
        // Answer bytes are joined because a record holds what one read returned, which need not be
        // a whole answer. Written frames are kept one per record.
        std::string read;
        for (const CapturedRecord &record : file.records) {
            EXPECT_EQ(record.line, name);
            EXPECT_EQ(record.interfaceName, name);
            EXPECT_EQ(record.transport, line.serial ? 1 : 0);
            // These are the pcapng direction bits: 2 is outbound, 1 is inbound.
            EXPECT_EQ(record.flags, record.direction == 0 ? 2u : 1u);
            if (record.direction == 0) {
                written.push_back(record.bytes);
            } else {
                read += record.bytes;
                // No answer ahead of its frame in the file.
                std::size_t answersSoFar = 0;
                // The count starts again from the beginning of the joined text for each record, so
                // a line end split between two records is still found.
                for (std::size_t at = read.find("\r\n"); at != std::string::npos; at = read.find("\r\n", at + 2))
                    ++answersSoFar;
                EXPECT_LE(answersSoFar, written.size());
            }
        }
        // The probe, the reads, the write; then their answers, byte for byte.
        ASSERT_EQ(written.size(), 1u + READS + 1);
        EXPECT_EQ(written.front(), "01WRDD00001,01\r\n");
        for (int i = 1; i <= READS; ++i) EXPECT_EQ(written[i], "01WRDD00100,02\r\n");
        EXPECT_EQ(written.back(), "01WWRD00100,02,1234ABCD\r\n");
        // Each word is four hex digits after 11OK: the probe reads one word, each later read two,
        // and the write's answer carries none. The zeros rely on D100 and D101 having been cleared
        // above.
        std::string answers = "11OK0000\r\n";
        for (int i = 0; i < READS; ++i) answers += "11OK00000000\r\n";
        answers += "11OK\r\n";
        EXPECT_EQ(read, answers);
    }
}

TEST_F(CaptureTest, LinesOnSeveralThreadsKeepTheFilesWhole) {
    constexpr int LINES = 3, READS = 150;
    constexpr uint64_t LIMIT = 4096;
    constexpr int KEPT = 2;
    const std::string path = directory_ + "/lines.pcapng";
    ASSERT_EQ(talvenRuntimeStartCapture(path.c_str(), LIMIT, KEPT), 0);

    // Sized in advance, so the elements stay in place while the threads use them; each thread
    // touches only its own port and unit.
    std::vector<std::unique_ptr<hostkit::Port>> ports(LINES);
    std::vector<int16_t> units(LINES);
    for (int i = 0; i < LINES; ++i) {
        ports[i] = openLine(tcpName(), &units[i]);
        ASSERT_TRUE(ports[i]);
    }
    std::atomic<int> failures{0};
    std::atomic<bool> restarted{false};
    std::vector<std::thread> threads;
    // Each line reads on until the restarts are over and then READS more,
    // so that the newest file holds records however fast the lines are.
    for (int i = 0; i < LINES; ++i)
        threads.emplace_back([&, i] {
            uint8_t data[4];
            for (int n = 0; n < READS || !restarted.load(); ++n) {
                // Holds the count at 0 until the restarts are over, so each line makes at least
                // 149 reads after that. A read is 16 bytes out and 14 back: 3 times 149 times 30
                // is 13410 bytes even without record headers, more than three files of 4096 can
                // hold.
                if (!restarted.load()) n = 0;
                if (!ports[i]->read(twoWords(units[i]), data, sizeof data).ok()) ++failures;
            }
        });
    // Restarted while the lines run: each start begins the file anew.
    for (int restart = 0; restart < 3; ++restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(talvenRuntimeStartCapture(path.c_str(), LIMIT, KEPT), 0);
    }
    // Set only after the last start has returned, so the reads counted from here on go into the
    // final capture.
    restarted.store(true);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    talvenRuntimeStopCapture();

    // The newest file keeps the plain name and older ones get .1 and .2 before the extension. With
    // KEPT at 2 that makes three files, and lines.3.pcapng must not exist.
    for (int n = 0; n <= KEPT; ++n) {
        const std::string name = n == 0 ? path : directory_ + "/lines." + std::to_string(n) + ".pcapng";
        SCOPED_TRACE(name);
        CaptureFile file;
        std::string why;
        ASSERT_TRUE(readCapture(name, &file, &why)) << why;
        EXPECT_LE(file.size, LIMIT);
        EXPECT_FALSE(file.records.empty());
    }
    EXPECT_NE(::access((directory_ + "/lines." + std::to_string(KEPT + 1) + ".pcapng").c_str(), F_OK), 0);
}

TEST_F(CaptureTest, AFileThatCannotBeWrittenIsRefused) {
    EXPECT_NE(talvenRuntimeStartCapture((directory_ + "/no/such/folder/x.pcapng").c_str(), 0, -1), 0);
    EXPECT_NE(talvenRuntimeStartCapture("", 0, -1), 0);
    // The lines run as before.
    int16_t unit = 0;
    // The capture calls above have failed, yet opening a port and reading must work just as
    // without them.
    auto port = openLine(tcpName(), &unit);
    ASSERT_TRUE(port);
    uint8_t data[4];
    EXPECT_TRUE(port->read(twoWords(unit), data, sizeof data).ok());
}

}  // namespace
}  // namespace talven::testing
