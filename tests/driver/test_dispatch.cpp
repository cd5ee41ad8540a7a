// Dispatch and completion: the port path, unknown commands, the error map.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/harness.h"
#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/error_codes.h"
#include "framework/error_map.h"
#include "port/port_table.h"

using namespace talven_test;

namespace {

// Follows requests from dispatch to completion: the port check, unknown commands, null pointers,
// cookies, and the translation of an internal error into a host status with or without a report.
// Most cases go through call and then look at the request, the fake runtime's reports and the fake
// host's log of service calls. The error map is tested by calling CompleteRequest directly, once
// with chosen codes and once with the codes parsed from the README's table. Reports and logs pile
// up across requests, so loops clear them before each case that counts them.
class DispatchTest : public DriverTest {};

TEST_F(DispatchTest, PortOutOfRangeOrClosedFailsWith18AndOneReport) {
    // Just outside the range on both sides, then the first and last valid numbers, neither of them
    // open.
    for (int16_t port : {int16_t(-1), int16_t(32), int16_t(0), int16_t(31)}) {
        runtime().reports.clear();
        host().log.clear();
        TestRequest &request = newRequest(REQ_READ, port);
        const int result = call(request);
        // The fixture's completion callback returns 7, and the driver hands that value on to its
        // caller.
        EXPECT_EQ(result, 7) << "returns what the completion returned";
        EXPECT_EQ(FIELD(request.request.error), talven::ERR_PORT_NOT_OPEN);
        EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
        EXPECT_EQ(request.completions, 1);
        EXPECT_EQ(request.completionBusy, 0) << "busy is cleared before the callback";
        ASSERT_EQ(runtime().reports.size(), 1u);
        // The report holds a snapshot of the request. Together with the busy check on the callback
        // it fixes the order: status set, report made, busy cleared, callback run.
        EXPECT_EQ(runtime().reports[0].hostStatus, HOST_STATUS_FAILED) << "reported after the status is set";
        EXPECT_EQ(runtime().reports[0].busy, 1) << "reported before busy is cleared";
        auto begins = host().calls(SVC_REQUEST_BEGIN);
        auto ends = host().calls(SVC_REQUEST_END);
        ASSERT_EQ(begins.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, 0);
        EXPECT_EQ(ends[0].second, begins[0].second) << "the cookie begun is the one ended";
        // The host answers the end call with a different cookie, one higher in this fake, and that
        // one has to replace the old value in the request.
        EXPECT_EQ(FIELD(request.request.hostCookie), begins[0].second + 1) << "the host's new cookie is stored";
    }
}

TEST_F(DispatchTest, UnknownCommandsFailWith15OnAnOpenPortAnd18Otherwise) {
    TestPort &port = openPort("COM1");
    // Values between and beyond the known commands, including both ends of the signed byte that
    // holds the command.
    for (int command : {6, 23, 29, 31, 127, -1, -128}) {
        TestRequest &open = newRequest(static_cast<int8_t>(command), port.number);
        call(open);
        EXPECT_EQ(FIELD(open.request.error), talven::ERR_NO_FRAME) << command;
        EXPECT_EQ(open.completions, 1);
        // The same command on a closed port gets the port error, so the port is checked before the
        // command is looked up.
        TestRequest &closed = newRequest(static_cast<int8_t>(command), 5);
        call(closed);
        EXPECT_EQ(FIELD(closed.request.error), talven::ERR_PORT_NOT_OPEN) << command;
    }
}

TEST_F(DispatchTest, DriverLevelCommandsTakeNoCookieAndNoPortCheck) {
    // Port 99 does not exist, yet the request succeeds, because this command is answered before
    // the port check.
    TestRequest &text = newRequest(REQ_ADDRESS_TEXT, 99);
    text.request.device = 32;
    text.request.elementBits = 16;
    text.request.address = 100;
    text.request.bufferSize = 16;
    call(text);
    EXPECT_EQ(FIELD(text.request.error), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(text.buffer.data()), "D100");
    EXPECT_TRUE(host().calls(SVC_REQUEST_BEGIN).empty());
    EXPECT_EQ(host().calls(SVC_REQUEST_END).size(), 1u) << "completion hands the field back all the same";
}

TEST_F(DispatchTest, DispatchClearsStatusFieldsUnlessAPreservedWrite) {
    TestRequest &read = newRequest(REQ_READ, 3);
    // Leftovers from an earlier use of the request; dispatch has to clear both, or the auxiliary
    // status would survive the port error.
    read.request.error = 0x200005;
    read.request.auxStatus = 9;
    call(read);
    EXPECT_EQ(FIELD(read.request.error), talven::ERR_PORT_NOT_OPEN);
    EXPECT_EQ(FIELD(read.request.auxStatus), 0);

    // This setting belongs to the driver, not to a request. It must be on before the write is
    // dispatched, since that is when the fields would be cleared, and the end of the test switches
    // it off again.
    talven::driverInfo.preserveWriteStatus = 1;
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &write = newRequest(REQ_WRITE, port.number);
    write.request.error = 0x200005;
    write.request.device = 32;
    write.request.count = 1;
    write.request.dataType = DATA_WORDS;
    call(write);
    // Installed after the write was sent but before the pump, which is when the answer is
    // produced. Unlike the frames in the decoder tests, this one carries its terminator.
    runtime().responder = [](int16_t, const Bytes &) { return bytesOf("11OK\r\n"); };
    runtime().pumpResponses();
    // The controller acknowledged the write, so the old code is all that completion sees, and it
    // reports failure to the host on the strength of it.
    EXPECT_EQ(FIELD(write.request.error), 0x200005) << "nothing else set an error, so the incoming one stays";
    EXPECT_EQ(FIELD(write.request.hostStatus), HOST_STATUS_FAILED);
    TestRequest &otherRead = newRequest(REQ_READ, 9);
    otherRead.request.error = 0x200005;
    call(otherRead);
    EXPECT_EQ(FIELD(otherRead.request.error), talven::ERR_PORT_NOT_OPEN) << "only writes keep their fields";
    talven::driverInfo.preserveWriteStatus = 0;
}

// Names the single pointer that is null in a case. The last two kinds apply to REQ_OPEN_PORT
// alone, whose block in turn points to a port record and a unit array.
struct NullPointerCase {
    int8_t command;
    enum Block { NO_BUFFER, NO_PORT_RECORD, NO_UNIT_ARRAY } missing;
};

// Every command that reads or writes through a host pointer refuses a null
// one before it touches anything: no crash, no port state changed.
TEST_F(DispatchTest, NullBuffersAndRecordPointersAreRefusedWith35) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    const NullPointerCase cases[] = {
        {REQ_INIT, NullPointerCase::NO_BUFFER},           {REQ_OPEN_PORT, NullPointerCase::NO_BUFFER},
        {REQ_OPEN_PORT, NullPointerCase::NO_PORT_RECORD}, {REQ_OPEN_PORT, NullPointerCase::NO_UNIT_ARRAY},
        {REQ_OPEN_UNIT, NullPointerCase::NO_BUFFER},      {REQ_READ, NullPointerCase::NO_BUFFER},
        {REQ_WRITE, NullPointerCase::NO_BUFFER},          {REQ_PROBE_UNIT, NullPointerCase::NO_BUFFER},
        {REQ_READ_ALT, NullPointerCase::NO_BUFFER},       {REQ_WRITE_ALT, NullPointerCase::NO_BUFFER},
        {REQ_GEOMETRY, NullPointerCase::NO_BUFFER},       {REQ_ADDRESS_TEXT, NullPointerCase::NO_BUFFER},
        {REQ_STATISTICS, NullPointerCase::NO_BUFFER},     {REQ_DRIVER_INFO, NullPointerCase::NO_BUFFER},
        {REQ_QUERY, NullPointerCase::NO_BUFFER},
    };
    for (const NullPointerCase &c : cases) {
        const std::string what = std::to_string(c.command) + " missing " + std::to_string(c.missing);
        runtime().reports.clear();
        TestRequest *request = nullptr;
        if (c.command == REQ_OPEN_PORT && c.missing != NullPointerCase::NO_BUFFER) {
            // Builds a complete open request and then removes one inner pointer, so the block
            // itself is valid and nothing else can be refused.
            request = &openPortRequest("COM9", 2);
            OpenPortBlock *block = reinterpret_cast<OpenPortBlock *>(ports_.back().block.data());
            if (c.missing == NullPointerCase::NO_PORT_RECORD) block->portRecord = nullptr;
            if (c.missing == NullPointerCase::NO_UNIT_ARRAY) block->unitArray = nullptr;
        } else {
            request = &newRequest(c.command, port.number);
            request->request.buffer = nullptr;
        }
        // Valid values for whatever the command looks at, so a refusal can come only from the null
        // pointer and not from an earlier check of device, count or size.
        request->request.unit = 0;
        request->request.device = 32;
        request->request.count = 1;
        request->request.dataType = DATA_WORDS;
        request->request.elementBits = 16;
        request->request.bufferSize = 16;
        captureMessages([&] { call(*request); });
        EXPECT_EQ(FIELD(request->request.error), talven::ERR_NULL_POINTER) << what;
        EXPECT_EQ(FIELD(request->request.hostStatus), HOST_STATUS_FAILED) << what;
        EXPECT_EQ(request->completions, 1) << what;
        EXPECT_EQ(runtime().reports.size(), 1u) << what;
        // COM1 holds the first slot, so a port opened by mistake would turn up in slot 1.
        EXPECT_EQ(talven::portInSlot(1), nullptr) << what << ": no port was opened";
        EXPECT_EQ(runtime().handleOf("COM9"), -1) << what;
        EXPECT_EQ(runtime().writeCount(port.handle), 0u) << what << ": nothing was sent";
        EXPECT_EQ(port.units[0].inUse, 1) << what;
    }
    // The host services REQ_INIT had installed are still in place.
    host().log.clear();
    // A normal read shows that the refused REQ_INIT changed nothing: a cookie is still begun
    // through the host's procedure, and the first frame goes out on the port.
    read(port, 0, 32, 1, 1);
    EXPECT_EQ(host().calls(SVC_REQUEST_BEGIN).size(), 1u);
    EXPECT_EQ(runtime().writeCount(port.handle), 1u);
}

// The reported flag is separate from the status, because 0x2008 occurs both with and without a
// report.
struct MapCase {
    int32_t error;
    uint16_t status;
    bool reported;
};

TEST_F(DispatchTest, ErrorMapRowsAndMissingRows) {
    // Neighbouring codes can differ: 0x100200 gives 0x2009 silently, 0x100201 gives 0x2008 with a
    // report. The code -1 is also the value that ends ErrorMap, so it must come out as a reported
    // 0x2008 and not as a row of its own.
    const MapCase cases[] = {
        {0, 0, false},
        {0x100200, 0x2009, false},
        {0x100201, 0x2008, true},
        {0x100100, 0x2008, false},
        {0x105200, 0x2008, false},
        {10, 0x4015, false},
        {0x200003, 0x4015, false},
        {0x200004, 0x4015, false},
        {0x200001, 0x2008, false},
        {0x200002, 0x2008, false},
        {256, 0x2008, false},
        {0x200021, 0x2008, true},
        {-1, 0x2008, true},
        {20, 0x2008, true},
        {0x200013, 0x2008, true},
    };
    for (const MapCase &c : cases) {
        runtime().reports.clear();
        TestRequest &request = newRequest(REQ_READ, 0);
        // Set by hand and completed directly, because going through dispatch would clear the code
        // first.
        request.request.error = c.error;
        request.request.busy = 1;
        talven::CompleteRequest(&request.request);
        EXPECT_EQ(FIELD(request.request.hostStatus), c.status) << std::hex << c.error;
        EXPECT_EQ(runtime().reports.size(), c.reported ? 1u : 0u) << std::hex << c.error;
        EXPECT_EQ(request.request.busy, 0);
    }
}

// --- The error table of the README against the error map. ---

struct DocumentedRow {
    std::vector<int32_t> codes;
    uint16_t status;
    bool reported;
    std::string line;
};

// Accepts a number only if the entire text is one. Base 0 lets strtol take both 0x200003 and 10; a
// leading zero would mean octal. On failure the output is left unchanged.
bool parseCode(const std::string &text, int32_t *code) {
    if (text.empty()) return false;
    char *end = nullptr;
    const long value = strtol(text.c_str(), &end, 0);
    if (*end != '\0') return false;
    *code = static_cast<int32_t>(value);
    return true;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    // A cell of nothing but spaces has no first character to cut from and becomes empty.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows whose code column is one code or a list of them ("a / b" or
// "a, b") and whose status column is a status, with ", reported" or not.
std::vector<DocumentedRow> documentedErrorRows() {
    std::ifstream readme(TALVEN_SOURCE_DIR "/README.md");
    std::vector<DocumentedRow> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(readme, line)) {
        // The heading has to match this text exactly, and the next heading of the same level ends
        // the section. If it is renamed, no rows are found, and the test then fails on the error
        // map's rows as undocumented.
        if (line.rfind("### ", 0) == 0) inSection = line == "### Internal error codes and host status";
        if (!inSection || line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        // Drops the leading bar, so the first cell is the code column and not an empty string.
        std::stringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) cells.push_back(trimmed(cell));
        if (cells.size() < 3) continue;
        DocumentedRow row;
        row.line = line;
        std::string codes = cells[0];
        // Turns both separators into spaces, after which the stream splits the list by itself.
        for (char &c : codes) {
            if (c == '/' || c == ',') c = ' ';
        }
        std::stringstream list(codes);
        bool allCodes = true;
        for (std::string token; list >> token;) {
            int32_t code = 0;
            // Once one token fails, the rest are no longer parsed and zeros are collected instead;
            // they do no harm, as the row is dropped below.
            allCodes = allCodes && parseCode(token, &code);
            row.codes.push_back(code);
        }
        const std::string &status = cells[2];
        int32_t statusValue = 0;
        // The status takes six characters, as in 0x2008, and what follows must be exactly this
        // suffix.
        row.reported = status.size() > 6 && status.substr(6) == ", reported";
        // Skips the table's header and rows that describe a range or a formula in words.
        if (!allCodes || row.codes.empty() || !parseCode(status.substr(0, 6), &statusValue)) continue;
        if (status.size() > 6 && !row.reported) continue;
        row.status = static_cast<uint16_t>(statusValue);
        rows.push_back(row);
    }
    return rows;
}

TEST_F(DispatchTest, TheDocumentedErrorTableIsWhatCompletionDoes) {
    const std::vector<DocumentedRow> rows = documentedErrorRows();
    std::set<int32_t> documented;
    // First direction: each documented code is completed and must give the documented status and
    // report. The codes are collected for the opposite check after the loop.
    for (const DocumentedRow &row : rows) {
        for (int32_t code : row.codes) {
            documented.insert(code);
            runtime().reports.clear();
            TestRequest &request = newRequest(REQ_READ, 0);
            request.request.error = code;
            request.request.busy = 1;
            talven::CompleteRequest(&request.request);
            EXPECT_EQ(FIELD(request.request.hostStatus), row.status) << std::hex << code << " in: " << row.line;
            EXPECT_EQ(runtime().reports.size(), row.reported ? 1u : 0u) << std::hex << code << " in: " << row.line;
        }
    }
    // Every row of the error map is documented with its own code.
    for (const talven::ErrorMapRow *row = talven::ErrorMap; row->error != -1; ++row) {
        EXPECT_EQ(documented.count(row->error), 1u) << "undocumented error map row " << std::hex << row->error;
    }
}

TEST_F(DispatchTest, CompletionWithoutCallbackReturnsZero) {
    TestRequest &request = newRequest(REQ_READ, 40);
    // Port 40 makes the request fail at once, so completion runs inside the call. Without a
    // callback the result is 0, but status and busy flag must still be set as usual.
    request.request.completion = nullptr;
    EXPECT_EQ(call(request), 0);
    EXPECT_EQ(request.request.busy, 0);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
}

TEST_F(DispatchTest, WithoutHostServicesCookiesAreZero) {
    TestRequest &init = newRequest(REQ_INIT);
    // A second REQ_INIT with a null procedure takes away the host services that were in place. The
    // block is a local, and it stays valid for the length of the call.
    InitBlock block{nullptr, 0};
    init.request.buffer = &block;
    call(init);
    // Forgets what was logged up to here, so the check for an empty log covers only the read.
    host().log.clear();
    TestRequest &request = newRequest(REQ_READ, 1);
    // A nonzero start value shows that the driver stores 0 itself instead of leaving the field
    // alone.
    request.request.hostCookie = 55;
    call(request);
    EXPECT_EQ(FIELD(request.request.hostCookie), 0u);
    EXPECT_TRUE(host().log.empty()) << "no service is called once REQ_INIT removed the procedure";
    TestRequest &open = openPortRequest("COM1");
    call(open);
    EXPECT_EQ(FIELD(open.request.error), talven::ERR_TIMER) << "no timer can be created without host services";
}

}  // namespace
