/*
 * Builds the running gateway from a configuration, waits for a signal and takes it down again.
 * prepare() loads the driver and resolves tag addresses, start() creates the buffer, the pollers
 * and the optional publishers, and stop() undoes this in dependency order. Readings flow from the
 * poller threads through one publish function into the outage buffer and the console, and
 * separately through an observer to the Sparkplug edge node. Writes from MQTT, Sparkplug and the
 * console meet in the queue of the poller that owns the tag's line.
 */
#include "gateway/gateway.h"

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "gateway/address_book.h"
#include "gateway/config.h"
#include "gateway/console_link.h"
#include "gateway/line_poller.h"
#include "gateway/log.h"
#include "gateway/mqtt_link.h"
#include "gateway/outage_buffer.h"
#include "gateway/sparkplug/edge_node.h"
#include "gateway/tag_codec.h"
#include "runtime/capture/talven_capture.h"
#include "runtime/talven_runtime.h"
#include "tools/builtin_sim.h"

namespace talven::gateway {
namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_CONFIG = 2;

// Failed requests show in the tags' payloads; the runtime's own report of
// each would repeat them on standard error.
void ignoreDriverError(void *, const TalvenDriverError *) {}

void logRuntime(void *, const char *line) { log(std::string("runtime: ") + line); }

// The callbacks handed out in start() capture `this`, and the pollers keep references to config_
// and elements_. Neither may be replaced or resized while pollers exist.
class Gateway {
public:
    explicit Gateway(GatewayConfig config) : config_(std::move(config)) {}
    ~Gateway();

    // Loads the driver and checks every tag against its areas. Throws
    // ConfigError, or std::runtime_error when the driver cannot be loaded.
    void prepare();
    // Throws StoreError, tool::Failure.
    void start();
    void stop();

private:
    void onMessage(const std::string &topic, const std::string &payload);
    // The checks every write goes through, from MQTT or the console; the
    // error when it is refused, "" when `words` are ready for tag `*tag`.
    std::string checkWrite(const std::string &name, nlohmann::json value, std::size_t *tag,
                           std::vector<uint16_t> *words) const;
    void startConsole();
    std::string stats() const;
    std::size_t tagNamed(const std::string &name) const;

    GatewayConfig config_;
    std::unique_ptr<hostkit::Host> host_;
    // Same index as config_.tags, filled by prepare().
    std::vector<TagElements> elements_;
    std::unique_ptr<OutageBuffer> buffer_;
    // One for each line without a port, so the index here is not the line's: with lines on "", "x"
    // and "" there are two.
    std::vector<std::unique_ptr<tool::BuiltInSimulator>> simulators_;
    std::vector<std::unique_ptr<LinePoller>> pollers_;
    std::unique_ptr<MqttLink> link_;
    std::unique_ptr<sparkplug::EdgeNode> edge_;
    std::string prefix_;
    // Outlives the pollers: their ports trace into it.
    std::unique_ptr<ConsoleLink> console_;
};

// Also cleans up when start() throws halfway: stop() tests its optional parts for null, and a
// poller that was never started can be stopped.
Gateway::~Gateway() { stop(); }

void Gateway::prepare() {
    prefix_ = "talven/" + config_.id + "/";
    talvenRuntimeSetReconnectDelays(100, 2000);
    // Before any port opens, so that the file holds every line from its start.
    if (!config_.capture.empty()) {
        // A nonzero return is used as an errno value. It ends prepare(), so the gateway does not
        // run without a capture that was asked for.
        if (int failure =
                talvenRuntimeStartCapture(config_.capture.c_str(), config_.captureLimitBytes, config_.captureFiles))
            throw std::runtime_error("capture file " + config_.capture + ": " + std::strerror(failure));
        log("capture of every line's traffic in " + config_.capture);
    }
    hostkit::HostOptions options;
    options.log = &logRuntime;
    options.driverErrors = &ignoreDriverError;
    // Becomes the largest time-out of the lines: 500, 2000 and 800 give 2000 ms, so no line gets
    // less time than it was configured for.
    int responseTimeoutMs = 1;
    for (const LineConfig &line : config_.lines) {
        if (!line.parameters.empty()) options.parameterFile = line.parameters;
        responseTimeoutMs = std::max(responseTimeoutMs, line.timeoutMs);
    }
    std::string why;
    host_ = hostkit::Host::open(options, &why);
    if (!host_) throw std::runtime_error("cannot load the driver: " + why);
    // The driver has one response time-out for all its ports.
    if (!host_->setResponseTimeout(responseTimeoutMs))
        throw std::runtime_error("the driver did not take a response time-out of " + std::to_string(responseTimeoutMs) +
                                 " ms");

    AddressBook book(*host_);
    // Sized before the loop because resolve() fills the entries in place.
    elements_.resize(config_.tags.size());
    for (std::size_t t = 0; t < config_.tags.size(); ++t) {
        const TagConfig &tag = config_.tags[t];
        bool ascii = asciiFramingOf(config_.units[tag.unit].address);
        // The first address that does not resolve ends the start with file and line, as in
        // "plant.toml:42: tag.address: ...", and leads to the configuration exit code.
        if (!book.resolve(tag.address, tag.type, ascii, &elements_[t], &why))
            throw ConfigError(config_.file + ":" + std::to_string(tag.addressLine) + ": tag.address: " + why);
    }
}

void Gateway::start() {
    std::unique_ptr<UpdateStore> store;
    if (!config_.store.empty()) store = std::make_unique<UpdateStore>(config_.store);
    // Needed before the rest: the publish function and the MQTT link both use this buffer. Without
    // a configured store it gets a null one.
    buffer_ = std::make_unique<OutageBuffer>(config_.bufferSize, std::move(store));
    if (buffer_->restored())
        log("store " + config_.store + ": " + std::to_string(buffer_->restored()) + " updates to deliver");

    console_ = ConsoleLink::create(config_);
    // True in any mode but SPARKPLUG, while the edge node below is made in any mode but JSON; a
    // mode that is neither gets both.
    const bool json = config_.publish != PublishMode::SPARKPLUG;
    // Runs on the threads of the pollers, so the buffer and the console can be called from several
    // at once. The failure test is a text search that relies on the compact form dump() gives,
    // without a space after the colon.
    Publish publish = [this, json](const std::string &topic, const std::string &payload, bool retained) {
        if (json) buffer_->push(topic, payload, retained);
        // Without the JSON topics a write's failure has only the log.
        else if (!retained && payload.find("\"ok\":false") != std::string::npos)
            log("write " + topic.substr(prefix_.size()) + ": " + payload);
        if (console_) console_->published(topic, payload);
    };
    // Adds one poller per line in configuration order. The write paths depend on this, as they use
    // the line index to pick from pollers_.
    for (std::size_t l = 0; l < config_.lines.size(); ++l) {
        std::string port = config_.lines[l].port;
        if (port.empty()) {
            simulators_.push_back(std::make_unique<tool::BuiltInSimulator>());
            port = simulators_.back()->portName();
            log("line " + config_.lines[l].name + ": the built-in simulator on " + port);
        }
        pollers_.push_back(std::make_unique<LinePoller>(*host_, config_, l, port, elements_, publish,
                                                        console_ ? &console_->console() : nullptr));
    }
    if (config_.publish != PublishMode::JSON) {
        // The edge node delivers words that are already encoded, so they go to the queue as they
        // are.
        edge_ = std::make_unique<sparkplug::EdgeNode>(
            config_, elements_, [this](std::size_t tag, std::vector<uint16_t> words) {
                pollers_[config_.units[config_.tags[tag].unit].line]->queueWrite(tag, std::move(words));
            });
        // Must come before the pollers start, because their threads read the observer without a
        // lock.
        for (auto &poller : pollers_)
            poller->observe(
                [this](std::size_t tag, const TagValues *values, const std::string &error,
                       std::chrono::system_clock::time_point ts) { edge_->sample(tag, values, error, ts); });
        // Started ahead of the pollers, so that it is running when the first sample arrives.
        edge_->start();
    }
    if (json)
        link_ = std::make_unique<MqttLink>(
            config_.broker, config_.id, *buffer_, config_.storeCommitMs, config_.statsS,
            [this](const std::string &topic, const std::string &payload) { onMessage(topic, payload); },
            [this] { return stats(); });
    // Messages may come in as soon as the link runs. pollers_ is complete by now, and a write
    // queued before its poller's thread starts waits in the queue.
    if (link_) link_->start();
    for (auto &poller : pollers_) poller->start();
    // Last, because the console's handlers reach into the objects built above.
    if (console_) startConsole();
    log("gateway " + config_.id + ": " + std::to_string(config_.tags.size()) + " tags on " +
        std::to_string(config_.lines.size()) + " lines, broker " + config_.broker.host + ":" +
        std::to_string(config_.broker.port));
}

// Order matters here: sources of work stop first, then the publishers get their chance to deliver,
// and only then are objects destroyed.
void Gateway::stop() {
    // No more writes from the console; it goes once the ports are closed.
    if (console_) console_->console().stop();
    // The lines first: nothing new joins the buffer while it drains.
    for (auto &poller : pollers_) poller->stop();
    // The poller threads have been joined, so no observer can call sample() any more.
    if (edge_) edge_->stop();
    if (link_) link_->stop(config_.shutdownFlushMs);
    // Counted after the link has stopped, so it shows what the final flush left behind.
    if (buffer_ && !buffer_->empty())
        log(std::to_string(buffer_->size()) + " updates not delivered" +
            (config_.store.empty() ? " (no store configured)" : ", kept in " + config_.store));
    // Users go before what they use: the link refers to the buffer, and the pollers to the
    // console, the simulators' ports and the host.
    link_.reset();
    edge_.reset();
    pollers_.clear();
    console_.reset();
    simulators_.clear();
    host_.reset();
    // After the ports are closed, so the capture still covers their closing.
    if (!config_.capture.empty()) talvenRuntimeStopCapture();
}

// Exact match by linear search. The number of tags means "not found", so callers must compare
// before they use the result as an index.
std::size_t Gateway::tagNamed(const std::string &name) const {
    for (std::size_t t = 0; t < config_.tags.size(); ++t)
        if (config_.tags[t].name == name) return t;
    return config_.tags.size();
}

// Accepts "talven/<id>/<name>/set" and ignores other topics. A refused write is answered here; for
// an accepted one the poller publishes on the same result topic after the request.
void Gateway::onMessage(const std::string &topic, const std::string &payload) {
    const std::string suffix = "/set";
    // The size test demands at least one character of name and keeps the subtraction below from
    // wrapping. For id "plant", "talven/plant/temp/set" has 21 characters, of which the prefix
    // takes 13 and the suffix 4, leaving "temp".
    if (topic.size() <= prefix_.size() + suffix.size() || topic.compare(0, prefix_.size(), prefix_) != 0 ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    std::string name = topic.substr(prefix_.size(), topic.size() - prefix_.size() - suffix.size());
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    std::size_t t = 0;
    std::vector<uint16_t> words;
    // The parse does not throw; bad JSON comes back as a discarded value. At most 64 bytes of it
    // are quoted in the answer.
    std::string why =
        value.is_discarded() ? "the value is not JSON: " + payload.substr(0, 64) : checkWrite(name, value, &t, &words);
    if (!why.empty()) {
        nlohmann::json result;
        result["ok"] = false;
        result["error"] = why;
        buffer_->push(topic + "/result", result.dump(), false);
        return;
    }
    pollers_[config_.units[config_.tags[t].unit].line]->queueWrite(t, std::move(words));
}

// Reads only config_ and elements_, which stay unchanged once start() runs, so it needs no lock.
// `*tagIndex` is set on success alone.
std::string Gateway::checkWrite(const std::string &name, nlohmann::json value, std::size_t *tagIndex,
                                std::vector<uint16_t> *words) const {
    std::size_t t = tagNamed(name);
    if (t == config_.tags.size()) return "no tag is named \"" + name + "\"";
    const TagConfig &tag = config_.tags[t];
    if (!tag.writable) return "the tag " + name + " is not writable";
    // Both 21.5 and {"value": 21.5} are accepted; one level is unwrapped.
    if (value.is_object()) {
        if (!value.contains("value")) return "a JSON object must hold \"value\"";
        // The assignment takes its argument by value, so the member is copied before the object
        // holding it is replaced.
        value = value["value"];
    }
    std::string why;
    const TagElements &e = elements_[t];
    if (!encodeValue(tag, value, e.values, e.asArray, words, &why)) return why;
    *tagIndex = t;
    return "";
}

void Gateway::startConsole() {
    console::Console &console = console_->console();
    console.setWriteHandler([this](const std::string &name, const std::string &valueJson,
                                   std::function<void(const console::WriteOutcome &)> done) {
        std::size_t t = 0;
        std::vector<uint16_t> words;
        const std::string why = checkWrite(name, nlohmann::json::parse(valueJson, nullptr, false), &t, &words);
        // A refusal is reported at once on the calling thread; an accepted write calls `done`
        // later, on the poller's thread.
        if (!why.empty()) return done({console::WriteOutcome::Kind::REJECTED, why});
        // The same queue as MQTT writes: once, in order with the line's reads.
        pollers_[config_.units[config_.tags[t].unit].line]->queueWrite(
            t, std::move(words), [done](bool ok, const std::string &error) {
                done({ok ? console::WriteOutcome::Kind::OK : console::WriteOutcome::Kind::FAILED, ok ? "ok" : error});
            });
    });
    console.setSampler(
        [this, &console] { console.mqttState(link_->connected(), buffer_->size(), buffer_->dropped()); });
    console.start();
}

// Sums atomic counters while the pollers keep running, so the figures need not belong to the same
// instant.
std::string Gateway::stats() const {
    uint64_t skipped = 0, reads = 0;
    for (const auto &poller : pollers_) {
        skipped += poller->skippedCycles();
        reads += poller->reads();
    }
    nlohmann::json j;
    j["buffered"] = buffer_->size();
    j["dropped"] = buffer_->dropped();
    j["skipped_cycles"] = skipped;
    j["reads"] = reads;
    return j.dump();
}

// The caller must have blocked both signals already; otherwise their default action could end the
// process before sigwait() takes them.
int waitForSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int signal = 0;
    sigwait(&signals, &signal);
    return signal;
}

}  // namespace

int runGateway(const std::string &configFile) {
    // Blocked before any thread starts, so that every thread inherits it
    // and the signal reaches the wait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Gateway> gateway;
    try {
        gateway = std::make_unique<Gateway>(loadConfig(configFile));
        gateway->prepare();
    } catch (const ConfigError &e) {
        std::cerr << "talven gateway: " << e.what() << std::endl;
        return EXIT_CONFIG;
    } catch (const std::exception &e) {
        std::cerr << "talven gateway: " << e.what() << std::endl;
        return EXIT_FAILED;
    }
    // Comes before start(), which creates the MQTT clients. The returns above happen earlier and
    // so need no cleanup.
    mosquitto_lib_init();
    int code = 0;
    try {
        gateway->start();
        int signal = waitForSignal();
        log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    } catch (const std::exception &e) {
        log(e.what());
        code = EXIT_FAILED;
    }
    // Destroys the clients before the library is cleaned up, after a signal and after a failed
    // start alike.
    gateway.reset();
    mosquitto_lib_cleanup();
    return code;
}

}  // namespace talven::gateway
