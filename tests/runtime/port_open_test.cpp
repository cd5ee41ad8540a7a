// Port names, board parameters and handles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace talven::testing {
namespace {

// Every name here must give the one code for a malformed name, whatever part is wrong: the scheme,
// the host, the port outside 1 to 65535, the speed or the line format. The serial cases name
// /dev/null, which exists, so the refusal comes from the text and not from a missing device.
TEST(PortOpen, RefusesNamesItDoesNotUnderstand) {
    const char *names[] = {
        "",
        "COM1",
        "udp:127.0.0.1:502",
        "tcp:",
        "tcp:127.0.0.1",
        "tcp::502",
        "tcp:127.0.0.1:0",
        "tcp:127.0.0.1:65536",
        "tcp:127.0.0.1:50x",
        "tcp:::1:502",  // IPv6 needs brackets
        "tcp:[::1]502",
        "serial:",
        "serial::9600",
        "serial:/dev/null:96x0",
        "serial:/dev/null:9600,8X1",
        "serial:/dev/null:9600,9N1",
        "serial:/dev/null:9600,8N3",
        "serial:/dev/null:9600,8N",
        "serial:/dev/null:9600,",
    };
    for (const char *name : names) {
        HostPortBlock block{};
        int16_t openParameter = 0;
        EXPECT_EQ(ops().portOpen(name, &block, &openParameter), RT_ERROR_BAD_PORT_NAME) << "'" << name << "'";
    }
}

TEST(PortOpen, TcpPortOpensWithoutConnecting) {
    // Bound without listening, so a connect made during portOpen would be refused and show as a
    // nonzero result. The upper-case TCP entry shows that the scheme is matched without case.
    RefusingPort nobody;
    for (std::string name : {"tcp:127.0.0.1:" + std::to_string(nobody.port()), std::string("TCP:localhost:1"),
                             std::string("tcp:[::1]:502")}) {
        SCOPED_TRACE(name);
        OpenPort port(name);
        ASSERT_EQ(port.result(), 0);
        EXPECT_GT(port.handle(), 0);
        EXPECT_EQ(runtimeBoardType(port.handle()), "TCPIP");
        // Nothing can be sent before PortInitChannel connects.
        EXPECT_NE(ops().portCheck(port.handle()), 0);
        uint8_t byte;
        // Goes in as the room in the buffer, one byte, and comes back as the bytes read. It must
        // be 0 on an error, so that a caller who looks only at the count takes no data.
        int16_t count = 1;
        EXPECT_EQ(ops().portRead(port.handle(), &byte, &count), RT_ERROR_NOT_CONNECTED);
        EXPECT_EQ(count, 0);
    }
}

TEST(PortOpen, BoardParametersByKey) {
    OpenPort port("tcp:127.0.0.1:502");
    ASSERT_EQ(port.result(), 0);
    struct Case {
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {"BOARDTYPE", "TCPIP"},
        {"boardtype", "TCPIP"},
        {"PORTNAME", "tcp:127.0.0.1:502"},
        {"NOSUCHKEY", ""},
    };
    for (const Case &c : cases) {
        char value[256];
        // With no zero byte left in the buffer, the empty answer for NOSUCHKEY can only come from
        // a terminator that the call wrote.
        std::memset(value, 'x', sizeof value);
        ops().portBoardParam(port.handle(), c.key, value);
        EXPECT_STREQ(value, c.value) << c.key;
    }
}

TEST(PortOpen, SerialDeviceThatCannotBeOpened) {
    HostPortBlock block{};
    int16_t openParameter = 0;
    // The name is well formed, so the failure must be told apart from RT_ERROR_BAD_PORT_NAME.
    EXPECT_EQ(ops().portOpen("serial:/nonexistent/tty:9600", &block, &openParameter), RT_ERROR_OPEN_FAILED);
}

TEST(PortOpen, SerialSpeedTheDeviceRefuses) {
    // A real terminal device, so that the open itself works and only the speed can fail. 12345
    // passes as a number in the name but is not a standard line speed.
    Pty pty;
    HostPortBlock block{};
    int16_t openParameter = 0;
    EXPECT_EQ(ops().portOpen(("serial:" + pty.slavePath() + ":12345").c_str(), &block, &openParameter),
              RT_ERROR_LINE_SETTINGS);
}

TEST(PortOpen, HandlesAreDistinctAndDieWithTheDataEvent) {
    std::set<int16_t> handles;
    std::vector<std::unique_ptr<OpenPort>> ports;
    for (int i = 0; i < 5; ++i) {
        ports.push_back(std::make_unique<OpenPort>("tcp:127.0.0.1:502"));
        ASSERT_EQ(ports.back()->result(), 0);
        handles.insert(ports.back()->handle());
    }
    // The set drops duplicates, so five entries mean that five ports open at once on the same
    // address got five different handles.
    EXPECT_EQ(handles.size(), 5u);

    int16_t stale = ports[2]->handle();
    ports[2]->close();  // removing the data event is the driver's last call on a port
    EXPECT_EQ(ops().portCheck(stale), RT_ERROR_BAD_HANDLE);
    uint8_t byte;
    int16_t count = 1;
    EXPECT_EQ(ops().portRead(stale, &byte, &count), RT_ERROR_BAD_HANDLE);
    // A stale handle shows here as 0 bytes taken, not as the error code that portRead gives.
    EXPECT_EQ(ops().portWrite(stale, &byte, 1), 0);
    char value[256];
    ops().portBoardParam(stale, "BOARDTYPE", value);
    EXPECT_STREQ(value, "");
    // Removing registrations from a port that is gone succeeds; making one fails.
    EXPECT_EQ(ops().portSetEventProc(stale, nullptr, 0, PORT_EVENT_CONNECTED), 0);
    EXPECT_EQ(ops().portSetEventProc(stale, &EventLog::onData, 0, PORT_EVENT_DATA), RT_ERROR_BAD_HANDLE);
    // portInitChannel takes the port from the block, so a block with nothing but the stale handle
    // is enough to reach the check.
    HostPortBlock staleBlock{};
    staleBlock.portHandle = stale;
    EXPECT_EQ(ops().portInitChannel(&staleBlock, nullptr), RT_ERROR_BAD_HANDLE);

    // A closed handle is not handed out again straight away.
    OpenPort next("tcp:127.0.0.1:502");
    ASSERT_EQ(next.result(), 0);
    EXPECT_NE(next.handle(), stale);
}

TEST(PortOpen, RefusesEventKindsOtherThanDataAndConnection) {
    OpenPort port("tcp:127.0.0.1:502");
    ASSERT_EQ(port.result(), 0);
    // Handle and procedure are valid, so only the kind can cause the refusal. The two
    // registrations below show that the port is still usable after it.
    for (int16_t kind : std::initializer_list<int16_t>{0, 2, 5, 7})
        EXPECT_EQ(ops().portSetEventProc(port.handle(), &EventLog::onData, 0, kind), RT_ERROR_EVENT_KIND);
    EXPECT_EQ(ops().portSetEventProc(port.handle(), &EventLog::onData, 0, PORT_EVENT_DATA), 0);
    EXPECT_EQ(ops().portSetEventProc(port.handle(), &EventLog::onConnected, 0, PORT_EVENT_CONNECTED), 0);
}

}  // namespace
}  // namespace talven::testing
