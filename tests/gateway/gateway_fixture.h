// The real parts the gateway's tests run against: Debian's mosquitto
// broker on a free loopback port, a subscribing client, and the gateway as
// a process of the built talven command.
#ifndef TALVEN_TESTS_GATEWAY_FIXTURE_H
#define TALVEN_TESTS_GATEWAY_FIXTURE_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace talven::test {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// mosquitto with a generated configuration: loopback only, anonymous,
// persistent (so that a subscriber's session and its queued messages
// survive a restart, as on a production broker).
class Broker {
public:
    explicit Broker(const TempDir &dir);
    // Adds a TLS listener that requires a client certificate signed by the
    // test's CA and the user "gateway" with `password` (made with openssl
    // and mosquitto_passwd; false when that failed). Before start().
    bool addTlsListener(const std::string &password);
    uint16_t tlsPort() const { return tlsPort_; }
    // The CA, and a client certificate and key, in the test's directory.
    std::string caFile() const { return dir_.file("ca.crt"); }
    std::string clientCert() const { return dir_.file("client.crt"); }
    std::string clientKey() const { return dir_.file("client.key"); }
    ~Broker();
    // Starts it and waits until it accepts connections; false when it did
    // not come up (or mosquitto is not installed).
    bool start();
    // SIGTERM and wait: the broker saves its sessions on the way out.
    void stop();
    uint16_t port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Where mosquitto was found, "" if nowhere.
    static std::string program();

private:
    void writeConfig();

    const TempDir &dir_;
    uint16_t port_;
    uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::system_clock::time_point at;
};

// A client subscribed to `filter` (talven/#) with QoS 1 and a session kept
// by the broker, reconnecting by itself.
class Subscriber {
public:
    explicit Subscriber(uint16_t port, const std::string &id = "talven-test-subscriber",
                        const std::string &filter = "talven/#");
    ~Subscriber();
    bool waitConnected(std::chrono::milliseconds limit = 5s);
    void publish(const std::string &topic, const std::string &payload);

    std::vector<Message> messages();
    std::vector<Message> on(const std::string &topic);
    // Waits until `done` holds for the messages received so far.
    bool waitFor(const std::function<bool(const std::vector<Message> &)> &done, std::chrono::milliseconds limit);
    // Waits for a message on `topic` after the first `skip` of it.
    bool waitForTopic(const std::string &topic, std::size_t count, std::chrono::milliseconds limit);

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    mosquitto *mosq_ = nullptr;
    std::string filter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<Message> messages_;
};

// `talven gateway FILE` in the background; standard error goes to a file.
class GatewayProcess {
public:
    GatewayProcess(const std::string &configFile, const std::string &logFile);
    ~GatewayProcess();
    // Sends the signal and waits for the exit; the exit code, 128+signal
    // when killed, -1 when it did not end within `limit`.
    int stop(int signal, std::chrono::milliseconds limit = 10s);
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::string logFile_;
};

// What `talven gateway FILE` printed and its exit code, for configurations
// that are refused.
struct RunResult {
    int exitCode = -1;
    std::string err;
};
RunResult runGatewayOnce(const std::string &configFile, std::chrono::milliseconds limit = 10s);

uint16_t freeLoopbackPort();

}  // namespace talven::test

#endif
