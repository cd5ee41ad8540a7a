// Queues, one request on the wire per port, time-outs, withdrawal.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "fixture/harness.h"
#include "framework/driver_info.h"
#include "framework/error_codes.h"
#include "port/port_queues.h"
#include "protocol/unit_address.h"

using namespace talven_test;

namespace {

// Follows requests from the host's call through the pending queue, onto the wire and back to
// completion, cancellation or withdrawal. At most one request per port is in flight: the next
// frame leaves when the answer has been handled, when the response timer fires, or through the
// send timer. Tests drive this by submitting requests, delivering answers and firing timers by
// hand, then compare the written frames, the request fields and the queue counts. Tests that
// change the shared driver settings put them back at once, as those settings are global.
class TransmissionTest : public DriverTest {
protected:
    // The base class must be set up before a port can be opened. Unit 0 gets number 1 and unit 1
    // gets number 2, so their frames start with "01" and "02" and their answers with "11" and
    // "12".
    void SetUp() override {
        DriverTest::SetUp();
        port_ = &openPort("COM1");
        bindUnit(*port_, 0, 1, true);
        bindUnit(*port_, 1, 2, true);
    }
    TestPort &port() { return *port_; }
    // Returns the frames written to the port so far, oldest first. The list grows through a test,
    // so tests that loop compare with a size taken beforehand.
    std::vector<std::string> sent() {
        std::vector<std::string> texts;
        for (const Bytes &frame : runtime().writes(port().handle)) texts.push_back(textOf(frame));
        return texts;
    }
    void answer(const std::string &text) { runtime().deliver(port().handle, text); }
    // Device 32 appears as "D" in the frame: readD(100) sends "01WRDD00100,01\r\n". On an idle
    // port without a send delay the frame is written before this returns, so the order of calls
    // decides which request is in flight.
    TestRequest &readD(int32_t address, int16_t unit = 0) { return read(port(), unit, 32, address, 1); }

    TestPort *port_ = nullptr;
};

// The second read stays pending while the first is in flight. Handling the first answer completes
// that read and sends the second frame in the same run, with no timer involved.
TEST_F(TransmissionTest, OneRequestOnTheWireTheNextGoesOutWhenTheAnswerIsHandled) {
    TestRequest &first = readD(100);
    EXPECT_EQ(sent(), std::vector<std::string>{"01WRDD00100,01\r\n"}) << "written during its own queueing";
    TestRequest &second = readD(200);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(host().timer(responseTimer(port())).period, 5000);
    answer("11OK1234\r\n");
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(FIELD(first.request.error), 0);
    EXPECT_EQ(first.word(0), 0x1234);
    ASSERT_EQ(sent().size(), 2u) << "the pending read goes out within the same run";
    EXPECT_EQ(sent()[1], "01WRDD00200,01\r\n");
    EXPECT_EQ(second.completions, 0);
    answer("11OK0002\r\n");
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.word(0), 2);
}

// Word 128 covers bytes 256 and 257. The setting is back at 0 before the check, so the value must
// have been stored while the request was being submitted.
TEST_F(TransmissionTest, TheTrailerGoesIntoBytes256And257) {
    talven::driverInfo.requestTrailer = 0x1BCD;
    TestRequest &request = readD(1);
    talven::driverInfo.requestTrailer = 0;
    EXPECT_EQ(request.word(128), 0x1BCD);
}

// The driver overwrites the device and count the host filled in, here 5 and 40, with a read of one
// word at address 1. The unit is kept: unit 1 gives the "02" in the frame.
TEST_F(TransmissionTest, ProbesReadOneWordOfD) {
    TestRequest &probe = newRequest(REQ_PROBE_UNIT, port().number);
    probe.request.unit = 1;
    probe.request.device = 5;
    probe.request.count = 40;
    call(probe);
    EXPECT_EQ(sent(), std::vector<std::string>{"02WRDD00001,01\r\n"});
    EXPECT_EQ(FIELD(probe.request.device), 32);
    EXPECT_EQ(FIELD(probe.request.address), 1);
    EXPECT_EQ(FIELD(probe.request.count), 1);
    EXPECT_EQ(probe.request.dataType, 1);
    EXPECT_EQ(FIELD(probe.request.elementBits), 16);
    answer("12OKBEEF\r\n");
    EXPECT_EQ(FIELD(probe.request.error), 0);
    EXPECT_EQ(probe.word(0), 0xBEEF);
}

// Only units 0 and 1 are bound by the setup. A request for another unit must complete inside the
// submitting call, before a frame is written, as no answer or timer would end it later.
TEST_F(TransmissionTest, UnitsOutsideThePortOrNotOpenFailAtOnceWith22) {
    for (int16_t unit : {int16_t(-1), int16_t(2), int16_t(4), int16_t(5)}) {
        TestRequest &request = readD(1, unit);
        EXPECT_EQ(request.completions, 1) << unit;
        EXPECT_EQ(FIELD(request.request.error), talven::ERR_BAD_UNIT) << unit;
    }
    EXPECT_TRUE(sent().empty());
}

// These commands get as far as the queue but have no frame to send, so they end within the call
// instead of blocking the port.
TEST_F(TransmissionTest, AlternateReadsAndWritesAreQueuedAndEndWith15) {
    for (int8_t command : {int8_t(REQ_READ_ALT), int8_t(REQ_WRITE_ALT)}) {
        TestRequest &request = newRequest(command, port().number);
        request.request.device = 32;
        call(request);
        EXPECT_EQ(request.completions, 1);
        EXPECT_EQ(FIELD(request.request.error), talven::ERR_NO_FRAME);
        EXPECT_EQ(request.word(128), 0) << "accepted into the queue, trailer stored";
    }
    EXPECT_TRUE(sent().empty());
}

// One expiry ends the request in flight first and then the waiting ones in queue order. It counts
// as one time-out although three requests fail, and the two waiting frames are never written. The
// port status left behind does not keep the next read from going out.
TEST_F(TransmissionTest, ATimeOutFailsTheActiveAndEveryPendingRequestInOrder) {
    TestRequest &active = readD(1);
    TestRequest &pending1 = readD(2);
    TestRequest &pending2 = readD(3);
    std::vector<int> order;
    for (TestRequest *r : {&active, &pending1, &pending2}) {
        // The loop variable is captured by value because it changes before the callbacks run; the
        // other captures refer to locals that outlive the timer firing.
        r->onComplete = [&order, r, &active, &pending1](TestRequest &) {
            order.push_back(r == &active ? 0 : r == &pending1 ? 1 : 2);
        };
    }
    ASSERT_TRUE(host().fire(responseTimer(port())));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (TestRequest *r : {&active, &pending1, &pending2}) {
        EXPECT_EQ(FIELD(r->request.error), talven::ERR_TIMEOUT);
        EXPECT_EQ(FIELD(r->request.hostStatus), HOST_STATUS_FAILED);
    }
    EXPECT_EQ(port().record->statistics.counters[STAT_TIMEOUTS], 1u);
    EXPECT_EQ(FIELD(port().record->portStatus), talven::ERR_TIMEOUT);
    EXPECT_EQ(sent().size(), 1u) << "nothing is resent";
    EXPECT_FALSE(host().fire(sendTimer(port())));
    readD(4);
    EXPECT_EQ(sent().size(), 2u) << "the next request starts the port again";
}

enum TimeOutCallbackStep { ONLY_QUEUE, CANCEL_A_WAITING_ONE, FLUSH, CLOSE_THE_UNIT };

// A false entry means the request was taken back before the time-out reached it: it is no longer
// busy but its completion is not called.
struct TimeOutCallbackCase {
    const char *what;
    TimeOutCallbackStep step;  // what the failed request's callback does before it queues a new one
    bool waitingFailed[2];     // which of the two waiting requests the time-out fails
};

// The time-out fails exactly the requests that were waiting when it
// expired, whatever a callback cancels or withdraws meanwhile; the request
// a callback queues goes out once the time-out is done.
TEST_F(TransmissionTest, ACallbackMayQueueFromInsideATimeOut) {
    const TimeOutCallbackCase cases[] = {
        {"queue", ONLY_QUEUE, {true, true}},
        {"cancel a waiting request, then queue", CANCEL_A_WAITING_ONE, {false, true}},
        {"flush, then queue", FLUSH, {false, false}},
        {"close the waiting requests' unit, then queue", CLOSE_THE_UNIT, {false, false}},
    };
    for (const TimeOutCallbackCase &c : cases) {
        const size_t sentBefore = sent().size();
        // A pass may have closed unit 0, so it is bound again before the reads that need it.
        bindUnit(port(), 0, 1, true);
        TestRequest &active = readD(1);
        // A braced list is evaluated from left to right, so the read of address 2 is queued ahead
        // of the read of address 3.
        TestRequest *waiting[2] = {&readD(2), &readD(3)};
        TestRequest *queued = nullptr;
        // Runs inside the timer firing below, while the driver is still working through the failed
        // requests. The locals it refers to are alive then.
        active.onComplete = [&](TestRequest &) {
            if (c.step == CANCEL_A_WAITING_ONE) {
                waiting[0]->request.command = REQ_CANCEL;
                call(*waiting[0]);
            } else if (c.step == FLUSH) {
                call(newRequest(REQ_FLUSH, port().number));
            } else if (c.step == CLOSE_THE_UNIT) {
                TestRequest &close = newRequest(REQ_CLOSE_UNIT, port().number);
                close.request.unit = 0;
                call(close);
            }
            // The new read uses unit 1, so closing unit 0 in the last case cannot withdraw it.
            queued = &readD(9, 1);
        };
        ASSERT_TRUE(host().fire(responseTimer(port()))) << c.what;
        ASSERT_NE(queued, nullptr) << c.what;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(waiting[i]->completions, c.waitingFailed[i] ? 1 : 0) << c.what << ": waiting " << i;
            EXPECT_EQ(waiting[i]->request.busy, 0) << c.what << ": waiting " << i;
            if (c.waitingFailed[i]) {
                EXPECT_EQ(FIELD(waiting[i]->request.error), talven::ERR_TIMEOUT) << c.what;
            }
        }
        // Two frames per pass: the read that timed out and the one queued by its callback. The
        // waiting reads never reach the wire.
        ASSERT_EQ(sent().size(), sentBefore + 2) << c.what;
        EXPECT_EQ(sent().back(), "02WRDD00009,01\r\n") << c.what;
        EXPECT_EQ(queued->completions, 0) << c.what;
        answer("12OK0009\r\n");
        EXPECT_EQ(queued->completions, 1) << c.what;
        EXPECT_EQ(FIELD(queued->request.error), 0) << c.what;
        EXPECT_EQ(queued->word(0), 9) << c.what;
        EXPECT_EQ(FakeRuntime::queueCount(&port().record->pendingQueue), 0) << c.what;
    }
}

// A resubmitted record joins the queue while the time-out is still failing others. If the driver
// simply emptied the queue, it would meet the record again and fail it a second time; a completion
// count of 1 for both shows that it does not.
TEST_F(TransmissionTest, ARequestResubmittedFromItsTimeOutIsNotFailedAgainAtOnce) {
    TestRequest &first = readD(1);
    TestRequest &second = readD(2);
    for (TestRequest *r : {&first, &second}) {
        r->onComplete = [this](TestRequest &ended) {
            // The limit of 5 ends the resubmitting should the driver keep failing the request at
            // once, which would otherwise never return. A successful answer is not submitted
            // again.
            if (ended.completions < 5 && FIELD(ended.request.error) != 0) call(ended);
        };
    }
    ASSERT_TRUE(host().fire(responseTimer(port())));
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(second.completions, 1) << "failed once, resubmitted, waiting";
    ASSERT_EQ(sent().size(), 2u) << "the first resubmitted request went out after the time-out";
    answer("11OK0001\r\n");
    EXPECT_EQ(first.completions, 2);
    EXPECT_EQ(FIELD(first.request.error), 0);
    answer("11OK0002\r\n");
    EXPECT_EQ(second.completions, 2);
    EXPECT_EQ(second.word(0), 2);
}

// An answer names the unit but not the address it was read from, so "11OK0001" would fit any later
// read of unit 0. The driver therefore sends nothing after a withdrawal until the old answer has
// come or the response timer has fired.
TEST_F(TransmissionTest, WithdrawingTheRequestInFlightHoldsTheNextFrameUntilTheLineIsQuiet) {
    readD(1);
    TestRequest &flush = newRequest(REQ_FLUSH, port().number);
    call(flush);
    TestRequest &next = readD(2);
    EXPECT_EQ(sent().size(), 1u) << "the flushed request's answer may still come";
    // No answer: its time-out lets the next frame out.
    ASSERT_TRUE(host().fire(responseTimer(port())));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], "01WRDD00002,01\r\n");
    answer("11OK0002\r\n");
    EXPECT_EQ(next.word(0), 2);

    // Cancelled in flight, answered late: the answer is dropped, then the
    // next frame goes out in the same run.
    TestRequest &cancelled = readD(3);
    cancelled.request.command = REQ_CANCEL;
    call(cancelled);
    TestRequest &after = readD(4);
    // Frames for addresses 1, 2 and 3 are out; the one for 4 is held although its predecessor has
    // been cancelled.
    EXPECT_EQ(sent().size(), 3u);
    answer("11OK0003\r\n");
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(after.completions, 0) << "the late answer was not taken for its";
    answer("11OK0004\r\n");
    EXPECT_EQ(after.word(0), 4);
}

TEST_F(TransmissionTest, TotalRequestsCountsEveryAttemptAlsoEmptyOnes) {
    readD(1);
    EXPECT_EQ(port().record->statistics.counters[STAT_TOTAL_REQUESTS], 1u);
    answer("11OK0001\r\n");
    EXPECT_EQ(port().record->statistics.counters[STAT_TOTAL_RESPONSES], 1u);
    TestRequest &event = newRequest(REQ_PORT_EVENT, port().number);
    call(event);  // nothing pending: no send attempt
    EXPECT_EQ(port().record->statistics.counters[STAT_TOTAL_REQUESTS], 1u);
    // A delay makes the first read arm the send timer instead of writing. The armed timer keeps
    // running after the setting returns to 0.
    talven::driverInfo.sendDelay = 10;
    TestRequest &first = readD(2);
    TestRequest &second = readD(3);
    talven::driverInfo.sendDelay = 0;
    // The send timer is armed: take both back, then let it fire on an
    // empty queue.
    for (TestRequest *r : {&first, &second}) {
        r->request.command = REQ_CANCEL;
        call(*r);
    }
    ASSERT_TRUE(host().fire(sendTimer(port())));
    // The count goes from 1 to 2 because the timer's attempt counts even though it finds the queue
    // empty; the number of written frames stays at 1.
    EXPECT_EQ(port().record->statistics.counters[STAT_TOTAL_REQUESTS], 2u);
    EXPECT_EQ(sent().size(), 1u);
}

// Even on an idle port nothing is written during the call. The read waits for the 25 set at its
// submission and leaves when the timer fires.
TEST_F(TransmissionTest, APositiveSendDelayPacesEverySendThroughTheTimer) {
    talven::driverInfo.sendDelay = 25;
    TestRequest &request = readD(1);
    talven::driverInfo.sendDelay = 0;
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(host().timer(sendTimer(port())).period, 25);
    ASSERT_TRUE(host().fire(sendTimer(port())));
    EXPECT_EQ(sent().size(), 1u);
    answer("11OK0001\r\n");
    EXPECT_EQ(request.completions, 1);
}

// The answer to the first read moves the driver on to the bad one, which cannot be built into a
// frame and ends with an error. The third read is not tried in the same run: the send timer is
// armed with period 0 and takes it from there.
TEST_F(TransmissionTest, ARefusedBuildMovesOnThroughTheSendTimer) {
    TestRequest &first = readD(1);
    TestRequest &bad = read(port(), 0, 25, 1, 1);  // an empty row of the device table
    TestRequest &good = readD(3);
    answer("11OK0001\r\n");
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(bad.completions, 1);
    EXPECT_EQ(FIELD(bad.request.error), talven::ERR_BAD_DEVICE);
    EXPECT_EQ(sent().size(), 1u) << "the next attempt waits for the timer";
    EXPECT_EQ(host().timer(sendTimer(port())).period, 0);
    ASSERT_TRUE(host().fire(sendTimer(port())));
    EXPECT_EQ(sent().back(), "01WRDD00003,01\r\n");
    answer("11OK0003\r\n");
    EXPECT_EQ(FIELD(good.request.error), 0);
}

// The request stays in flight after the short write, and the port status stops its answer from
// being decoded. It ends through the response timer and so carries the time-out code, while the
// short write shows in the port status.
TEST_F(TransmissionTest, AShortWriteWaitsForTheTimeOut) {
    runtime().port(port().handle).shortWriteBy = 2;
    TestRequest &request = readD(1);
    EXPECT_EQ(FIELD(port().record->portStatus), talven::ERR_SHORT_WRITE);
    answer("11OK0001\r\n");
    EXPECT_EQ(request.completions, 0) << "no frame is assembled while the port status is set";
    ASSERT_TRUE(host().fire(responseTimer(port())));
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_TIMEOUT);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
    EXPECT_EQ(runtime().reports.size(), 1u);
}

struct QueuedAgainCase {
    const char *what;
    int queuedIndex;  // 0: the request in flight, 1: the one waiting behind it
    int8_t command;   // what the host sends on it again
};

// The queues stay sound whatever the host hands in: a record still on one
// of them is refused and left exactly as it is queued.
TEST_F(TransmissionTest, ARecordSubmittedAgainWhileQueuedIsRefusedAndLeftAsItIs) {
    const QueuedAgainCase cases[] = {
        {"waiting, read again", 1, REQ_READ},     {"waiting, written again", 1, REQ_WRITE},
        {"in flight, read again", 0, REQ_READ},   {"in flight, flushed on itself", 0, REQ_FLUSH},
        {"waiting, as an unknown command", 1, 6},
    };
    for (const QueuedAgainCase &c : cases) {
        runtime().reports.clear();
        // The first read goes onto the wire and the second waits behind it, so index 0 is in the
        // active queue and index 1 in the pending one.
        TestRequest *queued[2] = {&readD(1), &readD(2)};
        TestRequest &again = *queued[c.queuedIndex];
        again.request.command = c.command;
        // Taken after the command was changed, so that the comparison covers the whole record,
        // including what the driver keeps in it while it is queued.
        const DriverRequest before = again.request;
        EXPECT_EQ(call(again), -1) << c.what;
        EXPECT_EQ(memcmp(&before, &again.request, sizeof before), 0) << c.what << ": the queued record is untouched";
        again.request.command = REQ_READ;  // as the host first queued it, for its answer
        ASSERT_EQ(runtime().reports.size(), 1u) << c.what;
        EXPECT_EQ(runtime().reports[0].error, talven::ERR_ALREADY_QUEUED) << c.what;
        EXPECT_EQ(FakeRuntime::queueCount(&port().record->pendingQueue), 1) << c.what;
        EXPECT_EQ(FakeRuntime::queueCount(&port().record->activeQueue), 1) << c.what;
        // Both end once, each with its own answer.
        answer("11OK0001\r\n");
        answer("11OK0002\r\n");
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(queued[i]->completions, 1) << c.what << ": request " << i;
            EXPECT_EQ(queued[i]->word(0), i + 1) << c.what << ": request " << i;
        }
        EXPECT_EQ(FakeRuntime::queueCount(&port().record->pendingQueue), 0) << c.what;
        EXPECT_FALSE(host().timer(sendTimer(port())).armed) << c.what;
    }
    // Busy but on no queue (left so by REQ_IDLE): taken as usual.
    TestRequest &held = newRequest(REQ_IDLE, port().number);
    call(held);
    ASSERT_EQ(held.request.busy, 1);
    // The busy mark alone must not lead to a refusal; what counts is whether the record is on a
    // queue. The fields of an ordinary read are filled in by hand because the record was made for
    // another command.
    held.request.command = REQ_READ;
    held.request.unit = 0;
    held.request.device = 32;
    held.request.address = 5;
    held.request.count = 1;
    held.request.dataType = DATA_WORDS;
    held.request.elementBits = 16;
    EXPECT_EQ(call(held), 0);
    answer("11OK0005\r\n");
    EXPECT_EQ(held.completions, 1);
    EXPECT_EQ(held.word(0), 5);
}

TEST_F(TransmissionTest, AUnitProbeRefusedByPortCheckFailsWith11) {
    runtime().port(port().handle).checkResult = 1;
    TestRequest &open = newRequest(REQ_OPEN_UNIT, port().number);
    // To open a unit, the host passes the unit block in the request's own buffer, so the address
    // text is written there before the call.
    UnitBlock *block = reinterpret_cast<UnitBlock *>(open.buffer.data());
    block->addressText = "-C3";
    call(open);
    EXPECT_EQ(open.completions, 1);
    // The failed port check ends the request inside the call, leaves one report and keeps the
    // probe frame from being written.
    EXPECT_EQ(FIELD(open.request.error), talven::ERR_PORT_CHECK);
    EXPECT_EQ(runtime().reports.size(), 1u);
    EXPECT_TRUE(sent().empty());
}

// The host cancels by changing the command of the queued record and submitting it again. A record
// taken back has its busy mark and error cleared and its completion is not called. A record on no
// queue gets an error code, also without a completion.
TEST_F(TransmissionTest, CancelTakesARequestBackFromEitherQueue) {
    TestRequest &active = readD(1);
    TestRequest &pending = readD(2);
    for (TestRequest *r : {&pending, &active}) {
        r->request.command = REQ_CANCEL;
        call(*r);
        EXPECT_EQ(r->request.busy, 0);
        EXPECT_EQ(FIELD(r->request.error), 0);
        EXPECT_EQ(r->completions, 0);
    }
    TestRequest &done = newRequest(REQ_CANCEL, port().number);
    call(done);
    EXPECT_EQ(FIELD(done.request.error), talven::ERR_NOT_QUEUED);
    EXPECT_EQ(FIELD(done.request.hostStatus), 0);
    EXPECT_EQ(done.completions, 0);
    // The response timer runs on and finds nothing; a late answer meets
    // no request.
    EXPECT_TRUE(host().fire(responseTimer(port())));
    answer("11OK0001\r\n");
    EXPECT_EQ(active.completions + pending.completions, 0);
}

// One read is in flight and three are waiting. The flush itself completes, whereas the withdrawn
// reads just lose their busy mark and get the withdrawn status. The response timer keeps running
// and must find none of them.
TEST_F(TransmissionTest, FlushWithdrawsEveryQueuedRequest) {
    std::vector<TestRequest *> queued;
    for (int i = 0; i < 4; ++i) queued.push_back(&readD(i));
    TestRequest &flush = newRequest(REQ_FLUSH, port().number);
    call(flush);
    EXPECT_EQ(flush.completions, 1);
    EXPECT_EQ(FIELD(flush.request.hostStatus), 0);
    for (TestRequest *r : queued) {
        EXPECT_EQ(r->request.busy, 0);
        EXPECT_EQ(FIELD(r->request.hostStatus), HOST_STATUS_WITHDRAWN);
        EXPECT_EQ(r->completions, 0);
    }
    EXPECT_TRUE(host().fire(responseTimer(port())));
    for (TestRequest *r : queued) EXPECT_EQ(r->completions, 0);
}

// Requests of both units alternate, so the driver has to take entries out of the middle of the
// queue and leave the others in order: addresses 2 and 4 of unit 1 go out afterwards.
TEST_F(TransmissionTest, CloseUnitWithdrawsOnlyThatUnitsRequestsInOrder) {
    TestRequest &a0 = readD(1, 0);  // in flight
    TestRequest &b1 = readD(2, 1);
    TestRequest &c0 = readD(3, 0);
    TestRequest &d1 = readD(4, 1);
    TestRequest &e0 = readD(5, 0);
    TestRequest &close = newRequest(REQ_CLOSE_UNIT, port().number);
    close.request.unit = 0;
    call(close);
    EXPECT_EQ(close.completions, 1);
    EXPECT_EQ(port().units[0].inUse, 0);
    for (TestRequest *r : {&a0, &c0, &e0}) {
        EXPECT_EQ(FIELD(r->request.hostStatus), HOST_STATUS_WITHDRAWN);
        EXPECT_EQ(r->request.busy, 0);
    }
    // The request in flight was withdrawn: the next goes out once its
    // answer has come and been dropped.
    TestRequest &event = newRequest(REQ_PORT_EVENT, port().number);
    call(event);
    // A port event without new bytes does not free the line; the frame for unit 1 still waits for
    // the withdrawn read's answer.
    EXPECT_EQ(sent().size(), 1u);
    answer("11OK0001\r\n");
    EXPECT_EQ(a0.completions, 0);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], "02WRDD00002,01\r\n");
    answer("12OK0002\r\n");
    EXPECT_EQ(FIELD(b1.request.error), 0);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2], "02WRDD00004,01\r\n");
    answer("12OK0004\r\n");
    EXPECT_EQ(d1.completions, 1);

    TestRequest &again = newRequest(REQ_CLOSE_UNIT, port().number);
    again.request.unit = 0;
    call(again);
    // The unit is no longer open after the first close, so a second close is refused like a
    // request for an unknown unit.
    EXPECT_EQ(FIELD(again.request.error), talven::ERR_BAD_UNIT);
}

// The steps are closures that use the fixture's port, so the cases run one after another on the
// same port and inherit what earlier ones left there.
struct QueueCountCase {
    const char *what;
    std::function<void()> steps;
};

// The driver keeps each queue's count itself instead of asking the
// runtime. After every way requests enter and leave the queues, its
// counts are the runtime's, and a read on the idle port goes out at once.
TEST_F(TransmissionTest, TheDriversQueueCountsFollowTheRuntimesQueues) {
    const QueueCountCase cases[] = {
        {"answers one after another",
         [this] {
             for (int32_t a : {1, 2, 3}) readD(a);
             for (const char *text : {"11OK0001\r\n", "11OK0002\r\n", "11OK0003\r\n"}) answer(text);
         }},
        {"cancel a waiting one, then the one in flight, then its late answer",
         [this] {
             TestRequest &active = readD(1);
             TestRequest &waiting = readD(2);
             readD(3);
             for (TestRequest *r : {&waiting, &active}) {
                 r->request.command = REQ_CANCEL;
                 call(*r);
             }
             // This late answer belongs to the cancelled read. Dropping it lets the read of
             // address 3 out, and the next answer completes that one.
             answer("11OK0001\r\n");
             answer("11OK0003\r\n");
         }},
        {"flush with one in flight and two waiting",
         [this] {
             for (int32_t a : {1, 2, 3}) readD(a);
             call(newRequest(REQ_FLUSH, port().number));
             host().fire(responseTimer(port()));
         }},
        {"close a unit with requests of both units queued",
         [this] {
             // The four reads use addresses 1, 2, 1 and 2. The digits in the answers below are
             // just data and need not match an address.
             for (int16_t unit : {int16_t(0), int16_t(1), int16_t(0), int16_t(1)}) readD(unit + 1, unit);
             TestRequest &close = newRequest(REQ_CLOSE_UNIT, port().number);
             close.request.unit = 0;
             call(close);
             answer("11OK0001\r\n");
             answer("12OK0002\r\n");
             answer("12OK0004\r\n");
             // The later cases read through unit 0, so it has to be open again.
             bindUnit(port(), 0, 1, true);
         }},
        {"a time-out whose callback queues again",
         [this] {
             TestRequest &active = readD(1);
             readD(2);
             active.onComplete = [this](TestRequest &) { readD(9); };
             host().fire(responseTimer(port()));
             answer("11OK0009\r\n");
         }},
        {"a refused build between two reads",
         [this] {
             readD(1);
             read(port(), 0, 25, 1, 1);
             readD(3);
             answer("11OK0001\r\n");
             // The refused request leaves the queue without ever being in flight, and the send
             // timer then brings out the third read. Both steps change the counts by a path no
             // answer takes.
             host().fire(sendTimer(port()));
             answer("11OK0003\r\n");
         }},
    };
    for (const QueueCountCase &c : cases) {
        c.steps();
        PortRecord *record = port().record;
        EXPECT_EQ(talven::pendingCount(record), FakeRuntime::queueCount(&record->pendingQueue)) << c.what;
        EXPECT_EQ(talven::activeCount(record), FakeRuntime::queueCount(&record->activeQueue)) << c.what;
        // Whatever is left is taken back, so that each case starts on an
        // idle port.
        call(newRequest(REQ_FLUSH, port().number));
        // A flush in mid-flight leaves the port waiting for an answer. Firing the response timer
        // ends that wait; with no timer running the result does not matter.
        host().fire(responseTimer(port()));
        EXPECT_EQ(FakeRuntime::queueCount(&record->pendingQueue) + FakeRuntime::queueCount(&record->activeQueue), 0)
            << c.what;
        const size_t before = sent().size();
        TestRequest &next = readD(50);
        // Tests the counts by their effect: a read submitted to a port whose queues are empty must
        // be written during its own call.
        EXPECT_EQ(sent().size(), before + 1) << c.what << ": a read on the idle port goes out at once";
        answer("11OK0050\r\n");
        EXPECT_EQ(next.completions, 1) << c.what;
    }
}

}  // namespace
