// What every benchmark of bench/ measures besides its rate: latency samples
// kept without allocating in the measured loop, and a reporter that writes
// the median of each benchmark's repetitions to a summary file, the input
// of the one table bench/run prints.
#ifndef TALVEN_BENCH_MEASURE_H
#define TALVEN_BENCH_MEASURE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talven::bench {

using Clock = std::chrono::steady_clock;

inline int64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Round-trip times of one benchmark run. Room for every sample is made
// before the measured loop; samples beyond it are dropped, not grown into.
// A cache line each, so that threads keeping their own never share one.
class alignas(64) LatencySamples {
public:
    void reserve(std::size_t samples);
    void clear() { used_ = 0; }
    void add(int64_t nanoseconds) {
        if (used_ < samples_.size()) samples_[used_++] = static_cast<uint32_t>(nanoseconds > 0 ? nanoseconds : 0);
    }
    std::size_t size() const { return used_; }
    uint32_t at(std::size_t index) const { return samples_[index]; }
    // Reorders the samples; microseconds, 0 with no samples.
    double percentileMicroseconds(double fraction);

private:
    std::vector<uint32_t> samples_;
    std::size_t used_ = 0;
};

// p50_us and p99_us counters from the samples.
void reportLatency(benchmark::State &state, LatencySamples &samples);

// Heap allocations per request between two allocationCount() readings.
void reportAllocations(benchmark::State &state, uint64_t before, uint64_t after, double requests);

// Voluntary context switches of the whole process so far: each is a thread
// that blocked (in epoll_wait, a futex, a blocking read). Read without
// tracing, so it shows how often a waiting thread slept in a run that
// nothing slowed down.
uint64_t voluntaryContextSwitches();
void reportSleeps(benchmark::State &state, uint64_t before, uint64_t after, double requests);

// The console output as usual, and the repetitions of each benchmark kept
// for writeSummary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    SummaryReporter();
    void ReportRuns(const std::vector<Run> &runs) override;
    // One line per benchmark: its name, then key=value for the median of
    // items_per_second, of the real time per iteration (ns_per_iteration)
    // and of every counter. False when the file cannot be written.
    bool writeSummary(const std::string &path) const;

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<std::map<std::string, double>>> runs_;
};

// Runs the registered benchmarks with the reporter above; `summaryPath`
// empty writes no summary. Returns the process exit code.
int runBenchmarks(const std::string &summaryPath);

}  // namespace talven::bench

#endif
