// The concurrency soak: several ports at once, each on a simulated
// controller line of its own over loopback TCP with faults of its own; many
// host threads submit reads and writes while others cancel, flush, close
// and reopen units and close and reopen ports; timers come on the host
// kit's timer thread and data on the runtime's event threads. Each end of a
// request is checked as it happens, the totals at the end, and then every
// port is opened again and must work.
//
// Size: TALVEN_SOAK_SCALE (default 1, the CI size) multiplies the time and
// the count of requests; above 1 there are twice the ports and more
// threads. TALVEN_SOAK_SEED repeats a run's random choices.
//
// The host's rules, which the driver's interface leaves to it:
// - A port is flushed before it is closed: the driver leaves requests still
//   queued at close untouched (the last test checks exactly that).
// - REQ_CANCEL writes the very record that may be completing on another
//   thread. Cancels come from completion callbacks, which run under the
//   port's lock; from other threads only when not built with
//   ThreadSanitizer, as the race lies in the interface itself.
// - Answers carry no request id. The faults keep every delay either well
//   within the response time-out or beyond any later request on that line
//   (the answer waits behind a stall that only a port close ends). A
//   request withdrawn while in flight (flush, unit close, cancel) leaves
//   its answer on the way: the host sends nothing more on that port until
//   the driver has read bytes again or the response time-out has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/error_codes.h"
#include "hostkit/host_service_proc.h"
#include "runtime/talven_runtime.h"
#include "sim/simulator.h"
#include "soak_host.h"

#if defined(__SANITIZE_THREAD__)
#define SOAK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_UNDER_TSAN 1
#endif
#endif
#ifndef SOAK_UNDER_TSAN
#define SOAK_UNDER_TSAN 0
#endif

namespace talven_soak {
namespace {

namespace sim = talven::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cancels from threads other than a completion's are part of the soak only
// where the sanitizer does not report the interface's own race.
constexpr bool CANCEL_FROM_OTHER_THREADS = SOAK_UNDER_TSAN == 0;

// Well above any answer time on loopback, also under a sanitizer on a busy
// machine: a spurious time-out would turn its answer into a late one.
constexpr int16_t RESPONSE_TIMEOUT_MS = 1000;
constexpr int CPUS = 3;  // units per port, bound to CPUs 1 to 3

constexpr int32_t DEVICE_M_WORDS = 6;  // word access to the bit area "M"
constexpr int32_t DEVICE_M_BITS = 20;
constexpr int32_t DEVICE_R = 30;
constexpr int32_t DEVICE_D = 32;

// Memory the soak never writes: reads of it must hold exactly what the
// controller holds. Word areas by word address, "M" by wire bit address.
constexpr uint32_t STATIC_D = 1000, STATIC_R = 2000, STATIC_M = 4000, STATIC_SPAN = 1000;
// Each writing lane owns a region: words of "D", or bits of "M" (host
// addresses, the wire adds one).
constexpr uint32_t LANE_D = 10000, LANE_D_STRIDE = 16, LANE_M = 20000, LANE_M_STRIDE = 64;

// ------------------------------------------------------------- the size

struct SoakSize {
    int scale = 1;
    int ports = 8;
    int workers = 6;
    milliseconds duration{6000};
    uint64_t submissions = 1000000;
    uint32_t seed = 0;
};

SoakSize soakSize() {
    SoakSize size;
    if (const char *text = std::getenv("TALVEN_SOAK_SCALE")) size.scale = std::clamp(std::atoi(text), 1, 1000);
    size.ports = size.scale == 1 ? 8 : 16;
    size.workers = std::min(4 + 2 * size.scale, 16);
    size.duration = milliseconds(6000 * size.scale);
    size.submissions = 1000000ull * static_cast<uint64_t>(size.scale);
    size.seed = static_cast<uint32_t>(std::random_device{}());
    if (const char *text = std::getenv("TALVEN_SOAK_SEED"))
        size.seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    return size;
}

// ------------------------------------------------------------- the lines

// What a port's controller line does wrong, and the internal errors a
// request may then end with. Frame numbers count per connection from 1;
// the first eight frames of every connection (three probes, three reads,
// a write and its read-back: the check after the soak) are left alone.
struct Profile {
    const char *name;
    bool ascii;
    sim::FaultConfig faults;
    std::vector<int32_t> errors;
    // Its answers go missing, so that requests end in the time-out.
    // Flushes and closes come seldom there, and no cancels from other
    // threads, or they would take every such request back first.
    bool timesOut() const {
        return faults.drop.every != 0 || faults.delayMs >= static_cast<uint32_t>(RESPONSE_TIMEOUT_MS);
    }
};

std::vector<Profile> makeProfiles() {
    std::vector<Profile> profiles;
    auto add = [&](const char *name, bool ascii, std::vector<int32_t> errors, auto configure) {
        Profile profile{name, ascii, sim::FaultConfig{}, std::move(errors)};
        configure(profile.faults);
        profiles.push_back(std::move(profile));
    };
    add("clean ASCII line", true, {}, [](sim::FaultConfig &) {});
    add("clean binary line", false, {}, [](sim::FaultConfig &) {});
    add("ASCII answers delayed within the time-out", true, {}, [](sim::FaultConfig &f) {
        f.delayFrames = {3, 0};
        f.delayMs = 20;
    });
    add("ASCII line dropping and garbling answers", true, {talven::ERR_TIMEOUT, talven::ERR_BAD_RESPONSE},
        [](sim::FaultConfig &f) {
            f.drop = {10, 0};
            f.garbage = {9, 0};
        });
    // While the line is down a frame cannot go out: its request ends with
    // the failed read that follows, or with the time-out when the line is
    // back before that read.
    add("binary line cut in mid answer", false, {RT_ERROR_CONNECTION_LOST, talven::ERR_TIMEOUT},
        [](sim::FaultConfig &f) {
            f.disconnectAfter = 9;
            f.disconnectMode = sim::DisconnectMode::MidAnswer;
        });
    // The stalled answer waits past any later request: the answers behind it
    // queue up, and only closing the port (a new connection) ends the stall.
    add("ASCII line stalling for good and naming the wrong CPU", true, {talven::ERR_TIMEOUT, talven::ERR_WRONG_CPU},
        [](sim::FaultConfig &f) {
            f.delayFrames = {0, 12};
            f.delayMs = 3600 * 1000;
            f.wrongCpu = {9, 0};
        });
    // Four bytes that make a binary frame without the answer bit, sent in
    // one write with the answer, which goes with that frame.
    add("binary line with garbled heads and lost answers", false, {talven::ERR_TIMEOUT, talven::ERR_BAD_RESPONSE},
        [](sim::FaultConfig &f) {
            f.garbage = {9, 0};
            f.garbageBytes = {0x55, 0x00, 0x00, 0x00};
            f.drop = {11, 0};
        });
    add("ASCII line hanging up instead of answering", true, {RT_ERROR_CONNECTION_LOST, talven::ERR_TIMEOUT},
        [](sim::FaultConfig &f) {
            f.disconnectAfter = 10;
            f.disconnectMode = sim::DisconnectMode::InsteadOfAnswer;
        });
    return profiles;
}

// ------------------------------------------------------------- the host

// Who may call the driver for a port, on the host's side. Submissions and
// the callbacks' cancels share it. A flush, a unit close, a cancel from a
// plain thread and a port close hold it alone: a withdrawal then finds no
// submission half done, and may hold the port quiet before anyone submits
// again. Completion callbacks never wait for it: they run under the
// port's lock, which the holder may be waiting for.
class Gate {
public:
    void enterShared() {
        std::unique_lock<std::mutex> hold(mutex_);
        free_.wait(hold, [this] { return !exclusive_ && !wanted_; });
        ++shared_;
    }
    bool tryEnterShared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (exclusive_ || wanted_) return false;
        ++shared_;
        return true;
    }
    void leaveShared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (--shared_ == 0) free_.notify_all();
    }
    void enterExclusive() {
        std::unique_lock<std::mutex> hold(mutex_);
        free_.wait(hold, [this] { return !exclusive_ && !wanted_; });
        wanted_ = true;
        free_.wait(hold, [this] { return shared_ == 0; });
        wanted_ = false;
        exclusive_ = true;
    }
    bool tryEnterExclusive() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (exclusive_ || wanted_ || shared_ != 0) return false;
        exclusive_ = true;
        return true;
    }
    void leaveExclusive() {
        std::lock_guard<std::mutex> hold(mutex_);
        exclusive_ = false;
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    int shared_ = 0;
    bool exclusive_ = false;
    bool wanted_ = false;
};

// After a request in flight was withdrawn, its answer may still come. The
// port stays quiet until the driver has read bytes again (that answer,
// dropped since nothing is in flight) or the response time-out has passed.
class Quiet {
public:
    // `bytesFrom`: what the driver had read before the withdrawal; `sent`:
    // when the withdrawn frame went out, its answer being due within the
    // time-out from then.
    void start(int16_t handle, uint64_t bytesFrom, Clock::time_point sent) {
        std::lock_guard<std::mutex> hold(mutex_);
        on_ = true;
        handle_ = handle;
        bytesFrom_ = bytesFrom;
        until_ = sent + milliseconds(RESPONSE_TIMEOUT_MS + 50);
    }
    bool quiet() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!on_) return true;
        if (bytesDelivered(handle_) > bytesFrom_ || Clock::now() >= until_) on_ = false;
        return !on_;
    }
    void reset() {
        std::lock_guard<std::mutex> hold(mutex_);
        on_ = false;
    }

private:
    std::mutex mutex_;
    bool on_ = false;
    int16_t handle_ = -1;
    uint64_t bytesFrom_ = 0;
    Clock::time_point until_;
};

// The elements a request addresses.
struct Shape {
    int32_t device = DEVICE_D;
    int32_t address = 0;
    int16_t count = 1;
    int8_t dataType = DATA_WORDS;
    int16_t elementBits = 16;
};

bool isBits(const Shape &shape) { return shape.dataType == DATA_BITS; }

// Words a read of the shape stores.
std::size_t storedWords(const Shape &shape) {
    return isBits(shape) ? static_cast<std::size_t>((shape.count + 15) / 16) : static_cast<std::size_t>(shape.count);
}

// What a read of the shape must deliver, from the controller's memory now.
std::vector<uint16_t> controllerHolds(const sim::ControllerMemory &memory, int cpu, const Shape &shape) {
    std::vector<uint16_t> words(storedWords(shape), 0);
    const uint32_t address = static_cast<uint32_t>(shape.address);
    switch (shape.device) {
    case DEVICE_D:
    case DEVICE_R:
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = memory.word(cpu, shape.device == DEVICE_D ? "D" : "R", address + static_cast<uint32_t>(i));
        break;
    case DEVICE_M_BITS:
        // Bit access counts from 1 on the wire.
        for (uint32_t i = 0; i < static_cast<uint32_t>(shape.count); ++i)
            if (memory.bit(cpu, "M", address + 1 + i))
                words[i / 16] = static_cast<uint16_t>(words[i / 16] | (1u << (i % 16)));
        break;
    case DEVICE_M_WORDS:
        // Element i is the 16 bits that begin at bit address + i.
        for (std::size_t i = 0; i < words.size(); ++i)
            for (uint32_t b = 0; b < 16; ++b)
                if (memory.bit(cpu, "M", address + static_cast<uint32_t>(i) + b))
                    words[i] = static_cast<uint16_t>(words[i] | (1u << b));
        break;
    default: break;
    }
    return words;
}

enum Stage : int {
    IDLE,             // the host's
    SUBMITTING,       // in its Driver call
    OUTSTANDING,      // submitted, not ended
    ENDED_IN_SUBMIT,  // ended before its Driver call returned
};

enum class Op : uint8_t { READ, WRITE, OPEN_UNIT, INIT_CHANNEL };
enum class Ending : uint8_t { COMPLETED, WITHDRAWN, CANCELLED_IN_CALLBACK, CANCELLED_FROM_THREAD };

enum class PortState : int { OPENING, READY, CLOSING, CLOSED };

struct Soak;
struct SoakPort;
struct Lane;

// One opening of a port: its memory, poisoned when the close returns.
struct Incarnation {
    PortMemory memory;
    std::atomic<bool> closed{false};
};

struct SoakRequest : HostRecord {
    Soak *soak = nullptr;
    SoakPort *port = nullptr;
    Lane *lane = nullptr;  // null: one of the manager's
    Op op = Op::READ;
    int cpu = 1;
    Shape shape;
    bool expectBadUnit = false;  // submitted to a closed unit
    std::atomic<Incarnation *> incarnation{nullptr};
    std::atomic<int> stage{IDLE};
    std::atomic<bool> cancelling{false};
    // Set, under the port's lock, when the driver puts it in flight.
    bool inFlight = false;
    Clock::time_point sentAt;
    std::atomic<uint64_t> submissions{0};
    std::atomic<uint64_t> endings{0};
    Ending lastEnding = Ending::COMPLETED;
    int32_t lastError = 0;
    std::mutex *wakeMutex = nullptr;
    std::condition_variable *wake = nullptr;

    std::string describe() const;
};

// A request of its own for each lane; a lane belongs to one port and CPU.
// A reading lane reads the memory nobody writes; a writing lane writes its
// own region and reads it back.
struct Worker {
    std::vector<Lane *> lanes;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
};

struct Lane {
    int id = 0;
    SoakPort *port = nullptr;
    int cpu = 1;
    bool writer = false;
    bool chained = false;  // resubmitted from its own completion callback
    Worker *worker = nullptr;
    SoakRequest request;
    std::mt19937 random;
    // A writing lane's region, and what it may hold: the values of the last
    // write known to have happened, and of every write since that may have.
    Shape region;
    bool nextIsWrite = true;
    std::vector<uint16_t> written;  // the write in flight, one element each
    std::vector<std::vector<uint16_t>> candidates{std::vector<uint16_t>()};
    bool candidatesKnown = true;
};

// A record the host completes nothing through but its completion callback:
// flushes, unit and port closes, statistics.
struct ControlRecord : HostRecord {
    Incarnation *incarnation = nullptr;
    int16_t unit = 0;
};

struct SoakPort {
    int index = 0;
    Profile profile;
    std::unique_ptr<sim::Simulator> simulator;
    std::string name;
    Gate gate;
    Quiet quiet;
    std::atomic<PortState> state{PortState::CLOSED};
    std::atomic<Incarnation *> current{nullptr};
    std::vector<std::unique_ptr<Incarnation>> incarnations;
    std::atomic<int16_t> unitOf[CPUS + 1];
    std::atomic<int> closedCpu{0};
    std::atomic<bool> closeFromCallbackWanted{false};
    // Every request that can be on this port; fixed before the soak starts.
    std::vector<SoakRequest *> requests;
    SoakRequest initChannel;
    SoakRequest openUnit[CPUS + 1];
    std::string unitText[CPUS + 1];
    ControlRecord flush, closeUnit, close, statistics;
    // A close from inside a completion has records of its own: it never
    // overlaps the manager's on the same port (both hold the gate alone).
    ControlRecord callbackFlush, callbackClose;
    PortStatistics statisticsBlock;
    std::mutex wakeMutex;
    std::condition_variable wake;
};

// ------------------------------------------------------------- the soak

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

const char *opName(Op op) {
    switch (op) {
    case Op::READ: return "read";
    case Op::WRITE: return "write";
    case Op::OPEN_UNIT: return "unit open";
    case Op::INIT_CHANNEL: return "channel start";
    }
    return "?";
}

thread_local std::minstd_rand callbackRandom{std::random_device{}()};

struct Soak {
    SoakSize size;
    std::shared_ptr<sim::ControllerMemory> memory = std::make_shared<sim::ControllerMemory>();
    std::vector<std::unique_ptr<SoakPort>> ports;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
    std::condition_variable stopWake;

    // What happened.
    std::atomic<uint64_t> submitted{0}, completed{0}, withdrawn{0};
    std::atomic<uint64_t> cancelledInCallback{0}, cancelledFromThread{0}, cancelCalls{0}, cancelsRaced{0};
    std::atomic<uint64_t> readsChecked{0}, readBacksChecked{0}, badUnitCompletions{0};
    std::atomic<uint64_t> flushes{0}, unitCloses{0}, unitReopens{0}, portCloses{0}, callbackCloses{0};
    std::atomic<uint64_t> portOpens{0}, quietPeriods{0};
    std::mutex tallyMutex;
    std::map<int32_t, uint64_t> completionsByError;

    std::mutex violationMutex;
    std::vector<std::string> violations;
    std::atomic<uint64_t> violationCount{0};

    void violation(const std::string &what) {
        violationCount.fetch_add(1);
        std::lock_guard<std::mutex> hold(violationMutex);
        if (violations.size() < 40) violations.push_back(what);
    }

    // ----------------------------------------------------- set-up

    void build() {
        std::vector<Profile> profiles = makeProfiles();
        for (uint32_t cpu = 1; cpu <= CPUS; ++cpu) {
            // The probe reads D1; the static regions get a pattern per CPU.
            memory->setWord(static_cast<int>(cpu), "D", 1, static_cast<uint16_t>(0x0100 * cpu));
            for (uint32_t i = 0; i < STATIC_SPAN; ++i) {
                memory->setWord(static_cast<int>(cpu), "D", STATIC_D + i,
                                static_cast<uint16_t>((cpu << 12) ^ (i * 0x9E37u)));
                memory->setWord(static_cast<int>(cpu), "R", STATIC_R + i,
                                static_cast<uint16_t>((cpu * 0x3C3Cu) ^ (i * 0x1F1Fu)));
                memory->setBit(static_cast<int>(cpu), "M", STATIC_M + i, ((i * 7 + cpu * 3) % 5) < 2);
            }
        }
        for (int index = 0; index < size.ports; ++index) {
            auto port = std::make_unique<SoakPort>();
            port->index = index;
            port->profile = profiles[static_cast<std::size_t>(index) % profiles.size()];
            port->simulator = startLine(port->profile.faults, memory, &port->name);
            for (auto &unit : port->unitOf) unit.store(-1);
            setUpManagerRecords(*port);
            ports.push_back(std::move(port));
        }
        for (int w = 0; w < size.workers; ++w) workers.push_back(std::make_unique<Worker>());
        // Per port and CPU: a chained reading lane, a reading lane and a
        // writing lane, the writers alternating words of "D" and bits of "M".
        int id = 0;
        for (auto &port : ports) {
            for (int cpu = 1; cpu <= CPUS; ++cpu) {
                for (int kind = 0; kind < 3; ++kind) {
                    auto lane = std::make_unique<Lane>();
                    lane->id = id;
                    lane->port = port.get();
                    lane->cpu = cpu;
                    lane->chained = kind == 0;
                    lane->writer = kind == 2;
                    lane->random.seed(size.seed + static_cast<uint32_t>(id) * 7919u);
                    if (lane->writer) {
                        if (id % 2 == 0) {
                            lane->region =
                                Shape{DEVICE_D,
                                      static_cast<int32_t>(LANE_D + LANE_D_STRIDE * static_cast<uint32_t>(id)),
                                      static_cast<int16_t>(1 + id % 8), DATA_WORDS, 16};
                        } else {
                            lane->region =
                                Shape{DEVICE_M_BITS,
                                      static_cast<int32_t>(LANE_M + LANE_M_STRIDE * static_cast<uint32_t>(id)),
                                      static_cast<int16_t>(1 + id % 40), DATA_BITS, 1};
                        }
                        lane->candidates = {std::vector<uint16_t>(static_cast<std::size_t>(lane->region.count), 0)};
                    }
                    Worker *worker = workers[static_cast<std::size_t>(id) % workers.size()].get();
                    lane->worker = worker;
                    worker->lanes.push_back(lane.get());
                    setUpRequest(lane->request, *port, lane.get(), &worker->mutex, &worker->wake);
                    port->requests.push_back(&lane->request);
                    lanes.push_back(std::move(lane));
                    ++id;
                }
            }
        }
    }

    void setUpRequest(SoakRequest &request, SoakPort &port, Lane *lane, std::mutex *wakeMutex,
                      std::condition_variable *wake) {
        request.soak = this;
        request.port = &port;
        request.lane = lane;
        request.wakeMutex = wakeMutex;
        request.wake = wake;
        request.ended = [this, &request](HostRecord &) { completedRequest(request); };
    }

    void setUpManagerRecords(SoakPort &port) {
        setUpRequest(port.initChannel, port, nullptr, &port.wakeMutex, &port.wake);
        port.initChannel.op = Op::INIT_CHANNEL;
        port.requests.push_back(&port.initChannel);
        for (int cpu = 1; cpu <= CPUS; ++cpu) {
            SoakRequest &open = port.openUnit[cpu];
            setUpRequest(open, port, nullptr, &port.wakeMutex, &port.wake);
            open.op = Op::OPEN_UNIT;
            open.cpu = cpu;
            port.unitText[cpu] = "-C" + std::to_string(cpu) + (port.profile.ascii ? " -F1" : " -F0");
            port.requests.push_back(&open);
        }
        SoakPort *p = &port;
        port.flush.ended = [this, p](HostRecord &record) {
            withdrawalCompleted(*p, static_cast<ControlRecord &>(record), true);
        };
        port.callbackFlush.ended = port.flush.ended;
        port.closeUnit.ended = [this, p](HostRecord &record) {
            withdrawalCompleted(*p, static_cast<ControlRecord &>(record), false);
        };
        port.close.ended = [this, p](HostRecord &record) {
            portClosed(*p, static_cast<ControlRecord &>(record), false);
        };
        port.callbackClose.ended = [this, p](HostRecord &record) {
            portClosed(*p, static_cast<ControlRecord &>(record), true);
        };
        port.statistics.ended = [this, p](HostRecord &record) {
            // Under the port's lock: the counters are consistent here.
            const PortStatistics &block = p->statisticsBlock;
            if (record.record.error != 0)
                violation(format("port %d: statistics failed with 0x%x", p->index, record.record.error));
            if (block.counters[STAT_TOTAL_RESPONSES] > block.counters[STAT_TOTAL_REQUESTS])
                violation(format("port %d: %u responses to %u requests", p->index, block.counters[STAT_TOTAL_RESPONSES],
                                 block.counters[STAT_TOTAL_REQUESTS]));
        };
    }

    // ----------------------------------------------------- ends

    // Every end of a submission passes here exactly once.
    void ended(SoakRequest &request, Ending how) {
        const uint64_t endings = request.endings.fetch_add(1) + 1;
        if (endings > request.submissions.load())
            violation(format("%s ended twice for one submission", request.describe().c_str()));
        request.lastEnding = how;
        request.lastError = request.record.error;
        switch (how) {
        case Ending::COMPLETED: completed.fetch_add(1); break;
        case Ending::WITHDRAWN: withdrawn.fetch_add(1); break;
        case Ending::CANCELLED_IN_CALLBACK: cancelledInCallback.fetch_add(1); break;
        case Ending::CANCELLED_FROM_THREAD: cancelledFromThread.fetch_add(1); break;
        }
        int stage = request.stage.load();
        for (;;) {
            if (stage == OUTSTANDING) {
                if (request.stage.compare_exchange_weak(stage, IDLE)) break;
            } else if (stage == SUBMITTING) {
                if (request.stage.compare_exchange_weak(stage, ENDED_IN_SUBMIT)) break;
            } else {
                violation(
                    format("%s ended while the driver did not hold it (stage %d)", request.describe().c_str(), stage));
                break;
            }
        }
        std::lock_guard<std::mutex> hold(*request.wakeMutex);
        request.wake->notify_all();
    }

    bool errorAllowed(const SoakRequest &request, int32_t error) const {
        if (request.expectBadUnit) return error == talven::ERR_BAD_UNIT;
        if (error == 0) return true;
        if (request.op == Op::INIT_CHANNEL) return false;
        // The probe of a unit opened while the line is down.
        if (request.op == Op::OPEN_UNIT && error == talven::ERR_PORT_CHECK &&
            std::count(request.port->profile.errors.begin(), request.port->profile.errors.end(),
                       RT_ERROR_CONNECTION_LOST))
            return true;
        const std::vector<int32_t> &allowed = request.port->profile.errors;
        return std::find(allowed.begin(), allowed.end(), error) != allowed.end();
    }

    void completedRequest(SoakRequest &request) {
        const DriverRequest &record = request.record;
        const int stage = request.stage.load();
        Incarnation *incarnation = request.incarnation.load();
        if (incarnation != nullptr && incarnation->closed.load())
            violation(format("%s completed after its port was closed", request.describe().c_str()));
        // The record first, then the flag: a cancel from another thread
        // raises its flag before it writes the record and lowers it only
        // after its Driver call, which waits for the port lock this
        // completion holds. So a record read while no cancel was under way
        // is this completion's own, and one a cancel may have written is
        // always seen as raced.
        const int32_t error = record.error;
        const uint16_t status = record.hostStatus;
        const int8_t busy = record.busy;
        const bool raced = request.cancelling.load();
        if (raced) {
            cancelsRaced.fetch_add(1);
            // The cancel's command may have reached the send step first.
            if (!errorAllowed(request, error) && error != talven::ERR_NO_FRAME)
                violation(format("%s, raced by a cancel, ended with 0x%x", request.describe().c_str(), error));
        } else {
            if (busy != 0) violation(format("%s completed with busy still set", request.describe().c_str()));
            if (status != (error == 0 ? HOST_STATUS_OK : HOST_STATUS_FAILED))
                violation(
                    format("%s: host status 0x%x for internal error 0x%x", request.describe().c_str(), status, error));
            if (!errorAllowed(request, error))
                violation(format("%s ended with internal error 0x%x, which its line never causes",
                                 request.describe().c_str(), error));
            std::lock_guard<std::mutex> hold(tallyMutex);
            ++completionsByError[error];
        }
        if (request.expectBadUnit) badUnitCompletions.fetch_add(1);
        const bool succeeded = error == 0 && !raced && !request.expectBadUnit;
        if (succeeded && (request.op == Op::READ || request.op == Op::OPEN_UNIT)) checkRead(request);
        if (request.lane != nullptr) laneEnded(*request.lane, succeeded);
        ended(request, Ending::COMPLETED);
        // Completed inside its own submission: that call is still on the
        // stack, and the thread may hold the gate. Nothing more from here.
        if (stage == SUBMITTING || stopping.load()) return;
        afterCompletion(request, incarnation, error);
    }

    void checkRead(SoakRequest &request) {
        Shape shape = request.shape;
        if (request.op == Op::OPEN_UNIT) shape = Shape{DEVICE_D, 1, 1, DATA_WORDS, 16};
        const std::vector<uint16_t> holds = controllerHolds(*memory, request.cpu, shape);
        for (std::size_t i = 0; i < holds.size(); ++i) {
            if (request.word(i) != holds[i]) {
                violation(format("%s word %zu holds 0x%04x, the controller 0x%04x", request.describe().c_str(), i,
                                 request.word(i), holds[i]));
                return;
            }
        }
        readsChecked.fetch_add(1);
    }

    // The elements a writing lane's read-back delivered.
    static std::vector<uint16_t> elementsRead(const SoakRequest &request) {
        std::vector<uint16_t> elements(static_cast<std::size_t>(request.shape.count));
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (isBits(request.shape))
                elements[i] = static_cast<uint16_t>((request.word(i / 16) >> (i % 16)) & 1u);
            else
                elements[i] = request.word(i);
        }
        return elements;
    }

    void laneEnded(Lane &lane, bool succeeded) {
        if (!lane.writer) return;
        SoakRequest &request = lane.request;
        if (request.op == Op::WRITE) {
            if (succeeded) {
                lane.candidates = {lane.written};
                lane.candidatesKnown = true;
            } else if (std::find(lane.candidates.begin(), lane.candidates.end(), lane.written) ==
                       lane.candidates.end()) {
                // It may have reached the controller all the same.
                lane.candidates.push_back(lane.written);
                if (lane.candidates.size() > 64) lane.candidatesKnown = false;
            }
            return;
        }
        if (!succeeded) return;
        const std::vector<uint16_t> got = elementsRead(request);
        if (lane.candidatesKnown &&
            std::find(lane.candidates.begin(), lane.candidates.end(), got) == lane.candidates.end())
            violation(format("%s read back values that no write of its lane put there", request.describe().c_str()));
        lane.candidates = {got};
        lane.candidatesKnown = true;
        readBacksChecked.fetch_add(1);
    }

    // ----------------------------------------------------- from callbacks

    void afterCompletion(SoakRequest &request, Incarnation *incarnation, int32_t error) {
        SoakPort &port = *request.port;
        if (port.gate.tryEnterShared()) {
            if (port.state.load() == PortState::READY && port.current.load() == incarnation) {
                if (callbackRandom() % 4 == 0) cancelInCallback(port, incarnation, &request);
                // Never after a time-out: the time-out fails whatever is
                // pending when its callbacks return, a request resubmitted
                // from one of them included, and would do so for ever.
                if (request.lane != nullptr && request.lane->chained && error != talven::ERR_TIMEOUT)
                    submitLane(*request.lane, incarnation);
            }
            port.gate.leaveShared();
        }
        if (port.closeFromCallbackWanted.load()) closeFromCallback(port, incarnation);
    }

    // Under the port's lock, from a completion: a cancel of a request that
    // is pending there. The one in flight is left alone, so that no answer
    // is left on its way.
    void cancelInCallback(SoakPort &port, Incarnation *incarnation, SoakRequest *self) {
        const std::size_t count = port.requests.size();
        const std::size_t start = callbackRandom() % count;
        for (std::size_t k = 0; k < count; ++k) {
            SoakRequest &other = *port.requests[(start + k) % count];
            if (&other == self || other.lane == nullptr) continue;
            // Once it is outstanding on this port it cannot end or be
            // submitted again while this thread holds the port's lock.
            if (other.stage.load() != OUTSTANDING || other.incarnation.load() != incarnation || other.inFlight)
                continue;
            bool expected = false;
            if (!other.cancelling.compare_exchange_strong(expected, true)) continue;
            if (other.stage.load() == OUTSTANDING) {
                cancelCalls.fetch_add(1);
                other.record.command = REQ_CANCEL;
                Driver(&other.record);
                if (other.record.error != 0 || other.record.busy != 0) {
                    violation(format("a cancel from a completion found %s in neither queue (error 0x%x, busy %d)",
                                     other.describe().c_str(), other.record.error, other.record.busy));
                } else {
                    laneEnded(*other.lane, false);
                    ended(other, Ending::CANCELLED_IN_CALLBACK);
                }
            }
            other.cancelling.store(false);
            return;
        }
    }

    void closeFromCallback(SoakPort &port, Incarnation *incarnation) {
        bool wanted = true;
        if (!port.closeFromCallbackWanted.compare_exchange_strong(wanted, false)) return;
        if (!port.gate.tryEnterExclusive()) {
            port.closeFromCallbackWanted.store(true);  // another time
            return;
        }
        if (port.state.load() != PortState::READY || port.current.load() != incarnation) {
            port.gate.leaveExclusive();
            return;
        }
        port.state.store(PortState::CLOSING);
        port.callbackFlush.prepare(REQ_FLUSH, incarnation->memory.number);
        port.callbackFlush.incarnation = incarnation;
        Driver(&port.callbackFlush.record);
        // Deferred by the driver until this thread has left its procedures;
        // the completion then poisons the memory and lets the gate go.
        port.callbackClose.prepare(REQ_CLOSE_PORT, incarnation->memory.number);
        port.callbackClose.incarnation = incarnation;
        Driver(&port.callbackClose.record);
    }

    // ----------------------------------------------------- withdrawals

    // The completion of a flush or a unit close, under the port's lock,
    // with the gate held alone: every request it concerns has just been
    // withdrawn, and every other one is still where it was.
    void withdrawalCompleted(SoakPort &port, ControlRecord &control, bool everyUnit) {
        if (control.record.error != 0)
            violation(format("port %d: %s failed with 0x%x", port.index, everyUnit ? "flush" : "unit close",
                             control.record.error));
        bool inFlight = false;
        Clock::time_point sent;
        for (SoakRequest *request : port.requests) {
            if (request->incarnation.load() != control.incarnation) continue;
            const int stage = request->stage.load();
            if (stage == IDLE) continue;
            if (stage != OUTSTANDING) {
                violation(format("%s was in its submission during a withdrawal", request->describe().c_str()));
                continue;
            }
            const bool concerned = everyUnit || request->record.unit == control.unit;
            if (!concerned) {
                if (request->record.busy != 1)
                    violation(
                        format("%s of another unit lost its busy flag in a unit close", request->describe().c_str()));
                continue;
            }
            if (request->record.busy != 0 || request->record.hostStatus != HOST_STATUS_WITHDRAWN) {
                violation(format("%s was left by a %s (busy %d, host status 0x%x)", request->describe().c_str(),
                                 everyUnit ? "flush" : "unit close", request->record.busy, request->record.hostStatus));
                continue;
            }
            if (request->inFlight) {
                inFlight = true;
                sent = request->sentAt;
            }
            if (request->lane != nullptr) laneEnded(*request->lane, false);
            ended(*request, Ending::WITHDRAWN);
        }
        // Still under the port's lock: the driver has read nothing since.
        if (inFlight) holdQuiet(port, control.incarnation, bytesDelivered(control.incarnation->memory.handle), sent);
    }

    void holdQuiet(SoakPort &port, Incarnation *incarnation, uint64_t bytesFrom, Clock::time_point sent) {
        quietPeriods.fetch_add(1);
        port.quiet.start(incarnation->memory.handle, bytesFrom, sent);
    }

    void portClosed(SoakPort &port, ControlRecord &control, bool fromCallback) {
        Incarnation *incarnation = control.incarnation;
        if (control.record.error != 0)
            violation(format("port %d: close failed with 0x%x", port.index, control.record.error));
        incarnation->closed.store(true);
        for (SoakRequest *request : port.requests) {
            if (request->incarnation.load() == incarnation && request->stage.load() != IDLE)
                violation(format("%s was still outstanding when its port closed", request->describe().c_str()));
        }
        // The driver has let go of the record: from here on a timer or an
        // event that still touched it would be caught.
        incarnation->memory.poison();
        (fromCallback ? callbackCloses : portCloses).fetch_add(1);
        port.state.store(PortState::CLOSED);
        if (fromCallback) port.gate.leaveExclusive();
        std::lock_guard<std::mutex> hold(port.wakeMutex);
        port.wake.notify_all();
    }

    // ----------------------------------------------------- submissions

    // With the port's gate held (shared): the lane's next request, if the
    // lane is free and the port ready for it.
    bool submitLane(Lane &lane, Incarnation *incarnation) {
        SoakRequest &request = lane.request;
        SoakPort &port = *lane.port;
        if (submitted.load() >= size.submissions || !port.quiet.quiet()) return false;
        const int16_t unit = port.unitOf[lane.cpu].load();
        if (unit < 0) return false;
        int stage = IDLE;
        if (!request.stage.compare_exchange_strong(stage, SUBMITTING)) return false;
        // The lane is this thread's from here until the Driver call.
        // Requests for a closed unit, or while the line is down, end at
        // once; a few of them are enough.
        const bool unitClosed = port.closedCpu.load() == lane.cpu;
        if (request.cancelling.load() || (unitClosed && lane.random() % 32 != 0) ||
            (runtimePortCheck(incarnation->memory.handle) != 0 && lane.random() % 32 != 0)) {
            request.stage.store(IDLE);
            return false;
        }
        Op op = Op::READ;
        Shape shape = lane.region;
        if (lane.writer) {
            op = lane.nextIsWrite ? Op::WRITE : Op::READ;
            lane.nextIsWrite = !lane.nextIsWrite;
        } else {
            shape = staticShape(lane.random);
        }
        request.prepare(op == Op::WRITE ? REQ_WRITE : REQ_READ, incarnation->memory.number);
        request.op = op;
        request.cpu = lane.cpu;
        request.shape = shape;
        request.inFlight = false;
        request.expectBadUnit = unitClosed;
        request.record.unit = unit;
        request.record.device = shape.device;
        request.record.address = shape.address;
        request.record.count = shape.count;
        request.record.dataType = shape.dataType;
        request.record.elementBits = shape.elementBits;
        if (op == Op::WRITE) fillWrite(lane);
        submit(request, incarnation);
        return true;
    }

    Shape staticShape(std::mt19937 &random) {
        const auto pick = [&](uint32_t below) { return static_cast<int32_t>(random() % below); };
        switch (random() % 4) {
        case 0:
            return Shape{DEVICE_D, static_cast<int32_t>(STATIC_D) + pick(950), static_cast<int16_t>(1 + pick(24)),
                         DATA_WORDS, 16};
        case 1:
            return Shape{DEVICE_R, static_cast<int32_t>(STATIC_R) + pick(950), static_cast<int16_t>(1 + pick(12)),
                         DATA_WORDS, 16};
        case 2:
            // Host bit a is wire bit a + 1.
            return Shape{DEVICE_M_BITS, static_cast<int32_t>(STATIC_M) - 1 + pick(900),
                         static_cast<int16_t>(1 + pick(48)), DATA_BITS, 1};
        default:
            return Shape{DEVICE_M_WORDS, static_cast<int32_t>(STATIC_M) + pick(900), static_cast<int16_t>(1 + pick(20)),
                         DATA_WORDS, 16};
        }
    }

    void fillWrite(Lane &lane) {
        SoakRequest &request = lane.request;
        const std::size_t count = static_cast<std::size_t>(lane.region.count);
        lane.written.assign(count, 0);
        std::memset(request.buffer, 0, REQUEST_DATA_BYTES);
        for (std::size_t i = 0; i < count; ++i) {
            if (isBits(lane.region)) {
                lane.written[i] = static_cast<uint16_t>(lane.random() & 1u);
                if (lane.written[i])
                    request.buffer[i / 8] = static_cast<uint8_t>(request.buffer[i / 8] | (1u << (i % 8)));
            } else {
                lane.written[i] = static_cast<uint16_t>(lane.random());
                request.setWord(i, lane.written[i]);
            }
        }
    }

    // The record is filled; stage is SUBMITTING.
    void submit(SoakRequest &request, Incarnation *incarnation) {
        request.incarnation.store(incarnation);
        request.submissions.fetch_add(1);
        submitted.fetch_add(1);
        Driver(&request.record);
        int stage = SUBMITTING;
        if (!request.stage.compare_exchange_strong(stage, OUTSTANDING)) {
            // It ended inside the call.
            request.stage.store(IDLE);
            std::lock_guard<std::mutex> hold(*request.wakeMutex);
            request.wake->notify_all();
        }
    }

    // ----------------------------------------------------- threads

    void workerLoop(Worker &worker) {
        while (!stopping.load()) {
            bool any = false;
            for (Lane *lane : worker.lanes) {
                if (stopping.load()) break;
                if (lane->request.stage.load() != IDLE || lane->request.cancelling.load()) continue;
                SoakPort &port = *lane->port;
                port.gate.enterShared();
                if (port.state.load() == PortState::READY) any = submitLane(*lane, port.current.load()) || any;
                port.gate.leaveShared();
            }
            if (!any) {
                std::unique_lock<std::mutex> hold(worker.mutex);
                worker.wake.wait_for(hold, milliseconds(2));
            }
        }
    }

    bool pause(milliseconds period) {
        std::unique_lock<std::mutex> hold(stopMutex);
        return !stopWake.wait_for(hold, period, [this] { return stopping.load(); });
    }

    // A cancel from a thread of its own: it races the request's completion
    // on the driver's threads, which is the race in the interface itself.
    void cancelLoop(uint32_t seed) {
        std::mt19937 random(seed);
        while (pause(milliseconds(2 + random() % 4))) {
            SoakPort &port = *ports[random() % ports.size()];
            if (port.profile.timesOut()) continue;
            port.gate.enterExclusive();
            Incarnation *incarnation = port.current.load();
            if (port.state.load() == PortState::READY) {
                const std::size_t count = port.requests.size();
                const std::size_t start = random() % count;
                for (std::size_t k = 0; k < count; ++k) {
                    SoakRequest &request = *port.requests[(start + k) % count];
                    if (request.lane == nullptr || request.stage.load() != OUTSTANDING ||
                        request.incarnation.load() != incarnation)
                        continue;
                    cancelFromThread(port, request, incarnation);
                    break;
                }
            }
            port.gate.leaveExclusive();
        }
    }

    void cancelFromThread(SoakPort &port, SoakRequest &request, Incarnation *incarnation) {
        bool expected = false;
        if (!request.cancelling.compare_exchange_strong(expected, true)) return;
        if (request.stage.load() == OUTSTANDING) {
            cancelCalls.fetch_add(1);
            // Bytes read after this are the cancelled answer's, if any:
            // nothing else is sent while the gate is held.
            const uint64_t bytesFrom = bytesDelivered(incarnation->memory.handle);
            request.record.command = REQ_CANCEL;
            Driver(&request.record);
            const int32_t error = request.record.error;
            if (error == 0) {
                const bool wasInFlight = request.inFlight;
                const Clock::time_point sent = request.sentAt;
                laneEnded(*request.lane, false);
                ended(request, Ending::CANCELLED_FROM_THREAD);
                if (wasInFlight) holdQuiet(port, incarnation, bytesFrom, sent);
            } else if (error == talven::ERR_NOT_QUEUED) {
                // It was completing: that completion has run by now.
                if (request.stage.load() == OUTSTANDING)
                    violation(
                        format("a cancel found %s in neither queue, yet it never ended", request.describe().c_str()));
            } else {
                violation(format("a cancel of %s ended with 0x%x", request.describe().c_str(), error));
            }
        }
        request.cancelling.store(false);
    }

    // Units and ports: closed and opened again.
    void managerLoop(uint32_t seed) {
        std::mt19937 random(seed);
        while (pause(milliseconds(4 + random() % 8))) {
            SoakPort &port = *ports[random() % ports.size()];
            const PortState state = port.state.load();
            if (state == PortState::CLOSED) {
                reopen(port);
                continue;
            }
            if (state != PortState::READY || (port.profile.timesOut() && random() % 16 != 0)) continue;
            switch (random() % 8) {
            case 0:
            case 1:
            case 2: closeOrReopenUnit(port, random); break;
            case 3:
            case 4:
                closePort(port);
                // Unless a close from a completion came first and is not done.
                if (port.state.load() == PortState::CLOSED) reopen(port);
                break;
            default: break;
            }
        }
    }

    // Flushes, statistics, and closes asked of the next completion.
    void flusherLoop(uint32_t seed) {
        std::mt19937 random(seed);
        while (pause(milliseconds(2 + random() % 6))) {
            SoakPort &port = *ports[random() % ports.size()];
            if (port.state.load() != PortState::READY || (port.profile.timesOut() && random() % 16 != 0)) continue;
            switch (random() % 8) {
            case 0:
            case 1:
            case 2: flushPort(port); break;
            case 3: port.closeFromCallbackWanted.store(true); break;
            case 4:
            case 5: readStatistics(port); break;
            default: break;
            }
        }
    }

    // ----------------------------------------------------- the manager

    bool waitIdle(SoakPort &port, SoakRequest &request) {
        std::unique_lock<std::mutex> hold(port.wakeMutex);
        return port.wake.wait_for(hold, GENEROUS, [&] { return request.stage.load() == IDLE; });
    }

    bool waitQuiet(SoakPort &port) {
        return eventually([&] { return port.quiet.quiet(); });
    }

    void flushPort(SoakPort &port) {
        port.gate.enterExclusive();
        if (port.state.load() == PortState::READY) {
            Incarnation *incarnation = port.current.load();
            port.flush.prepare(REQ_FLUSH, incarnation->memory.number);
            port.flush.incarnation = incarnation;
            Driver(&port.flush.record);
            flushes.fetch_add(1);
        }
        port.gate.leaveExclusive();
    }

    void closeOrReopenUnit(SoakPort &port, std::mt19937 &random) {
        port.gate.enterExclusive();
        Incarnation *incarnation = port.current.load();
        const int closed = port.closedCpu.load();
        if (port.state.load() != PortState::READY) {
            port.gate.leaveExclusive();
            return;
        }
        if (closed == 0) {
            const int cpu = 1 + static_cast<int>(random() % CPUS);
            const int16_t unit = port.unitOf[cpu].load();
            if (unit >= 0) {
                port.closeUnit.prepare(REQ_CLOSE_UNIT, incarnation->memory.number);
                port.closeUnit.record.unit = unit;
                port.closeUnit.unit = unit;
                port.closeUnit.incarnation = incarnation;
                Driver(&port.closeUnit.record);
                // Requests for it now end at once with 22, until it reopens.
                port.closedCpu.store(cpu);
                unitCloses.fetch_add(1);
            }
            port.gate.leaveExclusive();
            return;
        }
        // The entry comes free: nobody may use the old index meanwhile.
        port.unitOf[closed].store(-1);
        port.closedCpu.store(0);
        port.gate.leaveExclusive();
        openUnit(port, incarnation, closed);
        unitReopens.fetch_add(1);
    }

    // Submits the probe and waits for its end; the entry is bound from the
    // submission on, whatever the probe then meets.
    void openUnit(SoakPort &port, Incarnation *incarnation, int cpu) {
        if (!waitQuiet(port)) violation(format("port %d never went quiet", port.index));
        SoakRequest &request = port.openUnit[cpu];
        port.gate.enterShared();
        bool probeSubmitted = false;
        if (port.current.load() == incarnation && port.state.load() != PortState::CLOSING &&
            port.state.load() != PortState::CLOSED) {
            int stage = IDLE;
            if (request.stage.compare_exchange_strong(stage, SUBMITTING)) {
                request.prepare(REQ_OPEN_UNIT, incarnation->memory.number);
                request.record.unit = -1;
                request.cpu = cpu;
                request.expectBadUnit = false;
                request.inFlight = false;
                setUnitText(request, port.unitText[cpu].c_str());
                submit(request, incarnation);
                probeSubmitted = true;
            } else {
                violation(format("%s was busy when its unit was opened", request.describe().c_str()));
            }
        }
        port.gate.leaveShared();
        if (!probeSubmitted) return;
        if (!waitIdle(port, request)) {
            violation(format("%s never ended", request.describe().c_str()));
            return;
        }
        const int16_t unit = request.record.unit;
        if (request.lastEnding == Ending::COMPLETED &&
            (request.lastError == talven::ERR_NO_UNIT_ENTRY || request.lastError == talven::ERR_PORT_NOT_OPEN))
            violation(format("%s failed with 0x%x", request.describe().c_str(), request.lastError));
        else if (unit >= 0 && unit < CPUS && port.current.load() == incarnation)
            port.unitOf[cpu].store(unit);
    }

    void closePort(SoakPort &port) {
        port.gate.enterExclusive();
        if (port.state.load() != PortState::READY) {
            port.gate.leaveExclusive();
            return;
        }
        Incarnation *incarnation = port.current.load();
        port.state.store(PortState::CLOSING);
        // A well-behaved host flushes first: the close leaves queued
        // requests untouched.
        port.flush.prepare(REQ_FLUSH, incarnation->memory.number);
        port.flush.incarnation = incarnation;
        Driver(&port.flush.record);
        port.close.prepare(REQ_CLOSE_PORT, incarnation->memory.number);
        port.close.incarnation = incarnation;
        Driver(&port.close.record);
        port.gate.leaveExclusive();
    }

    void reopen(SoakPort &port) {
        port.state.store(PortState::OPENING);
        port.quiet.reset();
        port.closedCpu.store(0);
        for (auto &unit : port.unitOf) unit.store(-1);
        auto incarnation = std::make_unique<Incarnation>();
        Incarnation *fresh = incarnation.get();
        const int32_t error = fresh->memory.open(port.name, CPUS);
        port.incarnations.push_back(std::move(incarnation));
        if (error != 0) {
            violation(format("port %d: open failed with 0x%x", port.index, error));
            port.state.store(PortState::CLOSED);
            return;
        }
        portOpens.fetch_add(1);
        port.current.store(fresh);
        SoakRequest &init = port.initChannel;
        port.gate.enterShared();
        int stage = IDLE;
        if (init.stage.compare_exchange_strong(stage, SUBMITTING)) {
            init.prepare(REQ_INIT_CHANNEL, fresh->memory.number);
            init.inFlight = false;
            init.expectBadUnit = false;
            submit(init, fresh);
        } else {
            violation(format("port %d: its channel start was still busy", port.index));
        }
        port.gate.leaveShared();
        if (!waitIdle(port, init) || init.lastEnding != Ending::COMPLETED || init.lastError != 0)
            violation(format("port %d: no channel (error 0x%x)", port.index, init.lastError));
        for (int cpu = 1; cpu <= CPUS; ++cpu) openUnit(port, fresh, cpu);
        port.state.store(PortState::READY);
    }

    void readStatistics(SoakPort &port) {
        port.gate.enterShared();
        if (port.state.load() == PortState::READY) {
            port.statistics.prepare(REQ_STATISTICS, port.current.load()->memory.number);
            port.statistics.record.buffer = &port.statisticsBlock;
            Driver(&port.statistics.record);
        }
        port.gate.leaveShared();
    }

    // ----------------------------------------------------- after the soak

    // Closes every port, waiting for a close from a callback to finish.
    void closeAll() {
        for (auto &port : ports) port->closeFromCallbackWanted.store(false);
        for (auto &port : ports) {
            if (!eventually([&] {
                    PortState state = port->state.load();
                    return state == PortState::READY || state == PortState::CLOSED;
                }))
                violation(format("port %d never settled", port->index));
            closePort(*port);
            if (!eventually([&] { return port->state.load() == PortState::CLOSED; }))
                violation(format("port %d never closed", port->index));
        }
    }

    // A port opened afresh serves every unit, and a write and its read-back.
    void checkWorksAgain(SoakPort &port) {
        reopen(port);
        Incarnation *incarnation = port.current.load();
        for (int cpu = 1; cpu <= CPUS; ++cpu) {
            if (port.unitOf[cpu].load() < 0) {
                violation(
                    format("port %d (%s): CPU %d has no unit after the soak", port.index, port.profile.name, cpu));
                return;
            }
        }
        for (int cpu = 1; cpu <= CPUS; ++cpu) {
            WaitedRecord read;
            prepareWaited(read, incarnation, port.unitOf[cpu].load(), REQ_READ,
                          STATIC_D + 10 * static_cast<uint32_t>(cpu), 8);
            if (!read.run() || read.record.error != 0) {
                violation(format("port %d (%s): read on CPU %d after the soak: error 0x%x", port.index,
                                 port.profile.name, cpu, read.record.error));
                continue;
            }
            for (std::size_t i = 0; i < 8; ++i) {
                const uint16_t holds =
                    memory->word(cpu, "D", STATIC_D + 10 * static_cast<uint32_t>(cpu) + static_cast<uint32_t>(i));
                if (read.word(i) != holds) violation(format("port %d: read after the soak: wrong data", port.index));
            }
        }
        const uint32_t address = 30000 + 16 * static_cast<uint32_t>(port.index);
        WaitedRecord write;
        prepareWaited(write, incarnation, port.unitOf[1].load(), REQ_WRITE, address, 4);
        const auto value = [&](std::size_t i) {
            return static_cast<uint16_t>(0xC000 + 16 * port.index + static_cast<int>(i));
        };
        for (std::size_t i = 0; i < 4; ++i) write.setWord(i, value(i));
        WaitedRecord back;
        prepareWaited(back, incarnation, port.unitOf[1].load(), REQ_READ, address, 4);
        if (!write.run() || write.record.error != 0 || !back.run() || back.record.error != 0) {
            violation(format("port %d (%s): write and read-back after the soak: 0x%x, 0x%x", port.index,
                             port.profile.name, write.record.error, back.record.error));
        } else {
            for (std::size_t i = 0; i < 4; ++i) {
                if (back.word(i) != value(i) ||
                    memory->word(1, "D", address + static_cast<uint32_t>(i)) != back.word(i))
                    violation(format("port %d: write and read-back after the soak disagree", port.index));
            }
        }
        closePort(port);
    }

    static void prepareWaited(WaitedRecord &request, Incarnation *incarnation, int16_t unit, int8_t command,
                              uint32_t address, int16_t count) {
        request.prepare(command, incarnation->memory.number);
        request.record.unit = unit;
        request.record.device = DEVICE_D;
        request.record.address = static_cast<int32_t>(address);
        request.record.count = count;
        request.record.dataType = DATA_WORDS;
        request.record.elementBits = 16;
    }
};

std::string SoakRequest::describe() const {
    return format("%s of lane %d (port %d, CPU %d, device %d, address %d, count %d)", opName(op),
                  lane != nullptr ? lane->id : -1, port != nullptr ? port->index : -1, cpu, shape.device, shape.address,
                  shape.count);
}

Soak *observedSoak = nullptr;

// The driver puts a request in flight by appending it to the port's
// active queue; that is when its answer can be on its way.
void noteInFlight(RequestQueue *queue, DriverRequest *record) {
    if (observedSoak == nullptr) return;
    SoakRequest &request = static_cast<SoakRequest &>(HostRecord::holderOf(record));
    Incarnation *incarnation = request.incarnation.load();
    if (incarnation != nullptr && incarnation->memory.record != nullptr &&
        queue == &incarnation->memory.record->activeQueue) {
        request.inFlight = true;
        request.sentAt = Clock::now();
    }
}

TEST(SoakTest, ManyThreadsOnManyFaultyPortsLoseAndRepeatNothing) {
    Soak soak;
    soak.size = soakSize();
    std::printf("soak: scale %d, %d ports, %d submitting threads, %lld ms, at most %llu requests, seed %u%s\n",
                soak.size.scale, soak.size.ports, soak.size.workers, static_cast<long long>(soak.size.duration.count()),
                static_cast<unsigned long long>(soak.size.submissions), soak.size.seed,
                CANCEL_FROM_OTHER_THREADS ? "" : " (cancels from callbacks only)");
    DriverUnderTest driver(RESPONSE_TIMEOUT_MS);
    ASSERT_TRUE(driver.loaded());
    observedSoak = &soak;
    setQueueAppendObserver(noteInFlight);
    const talven::hostkit::RequestCounts bracketsBefore = talven::hostkit::requestCounts();

    soak.build();
    for (auto &port : soak.ports) soak.reopen(*port);
    ASSERT_EQ(soak.violationCount.load(), 0u) << soak.violations.front();

    const Clock::time_point began = Clock::now();
    for (auto &worker : soak.workers) worker->thread = std::thread([&soak, w = worker.get()] { soak.workerLoop(*w); });
    std::thread manager([&] { soak.managerLoop(soak.size.seed ^ 0x5EEDu); });
    std::thread flusher([&] { soak.flusherLoop(soak.size.seed ^ 0xF1u); });
    std::vector<std::thread> cancellers;
    if (CANCEL_FROM_OTHER_THREADS) {
        for (uint32_t c = 0; c < 2; ++c)
            cancellers.emplace_back([&soak, c] { soak.cancelLoop(soak.size.seed + 101 * (c + 1)); });
    }
    eventually([&] { return soak.submitted.load() >= soak.size.submissions; }, soak.size.duration);
    {
        std::lock_guard<std::mutex> hold(soak.stopMutex);
        soak.stopping.store(true);
    }
    soak.stopWake.notify_all();
    for (auto &worker : soak.workers) {
        {
            std::lock_guard<std::mutex> hold(worker->mutex);
            worker->wake.notify_all();
        }
        worker->thread.join();
    }
    manager.join();
    flusher.join();
    for (std::thread &canceller : cancellers) canceller.join();
    soak.closeAll();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);

    // Every submission ended exactly once, and the driver holds nothing.
    // (A completion may still be leaving its callback.)
    const auto allIdle = [&] {
        for (auto &port : soak.ports)
            for (SoakRequest *request : port->requests)
                if (request->stage.load() != IDLE) return false;
        return true;
    };
    EXPECT_TRUE(eventually(allIdle));
    uint64_t submissions = 0, endings = 0;
    for (auto &port : soak.ports) {
        for (SoakRequest *request : port->requests) {
            EXPECT_EQ(request->stage.load(), IDLE) << request->describe();
            EXPECT_EQ(request->endings.load(), request->submissions.load()) << request->describe();
            EXPECT_EQ(request->busy(), 0) << request->describe();
            submissions += request->submissions.load();
            endings += request->endings.load();
        }
    }
    EXPECT_EQ(submissions, soak.submitted.load());
    EXPECT_EQ(endings, soak.completed.load() + soak.withdrawn.load() + soak.cancelledInCallback.load() +
                           soak.cancelledFromThread.load());
    // The driver's own brackets: each request on the port path took one
    // cookie; each completion gave one back (port opens give one back
    // without taking one); withdrawn and cancelled requests, and the cancel
    // requests themselves, give none back.
    const talven::hostkit::RequestCounts bracketsAfter = talven::hostkit::requestCounts();
    const uint64_t portOpens = soak.portOpens.load();
    const uint64_t begun = bracketsAfter.begun - bracketsBefore.begun;
    const uint64_t ended = bracketsAfter.ended - bracketsBefore.ended;
    EXPECT_EQ(begun + portOpens, ended + soak.withdrawn.load() + soak.cancelledInCallback.load() +
                                     soak.cancelledFromThread.load() + soak.cancelCalls.load())
        << "begun " << begun << ", ended " << ended;
    // Every completion whose error has no error-map row was reported once.
    if (soak.cancelsRaced.load() == 0) {
        for (int32_t error : std::initializer_list<int32_t>{talven::ERR_TIMEOUT, talven::ERR_BAD_UNIT,
                                                            talven::ERR_PORT_CHECK, RT_ERROR_CONNECTION_LOST})
            EXPECT_EQ(static_cast<uint64_t>(ErrorReports::instance().count(error)), soak.completionsByError[error])
                << "internal error 0x" << std::hex << error;
    }

    // Every port works again.
    setQueueAppendObserver(nullptr);
    observedSoak = nullptr;
    for (auto &port : soak.ports) soak.checkWorksAgain(*port);

    std::printf(
        "soak: %llu requests in %lld ms: %llu completed, %llu withdrawn, %llu cancelled in callbacks, %llu from "
        "other threads (%llu raced a completion); %llu reads and %llu read-backs checked against the controller\n",
        static_cast<unsigned long long>(soak.submitted.load()), static_cast<long long>(took.count()),
        static_cast<unsigned long long>(soak.completed.load()), static_cast<unsigned long long>(soak.withdrawn.load()),
        static_cast<unsigned long long>(soak.cancelledInCallback.load()),
        static_cast<unsigned long long>(soak.cancelledFromThread.load()),
        static_cast<unsigned long long>(soak.cancelsRaced.load()),
        static_cast<unsigned long long>(soak.readsChecked.load()),
        static_cast<unsigned long long>(soak.readBacksChecked.load()));
    std::printf("soak: %llu flushes, %llu unit closes, %llu unit reopens, %llu port closes (%llu from a completion), "
                "%llu port opens, %llu quiet periods after a withdrawal in flight\n",
                static_cast<unsigned long long>(soak.flushes.load()),
                static_cast<unsigned long long>(soak.unitCloses.load()),
                static_cast<unsigned long long>(soak.unitReopens.load()),
                static_cast<unsigned long long>(soak.portCloses.load() + soak.callbackCloses.load()),
                static_cast<unsigned long long>(soak.callbackCloses.load()),
                static_cast<unsigned long long>(soak.portOpens.load()),
                static_cast<unsigned long long>(soak.quietPeriods.load()));
    for (auto &port : soak.ports)
        std::printf("soak: port %d, %s: %llu frames on %llu connections\n", port->index, port->profile.name,
                    static_cast<unsigned long long>(port->simulator->framesReceived()),
                    static_cast<unsigned long long>(port->simulator->connectionsAccepted()));
    std::printf("soak: completions by internal error:");
    for (const auto &entry : soak.completionsByError)
        std::printf(" 0x%x: %llu", static_cast<unsigned>(entry.first), static_cast<unsigned long long>(entry.second));
    std::printf("\n");

    EXPECT_EQ(soak.violationCount.load(), 0u);
    for (const std::string &what : soak.violations) ADD_FAILURE() << what;

    // The soak did what it is for.
    EXPECT_GT(soak.readsChecked.load(), 1000u);
    EXPECT_GT(soak.readBacksChecked.load(), 100u);
    EXPECT_GT(soak.withdrawn.load(), 0u);
    EXPECT_GT(soak.cancelledInCallback.load(), 0u);
    if (CANCEL_FROM_OTHER_THREADS) {
        EXPECT_GT(soak.cancelledFromThread.load(), 0u);
    }
    EXPECT_GT(soak.unitCloses.load(), 0u);
    EXPECT_GT(soak.badUnitCompletions.load(), 0u);
    EXPECT_GT(soak.portCloses.load(), 0u);
    EXPECT_GT(soak.callbackCloses.load(), 0u);
    for (int32_t error : std::initializer_list<int32_t>{talven::ERR_TIMEOUT, talven::ERR_BAD_RESPONSE,
                                                        talven::ERR_WRONG_CPU, RT_ERROR_CONNECTION_LOST})
        EXPECT_GT(soak.completionsByError[error], 0u) << "no completion with internal error 0x" << std::hex << error;
}

// Why the soak's host flushes before it closes: requests still queued at
// close are left exactly as they were, busy, with no status and no
// completion, also once the closed port's time-out would have come.
TEST(PortCloseTest, RequestsStillQueuedAtCloseAreLeftUntouched) {
    constexpr int16_t TIMEOUT_MS = 300;
    DriverUnderTest driver(TIMEOUT_MS);
    ASSERT_TRUE(driver.loaded());
    sim::FaultConfig silent;
    silent.drop = {1, 0};
    std::string name;
    std::unique_ptr<sim::Simulator> line = startLine(silent, nullptr, &name);

    // A unit stays bound when its probe goes unanswered.
    const auto openWithUnit = [&](PortMemory &port) {
        ASSERT_EQ(port.open(name, 1), 0);
        WaitedRecord init;
        init.prepare(REQ_INIT_CHANNEL, port.number);
        ASSERT_TRUE(init.run());
        ASSERT_EQ(init.error(), 0);
        WaitedRecord unit;
        unit.prepare(REQ_OPEN_UNIT, port.number);
        setUnitText(unit, "-C1 -F1");
        ASSERT_TRUE(unit.run());
        EXPECT_EQ(unit.error(), talven::ERR_TIMEOUT);
        ASSERT_EQ(unit.unit(), 0);
    };
    PortMemory port;
    openWithUnit(port);
    WaitedRecord queued[3];
    for (int i = 0; i < 3; ++i) {
        queued[i].prepare(REQ_READ, port.number);
        queued[i].record.device = DEVICE_D;
        queued[i].record.address = 100 + i;
        queued[i].record.count = 1;
        queued[i].record.dataType = DATA_WORDS;
        queued[i].record.elementBits = 16;
        Driver(&queued[i].record);
    }
    // The first is in flight, the others pending. No flush.
    ASSERT_EQ(port.close(), 0);
    const auto untouched = [&](const char *when) {
        for (WaitedRecord &request : queued) {
            EXPECT_EQ(request.completions(), 0) << when;
            EXPECT_EQ(request.busy(), 1) << when;
            EXPECT_EQ(request.hostStatus(), 0) << when;
            EXPECT_EQ(request.error(), 0) << when;
        }
    };
    untouched("when the close returned");

    // The next port's probe times out after the closed port's response
    // timer would have expired.
    PortMemory later;
    openWithUnit(later);
    untouched("after the closed port's time-out would have come");
}

}  // namespace
}  // namespace talven_soak
