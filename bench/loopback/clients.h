// The clients the loopback benchmarks compare, each reading D100 and D101
// (or two holding registers) once per exchange:
//   RawClient     blocking send and receive of the driver's frame bytes: the
//                 least a client can do for a round trip (over TCP, or
//                 write and read on a pseudo-terminal);
//   ModbusClient  libmodbus reading two registers;
//   TalvenStack   the driver, loaded by the host kit, on the project's
//                 runtime: synchronous reads, and Chains of reads each
//                 submitted from the previous one's completion callback;
//                 against the simulator, and against the raw server too, so
//                 that it can be compared with the raw client on one peer;
//                 over TCP and over a pseudo-terminal as its serial line.
#ifndef TALVEN_BENCH_CLIENTS_H
#define TALVEN_BENCH_CLIENTS_H

#include <modbus.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "hostkit/host.h"
#include "loopback/wire.h"

namespace talven::bench {

// Whom a client talks to, and over what.
enum class Peer { RAW_SERVER, SIMULATOR, PTY_RAW_SERVER, PTY_SIMULATOR };
constexpr std::size_t PEERS = 4;

inline bool overPty(Peer peer) { return peer == Peer::PTY_RAW_SERVER || peer == Peer::PTY_SIMULATOR; }

struct Endpoints {
    std::vector<uint16_t> sim;  // connection i goes to sim[i % size]
    uint16_t raw = 0;
    uint16_t modbus = 0;
    // Pseudo-terminals, one client each: [0] the raw client's, [1] TALVEN's.
    std::vector<std::string> ptyRaw;
    std::vector<std::string> ptySim;
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connect(uint16_t port, const FramePair &frames);
    // A terminal instead of a socket: the slave side of a pseudo-terminal.
    bool openTerminal(const std::string &path, const FramePair &frames);
    bool connected() const { return socket_ >= 0; }
    // One round trip: the whole frame out, the whole answer back.
    bool exchange() {
        if (terminal_)
            return writeAll(socket_, frames_->request, frames_->requestSize) &&
                   readExactly(socket_, answer_, frames_->answerSize);
        return sendAll(socket_, frames_->request, frames_->requestSize) &&
               receiveExactly(socket_, answer_, frames_->answerSize);
    }
    const uint8_t *answer() const { return answer_; }

private:
    void close();

    int socket_ = -1;
    bool terminal_ = false;
    const FramePair *frames_ = nullptr;
    uint8_t answer_[64] = {};
};

class ModbusClient {
public:
    ModbusClient() = default;
    ~ModbusClient();
    ModbusClient(const ModbusClient &) = delete;
    ModbusClient &operator=(const ModbusClient &) = delete;

    bool connect(uint16_t port);
    bool exchange() { return modbus_read_registers(context_, READ_ADDRESS, 2, words_) == 2; }
    const uint16_t *words() const { return words_; }

private:
    modbus_t *context_ = nullptr;
    uint16_t words_[2] = {};
};

// Counts down to zero once; waiting is bounded, so a lost completion ends a
// run instead of hanging it.
class Latch {
public:
    void reset(int count);
    void countDown();
    bool waitFor(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int left_ = 0;
};

// Reads on one port, each submitted from the completion callback of the
// one before, on the runtime's event thread: the driver writes the next
// frame from inside the data event that completed the last.
class Chain {
public:
    Chain(hostkit::Port &port, const hostkit::Target &target);
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    // Starts `requests` reads; `done` is counted down after the last.
    void start(uint64_t requests, Latch &done);
    uint64_t failures() const { return failures_; }
    LatencySamples &samples() { return samples_; }
    // Off: no clock is read and no sample kept, so that the instructions
    // counted for a chain are the stack's and not the benchmark's.
    void timeRequests(bool on) { timing_ = on; }
    const uint8_t *data() const { return request_.data(); }

private:
    static void onEnd(hostkit::Request &request, void *context);
    void finish();

    hostkit::Port &port_;
    hostkit::Target target_;
    hostkit::Request request_;
    uint64_t left_ = 0;
    uint64_t failures_ = 0;
    bool timing_ = true;
    Clock::time_point sentAt_;
    LatencySamples samples_;
    Latch *done_ = nullptr;
};

// One Host for the process, with ports opened as they are first asked for,
// each its own connection with one unit bound. The driver has 32 port slots,
// so one group of ports is open at a time: asking for another closes them.
class TalvenStack {
public:
    static TalvenStack &instance();

    // Ports are kept in groups by peer and framing; port i of a group
    // opens portNames[i % size] ("tcp:HOST:PORT", "serial:PATH"). At least
    // `count` ports of the group; false, with the reason, when they cannot
    // be opened.
    bool ensurePorts(Peer peer, const std::vector<std::string> &portNames, std::size_t count, bool ascii,
                     std::string *why);
    hostkit::Port &port(Peer peer, bool ascii, std::size_t index) { return *group(peer, ascii)[index].port; }
    hostkit::Target target(Peer peer, bool ascii, std::size_t index) const;
    // The port's chain of reads, which lives as long as the port.
    Chain &chain(Peer peer, bool ascii, std::size_t index);
    // Closes every port and the Host. Called before the process exits: the
    // host kit's timer service is a function-local static created after
    // this one, so it would be destroyed first.
    void close();

private:
    struct OpenPort {
        std::unique_ptr<hostkit::Port> port;
        int16_t unit = 0;
        std::unique_ptr<Chain> chain;  // destroyed before its port
    };

    static std::size_t groupOf(Peer peer, bool ascii) { return 2 * static_cast<std::size_t>(peer) + (ascii ? 1 : 0); }
    std::vector<OpenPort> &group(Peer peer, bool ascii) { return ports_[groupOf(peer, ascii)]; }
    const std::vector<OpenPort> &group(Peer peer, bool ascii) const { return ports_[groupOf(peer, ascii)]; }

    std::unique_ptr<hostkit::Host> host_;
    std::vector<OpenPort> ports_[2 * PEERS];
};

// Threads that run one task each per round, for clients that block: each
// keeps its own connection between rounds, so a round costs the requests and
// one wake-up per thread.
class Crew {
public:
    using Task = void (*)(std::size_t worker, void *context);

    explicit Crew(std::size_t workers);
    ~Crew();
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    std::size_t size() const { return threads_.size(); }
    // Runs task(i, context) on every worker i and returns when all are done.
    void round(Task task, void *context);

private:
    void work(std::size_t worker);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    uint64_t generation_ = 0;
    std::size_t busy_ = 0;
    bool ending_ = false;
    Task task_ = nullptr;
    void *context_ = nullptr;
};

}  // namespace talven::bench

#endif
