// What the C API's opaque handles are: the host kit's objects, and the
// bookkeeping that lets closing a host or line close what it owns.
#ifndef TALVEN_CAPI_HANDLES_H
#define TALVEN_CAPI_HANDLES_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "hostkit/address.h"
#include "hostkit/host.h"
#include "talven/talven.h"

struct talven_host {
    std::unique_ptr<talven::hostkit::Host> kit;
    talven::hostkit::AreaTable areas;  // learnt from the driver when the host starts
    std::mutex mutex;
    std::vector<talven_line *> lines;
};

struct talven_line {
    talven_host *host = nullptr;
    std::unique_ptr<talven::hostkit::Port> port;
    std::mutex mutex;
    std::vector<talven_unit *> units;
    int traceSlot = -1;
};

struct talven_unit {
    talven_line *line = nullptr;
    int16_t index = -1;
};

// A host kit request that always has a completion callback: the callback
// the program gave, then the end of any waiting. Two references keep it:
// the program's (until talven_request_destroy) and the submission's (until
// its callback has returned); the last one frees it.
struct talven_request {
    talven::hostkit::Request kit;
    talven_line *line = nullptr;
    talven_completion completion = nullptr;
    void *context = nullptr;
    int count = 0;
    int access = TALVEN_WORDS;
    std::atomic<int> references{1};
    std::mutex mutex;
    std::condition_variable ended;
    // Under mutex. inKit: submitted and not yet ended; pending: submitted
    // and its callback has not returned (or the callback resubmitted it).
    bool inKit = false;
    bool pending = false;
    unsigned submissions = 0;
};

#endif
