/*
 * Starts child processes with fork and execv and talks to them through close-on-exec pipes. The
 * one-shot run and the background simulator both go through `spawn` and then close their copy of
 * the write end, so end of file arrives once the child side is gone. The one-shot run gathers both
 * streams until they end or the deadline passes, and reaps afterwards. The simulator is read only
 * up to its first newline; its destructor stops and reaps it.
 */
#include "command_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talven::test {
namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &arguments, int outFd, int errFd) {
    std::vector<char *> argv;
    std::string program = TALVEN_COMMAND;
    argv.push_back(program.data());
    // execv takes pointers to writable characters, so the arguments are copied. `argv` points into
    // `copies` and `program`, which must not change afterwards. All of it is built before fork,
    // leaving only system calls for the child.
    std::vector<std::string> copies = arguments;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the new descriptor, so the child keeps its standard streams
        // across execv while the pipe ends themselves close.
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A death by signal maps to 128 plus its number, as shells report it: SIGTERM, 15, gives 143.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Reaps the child, by force once the limit has passed.
int reap(pid_t pid, Clock::time_point giveUp, bool *killed) {
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exitCodeOf(status);
        // Checked after waitpid, so a child that has already exited keeps its own code even when
        // the limit has passed.
        if (Clock::now() >= giveUp) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (killed) *killed = true;
            return -1;
        }
        ::poll(nullptr, 0, 5);
    }
}

}  // namespace

Outcome runTalven(const std::vector<std::string> &arguments, std::chrono::milliseconds limit) {
    Outcome outcome;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return outcome;
    auto giveUp = Clock::now() + limit;
    pid_t pid = spawn(arguments, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && Clock::now() < giveUp) {
        int wait =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count());
        if (::poll(fds, 2, wait > 0 ? wait : 0) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable: read first returns what is left in the pipe, then 0 for
            // end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can still be drained.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    outcome.exitCode = reap(pid, giveUp, &outcome.timedOut);
    return outcome;
}

SimProcess::SimProcess(const std::vector<std::string> &arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int errFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> all{"sim"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    pid_ = spawn(all, out[1], errFd);
    ::close(out[1]);
    ::close(errFd);
    outFd_ = out[0];
    // The simulator prints its endpoints on one line once it serves.
    auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (line_.find('\n') == std::string::npos && Clock::now() < giveUp) {
        struct pollfd fd = {outFd_, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        // The simulator ended without a full line. `line_` keeps what did arrive, and no endpoint
        // is set, so `started()` stays false.
        if (n <= 0) break;
        line_.append(buffer, static_cast<std::size_t>(n));
    }
    if (line_.find('\n') == std::string::npos) return;
    line_.erase(line_.find('\n'));
    std::istringstream words(line_);
    std::string word;
    while (words >> word) {
        if (word.rfind("tcp:", 0) == 0) tcp_ = word;
        if (word.rfind("serial:", 0) == 0) serial_ = word;
    }
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_, Clock::now() + std::chrono::seconds(10), nullptr);
    }
    if (outFd_ >= 0) ::close(outFd_);
}

int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    // Binding to port 0 made the kernel choose a port, and getsockname wrote it into `address`.
    return ntohs(address.sin_port);
}

std::string writeTempFile(const std::string &name, const std::string &text) {
    const char *directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/talven-tools-" +
                       std::to_string(::getpid()) + "-" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
}

}  // namespace talven::test
