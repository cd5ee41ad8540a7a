/*
 * Runs a Sparkplug edge node on a thread of its own: births describe the node and its devices,
 * data messages carry changes, deaths end them. Samples come in through a queue under the mutex;
 * the loop takes them over, apply() marks changed metrics as dirty, and reconcile() compares that
 * state with what has been announced and publishes what is due. The library's callbacks run inside
 * its loop call on the same thread and leave births to reconcile(). While no data may be sent,
 * changes are held in memory and go out as historical data after the next births.
 */
#include "gateway/sparkplug/edge_node.h"

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "gateway/broker_access.h"
#include "gateway/log.h"

namespace talven::gateway::sparkplug {
namespace {

constexpr int LOOP_MS = 5;
constexpr const char *NAMESPACE = "spBv1.0";
constexpr const char *BD_SEQ = "bdSeq";
constexpr const char *REBIRTH = "Node Control/Rebirth";

uint64_t millisecondsOf(EdgeNode::Wall::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

bool changed(const TagConfig &tag, double before, double now) {
    // A difference with NaN never exceeds a deadband, so a switch to or from NaN is tested on its
    // own.
    if (std::isnan(before) != std::isnan(now)) return true;
    double difference = std::fabs(now - before);
    // `before` is the last reported value, not the last one read, so a slow drift adds up: with a
    // deadband of 5 and 100 reported, 105 stays quiet and 106 is a change.
    return tag.deadband == 0 ? difference != 0 : difference > tag.deadband;
}

void setQuality(wire::Payload::Metric *metric, int32_t quality) {
    wire::Payload::PropertySet *properties = metric->mutable_properties();
    // Keys and values are parallel lists, the first value belonging to the first key, so both must
    // be added together.
    properties->add_keys("Quality");
    wire::Payload::PropertyValue *value = properties->add_values();
    value->set_type(INT32);
    // The protobuf field is unsigned; the type INT32 tells the reader to take the bits as signed.
    value->set_int_value(static_cast<uint32_t>(quality));
}

}  // namespace

EdgeNode::EdgeNode(const GatewayConfig &config, const std::vector<TagElements> &elements, Write write)
    : config_(config), elements_(elements), write_(std::move(write)), table_(buildMetricTable(config, elements)),
      metrics_(table_.metrics.size()), devices_(table_.devices.size()) {
    // Without a primary host the topic stays empty, and live() then asks for the connection alone.
    if (!config.sparkplug.primaryHost.empty())
        stateTopic_ = std::string(NAMESPACE) + "/STATE/" + config.sparkplug.primaryHost;
}

EdgeNode::~EdgeNode() {
    // The thread uses the client, so it has to be joined before the client is destroyed.
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

void EdgeNode::start() {
    mosq_ = mosquitto_new(config_.sparkplug.clientId.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("cannot create the broker client of the edge node");
    thread_ = std::thread([this] { run(); });
}

void EdgeNode::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

// A null `values` stands for a failed read and becomes bad quality in apply(); the text of the
// reason is not used. The values are copied into the queue, so the caller's object need not
// outlive the call, and all publishing stays on the loop's thread.
void EdgeNode::sample(std::size_t tag, const TagValues *values, const std::string &, Wall::time_point ts) {
    Sample s{tag, values ? std::optional<TagValues>(*values) : std::nullopt, ts};
    std::lock_guard<std::mutex> hold(mutex_);
    samples_.push_back(std::move(s));
}

// With group g and node n, NBIRTH gives spBv1.0/g/NBIRTH/n; deviceTopic() adds the device's name
// as one more level.
std::string EdgeNode::topic(const char *type) const {
    return std::string(NAMESPACE) + "/" + config_.sparkplug.group + "/" + type + "/" + config_.sparkplug.node;
}

std::string EdgeNode::deviceTopic(const char *type, std::size_t device) const {
    return topic(type) + "/" + table_.devices[device].name;
}

// Decides between sending and holding: connected, and the primary host, if one is configured, has
// said that it is online.
bool EdgeNode::live() const { return connected_ && (stateTopic_.empty() || hostOnline_); }

// --- the connection -------------------------------------------------------

// The session's bdSeq: all of an NDEATH, the first metric of an NBIRTH.
wire::Payload EdgeNode::sessionPayload() const {
    wire::Payload payload;
    payload.set_timestamp(millisecondsOf(Wall::now()));
    wire::Payload::Metric *metric = payload.add_metrics();
    metric->set_name(BD_SEQ);
    metric->set_timestamp(payload.timestamp());
    metric->set_datatype(UINT64);
    metric->set_long_value(bdSeq_);
    return payload;
}

bool EdgeNode::configure() {
    mosquitto_connect_callback_set(mosq_, &EdgeNode::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &EdgeNode::onDisconnect);
    mosquitto_message_callback_set(mosq_, &EdgeNode::onMessage);
    // The broker keeps these bytes and sends them if the connection breaks, so the timestamp is
    // that of the set-up. The bdSeq ties the death to the NBIRTH of the same session.
    std::string death = sessionPayload().SerializeAsString();
    std::string deathTopic = topic("NDEATH");
    int rc = mosquitto_will_set(mosq_, deathTopic.c_str(), static_cast<int>(death.size()), death.data(), 1, false);
    if (rc == MOSQ_ERR_SUCCESS) rc = applyBrokerAccess(mosq_, config_.broker);
    if (rc != MOSQ_ERR_SUCCESS) {
        log("sparkplug: cannot set up the client: " + std::string(mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

void EdgeNode::tryConnect() {
    mosquitto_reinitialise(mosq_, config_.sparkplug.clientId.c_str(), true, this);
    // Every connection is a session of its own, told apart by its bdSeq.
    bdSeq_ = nextBdSeq_++;
    if (!configure()) {
        nextAttempt_ = Clock::now() + std::chrono::milliseconds(config_.broker.reconnectMaxMs);
        return;
    }
    // Success means only that the TCP connection stands; whether the broker accepts the session
    // comes later, in onConnect().
    int rc = mosquitto_connect(mosq_, config_.broker.host.c_str(), config_.broker.port, config_.broker.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
        return;
    }
    socketOpen_ = true;
}

void EdgeNode::lost(const std::string &why) {
    // Tested before the flags are cleared: the end of a working session is logged every time, a
    // repeated reason between attempts only once.
    if (connected_ || lastProblem_ != why)
        log("sparkplug: broker " + config_.broker.host + ":" + std::to_string(config_.broker.port) + ": " + why +
            "; holding data");
    lastProblem_ = why;
    socketOpen_ = false;
    connected_ = false;
    justConnected_ = false;
    // The host's state was learned over this connection and has to be heard again on the next one
    // before data flows.
    hostOnline_ = false;
    endSession();
    const BrokerConfig &broker = config_.broker;
    // Zero means that the last session was accepted, so the shortest delay comes first and doubles
    // from there up to the longest.
    delayMs_ = delayMs_ == 0 ? broker.reconnectMinMs : std::min(delayMs_ * 2, broker.reconnectMaxMs);
    nextAttempt_ = Clock::now() + std::chrono::milliseconds(delayMs_);
}

// Forgets only which births were made. Values, dirty marks and the dead mark stay, so reconcile()
// can make the births again from what is known.
void EdgeNode::endSession() {
    nodeBorn_ = false;
    for (DeviceState &device : devices_) device.born = false;
}

// An orderly disconnect makes the broker drop the will, so a planned stop sends the death itself.
// It does not go through publish(), which would give it a sequence number.
void EdgeNode::sendDeath() {
    wire::Payload payload = sessionPayload();
    std::string bytes = payload.SerializeAsString();
    std::string t = topic("NDEATH");
    mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1, false);
}

void EdgeNode::run() {
    nextAttempt_ = Clock::now();
    while (!stopping_) {
        if (!socketOpen_ && Clock::now() >= nextAttempt_) tryConnect();
        if (socketOpen_) {
            int rc = mosquitto_loop(mosq_, LOOP_MS, 1);
            // A callback may already have called lost() during the call; then socketOpen_ is false
            // and the failure is not counted twice.
            if (rc != MOSQ_ERR_SUCCESS && socketOpen_)
                lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            if (connected_ && justConnected_) subscribe();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_MS));
        }
        // Runs with or without a connection: samples keep the state current during an outage, and
        // reconcile() turns their changes into held messages.
        applySamples();
        reconcile();
    }
    if (connected_) {
        sendDeath();
        mosquitto_disconnect(mosq_);
        // Up to twenty turns of at most 10 ms let the death and the disconnect leave; an error
        // ends them early.
        for (int i = 0; i < 20 && mosquitto_loop(mosq_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {}
    }
    if (!held_.empty()) log("sparkplug: " + std::to_string(held_.size()) + " held data messages not delivered");
}

void EdgeNode::onConnect(mosquitto *, void *context, int rc) {
    EdgeNode *self = static_cast<EdgeNode *>(context);
    if (rc != 0) {
        self->lost(mosquitto_connack_string(rc));
        return;
    }
    self->connected_ = true;
    self->delayMs_ = 0;
    self->lastProblem_.clear();
    // Subscribed from the loop, not from inside the library's callback.
    self->justConnected_ = true;
}

// The loop calls this ahead of reconcile(), so the command topics are asked for before the first
// birth of the session goes out.
void EdgeNode::subscribe() {
    justConnected_ = false;
    log("sparkplug: edge node " + config_.sparkplug.group + "/" + config_.sparkplug.node + " connected, bdSeq " +
        std::to_string(bdSeq_));
    std::string ncmd = topic("NCMD"), dcmd = topic("DCMD") + "/+";
    mosquitto_subscribe(mosq_, nullptr, ncmd.c_str(), 1);
    mosquitto_subscribe(mosq_, nullptr, dcmd.c_str(), 1);
    // With a primary host configured, the message on this topic is what makes live() true and so
    // releases the births.
    if (!stateTopic_.empty()) mosquitto_subscribe(mosq_, nullptr, stateTopic_.c_str(), 1);
}

void EdgeNode::onDisconnect(mosquitto *, void *context, int rc) {
    EdgeNode *self = static_cast<EdgeNode *>(context);
    if (rc != 0 && self->socketOpen_) self->lost("connection lost");
}

void EdgeNode::onMessage(mosquitto *, void *context, const mosquitto_message *message) {
    EdgeNode *self = static_cast<EdgeNode *>(context);
    // Looked at before the retain test below, because a host's state normally arrives as a
    // retained message and must count.
    if (!self->stateTopic_.empty() && self->stateTopic_ == message->topic) {
        self->onState(
            std::string(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen)));
        return;
    }
    // A retained command would be carried out again on every connection.
    if (message->retain) return;
    self->onCommand(message);
}

// --- what the lines read ---------------------------------------------------

void EdgeNode::applySamples() {
    std::deque<Sample> samples;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Taken over in one step, so threads calling sample() do not wait while the samples are
        // worked through.
        samples.swap(samples_);
    }
    for (const Sample &s : samples) apply(s);
}

void EdgeNode::apply(const Sample &s) {
    const TagConfig &tag = config_.tags[s.tag];
    DeviceState &device = devices_[table_.deviceOfTag[s.tag]];
    // The first successful read of a dead device starts its waking. From here each of its metrics
    // must be read once more before mayBeBorn() agrees, so that the new birth does not mix in
    // readings from before the death.
    if (device.dead && s.values && !device.waking) {
        device.waking = true;
        for (std::size_t m : table_.devices[table_.deviceOfTag[s.tag]].metrics) metrics_[m].fresh = false;
    }
    for (std::size_t m : table_.metricsOfTag[s.tag]) {
        MetricState &state = metrics_[m];
        if (s.values) {
            double value = (*s.values)[table_.metrics[m].element];
            // A first value and a return from bad quality are reported whatever the deadband says.
            // Only the return also counts as a change of quality, since a first value has no
            // earlier state to correct.
            if (!state.known || !state.good) {
                state.dirty = true;
                state.qualityChanged = state.known;
            } else if (changed(tag, state.reported, value)) {
                state.dirty = true;
            }
            state.value = value;
            state.good = true;
        } else {
            // Only the first of several failed reads in a row is reported; the last good value is
            // kept but not sent while the quality is bad.
            if (!state.known || state.good) {
                state.dirty = true;
                state.qualityChanged = true;
            }
            state.good = false;
        }
        // Known means read at least once, even without success; fresh means the same since the
        // device began to wake.
        state.known = true;
        state.fresh = true;
        state.ts = s.ts;
    }
}

// One good metric keeps the device alive; it counts as dead only when all of its metrics are bad.
bool EdgeNode::deviceAlive(std::size_t device) const {
    for (std::size_t m : table_.devices[device].metrics)
        if (metrics_[m].good) return true;
    return false;
}

bool EdgeNode::deviceComplete(std::size_t device) const {
    for (std::size_t m : table_.devices[device].metrics)
        if (!metrics_[m].known) return false;
    return true;
}

// The birth lists every metric of the device, so each must have been read and at least one must be
// good. After a DDEATH each must also have been read since the device began to wake.
bool EdgeNode::mayBeBorn(std::size_t device) const {
    if (!deviceComplete(device) || !deviceAlive(device)) return false;
    if (!devices_[device].dead) return true;
    if (!devices_[device].waking) return false;
    for (std::size_t m : table_.devices[device].metrics)
        if (!metrics_[m].fresh) return false;
    return true;
}

// Writes the metric and marks it as told. As the dirty mark is cleared here, the caller has to
// publish or hold the payload, or the change is gone.
void EdgeNode::addMetric(wire::Payload *payload, std::size_t m, bool birth, bool historical) {
    const MetricDef &def = table_.metrics[m];
    MetricState &state = metrics_[m];
    wire::Payload::Metric *metric = payload->add_metrics();
    // Only the birth ties the name to the alias; data messages carry the alias alone, which is why
    // they need a birth before them.
    if (birth) metric->set_name(def.name);
    metric->set_alias(def.alias);
    metric->set_timestamp(millisecondsOf(state.ts));
    metric->set_datatype(def.datatype);
    if (historical) metric->set_is_historical(true);
    if (state.good) {
        setValue(metric, def.datatype, state.value);
        // Good quality is stated only to take back an earlier bad one; a birth does not need it.
        if (state.qualityChanged && !birth) setQuality(metric, QUALITY_GOOD);
        // The next deadband test measures from this value, also when the message is held and not
        // sent yet.
        state.reported = state.value;
        state.everReported = true;
    } else {
        metric->set_is_null(true);
        setQuality(metric, QUALITY_BAD);
    }
    state.dirty = false;
    state.qualityChanged = false;
}

// Births, device deaths and data share one sequence, by which the host notices a missing message.
// The number is given at sending, so a held message gets one that fits the session it goes out in.
// A failure calls lost(), after which callers must ask live() again.
void EdgeNode::publish(const std::string &t, wire::Payload &payload) {
    payload.set_seq(seq_++);  // wraps at 256 with the type
    std::string bytes = payload.SerializeAsString();
    int rc = mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(bytes.size()), bytes.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) lost(mosquitto_strerror(rc));
}

void EdgeNode::sendBirths() {
    // A new NBIRTH voids the device births before it, also when a rebirth is asked for within a
    // running session.
    endSession();
    // The NBIRTH carries 0, the first DBIRTH after it 1.
    seq_ = 0;
    wire::Payload payload = sessionPayload();
    wire::Payload::Metric *rebirth = payload.add_metrics();
    rebirth->set_name(REBIRTH);
    rebirth->set_timestamp(payload.timestamp());
    rebirth->set_datatype(BOOLEAN);
    rebirth->set_boolean_value(false);
    publish(topic("NBIRTH"), payload);
    nodeBorn_ = true;
    // Devices that are not ready are passed over; reconcile() gives each its birth once
    // mayBeBorn() agrees.
    for (std::size_t d = 0; d < devices_.size(); ++d)
        if (mayBeBorn(d)) sendDeviceBirth(d);
}

void EdgeNode::sendDeviceBirth(std::size_t d) {
    wire::Payload payload;
    payload.set_timestamp(millisecondsOf(Wall::now()));
    for (std::size_t m : table_.devices[d].metrics) addMetric(&payload, m, true, false);
    publish(deviceTopic("DBIRTH", d), payload);
    devices_[d].born = true;
    devices_[d].dead = false;
    devices_[d].waking = false;
}

void EdgeNode::sendHeld() {
    // live() is asked for every message, because a failed publish ends the session; the messages
    // still queued then stay held.
    while (!held_.empty() && live()) {
        Held held = std::move(held_.front());
        held_.pop_front();
        // Only a device born in this session may have data.
        if (!devices_[held.device].born) {
            ++heldDropped_;
            continue;
        }
        publish(deviceTopic("DDATA", held.device), held.payload);
    }
}

void EdgeNode::reconcile() {
    if (live() && (!nodeBorn_ || rebirth_)) {
        rebirth_ = false;
        sendBirths();
        // After the births, which define the aliases the held data uses, and before the changes of
        // this turn, so older data goes out first.
        sendHeld();
    }
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        // A publish that finds the connection gone turns the rest to holding.
        const bool sending = live();
        DeviceState &device = devices_[d];
        // The dead mark is set only here, for a device already announced. One that fails while
        // nothing can be sent is just left out of the next births.
        if (sending && device.born && !deviceAlive(d)) {
            wire::Payload payload;
            payload.set_timestamp(millisecondsOf(Wall::now()));
            publish(deviceTopic("DDEATH", d), payload);
            device.born = false;
            device.dead = true;
            device.waking = false;
            continue;
        }
        // Changes of an unborn device are not sent as data; they stay marked until its birth
        // carries the current values.
        if (sending && !device.born) {
            if (mayBeBorn(d)) sendDeviceBirth(d);
            continue;
        }
        wire::Payload payload;
        for (std::size_t m : table_.devices[d].metrics)
            // What was never reported has no history: the next birth brings it.
            if (metrics_[m].dirty && metrics_[m].known && (sending || metrics_[m].everReported))
                addMetric(&payload, m, false, !sending);
        if (payload.metrics_size() == 0) continue;
        payload.set_timestamp(millisecondsOf(Wall::now()));
        if (sending) {
            publish(deviceTopic("DDATA", d), payload);
            continue;
        }
        // The limit counts messages, and one message holds all changes of one device in one turn.
        // The oldest goes first, so the latest history is what remains.
        if (held_.size() >= config_.bufferSize) {
            held_.pop_front();
            if (heldDropped_++ == 0) log("sparkplug: the held data is full; the oldest is dropped");
        }
        held_.push_back({d, std::move(payload)});
    }
}

// --- commands ---------------------------------------------------------------

void EdgeNode::onState(const std::string &text) {
    bool online;
    // Parsing without exceptions: text that is not JSON gives a value that is no object and falls
    // through to the plain words ONLINE and OFFLINE. Anything else is logged and leaves the host's
    // state as it was.
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (state.is_object() && state.contains("online") && state["online"].is_boolean())
        online = state["online"].get<bool>();
    else if (text == "ONLINE" || text == "OFFLINE")
        online = text == "ONLINE";
    else
        return log("sparkplug: " + stateTopic_ + ": not a STATE payload: " + text.substr(0, 64));
    // A repeated state changes nothing, so a second "online" does not bring new births.
    if (online == hostOnline_) return;
    hostOnline_ = online;
    log("sparkplug: primary host " + config_.sparkplug.primaryHost + (online ? " online" : " offline; holding data"));
    // Its view of this node ends with it: births again when it returns.
    if (!online) endSession();
}

void EdgeNode::refuse(const std::string &what, const std::string &why) {
    log("sparkplug: " + what + " refused: " + why);
}

void EdgeNode::onCommand(const mosquitto_message *message) {
    wire::Payload payload;
    std::string topicText = message->topic;
    if (!payload.ParseFromArray(message->payload, message->payloadlen))
        return refuse(topicText, "the payload does not decode");
    std::string ncmd = topic("NCMD"), dcmd = topic("DCMD") + "/";
    if (topicText == ncmd) return onNodeCommand(payload);
    // What follows the prefix is the device's name: spBv1.0/g/DCMD/n/press1 leaves press1.
    if (topicText.compare(0, dcmd.size(), dcmd) == 0) return onDeviceCommand(topicText.substr(dcmd.size()), payload);
}

void EdgeNode::onNodeCommand(const wire::Payload &payload) {
    for (const wire::Payload::Metric &metric : payload.metrics()) {
        if (metric.name() == REBIRTH) {
            if (metric.value_case() == wire::Payload::Metric::kBooleanValue && metric.boolean_value()) {
                log("sparkplug: rebirth asked for");
                // Only noted here; reconcile() sends the births outside the callback and once
                // live() allows it. Several requests before that lead to one rebirth.
                rebirth_ = true;
            }
            continue;
        }
        refuse("NCMD " + metric.name(), "the node has no such writable metric");
    }
}

void EdgeNode::onDeviceCommand(const std::string &device, const wire::Payload &payload) {
    std::size_t d = 0;
    while (d < table_.devices.size() && table_.devices[d].name != device) ++d;
    if (d == table_.devices.size()) return refuse("DCMD " + device, "no device of this node is named so");
    // Metrics are handled one by one: a refused one does not stop those after it, and writes
    // already passed on stay.
    for (const wire::Payload::Metric &metric : payload.metrics()) {
        const MetricDef *def = nullptr;
        for (std::size_t m : table_.devices[d].metrics) {
            const MetricDef &candidate = table_.metrics[m];
            // An alias, when given, decides alone; the name is compared only without one.
            if (metric.has_alias() ? candidate.alias == metric.alias() : candidate.name == metric.name())
                def = &candidate;
        }
        std::string what =
            "DCMD " + device + "/" + (metric.has_alias() ? "alias " + std::to_string(metric.alias()) : metric.name());
        if (!def) {
            refuse(what, "the device has no such metric");
            continue;
        }
        const TagConfig &tag = config_.tags[def->tag];
        const TagElements &e = elements_[def->tag];
        nlohmann::json value;
        std::vector<uint16_t> words;
        std::string why;
        // The first check that fails leaves its reason in `why` for refuse() below. A value that
        // passes is turned into JSON and then into the words for the whole tag.
        if (!tag.writable)
            why = "the tag " + tag.name + " is not writable";
        else if (!def->wholeTag)
            why = "an element of an array tag is written with the whole array on the JSON topic";
        else if (commandValue(metric, &value, &why) && encodeValue(tag, value, e.values, e.asArray, &words, &why)) {
            log("sparkplug: " + what + ": writing " + value.dump() + " to " + tag.name);
            // The metric's state is not touched here; the host sees the new value when a later
            // sample brings it.
            write_(def->tag, std::move(words));
            continue;
        }
        refuse(what, why);
    }
}

}  // namespace talven::gateway::sparkplug
