// The gateway as a Sparkplug B edge node: its own connection to the broker
// (the node's death certificate is that connection's will), one device per
// unit, births with every metric, data by exception under aliases, deaths
// and births of devices as their units fail and return, commands back.
//
// Everything the node sends carries the node's sequence number (0-255,
// wrapping). A session is one broker connection: its bdSeq is in the
// NBIRTH and in the NDEATH the broker holds as the will.
//
// Data flows while the broker is there and, when a primary host is named,
// while its STATE says online. Otherwise the changes are held, in order and
// bounded, and follow the next births as historical metrics with the time
// of their reads.
#ifndef TALVEN_GATEWAY_SPARKPLUG_EDGE_NODE_H
#define TALVEN_GATEWAY_SPARKPLUG_EDGE_NODE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/sparkplug/metrics.h"
#include "gateway/tag_codec.h"

struct mosquitto;
struct mosquitto_message;

namespace talven::gateway::sparkplug {

class EdgeNode {
public:
    using Wall = std::chrono::system_clock;
    // A checked write for the tag's line.
    using Write = std::function<void(std::size_t tag, std::vector<uint16_t> words)>;

    EdgeNode(const GatewayConfig &config, const std::vector<TagElements> &elements, Write write);
    ~EdgeNode();
    EdgeNode(const EdgeNode &) = delete;
    EdgeNode &operator=(const EdgeNode &) = delete;

    void start();
    // Sends the NDEATH and disconnects.
    void stop();

    // From the lines' threads: the outcome of a read of the tag.
    void sample(std::size_t tag, const TagValues *values, const std::string &error, Wall::time_point ts);

private:
    using Clock = std::chrono::steady_clock;
    struct Sample {
        std::size_t tag;
        std::optional<TagValues> values;
        Wall::time_point ts;
    };
    struct MetricState {
        bool known = false;  // read at least once
        bool good = false;
        double value = 0;
        double reported = 0;  // as last sent or held
        bool everReported = false;
        bool fresh = false;  // read since its device began waking
        Wall::time_point ts;
        bool dirty = false;           // to be reported
        bool qualityChanged = false;  // report its quality with it
    };
    struct DeviceState {
        bool born = false;  // DBIRTH sent in this session
        // After its DDEATH a device is born again once every metric was
        // read after the first good read (`waking`), not with the first
        // value back and the rest still failed.
        bool dead = false;
        bool waking = false;
    };
    struct Held {
        std::size_t device;
        wire::Payload payload;
    };

    void run();
    void tryConnect();
    bool configure();
    void lost(const std::string &why);
    void subscribe();
    bool live() const;
    void endSession();

    void applySamples();
    void apply(const Sample &sample);
    void reconcile();
    void sendBirths();
    void sendHeld();
    void sendDeviceBirth(std::size_t device);
    void addMetric(wire::Payload *payload, std::size_t metric, bool birth, bool historical);
    bool deviceAlive(std::size_t device) const;
    bool deviceComplete(std::size_t device) const;
    bool mayBeBorn(std::size_t device) const;
    void publish(const std::string &topic, wire::Payload &payload);
    void sendDeath();
    wire::Payload sessionPayload() const;
    std::string topic(const char *type) const;
    std::string deviceTopic(const char *type, std::size_t device) const;

    void onCommand(const mosquitto_message *message);
    void onState(const std::string &payload);
    void onNodeCommand(const wire::Payload &payload);
    void onDeviceCommand(const std::string &device, const wire::Payload &payload);
    void refuse(const std::string &what, const std::string &why);

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    const GatewayConfig &config_;
    const std::vector<TagElements> &elements_;
    Write write_;
    MetricTable table_;
    std::vector<MetricState> metrics_;
    std::vector<DeviceState> devices_;

    std::mutex mutex_;  // guards samples_
    std::deque<Sample> samples_;

    // The run thread's own from here on (the client's callbacks run in it).
    mosquitto *mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool socketOpen_ = false;
    bool connected_ = false;
    bool justConnected_ = false;
    bool hostOnline_ = false;
    bool nodeBorn_ = false;
    bool rebirth_ = false;
    uint8_t seq_ = 0;
    uint8_t bdSeq_ = 0;
    uint8_t nextBdSeq_ = 0;
    std::deque<Held> held_;
    uint64_t heldDropped_ = 0;
    int delayMs_ = 0;
    Clock::time_point nextAttempt_;
    std::string lastProblem_;
    std::string stateTopic_;
};

}  // namespace talven::gateway::sparkplug

#endif
