// A ratio of two clients' rates measured in adjacent short rounds: A and B
// take turns (A B B A, A B B A, ...), each round a fixed number of requests
// sized to last about as long as asked, and the ratio is the median of the
// rounds' ratios, A's rate over B's in each adjacent pair. A machine whose
// speed drifts over seconds (other work starting and stopping, frequency
// changes) moves both members of a pair alike, so the drift cancels where
// a ratio of two medians taken seconds apart does not. The rounds of a pair
// may be taken in several visits spread over a run, so that a burst of
// other work that lasts a second or two meets only a few of them.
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

struct Spread {
    double median = 0, lower = 0, upper = 0;  // lower and upper quartile
};

// Quartiles by linear interpolation between the sorted values; all zero
// for no values.
Spread spreadOf(std::vector<double> values);

// The units of `work` that take about `seconds`, found by doubling from
// one; 0 with `why` set when the work fails. Its last run is as long as a
// round, so it also warms the client up.
uint64_t unitsFor(const RoundWork &work, double seconds, std::string *why);

// The rounds of one pair so far.
struct PairRounds {
    uint64_t unitsA = 0, unitsB = 0;  // per round, from unitsFor
    uint64_t turns = 0;               // pairs of rounds taken: odd ones B first
    std::vector<double> ratios, ratesA, ratesB;
};

// `pairs` more pairs of rounds, A B then B A in turn; false, with the
// reason, when a round failed.
bool addRounds(const RoundWork &a, const RoundWork &b, int pairs, PairRounds *rounds, std::string *why);

struct PairedResult {
    Spread ratio;                 // A's rate over B's, per pair of rounds
    Spread inverse;               // B's over A's, the same rounds
    double rateA = 0, rateB = 0;  // requests per second, medians of the rounds
    int pairs = 0;
};

PairedResult summarise(const PairRounds &rounds);

}  // namespace talven::bench

#endif
