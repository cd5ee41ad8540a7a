// Host names whose lookup the tests decide, so that a slow or failing
// name service can be shown without a name server and without traffic
// off this machine. The test executable's own getaddrinfo answers them and
// passes every other name to the system's:
//   NAME.unknown.test  not found, at once
//   NAME.slow.test     waits until released, then answers as "localhost"
#ifndef TALVEN_TESTS_RUNTIME_NAME_SERVICE_H
#define TALVEN_TESTS_RUNTIME_NAME_SERVICE_H

#include <chrono>

namespace talven::testing {

// Lookups of slow names under way now.
int slowLookupsWaiting();
bool waitForSlowLookups(int count, std::chrono::milliseconds limit);
// Every slow lookup, waiting or to come, answers from now on.
void releaseSlowLookups();
void holdSlowLookups();

}  // namespace talven::testing

#endif
