// The driver-level requests, DriverInfo and the load step.
#include <gtest/gtest.h>
#include <string.h>

#include "fixture/harness.h"
#include "framework/driver_info.h"
#include "framework/driver_level.h"
#include "framework/error_codes.h"
#include "framework/host_service_calls.h"
#include "port/port_lifecycle.h"
#include "port/port_table.h"

using namespace talven_test;

namespace {

// Sends whole-driver requests through the entry point and checks what comes back: the return
// value, hostStatus, error, the busy flag and how often the completion ran. The tests get a
// request from newRequest, fill in its buffer where the command needs one, and pass it to call;
// the fake host and fake runtime record what the driver did in between. Driver state is global, so
// tests that reset, reload or shut down the driver must load and initialise it again before
// opening a port.
class DriverLevelTest : public DriverTest {};

TEST_F(DriverLevelTest, DriverInfoIsHandedOverByAddressWithItsValues) {
    TestRequest &request = newRequest(REQ_DRIVER_INFO);
    // Without a completion routine the outcome has to show in the return value, the buffer,
    // hostStatus and busy.
    request.request.completion = nullptr;
    EXPECT_EQ(call(request), 0);
    DriverInfo *info = nullptr;
    // The buffer receives a pointer, not a copy of the record. memcpy reads it out of the raw
    // bytes without assuming alignment or type.
    memcpy(&info, request.buffer.data(), sizeof info);
    ASSERT_EQ(info, &talven::driverInfo);
    EXPECT_EQ(FIELD(request.request.hostStatus), 0);
    EXPECT_EQ(request.request.busy, 0);

    const uint16_t words[8] = {2, 823, 0, 5, 0, 256, 2, 256};
    EXPECT_EQ(memcmp(info->hostWords, words, sizeof words), 0);
    EXPECT_EQ(info->preserveWriteStatus, 0);
    EXPECT_EQ(info->requestTrailer, 0);
    EXPECT_EQ(info->sendDelay, 0);
    EXPECT_EQ(info->responseTimeout, 5000);
    EXPECT_EQ(info->pollReceive, 0);
    EXPECT_EQ(info->hostParam, 30000);
    const char description[] = "TALVEN Driver v1.00.06.000 ";
    // sizeof counts the closing zero, so 28 - 1 gives 27 characters, trailing space included. The
    // 64-byte field must be zero from there on.
    ASSERT_EQ(sizeof description - 1, 27u);
    EXPECT_EQ(memcmp(info->description, description, 27), 0);
    for (size_t i = 27; i < 64; ++i) EXPECT_EQ(info->description[i], 0) << i;
    EXPECT_STREQ(info->name, "TALVEN");
    for (size_t i = 6; i < 32; ++i) EXPECT_EQ(info->name[i], 0) << i;
}

TEST_F(DriverLevelTest, InitReplacesTheHostServiceProcedure) {
    TestRequest &init = newRequest(REQ_INIT);
    InitBlock block{&FakeHost::service, 77};
    init.request.buffer = &block;
    call(init);
    EXPECT_EQ(init.completions, 1);
    EXPECT_EQ(FIELD(init.request.hostStatus), 0);
    // The read only serves to make the driver call its host service; its own result is not
    // checked. One recorded begin call shows that the procedure from the block is in use.
    TestRequest &request = newRequest(REQ_READ, 3);
    call(request);
    EXPECT_EQ(host().calls(SVC_REQUEST_BEGIN).size(), 1u);
}

TEST_F(DriverLevelTest, CardSetupShowsItsMessageAndIsNotCompleted) {
    TestRequest &request = newRequest(REQ_CARD_SETUP);
    CardSetupBlock block{};
    request.request.buffer = &block;
    std::string shown = captureMessages([&] { EXPECT_EQ(call(request), 1); });
    EXPECT_EQ(shown, "Error|No card needed for serial driver\n");
    EXPECT_EQ(FIELD(request.request.hostStatus), 1);
    // busy at 1 and no completion mean that the request stays held after the call returns.
    EXPECT_EQ(request.request.busy, 1);
    EXPECT_EQ(FIELD(request.request.error), 0);
    EXPECT_EQ(request.completions, 0);
}

TEST_F(DriverLevelTest, IdleLeavesTheRequestHeld) {
    TestRequest &request = newRequest(REQ_IDLE);
    call(request);
    EXPECT_EQ(request.request.busy, 1);
    EXPECT_EQ(FIELD(request.request.hostStatus), 0);
    EXPECT_EQ(request.completions, 0);
}

TEST_F(DriverLevelTest, OnlyTheFirstShutdownReleasesSerialSupport) {
    EXPECT_EQ(talven::serialSupportUsers(), 1);
    TestRequest &first = newRequest(REQ_SHUTDOWN);
    EXPECT_EQ(call(first), 1);
    EXPECT_EQ(runtime().serialReleases, 1);
    TestRequest &second = newRequest(REQ_SHUTDOWN);
    EXPECT_EQ(call(second), 1);
    EXPECT_EQ(runtime().serialReleases, 1);
    // Two shutdowns take the count from 1 to -1, while the release count stays at 1. The count may
    // therefore go below zero without a second release.
    EXPECT_EQ(talven::serialSupportUsers(), -1);
    EXPECT_EQ(first.request.busy, 1);
    EXPECT_EQ(second.completions, 0);
}

TEST_F(DriverLevelTest, ShutdownPutsTheDriverParametersBackToTheirDefaults) {
    runtime().params["ConnTimeout"] = 1500;
    runtime().params["MaxTimeouts"] = 9;
    runtime().params["MaxOutStanding"] = 4;
    TestPort &port = openPort("COM1");
    ASSERT_EQ(talven::driverParameters().connTimeout, 1500);
    closePort(port);
    TestRequest &shutdown = newRequest(REQ_SHUTDOWN);
    call(shutdown);
    TestRequest &init = newRequest(REQ_INIT);
    InitBlock block{&FakeHost::service, 0};
    init.request.buffer = &block;
    call(init);
    // The runtime still offers 1500, 9 and 4 here. Seeing the defaults shows that neither shutdown
    // nor init reads those settings; they are taken up when a port is opened, as the check after
    // openPort shows.
    const talven::DriverParameters now = talven::driverParameters();
    EXPECT_EQ(now.connTimeout, 20000);
    EXPECT_EQ(now.maxTimeouts, 3);
    EXPECT_EQ(now.maxOutstanding, 1);
}

TEST_F(DriverLevelTest, ResetStartsFromALibraryJustLoaded) {
    runtime().params["ConnTimeout"] = 1500;
    TestPort &left = openPort("COM1");
    ASSERT_EQ(left.number, 0);
    ASSERT_EQ(talven::driverParameters().connTimeout, 1500);

    // The port is never closed: the reset forgets it with everything else.
    talven::resetDriverState();
    EXPECT_FALSE(talven::driverLoaded());
    EXPECT_EQ(talven::portInSlot(left.number), nullptr);
    ASSERT_TRUE(talven::loadDriver(&FakeRuntime::procAddress));
    EXPECT_EQ(talven::serialSupportUsers(), 1);
    // Loading alone gives the default, although the runtime still holds 1500. The last check of
    // this test sees 1500 again once a port has been opened.
    EXPECT_EQ(talven::driverParameters().connTimeout, 20000);
    EXPECT_EQ(talven::storedHostServiceProc(), nullptr) << "no host services before REQ_INIT";

    TestRequest &init = newRequest(REQ_INIT);
    InitBlock block{&FakeHost::service, 0};
    init.request.buffer = &block;
    call(init);
    TestPort &again = openPort("COM2");
    EXPECT_EQ(again.number, 0) << "the slot is free again";
    EXPECT_EQ(talven::driverParameters().connTimeout, 1500);
}

TEST_F(DriverLevelTest, QueryNeedsAnOpenPort) {
    TestRequest &closed = newRequest(REQ_QUERY, 0);
    call(closed);
    EXPECT_EQ(FIELD(closed.request.error), talven::ERR_PORT_NOT_OPEN);
    EXPECT_EQ(FIELD(closed.request.hostStatus), HOST_STATUS_FAILED);

    TestPort &port = openPort("COM1");
    TestRequest &open = newRequest(REQ_QUERY, port.number);
    // Cleared first, so the 1 found afterwards can only have been written by the query.
    open.setWord(0, 0);
    call(open);
    EXPECT_EQ(FIELD(open.request.error), 0);
    EXPECT_EQ(open.word(0), 1);
    EXPECT_EQ(open.completions, 1);
}

// One way for loadDriver to fail: either serial support answers 0, or one ordinal cannot be found.
struct RefusedLoad {
    const char *why;
    int32_t missingOrdinal;  // -1: none missing
    int16_t serialLoadResult;
};

TEST_F(DriverLevelTest, RefusedLoadShowsTheMessageAndLeavesTheDriverInert) {
    const RefusedLoad cases[] = {
        {"serial support refuses", -1, 0},
        {"an ordinal is missing", ORD_PORT_WRITE, 1},
        {"the report ordinal is missing", ORD_REPORT_DRIVER_ERROR, 1},
    };
    for (const RefusedLoad &c : cases) {
        // Both resets are needed in each round: one unloads the driver, the other clears the fake
        // runtime so that an ordinal missing in one case does not carry over into the next.
        talven::resetDriverState();
        runtime().reset();
        runtime().serialLoadResult = c.serialLoadResult;
        if (c.missingOrdinal >= 0) runtime().missing.insert(c.missingOrdinal);
        std::string shown = captureMessages([] { EXPECT_FALSE(talven::loadDriver(&FakeRuntime::procAddress)); });
        EXPECT_EQ(shown, "Error|Cannot find serial drivers\n") << c.why;
        EXPECT_EQ(talven::serialSupportUsers(), 0) << c.why;

        TestRequest &request = newRequest(REQ_DRIVER_INFO);
        // Copied before the call, so the comparison covers the whole record and not just the
        // status fields. A driver that did not load answers -1 and writes nothing, not even busy.
        DriverRequest before = request.request;
        EXPECT_EQ(call(request), -1) << c.why;
        EXPECT_EQ(memcmp(&before, &request.request, sizeof before), 0) << "the request is left untouched";
        EXPECT_EQ(request.completions, 0);
    }
    talven::resetDriverState();
    EXPECT_FALSE(talven::loadDriver(nullptr)) << "no runtime at all";
}

}  // namespace
