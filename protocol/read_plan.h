// What a read asks the controller for and what its answer must hold.
//
// The encoder writes the count field from this plan and the decoder
// consumes and stores by it, so the two always agree: a read asks for at
// least every word the decoder consumes, and a read whose frame, answer or
// stored data cannot fit is refused before anything is sent.
#ifndef TALVEN_PROTOCOL_READ_PLAN_H
#define TALVEN_PROTOCOL_READ_PLAN_H

#include <stdint.h>

#include "framework/driver_request.h"

namespace talven {

struct Framing;

enum ReadMethod : uint8_t {
    READ_BIT_CHARACTERS,    // ASCII bit read: one character per bit
    READ_HEX_WORDS,         // ASCII word area: four hex digits per word
    READ_BIG_ENDIAN_WORDS,  // binary word area, and binary bit reads (words of bits)
    READ_SLIDING_WINDOW,    // word access to a bit area: one window per element
    READ_RAW_BYTES,         // binary data type 4: the answer's data bytes as received
    READ_UNSUPPORTED_TYPE,  // binary data type other than 0, 1, 4: fails on the answer with 24
};

struct ReadPlan {
    int32_t error;  // 0, or why the read is refused before sending
    ReadMethod method;
    uint16_t wireCount;        // the count field of the command frame
    uint16_t unitsConsumed;    // bit characters (ASCII bit reads) or words the decoder takes
    uint16_t answerDataBytes;  // bytes of data the answer must hold after its 4-byte head
    uint16_t storedBytes;      // bytes the decoder writes at the start of the buffer
};

ReadPlan planRead(const DriverRequest *request, const Framing &framing);

// The converted word count of a word read of X Y I E L M TU CU:
// 1 + ceil(count / 17).
inline int32_t convertedWordCount(int32_t count) {
    if (count <= 0) return 1;
    return 1 + (count + 16) / 17;
}

// Words a sliding window consumes for `count` elements: none for 0,
// else max(2, ceil((count + 15) / 16)).
inline int32_t slidingWindowWords(int32_t count) {
    if (count <= 0) return 0;
    const int32_t words = (count + 30) / 16;
    return words > 2 ? words : 2;
}

}  // namespace talven

#endif
