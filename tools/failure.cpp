#include "tools/failure.h"

#include <cstdio>

#include "framework/error_codes.h"
#include "runtime/talven_runtime.h"

namespace talven::tool {
namespace {

struct ErrorText {
    int32_t error;
    Exit exit;
    const char *text;
};

// The driver's and the runtime's codes as a user meets them. Controller
// errors (0x1000xx) are worded from their code and detail instead.
const ErrorText ERROR_TEXTS[] = {
    {ERR_SHORT_WRITE, Exit::CONNECTION, "the port took fewer bytes than the frame (the line is down)"},
    {ERR_PORT_CHECK, Exit::CONNECTION, "the port is not ready (no connection)"},
    {ERR_NO_FRAME, Exit::FAILED, "the driver has no frame for this command"},
    {ERR_TIMER, Exit::FAILED, "the driver could not create a port timer"},
    {ERR_NO_SLOT, Exit::FAILED, "all 32 port slots of the driver are in use"},
    {ERR_PORT_NOT_OPEN, Exit::FAILED, "the port is not open"},
    {ERR_TIMEOUT, Exit::TIMEOUT, "no answer within the driver's response time-out"},
    {ERR_BAD_UNIT, Exit::FAILED, "the unit is not open"},
    {ERR_DATA_TYPE, Exit::FAILED, "the framing cannot carry this access to this area"},
    {ERR_BAD_DEVICE, Exit::FAILED, "the driver has no such device row"},
    {ERR_NO_UNIT_ENTRY, Exit::FAILED, "no unit entry is free on the port"},
    {ERR_EVENT_PROC, Exit::CONNECTION, "the runtime refused to watch the port"},
    {ERR_RX_OVERFLOW, Exit::BAD_ANSWER, "the receive buffer filled up without a complete answer"},
    {ERR_CONTROLLER, Exit::BAD_ANSWER, "the controller's answer was neither OK nor ER"},
    {ERR_WRONG_CPU, Exit::BAD_ANSWER, "the answer names another CPU than the unit's"},
    {ERR_BAD_RESPONSE, Exit::BAD_ANSWER, "the answer is malformed or too short for its data"},
    {ERR_FRAMING_OPTION, Exit::USAGE, "the unit address text has a framing other than -F0 or -F1"},
    {ERR_CPU_OPTION, Exit::USAGE, "the unit address text has no CPU -C1 to -C4"},
    {ERR_NO_BINARY_WRITE, Exit::FAILED, "the binary framing has no write for this area"},
    {ERR_NEGATIVE_WRITE, Exit::FAILED, "the binary framing takes no negative value for this area"},
    {ERR_FRAMING_DIGIT, Exit::USAGE, "the unit address text has -F without a digit"},
    {ERR_BAD_COUNT, Exit::FAILED, "the frame's count field cannot carry this count"},
    {ERR_BAD_ADDRESS, Exit::FAILED, "the address is beyond the ASCII frame's five digits"},
    {ERR_FRAME_TOO_LONG, Exit::FAILED, "the frame would not fit the transmit buffer"},
    {ERR_RESPONSE_TOO_LONG, Exit::FAILED, "the answer would be longer than a frame can be"},
    {ERR_DATA_TOO_LONG, Exit::FAILED, "the data would not fit the request buffer"},
    {ERR_ELEMENT_SIZE, Exit::FAILED, "the element size gives no whole byte"},
    {RT_ERROR_BAD_HANDLE, Exit::CONNECTION, "the runtime knows no such port"},
    {RT_ERROR_BAD_PORT_NAME, Exit::USAGE, "the runtime does not take this port name"},
    {RT_ERROR_LINE_SETTINGS, Exit::CONNECTION, "the serial device refuses the speed or character format"},
    {RT_ERROR_OPEN_FAILED, Exit::CONNECTION, "the serial device cannot be opened"},
    {RT_ERROR_TOO_MANY_PORTS, Exit::CONNECTION, "the runtime has no port handle left"},
    {RT_ERROR_EVENT_KIND, Exit::FAILED, "the runtime refused an event kind"},
    {RT_ERROR_NOT_CONNECTED, Exit::CONNECTION, "not connected"},
    {RT_ERROR_CONNECTION_LOST, Exit::CONNECTION, "the connection was lost (it is being made again)"},
    {RT_ERROR_DEVICE_LOST, Exit::CONNECTION, "the serial device failed (it is being reopened)"},
    {RT_ERROR_CONNECTION_REFUSED, Exit::CONNECTION, "the connection was refused"},
    {RT_ERROR_HOST_NOT_FOUND, Exit::CONNECTION, "the host name could not be looked up"},
    {RT_ERROR_UNREACHABLE, Exit::CONNECTION, "the host cannot be reached"},
};

const ErrorText *findText(int32_t error) {
    for (const ErrorText &entry : ERROR_TEXTS)
        if (entry.error == error) return &entry;
    return nullptr;
}

bool isControllerError(int32_t error) { return error > ERR_CONTROLLER && error <= ERR_CONTROLLER + 0xFFFF; }

}  // namespace

Exit exitFor(int32_t internalError) {
    if (isControllerError(internalError)) return Exit::CONTROLLER;
    const ErrorText *entry = findText(internalError);
    return entry ? entry->exit : Exit::FAILED;
}

std::string explainError(int32_t internalError) {
    char text[96];
    if (isControllerError(internalError)) {
        int value = internalError - ERR_CONTROLLER;
        std::snprintf(text, sizeof text, "the controller answered error %02X, detail %02X", value >> 8, value & 0xFF);
        return text;
    }
    if (const ErrorText *entry = findText(internalError)) return entry->text;
    std::snprintf(text, sizeof text, "the driver failed the request");
    return text;
}

std::string statusText(uint16_t hostStatus, int32_t internalError) {
    char text[64];
    std::snprintf(text, sizeof text, "host status 0x%04X, internal error 0x%X", hostStatus,
                  static_cast<uint32_t>(internalError));
    return text;
}

Failure failureOf(const hostkit::Result &result, const std::string &subject) {
    using Kit = hostkit::Result::Kit;
    switch (result.kit) {
        case Kit::NONE:
            return Failure(exitFor(result.error), subject + ": " + explainError(result.error) + " (" +
                                                      statusText(result.hostStatus, result.error) + ")");
        case Kit::WITHDRAWN:
            // Only the tool itself withdraws requests: when its own wait ran out.
            return Failure(Exit::TIMEOUT, subject + ": no answer in time (withdrawn, " +
                                              statusText(result.hostStatus, result.error) + ")");
        case Kit::NOT_OPEN:
            return Failure(Exit::CONNECTION, subject + ": the port is closed");
        case Kit::NO_DRIVER:
            return Failure(Exit::FAILED, subject + ": the driver serves no request");
        case Kit::REFUSED:
        case Kit::CANCELLED:
            break;
    }
    return Failure(Exit::FAILED, subject + ": " + result.describe());
}

}  // namespace talven::tool
