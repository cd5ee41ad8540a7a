// A framing: what the frame cutter, the encoder, the read plan and the
// decoder know of it, one constant description per framing
// (framing_ascii.cpp, framing_binary.cpp), and the lookup from a unit.
#ifndef TALVEN_PROTOCOL_FRAMING_H
#define TALVEN_PROTOCOL_FRAMING_H

#include <stddef.h>
#include <stdint.h>

#include "framework/driver_request.h"
#include "protocol/device_table.h"
#include "protocol/read_plan.h"
#include "protocol/unit_entry.h"

namespace talven {

// A read position in an answer that knows where the answer ends.
struct FrameCursor {
    const uint8_t *at;
    const uint8_t *end;

    size_t left() const { return at < end ? static_cast<size_t>(end - at) : 0; }
    bool has(size_t bytes) const { return left() >= bytes; }
};

enum EndCodeResult : uint8_t {
    END_CODE_OK,     // acknowledged; the cursor is on the first data byte
    END_CODE_ERROR,  // the controller reported an error: responseCode holds it
    END_CODE_SHORT,  // the answer ends before its error code or detail
};

// A framing: what its frames can hold and how its answers look. The two
// are constants known where they are used, so that the read plan, the
// encoder and the receive path are compiled for each framing with its
// values in place; each framing's steps are functions of their own
// (frame_writers.h, frame_cutters.h, answer_ascii.h, answer_binary.h).
struct Framing {
    uint64_t addressLimit;  // wire addresses below it fit the command's address field
    int32_t maxBitCount;    // largest count of a bit command
    int32_t maxWordCount;   // largest word count a command asks for
    int16_t answerHead;     // bytes of an answer before its data; no answer is shorter
    int16_t maxAnswer;      // longest answer (without terminator) the receive path cuts out
    uint8_t wordBytes;      // characters or bytes of a 16-bit word in an answer
    bool bitsAndWordsOnly;  // other data types are refused rather than sent as word reads
    bool bitsAsCharacters;  // a bit read is answered one character per bit, whatever the area
    ReadMethod wordMethod;  // how a word area's answer is taken
    uint8_t refusedWrites;  // DeviceProperty bits of the areas it takes no write of
};

inline constexpr Framing asciiFraming = {
    100000,          // addressLimit: five address digits
    999,             // maxBitCount: three digits of bit count
    99,              // maxWordCount: two digits of word count
    4,               // answerHead: "1", CPU, "OK"
    219,             // maxAnswer: a terminator further on is never looked for
    4,               // wordBytes: four hex characters
    true,            // bitsAndWordsOnly
    true,            // bitsAsCharacters
    READ_HEX_WORDS,  // wordMethod
    0,               // refusedWrites: every area takes a write
};

inline constexpr Framing binaryFraming = {
    uint64_t{1} << 32,       // addressLimit: four address bytes
    INT32_MAX,               // maxBitCount: limited by the answer's length, not by a count field
    INT32_MAX,               // maxWordCount: the same
    4,                       // answerHead: command, end code, a byte, length
    4 + 255,                 // maxAnswer: the head and what its one length byte announces
    2,                       // wordBytes: two bytes, high first
    false,                   // bitsAndWordsOnly: other types go out as word reads
    false,                   // bitsAsCharacters: a bit read is a word read of the bits
    READ_BIG_ENDIAN_WORDS,   // wordMethod
    DEVICE_NO_BINARY_WRITE,  // refusedWrites
};

inline const Framing &framingOf(const UnitEntry &unit) { return unit.asciiFraming == 1 ? asciiFraming : binaryFraming; }

}  // namespace talven

#endif
