// The driver's one list of internal error codes (the request's `error`).
//
// Families: small numbers for the driver's own conditions; CONTROLLER_ERROR
// plus end code * 256 plus detail for errors the controller answers; 0x2000xx
// for faults in the unit address or in a frame before or after the exchange;
// and the host runtime's own non-zero results, passed through unchanged
// (16-bit values, so they never reach the 0x100000 and 0x200000 families).
#ifndef TALVEN_FRAMEWORK_ERROR_CODES_H
#define TALVEN_FRAMEWORK_ERROR_CODES_H

#include <stdint.h>

namespace talven {

enum ErrorCode : int32_t {
    ERR_NONE = 0,
    ERR_SHORT_WRITE = 10,     // port status after a short write (the request then times out with 20);
                              // as a runtime result, host status 0x4015
    ERR_PORT_CHECK = 11,      // PortCheck refused the port before a unit's probe
    ERR_NO_FRAME = 15,        // unknown command, or a command with no frame or no decoder
    ERR_TIMER = 16,           // a port timer could not be created
    ERR_NO_SLOT = 17,         // all port slots are in use
    ERR_PORT_NOT_OPEN = 18,   // port number out of range or not open
    ERR_NOT_QUEUED = 19,      // REQ_CANCEL: the request was in neither queue
    ERR_TIMEOUT = 20,         // no answer or no connection in time
    ERR_BAD_UNIT = 22,        // unit index out of range or not open
    ERR_DATA_TYPE = 24,       // a data type the framing cannot carry for this device
    ERR_BAD_DEVICE = 25,      // device number with no row in the device table
    ERR_NO_UNIT_ENTRY = 26,   // no unit entry free or bound to the CPU
    ERR_EVENT_PROC = 34,      // PortSetEventProc refused a registration
    ERR_NULL_POINTER = 35,    // a buffer, parameter block or record pointer the command needs is null
    ERR_ALREADY_QUEUED = 36,  // the record submitted is still on one of its port's queues (reported only)
    ERR_RECORD_IN_USE = 37,   // REQ_OPEN_PORT with the port record of a port that is open
    ERR_RX_OVERFLOW = 256,    // receive buffer filled without yielding a frame

    ERR_CONTROLLER = 0x100000,  // + end code * 256 + detail code

    ERR_WRONG_CPU = 0x200001,        // the answer names another CPU than the unit's
    ERR_BAD_RESPONSE = 0x200002,     // malformed answer: header, or too short for its data
    ERR_FRAMING_OPTION = 0x200003,   // unit address: framing other than 0 or 1
    ERR_CPU_OPTION = 0x200004,       // unit address: CPU missing or outside 1 to 4
    ERR_NO_BINARY_WRITE = 0x200005,  // binary write to "TS" or "CS"
    ERR_NEGATIVE_WRITE = 0x200006,   // binary write of a negative value to "TP" "TI" "CP" "CI"
    ERR_FRAMING_DIGIT = 0x200021,    // unit address: framing option without a digit

    // Requests refused before anything is written to the port.
    ERR_BAD_COUNT = 0x200011,          // negative count, or one the frame's count field cannot carry
    ERR_BAD_ADDRESS = 0x200012,        // wire address beyond the ASCII frame's five digits
    ERR_FRAME_TOO_LONG = 0x200013,     // the frame would not fit the 270-byte transmit buffer
    ERR_RESPONSE_TOO_LONG = 0x200014,  // the answer could never be received (longer than a frame can be)
    ERR_DATA_TOO_LONG = 0x200015,      // the data would not fit the buffer's 256-byte data area
    ERR_ELEMENT_SIZE = 0x200016,       // elementBits of 0, or one that gives no whole byte to read
    ERR_BUFFER_TOO_SMALL = 0x200017,   // REQ_ADDRESS_TEXT: no room even for the terminator
};

// The code of an error the controller answers: its end code (the binary
// one, or that of the two characters after "ER") and the detail code.
constexpr int32_t controllerError(uint8_t endCode, uint8_t detail = 0) {
    return ERR_CONTROLLER + endCode * 256 + detail;
}

}  // namespace talven

#endif
