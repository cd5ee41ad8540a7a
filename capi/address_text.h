// Address texts ("D100", "M0", "D100.5") as the host kit parses them, for
// the unit's framing.
#ifndef TALVEN_CAPI_ADDRESS_TEXT_H
#define TALVEN_CAPI_ADDRESS_TEXT_H

#include "capi/handles.h"

namespace talven::capi {

// TALVEN_OK with the range, TALVEN_E_ADDRESS for a text that names no
// element, TALVEN_E_ARGUMENT for a count the text contradicts.
int parseFor(talven_unit *unit, const char *address, int count, hostkit::ElementRange *range);

}  // namespace talven::capi

#endif
