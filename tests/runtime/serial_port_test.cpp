// Serial ports against the master side of a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace talven::testing {
namespace {

class SerialPort : public ::testing::Test {
protected:
    static void SetUpTestSuite() { talvenRuntimeSetReconnectDelays(10, 50); }
    static void TearDownTestSuite() { talvenRuntimeSetReconnectDelays(0, 0); }
    EventLog &events() { return EventLog::instance(); }
};

// Reads the port into `got` until it holds at least `size` bytes; false
// when they do not come.
bool readUntil(OpenPort &port, std::string &got, std::size_t size) {
    return eventually([&] {
        got += port.readAll();
        return got.size() >= size;
    });
}

// A pseudo-terminal's slave under a name of the test's own. A port whose
// device hangs up is reopened by its name in the background, and the
// kernel gives the freed terminal's number to the next pseudo-terminal
// opened, by this test or one running beside it: the name goes before the
// hang-up, so that no reopen takes another test's terminal.
class PrivateName {
public:
    explicit PrivateName(const std::string &target) {
        char directory[] = "/tmp/talven-serial-XXXXXX";
        if (!::mkdtemp(directory)) throw std::runtime_error("mkdtemp failed");
        directory_ = directory;
        path_ = directory_ + "/tty";
        pointAt(target);
    }
    ~PrivateName() {
        remove();
        ::rmdir(directory_.c_str());
    }
    PrivateName(const PrivateName &) = delete;
    PrivateName &operator=(const PrivateName &) = delete;
    const std::string &path() const { return path_; }
    void pointAt(const std::string &target) {
        remove();
        if (::symlink(target.c_str(), path_.c_str()) != 0) throw std::runtime_error("symlink failed");
    }
    void remove() { ::unlink(path_.c_str()); }

private:
    std::string directory_;
    std::string path_;
};

speed_t speedOf(uint32_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    }
    return B0;
}

TEST_F(SerialPort, AppliesTheLineSettingsOfItsName) {
    struct Case {
        const char *settings;  // what follows the device in the name
        uint32_t baud;
        tcflag_t size;
        bool parity;
        bool odd;
        bool twoStopBits;
    };
    const Case cases[] = {
        {"", 9600, CS8, false, false, false},  // the defaults
        {":19200", 19200, CS8, false, false, false},   {":115200,8N1", 115200, CS8, false, false, false},
        {":19200,8E2", 19200, CS8, true, false, true}, {":1200,8o1", 1200, CS8, true, true, false},
        {":9600,8N2", 9600, CS8, false, false, true},  {":19200,7E2", 19200, CS7, true, false, true},
        {":9600,5N1", 9600, CS5, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        Pty pty;
        std::vector<std::string> warnings;
        talvenRuntimeSetLogSink(
            [](void *context, const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); },
            &warnings);
        std::string name = "serial:" + pty.slavePath() + c.settings;
        OpenPort port(name);
        talvenRuntimeSetLogSink(nullptr, nullptr);
        // Recent kernels refuse 5 to 7 data bits on a pseudo-terminal.
        if (c.size != CS8 && port.result() == RT_ERROR_LINE_SETTINGS) continue;
        ASSERT_EQ(port.result(), 0);
        termios line{};
        // A pseudo-terminal has one set of line settings, seen from both ends.
        ASSERT_EQ(tcgetattr(pty.master(), &line), 0);
        EXPECT_EQ(cfgetospeed(&line), speedOf(c.baud));
        EXPECT_EQ(cfgetispeed(&line), speedOf(c.baud));
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
        // Raw: no line editing, echo, or translation of the controller's bytes.
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(line.c_oflag & OPOST, 0u);
        // What a pseudo-terminal does not keep (parity, on recent kernels)
        // is reported, never claimed.
        bool kept = (line.c_cflag & CSIZE) == c.size && ((line.c_cflag & PARENB) != 0) == c.parity &&
                    (!c.parity || ((line.c_cflag & PARODD) != 0) == c.odd);
        if (kept) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(name), std::string::npos) << warnings[0];
        }
    }
}

TEST_F(SerialPort, IsASerialBoardUsableFromOpen) {
    Pty pty;
    OpenPort port("serial:" + pty.slavePath() + ":9600,8E1");
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    EXPECT_EQ(runtimeBoardType(port.handle()), "SERIAL");
    EXPECT_EQ(ops().portCheck(port.handle()), 0);
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);

    std::string frame = "01WRDD00100,02\r\n";
    EXPECT_EQ(port.write(frame), static_cast<int16_t>(frame.size()));
    EXPECT_EQ(pty.read(frame.size()), frame);

    pty.write("11OK1234");
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.data >= 1; }));
    std::string answer = port.readAll();
    int before = events().counts(port.number()).data;
    pty.write("ABCD\r\n");
    ASSERT_TRUE(readUntil(port, answer, 14));
    EXPECT_EQ(answer, "11OK1234ABCD\r\n");
    EXPECT_GT(events().counts(port.number()).data, before);
    // No connection events on a serial line.
    EXPECT_EQ(events().counts(port.number()).connected, 0);
}

TEST_F(SerialPort, ReadNeverBlocksAndPartialReads) {
    Pty pty;
    OpenPort port("serial:" + pty.slavePath());
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    uint8_t bytes[4];
    int16_t count = sizeof bytes;
    EXPECT_EQ(ops().portRead(port.handle(), bytes, &count), 0);
    EXPECT_EQ(count, 0);
    pty.write("abcdefg");
    std::string got;
    ASSERT_TRUE(eventually([&] {
        count = 2;
        EXPECT_EQ(ops().portRead(port.handle(), bytes, &count), 0);
        EXPECT_LE(count, 2);
        got.append(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(count));
        return got.size() >= 7;
    }));
    EXPECT_EQ(got, "abcdefg");
}

TEST_F(SerialPort, AnswersLyingAcrossTheBuffersEndArriveWhole) {
    // As over TCP: the line's buffer comes round twice, each answer whole.
    Pty pty;
    OpenPort port("serial:" + pty.slavePath());
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    for (int i = 0; i < 2 * 4096 / 14 + 3; ++i) {
        const std::string answer = "11OK" + std::to_string(100000 + i) + "AB\r\n";
        pty.write(answer);
        std::string delivered;
        ASSERT_TRUE(eventually([&] {
            delivered += port.readAll();
            return delivered.size() >= answer.size();
        })) << "answer "
            << i;
        ASSERT_EQ(delivered, answer) << "answer " << i;
    }
}

TEST_F(SerialPort, WriteDiscardsInputNotYetRead) {
    Pty pty;
    OpenPort port("serial:" + pty.slavePath());
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    pty.write("stale");
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.data >= 1; }));
    EXPECT_EQ(port.write("x"), 1);
    EXPECT_EQ(port.readAll(), "");
    EXPECT_EQ(pty.read(1), "x");
    pty.write("fresh");
    std::string got;
    ASSERT_TRUE(readUntil(port, got, 5));
    EXPECT_EQ(got, "fresh");
}

TEST_F(SerialPort, WriteEmptiesTheInputQueueBehindAFullBuffer) {
    Pty pty;
    OpenPort port("serial:" + pty.slavePath());
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    // The test's own look at the line's input queue.
    int line = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    auto waiting = [line] {
        int bytes = -1;
        return ::ioctl(line, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // More than the port's 4 KiB buffer: the port stops reading when it is
    // full, and the rest stays in the device's queue.
    const int beyond = 1000;
    pty.write(std::string(4096 + beyond, 's'));
    // Held back for good, not for a moment: the terminal moves bytes into
    // its input queue on a worker of its own, and a port whose buffer is not
    // full yet would read on (also while the write below drops its buffer).
    ASSERT_TRUE(eventually([&] {
        if (waiting() != beyond) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return waiting() == beyond;
    })) << waiting();
    EXPECT_EQ(port.write("x"), 1);
    EXPECT_EQ(pty.read(1), "x");
    EXPECT_EQ(waiting(), 0);
    pty.write("fresh");
    std::string got;
    ASSERT_TRUE(readUntil(port, got, 5));
    EXPECT_EQ(got, "fresh");
    ::close(line);
}

TEST_F(SerialPort, HangUpRightBehindTheLastBytesIsSeen) {
    struct Case {
        const char *what;
        bool readFirst;  // the port has read the bytes before the hang-up
    };
    const Case cases[] = {{"bytes read, then the hang-up", true}, {"bytes and the hang-up at once", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to back, the two meet the event thread in every order.
        for (int round = 0; round < 8; ++round) {
            Pty pty;
            PrivateName name(pty.slavePath());
            OpenPort port("serial:" + name.path());
            ASSERT_EQ(port.result(), 0);
            port.registerEvents();
            const std::string last = "11OK1234\r\n";
            std::string got;
            pty.write(last);
            if (c.readFirst) {
                ASSERT_TRUE(readUntil(port, got, last.size()));
            }
            name.remove();
            pty.closeMaster();
            int16_t result = 0;
            ASSERT_TRUE(eventually([&] {
                uint8_t bytes[64];
                int16_t count = sizeof bytes;
                result = ops().portRead(port.handle(), bytes, &count);
                got.append(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(count));
                return result != 0;
            }));
            EXPECT_EQ(result, RT_ERROR_DEVICE_LOST);
            EXPECT_EQ(ops().portCheck(port.handle()), RT_ERROR_DEVICE_LOST);
            // A terminal that hangs up discards what it has not delivered:
            // the port has what it read before, nothing else.
            if (c.readFirst)
                EXPECT_EQ(got, last);
            else
                EXPECT_TRUE(got.empty() || got == last) << got;
        }
    }
}

TEST_F(SerialPort, LostDeviceFailsReadsAndIsReopened) {
    // The runtime opens a link, so that the test can put another
    // pseudo-terminal behind the same name after the first one is gone.
    auto first = std::make_unique<Pty>();
    PrivateName name(first->slavePath());

    OpenPort port("serial:" + name.path() + ":19200");
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    int before = events().counts(port.number()).data;
    name.remove();
    first->closeMaster();  // the far end hangs up
    ASSERT_TRUE(events().waitFor(port.number(), [&](auto &c) { return c.data > before; }));
    uint8_t byte;
    int16_t count = 1;
    EXPECT_EQ(ops().portRead(port.handle(), &byte, &count), RT_ERROR_DEVICE_LOST);
    EXPECT_EQ(ops().portCheck(port.handle()), RT_ERROR_DEVICE_LOST);
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), RT_ERROR_DEVICE_LOST);

    Pty second;
    name.pointAt(second.slavePath());
    ASSERT_TRUE(eventually([&] { return ops().portCheck(port.handle()) == 0; }));
    EXPECT_EQ(port.write("again"), 5);
    EXPECT_EQ(second.read(5), "again");
    termios line{};
    ASSERT_EQ(tcgetattr(second.master(), &line), 0);
    EXPECT_EQ(cfgetospeed(&line), B19200);  // settings applied on reopen too

    port.close();
}

}  // namespace
}  // namespace talven::testing
