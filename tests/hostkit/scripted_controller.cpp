/*
 * One thread runs context_, and once it is started the sockets, the pty and readBuffer_ are used
 * on it alone; other threads get there through onThread. A finished read hands its bytes to
 * onBytes, which cuts whole frames from pending_, records them and sends the scripted replies
 * before the next read starts. mutex_ guards what callers share with that thread, and changed_
 * wakes their waits when frames_ or connections_ grows.
 */
#include "scripted_controller.h"

#include <pty.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include "allocation_count.h"

namespace talven::testing {

std::string frames::bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(static_cast<char>(value));
    return text;
}

ScriptedController::ScriptedController(Transport transport) : transport_(transport), acceptor_(context_) {
    if (transport == Transport::TCP) {
        // Port 0 lets the system pick a free port, read back below for portName.
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
    } else {
        int master = -1;
        int slave = -1;
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        // Held open: a master whose last slave descriptor closes reads EIO.
        slave_ = slave;
        slavePath_ = name;
        pty_ = std::make_unique<asio::posix::stream_descriptor>(context_, master);
        // The line counts as connected from the start, so a wait for one connection returns at
        // once.
        connections_ = 1;
        readMore();
    }
    thread_ = std::thread([this] {
        // The controller stands for the world outside the host.
        excludeThreadFromAllocationCount();
        context_.run();
    });
}

ScriptedController::~ScriptedController() {
    onThread([this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        if (socket_) socket_->close(ignored);
        if (pty_) pty_->close(ignored);
    });
    // The work guard would keep run() going after the closes, so join needs this stop.
    context_.stop();
    thread_.join();
    if (slave_ >= 0) ::close(slave_);
}

std::string ScriptedController::portName() const {
    if (transport_ == Transport::TCP) return "tcp:127.0.0.1:" + std::to_string(port_);
    return "serial:" + slavePath_ + ":19200";
}

// Blocks until the work has run, which keeps the captured references valid. Calling it on the
// controller's own thread, or holding a lock the work takes, would deadlock.
void ScriptedController::onThread(const std::function<void()> &work) {
    std::promise<void> done;
    asio::post(context_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void ScriptedController::accept() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context_);
    acceptor_.async_accept(*socket, [this, socket](const asio::error_code &error) {
        if (error) return;
        socket->set_option(asio::ip::tcp::no_delay(true));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (socket_) {
                asio::error_code ignored;
                socket_->close(ignored);
            }
            socket_ = socket;
            // Half a frame from the old connection must not become the start of the new one's
            // first frame.
            pending_.clear();
            ++connections_;
        }
        changed_.notify_all();
        readMore();
        accept();
    });
}

void ScriptedController::readMore() {
    if (transport_ == Transport::PTY) {
        pty_->async_read_some(asio::buffer(readBuffer_), [this](const asio::error_code &error, std::size_t count) {
            if (error) return;
            onBytes(readBuffer_, count);
            readMore();
        });
        return;
    }
    std::shared_ptr<asio::ip::tcp::socket> socket = socket_;
    if (!socket) return;
    socket->async_read_some(asio::buffer(readBuffer_),
                            [this, socket](const asio::error_code &error, std::size_t count) {
                                // A read that finished before its socket was closed can still
                                // arrive here without an error.
                                if (error || socket != socket_) return;  // a connection since replaced
                                onBytes(readBuffer_, count);
                                readMore();
                            });
}

void ScriptedController::onBytes(const uint8_t *bytes, std::size_t count) {
    // Replies are collected under the lock and written after it, so a blocking write holds up no
    // caller of frames() or answer().
    std::vector<std::string> replies;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_.append(reinterpret_cast<const char *>(bytes), count);
        for (;;) {
            std::size_t length = 0;
            if (!pending_.empty() && pending_[0] == '0') {
                std::size_t end = pending_.find("\r\n");
                if (end == std::string::npos) break;
                length = end + 2;
            } else {
                if (pending_.size() < 4) break;
                // Bytes 2 and 3 give the length after the header, high byte first: 0x01 0x02 makes
                // 4 + 258 = 262. The casts keep bytes above 0x7F from turning negative.
                length = 4 + ((static_cast<uint8_t>(pending_[2]) << 8) | static_cast<uint8_t>(pending_[3]));
                if (pending_.size() < length) break;
            }
            std::string frame = pending_.substr(0, length);
            pending_.erase(0, length);
            frames_.push_back(frame);
            auto scripted = script_.find(frame);
            if (scripted != script_.end()) replies.push_back(scripted->second);
        }
    }
    changed_.notify_all();
    for (const std::string &bytesOut : replies) reply(bytesOut);
}

void ScriptedController::reply(const std::string &bytes) {
    asio::error_code ignored;
    if (transport_ == Transport::TCP) {
        if (socket_) asio::write(*socket_, asio::buffer(bytes), ignored);
    } else {
        asio::write(*pty_, asio::buffer(bytes), ignored);
    }
}

// Looked up when a frame is cut, so script it before the frame arrives; a second answer for the
// same frame replaces the first.
void ScriptedController::answer(const std::string &frame, const std::string &reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    script_[frame] = reply;
}

std::vector<std::string> ScriptedController::frames() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
}

// Counts every frame since construction, not since the last call; false means the limit passed
// first.
bool ScriptedController::waitForFrames(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return frames_.size() >= count; });
}

int ScriptedController::connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

bool ScriptedController::waitForConnections(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return connections_ >= count; });
}

// Does nothing on a pty, where socket_ is never set. connections_ keeps its value, so a reconnect
// after one connection counts as the second.
void ScriptedController::dropConnection() {
    onThread([this] {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!socket_) return;
        asio::error_code ignored;
        socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
        socket_.reset();
    });
}

}  // namespace talven::testing
