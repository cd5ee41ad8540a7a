// The simulated controller as a server: ControllerSessions over TCP and
// over a pseudo-terminal, sharing one ControllerMemory.
//
// TCP: up to SimOptions::maxConnections clients at once, each its own line
// with its own session, so each client's frames are answered in order and
// its faults are counted on its own frames; a client beyond the cap is
// accepted and closed at once, and a client that stays silent for
// SimOptions::idleTimeoutMs is closed. Pseudo-terminal: one line; the slave side is left raw
// and the simulator keeps it open itself, so clients may close and reopen
// the path. A disconnect fault there hangs the line up for good (the pty
// is closed).
//
// SimOptions::threads threads each run an event loop of their own; each
// TCP line goes to the loop with the fewest lines as it is accepted (in
// turn among equals) and stays there, so a line's frames and answers never
// change thread, and with as many threads as clients each client has one.
// The listener and the pty line run on the first loop.
//
// Each answer goes out with one write; frames that arrive together are
// answered with one write, sent at once when nothing is queued before it.
// Faults that shape timing (delay, split) queue behind each other, so a
// late answer still comes before the next one.
#ifndef TALVEN_SIM_SIMULATOR_H
#define TALVEN_SIM_SIMULATOR_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller_memory.h"
#include "sim/controller_session.h"
#include "sim/sim_error.h"

namespace talven::sim {

struct SimOptions {
    bool listen = true;                    // serve TCP
    std::string listenHost = "127.0.0.1";  // a name, an IPv4 or an IPv6 address (no brackets)
    uint16_t listenPort = 0;               // 0: the system picks one
    // TCP clients served at once; 0 no cap. Each holds less than 1 MiB
    // (its unsent answers, its unread bytes, buffers kept for reuse), so
    // the cap bounds what all clients together hold.
    unsigned maxConnections = 64;
    // A TCP client from which nothing has come and to which nothing has
    // gone for this long, with no delayed answer pending, is closed; 0 never.
    uint32_t idleTimeoutMs = 300000;
    bool pty = false;        // serve a pseudo-terminal
    std::string memoryFile;  // start-up memory (sim/memory_file.h), "" none
    FaultConfig faults;      // applied on every line
    unsigned threads = 1;    // event loops, a thread each; TCP lines go to them in turn
};

struct SimEndpoints {
    std::string tcpHost;   // as listened on, IPv6 without brackets
    uint16_t tcpPort = 0;  // 0 when TCP is not served
    std::string ptyPath;   // "" when no pty is served
    // The port names a client gives the talven command: "tcp:HOST:PORT"
    // ("tcp:[ADDRESS]:PORT" for IPv6) and "serial:PATH", separated by one
    // space.
    std::string text() const;
};

class Simulator {
public:
    // With no memory given the simulator makes its own.
    explicit Simulator(SimOptions options, std::shared_ptr<ControllerMemory> memory = nullptr);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Loads the memory file, opens what the options ask for and starts the
    // threads. Throws SimError; nothing is left running then.
    SimEndpoints start();
    // Closes every line and joins the threads; clients see end of file.
    // Safe to call twice, and from any thread but the simulator's own.
    void stop();

    bool running() const;
    const SimEndpoints &endpoints() const;
    ControllerMemory &memory();
    const std::shared_ptr<ControllerMemory> &sharedMemory() const;

    // Frames taken on all lines so far (those addressed to CPU 1..4).
    uint64_t framesReceived() const;
    // TCP clients accepted and served so far.
    uint64_t connectionsAccepted() const;
    // TCP clients closed at once because maxConnections were being served.
    uint64_t connectionsRefused() const;
    // Failed accepts (out of file descriptors, for one); after each the
    // listener pauses, 10 ms doubling up to 1 s, so that a failure that
    // persists does not keep a core busy.
    uint64_t acceptFailures() const;
    // TCP lines open on each thread now, the first thread's first.
    std::vector<unsigned> linesPerThread() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the `talven sim` subcommand runs: starts the simulator, prints its
// endpoints (SimEndpoints::text) as one line on out, and serves until
// SIGINT or SIGTERM. Call it before any other thread is started: it blocks
// both signals and waits for them itself. Failures go to err as one line.
inline constexpr int kSimExitOk = 0;
inline constexpr int kSimExitBadMemoryFile = 2;
inline constexpr int kSimExitCannotServe = 3;
int runSimulatorCommand(const SimOptions &options, std::ostream &out, std::ostream &err);
int runSimulatorCommand(const SimOptions &options);

}  // namespace talven::sim

#endif
