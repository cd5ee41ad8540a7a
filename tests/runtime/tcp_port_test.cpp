// TCP ports against a real peer on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "name_service.h"
#include "runtime_fixture.h"

namespace talven::testing {
namespace {

class TcpPort : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Quick retries keep the reconnection tests short.
        talvenRuntimeSetReconnectDelays(10, 100);
        talvenRuntimeSetConnectTimeout(2000);
    }
    static void TearDownTestSuite() {
        talvenRuntimeSetReconnectDelays(0, 0);
        talvenRuntimeSetConnectTimeout(0);
    }

    std::string nameOf(uint16_t port) { return "tcp:127.0.0.1:" + std::to_string(port); }

    // Opens, registers both events and connects; the peer has the connection.
    std::unique_ptr<OpenPort> connected(TcpPeer &peer) {
        auto port = std::make_unique<OpenPort>(nameOf(peer.port()));
        EXPECT_EQ(port->result(), 0);
        port->registerEvents();
        EXPECT_EQ(ops().portInitChannel(&port->block(), nullptr), 0);
        int16_t number = port->number();
        EXPECT_TRUE(EventLog::instance().waitFor(number, [](auto &c) { return c.connected == 1; }));
        EXPECT_TRUE(peer.waitForConnections(1));
        return port;
    }

    EventLog &events() { return EventLog::instance(); }
};

TEST_F(TcpPort, InitChannelConnectsAndAnnouncesItFromTheEventThreadAfterTheCall) {
    TcpPeer peer;
    OpenPort port(nameOf(peer.port()));
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();

    // Stand-in for the driver's port lock: the driver holds it across
    // PortInitChannel and appends its request only after the call returns;
    // its connection procedure takes the same lock.
    std::recursive_mutex driverLock;
    bool requestAppended = false;
    bool appendedWhenAnnounced = false;
    std::thread::id announcedOn;
    events().setHook(port.number(), [&](int kind) {
        if (kind != PORT_EVENT_CONNECTED) return;
        std::lock_guard<std::recursive_mutex> hold(driverLock);
        appendedWhenAnnounced = requestAppended;
        announcedOn = std::this_thread::get_id();
    });
    EXPECT_NE(ops().portCheck(port.handle()), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(driverLock);
        EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
        requestAppended = true;
    }
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.connected == 1; }));
    events().setHook(port.number(), nullptr);
    {
        std::lock_guard<std::recursive_mutex> hold(driverLock);
        EXPECT_TRUE(appendedWhenAnnounced);
        EXPECT_NE(announcedOn, std::this_thread::get_id());
    }
    EXPECT_TRUE(peer.waitForConnections(1));
    EXPECT_EQ(ops().portCheck(port.handle()), 0);
}

TEST_F(TcpPort, InitChannelOnAConnectedPortAnnouncesAtOnce) {
    TcpPeer peer;
    auto port = connected(peer);
    EXPECT_EQ(ops().portInitChannel(&port->block(), nullptr), 0);
    EXPECT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.connected == 2; }));
    EXPECT_EQ(peer.connections(), 1);  // the same connection
    std::vector<std::thread::id> threads = events().connectedThreads(port->number());
    for (std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(TcpPort, ReadNeverBlocksAndDeliversInPieces) {
    TcpPeer peer;
    auto port = connected(peer);
    uint8_t bytes[16];
    int16_t count = sizeof bytes;
    EXPECT_EQ(ops().portRead(port->handle(), bytes, &count), 0);
    EXPECT_EQ(count, 0);

    peer.send("0123456789");
    ASSERT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.data >= 1; }));
    std::string delivered;
    ASSERT_TRUE(eventually([&] {
        uint8_t piece[3];
        int16_t room = sizeof piece;
        EXPECT_EQ(ops().portRead(port->handle(), piece, &room), 0);
        EXPECT_LE(room, 3);
        delivered.append(reinterpret_cast<char *>(piece), static_cast<std::size_t>(room));
        return delivered.size() >= 10;
    }));
    EXPECT_EQ(delivered, "0123456789");
    count = sizeof bytes;
    EXPECT_EQ(ops().portRead(port->handle(), bytes, &count), 0);
    EXPECT_EQ(count, 0);

    // A count of zero or less asks for nothing.
    peer.send("ab");
    ASSERT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.data >= 2; }));
    for (int16_t room : std::initializer_list<int16_t>{0, -5}) {
        count = room;
        EXPECT_EQ(ops().portRead(port->handle(), bytes, &count), 0);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(port->readAll(), "ab");
}

TEST_F(TcpPort, MoreThanTheBufferHoldsArrivesWhole) {
    // The port holds 4 KiB; what arrives beyond that waits in the socket
    // until reads make room, and comes out in order, across the buffer's
    // end as often as it takes.
    TcpPeer peer;
    auto port = connected(peer);
    std::string sent;
    for (int i = 0; i < 3 * 4096 + 1000; ++i) sent.push_back(static_cast<char>('a' + i % 23));
    peer.send(sent);
    ASSERT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.data >= 1; }));
    std::string delivered;
    EXPECT_TRUE(eventually([&] {
        delivered += port->readAll();
        return delivered.size() >= sent.size();
    }));
    EXPECT_EQ(delivered, sent);
}

// Answers one at a time, as a controller sends them, until the port's
// buffer has come round twice: every answer lies somewhere else in it, some
// across its end, and each is read whole and unchanged; then a burst.
std::string numberedAnswer(int i) { return "11OK" + std::to_string(100000 + i) + "AB\r\n"; }

TEST_F(TcpPort, AnswersLyingAcrossTheBuffersEndArriveWhole) {
    TcpPeer peer;
    auto port = connected(peer);
    for (int i = 0; i < 2 * 4096 / 14 + 3; ++i) {
        const std::string answer = numberedAnswer(i);
        peer.send(answer);
        std::string delivered;
        ASSERT_TRUE(eventually([&] {
            delivered += port->readAll();
            return delivered.size() >= answer.size();
        })) << "answer "
            << i;
        ASSERT_EQ(delivered, answer) << "answer " << i;
    }
    // Then more than the buffer holds, from where the answers left off, so
    // that reads fill it across its end with more behind them.
    std::string sent;
    for (int i = 0; i < 3 * 4096 + 1000; ++i) sent.push_back(static_cast<char>('a' + i % 23));
    peer.send(sent);
    std::string delivered;
    EXPECT_TRUE(eventually([&] {
        delivered += port->readAll();
        return delivered.size() >= sent.size();
    }));
    const auto differ = std::mismatch(sent.begin(), sent.end(), delivered.begin(), delivered.end());
    EXPECT_TRUE(delivered == sent) << "the burst differs from byte " << (differ.first - sent.begin()) << " of "
                                   << sent.size() << " (" << delivered.size() << " delivered)";
}

TEST_F(TcpPort, BytesFollowedAtOnceByTheEndAreReadThenTheLoss) {
    // The last bytes and the peer's close reach the socket together, while
    // the event thread is busy: the read that takes the bytes must not take
    // the socket for merely empty, or the loss would never be seen.
    TcpPeer peer;
    auto port = connected(peer);
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    bool released = false;
    events().setHook(port->number(), [&](int kind) {
        if (kind != PORT_EVENT_DATA) return;
        std::unique_lock<std::mutex> hold(mutex);
        if (busy) return;
        busy = true;
        changed.notify_all();
        changed.wait_for(hold, GENEROUS, [&] { return released; });
    });
    peer.send("first ");
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, GENEROUS, [&] { return busy; }));
    }
    peer.send("last words");
    peer.dropConnection();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are in the socket
    {
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
    }
    changed.notify_all();

    std::string delivered;
    int16_t failure = 0;
    EXPECT_TRUE(eventually([&] {
        uint8_t bytes[64];
        int16_t count = sizeof bytes;
        failure = ops().portRead(port->handle(), bytes, &count);
        delivered.append(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(count));
        return failure != 0;
    }));
    events().setHook(port->number(), nullptr);
    EXPECT_EQ(delivered, "first last words");
    EXPECT_EQ(failure, RT_ERROR_CONNECTION_LOST);
}

TEST_F(TcpPort, BytesArrivingInPiecesRaiseDataEvents) {
    TcpPeer peer;
    auto port = connected(peer);
    peer.send("11O");
    ASSERT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.data >= 1; }));
    std::string first = port->readAll();
    int before = events().counts(port->number()).data;
    peer.send("K\r\n");
    ASSERT_TRUE(events().waitFor(port->number(), [&](auto &c) { return c.data > before; }));
    EXPECT_EQ(first + port->readAll(), "11OK\r\n");
}

TEST_F(TcpPort, WriteSendsTheWholeFrame) {
    TcpPeer peer;
    auto port = connected(peer);
    std::string frame = "01WRDD00100,02\r\n";
    EXPECT_EQ(port->write(frame), static_cast<int16_t>(frame.size()));
    EXPECT_EQ(peer.received(frame.size()), frame);
    std::string large(270, 'x');
    peer.clearReceived();
    EXPECT_EQ(port->write(large), 270);
    EXPECT_EQ(peer.received(270), large);
}

TEST_F(TcpPort, WriteDiscardsInputNotYetRead) {
    TcpPeer peer;
    auto port = connected(peer);
    peer.send("late answer");
    ASSERT_TRUE(events().waitFor(port->number(), [](auto &c) { return c.data >= 1; }));
    EXPECT_EQ(port->write("next"), 4);
    EXPECT_EQ(port->readAll(), "");
    int before = events().counts(port->number()).data;
    peer.send("its answer");
    ASSERT_TRUE(events().waitFor(port->number(), [&](auto &c) { return c.data > before; }));
    EXPECT_EQ(port->readAll(), "its answer");
}

// Up to `size` bytes from `descriptor`, waiting at most GENEROUS for each.
std::string receiveFor(int descriptor, std::size_t size) {
    std::string bytes;
    char piece[65536];
    while (bytes.size() < size) {
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(GENEROUS.count())) <= 0) break;
        ssize_t got = ::recv(descriptor, piece, std::min(sizeof piece, size - bytes.size()), 0);
        if (got <= 0) break;
        bytes.append(piece, static_cast<std::size_t>(got));
    }
    return bytes;
}

TEST_F(TcpPort, AFrameThatMeetsAFullSocketWaitsForRoomAndNothingIsLostOrRepeated) {
    // A peer that accepts and reads nothing for now, with a small receive
    // buffer so that the runtime's send buffer fills after a few frames.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(endpoint);
    acceptor.listen();
    OpenPort port(nameOf(acceptor.local_endpoint().port()));
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
    asio::ip::tcp::socket peer(context);
    acceptor.accept(peer);
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.connected == 1; }));

    // Bytes numbered by their place in the stream, so that a byte lost or
    // sent twice shows.
    std::string sent;
    auto nextFrame = [&sent](std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (sent.size() + i) % 23);
        return bytes;
    };
    // Frames until one cannot go out whole: it waits for room, gives up,
    // and says how much of it went.
    int16_t last = 0;
    for (int frame = 0; frame < 4000; ++frame) {
        std::string bytes = nextFrame(8000);
        last = port.write(bytes);
        ASSERT_GE(last, 0);
        sent.append(bytes, 0, static_cast<std::size_t>(last));
        if (last < 8000) break;
    }
    ASSERT_LT(last, 8000) << "the peer's buffers never filled";

    // The next frame meets the full buffers too and waits for room; the
    // peer reads again meanwhile (as a rule: the pause only makes the wait
    // likely), and the frame goes out whole, behind the part before it.
    std::string frame = nextFrame(30000);
    int16_t whole = -1;
    std::thread writer([&] { whole = port.write(frame); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string got = receiveFor(peer.native_handle(), sent.size() + frame.size());
    writer.join();
    EXPECT_EQ(whole, 30000);
    ASSERT_EQ(got.size(), sent.size() + frame.size());
    EXPECT_TRUE(got == sent + frame) << "the peer's bytes differ from what the writes reported as sent";
}

TEST_F(TcpPort, PeerDisconnectFailsReadsThenReconnectsWithoutAnnouncing) {
    TcpPeer peer;
    auto port = connected(peer);
    int before = events().counts(port->number()).data;
    peer.send("tail");
    ASSERT_TRUE(events().waitFor(port->number(), [&](auto &c) { return c.data > before; }));
    before = events().counts(port->number()).data;
    peer.dropConnection();

    // The loss raises a data event; what arrived before it is read first,
    // then the read fails with a clear code.
    ASSERT_TRUE(events().waitFor(port->number(), [&](auto &c) { return c.data > before; }));
    std::string tail = port->readAll();
    EXPECT_EQ(tail, "tail");
    uint8_t bytes[8];
    int16_t count = sizeof bytes;
    int16_t failure = ops().portRead(port->handle(), bytes, &count);
    // Still down, or already reconnected in the background.
    if (failure != 0) {
        EXPECT_EQ(failure, RT_ERROR_CONNECTION_LOST);
        EXPECT_EQ(count, 0);
    }

    // Back in the background; nobody is told (no PortInitChannel waits).
    ASSERT_TRUE(peer.waitForConnections(2));
    ASSERT_TRUE(eventually([&] { return ops().portCheck(port->handle()) == 0; }));
    std::string frame = "01WRDD00001,01\r\n";
    EXPECT_EQ(port->write(frame), static_cast<int16_t>(frame.size()));
    EXPECT_EQ(peer.received(frame.size()), frame);
    // An event raised after the reconnection comes after any announcement.
    before = events().counts(port->number()).data;
    peer.send("x");
    ASSERT_TRUE(events().waitFor(port->number(), [&](auto &c) { return c.data > before; }));
    EXPECT_EQ(events().counts(port->number()).connected, 1);
}

TEST_F(TcpPort, AFrameThatCouldNotBeSentFailsTheNextReadEvenIfTheConnectionIsBack) {
    TcpPeer peer;
    auto port = connected(peer);
    peer.dropConnection();
    ASSERT_TRUE(eventually([&] { return ops().portCheck(port->handle()) != 0; }));
    EXPECT_EQ(port->write("lost frame"), 0);
    // Back before the driver came to read: that frame still never went out.
    ASSERT_TRUE(peer.waitForConnections(2));
    ASSERT_TRUE(eventually([&] { return ops().portCheck(port->handle()) == 0; }));
    uint8_t byte;
    int16_t count = 1;
    EXPECT_EQ(ops().portRead(port->handle(), &byte, &count), RT_ERROR_CONNECTION_LOST);
    count = 1;
    EXPECT_EQ(ops().portRead(port->handle(), &byte, &count), 0);  // reported once
    EXPECT_EQ(count, 0);
    EXPECT_EQ(port->write("next"), 4);
    EXPECT_EQ(peer.received(4), "next");
}

// A channel start that cannot succeed fails at once with the reason, long
// before an attempt's time-out (2 s here) or the driver's wait, through
// the read the driver makes on the data event (as a frame that could not be
// sent does). The runtime logs the reason once and keeps trying.
TEST_F(TcpPort, FailedChannelStartReportsItsReasonAtOnceAndKeepsTrying) {
    RefusingPort refusing;
    struct Case {
        std::string name;
        int16_t code;
        const char *logged;
    };
    const Case cases[] = {
        {nameOf(refusing.port()), RT_ERROR_CONNECTION_REFUSED, "connection refused"},
        {"tcp:nowhere.unknown.test:502", RT_ERROR_HOST_NOT_FOUND, "host not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        OpenPort port(c.name);
        ASSERT_EQ(port.result(), 0);
        port.registerEvents();
        EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
        EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);  // a second waiter
        ASSERT_TRUE(events().waitFor(
            port.number(), [](auto &seen) { return seen.data == 2; }, std::chrono::milliseconds(1000)));
        uint8_t byte;
        int16_t count;
        auto read = [&] {
            count = 1;
            return ops().portRead(port.handle(), &byte, &count);
        };
        EXPECT_EQ(read(), c.code);  // one read per waiter
        EXPECT_EQ(read(), c.code);
        EXPECT_EQ(ops().portCheck(port.handle()), c.code);
        // Nothing listens: a frame goes nowhere, and its read says why.
        uint8_t probe = 'x';
        EXPECT_EQ(ops().portWrite(port.handle(), &probe, 1), 0);
        ASSERT_TRUE(events().waitFor(port.number(), [](auto &seen) { return seen.data == 3; }));
        EXPECT_EQ(read(), c.code);
        EXPECT_EQ(events().counts(port.number()).connected, 0);

        // Several attempts of the back-off later: still one line.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> lines = log.linesWith(c.name);
        std::string said;
        for (const std::string &line : lines) said += line + "\n";
        ASSERT_EQ(lines.size(), 1u) << said;
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_EQ(events().counts(port.number()).data, 3);  // nobody waits: no more events
    }
}

TEST_F(TcpPort, ConnectionMadeAfterARefusalIsAnnouncedToTheNextChannelStart) {
    // Find a port, let the runtime be refused there, then listen on it.
    uint16_t number;
    {
        RefusingPort refusing;
        number = refusing.port();
    }
    OpenPort port(nameOf(number));
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.data == 1; }));  // refused

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), number);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    asio::error_code bound;
    acceptor.bind(endpoint, bound);
    if (bound) GTEST_SKIP() << "port " << number << " was taken meanwhile";
    acceptor.listen();
    asio::ip::tcp::socket accepted(context);
    acceptor.accept(accepted);
    // The refusal answered the channel start; the connection made later in
    // the background is announced to nobody, and once to the next start.
    EXPECT_TRUE(eventually([&] { return ops().portCheck(port.handle()) == 0; }));
    EXPECT_EQ(events().counts(port.number()).connected, 0);
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
    ASSERT_TRUE(events().waitFor(port.number(), [](auto &c) { return c.connected == 1; }));
    EXPECT_EQ(events().counts(port.number()).data, 1);  // the refusal's
}

TEST_F(TcpPort, AWriteEndsTheWaitForTheConnection) {
    // The driver gave up waiting (its connection time-out) and sends: a
    // connection made after that must not complete whatever is in flight.
    uint16_t number;
    {
        RefusingPort refusing;
        number = refusing.port();
    }
    OpenPort port(nameOf(number));
    ASSERT_EQ(port.result(), 0);
    port.registerEvents();
    EXPECT_EQ(ops().portInitChannel(&port.block(), nullptr), 0);
    uint8_t frame = 'x';
    EXPECT_EQ(ops().portWrite(port.handle(), &frame, 1), 0);

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), number);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    asio::error_code bound;
    acceptor.bind(endpoint, bound);
    if (bound) GTEST_SKIP() << "port " << number << " was taken meanwhile";
    acceptor.listen();
    asio::ip::tcp::socket accepted(context);
    acceptor.accept(accepted);
    int before = events().counts(port.number()).data;
    asio::write(accepted, asio::buffer("y", 1));
    ASSERT_TRUE(events().waitFor(port.number(), [&](auto &c) { return c.data > before; }));
    EXPECT_EQ(events().counts(port.number()).connected, 0);
}

TEST_F(TcpPort, ReRegistrationAndRemovalOfEvents) {
    TcpPeer peer;
    auto port = connected(peer);
    int16_t other = events().claim();
    ops().portSetEventProc(port->handle(), &EventLog::onData, other, PORT_EVENT_DATA);
    peer.send("a");
    ASSERT_TRUE(events().waitFor(other, [](auto &c) { return c.data >= 1; }));
    int mine = events().counts(port->number()).data;

    ops().portSetEventProc(port->handle(), nullptr, port->number(), PORT_EVENT_CONNECTED);
    EXPECT_EQ(ops().portInitChannel(&port->block(), nullptr), 0);
    peer.send("b");  // raised after whatever PortInitChannel would have raised
    ASSERT_TRUE(events().waitFor(other, [](auto &c) { return c.data >= 2; }));
    EXPECT_EQ(events().counts(port->number()).connected, 1);
    EXPECT_EQ(events().counts(port->number()).data, mine);
}

TEST_F(TcpPort, RemovingTheDataEventClosesTheConnection) {
    TcpPeer peer;
    auto port = connected(peer);
    int16_t handle = port->handle();
    port->close();
    EXPECT_TRUE(peer.waitForClosedByRuntime());
    EXPECT_EQ(ops().portCheck(handle), RT_ERROR_BAD_HANDLE);
}

TEST_F(TcpPort, PortsSpreadOverEventThreads) {
    talvenRuntimeSetEventThreads(4);
    std::vector<std::unique_ptr<TcpPeer>> peers;
    std::vector<std::unique_ptr<OpenPort>> ports;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<TcpPeer>());
        ports.push_back(connected(*peers.back()));
    }
    std::set<std::thread::id> threads;
    for (auto &port : ports)
        for (std::thread::id id : events().connectedThreads(port->number())) threads.insert(id);
    talvenRuntimeSetEventThreads(0);
    // Each new port goes to the least busy of the four.
    EXPECT_EQ(threads.size(), 4u);
}

// A name lookup that does not return holds up no other port, also on the
// same event thread, and fails only its own port's attempts.
TEST_F(TcpPort, SlowNameLookupHoldsUpNoOtherPort) {
    talvenRuntimeSetEventThreads(1);
    talvenRuntimeSetConnectTimeout(300);
    holdSlowLookups();
    LogCapture log;
    TcpPeer slowPeer;
    OpenPort slow("tcp:controller.slow.test:" + std::to_string(slowPeer.port()));
    ASSERT_EQ(slow.result(), 0);
    slow.registerEvents();
    EXPECT_EQ(ops().portInitChannel(&slow.block(), nullptr), 0);
    ASSERT_TRUE(waitForSlowLookups(1, GENEROUS));

    TcpPeer peer;
    OpenPort named("tcp:localhost:" + std::to_string(peer.port()));
    ASSERT_EQ(named.result(), 0);
    named.registerEvents();
    EXPECT_EQ(ops().portInitChannel(&named.block(), nullptr), 0);
    EXPECT_TRUE(events().waitFor(
        named.number(), [](auto &c) { return c.connected == 1; }, std::chrono::milliseconds(1000)));
    EXPECT_EQ(named.write("frame"), 5);
    EXPECT_EQ(peer.received(5), "frame");

    // The slow port's attempt is over at its time-out; its lookup is not.
    EXPECT_TRUE(eventually([&] { return !log.linesWith("no connection within 300 ms").empty(); }));
    EXPECT_EQ(ops().portCheck(slow.handle()), RT_ERROR_NOT_CONNECTED);
    EXPECT_EQ(slowLookupsWaiting(), 1);  // one lookup for the port, not one per attempt

    releaseSlowLookups();
    EXPECT_TRUE(eventually([&] { return ops().portCheck(slow.handle()) == 0; }));
    EXPECT_TRUE(slowPeer.waitForConnections(1));
    talvenRuntimeSetConnectTimeout(2000);
    talvenRuntimeSetEventThreads(0);
}

// A frame written while the connection comes back after a loss is lost for
// the loss, never reported as a port that never connected. The window (the
// write finds no descriptor, the link is up when it asks why) is a few
// nanoseconds wide: this catches the fault only now and then, the soak at
// scale 50 more often.
TEST_F(TcpPort, FrameLostWhileTheConnectionComesBackReportsTheLoss) {
    TcpPeer peer;
    auto port = connected(peer);
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        for (int cycle = 0; cycle < 100; ++cycle) {
            int before = peer.connections();
            peer.dropConnection();
            if (!peer.waitForConnections(before + 1)) break;
        }
        done.store(true);
    });
    std::map<int16_t, int> codes;
    uint8_t frame = 'x';
    while (!done.load()) {
        if (ops().portWrite(port->handle(), &frame, 1) == 1) continue;
        uint8_t byte;
        int16_t count = 1;
        int16_t code = ops().portRead(port->handle(), &byte, &count);
        ++codes[code];
    }
    dropper.join();
    EXPECT_EQ(codes.count(RT_ERROR_NOT_CONNECTED), 0u);
    EXPECT_GT(codes[RT_ERROR_CONNECTION_LOST], 0);
}

std::atomic<int> arrivals[EventLog::NUMBERS];
void countArrival(int32_t number) { arrivals[number].fetch_add(1, std::memory_order_relaxed); }

TEST_F(TcpPort, SteadyTrafficAllocatesNothing) {
    TcpPeer peer;
    peer.echo(true);
    auto port = connected(peer);
    ops().portSetEventProc(port->handle(), &countArrival, port->number(), PORT_EVENT_DATA);
    const uint8_t frame[] = "01WRDD00100,02\r\n";
    const int16_t length = sizeof frame - 1;
    auto roundTrip = [&]() -> bool {
        if (ops().portWrite(port->handle(), frame, length) != length) return false;
        int16_t got = 0;
        auto giveUp = std::chrono::steady_clock::now() + GENEROUS;
        while (got < length && std::chrono::steady_clock::now() < giveUp) {
            uint8_t answer[270];
            int16_t count = sizeof answer;
            if (ops().portRead(port->handle(), answer, &count) != 0) return false;
            got = static_cast<int16_t>(got + count);
            if (count == 0) std::this_thread::yield();
        }
        return got == length;
    };
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(roundTrip());
    int eventsBefore = arrivals[port->number()].load();
    AllocationCount counted;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(roundTrip());
    EXPECT_EQ(counted.allocations(), 0u);
    EXPECT_GT(arrivals[port->number()].load(), eventsBefore);
}

}  // namespace
}  // namespace talven::testing
