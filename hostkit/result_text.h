// Results in words, as a user reads them: what went wrong, then the host
// status and the internal error in hex for the log and the manual.
//
//   Result r = port->read(target, words, sizeof words);
//   if (!r.ok()) std::fprintf(stderr, "read D100: %s\n", r.describe().c_str());
//   // read D100: the controller answered error 02, detail 00
//   //            (host status 0x2009, internal error 0x100200)
//
// The controller's error codes are worded by their code and detail only:
// what each code means is the controller's, not known to the driver.
#ifndef TALVEN_HOSTKIT_RESULT_TEXT_H
#define TALVEN_HOSTKIT_RESULT_TEXT_H

#include <cstdint>
#include <string>

namespace talven::hostkit {

// What kind of failure an internal error stands for; hosts choose retries
// and exit codes by it.
enum class ErrorKind : uint8_t {
    NONE,        // 0: no error
    CONNECTION,  // the port cannot be opened, no connection, the line is down
    TIMEOUT,     // no answer within the driver's response time-out
    CONTROLLER,  // the controller answered with an error code (0x1000xx)
    BAD_ANSWER,  // the answer made no sense: wrong CPU, malformed, overflow
    SETUP,       // the unit address text or the port name is wrong
    REFUSED,     // the driver refused the request before sending it
};

ErrorKind errorKind(int32_t internalError);

// The words for an internal error, without the numbers: "no answer within
// the driver's response time-out", "the controller answered error 02,
// detail 00".
std::string explainError(int32_t internalError);

// "host status 0x2008, internal error 0x14"
std::string statusText(uint16_t hostStatus, int32_t internalError);

}  // namespace talven::hostkit

#endif
