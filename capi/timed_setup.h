// The two requests that make a line and a unit usable, REQ_INIT_CHANNEL
// and REQ_OPEN_UNIT, with a time-out of the caller's: the host kit's own
// calls for them wait as long as the driver does.
#ifndef TALVEN_CAPI_TIMED_SETUP_H
#define TALVEN_CAPI_TIMED_SETUP_H

#include <cstdint>

#include "hostkit/host.h"

namespace talven::capi {

// Kit::CANCELLED in the result when the time-out ran out first.
hostkit::Result initChannel(hostkit::Host &host, hostkit::Port &port, int timeoutMs);
// `unit` receives the bound index.
hostkit::Result openUnit(hostkit::Host &host, hostkit::Port &port, const char *addressText, int timeoutMs,
                         int16_t *unit);

}  // namespace talven::capi

#endif
