// The binary framing. Commands: a 12-byte big-endian head (command, CPU,
// length, device code, address, count), then the data of a write.
// Answers: a four-byte head (command with bit 7 set, end code, a byte not
// examined, length of what follows), then the data of a read, or the
// detail code after an error.
#include "framework/error_codes.h"
#include "protocol/answer_binary.h"
#include "protocol/decoder_parts.h"
#include "protocol/frame_cutters.h"
#include "protocol/frame_rules.h"
#include "protocol/frame_writers.h"
#include "protocol/framing.h"

namespace talven {

namespace {

enum : uint8_t {
    BINARY_READ = 0x11,
    BINARY_BIT_WRITE = 0x02,
    BINARY_WORD_WRITE = 0x12,
};

enum {
    BINARY_HEAD = 12,
    BINARY_LENGTH_EXCLUDES = 4,  // the command's length field counts the bytes after itself
    BINARY_ANSWER_HEAD = BinaryAnswer::HEAD,
    BINARY_ANSWER_LENGTH_AT = 3,  // the answer head's length byte
    // The head and what its one length byte can announce.
    BINARY_MAX_ANSWER = BINARY_ANSWER_HEAD + 255,
};

// The counts are limited by the answer's length before the count field.
const int32_t NO_COUNT_LIMIT = INT32_MAX;

}  // namespace

// ---- Cutting answers

int16_t cutBinaryFrame(const uint8_t *bytes, int16_t held) {
    const int16_t length = static_cast<int16_t>(bytes[BINARY_ANSWER_LENGTH_AT] + BINARY_ANSWER_HEAD);
    return held < length ? 0 : length;
}

namespace {

// ---- Commands

bool bitAccess(const DriverRequest *request) { return request->dataType == DATA_BITS; }

void putBigEndian16(uint32_t value, uint8_t *&cursor) {
    *cursor++ = static_cast<uint8_t>(value >> 8);
    *cursor++ = static_cast<uint8_t>(value);
}

void putBigEndian32(uint32_t value, uint8_t *&cursor) {
    putBigEndian16(value >> 16, cursor);
    putBigEndian16(value & 0xFFFFu, cursor);
}

void putBinaryHead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, uint8_t command,
                   int32_t dataBytes, uint32_t count, uint8_t *&cursor) {
    // A local copy: stores of bytes could alias the caller's cursor.
    uint8_t *at = cursor;
    *at++ = command;
    *at++ = unit.cpu;
    putBigEndian16(static_cast<uint32_t>(BINARY_HEAD - BINARY_LENGTH_EXCLUDES + dataBytes), at);
    putBigEndian16(device.deviceCode, at);
    putBigEndian32(protocolAddress(request, device), at);
    putBigEndian16(count, at);
    cursor = at;
}

int32_t dataBytes(const DriverRequest *request) { return bitAccess(request) ? request->count : 2 * request->count; }

}  // namespace

int32_t binaryWriteLength(const DriverRequest *request, const DeviceEntry &) {
    return BINARY_HEAD + dataBytes(request);
}

void putBinaryRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, const ReadPlan &plan,
                   uint8_t *&cursor) {
    putBinaryHead(request, unit, device, BINARY_READ, 0, plan.wireCount, cursor);
}

int32_t putBinaryWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                       uint8_t *&cursor) {
    const bool bits = bitAccess(request);
    const int32_t count = request->count;
    // A local copy: stores of bytes could alias the caller's cursor.
    uint8_t *at = cursor;
    putBinaryHead(request, unit, device, bits ? BINARY_BIT_WRITE : BINARY_WORD_WRITE, dataBytes(request),
                  static_cast<uint32_t>(count), at);
    if (bits) {
        for (int32_t i = 0; i < count; ++i) *at++ = bitOfBuffer(request, i) ? 0x01 : 0x00;
    } else {
        const bool checkSign = refusesNegativeWrite(device);
        for (int32_t i = 0; i < count; ++i) {
            const uint16_t value = wordOfBuffer(request, i);
            if (checkSign && value >= 0x8000u) {
                cursor = at;
                return ERR_NEGATIVE_WRITE;
            }
            putBigEndian16(value, at);
        }
    }
    cursor = at;
    return ERR_NONE;
}

static_assert(binaryFraming.answerHead == BINARY_ANSWER_HEAD && binaryFraming.maxAnswer == BINARY_MAX_ANSWER &&
                  binaryFraming.maxBitCount == NO_COUNT_LIMIT && binaryFraming.maxWordCount == NO_COUNT_LIMIT,
              "the framing says what the cutter takes");

}  // namespace talven
