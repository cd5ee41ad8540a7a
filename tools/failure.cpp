/*
 * Turns the host kit's error kinds into the tool's exit codes and one-line failures.
 */
#include "tools/failure.h"

namespace talven::tool {

// The numbers here repeat the values of enum Exit by hand, so a change to one needs the same
// change to the other.
const char *const EXIT_CODE_HELP =
    "Exit codes:\n"
    "  0  success (poll: every read of every cycle succeeded)\n"
    "  1  the driver refused the request, or the tool could not start\n"
    "  2  usage error: nothing was sent\n"
    "  3  connection: the port cannot be opened, the connection was refused, no connection, the line was lost\n"
    "  4  time-out: no answer within --timeout\n"
    "  5  the controller answered with an error code\n"
    "  6  the answer made no sense (wrong CPU, malformed)\n"
    "  poll exits with the code of the last failure of any cycle.";

Exit exitFor(hostkit::ErrorKind kind) {
    switch (kind) {
    case hostkit::ErrorKind::NONE: return Exit::OK;
    case hostkit::ErrorKind::CONNECTION: return Exit::CONNECTION;
    case hostkit::ErrorKind::TIMEOUT: return Exit::TIMEOUT;
    case hostkit::ErrorKind::CONTROLLER: return Exit::CONTROLLER;
    case hostkit::ErrorKind::BAD_ANSWER: return Exit::BAD_ANSWER;
    case hostkit::ErrorKind::SETUP: return Exit::USAGE;
    // REFUSED leaves the switch for FAILED, as does a value outside the listed kinds.
    case hostkit::ErrorKind::REFUSED: break;
    }
    return Exit::FAILED;
}

// Returns the exception for the caller to throw. The result must be a failed one: kind NONE would
// carry exit code 0.
Failure failureOf(const hostkit::Result &result, const std::string &subject) {
    return Failure(exitFor(result.kind()), subject + ": " + result.describe());
}

}  // namespace talven::tool
