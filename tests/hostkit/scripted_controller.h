// A minimal scripted controller for end-to-end tests: it cuts command
// frames out of what it receives (ASCII up to CR LF, binary by the length
// in its header) and answers each with the reply scripted for exactly that
// frame. Unscripted frames are recorded and left unanswered. Served over
// TCP on 127.0.0.1 or over a pseudo-terminal.
#ifndef TALVEN_TESTS_HOSTKIT_SCRIPTED_CONTROLLER_H
#define TALVEN_TESTS_HOSTKIT_SCRIPTED_CONTROLLER_H

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven::testing {

class ScriptedController {
public:
    enum class Transport { TCP, PTY };

    explicit ScriptedController(Transport transport);
    ~ScriptedController();
    ScriptedController(const ScriptedController &) = delete;
    ScriptedController &operator=(const ScriptedController &) = delete;

    // The runtime's name for the controller's end.
    std::string portName() const;

    void answer(const std::string &frame, const std::string &reply);
    std::vector<std::string> frames();
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    int connections();
    bool waitForConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // TCP: the controller goes away (its connection closes); it keeps
    // listening for the next one.
    void dropConnection();

private:
    void accept();
    void readMore();
    void onBytes(const uint8_t *bytes, std::size_t count);
    void reply(const std::string &bytes);
    void onThread(const std::function<void()> &work);

    Transport transport_;
    asio::io_context context_;
    // Keeps the thread serving requests to it after the last read ended.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_{context_.get_executor()};
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<asio::ip::tcp::socket> socket_;
    std::unique_ptr<asio::posix::stream_descriptor> pty_;
    std::string slavePath_;
    int slave_ = -1;
    uint16_t port_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> script_;
    std::vector<std::string> frames_;
    std::string pending_;
    int connections_ = 0;
    uint8_t readBuffer_[1024];
    std::thread thread_;
};

// Frames of the controller protocol used by the tests.
namespace frames {
std::string bytes(std::initializer_list<int> values);
}

}  // namespace talven::testing

#endif
