// Loads the installed driver through the installed host kit and runtime.
#include <cstdio>
#include <string>

#include "hostkit/host.h"
#include "runtime/talven_runtime.h"

// Opens a host on the driver named by the first argument, or DRIVER_PATH without one, and prints
// the driver's description; a failed open puts its reason on stderr and exits with 1.
int main(int argc, char **argv) {
    talven::hostkit::HostOptions options;
    options.driverPath = argc > 1 ? argv[1] : DRIVER_PATH;
    std::string why;
    auto host = talven::hostkit::Host::open(options, &why);
    if (!host) {
        std::fprintf(stderr, "consumer: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s| port record %zu bytes | serial support %d\n", host->driverInfo().description,
                static_cast<std::size_t>(TALVEN_PORT_RECORD_BYTES), talvenRuntimeSerialSupportCount());
    return 0;
}
