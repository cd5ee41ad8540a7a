// Pinning a one-connection measurement's threads to fixed distinct cores:
// the measuring thread on one, every other thread of this process (the
// runtime's event threads, of which one connection keeps one busy) on a
// second, every thread of the peer process on a third. Each pair's
// reference and TALVEN run pinned the same way; the threads are given the
// whole allowed set back afterwards.
#ifndef TALVEN_BENCH_PINNING_H
#define TALVEN_BENCH_PINNING_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace talven::bench {

struct Pinning {
    std::vector<int> cores;    // the measuring thread's, its helpers', the peer's
    std::vector<int> allowed;  // what this process started with, given back after
    pid_t peer = 0;            // the peer process, 0 for none
    bool on() const { return cores.size() >= 3; }
};

// "A,B,C": the cores in that order; "auto": the first three this process
// may run on, none where it may run on fewer; "" or "off": none. False,
// with the reason, when malformed or not cores this process may run on.
bool parsePinning(const std::string &text, Pinning *pinning, std::string *why);

// Pins as described above; false, with the reason, when a thread could not
// be pinned (every thread is still tried).
bool pinThreads(const Pinning &pinning, std::string *why);
// Gives every thread of both processes the allowed cores back.
void unpinThreads(const Pinning &pinning);

}  // namespace talven::bench

#endif
