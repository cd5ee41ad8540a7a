// What the capture costs a line: synchronous reads of two words through the
// host kit and runtime against the simulator (in this process, over
// loopback TCP and a pty), with no capture and with every frame and chunk
// written to a pcapng file. The benchmarks run interleaved and repeated; the
// last lines give the ratio of the medians, measured side by side.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "runtime/capture/pcapng_file.h"
#include "runtime/capture/talven_capture.h"
#include "sim/simulator.h"

namespace {

using namespace talven;

// A null port marks a line that is not set up; unit means something only beside a port that is not
// null.
struct Line {
    std::unique_ptr<hostkit::Port> port;
    int16_t unit = 0;
};

// The fixture the read benchmarks share: one simulator and one host, started by the first line()
// call, with the TCP and pty ports kept open between runs so that opening them stays out of the
// timing.
class Bench {
public:
    static Bench &instance() {
        static Bench bench;
        return bench;
    }

    // Null, with the reason on standard error, when the line cannot be set up.
    Line *line(bool serial) {
        if (!started_) start();
        Line &line = serial ? serial_ : tcp_;
        // The library calls a benchmark function several times, to size it and for the
        // repetitions; later calls get the open port back. A failed set-up leaves the port null,
        // so the next call tries again.
        if (line.port) return &line;
        const std::string name =
            serial ? "serial:" + endpoints_.ptyPath : "tcp:127.0.0.1:" + std::to_string(endpoints_.tcpPort);
        hostkit::Result result;
        line.port = host_->openPort(name, 1, &result);
        // A step runs only if those before it succeeded, so result keeps the first failure for the
        // message. The channel is initialised on TCP only.
        if (line.port && !serial) result = line.port->initChannel();
        if (line.port && result.ok()) result = line.port->openUnit("-C1", &line.unit);
        if (!line.port || !result.ok()) {
            std::fprintf(stderr, "cannot use %s: %s\n", name.c_str(), result.describe().c_str());
            line.port.reset();
            return nullptr;
        }
        return &line;
    }

    const std::string &capturePath() const { return capturePath_; }

    void close() {
        // The capture stops before its files are removed, and the ports go before the host that
        // opened them and the simulator that answers them.
        talvenRuntimeStopCapture();
        tcp_.port.reset();
        serial_.port.reset();
        host_.reset();
        simulator_.reset();
        // n = 0 is the capture path itself, higher numbers the rotated files, such as base_ +
        // ".1.pcapng". Removing a name that does not exist fails without harm.
        for (int n = 0; n <= TALVEN_CAPTURE_DEFAULT_KEPT_FILES; ++n)
            std::remove(n == 0 ? capturePath_.c_str() : (base_ + "." + std::to_string(n) + ".pcapng").c_str());
    }

private:
    void start() {
        started_ = true;
        sim::SimOptions options;
        options.listen = true;
        options.listenHost = "127.0.0.1";
        options.pty = true;
        if (std::getenv("HACK_DELAY")) options.faults.delayMs = 1;
        simulator_ = std::make_unique<sim::Simulator>(options);
        endpoints_ = simulator_->start();
        host_ = hostkit::Host::open();
        const char *folder = std::getenv("TMPDIR");
        base_ =
            std::string(folder && *folder ? folder : "/tmp") + "/talven-capture-bench-" + std::to_string(::getpid());
        capturePath_ = base_ + ".pcapng";
    }

    bool started_ = false;
    std::unique_ptr<sim::Simulator> simulator_;
    sim::SimEndpoints endpoints_;
    std::unique_ptr<hostkit::Host> host_;
    Line tcp_, serial_;
    std::string base_, capturePath_;
};

void readTwoWords(benchmark::State &state, bool serial, bool capture) {
    Line *line = Bench::instance().line(serial);
    if (!line) {
        state.SkipWithError("the line could not be set up");
        return;
    }
    if (capture && talvenRuntimeStartCapture(Bench::instance().capturePath().c_str(), 0, -1) != 0) {
        state.SkipWithError("cannot write the capture file");
        return;
    }
    hostkit::Target target;
    target.unit = line->unit;
    target.device = 32;  // D
    target.address = 100;
    target.count = 2;
    target.access = hostkit::Access::WORDS;
    target.elementBits = 16;
    uint8_t data[4];
    for (auto _ : state) {
        if (!line->port->read(target, data, sizeof data).ok()) {
            // SkipWithError does not leave the loop by itself; break does, and still reaches the
            // stop of the capture below.
            state.SkipWithError("a read failed");
            break;
        }
    }
    // Left running, the capture would also burden the no_capture runs that follow in this process.
    if (capture) talvenRuntimeStopCapture();
    state.SetItemsProcessed(state.iterations());
}

// The capture's writer thread alone: one record of a 23-byte frame into
// the file (rotated at the default limit, as on a line).
void writeRecord(benchmark::State &state) {
    const std::string path = "/tmp/talven-capture-record-" + std::to_string(::getpid()) + ".pcapng";
    runtime::capture::PcapngFile file;
    if (file.open(path, TALVEN_CAPTURE_DEFAULT_FILE_LIMIT, 1) != 0) {
        state.SkipWithError("cannot write the capture file");
        return;
    }
    const std::string line = "tcp:127.0.0.1:40123";
    static const uint8_t frame[] = "01WRDD00100,02\r\n";
    // Counted up per record, so the times rise without a clock read in the timed loop.
    uint64_t when = 0;
    for (auto _ : state) {
        if (!file.write({line, runtime::capture::Transport::TCP, runtime::capture::Direction::WRITTEN, ++when, frame,
                         sizeof frame - 1})) {
            state.SkipWithError("a record could not be written");
            break;
        }
    }
    file.close();
    std::remove(path.c_str());
    std::remove(runtime::capture::rotatedName(path, 1).c_str());
    state.SetItemsProcessed(state.iterations());
}

// Keeps every repetition of each benchmark and prints the ratios of the
// medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates and failed runs are left out. The key is function_name, which lacks suffixes such
    // as /real_time, so the names looked up in Finalize match the registered ones. Times are in
    // nanoseconds because no benchmark here sets another unit.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                realNs_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char *line : {"tcp", "pty"}) {
            const double off = median(std::string("read/") + line + "/no_capture");
            const double on = median(std::string("read/") + line + "/capture");
            // A median of 0 means no usable runs, for instance when a filter left the benchmark
            // out; skipping it also avoids a division by zero. With 50000 ns without and 55000 ns
            // with, the line shows 50.0, 55.0 and 1.100.
            if (off <= 0 || on <= 0) continue;
            std::printf("capture cost on %s: %.1f us per read without, %.1f with; time ratio with/without %.3f\n", line,
                        off / 1000, on / 1000, on / off);
        }
        const double record = median("capture/record");
        if (record > 0) std::printf("capture writer thread: %.0f ns per record\n", record);
    }

private:
    double median(const std::string &name) {
        auto found = realNs_.find(name);
        if (found == realNs_.end() || found->second.empty()) return 0;
        std::vector<double> &times = found->second;
        std::sort(times.begin(), times.end());
        // With an even count this is the upper of the two middle values: the third of four.
        return times[times.size() / 2];
    }

    std::map<std::string, std::vector<double>> realNs_;
};

}  // namespace

int main(int argc, char **argv) {
    // Wall-clock time sets the iteration count and the rate, since this thread's CPU time would
    // miss what it waits for. The names must stay as Finalize spells them.
    benchmark::RegisterBenchmark("read/tcp/no_capture", readTwoWords, false, false)->UseRealTime();
    benchmark::RegisterBenchmark("read/tcp/capture", readTwoWords, false, true)->UseRealTime();
    benchmark::RegisterBenchmark("read/pty/no_capture", readTwoWords, true, false)->UseRealTime();
    benchmark::RegisterBenchmark("read/pty/capture", readTwoWords, true, true)->UseRealTime();
    benchmark::RegisterBenchmark("capture/record", writeRecord);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Bench::instance().close();
    benchmark::Shutdown();
    return 0;
}
