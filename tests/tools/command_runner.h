// Runs the talven command as a user would: a child process with its
// standard output and error captured, ended by force if it outlives its
// limit. A `talven sim` process serves as the controller.
#ifndef TALVEN_TESTS_TOOLS_COMMAND_RUNNER_H
#define TALVEN_TESTS_TOOLS_COMMAND_RUNNER_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace talven::test {

struct Outcome {
    int exitCode = -1;  // -1: killed (it outlived its limit) or did not run
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs talven with `arguments`; standard input is /dev/null.
Outcome runTalven(const std::vector<std::string> &arguments,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// `talven sim ...` in the background, for the lifetime of the object.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string> &arguments);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool started() const { return !tcp_.empty() || !serial_.empty(); }
    const std::string &tcp() const { return tcp_; }        // "tcp:127.0.0.1:PORT"
    const std::string &serial() const { return serial_; }  // "serial:/dev/pts/N"
    const std::string &firstLine() const { return line_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string line_, tcp_, serial_;
};

// A loopback TCP port that nothing listens on (bound, then closed).
int closedLoopbackPort();

// Writes `text` to a fresh file in the test's temporary directory.
std::string writeTempFile(const std::string &name, const std::string &text);

}  // namespace talven::test

#endif
