// Linked into the shared library only: loading it takes the serial-port
// support, or leaves the driver inert.
#include "framework/driver_level.h"
#include "platform/platform.h"

namespace {

__attribute__((constructor)) void loadTalven() { talven::loadDriver(talven::platformRuntimeLookup()); }

}  // namespace
