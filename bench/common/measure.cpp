/*
 * Turns raw readings into benchmark counters and the repetitions of a benchmark into medians.
 * Benchmarks put latencies, allocations and sleeps into state.counters; the library hands these
 * back in its runs, where ReportRuns files them under the benchmark's name. writeSummary then
 * reduces them to a tab-separated line per benchmark. runBenchmarks ties this together and writes
 * the summary only once the benchmarks have finished.
 */
#include "common/measure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace talven::bench {

// Resizes rather than reserves, because add() writes by index and takes size() as its limit. The
// buffer never shrinks, and samples from an earlier run are dropped.
void LatencySamples::reserve(std::size_t samples) {
    if (samples_.size() < samples) samples_.resize(samples);
    used_ = 0;
}

double LatencySamples::percentileMicroseconds(double fraction) {
    if (used_ == 0) return 0.0;
    // Nearest rank, for a fraction from 0 to 1: with 100 samples, 0.99 gives 98.01 + 0.5, cut to
    // index 98, the 99th smallest.
    std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(used_ - 1) + 0.5);
    auto nth = samples_.begin() + static_cast<std::ptrdiff_t>(rank);
    // Only the used part takes part; entries beyond it are zeros or left from an earlier run.
    std::nth_element(samples_.begin(), nth, samples_.begin() + static_cast<std::ptrdiff_t>(used_));
    return static_cast<double>(*nth) / 1000.0;
}

void reportLatency(benchmark::State &state, LatencySamples &samples) {
    state.counters["p50_us"] = samples.percentileMicroseconds(0.50);
    state.counters["p99_us"] = samples.percentileMicroseconds(0.99);
}

void reportAllocations(benchmark::State &state, uint64_t before, uint64_t after, double requests) {
    state.counters["allocs_per_req"] = requests > 0 ? static_cast<double>(after - before) / requests : 0.0;
}

uint64_t voluntaryContextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw);
}

void reportSleeps(benchmark::State &state, uint64_t before, uint64_t after, double requests) {
    state.counters["sleeps_per_req"] = requests > 0 ? static_cast<double>(after - before) / requests : 0.0;
}

SummaryReporter::SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void SummaryReporter::ReportRuns(const std::vector<Run> &runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        // The library's own aggregates would otherwise be counted as further repetitions.
        if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
        const std::string name = run.run_name.function_name;
        std::map<std::string, double> values;
        // The adjusted time comes in the run's own unit and is brought to nanoseconds: 2.5 in
        // microseconds becomes 2500.
        values["ns_per_iteration"] = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond    ? 1.0
                                                                  : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                  : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                                             : 1e9);
        for (const auto &counter : run.counters) values[counter.first] = counter.second.value;
        // Must come before runs_[name], which creates the entry. order_ keeps the order of first
        // report, where the map would sort by name.
        if (runs_.find(name) == runs_.end()) order_.push_back(name);
        runs_[name].push_back(std::move(values));
    }
}

bool SummaryReporter::writeSummary(const std::string &path) const {
    std::ofstream out(path);
    if (!out) return false;
    for (const std::string &name : order_) {
        const auto &repetitions = runs_.at(name);
        // Regrouped from one map per repetition to one series per key; a key absent from some
        // repetitions gets the median of those that have it.
        std::map<std::string, std::vector<double>> byKey;
        for (const auto &values : repetitions)
            for (const auto &entry : values) byKey[entry.first].push_back(entry.second);
        out << name << "\trepetitions=" << repetitions.size();
        for (auto &entry : byKey) {
            std::vector<double> &series = entry.second;
            std::sort(series.begin(), series.end());
            const std::size_t n = series.size();
            // An even count takes the mean of the middle two: 10, 20, 30, 40 gives 25.
            const double median = n % 2 ? series[n / 2] : (series[n / 2 - 1] + series[n / 2]) / 2.0;
            char text[64];
            std::snprintf(text, sizeof text, "%.6g", median);
            out << '\t' << entry.first << '=' << text;
        }
        out << '\n';
    }
    return static_cast<bool>(out);
}

int runBenchmarks(const std::string &summaryPath) {
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!summaryPath.empty() && !reporter.writeSummary(summaryPath)) {
        std::fprintf(stderr, "cannot write %s\n", summaryPath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace talven::bench
