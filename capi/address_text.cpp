/*
 * Resolves address texts against the area table the host learnt from its driver, using the framing
 * of the unit's port, and turns a parse failure into a plain status, dropping the kit's
 * explanation.
 */
#include "capi/address_text.h"

#include <cstring>
#include <string>

#include "capi/guard.h"

namespace talven::capi {

int parseFor(talven_unit *unit, const char *address, int count, hostkit::ElementRange *range) {
    if (!unit || !address || count < 1) return TALVEN_E_ARGUMENT;
    hostkit::AddressOptions options;
    // A text with its own ":COUNT" is parsed as it is, then compared.
    const bool counted = std::strchr(address, ':') != nullptr;
    options.count = counted ? 0 : count;
    options.asciiFraming = unit->line->port->asciiFraming(unit->index);
    // Strings may throw when memory runs out, so callers run this function inside guarded.
    std::string why;
    if (!hostkit::parseAddress(unit->line->host->areas, address, range, &why, options)) return TALVEN_E_ADDRESS;
    // The range is already filled here, even when the counts differ: "D100:4" passes with count 4
    // and gives TALVEN_E_ARGUMENT with count 3.
    return range->count == count ? TALVEN_OK : TALVEN_E_ARGUMENT;
}

}  // namespace talven::capi

using namespace talven;

extern "C" int talven_address_info(talven_unit *unit, const char *address, int *access, int *count) {
    return capi::guarded(nullptr, [&]() -> int {
        if (!unit || !address) return TALVEN_E_ARGUMENT;
        hostkit::AddressOptions options;
        options.asciiFraming = unit->line->port->asciiFraming(unit->index);
        hostkit::ElementRange range;
        std::string why;
        if (!hostkit::parseAddress(unit->line->host->areas, address, &range, &why, options)) return TALVEN_E_ADDRESS;
        // Either output may be null, and neither is written when the text fails to parse.
        if (access) *access = range.bitAccess ? TALVEN_BITS : TALVEN_WORDS;
        if (count) *count = range.count;
        return TALVEN_OK;
    });
}
