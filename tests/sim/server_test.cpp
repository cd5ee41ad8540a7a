// The simulator serving real lines: TCP on 127.0.0.1 and a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/port_name.h"
#include "sim/listen_address.h"
#include "sim/simulator.h"
#include "tests/sim/line_client.h"

namespace talven::sim {
namespace {

using testing::Bytes;
using testing::hexBytes;
using testing::LineClient;

// A loopback port held by a plain listening socket, so that no thread runs
// when a test forks.
class HeldPort {
public:
    // The address asks for port 0, so the kernel picks a free one and getsockname tells which. If
    // any step fails port_ stays 0, which the tests check before they use it.
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    // The port is taken only while this object lives, so it must outlast the attempts that are
    // meant to fail on it.
    ~HeldPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// The process id in the name keeps test runs at the same time from sharing a file.
std::string tempPath(const char *name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

// Words set directly in the memory are read through an ASCII frame, then overwritten through a
// binary one on the same connection and checked directly again. That shows one memory behind both
// framings, and that a line may switch between them from frame to frame.
TEST(Server, TcpServesBothFramingsOnTheSharedMemory) {
    Simulator simulator(SimOptions{});
    const SimEndpoints endpoints = simulator.start();
    ASSERT_NE(endpoints.tcpPort, 0);
    EXPECT_EQ(endpoints.text(), "tcp:127.0.0.1:" + std::to_string(endpoints.tcpPort));

    simulator.memory().setWord(1, "D", 100, 0x1234);
    simulator.memory().setWord(1, "D", 101, 0xABCD);
    LineClient client = LineClient::tcp(endpoints.tcpPort);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("01WRDD00100,02\r\n"));
    EXPECT_EQ(client.readLine(), "11OK1234ABCD\r\n");
    // Writes two words from D100 (0x64), the values 1 and 2; the answer to a write carries no
    // data, so its count byte is 0.
    ASSERT_TRUE(client.send(hexBytes("12 01 00 0C 00 04 00 00 00 64 00 02 00 01 00 02")));
    EXPECT_EQ(client.readBinary(), hexBytes("92 00 00 00"));
    EXPECT_EQ(simulator.memory().word(1, "D", 101), 2);
    EXPECT_EQ(simulator.framesReceived(), 2u);
}

// Eight clients share three threads. Each sends ten frames at a time and compares the whole reply
// as one string, so a lost, swapped or foreign answer shows.
TEST(Server, EveryClientIsAnsweredInOrder) {
    SimOptions options;
    options.threads = 3;
    Simulator simulator(options);
    const uint16_t port = simulator.start().tcpPort;

    constexpr int kClients = 8, kRounds = 40, kBurst = 5;
    // One slot per client, made before the threads start, so no two threads touch the same string.
    // The test thread reads them only after the joins.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            LineClient client = LineClient::tcp(port);
            if (!client.ok()) {
                failures[c] = "no connection";
                return;
            }
            // Each client writes its own words and reads them back, several
            // frames at a time, so order and sharing both show.
            for (int round = 0; round < kRounds && failures[c].empty(); ++round) {
                std::string burst, expected;
                for (int k = 0; k < kBurst; ++k) {
                    char frame[64], answer[32];
                    // Each client has its own block of addresses, and the value tells round,
                    // client and position apart: round 3, client 2, k = 4 gives 0x0324.
                    const unsigned address = 1000u * c + k, value = (round << 8 | c << 4 | k) & 0xFFFF;
                    // The read follows its write in the same burst, so the right value comes back
                    // only if the frames are handled in order.
                    std::snprintf(frame, sizeof frame, "01WWRD%05u,01,%04X\r\n01WRDD%05u,01\r\n", address, value,
                                  address);
                    std::snprintf(answer, sizeof answer, "11OK\r\n11OK%04X\r\n", value);
                    burst += frame;
                    expected += answer;
                }
                if (!client.send(burst)) {
                    failures[c] = "send failed";
                    break;
                }
                // Asks for exactly the expected length. If answers are missing the read ends at
                // its time-out, and the shorter text is reported as the failure.
                const std::string got = testing::textOf(client.read(expected.size()));
                if (got != expected) failures[c] = "round " + std::to_string(round) + ": " + got;
            }
        });
    for (std::thread &t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_EQ(simulator.connectionsAccepted(), static_cast<uint64_t>(kClients));
    // 8 clients * 40 rounds * 5 pairs * 2 frames = 3200.
    EXPECT_EQ(simulator.framesReceived(), static_cast<uint64_t>(kClients * kRounds * kBurst * 2));
}

// True once the client is served: its frame is answered.
bool served(LineClient &client) {
    // A connect succeeds as soon as the kernel has queued the connection, before the simulator
    // accepts it; only an answer proves that it did. The comparison expects 0000, so tests using
    // this must leave D1 of CPU 1 at zero.
    return client.ok() && client.send("01WRDD00001,01\r\n") && client.readLine() == "11OK0000\r\n";
}

// Each line sends a write, a read and then a frame whose answer is held back, so stop() meets six
// lines that each have an answer pending.
TEST(Server, LinesOnEveryThreadShareOneMemoryAndStopClosesThemAll) {
    SimOptions options;
    options.threads = 3;
    // Every line's third frame waits far longer than the test: stop()
    // must not wait for it.
    options.faults.delayMs = 60000;
    options.faults.delayFrames = FrameSelector{0, 3};
    Simulator simulator(options);
    const uint16_t port = simulator.start().tcpPort;

    // Two lines on each thread, as they are dealt out in turn.
    constexpr int kLines = 6;
    std::vector<LineClient> lines;
    for (int i = 0; i < kLines; ++i) {
        // Waiting for the answer before the next connect fixes the order in which lines are
        // accepted, and so the thread each one gets.
        lines.push_back(LineClient::tcp(port));
        ASSERT_TRUE(lines.back().ok());
        char frame[32];
        std::snprintf(frame, sizeof frame, "01WWRD%05d,01,%04X\r\n", 200 + i, 0xA0 + i);
        ASSERT_TRUE(lines.back().send(frame));
        EXPECT_EQ(lines.back().readLine(), "11OK\r\n");
    }
    // Each line reads what every other line wrote.
    for (LineClient &line : lines) {
        ASSERT_TRUE(line.send("01WRDD00200,06\r\n"));
        EXPECT_EQ(line.readLine(), "11OK00A000A100A200A300A400A5\r\n");
        // This third frame is the delayed one, and no answer is read for it.
        ASSERT_TRUE(line.send("01WRDD00200,01\r\n"));
    }
    EXPECT_EQ(simulator.connectionsAccepted(), static_cast<uint64_t>(kLines));

    const auto start = testing::Clock::now();
    simulator.stop();
    // The limit lies far below the 60 second delay, so a stop() that waited for the pending
    // answers would fail here.
    EXPECT_LT(testing::Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(simulator.running());
    // Stopping must close the connections themselves, which the clients see as the end of their
    // lines.
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(lines[i].closedByPeer()) << "line " << i;
}

// Follows the count of lines per thread while clients come and go. Each client is served before
// the next one connects, since otherwise the accept order and the counts would not be certain.
TEST(Server, EachNewLineGoesToTheThreadWithTheFewest) {
    SimOptions options;
    options.threads = 3;
    Simulator simulator(options);
    const uint16_t port = simulator.start().tcpPort;
    std::vector<LineClient> lines;
    for (int i = 0; i < 3; ++i) {
        lines.push_back(LineClient::tcp(port));
        ASSERT_TRUE(served(lines.back()));
    }
    EXPECT_EQ(simulator.linesPerThread(), (std::vector<unsigned>{1, 1, 1}));

    // The middle thread's line goes; the next client takes its place
    // rather than a second place on the first thread.
    { LineClient gone = std::move(lines[1]); }
    // The simulator notices the closed line on its own thread a little later, so the count is
    // polled for up to five seconds. The poll without descriptors is just a 5 ms sleep.
    const auto deadline = testing::Clock::now() + std::chrono::seconds(5);
    while (simulator.linesPerThread() != std::vector<unsigned>{1, 0, 1} && testing::Clock::now() < deadline)
        ::poll(nullptr, 0, 5);
    // Checked again after the loop, so a time-out is reported with the counts it found.
    EXPECT_EQ(simulator.linesPerThread(), (std::vector<unsigned>{1, 0, 1}));
    lines.push_back(LineClient::tcp(port));
    ASSERT_TRUE(served(lines.back()));
    EXPECT_EQ(simulator.linesPerThread(), (std::vector<unsigned>{1, 1, 1}));
    // Equals take turns.
    lines.push_back(LineClient::tcp(port));
    ASSERT_TRUE(served(lines.back()));
    // With all threads equal, the choice goes on after the thread served last. Always taking the
    // first of the equals would give 2, 1, 1.
    EXPECT_EQ(simulator.linesPerThread(), (std::vector<unsigned>{1, 1, 2}));
}

// Answers the socket cannot take at once wait in the line's queue, behind
// nothing and ahead of the later ones: a client that sends far more than
// the socket buffers hold before it reads gets every answer, in order.
TEST(Server, AnswersBeyondWhatTheSocketTakesAtOnceAllArriveInOrder) {
    Simulator simulator(SimOptions{});
    // Every word differs, so an answer that is shifted or cut cannot pass for the right one.
    for (uint32_t a = 0; a < 99; ++a) simulator.memory().setWord(1, "D", a, static_cast<uint16_t>(0x1000 + a));
    LineClient client = LineClient::tcp(simulator.start().tcpPort);
    ASSERT_TRUE(client.ok());
    std::string answer = "11OK";
    for (uint32_t a = 0; a < 99; ++a) {
        char word[8];
        std::snprintf(word, sizeof word, "%04X", 0x1000 + a);
        answer += word;
    }
    // The length is 4 + 99 * 4 + 2 = 402 bytes.
    answer += "\r\n";

    // 20000 answers of 402 bytes: 8 MB, far beyond the socket buffers and
    // the line's own bound, so the simulator stops reading in between.
    constexpr int kFrames = 20000;
    std::string frames;
    for (int i = 0; i < kFrames; ++i) frames += "01WRDD00000,99\r\n";
    bool sent = false;
    // Sending needs its own thread: once the simulator stops reading, write blocks until answers
    // are taken, and that happens below in this thread. The flag is read only after the join.
    std::thread sender([&] { sent = client.send(frames); });
    ::poll(nullptr, 0, 200);
    // Starts after a pause of 200 ms, which lets the answers pile up before the first is taken.
    const std::string got = testing::textOf(client.read(answer.size() * kFrames, std::chrono::seconds(30)));
    sender.join();
    EXPECT_TRUE(sent);
    // Has to hold before the comparisons, as compare throws for a position beyond the end of the
    // text.
    ASSERT_EQ(got.size(), answer.size() * kFrames);
    for (int i = 0; i < kFrames; ++i)
        if (got.compare(answer.size() * static_cast<size_t>(i), answer.size(), answer) != 0)
            FAIL() << "answer " << i << " differs";
    EXPECT_EQ(simulator.framesReceived(), static_cast<uint64_t>(kFrames));
}

// A client over the limit still connects, because the kernel completes the handshake; the refusal
// shows as the line closing right afterwards. Lines already open must not notice it.
TEST(Server, ClientsBeyondTheCapAreClosedAtOnceUntilASlotFrees) {
    SimOptions options;
    options.maxConnections = 2;
    Simulator simulator(options);
    const uint16_t port = simulator.start().tcpPort;
    LineClient first = LineClient::tcp(port);
    LineClient second = LineClient::tcp(port);
    // Being served proves that both slots are taken before the third client tries.
    ASSERT_TRUE(served(first));
    ASSERT_TRUE(served(second));

    LineClient third = LineClient::tcp(port);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third.closedByPeer());
    // Checked before the retries below, as each of those that is turned away may raise the count
    // again.
    EXPECT_EQ(simulator.connectionsRefused(), 1u);
    EXPECT_TRUE(served(second));

    // The slot frees once the simulator has seen the client go; until
    // then a newcomer is refused, so try a few times.
    { LineClient gone = std::move(first); }
    bool servedAgain = false;
    for (int attempt = 0; attempt < 50 && !servedAgain; ++attempt) {
        // Each try uses a new connection, because a refused one is closed for good. Up to 50 tries
        // with 20 ms between them leave room for the slot to free.
        LineClient next = LineClient::tcp(port);
        servedAgain = served(next);
        if (!servedAgain) ::poll(nullptr, 0, 20);
    }
    EXPECT_TRUE(servedAgain);
    // The first two clients and the one served last; refused clients do not count as accepted.
    EXPECT_EQ(simulator.connectionsAccepted(), 3u);
}

// One client says nothing while the other keeps asking with pauses of 100 ms, half the time-out.
// The answer to its third frame takes 400 ms, twice the time-out, and must still arrive on an open
// line.
TEST(Server, ASilentClientIsClosedAfterTheIdleTimeOutAnActiveOneIsNot) {
    SimOptions options;
    options.idleTimeoutMs = 200;
    // Every third frame is answered after longer than the time-out: the
    // simulator's own wait is not the client's silence.
    options.faults.delayMs = 400;
    options.faults.delayFrames = FrameSelector{3, 0};
    Simulator simulator(options);
    const uint16_t port = simulator.start().tcpPort;
    LineClient silent = LineClient::tcp(port);
    LineClient active = LineClient::tcp(port);
    ASSERT_TRUE(silent.ok());

    const auto start = testing::Clock::now();
    for (int frame = 1; frame <= 5; ++frame) {
        ASSERT_TRUE(served(active)) << "frame " << frame;
        ::poll(nullptr, 0, 100);
    }
    // A patience of 1 ms is enough, because the line should have been closed long before the loop
    // ended.
    EXPECT_TRUE(silent.closedByPeer(std::chrono::milliseconds(1)));
    // The five pauses add up to only 500 ms, so reaching 600 shows that the delayed answer really
    // was part of the run.
    EXPECT_GE(testing::Clock::now() - start, std::chrono::milliseconds(600));
    // Once the active client falls silent as well, it is closed like the other.
    EXPECT_TRUE(active.closedByPeer());
}

// With no descriptor left, accept fails while the connections stay queued and the listener stays
// readable. The test counts the attempts in that state, then gives the descriptors back and
// expects the queued clients to be served.
TEST(Server, AcceptFailuresPauseTheListenerInsteadOfSpinning) {
    Simulator simulator(SimOptions{});
    const uint16_t port = simulator.start().tcpPort;
    // The clients' descriptors exist before the limit drops, so only the
    // simulator's accepts run out of them.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so all numbers below it are in use. With the limit set
    // to that number, the process cannot open another descriptor.
    const int firstFree = ::dup(0);
    ASSERT_GE(firstFree, 0);
    ::close(firstFree);
    rlimit exhausted = saved;
    // Only the soft limit is lowered, so the saved value can be restored without privileges.
    exhausted.rlim_cur = static_cast<rlim_t>(firstFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting an existing socket needs no new descriptor on this side, and the kernel completes
    // it without an accept.
    for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::poll(nullptr, 0, 300);
    // Read before the limit goes back up, so it counts only the starved period.
    const uint64_t failures = simulator.acceptFailures();
    // Must come before anything else that opens a descriptor, and the checks on the count wait
    // until it is done.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Pauses of 10, 20, 40, ... ms allow a handful of attempts in 300 ms;
    // a loop that retries at once makes hundreds of thousands.
    EXPECT_GE(failures, 1u);
    // Pauses of 10, 20, 40, 80 and 160 ms add up to 310, so about five attempts fit; 12 leaves
    // room for timing differences.
    EXPECT_LE(failures, 12u);
    // Descriptors back, the waiting clients are served.
    for (int fd : clients) {
        const std::string frame = "01WRDD00001,01\r\n";
        ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        pollfd p{fd, POLLIN, 0};
        char answer[16] = {};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        // The answer is ten bytes in a zeroed array of 16, so the text comparison below finds a
        // terminator.
        EXPECT_EQ(::read(fd, answer, sizeof answer), 10);
        EXPECT_STREQ(answer, "11OK0000\r\n");
        ::close(fd);
    }
    EXPECT_EQ(simulator.connectionsAccepted(), 3u);
}

// Tries to bind ::1 on a port of the kernel's choosing. A machine without an IPv6 loopback fails
// at the socket or at the bind, and the test is then skipped, not failed.
bool ipv6LoopbackWorks() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool works = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return works;
}

// Goes full circle: an address with port 0 is parsed and served, and the printed name, now with
// the real port, has to be accepted by both parsers.
TEST(Server, ListensOnIPv6AndNamesThePortAsPortNamesWriteIt) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    SimOptions options;
    std::string why;
    ASSERT_TRUE(parseListenAddress("[::1]:0", &options.listenHost, &options.listenPort, &why)) << why;
    Simulator simulator(options);
    const SimEndpoints endpoints = simulator.start();
    ASSERT_NE(endpoints.tcpPort, 0);
    EXPECT_EQ(endpoints.text(), "tcp:[::1]:" + std::to_string(endpoints.tcpPort));
    LineClient client = LineClient::tcp6(endpoints.tcpPort);
    EXPECT_TRUE(served(client));

    // What it prints is a port name the runtime takes, and a listen address.
    runtime::PortName name;
    ASSERT_TRUE(runtime::parsePortName(endpoints.text().c_str(), &name));
    // The brackets belong to the written form only; the parsed host comes without them.
    EXPECT_EQ(name.host, "::1");
    EXPECT_EQ(name.tcpPort, endpoints.tcpPort);
    std::string host;
    uint16_t port = 0;
    // Dropping the four characters of "tcp:" leaves the plain [host]:port form.
    EXPECT_TRUE(parseListenAddress(endpoints.text().substr(4), &host, &port, &why));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, endpoints.tcpPort);
}

// An IPv6 host contains colons itself, so without brackets its port could not be told apart and
// "::1:0" is refused. Ports are plain decimal from 0 to 65535, with no sign and no hex, and an
// empty host is refused with or without brackets.
TEST(ListenAddress, TakesHostPortWithIPv6InBrackets) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        uint16_t port;
    };
    for (const Case &c : {Case{"127.0.0.1:0", "127.0.0.1", 0}, Case{"localhost:65535", "localhost", 65535},
                          Case{"[::1]:502", "::1", 502}, Case{"[fe80::1%lo]:7", "fe80::1%lo", 7},
                          Case{"::1:0", nullptr, 0}, Case{"[::1]", nullptr, 0}, Case{"[::1]502", nullptr, 0},
                          Case{"[::1:0", nullptr, 0}, Case{"[]:0", nullptr, 0}, Case{":0", nullptr, 0},
                          Case{"127.0.0.1", nullptr, 0}, Case{"host:", nullptr, 0}, Case{"host:65536", nullptr, 0},
                          Case{"host:-1", nullptr, 0}, Case{"host:+1", nullptr, 0}, Case{"host:0x10", nullptr, 0}}) {
        SCOPED_TRACE(c.text);
        // Recognisable starting values show that a refused text leaves both outputs untouched.
        std::string host = "unchanged", why;
        uint16_t port = 4242;
        const bool taken = parseListenAddress(c.text, &host, &port, &why);
        EXPECT_EQ(taken, c.host != nullptr);
        if (taken) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, 4242);
            // A refusal has to show the bracketed form as an example of what is accepted.
            EXPECT_NE(why.find("[::1]:0"), std::string::npos) << why;
        }
    }
}

// Each byte is its own write, so the simulator has to keep an unfinished frame across reads and
// answer only when the twelfth byte is in.
TEST(Server, FramesTrickledByteByByteAreAnswered) {
    Simulator simulator(SimOptions{});
    LineClient client = LineClient::tcp(simulator.start().tcpPort);
    const Bytes frame = hexBytes("11 01 00 08 00 04 00 00 00 01 00 01");
    for (uint8_t byte : frame) ASSERT_TRUE(client.send(Bytes{byte}));
    EXPECT_EQ(client.readBinary(), hexBytes("91 00 00 02 00 00"));
}

// The same master side serves two clients in turn. Each client closes its end when its round of
// the loop ends, and the second one must find the line as usable as the first did.
TEST(Server, PtyIsARawLineThatSurvivesTheClientReopening) {
    SimOptions options;
    options.listen = false;
    options.pty = true;
    Simulator simulator(options);
    const SimEndpoints endpoints = simulator.start();
    ASSERT_FALSE(endpoints.ptyPath.empty());
    EXPECT_EQ(endpoints.tcpPort, 0);
    EXPECT_EQ(endpoints.text(), "serial:" + endpoints.ptyPath);
    // The data bytes are CR and LF themselves, the pair a terminal in its usual mode would
    // translate.
    simulator.memory().setWord(2, "D", 1, 0x0D0A);

    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        // Opens the same path both times, so the name given out at the start must stay valid after
        // a client has left.
        LineClient client = LineClient::serial(endpoints.ptyPath);
        ASSERT_TRUE(client.ok());
        // CR, LF and 0x0D 0x0A data bytes must cross untranslated.
        ASSERT_TRUE(client.send("02WRDD00001,01\r\n"));
        EXPECT_EQ(client.readLine(), "12OK0D0A\r\n");
        ASSERT_TRUE(client.send(hexBytes("11 02 00 08 00 04 00 00 00 01 00 01")));
        EXPECT_EQ(client.readBinary(), hexBytes("91 00 00 02 0D 0A"));
    }
}

// On a terminal the fault has to appear as a hang-up. The client's read then ends with end of file
// or an error, and closedByPeer counts either as closed.
TEST(Server, PtyDisconnectHangsTheLineUp) {
    SimOptions options;
    options.listen = false;
    options.pty = true;
    options.faults.disconnectAfter = 1;
    options.faults.disconnectMode = DisconnectMode::InsteadOfAnswer;
    Simulator simulator(options);
    LineClient client = LineClient::serial(simulator.start().ptyPath);
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n"));
    EXPECT_TRUE(client.closedByPeer());
}

// Turning on the pty keeps the TCP listener, which is on by default; the endpoint text then names
// TCP first and the serial path after a space.
TEST(Server, BothTransportsAtOnceAndStopClosesTheirLines) {
    SimOptions options;
    options.pty = true;
    Simulator simulator(options);
    const SimEndpoints endpoints = simulator.start();
    EXPECT_EQ(endpoints.text(), "tcp:127.0.0.1:" + std::to_string(endpoints.tcpPort) + " serial:" + endpoints.ptyPath);
    LineClient tcp = LineClient::tcp(endpoints.tcpPort);
    ASSERT_TRUE(tcp.send("01WRDD00001,01\r\n"));
    EXPECT_EQ(tcp.readLine(), "11OK0000\r\n");

    simulator.stop();
    EXPECT_FALSE(simulator.running());
    EXPECT_TRUE(tcp.closedByPeer());
    // The listener must be gone as well, so a new connection to the old port is turned away.
    EXPECT_FALSE(LineClient::tcp(endpoints.tcpPort).ok());
    // A second stop() on a simulator that has already stopped has to return normally.
    simulator.stop();
}

TEST(Server, StartUpMemoryComesFromTheFile) {
    const std::string path = tempPath("talven-sim-memory");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before start() reads it.
    std::ofstream(path) << "3 W 20 0xFACE\n";
    SimOptions options;
    options.memoryFile = path;
    Simulator simulator(options);
    LineClient client = LineClient::tcp(simulator.start().tcpPort);
    ASSERT_TRUE(client.send("03WRDW00020,01\r\n"));
    EXPECT_EQ(client.readLine(), "13OKFACE\r\n");
    std::remove(path.c_str());
}

// Each row breaks one condition: a port in use, nothing enabled to serve on, and a memory file
// that is not there. All of them must come out of start() as a SimError and leave the simulator
// not running.
TEST(Server, StartFailuresSayWhyAndLeaveNothingRunning) {
    HeldPort held;
    const uint16_t taken = held.port();
    ASSERT_NE(taken, 0);

    struct Case {
        SimOptions options;
        SimError::Kind kind;
        std::string message;
    };
    SimOptions busy;
    busy.listenPort = taken;
    SimOptions nothing;
    nothing.listen = false;
    SimOptions badFile;
    badFile.memoryFile = "/nonexistent/talven.mem";
    for (const Case &c : {Case{busy, SimError::Kind::Transport, "cannot listen on 127.0.0.1:" + std::to_string(taken)},
                          Case{nothing, SimError::Kind::Transport, "nothing to serve"},
                          Case{badFile, SimError::Kind::MemoryFile, "/nonexistent/talven.mem: cannot be read"}}) {
        SCOPED_TRACE(c.message);
        // Built outside the try block, so a fault thrown by the constructor itself would not be
        // taken for a start failure.
        Simulator simulator(c.options);
        try {
            simulator.start();
            ADD_FAILURE() << "started";
        } catch (const SimError &e) {
            EXPECT_EQ(e.kind(), c.kind);
            // rfind with position 0 tests for a prefix, so the message may go on after the
            // expected text, for instance with the system's reason.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // Running must be false after a start that got only part of the way, too.
        EXPECT_FALSE(simulator.running());
    }
}

// The `talven sim` entry: one line naming the endpoints, serving until
// SIGTERM, then a clean exit. Run in a child so the signal hits only it.
struct Child {
    // Stays -1 when the pipe or the fork fails, so callers check for a positive id before they use
    // the rest.
    pid_t pid = -1;
    int out = -1;  // the child's stdout and stderr
};

// Runs the command in a forked copy with stdout and stderr joined into one pipe. Only the calling
// thread exists in the child, so no other thread may be running at the fork, as a lock it held
// would stay locked there.
Child runCommandInChild(const SimOptions &options) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // _Exit leaves without running the exit handlers and static destructors that the child
        // copied from the test program.
        std::_Exit(runSimulatorCommand(options));
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now; otherwise the pipe would never reach end of
    // file after the child exits.
    return {pid, pipeFds[0]};
}

// Returns the text without its newline, or what has come so far on end of file or after 5 seconds
// without a byte. Reading single bytes leaves later output in the pipe.
std::string readLineFrom(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Gives the exit code, -1 if a signal ended the child, or -2 if it was still running after about 5
// seconds (500 waits of 10 ms) and had to be killed. Each path reaps the child, so it can be
// called only once per pid.
int exitCodeOf(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        // WNOHANG returns 0 while the child runs, so the loop can keep its own time limit.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

// The printed line is also the signal that the port is open, so the test reads it before
// connecting. A normal exit code after SIGTERM shows that the command handled the signal; being
// killed by it would give -1.
TEST(SimulatorCommand, PrintsItsPortServesAndStopsOnSigterm) {
    const Child child = runCommandInChild(SimOptions{});
    ASSERT_GT(child.pid, 0);
    const std::string line = readLineFrom(child.out);
    ASSERT_EQ(line.rfind("tcp:127.0.0.1:", 0), 0u) << line;
    LineClient client = LineClient::tcp(static_cast<uint16_t>(std::stoi(line.substr(14))));
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n"));
    EXPECT_EQ(client.readLine(), "11OK0000\r\n");
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(exitCodeOf(child.pid), kSimExitOk);
    ::close(child.out);
}

// The command has to turn a start failure into one prefixed line and an exit code that tells the
// two causes apart. The port is held by a plain socket, so no simulator thread is running when the
// child is forked.
TEST(SimulatorCommand, FailuresPrintOneLineAndExitWithTheirCode) {
    SimOptions badFile;
    badFile.memoryFile = "/nonexistent/talven.mem";
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    SimOptions busy;
    busy.listenPort = held.port();
    for (const auto &[options, code] :
         {std::pair{badFile, kSimExitBadMemoryFile}, std::pair{busy, kSimExitCannotServe}}) {
        const Child child = runCommandInChild(options);
        ASSERT_GT(child.pid, 0);
        // Read before waiting for the exit, so the line can be shown if the code is wrong.
        const std::string line = readLineFrom(child.out);
        EXPECT_EQ(line.rfind("talven sim: ", 0), 0u) << line;
        EXPECT_EQ(exitCodeOf(child.pid), code) << line;
        ::close(child.out);
    }
}

}  // namespace
}  // namespace talven::sim
