// TALVEN.dll as a Windows host loads it: the load notification takes the
// serial-port support or refuses the load, and the driver-level requests
// that involve the runtime or a message box.
#include <windows.h>

#include <gtest/gtest.h>
#include <string.h>

#include "framework/driver_info.h"
#include "host/host_services.h"
#include "tests/windows/loaded_driver.h"

namespace talven_windows_test {
namespace {

class LoadTest : public LoadedDriverTest {};

// A module handle is the address the image is mapped at, so the headers are read from there:
// e_lfanew gives the offset of the NT headers and SizeOfImage the mapped length. The end is
// exclusive.
bool insideModule(HMODULE module, const void *address) {
    const char *base = reinterpret_cast<const char *>(module);
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const char *at = static_cast<const char *>(address);
    return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

TEST_F(LoadTest, LoadTakesTheSerialSupportOnceAndTheDriverServes) {
    ASSERT_TRUE(load()) << "LoadLibrary failed with " << loadError_;
    EXPECT_EQ(runtime().serialLoads, 1);
    EXPECT_EQ(loadMessages_, "");
    HostRequest &request = newRequest(REQ_DRIVER_INFO);
    // Sent without the counting completion that newRequest fills in, so the return value and the
    // busy field are what show the outcome.
    request.request.completion = nullptr;
    void *slot = nullptr;
    // The buffer is the address of a pointer, which the driver sets to its own record instead of
    // copying the record out.
    request.request.buffer = &slot;
    EXPECT_EQ(call(request), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(insideModule(module_, slot)) << "the DLL's own record, handed over by address";
    const DriverInfo *info = static_cast<const DriverInfo *>(slot);
    EXPECT_STREQ(info->name, "TALVEN");
    // The 28 bytes are 27 characters and the terminating zero, so the comparison also fails if
    // text follows the trailing space.
    EXPECT_EQ(memcmp(info->description, "TALVEN Driver v1.00.06.000 ", 28), 0);
    EXPECT_EQ(info->hostWords[1], 823);
    EXPECT_EQ(request.request.busy, 0);
}

TEST_F(LoadTest, RefusedSerialSupportShowsTheMessageAndFailsTheLoad) {
    // Set before load(), because the DLL asks for the support while LoadLibrary is still running.
    runtime().serialLoadResult = 0;
    EXPECT_FALSE(load());
    EXPECT_EQ(loadError_, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(loadMessages_, "Error: Cannot find serial drivers\n");
    EXPECT_EQ(runtime().serialLoads, 1);
    EXPECT_EQ(runtime().serialReleases, 0);
    EXPECT_EQ(GetModuleHandleA("TALVEN.dll"), nullptr) << "a refused load leaves nothing loaded";

    runtime().serialLoadResult = 1;
    ASSERT_TRUE(load()) << "the next attempt starts afresh";
    // Neither load() nor unload() resets the fake runtime, so the count spans both attempts.
    EXPECT_EQ(runtime().serialLoads, 2);
}

TEST_F(LoadTest, CardSetupShowsItsMessageThroughTheSeamAndStaysBusy) {
    ASSERT_TRUE(load());
    HostRequest &request = newRequest(REQ_CARD_SETUP);
    CardSetupBlock block{};
    request.request.buffer = &block;
    const std::string shown = messagesDuring([&] { EXPECT_EQ(call(request), 1); });
    EXPECT_EQ(shown, "Error: No card needed for serial driver\n");
    EXPECT_EQ(FIELD(request.request.hostStatus), 1);
    // newRequest zeroes the record, so this 1 was written during the call.
    EXPECT_EQ(request.request.busy, 1);
    EXPECT_EQ(request.completions.load(), 0);
}

TEST_F(LoadTest, OnlyTheFirstShutdownReleasesTheSerialSupport) {
    ASSERT_TRUE(load());
    for (int round = 0; round < 2; ++round) {
        HostRequest &request = newRequest(REQ_SHUTDOWN);
        EXPECT_EQ(call(request), 1) << round;
        EXPECT_EQ(request.request.busy, 1) << round;
    }
    // Both rounds return 1 and stay busy alike; the release count is what tells the first from the
    // second.
    EXPECT_EQ(runtime().serialReleases, 1);
}

TEST_F(LoadTest, AFailedPortOpenShowsItsMessageAndCompletesWithTheRuntimesError) {
    ASSERT_TRUE(load());
    runtime().openResults["COM9"] = 0x55;
    const std::string shown = messagesDuring([&] { openPort("COM9"); });
    EXPECT_EQ(shown, "Error: TALVEN : Error 0x55 on opening 'COM9'\n");
    // openPort returns the port, not its request, which is the last one it appended.
    const HostRequest &request = requests_.back();
    EXPECT_EQ(request.completions.load(), 1);
    EXPECT_EQ(FIELD(request.request.error), 0x55);
}

}  // namespace
}  // namespace talven_windows_test
