/*
 * Gives the runtime tests their shared tools: the resolved operations, a record of port events, a
 * port that closes itself, and far ends to talk to over TCP or a pseudo-terminal. An event
 * callback brings only a number, so each OpenPort claims its own from the EventLog, and events are
 * counted under it while tests wait. TcpPeer serves its socket on a thread of its own; tests post
 * work to that thread and read the results under a mutex. Waits for events, connections and bytes
 * take a limit, so something that never arrives fails a test instead of hanging it.
 */
#include "runtime_fixture.h"

#include "allocation_count.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

namespace talven::testing {

// Asks once more after the limit has passed, so a condition that came true while this thread was
// asleep still counts. The condition runs on the caller's thread, many times over, and must bear
// being repeated.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------- ops

const RuntimeOps &ops() {
    // Resolved once, at the first call, even if several threads get here together. A throw leaves
    // it unset, so the next call tries again. Callers share this copy, so later changes to
    // talven::hostRuntime do not reach them.
    static const RuntimeOps resolved = [] {
        if (!talven::resolveHostRuntime(&HostRuntimeProcAddress))
            throw std::runtime_error("the runtime lacks an operation the driver uses");
        return talven::hostRuntime;
    }();
    return resolved;
}

// ---------------------------------------------------------------- events

EventLog &EventLog::instance() {
    static EventLog log;
    return log;
}

void EventLog::onData(int32_t portNumber) { instance().record(portNumber, PORT_EVENT_DATA); }
void EventLog::onConnected(int32_t portNumber) { instance().record(portNumber, PORT_EVENT_CONNECTED); }

// A number is never given out twice, so a late event from a closed port cannot be counted for a
// newer one. NUMBERS therefore limits the ports one test process can make.
int16_t EventLog::claim() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (nextNumber_ >= NUMBERS) throw std::runtime_error("out of event numbers");
    return nextNumber_++;
}

void EventLog::record(int32_t number, int kind) {
    // The number is used as an index below, so one outside the range is dropped.
    if (number < 0 || number >= NUMBERS) return;
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        hook = hooks_[number];
    }
    // Runs on a copy and without the mutex, so a hook may itself call the log, which would
    // otherwise deadlock. It also runs before the counting: whoever sees the new count knows that
    // the hook has finished.
    if (hook) hook(kind);
    std::lock_guard<std::mutex> hold(mutex_);
    if (kind == PORT_EVENT_DATA) {
        ++counts_[number].data;
    } else {
        ++counts_[number].connected;
        connectedThreads_[number].push_back(std::this_thread::get_id());
    }
    // Tests waiting for different numbers share this one condition variable, so all are woken and
    // each checks its own counts.
    changed_.notify_all();
}

EventLog::Counts EventLog::counts(int16_t number) {
    std::lock_guard<std::mutex> hold(mutex_);
    return counts_[number];
}

// The condition is called with the mutex held, so it must look only at the counts it is given and
// not call back into the log.
bool EventLog::waitFor(int16_t number, const std::function<bool(const Counts &)> &condition,
                       std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return condition(counts_[number]); });
}

// One entry for each connection event, in the order recorded, which tells a test on whose thread
// the callback ran.
std::vector<std::thread::id> EventLog::connectedThreads(int16_t number) {
    std::lock_guard<std::mutex> hold(mutex_);
    return connectedThreads_[number];
}

// Takes effect from the next event. A call to the former hook that is already under way goes on,
// since record works on a copy.
void EventLog::setHook(int16_t number, std::function<void(int kind)> hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    hooks_[number] = std::move(hook);
}

// ---------------------------------------------------------------- ports

OpenPort::OpenPort(const std::string &name) : number_(EventLog::instance().claim()) {
    int16_t openParameter = 0;
    result_ = ops().portOpen(name.c_str(), &block_, &openParameter);
    // A failed open does not throw: the code stays in result_ for the test to check, and close()
    // then has nothing to do.
    open_ = result_ == 0;
}

OpenPort::~OpenPort() { close(); }

void OpenPort::registerEvents(bool connection) {
    ops().portSetEventProc(handle(), &EventLog::onData, number_, PORT_EVENT_DATA);
    if (connection) ops().portSetEventProc(handle(), &EventLog::onConnected, number_, PORT_EVENT_CONNECTED);
}

// Takes what is there now and does not wait for more; an error ends it just as an empty read does.
// The limit is checked between reads only, so with a limit of 1 a single read may still bring 270
// bytes.
std::string OpenPort::readAll(std::size_t limit) {
    std::string bytes;
    while (bytes.size() < limit) {
        uint8_t chunk[270];
        int16_t count = sizeof chunk;
        if (ops().portRead(handle(), chunk, &count) != 0 || count <= 0) break;
        bytes.append(reinterpret_cast<char *>(chunk), static_cast<std::size_t>(count));
    }
    return bytes;
}

// The count is an int16_t, so bytes may be at most 32767 long.
int16_t OpenPort::write(const std::string &bytes) {
    return ops().portWrite(handle(), reinterpret_cast<const uint8_t *>(bytes.data()),
                           static_cast<int16_t>(bytes.size()));
}

void OpenPort::close() {
    if (!open_) return;
    // Cleared first, so the destructor does nothing after an explicit close.
    open_ = false;
    // As the driver closes: the connection event first, then the data event.
    ops().portSetEventProc(handle(), nullptr, number_, PORT_EVENT_CONNECTED);
    ops().portSetEventProc(handle(), nullptr, number_, PORT_EVENT_DATA);
}

std::string runtimeBoardType(int16_t handle) {
    char value[256];
    ops().portBoardParam(handle, "BOARDTYPE", value);
    return value;
}

// ---------------------------------------------------------------- TCP peer

TcpPeer::TcpPeer() : acceptor_(context_) {
    using asio::ip::tcp;
    // Port 0 lets the system choose a free one, which is read back below once the socket is bound.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] {
        excludeThreadFromAllocationCount();
        context_.run();
    });
}

TcpPeer::~TcpPeer() {
    // Needs the thread still running, so it comes before stop(). The join comes last, so that no
    // handler can use the members once they are destroyed.
    onPeerThread([this] {
        std::lock_guard<std::mutex> hold(mutex_);
        asio::error_code ignored;
        acceptor_.close(ignored);
        if (socket_) socket_->close(ignored);
    });
    context_.stop();
    thread_.join();
}

void TcpPeer::accept() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context_);
    // The handler holds the shared pointer, which keeps the socket alive until the accept
    // completes.
    acceptor_.async_accept(*socket, [this, socket](const asio::error_code &error) {
        // Closing the acceptor ends up here, and not accepting again ends the chain.
        if (error) return;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // One connection counts at a time. A newer one closes the former and starts with
            // nothing received, while connections_ goes on counting over the peer's whole life.
            if (socket_) {
                asio::error_code ignored;
                socket_->close(ignored);
            }
            socket_ = socket;
            ++connections_;
            closedByRuntime_ = false;
            received_.clear();
        }
        changed_.notify_all();
        readMore(socket);
        accept();
    });
}

void TcpPeer::readMore(std::shared_ptr<asio::ip::tcp::socket> socket) {
    socket->async_read_some(asio::buffer(readBuffer_),
                            [this, socket](const asio::error_code &error, std::size_t count) {
                                std::lock_guard<std::mutex> hold(mutex_);
                                // The read belongs to a connection since replaced or dropped, so
                                // its end must not be taken for a close by the runtime.
                                if (socket != socket_) return;
                                if (error) {
                                    closedByRuntime_ = true;
                                    changed_.notify_all();
                                    return;
                                }
                                received_.append(reinterpret_cast<char *>(readBuffer_), count);
                                asio::error_code ignored;
                                // Written in full before the next read starts, since both use
                                // readBuffer_.
                                if (echo_) asio::write(*socket, asio::buffer(readBuffer_, count), ignored);
                                changed_.notify_all();
                                readMore(socket);
                            });
}

int TcpPeer::connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

bool TcpPeer::waitForConnections(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return connections_ >= count; });
}

// Returns what has arrived even when the limit passes first, so the caller must check the length.
// The bytes stay until clearReceived or a new connection.
std::string TcpPeer::received(std::size_t atLeast, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, limit, [&] { return received_.size() >= atLeast; });
    return received_;
}

void TcpPeer::clearReceived() {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.clear();
}

// Blocks until the work is done, which is why it may be passed by reference. Calling it from the
// peer's own thread, or with mutex_ held while the work locks it, would wait for ever.
void TcpPeer::onPeerThread(const std::function<void()> &work) {
    // The socket is only ever touched by the peer's own thread.
    std::promise<void> done;
    asio::post(context_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void TcpPeer::send(const std::string &bytes) {
    onPeerThread([&] {
        std::lock_guard<std::mutex> hold(mutex_);
        asio::error_code ignored;
        // Without a connection nothing is sent and nothing reported, so a test first waits for the
        // connection.
        if (socket_) asio::write(*socket_, asio::buffer(bytes), ignored);
    });
}

void TcpPeer::dropConnection() {
    onPeerThread([&] {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!socket_) return;
        asio::error_code ignored;
        socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
        // With socket_ empty, the read that this close breaks off is ignored by readMore, and
        // closedByRuntime_ stays false.
        socket_.reset();
    });
}

bool TcpPeer::waitForClosedByRuntime(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The flag is cleared by the next connection, so a close followed quickly by a reconnect may
    // go unseen.
    return changed_.wait_for(hold, limit, [&] { return closedByRuntime_; });
}

void TcpPeer::echo(bool on) {
    std::lock_guard<std::mutex> hold(mutex_);
    echo_ = on;
}

// The port stays bound, without listening, for as long as the object
// lives: connections to it are refused, no other test can take it over,
// and a connect to it can never be given the same port as its source (a
// socket connected to itself).
RefusingPort::RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The port stays 0, so bind picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        int error = errno;
        ::close(socket_);
        // The destructor does not run when the constructor throws, so the socket is closed here,
        // with errno saved before that call can change it.
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(socket_); }

// ---------------------------------------------------------------- pty

Pty::Pty() {
    int slave = -1;
    char name[256];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    // Only the path is kept, for the runtime to open itself. The open master keeps that path
    // valid.
    slavePath_ = name;
    ::close(slave);
}

Pty::~Pty() { closeMaster(); }

void Pty::write(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only a part: if 4 of 10 bytes go, the next one starts at offset 4.
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0 && errno != EINTR) throw std::runtime_error("pty write failed");
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

std::string Pty::read(std::size_t atLeast, std::chrono::milliseconds limit) {
    std::string bytes;
    auto giveUp = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < atLeast) {
        // Worked out anew each round, so the limit holds for the whole call: after 200 of 500 ms,
        // the next poll waits at most 300.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waitFor{master_, POLLIN, 0};
        if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[512];
        ssize_t n = ::read(master_, chunk, sizeof chunk);
        // A hang-up also ends here, since reading the master fails once the slave is closed. The
        // caller gets the bytes so far, perhaps fewer than asked for.
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

void Pty::closeMaster() {
    // Hangs up the slave side, as a device that goes away would. The -1 makes a second call, such
    // as the destructor's, do nothing.
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace talven::testing
