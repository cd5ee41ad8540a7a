#include "sim/simulator.h"

#include <asio.hpp>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "sim/memory_file.h"

namespace talven::sim {

namespace {

using Clock = std::chrono::steady_clock;

struct Counters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> acceptFailures{0};
    std::atomic<unsigned> openTcpLines{0};
};

// What a line needs beyond its stream: the TCP lines count themselves
// against the cap and close when idle; the pty line does neither.
struct LineLimits {
    std::atomic<unsigned> *openCount = nullptr;  // decremented once when the line closes
    std::atomic<unsigned> *loopLines = nullptr;  // the same, for the lines of its loop
    std::chrono::milliseconds idleTimeout{0};    // 0: never
};

// One client line: a session behind a stream, with the queue of what is
// still to be sent. Every handler of a line runs on the stream's strand.
template <class Stream> class Line : public std::enable_shared_from_this<Line<Stream>> {
public:
    Line(Stream stream, ControllerMemory &memory, const FaultConfig &faults, Counters &counters, LineLimits limits = {})
        : stream_(std::move(stream)), timer_(stream_.get_executor()), idleTimer_(stream_.get_executor()),
          session_(memory, faults), counters_(counters), limits_(limits) {}

    ~Line() { releaseSlot(); }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            self->lastActivity_ = Clock::now();
            if (self->limits_.idleTimeout.count() > 0) self->watchIdle(self->limits_.idleTimeout);
            std::error_code ec;
            self->stream_.non_blocking(true, ec);
            if (ec) return self->close();
            self->read();
        });
    }

private:
    struct Step {
        enum Kind : uint8_t { Write, Pause, Close };
        Kind kind = Write;
        bool sealed = false;  // a piece of a split answer: nothing joins it
        uint32_t ms = 0;
        std::vector<uint8_t> bytes;
    };

    // Asio reads at once and waits only if that finds nothing: after an
    // answer that read costs a system call, but when the client's next
    // frame is already there (a busy loop) the wait is spared.
    void read() {
        stream_.async_read_some(asio::buffer(input_),
                                [self = this->shared_from_this()](const std::error_code &ec, size_t n) {
                                    self->onRead(ec, n);
                                });
    }

    void onRead(const std::error_code &ec, size_t n) {
        if (closed_) return;
        if (ec == asio::error::eof) {
            // The client has finished sending; what it is owed still goes out.
            steps_.push_back(Step{Step::Close, false, 0, {}});
            return pump();
        }
        if (ec) return close();
        lastActivity_ = Clock::now();
        const uint64_t before = session_.framesReceived();
        session_.feed(input_.data(), n, [this](const Reply &reply) { plan(reply); });
        counters_.frames += session_.framesReceived() - before;
        sendReady();
        pump();
        if (closed_ || session_.disconnected()) return;
        // A client that sends without reading its answers is not read from
        // until they have gone out.
        if (queuedBytes_ < kMaxQueuedBytes && steps_.size() < kMaxQueuedSteps)
            read();
        else
            readPaused_ = true;
    }

    void resumeReading() {
        if (!readPaused_ || closed_ || queuedBytes_ >= kMaxQueuedBytes || steps_.size() >= kMaxQueuedSteps) return;
        readPaused_ = false;
        read();
    }

    void plan(const Reply &reply) {
        const size_t pieces = std::max<size_t>(1, std::min<size_t>(reply.pieces, reply.size));
        // An answer that nothing shapes, with nothing before it still to
        // send, joins the answers that leave together when the read is done.
        if (reply.delayMs == 0 && pieces == 1 && !reply.disconnect && steps_.empty() && !busy_) {
            ready_.insert(ready_.end(), reply.bytes, reply.bytes + reply.size);
            return;
        }
        queueReady();
        if (reply.delayMs != 0) pushPause(reply.delayMs);
        for (size_t k = 0; k < pieces && reply.size != 0; ++k) {
            const size_t begin = reply.size * k / pieces, end = reply.size * (k + 1) / pieces;
            pushWrite(reply.bytes + begin, end - begin, pieces > 1);
            if (k + 1 < pieces && reply.pauseMs != 0) pushPause(reply.pauseMs);
        }
        if (reply.disconnect) steps_.push_back(Step{Step::Close, false, 0, {}});
    }

    void pushWrite(const uint8_t *bytes, size_t size, bool sealed) {
        // Answers that are ready together leave in one write, unless the
        // last write is already on its way.
        const bool inFlight = busy_ && steps_.size() == 1;
        if (!sealed && !steps_.empty() && steps_.back().kind == Step::Write && !steps_.back().sealed && !inFlight) {
            steps_.back().bytes.insert(steps_.back().bytes.end(), bytes, bytes + size);
            queuedBytes_ += size;
            return;
        }
        Step step{Step::Write, sealed, 0, {}};
        if (!spare_.empty()) {
            step.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        step.bytes.assign(bytes, bytes + size);
        queuedBytes_ += size;
        steps_.push_back(std::move(step));
    }

    void queueReady() {
        if (ready_.empty()) return;
        pushWrite(ready_.data(), ready_.size(), false);
        ready_.clear();
    }

    // The answers of one read, sent at once with one write; what the
    // socket does not take now is queued and written when it can.
    void sendReady() {
        if (ready_.empty()) return;
        std::error_code ec;
        const size_t sent = stream_.write_some(asio::buffer(ready_), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            ready_.clear();
            return close();
        }
        lastActivity_ = Clock::now();
        if (sent < ready_.size()) pushWrite(ready_.data() + sent, ready_.size() - sent, false);
        ready_.clear();
    }

    void pushPause(uint32_t ms) { steps_.push_back(Step{Step::Pause, false, ms, {}}); }

    void finishStep() {
        Step &step = steps_.front();
        queuedBytes_ -= step.bytes.size();
        // Only small buffers are kept for reuse: one that held a large
        // batch of answers would otherwise stay with the line for good.
        if (step.kind == Step::Write && spare_.size() < 4 && step.bytes.capacity() <= kSpareCapacity) {
            step.bytes.clear();
            spare_.push_back(std::move(step.bytes));
        }
        steps_.pop_front();
    }

    void pump() {
        if (closed_ || busy_ || steps_.empty()) return;
        Step &step = steps_.front();
        auto self = this->shared_from_this();
        switch (step.kind) {
        case Step::Write:
            busy_ = true;
            asio::async_write(stream_, asio::buffer(step.bytes), [self](const std::error_code &ec, size_t) {
                self->busy_ = false;
                if (self->closed_) return;
                self->finishStep();
                if (ec) return self->close();
                self->lastActivity_ = Clock::now();
                self->pump();
                self->resumeReading();
            });
            return;
        case Step::Pause:
            busy_ = true;
            timer_.expires_after(std::chrono::milliseconds(step.ms));
            timer_.async_wait([self](const std::error_code &) {
                self->busy_ = false;
                if (self->closed_) return;
                self->lastActivity_ = Clock::now();
                self->finishStep();
                self->pump();
                self->resumeReading();
            });
            return;
        case Step::Close: close(); return;
        }
    }

    // Wakes when the line may have been idle for the time-out, and closes
    // it if it has been; otherwise waits for the rest of the time-out from
    // its last activity. A delay the faults ask for is the simulator's own
    // wait, not the client's silence.
    void watchIdle(Clock::duration wait) {
        idleTimer_.expires_after(wait);
        idleTimer_.async_wait([self = this->shared_from_this()](const std::error_code &ec) {
            if (ec || self->closed_) return;
            const Clock::duration quiet = Clock::now() - self->lastActivity_;
            const bool delaying = self->busy_ && self->steps_.front().kind == Step::Pause;
            if (quiet >= self->limits_.idleTimeout && !delaying) return self->close();
            self->watchIdle(delaying ? Clock::duration(self->limits_.idleTimeout) : self->limits_.idleTimeout - quiet);
        });
    }

    void close() {
        // The queued steps stay until the line is destroyed: a write that
        // is being cancelled may still hold its buffer.
        closed_ = true;
        std::error_code ignored;
        timer_.cancel();
        idleTimer_.cancel();
        stream_.close(ignored);
        releaseSlot();
    }

    void releaseSlot() {
        if (limits_.openCount) --*limits_.openCount;
        if (limits_.loopLines) --*limits_.loopLines;
        limits_.openCount = nullptr;
        limits_.loopLines = nullptr;
    }

    static constexpr size_t kMaxQueuedBytes = 256 * 1024;
    static constexpr size_t kMaxQueuedSteps = 4096;
    static constexpr size_t kSpareCapacity = 16 * 1024;

    Stream stream_;
    asio::steady_timer timer_;
    asio::steady_timer idleTimer_;
    ControllerSession session_;
    Counters &counters_;
    LineLimits limits_;
    Clock::time_point lastActivity_;
    std::array<uint8_t, 4096> input_{};
    std::vector<uint8_t> ready_;  // answers of the current read, not yet sent
    std::deque<Step> steps_;
    std::vector<std::vector<uint8_t>> spare_;
    size_t queuedBytes_ = 0;
    bool busy_ = false;
    bool readPaused_ = false;
    bool closed_ = false;
};

using TcpLine = Line<asio::ip::tcp::socket>;
using PtyLine = Line<asio::posix::stream_descriptor>;

std::string systemMessage(int error) { return std::strerror(error); }

// HOST:PORT as a port name writes it: an IPv6 address in brackets.
std::string hostAndPort(const std::string &host, uint16_t port) {
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return shown + ":" + std::to_string(port);
}

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

}  // namespace

std::string SimEndpoints::text() const {
    std::string out;
    if (tcpPort != 0) out += "tcp:" + hostAndPort(tcpHost, tcpPort);
    if (!ptyPath.empty()) out += (out.empty() ? "" : " ") + ("serial:" + ptyPath);
    return out;
}

// One thread and the event loop it runs. A line stays on the loop that
// accepted it, so its frames and answers never change thread.
struct EventLoop {
    // TCP lines open on the loop; it outlives the lines, which the loop's
    // context destroys.
    std::atomic<unsigned> lines{0};
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

struct Simulator::Impl {
    SimOptions options;
    std::shared_ptr<ControllerMemory> memory;
    Counters counters;
    SimEndpoints endpoints;

    // The listener, its pause and the pty line run on the first loop;
    // each TCP line goes to the loop that serves the fewest, in turn among
    // equals, so that with as many loops as clients each has a thread.
    std::vector<std::unique_ptr<EventLoop>> loops;
    size_t nextLoop = 0;  // where the search for the next loop starts
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptPause;
    std::chrono::milliseconds nextAcceptPause = kFirstAcceptPause;
    std::shared_ptr<PtyLine> ptyLine;
    int heldSlave = -1;

    asio::io_context &firstLoop() { return loops.front()->io; }

    size_t quietestLoop() const {
        size_t best = nextLoop;
        for (size_t k = 1; k < loops.size(); ++k) {
            const size_t i = (nextLoop + k) % loops.size();
            if (loops[i]->lines < loops[best]->lines) best = i;
        }
        return best;
    }

    // One wait for clients at a time: the handlers of the chain never
    // overlap. The loop of a client is chosen as it is taken, when the
    // lines that have gone since are counted out.
    void accept() {
        acceptor->async_wait(asio::socket_base::wait_read, [this](const std::error_code &ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (ec) {
                ++counters.acceptFailures;
                return pauseAccepting();
            }
            takeClients();
        });
    }

    // Takes every client waiting in the backlog (the listener is non-blocking).
    void takeClients() {
        for (;;) {
            const size_t loop = quietestLoop();
            asio::ip::tcp::socket socket(loops[loop]->io);
            std::error_code ec;
            acceptor->accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return accept();
            // A client that gave up while in the backlog: the next may be there.
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
            if (ec) {
                ++counters.acceptFailures;
                return pauseAccepting();
            }
            nextAcceptPause = kFirstAcceptPause;
            serve(std::move(socket), loop);
        }
    }

    // A failed accept (EMFILE, ENFILE, ENOBUFS) leaves the client waiting
    // in the backlog, so the listener would report it ready at once again.
    void pauseAccepting() {
        acceptPause->expires_after(nextAcceptPause);
        nextAcceptPause = std::min(2 * nextAcceptPause, kLongestAcceptPause);
        acceptPause->async_wait([this](const std::error_code &ec) {
            if (!ec && acceptor->is_open()) accept();
        });
    }

    // `loopIndex`: the loop the socket was made on.
    void serve(asio::ip::tcp::socket socket, size_t loopIndex) {
        const unsigned cap = options.maxConnections;
        if (cap != 0 && counters.openTcpLines >= cap) {
            // Closed at once rather than left in the backlog: the client
            // learns that it is not served instead of waiting.
            ++counters.refused;
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        ++counters.connections;
        ++counters.openTcpLines;
        EventLoop &loop = *loops[loopIndex];
        ++loop.lines;
        const LineLimits limits{&counters.openTcpLines, &loop.lines, std::chrono::milliseconds(options.idleTimeoutMs)};
        std::make_shared<TcpLine>(std::move(socket), *memory, options.faults, counters, limits)->start();
        nextLoop = (loopIndex + 1) % loops.size();
    }

    void openListener() {
        asio::ip::tcp::resolver resolver(firstLoop());
        std::error_code ec;
        const auto results = resolver.resolve(options.listenHost, std::to_string(options.listenPort),
                                              asio::ip::tcp::resolver::passive, ec);
        if (ec || results.empty())
            throw SimError(SimError::Kind::Transport, "cannot listen on " + options.listenHost + ": " + ec.message());
        const asio::ip::tcp::endpoint endpoint = *results.begin();
        acceptor.emplace(firstLoop());
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) acceptor->non_blocking(true, ec);
        if (ec)
            throw SimError(SimError::Kind::Transport, "cannot listen on " +
                                                          hostAndPort(options.listenHost, options.listenPort) + ": " +
                                                          ec.message());
        endpoints.tcpHost = options.listenHost;
        endpoints.tcpPort = acceptor->local_endpoint().port();
        acceptPause.emplace(firstLoop());
        accept();
    }

    void openPty() {
        int master = -1, slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw SimError(SimError::Kind::Transport, "cannot open a pseudo-terminal: " + systemMessage(errno));
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Raw both ways: no echo, no CR to LF, no LF to CR LF, no signals.
        termios settings;
        if (tcgetattr(slave, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(slave, TCSANOW, &settings);
        }
        heldSlave = slave;
        endpoints.ptyPath = name;
        asio::posix::stream_descriptor descriptor(firstLoop(), master);
        ptyLine = std::make_shared<PtyLine>(std::move(descriptor), *memory, options.faults, counters);
        ptyLine->start();
    }

    void release() {
        for (auto &loop : loops) loop->io.stop();
        for (auto &loop : loops)
            if (loop->thread.joinable()) loop->thread.join();
        acceptPause.reset();
        acceptor.reset();
        ptyLine.reset();
        // Destroys the lines still waiting in handlers; the first loop goes
        // first, as its accept may hold a socket of another.
        for (auto &loop : loops) loop.reset();
        loops.clear();
        if (heldSlave >= 0) ::close(heldSlave);
        heldSlave = -1;
    }
};

Simulator::Simulator(SimOptions options, std::shared_ptr<ControllerMemory> memory) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->memory = memory ? std::move(memory) : std::make_shared<ControllerMemory>();
}

Simulator::~Simulator() { stop(); }

SimEndpoints Simulator::start() {
    Impl &d = *impl_;
    if (!d.loops.empty()) throw std::logic_error("the simulator is already running");
    if (!d.options.memoryFile.empty()) loadMemoryFile(*d.memory, d.options.memoryFile);
    if (!d.options.listen && !d.options.pty)
        throw SimError(SimError::Kind::Transport, "nothing to serve: neither TCP nor a pty");

    const unsigned threads = std::max(1u, d.options.threads);
    d.endpoints = SimEndpoints{};
    d.nextLoop = 0;
    for (unsigned i = 0; i < threads; ++i) d.loops.push_back(std::make_unique<EventLoop>());
    try {
        if (d.options.listen) d.openListener();
        if (d.options.pty) d.openPty();
    } catch (...) {
        d.release();
        throw;
    }
    for (auto &loop : d.loops) loop->thread = std::thread([io = &loop->io] { io->run(); });
    return d.endpoints;
}

void Simulator::stop() { impl_->release(); }

bool Simulator::running() const { return !impl_->loops.empty(); }
const SimEndpoints &Simulator::endpoints() const { return impl_->endpoints; }
ControllerMemory &Simulator::memory() { return *impl_->memory; }
const std::shared_ptr<ControllerMemory> &Simulator::sharedMemory() const { return impl_->memory; }
uint64_t Simulator::framesReceived() const { return impl_->counters.frames; }
uint64_t Simulator::connectionsAccepted() const { return impl_->counters.connections; }
uint64_t Simulator::connectionsRefused() const { return impl_->counters.refused; }
uint64_t Simulator::acceptFailures() const { return impl_->counters.acceptFailures; }

std::vector<unsigned> Simulator::linesPerThread() const {
    std::vector<unsigned> lines;
    for (const auto &loop : impl_->loops) lines.push_back(loop->lines);
    return lines;
}

int runSimulatorCommand(const SimOptions &options, std::ostream &out, std::ostream &err) {
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the simulator's threads exist, so they inherit the
    // mask and the signal reaches sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    int result = kSimExitOk;
    {
        Simulator simulator(options);
        try {
            out << simulator.start().text() << std::endl;
        } catch (const SimError &e) {
            err << "talven sim: " << e.what() << std::endl;
            result = e.kind() == SimError::Kind::MemoryFile ? kSimExitBadMemoryFile : kSimExitCannotServe;
        }
        if (result == kSimExitOk) {
            int signal = 0;
            while (sigwait(&stopSignals, &signal) != 0) {}
        }
        simulator.stop();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int runSimulatorCommand(const SimOptions &options) { return runSimulatorCommand(options, std::cout, std::cerr); }

}  // namespace talven::sim
