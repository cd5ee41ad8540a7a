// The driver from end to end through TALVEN.dll: a scripted controller on
// a port of the fake runtime, in both framings; time-outs; and real threads
// on one port, locking through the DLL's critical sections.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/loaded_driver.h"

namespace talven_windows_test {
namespace {

using talven_test::bytesOf;
using talven_test::hexOf;

// Answers each frame the driver writes with the reply of the next exchange
// of its script, provided the frame is the one the script expects.
class ScriptedController {
public:
    // One step of the script: the exact bytes the driver must send, and the bytes sent back when
    // they match.
    struct Exchange {
        Bytes frame;
        Bytes reply;
    };

    explicit ScriptedController(std::vector<Exchange> script) : script_(std::move(script)) {}

    // Takes the next exchange and compares the whole frame with it. A mismatch, or a frame after
    // the script has run out, is noted as hex text in unexpected_ and gets an empty reply, which
    // the driver experiences as a silent controller.
    Bytes answer(const Bytes &frame) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (next_ >= script_.size()) {
            unexpected_.push_back(hexOf(frame));
            return Bytes();
        }
        // The position moves on before the comparison, so a wrong frame uses up its exchange too.
        // answered() therefore counts exchanges consumed, not matched, and a test needs
        // unexpected() as well to know that the frames were right.
        const Exchange &exchange = script_[next_++];
        if (frame != exchange.frame) {
            unexpected_.push_back(hexOf(frame) + " instead of " + hexOf(exchange.frame));
            return Bytes();
        }
        return exchange.reply;
    }
    size_t answered() {
        std::lock_guard<std::mutex> hold(mutex_);
        return next_;
    }
    // Returns a copy, so the caller can read the list after the lock is released.
    std::vector<std::string> unexpected() {
        std::lock_guard<std::mutex> hold(mutex_);
        return unexpected_;
    }

private:
    std::mutex mutex_;
    std::vector<Exchange> script_;
    size_t next_ = 0;
    std::vector<std::string> unexpected_;
};

class ExchangeTest : public LoadedDriverTest {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without the DLL loaded.
    void SetUp() override {
        LoadedDriverTest::SetUp();
        ASSERT_TRUE(load());
    }
    // The responder keeps a reference to the controller, so it must not be called once that
    // controller has gone out of scope.
    void answerWith(ScriptedController &controller) {
        runtime().responder = [&controller](int16_t, const Bytes &frame) { return controller.answer(frame); };
    }
};

// One framing's way of carrying the same conversation. Both entries have to yield the same words
// and error codes, which lets the test use one set of expectations for the two.
struct Framing {
    const char *name;
    const char *unitAddress;
    std::vector<ScriptedController::Exchange> script;  // probe, read, write, refused read
};

// CPU 1 in ASCII framing, CPU 2 in binary framing; the same four requests.
const Framing framings[] = {
    {"ASCII",
     "-C1",
     {
         {bytesOf("01WRDD00001,01\r\n"), bytesOf("11OK0007\r\n")},
         {bytesOf("01WRDD00100,02\r\n"), bytesOf("11OK1234ABCD\r\n")},
         {bytesOf("01WWRD00100,02,00058000\r\n"), bytesOf("11OK\r\n")},
         {bytesOf("01WRDD00200,01\r\n"), bytesOf("11ER0200\r\n")},
     }},
    {"binary",
     "PLC2 -C2 -F0",
     {
         {{0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01},
          {0x91, 0x00, 0x00, 0x02, 0x00, 0x07}},
         {{0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02},
          {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD}},
         {{0x12, 0x02, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0x00, 0x05, 0x80, 0x00},
          {0x92, 0x00, 0x00, 0x00}},
         {{0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x01}, {0x91, 0x02, 0x00, 0x01, 0x00}},
     }},
};

TEST_F(ExchangeTest, BothFramingsServeQueuedRequestsInOrder) {
    for (const Framing &framing : framings) {
        SCOPED_TRACE(framing.name);
        ScriptedController controller(framing.script);
        answerWith(controller);
        // A port of its own for each framing, so the write count and the statistics checked below
        // start afresh in each round.
        HostPort &port = openPort(std::string("COM-") + framing.name);
        ASSERT_EQ(FIELD(requests_.back().request.error), 0);
        HostRequest &unit = openUnit(port, framing.unitAddress);
        // Queued behind one another: each answer sends the next frame from
        // within the runtime's data event.
        HostRequest &readWords = read(port, 0, 100, 2);
        // The two words travel high byte first: 5 and 0x8000 are the digits 00058000 in ASCII and
        // the bytes 00 05 80 00 in binary.
        HostRequest &writeWords = write(port, 0, 100, {5, 0x8000});
        HostRequest &refused = read(port, 0, 200, 1);
        EXPECT_EQ(runtime().writeCount(port.handle), 1u) << "one frame on the wire at a time";
        // One call delivers all four answers, because the frame sent from within each data event
        // is answered during the same pump.
        EXPECT_EQ(runtime().pumpResponses(), 4u);
        EXPECT_EQ(controller.unexpected(), std::vector<std::string>{});
        EXPECT_EQ(controller.answered(), 4u);

        // Exactly one completion each: a request must be neither forgotten nor completed twice.
        for (HostRequest *request : {&unit, &readWords, &writeWords, &refused}) {
            EXPECT_EQ(request->completions.load(), 1);
            EXPECT_EQ(request->request.busy, 0);
        }
        EXPECT_EQ(FIELD(unit.request.error), 0);
        EXPECT_EQ(unit.word(0), 7) << "the probe's word";
        EXPECT_EQ(FIELD(readWords.request.error), 0);
        EXPECT_EQ(readWords.word(0), 0x1234);
        EXPECT_EQ(readWords.word(1), 0xABCD);
        EXPECT_EQ(FIELD(writeWords.request.error), 0);
        EXPECT_EQ(FIELD(writeWords.request.hostStatus), 0);
        // The ASCII reply ER0200 supplies the low digits of 0x100200; the binary refusal must lead
        // to the same value.
        EXPECT_EQ(FIELD(refused.request.error), 0x100200) << "the controller's error and detail code";
        EXPECT_EQ(FIELD(refused.request.hostStatus), HOST_STATUS_CONTROLLER_BUSY);
        // The refusal counts as a response too: probe, read, write and refused read make four.
        EXPECT_EQ(port.record->statistics.counters[STAT_TOTAL_RESPONSES], 4u);
        // The controller is destroyed at the end of this round, so the responder that refers to it
        // is removed first.
        runtime().responder = nullptr;
    }
}

TEST_F(ExchangeTest, ATimeOutFailsTheRequestOnTheWireAndThoseWaitingBehindIt) {
    // The script covers the probe alone, so the reads that follow get an empty reply.
    ScriptedController controller({{bytesOf("01WRDD00001,01\r\n"), bytesOf("11OK0000\r\n")}});
    answerWith(controller);
    HostPort &port = openPort("COM1");
    HostRequest &unit = openUnit(port, "-C1");
    ASSERT_EQ(runtime().pumpResponses(), 1u);
    ASSERT_EQ(unit.completions.load(), 1);

    HostRequest &active = read(port, 0, 1, 1);
    HostRequest &pending = read(port, 0, 2, 1);
    EXPECT_EQ(runtime().pumpResponses(), 0u) << "the controller stays silent";
    const int16_t timer = armedResponseTimer(port);
    ASSERT_GE(timer, 0);
    EXPECT_EQ(active.completions.load(), 0);
    // Firing the timer by hand stands for the time running out, so the test does not have to wait
    // for it.
    ASSERT_TRUE(host().fire(timer));
    for (HostRequest *request : {&active, &pending}) {
        EXPECT_EQ(request->completions.load(), 1);
        EXPECT_EQ(FIELD(request->request.error), 20);
        EXPECT_EQ(FIELD(request->request.hostStatus), HOST_STATUS_FAILED);
    }
    // One time-out is counted although two requests failed by it.
    EXPECT_EQ(port.record->statistics.counters[STAT_TIMEOUTS], 1u);
    EXPECT_EQ(runtime().writeCount(port.handle), 2u) << "the probe and the first read; nothing is resent";

    read(port, 0, 3, 1);
    EXPECT_EQ(talven_test::textOf(runtime().lastWrite(port.handle)), "01WRDD00003,01\r\n")
        << "the next request starts the port again";
}

// Host threads read on one port while the runtime's event thread delivers
// the answers; each answer carries the address it was asked for.
TEST_F(ExchangeTest, ConcurrentReadersEachGetTheirOwnAnswer) {
    // Builds the reply from the frame itself instead of a script, since the order in which the
    // threads' reads reach the wire is not fixed.
    runtime().responder = [](int16_t, const Bytes &frame) {
        const std::string text = talven_test::textOf(frame);
        unsigned address = 0;
        char reply[32];
        if (sscanf(text.c_str(), "01WRDD%5u,01", &address) != 1) return Bytes();
        // Address 1000 gives 11OK03E8. The highest one used, 1339, is 053B, so four hex digits are
        // enough.
        snprintf(reply, sizeof reply, "11OK%04X\r\n", address);
        return bytesOf(reply);
    };
    HostPort &port = openPort("COM1");
    HostRequest &unit = openUnit(port, "-C1");
    runtime().pumpResponses();
    ASSERT_EQ(FIELD(unit.request.error), 0);

    const int readers = 4;
    const int readsEach = 40;
    // Sized before the threads start, so each reader appends to its own inner list without a lock.
    // The stored pointers rely on requests_ keeping its elements in place as it grows.
    std::vector<std::vector<HostRequest *>> issued(readers);
    std::mutex issuing;  // requests_ is the fixture's, shared by the readers
    std::atomic<int> readersDone{0};
    std::atomic<bool> failed{false};

    std::thread events([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The time limit lets this thread end, and the join below return, even if a reader never
        // finishes.
        while (readersDone.load() < readers && std::chrono::steady_clock::now() < limit) {
            if (runtime().pumpResponses() == 0) std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        // The reader number is captured by value because the loop changes it while the thread
        // runs.
        threads.emplace_back([&, reader] {
            for (int i = 0; i < readsEach && !failed.load(); ++i) {
                // Reader 2 on its sixth read asks for 1205. With 40 reads per reader and steps of
                // 100 no address repeats, so an answer given to the wrong request shows up as a
                // wrong word.
                const int32_t address = 1000 + reader * 100 + i;
                HostRequest *request;
                {
                    // The lock covers only the creation of the request; the call into the driver
                    // is made outside it, so the readers really do meet there.
                    std::lock_guard<std::mutex> hold(issuing);
                    request = &newRequest(REQ_READ, port.number);
                }
                request->request.unit = 0;
                request->request.device = 32;
                request->request.address = address;
                request->request.count = 1;
                request->request.dataType = DATA_WORDS;
                request->request.elementBits = 16;
                issued[reader].push_back(request);
                call(*request);
                if (!waitForCompletions(*request, 1)) failed.store(true);
            }
            // Reached after a failure as well, so the event thread's loop can still end.
            ++readersDone;
        });
    }
    // The readers are joined first, as they depend on the event thread to deliver their answers.
    for (std::thread &thread : threads) thread.join();
    events.join();

    ASSERT_FALSE(failed.load()) << "a read was never completed";
    for (int reader = 0; reader < readers; ++reader) {
        ASSERT_EQ(issued[reader].size(), static_cast<size_t>(readsEach));
        for (int i = 0; i < readsEach; ++i) {
            const HostRequest &request = *issued[reader][i];
            EXPECT_EQ(request.completions.load(), 1);
            EXPECT_EQ(FIELD(request.request.error), 0);
            EXPECT_EQ(request.word(0), 1000 + reader * 100 + i);
        }
    }
    // The probe and 4 times 40 reads: 161 responses.
    EXPECT_EQ(port.record->statistics.counters[STAT_TOTAL_RESPONSES], static_cast<uint32_t>(1 + readers * readsEach));
}

}  // namespace
}  // namespace talven_windows_test
