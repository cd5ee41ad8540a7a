/*
 * Sorts the tags by unit, row, kind of access and address, then walks them once, widening the last
 * read while the next tag fits and starting a new read otherwise. The sorting makes it enough to
 * look at the last read.
 */
#include "gateway/read_plan.h"

#include <algorithm>
#include <tuple>

namespace talven::gateway {

std::vector<PlannedRead> planReads(std::vector<PlannedTag> tags, const std::function<int32_t(int16_t, bool)> &limit) {
    auto key = [](const PlannedTag &t) {
        const hostkit::ElementRange &r = t.elements.read;
        return std::make_tuple(t.unitSlot, r.device, r.bitAccess, r.start, r.count);
    };
    std::stable_sort(tags.begin(), tags.end(),
                     [&](const PlannedTag &a, const PlannedTag &b) { return key(a) < key(b); });

    std::vector<PlannedRead> reads;
    bool lastMergeable = false;
    for (const PlannedTag &t : tags) {
        const hostkit::ElementRange &r = t.elements.read;
        if (!reads.empty() && lastMergeable && t.elements.mergeable) {
            PlannedRead &last = reads.back();
            hostkit::ElementRange &span = last.range;
            // Starts 100 and 110 with counts 2 and 4 make one read of 14 with offset 10; what lies
            // between is read along. The maximum matters when a tag lies inside the span.
            int32_t end = std::max(span.start + span.count, r.start + r.count);
            if (last.unitSlot == t.unitSlot && span.device == r.device && span.bitAccess == r.bitAccess &&
                end - span.start <= limit(t.unitSlot, r.bitAccess)) {
                span.count = end - span.start;
                last.parts.push_back({t.tag, r.start - span.start});
                continue;
            }
        }
        PlannedRead read;
        read.unitSlot = t.unitSlot;
        read.range = r;
        read.parts.push_back({t.tag, 0});
        reads.push_back(read);
        lastMergeable = t.elements.mergeable;
    }
    return reads;
}

}  // namespace talven::gateway
