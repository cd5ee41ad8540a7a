// End to end over loopback TCP, side by side in one run: the driver through
// the real runtime and host kit - the synchronous read call, and reads
// chained from the completion callback - next to a raw blocking ping-pong
// of the same frames and a libmodbus client and server reading the same
// number of words; then 1 to 32 of each in parallel, every one with its own
// connection (libmodbus as its users run it, a blocking client thread per
// connection). The raw client and TALVEN each run against two peers: the
// raw server (fixed answers, the limit) and the simulator; compared on the
// same peer, the difference is the client's alone. The same again over a
// pseudo-terminal, TALVEN's serial line, one client per line.
//
// The peers run in their own process (talven_bench_servers), so that what
// strace and callgrind count for this process is the client side alone.
//
//   talven_bench_loopback --sim-port P[,P...] --raw-port P --modbus-port P
//                         [--pty-raw PATH,PATH] [--pty-sim PATH,PATH]
//                         [google benchmark flags] [--summary FILE]
//   talven_bench_loopback ... --loop KIND --requests N   (strace, callgrind)
//   talven_bench_loopback ... --paired FILE [--round-ms MS] [--pairs N]
//                         [--pin A,B,C|auto|off] [--peer-pid PID] [--only REGEX]
//                         [--visits N]
//     the ratio of each client to its reference (the raw ping-pong,
//     libmodbus) from adjacent short rounds of the two (common/paired.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/alloc_count.h"
#include "common/measure.h"
#include "common/paired.h"
#include "common/pinning.h"
#include "loopback/clients.h"

namespace talven::bench {
namespace {

Endpoints endpoints;

// Requests per benchmark iteration where a batch runs without the
// benchmark's thread: long enough that waking it once per batch is noise.
constexpr uint64_t BATCH = 100;
constexpr auto BATCH_LIMIT = std::chrono::seconds(60);
const int PARALLEL[] = {1, 4, 16, 32};
constexpr std::size_t MOST_PARALLEL = 32;

// ---------------------------------------------------------------- clients kept between runs

struct RawPool {
    RawClient clients[MOST_PARALLEL];
};

// The pseudo-terminal of a pty peer for the raw client (0) or TALVEN (1);
// "" when not given.
std::string ptyPath(Peer peer, std::size_t user) {
    const std::vector<std::string> &paths = peer == Peer::PTY_SIMULATOR ? endpoints.ptySim : endpoints.ptyRaw;
    return user < paths.size() ? paths[user] : std::string();
}

const char *missingFlag(Peer peer) {
    switch (peer) {
    case Peer::RAW_SERVER: return "no --raw-port";
    case Peer::SIMULATOR: return "no --sim-port";
    case Peer::PTY_RAW_SERVER: return "no --pty-raw (two paths)";
    case Peer::PTY_SIMULATOR: return "no --pty-sim (two paths)";
    }
    return "no such peer";
}

// Opens the raw client's line to its peer; false, with the reason, when it cannot.
bool openRaw(RawClient &client, Peer peer, bool ascii, std::size_t index, std::string *why) {
    const FramePair &frames = ascii ? asciiWordRead() : binaryWordRead();
    if (overPty(peer)) {
        const std::string path = index == 0 ? ptyPath(peer, 0) : std::string();
        if (path.empty()) {
            *why = index == 0 ? missingFlag(peer) : "a pseudo-terminal has one client";
            return false;
        }
        if (client.openTerminal(path, frames)) return true;
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const uint16_t port = peer == Peer::SIMULATOR
                              ? (endpoints.sim.empty() ? 0 : endpoints.sim[index % endpoints.sim.size()])
                              : endpoints.raw;
    if (port == 0) {
        *why = missingFlag(peer);
        return false;
    }
    if (client.connect(port, frames)) return true;
    *why = "cannot connect to 127.0.0.1:" + std::to_string(port);
    return false;
}

RawClient *rawClient(Peer peer, bool ascii, std::size_t index, std::string *why) {
    static std::map<std::size_t, std::unique_ptr<RawPool>> pools;
    std::unique_ptr<RawPool> &pool = pools[2 * static_cast<std::size_t>(peer) + (ascii ? 1 : 0)];
    if (!pool) pool = std::make_unique<RawPool>();
    RawClient &client = pool->clients[index];
    if (client.connected()) return &client;
    return openRaw(client, peer, ascii, index, why) ? &client : nullptr;
}

// Client `index` of up to MOST_PARALLEL, each with its own connection.
ModbusClient *modbusClient(std::size_t index, std::string *why) {
    static std::unique_ptr<ModbusClient> clients[MOST_PARALLEL];
    std::unique_ptr<ModbusClient> &client = clients[index];
    if (client) return client.get();
    if (endpoints.modbus == 0) {
        *why = "no --modbus-port";
        return nullptr;
    }
    auto made = std::make_unique<ModbusClient>();
    if (!made->connect(endpoints.modbus)) {
        *why = "libmodbus cannot connect to 127.0.0.1:" + std::to_string(endpoints.modbus);
        return nullptr;
    }
    client = std::move(made);
    return client.get();
}

// The port names TALVEN's ports of a group open, in turn.
std::vector<std::string> talvenPortNames(Peer peer) {
    std::vector<std::string> names;
    switch (peer) {
    case Peer::RAW_SERVER:
        if (endpoints.raw != 0) names.push_back("tcp:127.0.0.1:" + std::to_string(endpoints.raw));
        break;
    case Peer::SIMULATOR:
        for (const uint16_t port : endpoints.sim) names.push_back("tcp:127.0.0.1:" + std::to_string(port));
        break;
    case Peer::PTY_RAW_SERVER:
    case Peer::PTY_SIMULATOR:
        // The speed of a fast serial line; a pseudo-terminal moves bytes
        // at whatever speed is set.
        if (!ptyPath(peer, 1).empty()) names.push_back("serial:" + ptyPath(peer, 1) + ":115200");
        break;
    }
    return names;
}

hostkit::Port *talvenPort(Peer peer, bool ascii, std::size_t index, std::string *why) {
    const std::vector<std::string> names = talvenPortNames(peer);
    if (names.empty()) {
        *why = missingFlag(peer);
        return nullptr;
    }
    if (overPty(peer) && index != 0) {
        *why = "a pseudo-terminal has one client";
        return nullptr;
    }
    if (!TalvenStack::instance().ensurePorts(peer, names, index + 1, ascii, why)) return nullptr;
    return &TalvenStack::instance().port(peer, ascii, index);
}

hostkit::Target talvenTarget(Peer peer, bool ascii, std::size_t index) {
    return TalvenStack::instance().target(peer, ascii, index);
}

Chain *talvenChain(Peer peer, bool ascii, std::size_t index, std::string *why) {
    if (!talvenPort(peer, ascii, index, why)) return nullptr;
    return &TalvenStack::instance().chain(peer, ascii, index);
}

Crew &crewOf(std::size_t workers) {
    static std::map<std::size_t, std::unique_ptr<Crew>> crews;
    std::unique_ptr<Crew> &crew = crews[workers];
    if (!crew) crew = std::make_unique<Crew>(workers);
    return *crew;
}

bool sameWords(const uint8_t *bytes) {
    uint16_t words[2];
    std::memcpy(words, bytes, sizeof words);
    return words[0] == READ_VALUES[0] && words[1] == READ_VALUES[1];
}

// ---------------------------------------------------------------- one client, one thread

// What every benchmark reports besides its rate.
struct Outcome {
    uint64_t requests = 0;
    uint64_t failures = 0;
    uint64_t allocations = 0;
    uint64_t sleeps = 0;
    bool wrongData = false;
};

// Allocations and sleeps across the measured loop.
class Meter {
public:
    Meter() : allocations_(allocationCount()), sleeps_(voluntaryContextSwitches()) {}
    void stop(Outcome &outcome) const {
        outcome.allocations = allocationCount() - allocations_;
        outcome.sleeps = voluntaryContextSwitches() - sleeps_;
    }

private:
    uint64_t allocations_;
    uint64_t sleeps_;
};

void report(benchmark::State &state, const Outcome &outcome, LatencySamples &samples) {
    if (outcome.failures != 0) {
        state.SkipWithError((std::to_string(outcome.failures) + " requests failed").c_str());
        return;
    }
    if (outcome.wrongData) {
        state.SkipWithError("a read did not deliver D100 and D101 as the peer holds them");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(outcome.requests));
    reportLatency(state, samples);
    reportAllocations(state, 0, outcome.allocations, static_cast<double>(outcome.requests));
    reportSleeps(state, 0, outcome.sleeps, static_cast<double>(outcome.requests));
}

template <typename Exchange> void blockingLoop(benchmark::State &state, Exchange exchange) {
    static LatencySamples samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    Outcome outcome;
    const Meter meter;
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        if (!exchange()) ++outcome.failures;
        samples.add(nanosecondsBetween(sent, Clock::now()));
    }
    meter.stop(outcome);
    outcome.requests = static_cast<uint64_t>(state.iterations());
    report(state, outcome, samples);
}

void rawPingPong(benchmark::State &state, Peer peer, bool ascii) {
    std::string why;
    RawClient *client = rawClient(peer, ascii, 0, &why);
    if (!client) return state.SkipWithError(why.c_str());
    blockingLoop(state, [client] { return client->exchange(); });
    // The raw server's fixed answer is the simulator's for D100 and D101.
    const FramePair &frames = ascii ? asciiWordRead() : binaryWordRead();
    if (std::memcmp(client->answer(), ascii ? rawAsciiAnswer() : rawBinaryAnswer(), frames.answerSize) != 0)
        state.SkipWithError("the peer's answer is not the controller's answer for D100 and D101");
}

void modbusRead(benchmark::State &state) {
    std::string why;
    ModbusClient *client = modbusClient(0, &why);
    if (!client) return state.SkipWithError(why.c_str());
    blockingLoop(state, [client] { return client->exchange(); });
    if (!sameWords(reinterpret_cast<const uint8_t *>(client->words())))
        state.SkipWithError("libmodbus read other values than the server holds");
}

void talvenSync(benchmark::State &state, Peer peer, bool ascii) {
    std::string why;
    hostkit::Port *port = talvenPort(peer, ascii, 0, &why);
    if (!port) return state.SkipWithError(why.c_str());
    const hostkit::Target target = talvenTarget(peer, ascii, 0);
    uint8_t data[4] = {};
    blockingLoop(state, [&] { return port->read(target, data, sizeof data).ok(); });
    if (!sameWords(data)) state.SkipWithError("the read did not deliver D100 and D101 as the simulator holds them");
}

// ---------------------------------------------------------------- chains and crews

// Runs `chains` chained batches of `perChain` reads at once and waits for
// all of them.
bool runChains(std::vector<Chain *> &chains, uint64_t perChain, Latch &done) {
    done.reset(static_cast<int>(chains.size()));
    for (Chain *chain : chains) chain->start(perChain, done);
    return done.waitFor(BATCH_LIMIT);
}

void talvenChained(benchmark::State &state, Peer peer, bool ascii, std::size_t ports) {
    std::string why;
    std::vector<Chain *> chains;
    for (std::size_t i = 0; i < ports; ++i) {
        Chain *chain = talvenChain(peer, ascii, i, &why);
        if (!chain) return state.SkipWithError(why.c_str());
        chain->samples().reserve(static_cast<std::size_t>(state.max_iterations * BATCH));
        chains.push_back(chain);
    }
    static Latch done;
    uint64_t failuresBefore = 0;
    for (Chain *chain : chains) failuresBefore += chain->failures();
    Outcome outcome;
    bool finished = true;
    const Meter meter;
    for (auto _ : state) {
        if (!runChains(chains, BATCH, done)) {
            finished = false;
            break;
        }
    }
    meter.stop(outcome);
    if (!finished) return state.SkipWithError("a chain did not finish within 60 s");
    outcome.requests = static_cast<uint64_t>(state.iterations()) * BATCH * ports;
    static LatencySamples all;
    all.reserve(static_cast<std::size_t>(outcome.requests));
    for (Chain *chain : chains) {
        outcome.failures += chain->failures();
        outcome.wrongData |= !sameWords(chain->data());
        for (std::size_t k = 0; k < chain->samples().size(); ++k) all.add(chain->samples().at(k));
    }
    outcome.failures -= failuresBefore;
    report(state, outcome, all);
}

// The blocking clients a crew can be made of.
enum class Blocking { RAW, TALVEN, MODBUS };

// What the workers of a crew do in one round: `perRound` blocking exchanges
// each, every one timed unless `timed` is off.
struct CrewWork {
    Blocking kind = Blocking::RAW;
    uint64_t perRound = BATCH;
    bool timed = true;
    std::vector<RawClient *> raw;
    std::vector<ModbusClient *> modbus;
    std::vector<hostkit::Port *> ports;
    std::vector<hostkit::Target> targets;
    std::vector<LatencySamples> samples;
    std::vector<uint64_t> failures;
    std::vector<uint8_t> wrong;

    bool exchange(std::size_t worker, uint8_t (&data)[4]) {
        switch (kind) {
        case Blocking::RAW: return raw[worker]->exchange();
        case Blocking::TALVEN: return ports[worker]->read(targets[worker], data, sizeof data).ok();
        case Blocking::MODBUS: return modbus[worker]->exchange();
        }
        return false;
    }

    static void run(std::size_t worker, void *context) {
        CrewWork &work = *static_cast<CrewWork *>(context);
        LatencySamples &mine = work.samples[worker];
        uint8_t data[4] = {};
        for (uint64_t i = 0; i < work.perRound; ++i) {
            if (!work.timed) {
                if (!work.exchange(worker, data)) ++work.failures[worker];
                continue;
            }
            const Clock::time_point sent = Clock::now();
            const bool ok = work.exchange(worker, data);
            mine.add(nanosecondsBetween(sent, Clock::now()));
            if (!ok) ++work.failures[worker];
        }
        if (work.kind == Blocking::TALVEN && !sameWords(data)) work.wrong[worker] = 1;
        if (work.kind == Blocking::MODBUS &&
            !sameWords(reinterpret_cast<const uint8_t *>(work.modbus[worker]->words())))
            work.wrong[worker] = 1;
    }
};

// Puts the clients of `workers` connections into `work`; false, with the
// reason, when one cannot be had.
bool enlist(CrewWork &work, Peer peer, std::size_t workers, std::string *why) {
    for (std::size_t i = 0; i < workers; ++i) {
        switch (work.kind) {
        case Blocking::TALVEN: {
            hostkit::Port *port = talvenPort(peer, true, i, why);
            if (!port) return false;
            work.ports.push_back(port);
            work.targets.push_back(talvenTarget(peer, true, i));
            break;
        }
        case Blocking::RAW: {
            RawClient *client = rawClient(peer, true, i, why);
            if (!client) return false;
            work.raw.push_back(client);
            break;
        }
        case Blocking::MODBUS: {
            ModbusClient *client = modbusClient(i, why);
            if (!client) return false;
            work.modbus.push_back(client);
            break;
        }
        }
    }
    return true;
}

void crewOfClients(benchmark::State &state, Peer peer, Blocking kind, std::size_t workers) {
    std::string why;
    static CrewWork work;
    work = CrewWork();
    work.kind = kind;
    if (!enlist(work, peer, workers, &why)) return state.SkipWithError(why.c_str());
    work.samples.resize(workers);
    for (LatencySamples &each : work.samples) each.reserve(static_cast<std::size_t>(state.max_iterations * BATCH));
    work.failures.assign(workers, 0);
    work.wrong.assign(workers, 0);
    Crew &crew = crewOf(workers);
    Outcome outcome;
    const Meter meter;
    for (auto _ : state) crew.round(&CrewWork::run, &work);
    meter.stop(outcome);
    outcome.requests = static_cast<uint64_t>(state.iterations()) * BATCH * workers;
    static LatencySamples all;
    all.reserve(static_cast<std::size_t>(outcome.requests));
    for (std::size_t i = 0; i < workers; ++i) {
        outcome.failures += work.failures[i];
        outcome.wrongData |= work.wrong[i] != 0;
        for (std::size_t k = 0; k < work.samples[i].size(); ++k) all.add(work.samples[i].at(k));
    }
    report(state, outcome, all);
}

int failed(const std::string &why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

// ---------------------------------------------------------------- paired rounds

// The same clients in rounds of a given number of units for the paired
// ratios: a unit is one exchange of a blocking client, one read on every
// port of a chain group, one exchange on every thread of a crew. No clock is
// read inside a round, by the reference or by TALVEN. Made just before their
// pair runs: opening another group of TALVEN's ports closes the ports a
// round of an earlier pair used.
using RoundMaker = std::function<RoundWork(std::string *why)>;  // empty work when the client cannot be had

template <typename Exchange> RoundWork blockingRounds(Exchange exchange) {
    return [exchange](uint64_t units, uint64_t *requests, std::string *why) {
        for (uint64_t i = 0; i < units; ++i)
            if (!exchange()) {
                *why = "a request failed";
                return false;
            }
        *requests = units;
        return true;
    };
}

RoundMaker rawRounds(Peer peer, bool ascii) {
    return [peer, ascii](std::string *why) -> RoundWork {
        RawClient *client = rawClient(peer, ascii, 0, why);
        if (!client) return {};
        return blockingRounds([client] { return client->exchange(); });
    };
}

RoundMaker modbusRounds() {
    return [](std::string *why) -> RoundWork {
        ModbusClient *client = modbusClient(0, why);
        if (!client) return {};
        return blockingRounds([client] { return client->exchange(); });
    };
}

RoundMaker syncRounds(Peer peer, bool ascii) {
    return [peer, ascii](std::string *why) -> RoundWork {
        hostkit::Port *port = talvenPort(peer, ascii, 0, why);
        if (!port) return {};
        const hostkit::Target target = talvenTarget(peer, ascii, 0);
        auto data = std::make_shared<std::array<uint8_t, 4>>();
        return blockingRounds([port, target, data] { return port->read(target, data->data(), data->size()).ok(); });
    };
}

uint64_t failuresOf(const std::vector<Chain *> &chains) {
    uint64_t failures = 0;
    for (const Chain *chain : chains) failures += chain->failures();
    return failures;
}

RoundMaker chainedRounds(Peer peer, bool ascii, std::size_t ports) {
    return [peer, ascii, ports](std::string *why) -> RoundWork {
        auto chains = std::make_shared<std::vector<Chain *>>();
        for (std::size_t i = 0; i < ports; ++i) {
            Chain *chain = talvenChain(peer, ascii, i, why);
            if (!chain) return {};
            chain->timeRequests(false);
            chains->push_back(chain);
        }
        auto done = std::make_shared<Latch>();
        return [chains, done](uint64_t units, uint64_t *requests, std::string *failure) {
            const uint64_t failuresBefore = failuresOf(*chains);
            if (!runChains(*chains, units, *done)) {
                *failure = "a chain did not finish within 60 s";
                return false;
            }
            if (failuresOf(*chains) != failuresBefore) {
                *failure = "a chained read failed";
                return false;
            }
            *requests = units * chains->size();
            return true;
        };
    };
}

RoundMaker crewRounds(Peer peer, Blocking kind, std::size_t workers) {
    return [peer, kind, workers](std::string *why) -> RoundWork {
        auto work = std::make_shared<CrewWork>();
        work->kind = kind;
        work->timed = false;
        if (!enlist(*work, peer, workers, why)) return {};
        work->samples.resize(workers);
        work->failures.assign(workers, 0);
        work->wrong.assign(workers, 0);
        Crew *crew = &crewOf(workers);
        return [work, crew](uint64_t units, uint64_t *requests, std::string *failure) {
            work->perRound = units;
            crew->round(&CrewWork::run, work.get());
            for (const uint64_t failures : work->failures)
                if (failures != 0) {
                    *failure = "a request failed";
                    return false;
                }
            *requests = units * crew->size();
            return true;
        };
    };
}

std::map<std::string, RoundMaker> &roundMakers() {
    static std::map<std::string, RoundMaker> makers;
    return makers;
}

// The pairs whose ratio the table shows, each a client and its reference.
std::vector<std::pair<std::string, std::string>> &ratioPairs() {
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

// ---------------------------------------------------------------- registration

// Registers every benchmark with Google Benchmark and its rounds for the
// paired ratios, and the pairs: each TALVEN client with the raw ping-pong on
// the same peer and line and, where the table compares with libmodbus, with
// the libmodbus client at the same parallelism; the raw ping-pong with
// libmodbus too (its inverse is libmodbus' ratio to the raw ping-pong).
void registerAll() {
    auto add = [](const std::string &name, auto function, RoundMaker rounds) {
        benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->Unit(benchmark::kMicrosecond);
        roundMakers()[name] = std::move(rounds);
    };
    auto pair = [](const std::string &client, const std::string &reference) {
        ratioPairs().emplace_back(client, reference);
    };
    // Names: the client, "_sim" when its peer is the simulator (the raw
    // server otherwise), "_binary" for the binary framing.
    for (const bool ascii : {true, false}) {
        const std::string framing = ascii ? "" : "_binary";
        for (const Peer peer : {Peer::RAW_SERVER, Peer::SIMULATOR}) {
            const std::string on = (peer == Peer::SIMULATOR ? "_sim" : "") + framing;
            const std::string raw = "loopback/raw_ping_pong" + on;
            add(
                raw, [peer, ascii](benchmark::State &s) { rawPingPong(s, peer, ascii); }, rawRounds(peer, ascii));
            add(
                "loopback/talven_sync" + on, [peer, ascii](benchmark::State &s) { talvenSync(s, peer, ascii); },
                syncRounds(peer, ascii));
            add(
                "loopback/talven_chained" + on,
                [peer, ascii](benchmark::State &s) { talvenChained(s, peer, ascii, 1); },
                chainedRounds(peer, ascii, 1));
            for (const std::string client : {"loopback/talven_sync", "loopback/talven_chained"}) {
                pair(client + on, raw);
                if (ascii) pair(client + on, "loopback/modbus_read");
            }
            if (ascii) pair(raw, "loopback/modbus_read");
        }
    }
    add(
        "loopback/modbus_read", [](benchmark::State &s) { modbusRead(s); }, modbusRounds());
    for (int n : PARALLEL) {
        const std::size_t p = static_cast<std::size_t>(n);
        const std::string count = "/" + std::to_string(n);
        const std::string modbus = "scale/modbus" + count;
        for (const Peer peer : {Peer::RAW_SERVER, Peer::SIMULATOR}) {
            const std::string on = peer == Peer::SIMULATOR ? "_sim" : "";
            const std::string raw = "scale/raw_ping_pong" + on + count;
            add(
                raw, [peer, p](benchmark::State &s) { crewOfClients(s, peer, Blocking::RAW, p); },
                crewRounds(peer, Blocking::RAW, p));
            add(
                "scale/talven_sync" + on + count,
                [peer, p](benchmark::State &s) { crewOfClients(s, peer, Blocking::TALVEN, p); },
                crewRounds(peer, Blocking::TALVEN, p));
            add(
                "scale/talven_chained" + on + count,
                [peer, p](benchmark::State &s) { talvenChained(s, peer, true, p); }, chainedRounds(peer, true, p));
            for (const std::string client : {"scale/talven_sync", "scale/talven_chained"}) {
                pair(client + on + count, raw);
                pair(client + on + count, modbus);
            }
            pair(raw, modbus);
        }
        add(
            modbus, [p](benchmark::State &s) { crewOfClients(s, Peer::RAW_SERVER, Blocking::MODBUS, p); },
            crewRounds(Peer::RAW_SERVER, Blocking::MODBUS, p));
    }
    // A serial line: one client per pseudo-terminal, the ASCII framing.
    for (const Peer peer : {Peer::PTY_RAW_SERVER, Peer::PTY_SIMULATOR}) {
        const std::string on = peer == Peer::PTY_SIMULATOR ? "_sim" : "";
        const std::string raw = "serial/raw_ping_pong" + on;
        add(
            raw, [peer](benchmark::State &s) { rawPingPong(s, peer, true); }, rawRounds(peer, true));
        add(
            "serial/talven_sync" + on, [peer](benchmark::State &s) { talvenSync(s, peer, true); },
            syncRounds(peer, true));
        add(
            "serial/talven_chained" + on, [peer](benchmark::State &s) { talvenChained(s, peer, true, 1); },
            chainedRounds(peer, true, 1));
        pair("serial/talven_sync" + on, raw);
        pair("serial/talven_chained" + on, raw);
    }
}

// ---------------------------------------------------------------- the paired ratios

// Every client of a one-connection pair keeps one connection: pinned when
// pinning is asked for. A crew of more threads than the machine has cores
// for each of its threads and their peers would only be packed tighter.
bool oneConnection(const std::string &name) {
    const bool parallel = name.rfind("scale/", 0) == 0;
    return !parallel || (name.size() >= 2 && name.compare(name.size() - 2, 2, "/1") == 0);
}

void writePaired(std::ofstream &out, const std::string &client, const std::string &reference, const Spread &ratio,
                 double rate, int pairs) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s\tratio:%s=%.6g\tratio_q1:%s=%.6g\tratio_q3:%s=%.6g\trate:%s=%.6g\tpairs:%s=%d\n", client.c_str(),
                  reference.c_str(), ratio.median, reference.c_str(), ratio.lower, reference.c_str(), ratio.upper,
                  reference.c_str(), rate, reference.c_str(), pairs);
    out << line;
}

// How the paired rounds are taken: about `roundSeconds` each, `pairs`
// pairs of rounds per pair of clients, in `visits` visits of every pair.
struct PairedPlan {
    double roundSeconds = 0.04;
    int pairs = 16;
    int visits = 4;
};

// A pair of clients, and its rounds over the visits.
struct PairVisits {
    std::string client, reference;
    PairRounds rounds;
    bool failed = false;
};

// One visit of a pair: the clients made anew (a group of TALVEN's ports may
// have been closed since), a unit of each so that every thread exists when
// they are pinned, then the first visit sizes the rounds (which warms the
// clients up) and a later one warms up with a round of each; then the
// visit's share of the rounds. False, with the reason, when a round failed;
// `missing` when a client cannot be had (its peer not given).
bool visit(PairVisits &pair, int pairs, const PairedPlan &plan, const Pinning &pinning, bool *missing,
           std::string *why) {
    const RoundWork a = roundMakers().at(pair.client)(why);
    const RoundWork b = a ? roundMakers().at(pair.reference)(why) : RoundWork();
    *missing = !a || !b;
    if (*missing) return false;
    const bool pinned = pinning.on() && oneConnection(pair.client) && oneConnection(pair.reference);
    uint64_t requests = 0;
    bool ok = a(1, &requests, why) && b(1, &requests, why);
    std::string notPinned;
    // Measured all the same where a thread cannot be pinned (a process
    // that may not change another's): the log says so.
    if (ok && pinned && !pinThreads(pinning, &notPinned))
        std::fprintf(stderr, "%s against %s: %s\n", pair.client.c_str(), pair.reference.c_str(), notPinned.c_str());
    PairRounds &rounds = pair.rounds;
    if (ok && rounds.unitsA == 0) {
        rounds.unitsA = unitsFor(a, plan.roundSeconds, why);
        rounds.unitsB = rounds.unitsA == 0 ? 0 : unitsFor(b, plan.roundSeconds, why);
        ok = rounds.unitsB != 0;
    } else if (ok) {
        ok = a(rounds.unitsA, &requests, why) && b(rounds.unitsB, &requests, why);
    }
    ok = ok && addRounds(a, b, pairs, &rounds, why);
    if (pinned) unpinThreads(pinning);
    return ok;
}

// One line per client and reference: the median ratio of the rounds, its
// quartiles, the client's median rate in those rounds. A pair whose client
// cannot be had is left out; a failed round fails the run.
int runPaired(const std::string &path, const PairedPlan &plan, const Pinning &pinning, const std::regex &only) {
    std::ofstream out(path);
    if (!out) return failed("cannot write " + path);
    // How the ratios were taken, for the table's account of the method.
    std::string cores;
    for (const int core : pinning.cores) cores += (cores.empty() ? "" : ",") + std::to_string(core);
    out << "run\tpaired_round_ms=" << plan.roundSeconds * 1000 << "\tpaired_pairs=" << plan.pairs
        << "\tpaired_visits=" << plan.visits << "\tpinning=" << (pinning.on() ? cores : "off") << '\n';
    std::vector<PairVisits> pairs;
    for (const auto &[client, reference] : ratioPairs())
        if (std::regex_search(client, only)) pairs.push_back({client, reference, {}, false});
    int status = 0;
    const int visits = std::max(1, std::min(plan.visits, plan.pairs));
    for (int v = 0; v < visits; ++v) {
        // The rounds shared out as evenly as they go.
        const int share = plan.pairs * (v + 1) / visits - plan.pairs * v / visits;
        for (PairVisits &pair : pairs) {
            if (pair.failed) continue;
            std::string why;
            bool missing = false;
            if (visit(pair, share, plan, pinning, &missing, &why)) continue;
            pair.failed = true;
            std::fprintf(stderr, "%s against %s: %s%s\n", pair.client.c_str(), pair.reference.c_str(),
                         missing ? "left out: " : "", why.c_str());
            if (!missing) status = 1;
        }
    }
    for (const PairVisits &pair : pairs) {
        if (pair.failed) continue;
        const PairedResult result = summarise(pair.rounds);
        writePaired(out, pair.client, pair.reference, result.ratio, result.rateA, result.pairs);
        writePaired(out, pair.reference, pair.client, result.inverse, result.rateB, result.pairs);
        std::printf("%-36s ÷ %-28s %.3f (%.3f-%.3f)\n", pair.client.c_str(), pair.reference.c_str(),
                    result.ratio.median, result.ratio.lower, result.ratio.upper);
    }
    return out ? status : failed("cannot write " + path);
}

// ---------------------------------------------------------------- one loop, for strace and callgrind

int runLoop(const std::string &kind, uint64_t requests) {
    std::string why;
    uint64_t failures = 0;
    uint64_t allocations = 0;
    auto blocking = [&](auto exchange) {
        const uint64_t before = allocationCount();
        for (uint64_t i = 0; i < requests; ++i)
            if (!exchange()) ++failures;
        allocations = allocationCount() - before;
    };
    // KIND: raw, talven_sync, talven_chained, modbus; raw and talven take
    // "_pty" (over a pseudo-terminal), "_sim" (the simulator as peer) and
    // "_binary", in that order.
    std::string base = kind;
    auto strip = [&base](const std::string &suffix) {
        if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        base.erase(base.size() - suffix.size());
        return true;
    };
    const bool ascii = !strip("_binary");
    const bool simulator = strip("_sim");
    const bool pty = strip("_pty");
    const Peer peer = pty ? (simulator ? Peer::PTY_SIMULATOR : Peer::PTY_RAW_SERVER)
                          : (simulator ? Peer::SIMULATOR : Peer::RAW_SERVER);
    if (base == "raw") {
        RawClient *client = rawClient(peer, ascii, 0, &why);
        if (!client) return failed(why);
        blocking([client] { return client->exchange(); });
    } else if (base == "modbus") {
        ModbusClient *client = modbusClient(0, &why);
        if (!client) return failed(why);
        blocking([client] { return client->exchange(); });
    } else if (base == "talven_sync") {
        hostkit::Port *port = talvenPort(peer, ascii, 0, &why);
        if (!port) return failed(why);
        const hostkit::Target target = talvenTarget(peer, ascii, 0);
        uint8_t data[4];
        blocking([&] { return port->read(target, data, sizeof data).ok(); });
    } else if (base == "talven_chained") {
        Chain *chain = talvenChain(peer, ascii, 0, &why);
        if (!chain) return failed(why);
        chain->timeRequests(false);
        Latch done;
        std::vector<Chain *> chains{chain};
        const uint64_t before = allocationCount();
        if (!runChains(chains, requests, done)) return failed("the chain did not finish within 60 s");
        allocations = allocationCount() - before;
        failures = chain->failures();
    } else {
        std::fprintf(stderr, "no loop %s (raw, talven_sync, talven_chained [_pty] [_sim] [_binary], modbus)\n",
                     kind.c_str());
        return 2;
    }
    std::printf("%s requests=%llu failures=%llu allocations=%llu\n", kind.c_str(),
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(failures),
                static_cast<unsigned long long>(allocations));
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace talven::bench

int main(int argc, char **argv) {
    using namespace talven::bench;
    benchmark::Initialize(&argc, argv);

    CLI::App app{"The whole stack over loopback TCP, side by side with a raw ping-pong and libmodbus"};
    std::string summary, loop;
    uint64_t requests = 0;
    app.add_option("--sim-port", endpoints.sim, "the simulators' TCP ports on 127.0.0.1")->delimiter(',');
    app.add_option("--raw-port", endpoints.raw, "the raw ping-pong server's port");
    app.add_option("--modbus-port", endpoints.modbus, "the libmodbus server's port");
    app.add_option("--pty-raw", endpoints.ptyRaw, "the raw server's pseudo-terminals: the raw client's, TALVEN's")
        ->delimiter(',');
    app.add_option("--pty-sim", endpoints.ptySim, "the simulators' pseudo-terminals: the raw client's, TALVEN's")
        ->delimiter(',');
    app.add_option("--summary", summary, "write the median of each benchmark here");
    app.add_option("--loop", loop, "run one client's loop only (for strace and callgrind), no benchmark");
    app.add_option("--requests", requests, "requests of that loop");
    std::string paired, pin = "off";
    PairedPlan plan;
    double roundMs = plan.roundSeconds * 1000;
    int peerProcess = 0;
    app.add_option("--paired", paired, "no benchmark: the ratios of adjacent rounds of each pair, to this file");
    app.add_option("--round-ms", roundMs, "how long a paired round lasts, about")->check(CLI::PositiveNumber);
    app.add_option("--pairs", plan.pairs, "rounds of each client of a pair")->check(CLI::PositiveNumber);
    app.add_option("--visits", plan.visits, "visits of every pair that share its rounds out over the run")
        ->check(CLI::PositiveNumber);
    app.add_option("--pin", pin, "pin one-connection pairs: A,B,C (this thread, the others, the peer's), auto, off");
    app.add_option("--peer-pid", peerProcess, "the peers' process, whose threads are pinned too");
    std::string only;
    app.add_option("--only", only, "the pairs whose client's name this regular expression finds");
    CLI11_PARSE(app, argc, argv);
    plan.roundSeconds = roundMs / 1000;

    int status;
    if (!loop.empty()) {
        status = runLoop(loop, requests);
    } else if (!paired.empty()) {
        Pinning pinning;
        std::string why;
        if (!parsePinning(pin, &pinning, &why)) return failed(why);
        pinning.peer = static_cast<pid_t>(peerProcess);
        registerAll();
        status = runPaired(paired, plan, pinning, std::regex(only));
    } else {
        registerAll();
        status = runBenchmarks(summary);
    }
    TalvenStack::instance().close();
    return status;
}
