// What the runtime tests share: the runtime's operations as the driver
// resolves them, recorders for port events, and real peers on this machine
// (a TCP peer on 127.0.0.1 and pseudo-terminal pairs).
#ifndef TALVEN_TESTS_RUNTIME_RUNTIME_FIXTURE_H
#define TALVEN_TESTS_RUNTIME_RUNTIME_FIXTURE_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_runtime.h"
#include "host/runtime_ops.h"
#include "runtime/talven_runtime.h"

namespace talven::testing {

constexpr std::chrono::milliseconds GENEROUS{10000};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = GENEROUS);

// The operations, looked up by ordinal by the driver's own resolver.
using RuntimeOps = talven::HostRuntimeOps;
const RuntimeOps &ops();

// Port events by port number, as the driver's event procedures receive
// them. Each test takes numbers of its own with claim().
class EventLog {
public:
    static constexpr int NUMBERS = 256;
    struct Counts {
        int data = 0;
        int connected = 0;
    };

    static EventLog &instance();
    static void onData(int32_t portNumber);
    static void onConnected(int32_t portNumber);

    int16_t claim();  // a number no earlier test used
    Counts counts(int16_t number);
    bool waitFor(int16_t number, const std::function<bool(const Counts &)> &condition,
                 std::chrono::milliseconds limit = GENEROUS);
    std::vector<std::thread::id> connectedThreads(int16_t number);
    // Called inside each event, on the event thread, before it is counted.
    void setHook(int16_t number, std::function<void(int kind)> hook);

private:
    void record(int32_t number, int kind);
    std::mutex mutex_;
    std::condition_variable changed_;
    Counts counts_[NUMBERS];
    std::vector<std::thread::id> connectedThreads_[NUMBERS];
    std::function<void(int)> hooks_[NUMBERS];
    int16_t nextNumber_ = 0;
};

// An open runtime port, closed (data event removed) at the end.
class OpenPort {
public:
    explicit OpenPort(const std::string &name);
    ~OpenPort();
    OpenPort(const OpenPort &) = delete;
    OpenPort &operator=(const OpenPort &) = delete;

    int16_t result() const { return result_; }
    int16_t handle() const { return block_.portHandle; }
    HostPortBlock &block() { return block_; }
    int16_t number() const { return number_; }
    // Registers the event log's procedures under this port's number.
    void registerEvents(bool connection = true);
    // PortRead until nothing is left (or `limit` bytes).
    std::string readAll(std::size_t limit = 100000);
    int16_t write(const std::string &bytes);
    void close();

private:
    HostPortBlock block_{};
    int16_t result_;
    int16_t number_;
    bool open_ = false;
};

// A TCP peer on 127.0.0.1 (port 0: the system picks one). One connection
// is served at a time; a new one replaces the last.
class TcpPeer {
public:
    TcpPeer();
    ~TcpPeer();
    uint16_t port() const { return port_; }
    int connections();  // accepted so far
    bool waitForConnections(int count, std::chrono::milliseconds limit = GENEROUS);
    // Bytes received on the current connection so far (waits for `atLeast`).
    std::string received(std::size_t atLeast = 0, std::chrono::milliseconds limit = GENEROUS);
    void clearReceived();
    void send(const std::string &bytes);
    // The peer goes away: closes the current connection.
    void dropConnection();
    // Whether the runtime has closed its end of the current connection.
    bool waitForClosedByRuntime(std::chrono::milliseconds limit = GENEROUS);
    // Sends back whatever it receives, as it receives it.
    void echo(bool on);

private:
    void accept();
    void onPeerThread(const std::function<void()> &work);
    void readMore(std::shared_ptr<asio::ip::tcp::socket> socket);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_{context_.get_executor()};
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<asio::ip::tcp::socket> socket_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connections_ = 0;
    bool closedByRuntime_ = false;
    bool echo_ = false;
    std::string received_;
    uint8_t readBuffer_[4096];
    std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses connections now, and can start
// listening later.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A pseudo-terminal pair; the runtime opens the slave as a serial device.
class Pty {
public:
    Pty();
    ~Pty();
    int master() const { return master_; }
    const std::string &slavePath() const { return slavePath_; }
    void write(const std::string &bytes);
    // What the runtime wrote, waiting for `atLeast` bytes.
    std::string read(std::size_t atLeast, std::chrono::milliseconds limit = GENEROUS);
    void closeMaster();

private:
    int master_ = -1;
    std::string slavePath_;
};

std::string runtimeBoardType(int16_t handle);

// Captures the runtime's log lines while it lives.
class LogCapture {
public:
    LogCapture() { talvenRuntimeSetLogSink(&LogCapture::sink, this); }
    ~LogCapture() { talvenRuntimeSetLogSink(nullptr, nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    // Lines that hold `text`.
    std::vector<std::string> linesWith(const std::string &text) {
        std::vector<std::string> found;
        for (const std::string &line : lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    static void sink(void *context, const char *line) {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace talven::testing

#endif
