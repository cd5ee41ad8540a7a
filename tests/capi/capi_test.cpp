// The C API through its header, against the built-in simulator (and one
// simulator with a late answer): what
// the Python tests do not reach (a request resubmitted from its callback,
// destroyed while pending, waited for; trace contexts; texts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "talven/talven.h"

namespace {

// Each test gets its own simulator, host, line and unit, opened in that order because each call
// takes the handle made by the one before it. A failed step ends SetUp; gtest then skips the test
// body but still calls TearDown.
class CApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(talven_sim_start(&sim_), TALVEN_OK);
        ASSERT_EQ(talven_host_create(nullptr, nullptr, &host_), TALVEN_OK);
        ASSERT_EQ(talven_line_open(host_, talven_sim_port(sim_), 5000, &line_, nullptr), TALVEN_OK);
        ASSERT_EQ(talven_unit_open(line_, "-C1", 5000, &unit_, nullptr), TALVEN_OK);
    }
    // The host goes first, while the simulator it talks to is still up. It has to be destroyed
    // after each test, because a second talven_host_create is refused with TALVEN_E_HOST_OPEN
    // while one host exists.
    void TearDown() override {
        talven_host_destroy(host_);
        talven_sim_stop(sim_);
    }

    talven_sim *sim_ = nullptr;
    talven_host *host_ = nullptr;
    talven_line *line_ = nullptr;
    talven_unit *unit_ = nullptr;
};

// State of one request that keeps resubmitting itself. The callbacks change seen without a lock: a
// further callback can only follow the resubmission made at the end of the one before, and the
// tests read seen only after talven_request_wait has returned. The object must outlive the last
// callback, which reaches it through a bare pointer.
struct Chain {
    talven_unit *unit;
    int left;
    std::atomic<int> callbacks{0};
    std::vector<uint16_t> seen;
};

// Stores the word that has arrived and submits the same request again until left reaches 0. With
// left at 5, the test's own submission brings the first callback and the decrements to 4, 3, 2 and
// 1 each resubmit, which makes five. An ASSERT that fails here only returns from this function, so
// the chain ends early.
void readAgain(talven_request *request, void *context) {
    auto *chain = static_cast<Chain *>(context);
    ++chain->callbacks;
    uint16_t value = 0;
    // The value has to be taken before the resubmission below: a pending request answers
    // talven_request_values with TALVEN_E_PENDING.
    ASSERT_EQ(talven_request_values(request, &value, 1), 1);
    chain->seen.push_back(value);
    if (--chain->left > 0) {
        ASSERT_EQ(talven_read_text_async(chain->unit, request, "D102", 1, &readAgain, chain), TALVEN_OK);
    }
}

TEST_F(CApiTest, RequestResubmittedFromItsCallbackIsWaitedForToTheLastEnd) {
    talven_request *request;
    ASSERT_EQ(talven_request_create(&request), TALVEN_OK);
    Chain chain{unit_, 5, {0}, {}};
    ASSERT_EQ(talven_read_text_async(unit_, request, "D102", 1, &readAgain, &chain), TALVEN_OK);
    // The wait has to span the four resubmissions. If it returned at the first end, callbacks
    // could still be 1 and seen one word long.
    EXPECT_EQ(talven_request_wait(request, 5000), TALVEN_OK);
    EXPECT_EQ(chain.callbacks.load(), 5);
    EXPECT_EQ(chain.seen, std::vector<uint16_t>(5, 0x1234));
    // Ended: nothing to cancel, and it can go again.
    EXPECT_EQ(talven_request_cancel(request), TALVEN_E_ARGUMENT);
    uint16_t words[2] = {0, 0};
    // Device 32 is D, so this reads D102 and D103 by number instead of by text. No callback is
    // given; the words are fetched after the wait.
    ASSERT_EQ(talven_read_async(unit_, request, 32, 102, 2, TALVEN_WORDS, nullptr, nullptr), TALVEN_OK);
    // OK is expected straight after submitting, so a limit of 0 has to wait for the end and not
    // merely poll.
    EXPECT_EQ(talven_request_wait(request, 0), TALVEN_OK);
    EXPECT_EQ(talven_request_values(request, words, 2), 2);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xFFFF);
    talven_request_destroy(request);
}

// Expects the final status to be readable already inside the callback. The owner may have
// destroyed the request by then, so the handle is not kept beyond this call.
void countEnd(talven_request *request, void *context) {
    EXPECT_EQ(talven_request_status(request, nullptr), TALVEN_OK);
    ++*static_cast<std::atomic<int> *>(context);
}

TEST_F(CApiTest, RequestDestroyedWhilePendingStillEndsOnceAndIsFreed) {
    // Callbacks may still be due when the loop is over, and they write to this local. The
    // synchronous read at the end therefore also keeps it alive until the 20 requests have ended.
    std::atomic<int> ended{0};
    for (int i = 0; i < 20; ++i) {
        talven_request *request;
        ASSERT_EQ(talven_request_create(&request), TALVEN_OK);
        ASSERT_EQ(talven_read_text_async(unit_, request, "D100", 4, &countEnd, &ended), TALVEN_OK);
        talven_request_destroy(request);  // the sanitizer build sees a leak or a use after free
    }
    uint16_t word;
    ASSERT_EQ(talven_read_text(unit_, "D102", 1, &word, nullptr), TALVEN_OK);  // queued behind all 20
    EXPECT_EQ(ended.load(), 20);
}

TEST(CApiRequestTest, BusyRequestIsRefusedAndAWaitCanRunOut) {
    // The read after the probe is answered 2 s late; the one behind it waits.
    talven::sim::SimOptions options;
    options.faults.delayMs = 2000;
    options.faults.delayFrames = {0, 2};
    talven::sim::Simulator simulator(options);
    const talven::sim::SimEndpoints where = simulator.start();
    // listenPort stays 0, so the system picks the port and it is known only after start(). The
    // name is joined without brackets, which fits the default IPv4 host but not an IPv6 one.
    const std::string port = "tcp:" + where.tcpHost + ":" + std::to_string(where.tcpPort);
    talven_host *host;
    talven_line *line;
    talven_unit *unit;
    ASSERT_EQ(talven_host_create(nullptr, nullptr, &host), TALVEN_OK);
    ASSERT_EQ(talven_line_open(host, port.c_str(), 5000, &line, nullptr), TALVEN_OK);
    ASSERT_EQ(talven_unit_open(line, "-C1", 5000, &unit, nullptr), TALVEN_OK);
    talven_request *late, *request;
    ASSERT_EQ(talven_request_create(&late), TALVEN_OK);
    ASSERT_EQ(talven_request_create(&request), TALVEN_OK);
    ASSERT_EQ(talven_read_text_async(unit, late, "D0", 1, nullptr, nullptr), TALVEN_OK);
    ASSERT_EQ(talven_read_text_async(unit, request, "D100", 1, nullptr, nullptr), TALVEN_OK);
    // The refused submission must leave the pending one untouched: the same request still ends
    // with TALVEN_OK below.
    EXPECT_EQ(talven_read_text_async(unit, request, "D100", 1, nullptr, nullptr), TALVEN_E_PENDING);
    EXPECT_EQ(talven_request_status(request, nullptr), TALVEN_E_PENDING);
    uint16_t value;
    EXPECT_EQ(talven_request_values(request, &value, 1), TALVEN_E_PENDING);
    // Running out of time does not cancel the request. After 1 ms the answer held back for 2000 ms
    // is still due, so the request is pending; the second wait, with 10000 ms, leaves ample room
    // for it.
    EXPECT_EQ(talven_request_wait(request, 1), TALVEN_E_PENDING);
    EXPECT_EQ(talven_request_wait(request, 10000), TALVEN_OK);
    EXPECT_EQ(talven_request_status(late, nullptr), TALVEN_OK);  // answered in order
    talven_request_destroy(late);
    talven_request_destroy(request);
    // Done by hand so that the host is gone before the local simulator is destroyed at the end of
    // the scope.
    talven_host_destroy(host);
}

TEST_F(CApiTest, ThreadsShareAUnitWhileAChainRunsFromItsCallbacks) {
    talven_statistics before;
    // The line has already carried the probe, so the test compares differences between two
    // snapshots. The last argument 0 leaves the counters as they are; 1 clears them after reading.
    ASSERT_EQ(talven_line_statistics(line_, &before, 0), TALVEN_OK);
    constexpr int THREADS = 4, READS = 50, CHAINED = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < READS; ++i) {
                uint16_t words[2] = {0, 0};
                // Threads 1 and 3 read by text, 0 and 2 by device number, so both entry points
                // compete for the unit with the chain. Mismatches are only counted here and
                // checked after the join.
                const int status = t % 2 ? talven_read_text(unit_, "D102", 2, words, nullptr)
                                         : talven_read(unit_, 32, 102, 2, TALVEN_WORDS, words, 5000, nullptr);
                if (status != TALVEN_OK || words[0] != 0x1234 || words[1] != 0xFFFF) ++wrong;
            }
        });
    }
    talven_request *request;
    ASSERT_EQ(talven_request_create(&request), TALVEN_OK);
    Chain chain{unit_, CHAINED, {0}, {}};
    ASSERT_EQ(talven_read_text_async(unit_, request, "D102", 1, &readAgain, &chain), TALVEN_OK);
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(talven_request_wait(request, 10000), TALVEN_OK);
    talven_request_destroy(request);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(chain.seen, std::vector<uint16_t>(CHAINED, 0x1234));
    talven_statistics after;
    ASSERT_EQ(talven_line_statistics(line_, &after, 0), TALVEN_OK);
    // 4 threads times 50 reads plus 50 chained reads make 250 requests. The figure is exact only
    // because the threads are joined and the chain has ended before the second snapshot.
    EXPECT_EQ(after.requests - before.requests, static_cast<uint32_t>(THREADS * READS + CHAINED));
    EXPECT_EQ(after.responses - before.responses, after.requests - before.requests);
}

struct Frames {
    int count = 0;
    bool ascii = false;
};

// Counts frames in both directions, leaving out calls without bytes. The ascii flag is overwritten
// on each call, so it tells the format of the latest frame only.
void noteFrame(void *context, const char *, const uint8_t *bytes, int length, int ascii) {
    auto *frames = static_cast<Frames *>(context);
    if (bytes && length > 0) ++frames->count;
    frames->ascii = ascii != 0;
}

TEST_F(CApiTest, TraceReachesTheContextOfItsOwnLine) {
    talven_line *second;
    talven_unit *binary;
    ASSERT_EQ(talven_line_open(host_, talven_sim_port(sim_), 5000, &second, nullptr), TALVEN_OK);
    ASSERT_EQ(talven_unit_open(second, "-C1 -F0", 5000, &binary, nullptr), TALVEN_OK);
    Frames first, other;
    ASSERT_EQ(talven_line_trace(line_, TALVEN_TRACE_ALL, &noteFrame, &first), TALVEN_OK);
    ASSERT_EQ(talven_line_trace(second, TALVEN_TRACE_ALL, &noteFrame, &other), TALVEN_OK);
    uint16_t words[3];
    ASSERT_EQ(talven_read_text(unit_, "D100", 1, words, nullptr), TALVEN_OK);
    ASSERT_EQ(talven_read_text(binary, "D100", 3, words, nullptr), TALVEN_OK);
    ASSERT_EQ(talven_read_text(binary, "D100", 3, words, nullptr), TALVEN_OK);
    // One read is a command and its answer, hence 2, and the two reads on the other line give 4.
    // The probes went out before tracing was switched on and are not in these counts, though the
    // statistics below include theirs.
    EXPECT_EQ(first.count, 2);
    EXPECT_TRUE(first.ascii);
    EXPECT_EQ(other.count, 4);
    EXPECT_FALSE(other.ascii);
    talven_statistics statistics;
    ASSERT_EQ(talven_line_statistics(second, &statistics, 1), TALVEN_OK);
    EXPECT_EQ(statistics.requests, 3u);  // the probe and two reads
    EXPECT_EQ(statistics.responses, 3u);
    ASSERT_EQ(talven_line_statistics(second, &statistics, 0), TALVEN_OK);
    EXPECT_EQ(statistics.requests, 0u);
    talven_line_close(second);  // ends its trace
    ASSERT_EQ(talven_read_text(unit_, "D100", 1, words, nullptr), TALVEN_OK);
    EXPECT_EQ(first.count, 4);
    EXPECT_EQ(other.count, 4);
}

TEST(CApiTextTest, StatusesAndResultsInWords) {
    EXPECT_STREQ(talven_strerror(TALVEN_E_TIMEOUT), "no answer within the time-out");
    EXPECT_STREQ(talven_strerror(12345), "unknown status");
    // The third field is 20 in decimal and appears in the text as 0x14.
    talven_result result = {TALVEN_E_TIMEOUT, 0x2008, 20};
    char text[200];
    const size_t length = talven_result_text(&result, text, sizeof text);
    EXPECT_EQ(std::string(text), "no answer within the time-out: no answer within the driver's response time-out "
                                 "(host status 0x2008, internal error 0x14)");
    EXPECT_EQ(length, std::strlen(text));
    char small[8];
    // As with snprintf, the return value is the full length even when the text is cut. Eight bytes
    // hold seven characters and the terminating zero.
    EXPECT_EQ(talven_result_text(&result, small, sizeof small), length);
    EXPECT_STREQ(small, "no answ");
    EXPECT_EQ(talven_version_number(), 10000 * 1 + 100 * 0 + 6);
}

TEST(CApiHostTest, OneHostAtATimeAndBadArguments) {
    talven_host *host, *second;
    ASSERT_EQ(talven_host_create(nullptr, nullptr, &host), TALVEN_OK);
    EXPECT_EQ(talven_host_create(nullptr, nullptr, &second), TALVEN_E_HOST_OPEN);
    EXPECT_EQ(talven_host_set_response_timeout(host, 0), TALVEN_E_ARGUMENT);
    talven_line *line = nullptr;
    talven_result result;
    // A name that cannot be parsed gives TALVEN_E_LINE, while a well-formed one with no listener
    // gives TALVEN_E_NO_CONNECTION. In the first case the result repeats the returned status and
    // line stays null.
    EXPECT_EQ(talven_line_open(host, "nonsense", 100, &line, &result), TALVEN_E_LINE);
    EXPECT_EQ(result.status, TALVEN_E_LINE);
    EXPECT_EQ(line, nullptr);
    // Nothing listens on port 1 of loopback.
    EXPECT_EQ(talven_line_open(host, "tcp:127.0.0.1:1", 300, &line, &result), TALVEN_E_NO_CONNECTION);
    talven_host_destroy(host);
    // The first host has to be destroyed before this call, or the answer would be
    // TALVEN_E_HOST_OPEN and the missing driver would not show.
    EXPECT_EQ(talven_host_create(nullptr, "/nonexistent/libtalven.so", &second), TALVEN_E_NO_DRIVER);
}

}  // namespace
