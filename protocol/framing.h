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

// What a framing's frames can hold and how its answers look: constants,
// known where they are used, so that the read plan and the encoder are
// compiled for each framing with its values in place.
struct FramingRules {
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

inline constexpr FramingRules asciiRules = {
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

inline constexpr FramingRules binaryRules = {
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

struct Framing : FramingRules {

    // The length of the first answer held in `bytes`, without its
    // terminator; 0 while it has not all arrived. `held` is at least
    // answerHead.
    int16_t (*cutFrame)(const uint8_t *bytes, int16_t held);

    // Bytes of a write's frame; the frame writers, called once the request
    // passed every refusal before sending. putWrite returns ERR_NONE or the
    // refusal found while writing.
    int32_t (*writeLength)(const DriverRequest *request, const DeviceEntry &device);
    void (*putRead)(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                    const ReadPlan &plan, uint8_t *&cursor);
    int32_t (*putWrite)(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                        uint8_t *&cursor);

    // ERR_NONE, or the header's fault; the cursor ends where the end code starts.
    int32_t (*checkHeader)(const UnitEntry &unit, FrameCursor &cursor);
    EndCodeResult (*readEndCode)(FrameCursor &cursor, uint16_t *responseCode);
    // One 16-bit data word; the caller has checked the room.
    uint16_t (*takeWord)(FrameCursor &cursor);
};

extern const Framing asciiFraming;
extern const Framing binaryFraming;

inline const Framing &framingOf(const UnitEntry &unit) { return unit.asciiFraming == 1 ? asciiFraming : binaryFraming; }

}  // namespace talven

#endif
