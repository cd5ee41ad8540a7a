// A ratio of two clients' rates measured in adjacent short rounds: A and B
// take turns (A B B A, A B B A, ...), each round a fixed number of requests
// sized to last about as long as asked, and the ratio is the median of the
// rounds' ratios, A's rate over B's in each adjacent pair. A machine whose
// speed drifts over seconds (other work starting and stopping, frequency
// changes) moves both members of a pair alike, so the drift cancels where
// a ratio of two medians taken seconds apart does not.
#ifndef TALVEN_BENCH_PAIRED_H
#define TALVEN_BENCH_PAIRED_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talven::bench {

// Runs `units` units of a client's work (an exchange, or a batch) and sets
// the requests they were; false, with the reason, when a request failed.
using RoundWork = std::function<bool(uint64_t units, uint64_t *requests, std::string *why)>;

struct PairedRounds {
    double roundSeconds = 0.04;
    int pairs = 16;
};

struct Spread {
    double median = 0, lower = 0, upper = 0;  // lower and upper quartile
};

struct PairedResult {
    Spread ratio;                 // A's rate over B's, per pair of rounds
    Spread inverse;               // B's over A's, the same rounds
    double rateA = 0, rateB = 0;  // requests per second, medians of the rounds
    int pairs = 0;
};

// Quartiles by linear interpolation between the sorted values; all zero
// for no values.
Spread spreadOf(std::vector<double> values);

// The units of `work` that take about `seconds`, found by doubling from
// one; 0 with `why` set when the work fails.
uint64_t unitsFor(const RoundWork &work, double seconds, std::string *why);

// Measures A against B as above; false, with the reason, when a round failed.
bool measurePaired(const RoundWork &a, const RoundWork &b, const PairedRounds &rounds, PairedResult *result,
                   std::string *why);

}  // namespace talven::bench

#endif
