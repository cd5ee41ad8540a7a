// The steps every answer goes through, and the table of steps each
// framing supplies. Private to protocol/.
#ifndef TALVEN_PROTOCOL_DECODE_STEPS_H
#define TALVEN_PROTOCOL_DECODE_STEPS_H

#include <stddef.h>
#include <stdint.h>

#include "framework/driver_request.h"
#include "port/port_record.h"

namespace talven {

// A read position in an answer that knows where the answer ends.
struct FrameCursor {
    const uint8_t *at;
    const uint8_t *end;

    size_t left() const { return at < end ? static_cast<size_t>(end - at) : 0; }
    bool has(size_t bytes) const { return left() >= bytes; }
};

enum EndCodeResult : uint8_t {
    END_CODE_OK,      // acknowledged; the cursor is on the first data byte
    END_CODE_ERROR,   // the controller reported an error: responseCode holds it
    END_CODE_SHORT,   // the answer ends before its error code or detail
};

struct DecodeSteps {
    bool asciiFraming;
    // ERR_NONE, or the header's fault; the cursor ends where the end code starts.
    int32_t (*checkResponseHeader)(const UnitEntry &unit, FrameCursor &cursor);
    EndCodeResult (*decodeEndCode)(FrameCursor &cursor, uint16_t *responseCode);
    // One 16-bit data word of the framing; the caller has checked the room.
    uint16_t (*takeWord)(FrameCursor &cursor);
};

extern const DecodeSteps asciiDecodeSteps;
extern const DecodeSteps binaryDecodeSteps;

// Header, end code and, for a read, the data into the request's buffer.
void decodeAnswer(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength,
                  const DecodeSteps &steps, bool read);

// The controller's error codes: the two characters after "ER", or the
// binary end code. Returns false for a code outside the table.
bool lookUpErrorCode(const uint8_t *characters, uint8_t *value);
bool knownErrorCode(uint8_t endCode);

// "0"-"9" and "A"-"F"; everything else, lower-case letters too, counts 0.
uint32_t hexDigitValue(uint8_t character);

// Four hex characters; moves the cursor by four.
uint16_t parseHexWord(FrameCursor &cursor);

}  // namespace talven

#endif
