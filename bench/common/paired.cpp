#include "common/paired.h"

#include <algorithm>
#include <cmath>

#include "common/measure.h"

namespace talven::bench {
namespace {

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
        // Scaled from a run as long as a round, which also warms the client
        // up (connections, the event thread, the caches) before the rounds.
        if (took >= seconds || units >= (uint64_t{1} << 40))
            return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(units) * seconds /
                                                                            std::max(took, 1e-9))));
        units *= 2;
    }
}

bool measurePaired(const RoundWork &a, const RoundWork &b, const PairedRounds &rounds, PairedResult *result,
                   std::string *why) {
    const uint64_t unitsA = unitsFor(a, rounds.roundSeconds, why);
    if (unitsA == 0) return false;
    const uint64_t unitsB = unitsFor(b, rounds.roundSeconds, why);
    if (unitsB == 0) return false;
    std::vector<double> ratios, inverses, ratesA, ratesB;
    for (int pair = 0; pair < rounds.pairs; ++pair) {
        // A B, then B A: a drift within a quartet moves both orders alike.
        double rateA = 0, rateB = 0;
        const bool aFirst = pair % 2 == 0;
        if (aFirst ? !timedRound(a, unitsA, &rateA, why) : !timedRound(b, unitsB, &rateB, why)) return false;
        if (aFirst ? !timedRound(b, unitsB, &rateB, why) : !timedRound(a, unitsA, &rateA, why)) return false;
        if (rateA <= 0 || rateB <= 0) continue;  // a clock that did not move
        ratios.push_back(rateA / rateB);
        inverses.push_back(rateB / rateA);
        ratesA.push_back(rateA);
        ratesB.push_back(rateB);
    }
    if (ratios.empty()) {
        *why = "no round took measurable time";
        return false;
    }
    result->ratio = spreadOf(ratios);
    result->inverse = spreadOf(inverses);
    result->rateA = spreadOf(ratesA).median;
    result->rateB = spreadOf(ratesB).median;
    result->pairs = static_cast<int>(ratios.size());
    return true;
}

}  // namespace talven::bench
