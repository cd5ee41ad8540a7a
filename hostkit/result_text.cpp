/*
 * Turns an internal error number into a kind, a sentence or a line of hex numbers. The kind and
 * the sentence come from the same three steps: success is settled first, then the range of codes
 * that carry a controller's error and detail, then a lookup in one constant table. A code that
 * none of these steps knows still gets an answer, so callers need no failure path. Nothing here
 * changes shared state, so calls may come in any order.
 */
#include "hostkit/result_text.h"

#include <cstdio>

#include "framework/error_codes.h"
#include "runtime/talven_runtime.h"

namespace talven::hostkit {
namespace {

// One row gives a code both its kind and its words, so adding a row serves errorKind and
// explainError together.
struct ErrorText {
    int32_t error;
    ErrorKind kind;
    const char *text;
};

// The driver's and the runtime's codes as a user meets them. Controller
// errors (0x1000xx) are worded from their code and detail instead.
const ErrorText ERROR_TEXTS[] = {
    {ERR_SHORT_WRITE, ErrorKind::CONNECTION, "the port took fewer bytes than the frame (the line is down)"},
    {ERR_PORT_CHECK, ErrorKind::CONNECTION, "the port is not ready (no connection)"},
    {ERR_NO_FRAME, ErrorKind::REFUSED, "the driver has no frame for this command"},
    {ERR_TIMER, ErrorKind::REFUSED, "the driver could not create a port timer"},
    {ERR_NO_SLOT, ErrorKind::REFUSED, "all 32 port slots of the driver are in use"},
    {ERR_PORT_NOT_OPEN, ErrorKind::REFUSED, "the port is not open"},
    {ERR_NOT_QUEUED, ErrorKind::REFUSED, "the request was in neither of the port's queues"},
    {ERR_TIMEOUT, ErrorKind::TIMEOUT, "no answer within the driver's response time-out"},
    {ERR_NULL_POINTER, ErrorKind::REFUSED, "the request is missing a buffer or record the command needs"},
    {ERR_ALREADY_QUEUED, ErrorKind::REFUSED, "the request record is still queued on its port"},
    {ERR_RECORD_IN_USE, ErrorKind::REFUSED, "the port record belongs to a port that is open"},
    {ERR_BAD_UNIT, ErrorKind::REFUSED, "the unit is not open"},
    {ERR_DATA_TYPE, ErrorKind::REFUSED, "the framing cannot carry this access to this area"},
    {ERR_BAD_DEVICE, ErrorKind::REFUSED, "the driver has no such device row"},
    {ERR_NO_UNIT_ENTRY, ErrorKind::REFUSED, "no unit entry is free on the port"},
    {ERR_EVENT_PROC, ErrorKind::CONNECTION, "the runtime refused to watch the port"},
    {ERR_RX_OVERFLOW, ErrorKind::BAD_ANSWER, "the receive buffer filled up without a complete answer"},
    {ERR_CONTROLLER, ErrorKind::BAD_ANSWER, "the controller's answer was neither OK nor ER"},
    {ERR_WRONG_CPU, ErrorKind::BAD_ANSWER, "the answer names another CPU than the unit's"},
    {ERR_BAD_RESPONSE, ErrorKind::BAD_ANSWER, "the answer is malformed or too short for its data"},
    {ERR_FRAMING_OPTION, ErrorKind::SETUP, "the unit address text has a framing other than -F0 or -F1"},
    {ERR_CPU_OPTION, ErrorKind::SETUP, "the unit address text has no CPU -C1 to -C4"},
    {ERR_NO_BINARY_WRITE, ErrorKind::REFUSED, "the binary framing has no write for this area"},
    {ERR_NEGATIVE_WRITE, ErrorKind::REFUSED, "the binary framing takes no negative value for this area"},
    {ERR_FRAMING_DIGIT, ErrorKind::SETUP, "the unit address text has -F without a digit"},
    {ERR_BAD_COUNT, ErrorKind::REFUSED, "the frame's count field cannot carry this count"},
    {ERR_BAD_ADDRESS, ErrorKind::REFUSED, "the address is beyond the ASCII frame's five digits"},
    {ERR_FRAME_TOO_LONG, ErrorKind::REFUSED, "the frame would not fit the transmit buffer"},
    {ERR_RESPONSE_TOO_LONG, ErrorKind::REFUSED, "the answer would be longer than a frame can be"},
    {ERR_DATA_TOO_LONG, ErrorKind::REFUSED, "the data would not fit the request buffer"},
    {ERR_ELEMENT_SIZE, ErrorKind::REFUSED, "the element size gives no whole byte"},
    {ERR_BUFFER_TOO_SMALL, ErrorKind::REFUSED, "the buffer has no room for the answer"},
    {RT_ERROR_BAD_HANDLE, ErrorKind::CONNECTION, "the runtime knows no such port"},
    {RT_ERROR_BAD_PORT_NAME, ErrorKind::SETUP, "the runtime does not take this port name"},
    {RT_ERROR_LINE_SETTINGS, ErrorKind::CONNECTION, "the serial device refuses the speed or character format"},
    {RT_ERROR_OPEN_FAILED, ErrorKind::CONNECTION, "the serial device cannot be opened"},
    {RT_ERROR_TOO_MANY_PORTS, ErrorKind::CONNECTION, "the runtime has no port handle left"},
    {RT_ERROR_EVENT_KIND, ErrorKind::REFUSED, "the runtime refused an event kind"},
    {RT_ERROR_NOT_CONNECTED, ErrorKind::CONNECTION, "not connected"},
    {RT_ERROR_CONNECTION_LOST, ErrorKind::CONNECTION, "the connection was lost (it is being made again)"},
    {RT_ERROR_DEVICE_LOST, ErrorKind::CONNECTION, "the serial device failed (it is being reopened)"},
    {RT_ERROR_CONNECTION_REFUSED, ErrorKind::CONNECTION, "the connection was refused"},
    {RT_ERROR_HOST_NOT_FOUND, ErrorKind::CONNECTION, "the host name could not be looked up"},
    {RT_ERROR_UNREACHABLE, ErrorKind::CONNECTION, "the host cannot be reached"},
};

// A linear search in which the first row wins if a code is listed twice. Null means the code has
// no row, and both callers then supply their own fallback.
const ErrorText *findText(int32_t error) {
    // The loop variable has to be a reference: the address returned is that of the table's row,
    // which outlives the call, where a copy's would dangle.
    for (const ErrorText &entry : ERROR_TEXTS)
        if (entry.error == error) return &entry;
    return nullptr;
}

// The lower bound is exclusive because ERR_CONTROLLER itself is an ordinary table row, an answer
// that was neither OK nor ER. The offsets 1 to 0xFFFF above it hold the error in the high byte and
// the detail in the low byte.
bool isControllerError(int32_t error) { return error > ERR_CONTROLLER && error <= ERR_CONTROLLER + 0xFFFF; }

}  // namespace

ErrorKind errorKind(int32_t internalError) {
    if (internalError == ERR_NONE) return ErrorKind::NONE;
    // Tested before the table, so a row whose code lay in this range would never be found.
    // explainError keeps the same order, and the two must stay in step for kind and words to
    // agree.
    if (isControllerError(internalError)) return ErrorKind::CONTROLLER;
    const ErrorText *entry = findText(internalError);
    // A code without a row counts as REFUSED, which matches the general sentence explainError
    // falls back to.
    return entry ? entry->kind : ErrorKind::REFUSED;
}

std::string explainError(int32_t internalError) {
    if (internalError == ERR_NONE) return "success";
    if (isControllerError(internalError)) {
        char text[64];
        // The range test leaves 1 to 0xFFFF here, so each half prints as exactly two digits and
        // the text fits the buffer. An offset of 0x0200 gives error 02, detail 00.
        int value = internalError - ERR_CONTROLLER;
        std::snprintf(text, sizeof text, "the controller answered error %02X, detail %02X", value >> 8, value & 0xFF);
        return text;
    }
    if (const ErrorText *entry = findText(internalError)) return entry->text;
    return "the driver failed the request";
}

std::string statusText(uint16_t hostStatus, int32_t internalError) {
    char text[64];
    // The status is padded to four digits, the internal error is not. The cast gives %X the
    // unsigned value it expects, so a negative error prints as its 32-bit pattern: -1 becomes
    // 0xFFFFFFFF. Even that longest text, 45 characters, fits the buffer.
    std::snprintf(text, sizeof text, "host status 0x%04X, internal error 0x%X", hostStatus,
                  static_cast<uint32_t>(internalError));
    return text;
}

}  // namespace talven::hostkit
