// The unit address text (CPU and framing options, numbers) and the binding
// of unit entries by REQ_OPEN_UNIT.
#include <gtest/gtest.h>

#include "fixture/packed_field.h"

#include <string.h>

#include <string>
#include <vector>

#include "fixture/harness.h"
#include "framework/error_codes.h"
#include "port/unit_open.h"
#include "protocol/unit_address.h"

using namespace talven_test;

namespace {

// A heap copy of exactly the text and its NUL: a read past it is caught.
std::vector<char> exactText(const char *text) { return std::vector<char>(text, text + strlen(text) + 1); }

// One text and the outcome of two separate scans of it, one for the CPU option and one for the
// framing option. The values count on error rows too, since a failing scan may still have stored a
// number.
struct Scan {
    const char *text;
    int32_t cpuStatus;
    // What the caller's variable holds afterwards, starting from 0. "-C5" reports an error and
    // still leaves 5 here, while "-CF" has no number and leaves the 0.
    int32_t cpu;
    int32_t framingStatus;
    int32_t framing;
};

// The rows fix the scan's rules. Option letters match in either case, and text around the options
// is skipped. For the CPU the first option with a number wins, so "-C1-C2" gives 1 and "-C-C2"
// gives 2. Framing options that follow each other directly are all read: "-F1-F0" ends at 0, and
// "-F2-F1" ends at 1 but still reports the error of the 2.
TEST(UnitAddress, ScansCpuAndFramingOptions) {
    using namespace talven;
    const Scan scans[] = {
        {"-C1", ERR_NONE, 1, ERR_NONE, 1},
        {"PLC2 -C2 -F0", ERR_NONE, 2, ERR_NONE, 0},
        {"-F0 -c0x3", ERR_NONE, 3, ERR_NONE, 0},
        {"-C02", ERR_NONE, 2, ERR_NONE, 1},
        {"-C0b100", ERR_NONE, 4, ERR_NONE, 1},
        {"-C5", ERR_CPU_OPTION, 5, ERR_NONE, 1},
        {"-F0", ERR_CPU_OPTION, 0, ERR_NONE, 0},
        {"-C0", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C1 -F", ERR_NONE, 1, ERR_FRAMING_DIGIT, 1},
        {"-C1 -F2", ERR_NONE, 1, ERR_FRAMING_OPTION, 2},
        {"", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"no options at all", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"trailing -", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C3-F0", ERR_NONE, 3, ERR_NONE, 0},
        {"-c4 -f1", ERR_NONE, 4, ERR_NONE, 1},
        {"-C1-C2", ERR_NONE, 1, ERR_NONE, 1},
        {"-C-C2", ERR_NONE, 2, ERR_NONE, 1},
        {"-C-c-C3", ERR_NONE, 3, ERR_NONE, 1},
        {"-C-2", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C1 -F0b1", ERR_NONE, 1, ERR_NONE, 1},
        {"-C1 -F0b2", ERR_NONE, 1, ERR_NONE, 0},
        {"-C1a", ERR_NONE, 1, ERR_NONE, 1},
        {"-C 1", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"--C2", ERR_NONE, 2, ERR_NONE, 1},
        {"-CF", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C0x", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C0o9", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-C08", ERR_CPU_OPTION, 8, ERR_NONE, 1},
        {"-C0X4", ERR_NONE, 4, ERR_NONE, 1},
        {"-F1-F0", ERR_CPU_OPTION, 0, ERR_NONE, 0},
        {"-F-F0", ERR_CPU_OPTION, 0, ERR_FRAMING_DIGIT, 0},
        {"-F2-F1", ERR_CPU_OPTION, 0, ERR_FRAMING_OPTION, 1},
        {"-F0-F", ERR_CPU_OPTION, 0, ERR_FRAMING_DIGIT, 1},
        {"-F0 -F1", ERR_CPU_OPTION, 0, ERR_NONE, 0},  // only options that follow at once
        {"-f01", ERR_CPU_OPTION, 0, ERR_NONE, 1},
        {"-F0x1", ERR_CPU_OPTION, 0, ERR_NONE, 1},
    };
    for (const Scan &s : scans) {
        std::vector<char> text = exactText(s.text);
        // 0 is no valid CPU, so a text without a usable "-C" fails the range check, as the empty
        // text does.
        int32_t cpu = 0;
        EXPECT_EQ(talven::scanUnitOption(text.data(), talven::OPTION_CPU, &cpu), s.cpuStatus) << s.text;
        EXPECT_EQ(cpu, s.cpu) << s.text;
        // 1 is a valid framing, so a text that names none passes with the value it started from:
        // "-C1" gives ERR_NONE and 1.
        int32_t framing = 1;
        // This scan starts again from the beginning of the same text, so the order of the two
        // options does not matter: "-F0 -c0x3" yields CPU 3 and framing 0.
        EXPECT_EQ(talven::scanUnitOption(text.data(), talven::OPTION_FRAMING, &framing), s.framingStatus) << s.text;
        EXPECT_EQ(framing, s.framing) << s.text;
    }
}

// The scan writes only when it has found something, so a caller can preset a default. The CPU
// check looks at the value held at the end, wherever it came from: a preset 3 passes with "-F1",
// where a preset 0 would fail.
TEST(UnitAddress, MissingOptionsKeepTheCallersValue) {
    int32_t value = 3;
    EXPECT_EQ(talven::scanUnitOption("-F1", talven::OPTION_CPU, &value), 0) << "a CPU the caller already holds";
    EXPECT_EQ(value, 3);
    value = 2;
    EXPECT_EQ(talven::scanUnitOption("-C -F1", talven::OPTION_CPU, &value), 0) << "no number after the option";
    EXPECT_EQ(value, 2);
    // 7 is no valid framing, yet the status is 0: without an "-F" in the text the preset value is
    // not checked, unlike the CPU.
    value = 7;
    EXPECT_EQ(talven::scanUnitOption("-C1", talven::OPTION_FRAMING, &value), 0);
    EXPECT_EQ(value, 7);
    // These kinds name neither option. Had one been taken for the CPU or the framing, the 9 would
    // have become 1 or 5.
    for (int kind : {0, 3, -1}) {
        value = 9;
        EXPECT_EQ(talven::scanUnitOption("-C1 -F5", kind, &value), 0) << kind;
        EXPECT_EQ(value, 9) << kind;
    }
}

struct Number {
    const char *text;
    int32_t value;
    // Characters the cursor moved over, the base prefix included: 4 for "0x1F", and 0 for "x",
    // where no number starts.
    int consumed;
};

// A leading zero alone does not change the base, so "08" is 8. A prefix is consumed even with no
// digit behind it. A decimal digit too large for the base turns the whole result into 0 and stops
// the cursor on it: "0b102" consumes "0b10" and gives 0, not 2. Other characters just end the
// number, so "0X1fz" is still 31.
TEST(UnitAddress, ParsesNumbersInFourBases) {
    const Number numbers[] = {
        {"08", 8, 2},  {"0x1F", 31, 4}, {"0X1fz", 31, 4},        {"0b101", 5, 5},
        {"0B2", 0, 2}, {"0o17", 15, 4}, {"0O9", 0, 2},           {"0o78", 0, 3},
        {"0x", 0, 2},  {"0xg", 0, 2},   {"0b102", 0, 4},         {"12ab", 12, 2},
        {"0", 0, 1},   {"007", 7, 3},   {"255 ", 255, 3},        {"0x00A", 10, 5},
        {"0b", 0, 2},  {"x", 0, 0},     {"1234567", 1234567, 7},
    };
    for (const Number &n : numbers) {
        std::vector<char> text = exactText(n.text);
        const char *cursor = text.data();
        EXPECT_EQ(talven::parseNumber(&cursor), n.value) << n.text;
        EXPECT_EQ(cursor - text.data(), n.consumed) << n.text;
    }
}

// --- REQ_OPEN_UNIT on a port of the fake runtime. ---

class UnitOpenTest : public DriverTest {
protected:
    // Lays a UnitBlock over the request's buffer and submits it. Only the pointer to the text is
    // stored, so the text must outlive the request. Nothing is answered here: a successful open is
    // still waiting for its probe when this returns.
    TestRequest &openUnit(TestPort &port, const char *text) {
        TestRequest &open = newRequest(REQ_OPEN_UNIT, port.number);
        UnitBlock *block = reinterpret_cast<UnitBlock *>(open.buffer.data());
        block->addressText = text;
        call(open);
        return open;
    }
    static bool noneInUse(const TestPort &port) {
        for (const UnitEntry &entry : port.units) {
            if (entry.inUse != 0) return false;
        }
        return true;
    }
};

// An expected outcome of an open. The host status is compared on failing rows only, the CPU and
// framing on successful rows only.
struct Opening {
    const char *text;
    int32_t error;
    uint16_t hostStatus;
    uint8_t cpu;
    bool ascii;
};

// A bad address completes the open within the call, binds no entry and sends nothing. A good one
// binds the entry, sends a probe and stays open until the answer comes.
TEST_F(UnitOpenTest, WorkedExamplesBindAndProbeOrFail) {
    using namespace talven;
    const Opening openings[] = {
        {"-C1", 0, 0, 1, true},
        {"PLC2 -C2 -F0", 0, 0, 2, false},
        {"-F0 -c0x3", 0, 0, 3, false},
        {"-C02", 0, 0, 2, true},
        {"-C0b100", 0, 0, 4, true},
        {"-C5", ERR_CPU_OPTION, HOST_STATUS_UNIT_ADDRESS, 0, false},
        {"-F0", ERR_CPU_OPTION, HOST_STATUS_UNIT_ADDRESS, 0, false},
        {"-C0", ERR_CPU_OPTION, HOST_STATUS_UNIT_ADDRESS, 0, false},
        {"-C1 -F", ERR_FRAMING_DIGIT, HOST_STATUS_FAILED, 0, false},
        {"-C1 -F2", ERR_FRAMING_OPTION, HOST_STATUS_UNIT_ADDRESS, 0, false},
        {"", ERR_CPU_OPTION, HOST_STATUS_UNIT_ADDRESS, 0, false},
    };
    int portIndex = 0;
    for (const Opening &o : openings) {
        // Each row gets a port of its own, so an entry bound by one row cannot be found by the
        // next.
        TestPort &port = openPort("COM" + std::to_string(++portIndex), 3);
        TestRequest &open = openUnit(port, o.text);
        const std::vector<Bytes> frames = runtime().writes(port.handle);
        if (o.error != 0) {
            EXPECT_EQ(open.completions, 1) << o.text;
            EXPECT_EQ(FIELD(open.request.error), o.error) << o.text;
            EXPECT_EQ(FIELD(open.request.hostStatus), o.hostStatus) << o.text;
            EXPECT_TRUE(noneInUse(port)) << o.text;
            EXPECT_TRUE(frames.empty()) << o.text;
            continue;
        }
        EXPECT_EQ(open.completions, 0) << o.text << ": waits for the probe's answer";
        EXPECT_EQ(FIELD(open.request.unit), 0) << o.text;
        const UnitEntry &entry = port.units[0];
        EXPECT_EQ(entry.inUse, 1) << o.text;
        EXPECT_EQ(entry.cpu, o.cpu) << o.text;
        EXPECT_EQ(entry.asciiFraming, o.ascii ? 1 : 0) << o.text;
        EXPECT_EQ(port.units[1].inUse, 0) << o.text;
        const char cpuDigit = static_cast<char>('0' + o.cpu);
        // The probe shows that both the CPU and the framing reached the wire: for "-C02" it is
        // "02WRDD00001,01" and a line end.
        const Bytes probe = o.ascii ? bytesOf(std::string("0") + cpuDigit + "WRDD00001,01\r\n")
                                    : Bytes{0x11, o.cpu, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
        ASSERT_EQ(frames.size(), 1u) << o.text;
        EXPECT_EQ(hexOf(frames[0]), hexOf(probe)) << o.text;
        // The probe's answer completes the open, its word at the start of the block.
        const Bytes answer =
            o.ascii ? bytesOf(std::string("1") + cpuDigit + "OK00C8\r\n") : Bytes{0x91, 0x00, 0x00, 0x02, 0x00, 0xC8};
        runtime().deliver(port.handle, answer);
        EXPECT_EQ(open.completions, 1) << o.text;
        EXPECT_EQ(FIELD(open.request.error), 0) << o.text;
        // Both answers carry the word 00C8, which is 200.
        EXPECT_EQ(open.word(0), 200) << o.text;
    }
}

// Entry 0 holds CPU 2, entry 1 is free and entry 2 holds CPU 1. The walk for CPU 1 stops at entry
// 1 and never sees the match behind it, so one CPU may end up bound in two entries.
TEST_F(UnitOpenTest, WalkTakesTheFirstEntryFreeOrBoundToTheCpu) {
    TestPort &port = openPort("COM1", 3);
    bindUnit(port, 0, 2, true);
    bindUnit(port, 2, 1, false);
    // A stale status, planted so that its clearing by the second open can be seen.
    port.units[0].unitStatus = 5;
    TestRequest &first = openUnit(port, "-C1 -F1");
    EXPECT_EQ(FIELD(first.request.unit), 1) << "a free entry ahead of the one bound to CPU 1 is bound anew";
    EXPECT_EQ(port.units[1].inUse, 1);
    EXPECT_EQ(port.units[1].cpu, 1);
    EXPECT_EQ(port.units[1].asciiFraming, 1);
    EXPECT_EQ(port.units[2].inUse, 1);
    EXPECT_EQ(port.units[2].cpu, 1);
    EXPECT_EQ(port.units[2].asciiFraming, 0);
    TestRequest &second = openUnit(port, "-C2");
    EXPECT_EQ(FIELD(second.request.unit), 0);
    EXPECT_EQ(FIELD(port.units[0].unitStatus), 0) << "the selected entry's status is cleared";
    EXPECT_EQ(first.completions + second.completions, 0);
}

// The framing option takes effect only when a free entry is bound. Here the entry already holds
// CPU 3 in ASCII, so "-F0" changes nothing and the probe goes out as ASCII text.
TEST_F(UnitOpenTest, EntryFoundBoundKeepsItsFraming) {
    TestPort &port = openPort("COM1", 2);
    bindUnit(port, 0, 3, true);
    TestRequest &open = openUnit(port, "-C3 -F0");
    EXPECT_EQ(FIELD(open.request.unit), 0);
    EXPECT_EQ(port.units[0].asciiFraming, 1);
    EXPECT_EQ(port.units[1].inUse, 0);
    ASSERT_EQ(runtime().writeCount(port.handle), 1u);
    EXPECT_EQ(textOf(runtime().lastWrite(port.handle)), "03WRDD00001,01\r\n");
}

TEST_F(UnitOpenTest, NoEntryFreeOrBoundFailsWith26) {
    TestPort &full = openPort("COM1", 2);
    bindUnit(full, 0, 1, true);
    bindUnit(full, 1, 2, false);
    TestRequest &open = openUnit(full, "-C3");
    EXPECT_EQ(open.completions, 1);
    EXPECT_EQ(FIELD(open.request.error), talven::ERR_NO_UNIT_ENTRY);
    EXPECT_EQ(full.units[0].cpu, 1);
    EXPECT_EQ(full.units[1].cpu, 2);
    EXPECT_EQ(runtime().writeCount(full.handle), 0u);

    // With no entries at all the walk ends at once, with the same error as on a full port.
    TestPort &empty = openPort("COM2", 0);
    TestRequest &none = openUnit(empty, "-C1");
    EXPECT_EQ(none.completions, 1);
    EXPECT_EQ(FIELD(none.request.error), talven::ERR_NO_UNIT_ENTRY);
    EXPECT_EQ(runtime().writeCount(empty.handle), 0u);
}

TEST_F(UnitOpenTest, PortClosedUnderTheHandlerFailsWith18) {
    // Dispatch checks the port first; the handler holds to it when the port
    // has gone by the time it takes the lock.
    TestRequest &open = newRequest(REQ_OPEN_UNIT, 7);
    UnitBlock *block = reinterpret_cast<UnitBlock *>(open.buffer.data());
    block->addressText = "-C1";
    // Called directly, because through Driver the dispatch check would answer before the handler
    // ran.
    talven::openUnit(&open.request);
    EXPECT_EQ(open.completions, 1);
    EXPECT_EQ(FIELD(open.request.error), talven::ERR_PORT_NOT_OPEN);
}

}  // namespace
