// A record handed to Driver again while the port still holds it on one of
// its queues: linking it a second time would corrupt the queue, so it is
// refused and the queued request is left exactly as it is.
#ifndef TALVEN_PORT_RESUBMISSION_H
#define TALVEN_PORT_RESUBMISSION_H

#include "framework/driver_request.h"

namespace talven {

// Both are kept out of line, off the dispatcher's path: inlined there,
// their port session and their copy of the record would give every
// request a larger stack frame.

// True when the record is on the pending or the active queue of the port
// it names. Only records that arrive with `busy` set are worth the look.
[[gnu::cold, gnu::noinline]] bool stillQueued(DriverRequest *request);

// Reports ERR_ALREADY_QUEUED through a copy of the record (the record
// itself is not written) and returns Driver's result for it, -1.
[[gnu::cold, gnu::noinline]] int refuseQueuedRecord(const DriverRequest *request);

}  // namespace talven

#endif
