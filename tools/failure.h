// How the talven command fails: one line for the user and an exit code
// that tells scripts what kind of failure it was.
#ifndef TALVEN_TOOLS_FAILURE_H
#define TALVEN_TOOLS_FAILURE_H

#include <stdexcept>
#include <string>

#include "hostkit/host.h"

namespace talven::tool {

// Exit codes, documented in the README and in --help; scripts rely on them.
enum class Exit : int {
    OK = 0,
    FAILED = 1,      // the driver refused the request, or the tool could not start
    USAGE = 2,       // bad arguments: nothing was sent
    CONNECTION = 3,  // the port cannot be opened, or no connection / the line is down
    TIMEOUT = 4,     // no answer within the response time-out
    CONTROLLER = 5,  // the controller answered with an error code
    BAD_ANSWER = 6,  // the answer made no sense (wrong CPU, malformed)
};

// The exit codes as --help lists them.
extern const char *const EXIT_CODE_HELP;

class Failure : public std::runtime_error {
public:
    Failure(Exit code, const std::string &message) : std::runtime_error(message), code_(code) {}
    Exit code() const { return code_; }

private:
    Exit code_;
};

// Why a request that the driver (or the host kit) ended did not succeed,
// in the host kit's words. `subject` names what was asked ("read D100 (4
// words)").
Failure failureOf(const hostkit::Result &result, const std::string &subject);

// The exit code for a kind of failure.
Exit exitFor(hostkit::ErrorKind kind);

}  // namespace talven::tool

#endif
