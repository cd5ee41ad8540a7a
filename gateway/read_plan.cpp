#include "gateway/read_plan.h"

#include <algorithm>
#include <tuple>

namespace talven::gateway {

std::vector<PlannedRead> planReads(std::vector<PlannedTag> tags,
                                   const std::function<int32_t(int16_t, bool)> &limit) {
    auto key = [](const PlannedTag &t) {
        return std::make_tuple(t.unitSlot, t.elements.device, t.elements.bitAccess, t.elements.start,
                               t.elements.count);
    };
    std::stable_sort(tags.begin(), tags.end(), [&](const PlannedTag &a, const PlannedTag &b) { return key(a) < key(b); });

    std::vector<PlannedRead> reads;
    bool lastMergeable = false;
    for (const PlannedTag &t : tags) {
        const TagElements &e = t.elements;
        if (!reads.empty() && lastMergeable && e.mergeable) {
            PlannedRead &last = reads.back();
            int32_t end = std::max(last.start + last.count, e.start + e.count);
            if (last.unitSlot == t.unitSlot && last.device == e.device && last.bits == e.bitAccess &&
                end - last.start <= limit(t.unitSlot, e.bitAccess)) {
                last.count = end - last.start;
                last.parts.push_back({t.tag, e.start - last.start});
                continue;
            }
        }
        PlannedRead read;
        read.unitSlot = t.unitSlot;
        read.device = e.device;
        read.bits = e.bitAccess;
        read.start = e.start;
        read.count = e.count;
        read.parts.push_back({t.tag, 0});
        reads.push_back(read);
        lastMergeable = e.mergeable;
    }
    return reads;
}

}  // namespace talven::gateway
