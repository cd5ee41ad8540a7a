/*
 * Starts the broker and the gateway as child processes and gives the tests timed ways to watch
 * them. Broker and GatewayProcess start their child through spawn and end it through reap, so a
 * pid member above zero means a child that still has to be waited for. TempDir holds the
 * configurations and logs of these children and has to outlive them. Subscriber collects messages
 * on the mosquitto library's thread, and the test thread reads copies of them taken under a mutex.
 * A TLS listener has to be added before the broker starts, because the broker reads its
 * configuration then.
 */
#include "gateway_fixture.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace talven::test {
namespace {

using Clock = std::chrono::steady_clock;

// The argument array points into the copies, which must not change until execv has read them. It
// is built before the fork, so the child makes system calls only. A program that cannot be
// executed shows up later as exit code 127.
pid_t spawn(const std::vector<std::string> &arguments, const std::string &logFile) {
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        // Appending keeps the output of an earlier run when a broker or gateway is started again
        // with the same log file.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // The test's own sockets (the simulator's listener among them) stay
        // with the test.
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Polls without blocking until the limit, then kills the child and collects it, so it is reaped
// either way. -1 means it had to be killed here, which no exit code can be mistaken for.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    auto giveUp = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < giveUp) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return exitCodeOf(status);
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Started by root, mosquitto drops to its own user, which could not write
// to the test's directory.
std::string runAs() {
    if (::geteuid() != 0) return "";
    const passwd *user = ::getpwuid(::geteuid());
    return std::string("user ") + (user ? user->pw_name : "root") + "\n";
}

// A static object, so the library is set up before a test creates its first client.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
} libraryInit;

}  // namespace

// Binds random ports from 20000 to 31999 until one succeeds, and returns 0 after 200 failures. The
// port was free at that moment; nothing holds it until the caller's program binds it.
uint16_t freeLoopbackPort() {
    // Below the range the system hands out to connecting sockets: a client
    // that keeps reconnecting to a port of that range while nothing listens
    // there may end up connected to itself, and hold the port.
    static std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = static_cast<uint16_t>(20000 + random() % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/talven-gateway-XXXXXX";
    // mkdtemp fills in the X characters in place, so it needs a writable, zero-terminated copy.
    // When it fails, path_ is left empty.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    path_ = ::mkdtemp(text.data()) ? text.data() : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Setting TALVEN_KEEP_TEMP to anything, even an empty string, leaves the files for inspection.
    if (!path_.empty() && !std::getenv("TALVEN_KEEP_TEMP")) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before another process gets its path.
    std::ofstream(file(name)) << text;
    return file(name);
}

std::string Broker::program() {
    // Debian installs the broker in /usr/sbin, which a user's PATH may lack.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/mosquitto").c_str(), X_OK) == 0) return dir + "/mosquitto";
    return "";
}

// Only a reference to the directory is kept. The port is chosen once, so a restarted broker comes
// back at the same address.
Broker::Broker(const TempDir &dir) : dir_(dir), port_(freeLoopbackPort()) { writeConfig(); }

// Rebuilds the whole file from the members, so calling it again after tlsPort_ is set adds the
// second listener and keeps the first. With per_listener_settings the access rules belong to the
// listener above them, so the order of the lines matters.
void Broker::writeConfig() {
    std::string text = "per_listener_settings true\n" + runAs() +
                       "persistence true\n"
                       "persistence_location " +
                       dir_.path() +
                       "/\n"
                       "log_dest file " +
                       dir_.file("mosquitto.log") +
                       "\n"
                       "log_type all\n"
                       "listener " +
                       std::to_string(port_) +
                       " 127.0.0.1\n"
                       "allow_anonymous true\n";
    if (tlsPort_)
        text += "listener " + std::to_string(tlsPort_) +
                " 127.0.0.1\n"
                "cafile " +
                caFile() +
                "\n"
                "certfile " +
                dir_.file("server.crt") +
                "\n"
                "keyfile " +
                dir_.file("server.key") +
                "\n"
                "require_certificate true\n"
                "allow_anonymous false\n"
                "password_file " +
                dir_.file("passwords") + "\n";
    dir_.write("mosquitto.conf", text);
}

bool Broker::addTlsListener(const std::string &password) {
    const std::string d = dir_.path();
    // Elliptic-curve keys: made in milliseconds. The server's name is
    // 127.0.0.1, as an address and as a host name, whichever is checked.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    dir_.write("san.ext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n");
    // The && chain stops at the first command that fails, and that failure becomes the result of
    // the script. After the cd, all output goes to openssl.log.
    std::string script =
        "cd '" + d +
        "' && exec >openssl.log 2>&1 && "
        "openssl req -x509" +
        ec +
        "-keyout ca.key -out ca.crt -days 2 -subj /CN=talven-test-ca && "
        "openssl req" +
        ec +
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile san.ext && "
        "openssl req" +
        ec +
        "-keyout client.key -out client.crt.csr -subj /CN=gateway && "
        "openssl x509 -req -in client.crt.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 && "
        "chmod 644 *.key && "
        "mosquitto_passwd -b -c passwords gateway '" +
        password + "'";
    if (std::system(script.c_str()) != 0) return false;
    tlsPort_ = freeLoopbackPort();
    writeConfig();
    return true;
}

Broker::~Broker() { stop(); }

// Ready means that the plain port accepts a connection. A child that exits first ends the wait
// early and is already reaped, so its pid is cleared. After 5 s the pid is kept, and stop() can
// still end the process.
bool Broker::start() {
    std::string mosquitto = program();
    if (mosquitto.empty()) return false;
    pid_ = spawn({mosquitto, "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.out"));
    auto giveUp = Clock::now() + 5s;
    while (Clock::now() < giveUp) {
        if (accepts(port_)) return true;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Broker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(pid_, 5s);
    pid_ = -1;
}

// A fixed client id without a clean session makes the broker queue messages while this client is
// away. The filter and the callbacks are set before the library's thread starts, because onConnect
// uses them.
Subscriber::Subscriber(uint16_t port, const std::string &id, const std::string &filter) : filter_(filter) {
    mosq_ = mosquitto_new(id.c_str(), false, this);
    mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
    mosquitto_message_callback_set(mosq_, &Subscriber::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // A clean disconnect ends the library's thread by itself.
    mosquitto_disconnect(mosq_);
    // Without force this waits for the thread to end, so no callback can run when the client is
    // destroyed.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// Runs again after a reconnect, so the subscription is renewed then too.
void Subscriber::onConnect(mosquitto *mosq, void *context, int rc) {
    Subscriber *self = static_cast<Subscriber *>(context);
    if (rc != 0) return;
    mosquitto_subscribe(mosq, nullptr, self->filter_.c_str(), 1);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->connected_ = true;
    self->changed_.notify_all();
}

// The library frees the message after the callback, so its contents are copied. The payload has a
// length and need not end in a zero.
void Subscriber::onMessage(mosquitto *, void *context, const mosquitto_message *message) {
    Subscriber *self = static_cast<Subscriber *>(context);
    Message m;
    m.topic = message->topic;
    m.payload.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    m.retained = message->retain;
    m.at = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->messages_.push_back(std::move(m));
    self->changed_.notify_all();
}

// connected_ is never cleared, so this tells whether a connection was ever made, not whether it is
// up now.
bool Subscriber::waitConnected(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    bool ok = changed_.wait_for(hold, limit, [this] { return connected_; });
    hold.unlock();
    // The subscription's acknowledgement comes right after.
    std::this_thread::sleep_for(50ms);
    return ok;
}

void Subscriber::publish(const std::string &topic, const std::string &payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

std::vector<Message> Subscriber::messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
}

std::vector<Message> Subscriber::on(const std::string &topic) {
    std::vector<Message> out;
    // The loop runs over the temporary copy, so moving its elements out leaves messages_ intact.
    for (Message &m : messages())
        if (m.topic == topic) out.push_back(std::move(m));
    return out;
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message> &)> &done,
                         std::chrono::milliseconds limit) {
    // The predicate runs without the lock, on a copy: it may look at the
    // messages through the other members.
    auto giveUp = Clock::now() + limit;
    for (;;) {
        if (done(messages())) return true;
        if (Clock::now() >= giveUp) return false;
        std::unique_lock<std::mutex> hold(mutex_);
        // A message arriving between the check and this wait notifies nobody; the short wait makes
        // sure the next round sees it.
        changed_.wait_for(hold, 20ms);
    }
}

// Counts from the subscriber's creation. To wait for a new message, pass the number already
// received plus one.
bool Subscriber::waitForTopic(const std::string &topic, std::size_t count, std::chrono::milliseconds limit) {
    return waitFor(
        [&](const std::vector<Message> &all) {
            std::size_t n = 0;
            for (const Message &m : all) n += m.topic == topic;
            return n >= count;
        },
        limit);
}

GatewayProcess::GatewayProcess(const std::string &configFile, const std::string &logFile) : logFile_(logFile) {
    pid_ = spawn({TALVEN_COMMAND, "gateway", configFile}, logFile);
}

GatewayProcess::~GatewayProcess() {
    // After stop() the pid is -1 and nothing is left to do. SIGKILL spares a test that returned
    // early the wait for an orderly shutdown.
    if (pid_ > 0) stop(SIGKILL);
}

int GatewayProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int code = reap(pid_, limit);
    pid_ = -1;
    return code;
}

std::string GatewayProcess::log() const { return readFile(logFile_); }

// Expects the gateway to end by itself; one still running at the limit is killed and gives -1. The
// old log goes first because spawn appends, and text from an earlier run could otherwise satisfy a
// check.
RunResult runGatewayOnce(const std::string &configFile, std::chrono::milliseconds limit) {
    std::string logFile = configFile + ".log";
    ::unlink(logFile.c_str());
    pid_t pid = spawn({TALVEN_COMMAND, "gateway", configFile}, logFile);
    RunResult result;
    result.exitCode = reap(pid, limit);
    result.err = readFile(logFile);
    return result;
}

}  // namespace talven::test
