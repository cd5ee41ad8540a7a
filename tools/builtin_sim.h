// The simulator the command talks to when no --port is given: started in
// this process on loopback, with a little life in its memory so that the
// first `talven poll` a new user runs shows values changing.
//
//   D100     counts up, one step every 100 ms
//   D101     a ramp 0..1000 and back, in steps of 50
//   D102     0x1234, D103 -1 (0xFFFF): fixed, to show the hex and signed views
//   M0-M15   a running light: one bit on, moving every 100 ms
//
// Everything else starts at 0 and holds what is written to it.
#ifndef TALVEN_TOOLS_BUILTIN_SIM_H
#define TALVEN_TOOLS_BUILTIN_SIM_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim/simulator.h"

namespace talven::tool {

class BuiltInSimulator {
public:
    // Throws Failure when it cannot listen.
    BuiltInSimulator();
    ~BuiltInSimulator();
    BuiltInSimulator(const BuiltInSimulator &) = delete;
    BuiltInSimulator &operator=(const BuiltInSimulator &) = delete;

    // "tcp:127.0.0.1:PORT"
    std::string portName() const;

private:
    void animate();

    sim::Simulator simulator_;
    sim::SimEndpoints endpoints_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread animation_;
};

}  // namespace talven::tool

#endif
