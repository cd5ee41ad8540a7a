// Answers and time-outs arriving on their own threads while host threads
// submit and completion callbacks cancel: every request ends exactly once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture/harness.h"
#include "framework/error_codes.h"

using namespace talven_test;

namespace {

// A request with the bookkeeping of its end. The completion may run on the responder, timer or a
// host thread while the lane's own thread polls, so the counters and flags are atomic.
struct LaneRecord {
    DriverRequest request;  // first: found back from the completion
    uint8_t buffer[300];
    std::atomic<int> completions{0};
    // Counts the ended requests of the current round and is shared by both records. Each request
    // adds one, by completing or by being cancelled, so 2 means the round is over.
    std::atomic<int> *done = nullptr;
    LaneRecord *cancelOnCompletion = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> submitted{false};  // Driver has returned for it
};

int laneCompletion(DriverRequest *request) {
    LaneRecord *record = reinterpret_cast<LaneRecord *>(request);
    record->completions.fetch_add(1);
    // Runs under the port's lock: the other record cannot be mid-completion.
    // A record the host has not handed over yet is not the driver's to cancel.
    LaneRecord *other = record->cancelOnCompletion;
    if (other != nullptr && other->submitted.load()) {
        // The cancel reuses the queued request itself, with only its command changed.
        other->request.command = REQ_CANCEL;
        Driver(&other->request);
        // With ERR_NOT_QUEUED the request was not withdrawn, so its own completion does the
        // counting and nothing may be added for it here.
        if (other->request.error != talven::ERR_NOT_QUEUED) {
            other->cancelled.store(true);
            // A cancelled request gets no completion call. Without this step the lane would wait
            // for it until the deadline.
            other->done->fetch_add(1);
        }
    }
    // Must stay the last access to the record: once the count reaches 2 the lane may leave the
    // round, which ends the life of the counter and lets the records be prepared again.
    record->done->fetch_add(1);
    return 0;
}

// Makes a record ready for another round. It may be called only when the record's previous request
// has ended, since it clears fields the driver uses. Only the request and buffer are cleared
// bytewise; the atomics are stored one by one.
void prepareLane(LaneRecord &record, int16_t port, int32_t address, std::atomic<int> *done) {
    memset(&record.request, 0, sizeof record.request);
    memset(record.buffer, 0, sizeof record.buffer);
    record.request.command = REQ_READ;
    record.request.port = port;
    record.request.unit = 0;
    record.request.device = 32;
    record.request.address = address;
    record.request.count = 1;
    record.request.dataType = DATA_WORDS;
    record.request.elementBits = 16;
    record.request.buffer = record.buffer;
    record.request.completion = laneCompletion;
    record.completions.store(0);
    record.cancelled.store(false);
    record.submitted.store(false);
    record.done = done;
    record.cancelOnCompletion = nullptr;
}

class ExchangeThreadsTest : public DriverTest {};

// Four lanes run 150 rounds of two reads each on one port. A read may end by answer, time-out or
// cancel, and whichever comes first must be the only one.
TEST_F(ExchangeThreadsTest, EveryRequestEndsExactlyOnce) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    // The controller answers a read of D<a> with a; one frame in seven
    // goes unanswered and waits for the time-out.
    std::atomic<int> frames{0};
    runtime().responder = [&frames](int16_t, const Bytes &frame) {
        if (frames.fetch_add(1) % 7 == 3) return Bytes();
        unsigned address = 0;
        sscanf(textOf(frame).c_str(), "01WRDD%5u", &address);
        // Address 2010 arrives as "01WRDD02010,01" and is answered with "11OK07DA" and a line end,
        // which fits with its NUL.
        char answer[16];
        snprintf(answer, sizeof answer, "11OK%04X\r\n", address & 0xFFFF);
        return bytesOf(answer);
    };
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        while (!stop.load()) {
            if (runtime().pumpResponses() == 0) std::this_thread::yield();
        }
    });
    const int16_t timer = responseTimer(port);
    std::thread timers([&] {
        unsigned spin = 0;
        while (!stop.load()) {
            // Fires by loop count, not by elapsed time, so an expiry can also hit a read whose
            // answer is on its way.
            if (++spin % 2000 == 0) host().fire(timer);
            std::this_thread::yield();
        }
    });

    const int lanes = 4;
    const int rounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int lane = 0; lane < lanes; ++lane) {
        hosts.emplace_back([&, lane] {
            LaneRecord first;
            LaneRecord second;
            for (int round = 0; round < rounds; ++round) {
                std::atomic<int> done{0};
                // Lanes are 1000 apart and the second read is 500 above the first, so no two reads
                // in flight share an address and a misdelivered answer shows up as a wrong word.
                const int32_t address = lane * 1000 + round;
                prepareLane(first, port.number, address, &done);
                prepareLane(second, port.number, address + 500, &done);
                if (round % 3 == 0) first.cancelOnCompletion = &second;
                Driver(&first.request);
                first.submitted.store(true);
                Driver(&second.request);
                second.submitted.store(true);
                // Turns a lost completion into a reported failure instead of a hang.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (done.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                if (done.load() != 2) {
                    failures.fetch_add(1);
                    ADD_FAILURE() << "lane " << lane << " round " << round << " did not end: first "
                                  << first.completions.load() << "/" << int(first.request.busy) << "/"
                                  << first.request.error << " second " << second.completions.load() << "/"
                                  << int(second.request.busy) << "/" << second.request.error << " cancelled "
                                  << second.cancelled.load() << " pending " << port.record->pendingQueue.count
                                  << " active " << port.record->activeQueue.count;
                    return;
                }
                for (LaneRecord *record : {&first, &second}) {
                    const int completions = record->completions.load();
                    // Cancelled means no completion at all, otherwise exactly one.
                    const bool ended = record->cancelled.load() ? completions == 0 : completions == 1;
                    if (!ended) {
                        failures.fetch_add(1);
                        ADD_FAILURE() << "completed " << completions << " times, cancelled "
                                      << record->cancelled.load();
                    }
                    // Reads that timed out or were cancelled carry no data to compare.
                    if (completions == 1 && record->request.error == 0) {
                        uint16_t word;
                        memcpy(&word, record->buffer, sizeof word);
                        if (word != static_cast<uint16_t>(record->request.address)) {
                            failures.fetch_add(1);
                            ADD_FAILURE() << "read " << record->request.address << " delivered " << word;
                        }
                    }
                }
            }
        });
    }
    // The lanes are joined while the responder and timer threads still run, because their last
    // reads need an answer or a time-out to end.
    for (std::thread &host : hosts) host.join();
    // Let any request still in flight end before the port goes away.
    while (host().fire(timer)) {}
    stop.store(true);
    responder.join();
    timers.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
