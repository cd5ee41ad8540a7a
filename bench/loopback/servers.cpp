// The peers of the loopback benchmarks, in one process of their own:
//   sim      the controller simulator (sim/simulator.h) on TCP, with a thread
//            for every connection the benchmarks hold open at once (each
//            thread an event loop of its own, a new connection going to the
//            one with the fewest), so that it serves a connection per thread
//            as the raw and libmodbus servers do;
//   raw      the limit: a thread per connection that answers every frame
//            with fixed bytes of the controller's answer length, blocking
//            read and write and nothing else;
//   modbus   a libmodbus server, a thread and a context per connection;
//   slow     one more simulator that waits --slow-ms before each answer:
//            with answers that slow, strace's own delays cannot change the
//            order in which a client's threads meet the answer, so the
//            system calls it counts there are the ones an untraced client
//            makes;
//   ptyraw   pseudo-terminals answered as raw answers TCP, a thread each:
//            the first for the raw client, the second for TALVEN (a serial
//            line has one client; the runtime's event thread reads it all
//            the time);
//   ptysim   two simulators on a pseudo-terminal each, the same way round;
//   ptyslow  a pseudo-terminal simulator answering --slow-ms late.
// The process keeps every pseudo-terminal's slave side open itself, so that
// clients may close and reopen the path. All TCP peers listen on 127.0.0.1
// with ports the system picks. The process prints
// "sim=PORT,PORT,... raw=PORT modbus=PORT slow=PORT ptyraw=PATH,PATH
// ptysim=PATH,PATH ptyslow=PATH" on one line and serves until SIGINT or
// SIGTERM, or for --seconds at most, so that a forgotten one goes away.
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback/wire.h"
#include "sim/simulator.h"

namespace talven::bench {
namespace {

// Answers every complete frame in what arrived; a frame split over reads
// waits for its rest. A socket or a terminal: plain read and write (the
// process ignores SIGPIPE).
void serveRaw(int s) {
    uint8_t held[4096];
    std::size_t size = 0;
    for (;;) {
        ssize_t got = ::read(s, held + size, sizeof held - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
        std::size_t used = 0;
        while (used < size) {
            const uint8_t *frame = held + used;
            const std::size_t left = size - used;
            std::size_t frameSize = 0;
            const uint8_t *reply;
            std::size_t replySize;
            if (frame[0] == '0') {
                const void *end = std::memchr(frame, '\n', left);
                if (!end) break;
                frameSize = static_cast<std::size_t>(static_cast<const uint8_t *>(end) - frame) + 1;
                reply = rawAsciiAnswer();
                replySize = asciiWordRead().answerSize;
            } else {
                if (left < 4) break;
                frameSize = 4u + (static_cast<std::size_t>(frame[2]) << 8 | frame[3]);
                if (left < frameSize) break;
                reply = rawBinaryAnswer();
                replySize = binaryWordRead().answerSize;
            }
            if (!writeAll(s, reply, replySize)) {
                ::close(s);
                return;
            }
            used += frameSize;
        }
        std::memmove(held, held + used, size - used);
        size -= used;
        if (size == sizeof held) size = 0;  // no frame in 4 KiB: not a client of ours
    }
    ::close(s);
}

void serveModbus(int s, uint16_t port, modbus_mapping_t *mapping) {
    // A context per connection: libmodbus keeps the socket and its state
    // in the context, which is not to be shared between threads.
    modbus_t *context = modbus_new_tcp("127.0.0.1", port);
    if (!context) {
        ::close(s);
        return;
    }
    modbus_set_socket(context, s);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int length = modbus_receive(context, query);
        if (length > 0) {
            if (modbus_reply(context, query, length, mapping) < 0) break;
        } else if (length < 0) {
            break;
        }
    }
    modbus_close(context);
    modbus_free(context);
}

// A pseudo-terminal whose slave side is raw and stays open in this process;
// the master's descriptor, -1 on failure.
int openHeldPty(std::string *slavePath) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return -1;
    }
    const int slave = openRawTerminal(name);
    if (slave < 0) {
        ::close(master);
        return -1;
    }
    *slavePath = name;
    return master;  // the slave's descriptor is kept for the process's life
}

std::string simulatorPty(talven::sim::Simulator &simulator) {
    try {
        return simulator.start().ptyPath;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "simulator: %s\n", failure.what());
        return {};
    }
}

template <typename Serve> void acceptForever(int listener, Serve serve) {
    std::thread([listener, serve] {
        for (;;) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            setNoDelay(client);
            std::thread(serve, client).detach();
        }
    }).detach();
}

}  // namespace
}  // namespace talven::bench

int main(int argc, char **argv) {
    using namespace talven::bench;
    CLI::App app{"Peers of the loopback benchmarks: simulator, raw ping-pong server, libmodbus server"};
    unsigned simInstances = 1;
    // The benchmarks hold up to 66 connections to the simulator open at
    // once: 32 raw clients and 32 TALVEN ports reading ASCII, one of each
    // reading binary.
    unsigned simThreads = 72;
    unsigned seconds = 1800;
    app.add_option("--sim-instances", simInstances, "simulators listening side by side, sharing one memory");
    app.add_option("--sim-threads", simThreads, "threads of each simulator");
    unsigned slowMs = 1;
    app.add_option("--slow-ms", slowMs, "the slow simulator's delay before each answer");
    app.add_option("--seconds", seconds, "serve at most this long");
    CLI11_PARSE(app, argc, argv);

    // Blocked before any thread starts, so that only sigtimedwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto memory = std::make_shared<talven::sim::ControllerMemory>();
    for (int i = 0; i < 2; ++i) memory->setWord(1, "D", READ_ADDRESS + i, READ_VALUES[i]);
    talven::sim::SimOptions options;
    options.threads = simThreads;
    options.maxConnections = 0;
    std::vector<std::unique_ptr<talven::sim::Simulator>> simulators;
    std::string simPorts;
    for (unsigned i = 0; i < std::max(1u, simInstances); ++i) {
        simulators.push_back(std::make_unique<talven::sim::Simulator>(options, memory));
        try {
            const talven::sim::SimEndpoints endpoints = simulators.back()->start();
            simPorts += (simPorts.empty() ? "" : ",") + std::to_string(endpoints.tcpPort);
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "simulator: %s\n", failure.what());
            return 1;
        }
    }

    // The slow simulator and the pseudo-terminals serve one line each.
    talven::sim::SimOptions oneLine = options;
    oneLine.threads = 1;
    talven::sim::SimOptions slowOptions = oneLine;
    slowOptions.faults.delayMs = slowMs;
    talven::sim::Simulator slowSimulator(slowOptions, memory);
    uint16_t slowPort = 0;
    try {
        slowPort = slowSimulator.start().tcpPort;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "simulator: %s\n", failure.what());
        return 1;
    }

    std::string ptyRaw, ptySim;
    for (int i = 0; i < 2; ++i) {
        std::string path;
        const int master = openHeldPty(&path);
        if (master < 0) {
            std::fprintf(stderr, "cannot open a pseudo-terminal\n");
            return 1;
        }
        std::thread(serveRaw, master).detach();
        ptyRaw += (ptyRaw.empty() ? "" : ",") + path;
    }
    talven::sim::SimOptions ptyOptions = oneLine;
    ptyOptions.listen = false;
    ptyOptions.pty = true;
    std::vector<std::unique_ptr<talven::sim::Simulator>> ptySimulators;
    for (int i = 0; i < 2; ++i) {
        ptySimulators.push_back(std::make_unique<talven::sim::Simulator>(ptyOptions, memory));
        const std::string path = simulatorPty(*ptySimulators.back());
        if (path.empty()) return 1;
        ptySim += (ptySim.empty() ? "" : ",") + path;
    }
    talven::sim::SimOptions slowPtyOptions = ptyOptions;
    slowPtyOptions.faults.delayMs = slowMs;
    talven::sim::Simulator slowPtySimulator(slowPtyOptions, memory);
    const std::string ptySlow = simulatorPty(slowPtySimulator);
    if (ptySlow.empty()) return 1;

    uint16_t rawPort = 0, modbusPort = 0;
    int rawListener = listenLoopback(&rawPort);
    int modbusListener = listenLoopback(&modbusPort);
    modbus_mapping_t *mapping = modbus_mapping_new(0, 0, 1024, 0);
    if (rawListener < 0 || modbusListener < 0 || !mapping) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    for (int i = 0; i < 2; ++i) mapping->tab_registers[READ_ADDRESS + i] = READ_VALUES[i];
    acceptForever(rawListener, serveRaw);
    acceptForever(modbusListener, [modbusPort, mapping](int s) { serveModbus(s, modbusPort, mapping); });

    std::printf("sim=%s raw=%u modbus=%u slow=%u ptyraw=%s ptysim=%s ptyslow=%s\n", simPorts.c_str(), rawPort,
                modbusPort, slowPort, ptyRaw.c_str(), ptySim.c_str(), ptySlow.c_str());
    std::fflush(stdout);

    timespec limit{static_cast<time_t>(seconds), 0};
    while (sigtimedwait(&stopSignals, nullptr, &limit) < 0 && errno == EINTR) {}
    for (auto &simulator : simulators) simulator->stop();
    for (auto &simulator : ptySimulators) simulator->stop();
    slowSimulator.stop();
    slowPtySimulator.stop();
    // The connection threads may be blocked in their sockets: leave without
    // unwinding them.
    std::_Exit(0);
}
