// Dispatch and completion: the port path, unknown commands, the error map.
#include <gtest/gtest.h>

#include "fixture/harness.h"
#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/error_codes.h"

using namespace talven_test;

namespace {

class DispatchTest : public DriverTest {};

TEST_F(DispatchTest, PortOutOfRangeOrClosedFailsWith18AndOneReport) {
    for (int16_t port : {int16_t(-1), int16_t(32), int16_t(0), int16_t(31)}) {
        runtime().reports.clear();
        host().log.clear();
        TestRequest &request = newRequest(REQ_READ, port);
        const int result = call(request);
        EXPECT_EQ(result, 7) << "returns what the completion returned";
        EXPECT_EQ(FIELD(request.request.error), talven::ERR_PORT_NOT_OPEN);
        EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
        EXPECT_EQ(request.completions, 1);
        EXPECT_EQ(request.completionBusy, 0) << "busy is cleared before the callback";
        ASSERT_EQ(runtime().reports.size(), 1u);
        EXPECT_EQ(runtime().reports[0].hostStatus, HOST_STATUS_FAILED) << "reported after the status is set";
        EXPECT_EQ(runtime().reports[0].busy, 1) << "reported before busy is cleared";
        auto begins = host().calls(SVC_REQUEST_BEGIN);
        auto ends = host().calls(SVC_REQUEST_END);
        ASSERT_EQ(begins.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, 0);
        EXPECT_EQ(ends[0].second, begins[0].second) << "the cookie begun is the one ended";
        EXPECT_EQ(FIELD(request.request.hostCookie), begins[0].second + 1) << "the host's new cookie is stored";
    }
}

TEST_F(DispatchTest, UnknownCommandsFailWith15OnAnOpenPortAnd18Otherwise) {
    TestPort &port = openPort("COM1");
    for (int command : {6, 23, 29, 31, 127, -1, -128}) {
        TestRequest &open = newRequest(static_cast<int8_t>(command), port.number);
        call(open);
        EXPECT_EQ(FIELD(open.request.error), talven::ERR_NO_FRAME) << command;
        EXPECT_EQ(open.completions, 1);
        TestRequest &closed = newRequest(static_cast<int8_t>(command), 5);
        call(closed);
        EXPECT_EQ(FIELD(closed.request.error), talven::ERR_PORT_NOT_OPEN) << command;
    }
}

TEST_F(DispatchTest, DriverLevelCommandsTakeNoCookieAndNoPortCheck) {
    TestRequest &text = newRequest(REQ_ADDRESS_TEXT, 99);
    text.request.device = 32;
    text.request.elementBits = 16;
    text.request.address = 100;
    text.request.bufferSize = 16;
    call(text);
    EXPECT_EQ(FIELD(text.request.error), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(text.buffer.data()), "D100");
    EXPECT_TRUE(host().calls(SVC_REQUEST_BEGIN).empty());
    EXPECT_EQ(host().calls(SVC_REQUEST_END).size(), 1u) << "completion hands the field back all the same";
}

TEST_F(DispatchTest, DispatchClearsStatusFieldsUnlessAPreservedWrite) {
    TestRequest &read = newRequest(REQ_READ, 3);
    read.request.error = 0x200005;
    read.request.auxStatus = 9;
    call(read);
    EXPECT_EQ(FIELD(read.request.error), talven::ERR_PORT_NOT_OPEN);
    EXPECT_EQ(FIELD(read.request.auxStatus), 0);

    talven::driverInfo.preserveWriteStatus = 1;
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &write = newRequest(REQ_WRITE, port.number);
    write.request.error = 0x200005;
    write.request.device = 32;
    write.request.count = 1;
    write.request.dataType = DATA_WORDS;
    call(write);
    runtime().responder = [](int16_t, const Bytes &) { return bytesOf("11OK\r\n"); };
    runtime().pumpResponses();
    EXPECT_EQ(FIELD(write.request.error), 0x200005) << "nothing else set an error, so the incoming one stays";
    EXPECT_EQ(FIELD(write.request.hostStatus), HOST_STATUS_FAILED);
    TestRequest &otherRead = newRequest(REQ_READ, 9);
    otherRead.request.error = 0x200005;
    call(otherRead);
    EXPECT_EQ(FIELD(otherRead.request.error), talven::ERR_PORT_NOT_OPEN) << "only writes keep their fields";
    talven::driverInfo.preserveWriteStatus = 0;
}

struct MapCase {
    int32_t error;
    uint16_t status;
    bool reported;
};

TEST_F(DispatchTest, ErrorMapRowsAndMissingRows) {
    const MapCase cases[] = {
        {0, 0, false},
        {0x100200, 0x2009, false},
        {0x100201, 0x2008, true},
        {0x100100, 0x2008, false},
        {0x105200, 0x2008, false},
        {10, 0x4015, false},
        {0x200003, 0x4015, false},
        {0x200004, 0x4015, false},
        {0x200001, 0x2008, false},
        {0x200002, 0x2008, false},
        {256, 0x2008, false},
        {0x200021, 0x2008, true},
        {-1, 0x2008, true},
        {20, 0x2008, true},
        {0x200013, 0x2008, true},
    };
    for (const MapCase &c : cases) {
        runtime().reports.clear();
        TestRequest &request = newRequest(REQ_READ, 0);
        request.request.error = c.error;
        request.request.busy = 1;
        talven::CompleteRequest(&request.request);
        EXPECT_EQ(FIELD(request.request.hostStatus), c.status) << std::hex << c.error;
        EXPECT_EQ(runtime().reports.size(), c.reported ? 1u : 0u) << std::hex << c.error;
        EXPECT_EQ(request.request.busy, 0);
    }
}

TEST_F(DispatchTest, CompletionWithoutCallbackReturnsZero) {
    TestRequest &request = newRequest(REQ_READ, 40);
    request.request.completion = nullptr;
    EXPECT_EQ(call(request), 0);
    EXPECT_EQ(request.request.busy, 0);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
}

TEST_F(DispatchTest, WithoutHostServicesCookiesAreZero) {
    TestRequest &init = newRequest(REQ_INIT);
    InitBlock block{nullptr, 0};
    init.request.buffer = &block;
    call(init);
    host().log.clear();
    TestRequest &request = newRequest(REQ_READ, 1);
    request.request.hostCookie = 55;
    call(request);
    EXPECT_EQ(FIELD(request.request.hostCookie), 0u);
    EXPECT_TRUE(host().log.empty()) << "no service is called once REQ_INIT removed the procedure";
    TestRequest &open = openPortRequest("COM1");
    call(open);
    EXPECT_EQ(FIELD(open.request.error), talven::ERR_TIMER) << "no timer can be created without host services";
}

}  // namespace
