// Loads the built driver library the way a host does: the runtime's
// lookup is found in the process's global scope when the library loads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "framework/driver_request.h"
#include "host/host_runtime.h"

namespace {

#ifdef TALVEN_PROVIDE_RUNTIME
// The runtime functions below read these while the library loads, so a test sets them before
// loadLibrary. The tests that change them to force a fault put them back at the end.
int serialLoadResult = 1;
int serialLoads = 0;
// The ordinal that the lookup pretends not to have; -1 stands for none.
int32_t missingOrdinal = -1;

int16_t serialSupportLoad(int32_t, int32_t, int32_t, int32_t, int32_t) {
    ++serialLoads;
    return static_cast<int16_t>(serialLoadResult);
}
// Gives the other ordinals an address that is not null. The tests rely on nothing it does.
void anyOperation() {}
#endif

typedef int (*DriverFn)(DriverRequest *);

struct Loaded {
    void *library = nullptr;
    DriverFn driver = nullptr;
    std::string messages;
};

// Standard error is captured around dlopen because the library prints its complaint while it
// loads. RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
// library's symbols out of the global scope.
Loaded loadLibrary() {
    Loaded loaded;
    testing::internal::CaptureStderr();
    loaded.library = dlopen(TALVEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    loaded.messages = testing::internal::GetCapturedStderr();
    if (loaded.library != nullptr) {
        void *symbol = dlsym(loaded.library, "Driver");
        // The pointer is copied as bytes because C++ does not guarantee a cast from an object
        // pointer to a function pointer.
        memcpy(&loaded.driver, &symbol, sizeof symbol);
    }
    return loaded;
}

// The buffer field carries the address of the caller's slot, and a driver that serves the request
// stores a pointer there. A slot that is still null afterwards shows that nothing was written.
int driverInfoRequest(DriverFn driver, DriverRequest *request, void **slot) {
    memset(request, 0, sizeof *request);
    request->command = REQ_DRIVER_INFO;
    request->buffer = slot;
    return driver(request);
}

}  // namespace

#ifdef TALVEN_PROVIDE_RUNTIME
// C linkage keeps the name unmangled, so the library can find it by that name. The missing ordinal
// is tested first and so wins over the others.
extern "C" void *HostRuntimeProcAddress(int32_t ordinal) {
    if (ordinal == missingOrdinal) return nullptr;
    if (ordinal == ORD_SERIAL_SUPPORT_LOAD) return reinterpret_cast<void *>(&serialSupportLoad);
    return reinterpret_cast<void *>(&anyOperation);
}

TEST(SharedLibrary, LoadsAndServesWithTheHostsRuntime) {
    serialLoadResult = 1;
    serialLoads = 0;
    Loaded loaded = loadLibrary();
    ASSERT_NE(loaded.library, nullptr) << dlerror();
    ASSERT_NE(loaded.driver, nullptr);
    EXPECT_EQ(serialLoads, 1);
    EXPECT_EQ(loaded.messages, "");
    EXPECT_EQ(dlsym(loaded.library, "_ZN6talven15CompleteRequestEP13DriverRequest"), nullptr)
        << "internals stay hidden";
    DriverRequest request;
    void *slot = nullptr;
    EXPECT_EQ(driverInfoRequest(loaded.driver, &request, &slot), 0);
    ASSERT_NE(slot, nullptr);
    // Seven bytes take in the terminating zero, so a longer name that merely starts this way would
    // fail.
    EXPECT_EQ(memcmp(static_cast<char *>(slot) + 96, "TALVEN", 7), 0);
    // Unloading matters for the tests that follow: a library that stays open is not initialised
    // again by the next dlopen.
    dlclose(loaded.library);
}

TEST(SharedLibrary, RefusedSerialSupportLeavesTheDriverInert) {
    // A result of 0 refuses serial support. The library must still open, and the driver then
    // answers -1.
    serialLoadResult = 0;
    Loaded loaded = loadLibrary();
    ASSERT_NE(loaded.library, nullptr);
    EXPECT_EQ(loaded.messages, "Error: Cannot find serial drivers\n");
    DriverRequest request;
    void *slot = nullptr;
    EXPECT_EQ(driverInfoRequest(loaded.driver, &request, &slot), -1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(request.busy, 0) << "the request is left untouched";
    dlclose(loaded.library);
    serialLoadResult = 1;
}

TEST(SharedLibrary, MissingOperationLeavesTheDriverInert) {
    // One absent operation is enough to disable the driver, and it is reported with the same
    // message as refused serial support.
    missingOrdinal = ORD_QUEUE_NEXT;
    Loaded loaded = loadLibrary();
    ASSERT_NE(loaded.library, nullptr);
    EXPECT_EQ(loaded.messages, "Error: Cannot find serial drivers\n");
    DriverRequest request;
    void *slot = nullptr;
    EXPECT_EQ(driverInfoRequest(loaded.driver, &request, &slot), -1);
    dlclose(loaded.library);
    missingOrdinal = -1;
}
#else
TEST(SharedLibrary, WithoutARuntimeTheDriverStaysInert) {
    Loaded loaded = loadLibrary();
    ASSERT_NE(loaded.library, nullptr);
    EXPECT_EQ(loaded.messages, "Error: Cannot find serial drivers\n");
    DriverRequest request;
    void *slot = nullptr;
    EXPECT_EQ(driverInfoRequest(loaded.driver, &request, &slot), -1);
    EXPECT_EQ(slot, nullptr);
    dlclose(loaded.library);
}
#endif
