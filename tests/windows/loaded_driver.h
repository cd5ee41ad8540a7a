// The host side of the Windows tests: TALVEN.dll loaded with LoadLibrary
// against TALVENRT.DLL, which forwards to the fixture's fake runtime, and
// the fixture's timer host; the host memory of ports, units and requests.
#ifndef TALVEN_TESTS_WINDOWS_LOADED_DRIVER_H
#define TALVEN_TESTS_WINDOWS_LOADED_DRIVER_H

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fixture/fake_host.h"
#include "fixture/fake_runtime.h"
#include "fixture/packed_field.h"
#include "framework/driver_request.h"
#include "port/port_record.h"

namespace talven_windows_test {

using talven_test::Bytes;
using talven_test::FakeHost;
using talven_test::FakeRuntime;

typedef int (*DriverEntry)(DriverRequest *request);

// A request record with its buffer; completions may come on any thread.
struct HostRequest {
    DriverRequest request;  // first: the completion finds the holder from it
    std::array<uint8_t, 512> buffer{};
    std::atomic<int> completions{0};

    uint16_t word(size_t index) const;
    void setWord(size_t index, uint16_t value);
};

// One port's host memory, sized from the installed header as a host does.
struct HostPort {
    PortRecord *record = nullptr;
    std::vector<UnitEntry> units;
    std::vector<uint8_t> block;  // the OpenPortBlock with its name
    int16_t number = -1;
    int16_t handle = -1;
};

class LoadedDriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FakeRuntime &runtime() { return FakeRuntime::instance(); }
    FakeHost &host() { return FakeHost::instance(); }

    // LoadLibrary with what the DLL writes to standard error meanwhile (the
    // message boxes, through the seam); false when the load is refused.
    bool load();
    void unload();
    int call(HostRequest &request);
    // Standard error written while `action` runs.
    std::string messagesDuring(const std::function<void()> &action);

    HostRequest &newRequest(int8_t command, int16_t port = 0);
    HostPort &openPort(const std::string &name, int16_t unitCount = 4);
    HostRequest &openUnit(HostPort &port, const char *addressText);
    HostRequest &read(HostPort &port, int16_t unit, int32_t address, int16_t count);
    HostRequest &write(HostPort &port, int16_t unit, int32_t address, const std::vector<uint16_t> &words);
    // The port's response timer, found as the one armed with the driver's
    // response time-out; -1 if none is armed.
    int16_t armedResponseTimer(const HostPort &port);

    HMODULE module_ = nullptr;
    DriverEntry driver_ = nullptr;
    std::string loadMessages_;
    DWORD loadError_ = 0;
    std::deque<HostRequest> requests_;
    std::deque<HostPort> ports_;
};

// Waits, with a generous limit, until the request has completed `count`
// times; true when it has.
bool waitForCompletions(const HostRequest &request, int count, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace talven_windows_test

#endif
