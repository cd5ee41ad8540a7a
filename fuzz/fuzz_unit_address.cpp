// The unit address text of REQ_OPEN_UNIT: the option scan and the number
// reader never read past the text's terminator, which ends an allocation
// of exactly the text's size, and what they report is consistent; the
// whole REQ_OPEN_UNIT then binds the unit the scan names, or fails with
// the scan's error, and the unit's probe is a frame the simulated
// controller answers.
//
// Input: the text, up to its first NUL byte.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "framework/error_codes.h"
#include "fuzz_host.h"
#include "protocol/unit_address.h"
#include "sim/controller_memory.h"
#include "sim/controller_session.h"

using namespace talven_fuzz;
namespace sim = talven::sim;

namespace {

// The scan as the handler runs it.
struct Scan {
    int32_t cpuStatus;
    int32_t cpu = 0;
    int32_t framingStatus = 0;
    int32_t framing = 1;
};

Scan scan(const char *text) {
    Scan s;
    s.cpuStatus = talven::scanUnitOption(text, talven::OPTION_CPU, &s.cpu);
    if (s.cpuStatus != 0 && s.cpuStatus != talven::ERR_CPU_OPTION) fail("CPU scan status %d", s.cpuStatus);
    if (s.cpuStatus == 0 && (s.cpu < 1 || s.cpu > 4)) fail("CPU %d accepted", s.cpu);
    s.framingStatus = talven::scanUnitOption(text, talven::OPTION_FRAMING, &s.framing);
    if (s.framingStatus != 0 && s.framingStatus != talven::ERR_FRAMING_OPTION &&
        s.framingStatus != talven::ERR_FRAMING_DIGIT) {
        fail("framing scan status %d", s.framingStatus);
    }
    if (s.framingStatus == 0 && s.framing != 0 && s.framing != 1) fail("framing %d accepted", s.framing);
    // Other kinds look for nothing and leave the value alone.
    for (int kind : {0, 3, -1}) {
        int32_t value = 0x1234567;
        if (talven::scanUnitOption(text, kind, &value) != 0 || value != 0x1234567) fail("option kind %d scanned", kind);
    }
    return s;
}

// A number read from every position: the cursor stays within the text, and
// a read that takes no character yields 0.
void readNumbers(const char *text, size_t length) {
    for (size_t start = 0; start <= length; ++start) {
        const char *cursor = text + start;
        const int32_t value = talven::parseNumber(&cursor);
        if (cursor < text + start || cursor > text + length) fail("parseNumber left the cursor at %td", cursor - text);
        if (cursor == text + start && value != 0) fail("parseNumber took nothing and yielded %d", value);
    }
}

sim::ControllerMemory &controller() {
    static sim::ControllerMemory *memory = new sim::ControllerMemory;
    return *memory;
}

// Units bound before the open: CPU 2 with the ASCII framing first, then
// CPU 1 with the binary framing, with or without a free entry between them.
const UnitEntry boundAscii{1, 0, 1, 2};
const UnitEntry boundBinary{1, 0, 0, 1};
const UnitEntry freeEntry{0, 0, 0, 0};

// The open takes the first entry that is free or bound to the CPU; one
// found bound keeps its framing; with neither, it fails with error 26.
void openUnitEndToEnd(const char *text, const Scan &s, const std::vector<UnitEntry> &layout) {
    FuzzHost host;
    HostPort &port = host.openPort("UNIT", static_cast<int16_t>(layout.size()));
    memcpy(port.units, layout.data(), layout.size() * sizeof(UnitEntry));
    int16_t expectedUnit = -1;
    bool expectedAscii = s.framing == 1;
    for (size_t i = 0; i < layout.size() && s.cpuStatus == 0; ++i) {
        if (layout[i].inUse == 0 || layout[i].cpu == s.cpu) {
            expectedUnit = static_cast<int16_t>(i);
            if (layout[i].inUse != 0) expectedAscii = layout[i].asciiFraming == 1;
            break;
        }
    }

    HostRequest &request = host.newRequest(REQ_OPEN_UNIT, port.number, 0x29);
    request.name = "REQ_OPEN_UNIT";
    memcpy(request.buffer + offsetof(UnitBlock, addressText), &text, sizeof text);
    request.request.unit = -7;
    host.submit(request);
    DriverRequest &r = request.request;

    int32_t fault = 0;
    if (s.cpuStatus != 0) {
        fault = s.cpuStatus;
    } else if (s.framingStatus != 0) {
        fault = s.framingStatus;
    } else if (expectedUnit < 0) {
        fault = talven::ERR_NO_UNIT_ENTRY;
    }
    if (fault != 0) {
        if (request.completions != 1 || r.error != fault) {
            fail("the open completed %d times with 0x%X, not 0x%X", request.completions, static_cast<unsigned>(r.error),
                 static_cast<unsigned>(fault));
        }
        if (host.runtime().writeCount(port.handle) != 0) fail("a refused open sent a frame");
        if (memcmp(port.units, layout.data(), layout.size() * sizeof(UnitEntry)) != 0) {
            fail("a refused open changed the units");
        }
        // Refused before it reached the send queue.
        request.queued = false;
        request.checkBuffer(0);
        return;
    }

    if (r.unit != expectedUnit) fail("CPU %d opened as unit %d, not %d", s.cpu, r.unit, expectedUnit);
    const UnitEntry &unit = port.units[expectedUnit];
    if (unit.inUse != 1 || unit.cpu != s.cpu || (unit.asciiFraming == 1) != expectedAscii) {
        fail("unit %d bound as CPU %d, framing %d", expectedUnit, unit.cpu, unit.asciiFraming);
    }
    if (request.completions != 0) fail("the open completed before its probe was answered");
    const std::vector<talven_test::Bytes> writes = host.runtime().writes(port.handle);
    if (writes.size() != 1) fail("the open sent %zu frames", writes.size());

    // The controller answers the probe; the port cuts frames by the framing
    // of unit 0, so a binary answer to an open on an ASCII port is the
    // time-out's to end.
    sim::ControllerSession session(controller());
    const std::vector<uint8_t> answer = session.feed(writes[0].data(), writes[0].size());
    if (answer.empty() || session.framesReceived() != 1) fail("the simulator does not answer the probe");
    if (answer[0] == '1' ? answer[2] != 'O' : answer[1] != 0) fail("the simulator refuses the probe");
    host.runtime().deliver(port.handle, answer, true);
    host.fireResponseTimer(port);
    const int32_t expectedError = expectedAscii ? 0 : talven::ERR_TIMEOUT;
    if (request.completions != 1 || r.error != expectedError) {
        fail("the open completed %d times with 0x%X", request.completions, static_cast<unsigned>(r.error));
    }
    request.checkBuffer(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const void *nul = memchr(data, 0, size);
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    // Exactly the text and its terminator: a read past it is caught.
    char *text = static_cast<char *>(malloc(length + 1));
    memcpy(text, data, length);
    text[length] = '\0';

    const Scan s = scan(text);
    const Scan again = scan(text);
    if (memcmp(&s, &again, sizeof s) != 0) fail("the scan depends on more than the text");
    readNumbers(text, length);
    openUnitEndToEnd(text, s, {boundAscii, freeEntry, boundBinary});
    openUnitEndToEnd(text, s, {boundAscii, boundBinary});

    free(text);
    return 0;
}
