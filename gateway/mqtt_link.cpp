/*
 * Drives one mosquitto client from a single thread: run() connects, lets the library work for a
 * moment, announces the session, sends updates and commits the buffer, turn after turn. The
 * library's callbacks run inside mosquitto_loop() on that same thread, so the session flags and
 * the in-flight map need no lock; the stop request, the flush time and the connected flag are
 * atomic. An update goes from the buffer through pump() into the in-flight map until onPublish()
 * acknowledges it. After a failed or broken connection lost() requeues what was unacknowledged and
 * sets the time of the next attempt.
 */
#include "gateway/mqtt_link.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

#include "gateway/broker_access.h"
#include "gateway/log.h"

namespace talven::gateway {
namespace {

constexpr int QOS = 1;
constexpr std::size_t WINDOW = 100;  // updates sent but not yet acknowledged
constexpr int LOOP_MS = 1;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);

}  // namespace

MqttLink::MqttLink(const BrokerConfig &broker, const std::string &gatewayId, OutageBuffer &buffer, int commitMs,
                   int statsS, MessageHandler onMessage, StatsSource stats)
    : broker_(broker), prefix_("talven/" + gatewayId + "/"), buffer_(buffer), commitMs_(commitMs), statsPeriod_(statsS),
      onMessage_(std::move(onMessage)), stats_(std::move(stats)) {}

MqttLink::~MqttLink() {
    // For an owner that did not call stop(). The thread has to end before the client it uses is
    // destroyed.
    if (thread_.joinable()) stop(0);
    if (mosq_) mosquitto_destroy(mosq_);
}

void MqttLink::start() {
    mosq_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("cannot create the broker client");
    thread_ = std::thread([this] { run(); });
}

void MqttLink::stop(int flushMs) {
    // Stored before the flag, so the loop finds the right limit when it first sees the stop.
    flushMs_ = flushMs;
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

// Needed again for every connection, as reinitialising the client clears its callbacks, will and
// access settings. The will must be set before connecting, because it travels in the connect
// packet.
bool MqttLink::configure() {
    mosquitto_connect_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttLink::onPublish);
    mosquitto_message_callback_set(mosq_, &MqttLink::onMessage);
    // The window is kept here; the library sends at once what it is given.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    std::string status = statusTopic();
    int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", QOS, true);
    if (rc == MOSQ_ERR_SUCCESS) rc = applyBrokerAccess(mosq_, broker_);
    if (rc != MOSQ_ERR_SUCCESS) {
        log("broker: cannot set up the client: " + std::string(mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

void MqttLink::tryConnect() {
    // A fresh client for every connection: the library's queue of what the
    // last one had not delivered is dropped, the buffer sends it again.
    mosquitto_reinitialise(mosq_, broker_.clientId.c_str(), true, this);
    if (!configure()) {
        nextAttempt_ = Clock::now() + std::chrono::milliseconds(broker_.reconnectMaxMs);
        return;
    }
    // Without waiting for the TCP connection: the loop below sees it made
    // or failed, and a stop is not held up by a broker that does not answer.
    int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, broker_.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
        lost(why.c_str());
        return;
    }
    // Says only that an attempt is under way; sessionReady_ waits for the broker's answer.
    socketOpen_ = true;
    connectStarted_ = Clock::now();
}

void MqttLink::lost(const char *why) {
    // A broker that stays away with the same reason is logged once, not at each attempt.
    if (sessionReady_ || lastProblem_ != why)
        log("broker " + broker_.host + ":" + std::to_string(broker_.port) + ": " + why + "; buffering, " +
            std::to_string(buffer_.size()) + " updates waiting");
    lastProblem_ = why;
    connected_ = false;
    socketOpen_ = false;
    sessionReady_ = false;
    justConnected_ = false;
    inFlight_.clear();
    buffer_.requeue();
    // With limits of 1000 and 5000 ms the waits are 1000, 2000, 4000, then 5000; an accepted
    // session sets the delay back to 0.
    delayMs_ = delayMs_ == 0 ? broker_.reconnectMinMs : std::min(delayMs_ * 2, broker_.reconnectMaxMs);
    nextAttempt_ = Clock::now() + std::chrono::milliseconds(delayMs_);
}

void MqttLink::publishDirect(const std::string &topic, const std::string &payload, bool retained, int *mid) {
    mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, retained);
}

// Fills the window until 100 updates are unacknowledged or none waits. When a publish fails, its
// update is already marked as handed out, and lost() makes it wait again with the others.
void MqttLink::pump() {
    while (inFlight_.size() < WINDOW) {
        Update u;
        if (!buffer_.next(&u)) return;
        int mid = 0;
        int rc = mosquitto_publish(mosq_, &mid, u.topic.c_str(), static_cast<int>(u.payload.size()), u.payload.data(),
                                   QOS, u.retained);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost(mosquitto_strerror(rc));
            return;
        }
        // The acknowledgement is read only in mosquitto_loop(), so the id is on record before
        // onPublish() looks for it.
        inFlight_[mid] = u.seq;
    }
}

void MqttLink::run() {
    using std::chrono::milliseconds;
    nextAttempt_ = Clock::now();
    nextStats_ = Clock::now() + statsPeriod_;
    Clock::time_point nextCommit = Clock::now() + milliseconds(commitMs_);
    Clock::time_point flushUntil{};
    bool offlineSent = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (stopping_ && flushUntil == Clock::time_point{}) flushUntil = now + milliseconds(flushMs_.load());
        if (stopping_) {
            bool drained = buffer_.empty() && inFlight_.empty();
            // Without a session the loop ends at once and unsent updates stay in the buffer. With
            // one it goes on until everything is acknowledged or the time is up, then publishes
            // "offline" itself, because the broker discards the will on an orderly disconnect.
            if (!sessionReady_ || drained || now >= flushUntil) {
                if (!sessionReady_) break;
                if (!offlineSent) {
                    publishDirect(statusTopic(), "offline", true, &offlineMid_);
                    offlineSent = true;
                    // Half a second beyond the deadline for the acknowledgement of "offline".
                    flushUntil = std::max(flushUntil, now) + milliseconds(500);
                } else if (offlineAcked_ || now >= flushUntil) {
                    break;
                }
            }
        }
        if (!socketOpen_ && !stopping_ && now >= nextAttempt_) tryConnect();
        // Covers a TCP connection that is never made as well as a broker that takes it and then
        // stays silent.
        if (socketOpen_ && !sessionReady_ && now - connectStarted_ > CONNECT_LIMIT) lost("no answer to the connection");
        if (socketOpen_) {
            int rc = mosquitto_loop(mosq_, LOOP_MS, 1);
            // A callback may have called lost() during the loop call; testing socketOpen_ again
            // keeps one failure from doubling the delay twice.
            if (rc != MOSQ_ERR_SUCCESS && socketOpen_)
                lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            if (sessionReady_ && justConnected_) announce();
            if (sessionReady_) pump();
            if (sessionReady_ && stats_ && Clock::now() >= nextStats_) {
                int mid;
                publishDirect(prefix_ + "stats", stats_(), true, &mid);
                nextStats_ = Clock::now() + statsPeriod_;
            }
        } else {
            std::this_thread::sleep_for(milliseconds(LOOP_MS));
        }
        if (Clock::now() >= nextCommit) {
            buffer_.commit();
            nextCommit = Clock::now() + milliseconds(commitMs_);
        }
    }
    if (socketOpen_) {
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {}
    }
    connected_ = false;
    buffer_.requeue();
    buffer_.commit();
}

void MqttLink::onConnect(mosquitto *, void *context, int rc) {
    MqttLink *self = static_cast<MqttLink *>(context);
    if (rc != 0) {
        self->lost(mosquitto_connack_string(rc));
        return;
    }
    // The subscription and the announcements go out from the loop, not
    // from inside the library's callback.
    self->sessionReady_ = true;
    self->justConnected_ = true;
    self->connected_ = true;
    self->delayMs_ = 0;
    self->lastProblem_.clear();
}

void MqttLink::announce() {
    justConnected_ = false;
    log("broker " + broker_.host + ":" + std::to_string(broker_.port) + ": connected, " +
        std::to_string(buffer_.size()) + " updates to send");
    int mid;
    // The plus stands for exactly one level: with gateway plant1, talven/plant1/speed/set arrives
    // and talven/plant1/a/b/set does not.
    std::string sets = prefix_ + "+/set";
    mosquitto_subscribe(mosq_, &mid, sets.c_str(), QOS);
    publishDirect(statusTopic(), "online", true, &mid);
    if (stats_) publishDirect(prefix_ + "stats", stats_(), true, &mid);
    nextStats_ = Clock::now() + statsPeriod_;
}

void MqttLink::onDisconnect(mosquitto *, void *context, int rc) {
    MqttLink *self = static_cast<MqttLink *>(context);
    if (rc != 0 && self->socketOpen_) self->lost("connection lost");
}

void MqttLink::onPublish(mosquitto *, void *context, int mid) {
    MqttLink *self = static_cast<MqttLink *>(context);
    if (mid == self->offlineMid_) self->offlineAcked_ = true;
    auto it = self->inFlight_.find(mid);
    // The ids of announcements and counters are not in the map and end here.
    if (it == self->inFlight_.end()) return;
    self->buffer_.acknowledge(it->second);
    self->inFlight_.erase(it);
}

void MqttLink::onMessage(mosquitto *, void *context, const mosquitto_message *message) {
    MqttLink *self = static_cast<MqttLink *>(context);
    // A retained write would be carried out again on every connection.
    if (message->retain) return;
    std::string payload(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    self->onMessage_(message->topic, payload);
}

}  // namespace talven::gateway
