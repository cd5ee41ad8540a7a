// The connection to the broker, on a thread of its own: connects with the
// status topic's last will ("offline", retained), announces "online",
// subscribes to the write topics, and sends the outage buffer's updates in
// order with QoS 1, a window of them unacknowledged at a time. An update
// leaves the buffer only when the broker acknowledged it; a lost
// connection hands every unacknowledged one back, and the next connection
// starts afresh (the client library's own queue is discarded with it) after
// a back-off that doubles from the shortest to the longest delay.
#ifndef TALVEN_GATEWAY_MQTT_LINK_H
#define TALVEN_GATEWAY_MQTT_LINK_H

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/config.h"
#include "gateway/outage_buffer.h"

struct mosquitto;
struct mosquitto_message;

namespace talven::gateway {

class MqttLink {
public:
    // Called on the link's thread for every message on a subscribed topic
    // that the broker did not deliver as a retained one.
    using MessageHandler = std::function<void(const std::string &topic, const std::string &payload)>;
    // Called on the link's thread now and then, to publish the counters.
    using StatsSource = std::function<std::string()>;

    MqttLink(const BrokerConfig &broker, const std::string &gatewayId, OutageBuffer &buffer, int commitMs, int statsS,
             MessageHandler onMessage, StatsSource stats);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    void start();
    // Sends what is buffered for at most `flushMs`, publishes "offline",
    // disconnects and joins the thread.
    void stop(int flushMs);

    bool connected() const { return connected_.load(); }
    std::string statusTopic() const { return prefix_ + "status"; }

private:
    void run();
    bool configure();
    void tryConnect();
    void pump();
    void announce();
    void lost(const char *why);
    void publishDirect(const std::string &topic, const std::string &payload, bool retained, int *mid);

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    using Clock = std::chrono::steady_clock;

    BrokerConfig broker_;
    std::string prefix_;  // "talven/GATEWAY/"
    OutageBuffer &buffer_;
    int commitMs_;
    std::chrono::seconds statsPeriod_;
    MessageHandler onMessage_;
    StatsSource stats_;

    mosquitto *mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> flushMs_{0};
    std::atomic<bool> connected_{false};
    bool socketOpen_ = false;
    bool sessionReady_ = false;         // CONNACK accepted
    bool justConnected_ = false;        // not announced yet
    std::map<int, uint64_t> inFlight_;  // message id -> update
    int offlineMid_ = -1;
    bool offlineAcked_ = false;
    int delayMs_ = 0;
    Clock::time_point nextAttempt_;
    Clock::time_point connectStarted_;
    Clock::time_point nextStats_;
    std::string lastProblem_;
};

}  // namespace talven::gateway

#endif
