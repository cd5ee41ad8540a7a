/*
 * Puts its own getaddrinfo in front of the system's, so tests control how names resolve. Names
 * ending in .unknown.test fail at once, those ending in .slow.test block until released and then
 * resolve as localhost, and the rest pass through. One mutex guards the flag and the waiter count;
 * a release stays in force for later lookups until holdSlowLookups clears it.
 */
#include "name_service.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace talven::testing {
namespace {

struct SlowNames {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
};

SlowNames &slowNames() {
    static SlowNames instance;
    return instance;
}

bool endsWith(const char *text, const char *suffix) {
    std::size_t length = std::strlen(text);
    std::size_t suffixLength = std::strlen(suffix);
    // The length test comes first, or a short name would make the pointer start before the text.
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

using GetAddrInfo = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

GetAddrInfo systemLookup() {
    // RTLD_NEXT skips the definition below; calling getaddrinfo by name would recurse.
    static GetAddrInfo next = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

}  // namespace

int slowLookupsWaiting() {
    std::lock_guard<std::mutex> hold(slowNames().mutex);
    return slowNames().waiting;
}

bool waitForSlowLookups(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(slowNames().mutex);
    return slowNames().changed.wait_for(hold, limit, [&] { return slowNames().waiting >= count; });
}

void releaseSlowLookups() {
    std::lock_guard<std::mutex> hold(slowNames().mutex);
    slowNames().released = true;
    slowNames().changed.notify_all();
}

void holdSlowLookups() {
    std::lock_guard<std::mutex> hold(slowNames().mutex);
    slowNames().released = false;
}

}  // namespace talven::testing

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result) {
    using namespace talven::testing;
    if (node && endsWith(node, ".unknown.test")) return EAI_NONAME;
    if (node && endsWith(node, ".slow.test")) {
        SlowNames &names = slowNames();
        std::unique_lock<std::mutex> hold(names.mutex);
        ++names.waiting;
        names.changed.notify_all();
        // Returns without blocking if already released.
        names.changed.wait(hold, [&] { return names.released; });
        --names.waiting;
        node = "localhost";
    }
    // The lock ended with the block above, so real lookups don't hold up other threads.
    return systemLookup()(node, service, hints, result);
}
