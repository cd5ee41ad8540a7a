/*
 * Runs a loopback simulator inside the process and keeps some of its memory moving from a second
 * thread. The constructor starts the server first, then fills the fixed words and launches
 * animate(), which writes controller memory every 100 ms until told to stop. mutex_ guards
 * stopping_, and wake_ cuts the wait short when the destructor sets it.
 */
#include "tools/builtin_sim.h"

#include <chrono>

#include "tools/failure.h"

namespace talven::tool {
namespace {

sim::SimOptions loopbackOnly() {
    sim::SimOptions options;
    options.listen = true;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    return options;
}

constexpr int CPU = 1;
constexpr int LIGHTS = 16;

}  // namespace

BuiltInSimulator::BuiltInSimulator() : simulator_(loopbackOnly()) {
    try {
        endpoints_ = simulator_.start();
    } catch (const sim::SimError &e) {
        throw Failure(Exit::FAILED, std::string("cannot start the built-in simulator: ") + e.what());
    }
    sim::ControllerMemory &memory = simulator_.memory();
    memory.setWord(CPU, "D", 102, 0x1234);
    memory.setWord(CPU, "D", 103, 0xFFFF);
    animation_ = std::thread([this] { animate(); });
}

BuiltInSimulator::~BuiltInSimulator() {
    {
        // The lock is released before join(): animate() has to take mutex_ again to see stopping_
        // and return.
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the simulator stops, as the thread writes to its memory.
    animation_.join();
    simulator_.stop();
}

std::string BuiltInSimulator::portName() const {
    return "tcp:" + endpoints_.tcpHost + ":" + std::to_string(endpoints_.tcpPort);
}

void BuiltInSimulator::animate() {
    sim::ControllerMemory &memory = simulator_.memory();
    const sim::AreaInfo &merkers = *sim::findArea("M");
    // Paced from the start, so that the steps keep their rate.
    auto next = std::chrono::steady_clock::now();
    unsigned step = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
        int ramp = static_cast<int>(step % 40);
        memory.setWord(CPU, "D", 100, static_cast<uint16_t>(step));
        // At step 25 ramp is 25, past the peak, so D101 gets 50 * 15 = 750; the shape repeats
        // after 40 steps.
        memory.setWord(CPU, "D", 101, static_cast<uint16_t>(50 * (ramp <= 20 ? ramp : 40 - ramp)));
        for (int light = 0; light < LIGHTS; ++light)
            memory.setBit(CPU, "M", sim::wireAddress(merkers, static_cast<uint32_t>(light), true),
                          light == static_cast<int>(step % LIGHTS));
        ++step;
        next += std::chrono::milliseconds(100);
        wake_.wait_until(hold, next, [this] { return stopping_; });
    }
}

}  // namespace talven::tool
