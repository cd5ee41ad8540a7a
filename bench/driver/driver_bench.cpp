// What the driver itself costs per request, in process: Driver -> encode ->
// PortWrite on a port that answers at once (the answer is delivered as a
// data event after Driver returns) -> receive -> decode -> completion.
//
// The answers are the simulator's: each case's frame, as the driver wrote
// it, is fed once to a ControllerSession, and the timed loop delivers that
// answer again for every request. So the loop measures the driver and not
// the simulator, and what it decodes is what an independent controller
// said, checked against the controller's memory before and after.
//
// The driver is libtalven.so as a host loads it: its load step finds this
// executable's HostRuntimeProcAddress, the in-process runtime.
//
//   talven_bench_driver [google benchmark flags] [--summary FILE] [--driver PATH]
//   talven_bench_driver --case NAME --requests N   (one loop, for callgrind)
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/alloc_count.h"
#include "common/measure.h"
#include "driver/in_process_runtime.h"
#include "framework/driver_request.h"
#include "host/host_services.h"
#include "port/port_record.h"
#include "protocol/unit_address.h"
#include "sim/controller_memory.h"
#include "sim/controller_session.h"

namespace talven::bench {
namespace {

constexpr int CPU = 1;

// libtalven.so of this build, unless --driver names another.
std::string driverPath = TALVEN_DRIVER_LIBRARY;
using DriverFn = int (*)(DriverRequest *);
DriverFn callDriver = nullptr;

struct Case {
    const char *name;
    bool ascii;
    int8_t command;
    int8_t dataType;
    int16_t elementBits;
    int32_t device;
    const char *area;  // the device's mnemonic, for the simulator's memory
    int32_t address;
    int16_t count;
};

// Word reads of "D", bit reads of "M" (the bit-addressed row), word writes
// of "D", and word reads of "X", which the driver decodes as a sliding
// window of one 16-bit element per bit address.
const Case CASES[] = {
    {"ascii_word_read", true, REQ_READ, DATA_WORDS, 16, 32, "D", 100, 2},
    {"binary_word_read", false, REQ_READ, DATA_WORDS, 16, 32, "D", 100, 2},
    {"ascii_bit_read", true, REQ_READ, DATA_BITS, 1, 20, "M", 0, 16},
    {"binary_bit_read", false, REQ_READ, DATA_BITS, 1, 20, "M", 0, 32},
    {"ascii_word_write", true, REQ_WRITE, DATA_WORDS, 16, 32, "D", 200, 2},
    {"binary_word_write", false, REQ_WRITE, DATA_WORDS, 16, 32, "D", 300, 2},
    {"ascii_window_read", true, REQ_READ, DATA_WORDS, 16, 0, "X", 0x201, 20},
    {"binary_window_read", false, REQ_READ, DATA_WORDS, 16, 0, "X", 0x201, 20},
};

const uint16_t WRITE_VALUES[2] = {0x1234, 0xABCD};

// A request record with its buffer; the completion finds the holder from
// the record, its first member.
struct Exchange {
    DriverRequest record;
    alignas(8) uint8_t buffer[REQUEST_BUFFER_BYTES + 6];
    uint64_t completions = 0;
    uint64_t failures = 0;

    static int onCompletion(DriverRequest *record) {
        Exchange *self = reinterpret_cast<Exchange *>(record);
        ++self->completions;
        if (record->hostStatus != HOST_STATUS_OK) ++self->failures;
        return 0;
    }

    uint16_t word(std::size_t index) const {
        uint16_t value;
        std::memcpy(&value, buffer + 2 * index, sizeof value);
        return value;
    }
};

static_assert(offsetof(Exchange, record) == 0, "the completion finds the holder from the record");

// The driver loaded with the in-process runtime, one port per framing, each
// with one unit bound and probed; the simulator's memory behind both.
class DriverUnderTest {
public:
    static DriverUnderTest &instance() {
        static DriverUnderTest driver;
        return driver;
    }

    int16_t portNumber(bool ascii) const { return ascii ? asciiPort_.number : binaryPort_.number; }
    int16_t portHandle(bool ascii) const { return ascii ? asciiPort_.handle : binaryPort_.handle; }
    sim::ControllerMemory &memory() { return memory_; }
    // Answers whatever the driver wrote last on the port, as the controller would.
    std::vector<uint8_t> controllerAnswer(bool ascii) {
        std::size_t size = 0;
        const uint8_t *frame = lastFrame(portHandle(ascii), &size);
        return session_.feed(frame, size);
    }
    const std::string &failure() const { return failure_; }

private:
    struct OpenPort {
        PortRecord *record = nullptr;
        UnitEntry unit{};
        int16_t number = -1;
        int16_t handle = -1;
    };

    DriverUnderTest() : session_(memory_) {
        seedMemory();
        void *library = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            failure_ = std::string("cannot load the driver: ") + dlerror();
            return;
        }
        callDriver = reinterpret_cast<DriverFn>(dlsym(library, "Driver"));
        if (!callDriver) {
            failure_ = driverPath + " exports no Driver";
            return;
        }
        InitBlock init{&inProcessHostService, 0};
        DriverRequest request;
        std::memset(&request, 0, sizeof request);
        request.command = REQ_INIT;
        request.buffer = &init;
        callDriver(&request);
        // An inert driver (it found no runtime when it loaded) leaves every
        // request untouched.
        const void *info = nullptr;
        std::memset(&request, 0, sizeof request);
        request.command = REQ_DRIVER_INFO;
        request.buffer = &info;
        callDriver(&request);
        if (!info) {
            failure_ = driverPath + " serves no request: it found no HostRuntimeProcAddress when it loaded";
            return;
        }
        if (!openPort(asciiPort_, "bench:ascii", "-C1 -F1", true)) return;
        openPort(binaryPort_, "bench:binary", "-C1 -F0", false);
    }

    void seedMemory() {
        // A pattern that differs in every bit position, so that a window or
        // a bit order off by one shows.
        uint32_t state = 0x2545F491u;
        for (uint32_t address = 0; address < 1024; ++address) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            memory_.setBit(CPU, "M", address, (state & 1u) != 0);
            memory_.setBit(CPU, "X", address, (state & 2u) != 0);
        }
        for (uint32_t address = 0; address < 400; ++address)
            memory_.setWord(CPU, "D", address, static_cast<uint16_t>(address * 0x0101u + 0x1357u));
    }

    bool openPort(OpenPort &port, const std::string &name, const char *unitAddress, bool ascii) {
        port.record = static_cast<PortRecord *>(std::calloc(1, sizeof(PortRecord)));
        std::vector<uint8_t> blockBytes(sizeof(OpenPortBlock) + name.size() + 1, 0);
        auto *block = reinterpret_cast<OpenPortBlock *>(blockBytes.data());
        block->unitCount = 1;
        block->portRecord = port.record;
        block->unitArray = &port.unit;
        std::memcpy(block->portName, name.c_str(), name.size() + 1);

        Exchange open;
        std::memset(&open.record, 0, sizeof open.record);
        open.record.command = REQ_OPEN_PORT;
        open.record.port = -1;
        open.record.buffer = block;
        open.record.completion = &Exchange::onCompletion;
        callDriver(&open.record);
        if (open.completions != 1 || open.failures != 0) {
            failure_ = "REQ_OPEN_PORT failed for " + name;
            return false;
        }
        port.number = open.record.port;
        port.handle = lastOpenedPort();

        // The unit is bound and probed as a host does it; the probe is the
        // first exchange the simulator answers.
        Exchange unit;
        std::memset(&unit.record, 0, sizeof unit.record);
        std::memset(unit.buffer, 0, sizeof unit.buffer);
        unit.record.command = REQ_OPEN_UNIT;
        unit.record.port = port.number;
        unit.record.buffer = unit.buffer;
        unit.record.completion = &Exchange::onCompletion;
        std::memcpy(unit.buffer + offsetof(UnitBlock, addressText), &unitAddress, sizeof unitAddress);
        callDriver(&unit.record);
        std::vector<uint8_t> reply = controllerAnswer(ascii);
        answer(port.handle, reply.data(), reply.size());
        if (unit.completions != 1 || unit.failures != 0) {
            failure_ = "REQ_OPEN_UNIT failed for " + name;
            return false;
        }
        return true;
    }

    sim::ControllerMemory memory_;
    sim::ControllerSession session_;
    OpenPort asciiPort_;
    OpenPort binaryPort_;
    std::string failure_;
};

// One case made ready: its record, and the answer the simulator gave to the
// frame the driver wrote for it.
class PreparedCase {
public:
    explicit PreparedCase(const Case &c) : case_(c) {
        DriverUnderTest &driver = DriverUnderTest::instance();
        if (!driver.failure().empty()) {
            failure_ = driver.failure();
            return;
        }
        std::memset(&exchange_.record, 0, sizeof exchange_.record);
        std::memset(exchange_.buffer, 0, sizeof exchange_.buffer);
        DriverRequest &record = exchange_.record;
        record.command = c.command;
        record.port = driver.portNumber(c.ascii);
        record.buffer = exchange_.buffer;
        record.unit = 0;
        record.dataType = c.dataType;
        record.elementBits = c.elementBits;
        record.device = c.device;
        record.address = c.address;
        record.count = c.count;
        record.completion = &Exchange::onCompletion;
        if (c.command == REQ_WRITE) std::memcpy(exchange_.buffer, WRITE_VALUES, sizeof WRITE_VALUES);

        handle_ = driver.portHandle(c.ascii);
        callDriver(&record);
        answer_ = driver.controllerAnswer(c.ascii);
        if (answer_.empty()) {
            failure_ = std::string(c.name) + ": the simulator gave no answer";
            return;
        }
        answer(handle_, answer_.data(), answer_.size());
        check("the simulator's answer");
    }

    const std::string &failure() const { return failure_; }
    const char *name() const { return case_.name; }

    // One request, as a host and its runtime make it.
    void exchange() {
        callDriver(&exchange_.record);
        answer(handle_, answer_.data(), answer_.size());
    }

    uint64_t completions() const { return exchange_.completions; }

    // Every request completed once, with success, and the data is the
    // controller's.
    void check(const char *when) {
        if (!failure_.empty()) return;
        char text[200];
        if (exchange_.failures != 0 || reportedDriverErrors() != 0) {
            std::snprintf(text, sizeof text, "%s: %llu requests failed after %s (last host status 0x%04x, error 0x%x)",
                          case_.name, static_cast<unsigned long long>(exchange_.failures), when,
                          exchange_.record.hostStatus, static_cast<unsigned>(exchange_.record.error));
            failure_ = text;
            return;
        }
        const sim::AreaInfo *area = sim::findArea(case_.area);
        sim::ControllerMemory &memory = DriverUnderTest::instance().memory();
        const bool bits = case_.dataType == DATA_BITS;
        const uint32_t wire = sim::wireAddress(*area, static_cast<uint32_t>(case_.address), bits);
        std::size_t words = bits ? (case_.count + 15u) / 16u : static_cast<std::size_t>(case_.count);
        for (std::size_t i = 0; i < words; ++i) {
            uint16_t expected, got;
            if (case_.command == REQ_WRITE) {
                expected = WRITE_VALUES[i];
                got = memory.word(CPU, case_.area, wire + static_cast<uint32_t>(i));
            } else {
                // A bit area read as words holds, at every address, the 16
                // bits from there: the element of the sliding window (word
                // access) and the word of a bit read (16 addresses apart).
                uint32_t at = wire + static_cast<uint32_t>(bits ? 16 * i : i);
                expected = memory.word(CPU, case_.area, at);
                got = exchange_.word(i);
            }
            if (expected != got) {
                std::snprintf(text, sizeof text, "%s: word %zu is 0x%04x, the controller holds 0x%04x (after %s)",
                              case_.name, i, got, expected, when);
                failure_ = text;
                return;
            }
        }
    }

private:
    const Case &case_;
    Exchange exchange_;
    int16_t handle_ = -1;
    std::vector<uint8_t> answer_;
    std::string failure_;
};

PreparedCase &prepared(const Case &c) {
    static std::vector<std::unique_ptr<PreparedCase>> cases;
    for (auto &p : cases)
        if (std::strcmp(p->name(), c.name) == 0) return *p;
    cases.push_back(std::make_unique<PreparedCase>(c));
    return *cases.back();
}

void benchmarkCase(benchmark::State &state, const Case *c) {
    PreparedCase &p = prepared(*c);
    if (!p.failure().empty()) {
        state.SkipWithError(p.failure().c_str());
        return;
    }
    const uint64_t completedBefore = p.completions();
    const uint64_t allocationsBefore = allocationCount();
    for (auto _ : state) p.exchange();
    const uint64_t allocationsAfter = allocationCount();
    if (p.completions() - completedBefore != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("a request was not completed exactly once");
        return;
    }
    p.check("the timed loop");
    if (!p.failure().empty()) {
        state.SkipWithError(p.failure().c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations());
    reportAllocations(state, allocationsBefore, allocationsAfter, static_cast<double>(state.iterations()));
}

// The loop of a --case run, which callgrind counts; out of line, so that a
// profile shows the requests apart from the set-up.
__attribute__((noinline)) void measuredLoop(PreparedCase &p, uint64_t requests) {
    for (uint64_t i = 0; i < requests; ++i) p.exchange();
}

int runLoop(const std::string &name, uint64_t requests) {
    for (const Case &c : CASES) {
        if (name != c.name) continue;
        PreparedCase &p = prepared(c);
        if (!p.failure().empty()) {
            std::fprintf(stderr, "%s\n", p.failure().c_str());
            return 1;
        }
        const uint64_t allocationsBefore = allocationCount();
        measuredLoop(p, requests);
        const uint64_t allocations = allocationCount() - allocationsBefore;
        p.check("the loop");
        if (!p.failure().empty()) {
            std::fprintf(stderr, "%s\n", p.failure().c_str());
            return 1;
        }
        std::printf("%s requests=%llu allocations=%llu\n", c.name, static_cast<unsigned long long>(requests),
                    static_cast<unsigned long long>(allocations));
        return 0;
    }
    std::fprintf(stderr, "no case %s\n", name.c_str());
    return 2;
}

}  // namespace
}  // namespace talven::bench

int main(int argc, char **argv) {
    using namespace talven::bench;
    benchmark::Initialize(&argc, argv);

    CLI::App app{"The driver's cost per request, in process"};
    std::string summary, loopCase;
    uint64_t requests = 0;
    app.add_option("--summary", summary, "write the median of each benchmark here");
    app.add_option("--driver", driverPath, "the driver library to load");
    app.add_option("--case", loopCase, "run one case's loop only (for callgrind), no benchmark");
    app.add_option("--requests", requests, "requests of that loop");
    bool list = false;
    app.add_flag("--list-cases", list, "print the case names");
    CLI11_PARSE(app, argc, argv);

    if (list) {
        for (const Case &c : CASES) std::printf("%s\n", c.name);
        return 0;
    }
    if (!loopCase.empty()) return runLoop(loopCase, requests);

    for (const Case &c : CASES)
        benchmark::RegisterBenchmark((std::string("driver/") + c.name).c_str(), benchmarkCase, &c);
    return runBenchmarks(summary);
}
