// TALVENRT.DLL of the Windows tests. It exports the host runtime's
// operations by ordinal, as a host's runtime does, and forwards each call
// to the operation of the same ordinal in the runtime the test host
// installs: the fixture's fake runtime, shared with the Linux tests.
#ifndef TALVEN_TESTS_WINDOWS_TEST_RUNTIME_H
#define TALVEN_TESTS_WINDOWS_TEST_RUNTIME_H

#include "host/host_runtime.h"

#ifdef TALVEN_TEST_RUNTIME_BUILD
#define TALVEN_TEST_RUNTIME_API
#else
#define TALVEN_TEST_RUNTIME_API __declspec(dllimport)
#endif

extern "C" {
// Installed before TALVEN.dll is loaded; its load calls SerialSupportLoad.
TALVEN_TEST_RUNTIME_API void TestRuntimeInstall(HostRuntimeProcAddressFn lookup);
}

#endif
