/*
 * Compares two workloads by timing them in adjacent rounds. unitsFor first sizes a round for each
 * workload, and the caller stores the results in PairRounds; addRounds, which may be called
 * repeatedly on the same PairRounds, appends a ratio and two rates per usable pair. summarise
 * reduces these to medians and quartiles. A failing workload ends the sizing or the rounds at
 * once, with its reason in why.
 */
#include "common/paired.h"

#include <algorithm>
#include <cmath>

#include "common/measure.h"

namespace talven::bench {
namespace {

// Needs at least one value, since size() - 1 would wrap, and a fraction from 0 to 1. For 10, 20,
// 30, 40 at 0.25 the position is 0.75, giving 10 * 0.25 + 20 * 0.75 = 17.5.
double at(const std::vector<double> &sorted, double fraction) {
    const double position = fraction * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double weight = position - static_cast<double>(below);
    return sorted[below] * (1.0 - weight) + sorted[above] * weight;
}

// One round: `units` of the work, timed; its rate in requests per second.
bool timedRound(const RoundWork &work, uint64_t units, double *rate, std::string *why) {
    uint64_t requests = 0;
    const Clock::time_point start = Clock::now();
    if (!work(units, &requests, why)) return false;
    const double seconds = static_cast<double>(nanosecondsBetween(start, Clock::now())) * 1e-9;
    *rate = seconds > 0 ? static_cast<double>(requests) / seconds : 0.0;
    return true;
}

}  // namespace

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {at(values, 0.5), at(values, 0.25), at(values, 0.75)};
}

uint64_t unitsFor(const RoundWork &work, double seconds, std::string *why) {
    uint64_t units = 1;
    for (;;) {
        uint64_t requests = 0;
        const Clock::time_point start = Clock::now();
        if (!work(units, &requests, why)) return 0;
        const double took = static_cast<double>(nanosecondsBetween(start, Clock::now())) * 1e-9;
        // Scales the last run to the time asked: 64 units in 0.08 s for 0.05 s gives 40. The
        // result is at least 1, so 0 means failure alone; the cap of 2^40 units ends the doubling,
        // and 1e-9 prevents a division by zero.
        if (took >= seconds || units >= (uint64_t{1} << 40))
            return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(units) * seconds /
                                                                            std::max(took, 1e-9))));
        units *= 2;
    }
}

bool addRounds(const RoundWork &a, const RoundWork &b, int pairs, PairRounds *rounds, std::string *why) {
    for (int pair = 0; pair < pairs; ++pair) {
        // A B, then B A: a drift within a quartet moves both orders alike.
        double rateA = 0, rateB = 0;
        // turns lives in rounds, so the alternation carries on across calls; it advances even for
        // a pair that is then skipped.
        const bool aFirst = rounds->turns++ % 2 == 0;
        if (aFirst ? !timedRound(a, rounds->unitsA, &rateA, why) : !timedRound(b, rounds->unitsB, &rateB, why))
            return false;
        if (aFirst ? !timedRound(b, rounds->unitsB, &rateB, why) : !timedRound(a, rounds->unitsA, &rateA, why))
            return false;
        if (rateA <= 0 || rateB <= 0) continue;  // a clock that did not move
        rounds->ratios.push_back(rateA / rateB);
        rounds->ratesA.push_back(rateA);
        rounds->ratesB.push_back(rateB);
    }
    return true;
}

PairedResult summarise(const PairRounds &rounds) {
    PairedResult result;
    std::vector<double> inverses;
    // Inverted one by one, because an interpolated median does not invert: ratios 1 and 2 have
    // median 1.5, their inverses 0.75, not 0.667.
    for (const double ratio : rounds.ratios) inverses.push_back(1.0 / ratio);
    result.ratio = spreadOf(rounds.ratios);
    result.inverse = spreadOf(inverses);
    result.rateA = spreadOf(rounds.ratesA).median;
    result.rateB = spreadOf(rounds.ratesB).median;
    result.pairs = static_cast<int>(rounds.ratios.size());
    return result;
}

}  // namespace talven::bench
