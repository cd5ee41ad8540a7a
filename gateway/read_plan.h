// The reads of one group on one line: tags of one unit whose elements lie
// next to each other in one row are read together, as long as the span
// fits one request; every other tag is read alone. Reads go out in unit,
// row and address order.
#ifndef TALVEN_GATEWAY_READ_PLAN_H
#define TALVEN_GATEWAY_READ_PLAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "gateway/address_book.h"

namespace talven::gateway {

struct PlannedTag {
    std::size_t tag;   // index into the configuration's tags
    int16_t unitSlot;  // which unit of the line
    TagElements elements;
};

struct PlannedRead {
    int16_t unitSlot = 0;
    hostkit::ElementRange range;
    struct Part {
        std::size_t tag;
        int32_t offset;  // of the tag's first element within the read
    };
    std::vector<Part> parts;
};

// `limit(unitSlot, bits)` is the most elements one read of that unit may
// carry.
std::vector<PlannedRead> planReads(std::vector<PlannedTag> tags,
                                   const std::function<int32_t(int16_t unitSlot, bool bits)> &limit);

}  // namespace talven::gateway

#endif
