// The driver from the host's side only, through Driver, against the
// simulator's controller: both framings, all four CPUs, bit and word areas,
// controller errors, and every request ended exactly once.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>

#include "fixture/harness.h"
#include "protocol/unit_address.h"
#include "sim/controller_memory.h"
#include "sim/controller_session.h"

using namespace talven_test;
namespace sim = talven::sim;

namespace {

// Each test runs once per framing, with true for ASCII. The simulated controller keeps one session
// per port handle, and all sessions work on the same memory, which the tests fill and inspect
// directly.
class EndToEndTest : public DriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The session is made when the first frame arrives on a handle and is kept for later
        // frames. What it returns is the controller's answer, which reaches the driver when the
        // responses are pumped.
        runtime().responder = [this](int16_t handle, const Bytes &frame) {
            auto &session = sessions_[handle];
            if (!session) session = std::make_unique<sim::ControllerSession>(memory_);
            return session->feed(frame.data(), frame.size());
        };
    }

    bool ascii() const { return GetParam(); }

    // Runs a request to its end: the controller's answers are delivered
    // until nothing more is written.
    TestRequest &run(TestRequest &request) {
        call(request);
        runtime().pumpResponses();
        return request;
    }

    // Opens a unit and answers its probe before returning. For CPU 2 in ASCII the text is "PLC -C2
    // -F1".
    TestRequest &openUnit(TestPort &port, int cpu) {
        TestRequest &request = newRequest(REQ_OPEN_UNIT, port.number);
        texts_.push_back("PLC -C" + std::to_string(cpu) + (ascii() ? " -F1" : " -F0"));
        UnitBlock block{};
        block.addressText = texts_.back().c_str();
        memcpy(request.buffer.data(), &block, sizeof block);
        return run(request);
    }

    // The element size follows from the data type, 1 bit for DATA_BITS and 16 for the rest, so the
    // two cannot disagree.
    TestRequest &prepared(int8_t command, TestPort &port, int16_t unit, int32_t device, int32_t address, int16_t count,
                          int8_t dataType) {
        return prepare(command, port, unit, device, address, count, dataType, dataType == DATA_BITS ? 1 : 16);
    }

    // To be called when nothing is outstanding any more. A withdrawn request must have had no
    // completion and any other exactly one, so a late second completion is caught as well.
    void expectEveryRequestEndedOnce() {
        for (TestRequest &request : requests_) {
            const bool withdrawn = request.request.hostStatus == HOST_STATUS_WITHDRAWN;
            EXPECT_EQ(request.completions, withdrawn ? 0 : 1) << "command " << int(request.request.command);
            EXPECT_EQ(request.request.busy, 0);
        }
    }

    // Declared before the sessions, so it is destroyed after them: they work on it by reference.
    sim::ControllerMemory memory_;
    std::map<int16_t, std::unique_ptr<sim::ControllerSession>> sessions_;
    // A deque, because the request blocks hold pointers into these strings and adding at its end
    // does not move the earlier ones, as a growing vector would.
    std::deque<std::string> texts_;
};

TEST_P(EndToEndTest, ReadsAndWritesOnEveryCpu) {
    TestPort &port = openPort("LINE", 4);
    run(newRequest(REQ_INIT_CHANNEL, port.number));
    for (int cpu = 1; cpu <= 4; ++cpu) {
        // The probe reads D1, so each CPU gets its own value there, 0x0300 for CPU 3. A probe sent
        // to the wrong CPU would bring back another word.
        memory_.setWord(cpu, "D", 1, static_cast<uint16_t>(0x0100 * cpu));
        TestRequest &open = openUnit(port, cpu);
        ASSERT_EQ(FIELD(open.request.error), 0) << "cpu " << cpu;
        // The entries are free at first and are taken in order, so CPU 1 lands in entry 0 and CPU
        // 4 in entry 3.
        ASSERT_EQ(FIELD(open.request.unit), cpu - 1);
        EXPECT_EQ(open.word(0), 0x0100 * cpu) << "the probe's word lands at the start of the block";
        EXPECT_EQ(port.units[static_cast<size_t>(cpu - 1)].asciiFraming, ascii() ? 1 : 0);
    }
    for (int cpu = 1; cpu <= 4; ++cpu) {
        const int16_t unit = static_cast<int16_t>(cpu - 1);
        // The values differ per CPU, 0x1236 and 0xABCB for CPU 2, so a write that went to another
        // CPU would not pass.
        const uint16_t first = static_cast<uint16_t>(0x1234 + cpu);
        const uint16_t second = static_cast<uint16_t>(0xABCD - cpu);

        TestRequest &write = prepared(REQ_WRITE, port, unit, 32, 100, 2, DATA_WORDS);
        write.setWord(0, first);
        write.setWord(1, second);
        run(write);
        EXPECT_EQ(FIELD(write.request.error), 0);
        EXPECT_EQ(memory_.word(cpu, "D", 100), first);
        EXPECT_EQ(memory_.word(cpu, "D", 101), second);

        TestRequest &read = run(prepared(REQ_READ, port, unit, 32, 100, 2, DATA_WORDS));
        EXPECT_EQ(FIELD(read.request.error), 0);
        EXPECT_EQ(read.word(0), first);
        EXPECT_EQ(read.word(1), second);

        // Bits of "M", by the bit-addressed row: host bit 5 is wire bit 6.
        TestRequest &bits = prepared(REQ_WRITE, port, unit, 20, 5, 3, DATA_BITS);
        // Even CPUs write the bits 1, 0, 1 and odd ones 0, 1, 0 from the lowest up. Wire bits 6
        // and 7 are therefore always opposite, and a shift by one position shows.
        bits.buffer[0] = cpu % 2 == 0 ? 0x05 : 0x02;
        run(bits);
        EXPECT_EQ(FIELD(bits.request.error), 0);
        EXPECT_EQ(memory_.bit(cpu, "M", 6), cpu % 2 == 0);
        EXPECT_EQ(memory_.bit(cpu, "M", 7), cpu % 2 != 0);
        TestRequest &bitRead = run(prepared(REQ_READ, port, unit, 20, 0, 21, DATA_BITS));
        EXPECT_EQ(FIELD(bitRead.request.error), 0);
        // The three bits were written from host bit 5 on, so a read from bit 0 finds them shifted
        // by 5: 0x00A0 for even CPUs and 0x0040 for odd ones.
        const uint16_t expected = cpu % 2 == 0 ? (0x05 << 5) : (0x02 << 5);
        EXPECT_EQ(bitRead.word(0), expected) << "bits 0-15";
        EXPECT_EQ(bitRead.word(1), 0) << "bits 16-20, the rest of the word zero";
    }
    expectEveryRequestEndedOnce();
}

// Word elements of a bit area overlap: element i holds the 16 bits that start at bit i, not at bit
// 16 * i. Element 1 therefore repeats 15 bits of element 0.
TEST_P(EndToEndTest, WordReadsOfBitAreasSlideOneBitPerElement) {
    TestPort &port = openPort("LINE", 1);
    ASSERT_EQ(FIELD(openUnit(port, 2).request.error), 0);
    // X513 is wire address 101 after the regrouping of X and Y.
    for (uint32_t bit = 0; bit < 80; ++bit) memory_.setBit(2, "X", 101 + bit, (bit * 7 + 3) % 5 < 2);
    // A read of n elements touches n + 15 bits, so the longest needs 65 of the 80 bits set above.
    for (int16_t count : {int16_t(1), int16_t(20), int16_t(34), int16_t(50)}) {
        TestRequest &read = run(prepared(REQ_READ, port, 0, 0, 513, count, DATA_WORDS));
        ASSERT_EQ(FIELD(read.request.error), 0) << count;
        for (int16_t i = 0; i < count; ++i) {
            // The expected word is built from the controller's memory with the lowest address in
            // bit 0.
            uint16_t window = 0;
            for (uint32_t b = 0; b < 16; ++b) {
                if (memory_.bit(2, "X", 101 + static_cast<uint32_t>(i) + b))
                    window = static_cast<uint16_t>(window | (1u << b));
            }
            EXPECT_EQ(read.word(static_cast<size_t>(i)), window) << "count " << count << " element " << i;
        }
    }
    expectEveryRequestEndedOnce();
}

TEST_P(EndToEndTest, ControllerErrorsReachTheHost) {
    TestPort &port = openPort("LINE", 1);
    ASSERT_EQ(FIELD(openUnit(port, 1).request.error), 0);
    TestRequest &outOfRange = run(prepared(REQ_READ, port, 0, 32, 70000, 1, DATA_WORDS));
    // Only the upper half of the error is compared, which must be 0x0010; the lower half may hold
    // any code.
    EXPECT_EQ(FIELD(outOfRange.request.error) & 0xFFFF0000, 0x100000) << std::hex << FIELD(outOfRange.request.error);
    EXPECT_NE(FIELD(outOfRange.request.hostStatus), 0);
    EXPECT_EQ(outOfRange.buffer[0], 0) << "nothing stored";
    // The port goes on.
    memory_.setWord(1, "D", 7, 77);
    TestRequest &read = run(prepared(REQ_READ, port, 0, 32, 7, 1, DATA_WORDS));
    EXPECT_EQ(FIELD(read.request.error), 0);
    EXPECT_EQ(read.word(0), 77);
    expectEveryRequestEndedOnce();
}

// The requests are only submitted, not run, so that they are still outstanding when the unit close
// and the flush arrive.
TEST_P(EndToEndTest, UnitCloseFlushAndPortClose) {
    TestPort &port = openPort("LINE", 2);
    ASSERT_EQ(FIELD(openUnit(port, 1).request.error), 0);
    ASSERT_EQ(FIELD(openUnit(port, 3).request.error), 0);
    TestRequest &inFlight = prepared(REQ_READ, port, 0, 32, 1, 1, DATA_WORDS);
    call(inFlight);
    TestRequest &waiting1 = prepared(REQ_READ, port, 1, 32, 2, 1, DATA_WORDS);
    call(waiting1);
    TestRequest &waiting0 = prepared(REQ_READ, port, 0, 32, 3, 1, DATA_WORDS);
    call(waiting0);
    TestRequest &closeUnit = newRequest(REQ_CLOSE_UNIT, port.number);
    closeUnit.request.unit = 1;
    call(closeUnit);
    // Only the read on unit 1 is withdrawn. The one in flight and the one queued behind it belong
    // to unit 0 and still complete once the answers are pumped.
    EXPECT_EQ(FIELD(waiting1.request.hostStatus), HOST_STATUS_WITHDRAWN);
    runtime().pumpResponses();
    EXPECT_EQ(FIELD(inFlight.request.error), 0);
    EXPECT_EQ(FIELD(waiting0.request.error), 0);
    TestRequest &stranded = prepared(REQ_READ, port, 0, 32, 4, 1, DATA_WORDS);
    call(stranded);
    // The flush is handled before the responses are pumped, so the read is withdrawn while its
    // answer is still outstanding. The final check proves that no later answer completes it.
    run(newRequest(REQ_FLUSH, port.number));
    EXPECT_EQ(FIELD(stranded.request.hostStatus), HOST_STATUS_WITHDRAWN);
    EXPECT_EQ(closePort(port), 7);
    expectEveryRequestEndedOnce();
}

INSTANTIATE_TEST_SUITE_P(Framings, EndToEndTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &framing) {
                             // Gives the two runs readable names in the test output in place of an
                             // index.
                             return framing.param ? "Ascii" : "Binary";
                         });

}  // namespace
