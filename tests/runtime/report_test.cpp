// The ordinal table, ReportDriverError and the serial-support count.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace talven::testing {
namespace {

TEST(Ordinals, EveryOperationTheDriverUsesAndNothingElse) {
    // Built from the operation table itself, one constant for each entry, so an operation added to
    // the table is checked without an edit here.
    const int32_t known[] = {
#define TALVEN_RUNTIME_KNOWN(constant, ordinal, name, member, result, parameters, arguments) constant,
        TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_KNOWN)
#undef TALVEN_RUNTIME_KNOWN
    };
    std::vector<void *> seen;
    for (int32_t ordinal : known) {
        void *operation = HostRuntimeProcAddress(ordinal);
        EXPECT_NE(operation, nullptr) << ordinal;
        // Two ordinals that lead to the same function would mean a mixed-up entry, which the null
        // check alone would not show.
        for (void *other : seen) EXPECT_NE(operation, other) << ordinal;
        seen.push_back(operation);
    }
    // Numbers below, between and above those in use. One that is later given to an operation has
    // to leave this list.
    for (int32_t ordinal : {-1, 0, 1, 12, 14, 19, 26, 32, 36, 39, 46, 50, 61, 63, 1000})
        EXPECT_EQ(HostRuntimeProcAddress(ordinal), nullptr) << ordinal;
}

TEST(SerialSupport, LoadAndReleaseKeepACount) {
    // The count belongs to the whole process, so the test compares with where it started and not
    // with 0.
    int start = talvenRuntimeSerialSupportCount();
    EXPECT_NE(ops().serialSupportLoad(0, 0, 0, 0, 0), 0);
    EXPECT_NE(ops().serialSupportLoad(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(talvenRuntimeSerialSupportCount(), start + 2);
    ops().serialSupportRelease();
    ops().serialSupportRelease();
    EXPECT_EQ(talvenRuntimeSerialSupportCount(), start);
}

// Port, unit, error and status all differ, so a report that swaps two of them fails the tests
// below.
DriverRequest failedRequest() {
    DriverRequest request;
    std::memset(&request, 0, sizeof request);
    request.command = REQ_READ;
    request.port = 3;
    request.unit = 2;
    request.error = 0x100201;
    request.hostStatus = 0x2008;
    return request;
}

TEST(ReportDriverError, GoesToTheLogAsOneLine) {
    std::vector<std::string> lines;
    talvenRuntimeSetLogSink([](void *context,
                               const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); },
                            &lines);
    DriverRequest request = failedRequest();
    ops().reportDriverError(&request);
    // Removed before the first ASSERT, which may leave the function early while the sink still
    // points at the local lines.
    talvenRuntimeSetLogSink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // The codes are expected in hexadecimal and the other fields in decimal, with REQ_READ shown
    // as 4.
    for (const char *part : {"command 4", "port 3", "unit 2", "0x100201", "0x2008"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in: " << lines[0];
    // The sink gets the line without its line feed.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(ReportDriverError, GoesToTheHostsSinkWhenItHasOne) {
    struct Seen {
        std::vector<TalvenDriverError> reports;
        int logLines = 0;
    } seen;
    talvenRuntimeSetDriverErrorSink(
        [](void *context, const TalvenDriverError *report) {
            // Copies the report, so that the checks do not depend on the pointer staying good
            // after the callback.
            static_cast<Seen *>(context)->reports.push_back(*report);
        },
        &seen);
    // Installed together with the error sink, so that a report sent to both would be counted here.
    // The last check wants 0: the host's sink replaces the log line.
    talvenRuntimeSetLogSink([](void *context, const char *) { ++static_cast<Seen *>(context)->logLines; }, &seen);
    DriverRequest request = failedRequest();
    ops().reportDriverError(&request);
    talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
    talvenRuntimeSetLogSink(nullptr, nullptr);
    ASSERT_EQ(seen.reports.size(), 1u);
    const TalvenDriverError &report = seen.reports[0];
    EXPECT_EQ(report.command, REQ_READ);
    EXPECT_EQ(report.port, 3);
    EXPECT_EQ(report.unit, 2);
    EXPECT_EQ(report.error, 0x100201);
    EXPECT_EQ(report.hostStatus, 0x2008);
    // The report carries the address of the driver's own request, not of a copy.
    EXPECT_EQ(report.request, &request);
    EXPECT_EQ(seen.logLines, 0);
}

}  // namespace
}  // namespace talven::testing
