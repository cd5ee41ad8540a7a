/*
 * Turns host kit results into the C API's statuses, and statuses into text. statusOf makes the
 * choice, and both forms of report store it in the caller's talven_result, if there is one, and
 * return it. talven_result_text later builds a message from that stored result, starting with the
 * words of talven_strerror and adding the driver's own. The version calls stand apart from this.
 */
#include "capi/status.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hostkit/result_text.h"

namespace talven::capi {

int statusOf(const hostkit::Result &result) {
    using Kit = hostkit::Result::Kit;
    // An outcome of the kit itself decides before the driver's fields are looked at.
    switch (result.kit) {
    case Kit::WITHDRAWN: return TALVEN_E_WITHDRAWN;
    case Kit::CANCELLED: return TALVEN_E_CANCELLED;
    case Kit::REFUSED: return TALVEN_E_ARGUMENT;
    case Kit::NOT_OPEN: return TALVEN_E_CLOSED;
    case Kit::NO_DRIVER: return TALVEN_E_NO_DRIVER;
    case Kit::NONE: break;
    }
    // The error field counts only beside a failed host status; with HOST_STATUS_OK the result is a
    // success whatever error holds.
    if (result.hostStatus == HOST_STATUS_OK) return TALVEN_OK;
    switch (hostkit::errorKind(result.error)) {
    case hostkit::ErrorKind::CONNECTION: return TALVEN_E_NO_CONNECTION;
    case hostkit::ErrorKind::TIMEOUT: return TALVEN_E_TIMEOUT;
    case hostkit::ErrorKind::CONTROLLER: return TALVEN_E_CONTROLLER;
    case hostkit::ErrorKind::BAD_ANSWER: return TALVEN_E_BAD_ANSWER;
    case hostkit::ErrorKind::SETUP: return TALVEN_E_UNIT;
    case hostkit::ErrorKind::NONE:  // a host status without an error: refused all the same
    case hostkit::ErrorKind::REFUSED: break;
    }
    return TALVEN_E_REFUSED;
}

int report(const hostkit::Result &result, talven_result *out) {
    const int status = statusOf(result);
    if (out) {
        out->status = status;
        out->host_status = result.hostStatus;
        out->error = result.error;
    }
    return status;
}

int report(int status, talven_result *out) {
    if (out) {
        out->status = status;
        // Zeroed so that nothing from an earlier call stays in a result the program uses again.
        out->host_status = 0;
        out->error = 0;
    }
    return status;
}

}  // namespace talven::capi

using namespace talven;

extern "C" const char *talven_strerror(int status) {
    // The texts are literals: they last as long as the library is loaded and must not be freed.
    switch (status) {
    case TALVEN_OK: return "success";
    case TALVEN_E_ARGUMENT: return "invalid argument";
    case TALVEN_E_NO_DRIVER: return "the driver cannot be loaded";
    case TALVEN_E_HOST_OPEN: return "another host is open in this process";
    case TALVEN_E_LINE: return "the line cannot be opened";
    case TALVEN_E_NO_CONNECTION: return "no connection";
    case TALVEN_E_TIMEOUT: return "no answer within the time-out";
    case TALVEN_E_CONTROLLER: return "the controller answered with an error";
    case TALVEN_E_BAD_ANSWER: return "the answer made no sense";
    case TALVEN_E_REFUSED: return "the driver refused the request";
    case TALVEN_E_WITHDRAWN: return "withdrawn";
    case TALVEN_E_CANCELLED: return "cancelled";
    case TALVEN_E_CLOSED: return "the line is closed";
    case TALVEN_E_PENDING: return "the request has not ended";
    case TALVEN_E_ADDRESS: return "no such element";
    case TALVEN_E_NO_MEMORY: return "out of memory";
    case TALVEN_E_SIMULATOR: return "the simulator cannot start";
    case TALVEN_E_UNIT: return "the unit cannot be opened";
    default: return "unknown status";
    }
}

namespace {

std::string resultLine(const talven_result *result) {
    std::string line;
    if (!result) {
        line = talven_strerror(TALVEN_E_ARGUMENT);
    } else {
        line = talven_strerror(result->status);
        // The driver's words say more than the status when it saw the request.
        if (result->host_status != HOST_STATUS_OK && result->status != TALVEN_E_WITHDRAWN &&
            result->status != TALVEN_E_CANCELLED)
            line += ": " + hostkit::explainError(result->error);
        // Tested apart from the words above, so a withdrawn or cancelled result can still show its
        // numbers, as can an error beside HOST_STATUS_OK.
        if (result->host_status != HOST_STATUS_OK || result->error != 0)
            line += " (" + hostkit::statusText(result->host_status, result->error) + ")";
    }
    return line;
}

}  // namespace

extern "C" size_t talven_result_text(const talven_result *result, char *text, size_t size) {
    std::string line;
    try {
        line = resultLine(result);
    } catch (...) {
        // Out of memory: an empty text, never an exception into C.
    }
    if (text && size > 0) {
        // Cuts the text to leave room for the terminator: "invalid argument" with size 8 stores
        // "invalid" and its terminator.
        const size_t copied = line.size() < size ? line.size() : size - 1;
        std::memcpy(text, line.data(), copied);
        text[copied] = '\0';
    }
    // The full length, even if the text was cut, so a result of size or more means it did not fit.
    // A call with a null text or size 0 just measures.
    return line.size();
}

extern "C" const char *talven_version(void) { return TALVEN_VERSION_TEXT; }

extern "C" int talven_version_number(void) {
    // Version 2.3.4 gives 20304; the numbers sort in version order while minor and patch stay
    // below 100.
    return 10000 * TALVEN_VERSION_MAJOR_NUMBER + 100 * TALVEN_VERSION_MINOR_NUMBER + TALVEN_VERSION_PATCH_NUMBER;
}
