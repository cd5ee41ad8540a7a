#include "tests/windows/test_runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<HostRuntimeProcAddressFn> installed{nullptr};

// A call the installed runtime cannot serve is a fault of the test set-up:
// stop at once rather than run into a null pointer.
template <int32_t Ordinal, typename Function> Function operation() {
    HostRuntimeProcAddressFn lookup = installed.load();
    void *address = lookup != nullptr ? lookup(Ordinal) : nullptr;
    if (address == nullptr) {
        fprintf(stderr, "TALVENRT.DLL: nothing installed for ordinal %d\n", static_cast<int>(Ordinal));
        abort();
    }
    Function function;
    memcpy(&function, &address, sizeof function);
    return function;
}

}  // namespace

// talvenrt_test.def gives each of these its ordinal.
extern "C" {

void TestRuntimeInstall(HostRuntimeProcAddressFn lookup) { installed.store(lookup); }

#define TALVEN_TEST_FORWARDER(constant, ordinal, name, member, result, parameters, arguments)                          \
    result name parameters { return operation<constant, name##Fn>() arguments; }
TALVEN_RUNTIME_OPERATIONS(TALVEN_TEST_FORWARDER)
#undef TALVEN_TEST_FORWARDER

}  // extern "C"
