// The command frame encoder: any request either is refused with one of the
// encoder's errors, for the reason that error names, or becomes one frame
// that the simulated controller takes whole and executes. Nothing is
// written outside the 270-byte transmit buffer, which sits at the very end
// of its allocation, nor into the request's buffer.
//
// The controller's answer then goes back through the driver's decoder, as
// the receive path would hand it over: a read stores exactly the
// controller's data and nothing beyond its plan, a write leaves in the
// controller's memory exactly the data of the request, and an error answer
// becomes the controller error the answer names.
//
// Input:
//   byte 0     bits 0-1 the request: 0 and 3 REQ_READ, 1 REQ_WRITE, 2 a unit
//              probe (REQ_PROBE_UNIT, its fields replaced by the probe's)
//              bit 2 binary framing
//   byte 1     CPU: 1 + value mod 4
//   byte 2     dataType, as is
//   byte 3     device: value mod 40, 39 standing for -1
//   bytes 4-5  count, little-endian, signed
//   bytes 6-9  address, little-endian, signed
//   byte 10    elementBits: 16, 1, 8, 32, 0, 4, 17, -16 by its low 3 bits
//   the rest   the first bytes of the request's buffer (the data of a write)
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "framework/error_codes.h"
#include "fuzz_host.h"
#include "port/port_record.h"
#include "protocol/decoder.h"
#include "protocol/device_table.h"
#include "protocol/encoder.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"
#include "sim/controller_memory.h"
#include "sim/controller_session.h"

using talven_fuzz::fail;
namespace sim = talven::sim;

namespace {

enum { HEADER_BYTES = 11 };

const int16_t elementSizes[8] = {16, 1, 8, 32, 0, 4, 17, -16};

// Every area of every CPU holds a different pattern, so data taken from
// the wrong place shows.
sim::ControllerMemory &controller() {
    static sim::ControllerMemory *memory = [] {
        auto *filled = new sim::ControllerMemory;
        std::vector<uint16_t> words(sim::kMaxWordsPerCommand);
        for (int cpu = sim::kFirstCpu; cpu <= sim::kLastCpu; ++cpu) {
            for (const sim::AreaInfo *area = sim::areasBegin(); area != sim::areasEnd(); ++area) {
                // Word access to a bit area moves 16 bits per word.
                const uint32_t stride = area->kind == sim::AreaKind::Bits ? 16 : 1;
                const uint32_t total = sim::kAreaElements / stride;
                for (uint32_t first = 0; first < total; first += sim::kMaxWordsPerCommand) {
                    const uint32_t n =
                        total - first < sim::kMaxWordsPerCommand ? total - first : sim::kMaxWordsPerCommand;
                    for (uint32_t w = 0; w < n; ++w) {
                        const uint32_t i = first + w;
                        words[w] = static_cast<uint16_t>(i * 0x9E37u + static_cast<uint32_t>(cpu) * 0x3C5Au +
                                                         area->memoryIndex * 0x1111u);
                    }
                    filled->writeWords(cpu, *area, first * stride, n, words.data());
                }
            }
        }
        return filled;
    }();
    return *memory;
}

enum Kind { KIND_READ, KIND_WRITE, KIND_PROBE };

struct Request {
    Kind kind;
    bool binary;
    DriverRequest fields;
    UnitEntry unit;
    uint8_t *buffer;  // REQUEST_BUFFER_BYTES
};

bool isWriteProtectedBinary(int32_t device) { return device == 10 || device == 14; }
bool refusesNegativeBinary(int32_t device) { return device == 8 || device == 9 || device == 12 || device == 13; }
bool isBitStepRow(int32_t device) { return device >= 15 && device <= 22; }
bool isWordAreaRow(int32_t device) {
    return (device >= 8 && device <= 10) || (device >= 12 && device <= 14) || (device >= 30 && device <= 36);
}

uint16_t bufferWord(const uint8_t *buffer, int32_t index) {
    uint16_t value;
    memcpy(&value, buffer + 2 * index, sizeof value);
    return value;
}

bool bufferBit(const uint8_t *buffer, int32_t index) { return ((buffer[index / 8] >> (index % 8)) & 1u) != 0; }

// The refusals the encoder may answer with, each only for its own reason.
void checkRefusal(const Request &q, int32_t status) {
    const DriverRequest &r = q.fields;
    const bool ascii = !q.binary;
    const bool write = q.kind == KIND_WRITE;
    if (q.kind == KIND_PROBE) fail("the probe was refused with 0x%X", static_cast<unsigned>(status));
    switch (status) {
    case talven::ERR_NO_BINARY_WRITE:
        if (!(write && q.binary && isWriteProtectedBinary(r.device))) fail("error 0x200005 for another request");
        return;
    case talven::ERR_NEGATIVE_WRITE: {
        bool negative = false;
        for (int32_t i = 0; i < r.count && i < REQUEST_DATA_BYTES / 2; ++i) {
            negative = negative || bufferWord(q.buffer, i) >= 0x8000u;
        }
        if (!(write && q.binary && r.dataType != DATA_BITS && refusesNegativeBinary(r.device) && negative)) {
            fail("error 0x200006 for another request");
        }
        return;
    }
    case talven::ERR_DATA_TYPE: {
        const bool asciiType = ascii && r.dataType != DATA_BITS && r.dataType != DATA_WORDS;
        const bool noWords = !write && r.dataType != DATA_BITS && isBitStepRow(r.device);
        // A binary bit read travels as a word read from the bit's wire
        // address, which on a word area names other words than the bits.
        const bool noBinaryBits = !write && q.binary && r.dataType == DATA_BITS && isWordAreaRow(r.device);
        if (!asciiType && !noWords && !noBinaryBits)
            fail("error 24 for data type %d on device %d", r.dataType, r.device);
        return;
    }
    case talven::ERR_BAD_DEVICE:
        if (talven::deviceEntry(r.device) != nullptr) fail("error 25 for device %d", r.device);
        return;
    case talven::ERR_BAD_COUNT:
    case talven::ERR_BAD_ADDRESS:
    case talven::ERR_FRAME_TOO_LONG:
    case talven::ERR_RESPONSE_TOO_LONG:
    case talven::ERR_DATA_TOO_LONG:
    case talven::ERR_ELEMENT_SIZE: return;
    default: fail("the encoder returned 0x%X", static_cast<unsigned>(status));
    }
}

struct Answer {
    std::vector<uint8_t> bytes;  // without the ASCII terminator
    uint8_t code = 0;            // 0 for an acknowledgement
    uint8_t detail = 0;
};

uint8_t hexPair(const uint8_t *text) {
    auto digit = [](uint8_t c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    return static_cast<uint8_t>(digit(text[0]) * 16 + digit(text[1]));
}

// The simulator's answer, as the receive path would cut it out.
Answer parseAnswer(const Request &q, const std::vector<uint8_t> &raw) {
    Answer answer;
    if (q.binary) {
        if (raw.size() < 4 || (raw[0] & 0x80u) == 0 || raw.size() != 4u + raw[3]) fail("a malformed binary answer");
        answer.bytes = raw;
        answer.code = raw[1];
        if (answer.code != 0) answer.detail = raw[4];
        return answer;
    }
    if (raw.size() < 6 || raw[raw.size() - 2] != '\r' || raw.back() != '\n') fail("a malformed ASCII answer");
    answer.bytes.assign(raw.begin(), raw.end() - 2);
    if (answer.bytes[2] == 'E') {
        answer.code = hexPair(&answer.bytes[4]);
        answer.detail = hexPair(&answer.bytes[6]);
    }
    return answer;
}

// What the controller holds where the frame points, as the decoder must
// store it for the read's method.
std::vector<uint8_t> expectedData(const Request &q, const talven::ReadPlan &plan, const sim::AreaInfo &area,
                                  uint32_t wire) {
    const DriverRequest &r = q.fields;
    sim::ControllerMemory &memory = controller();
    const int cpu = q.unit.cpu;
    std::vector<uint8_t> out(plan.storedBytes, 0);
    auto put = [&out](size_t index, uint16_t value) { memcpy(out.data() + 2 * index, &value, 2); };
    std::vector<uint16_t> words(plan.wireCount);
    if (plan.method == talven::READ_BIT_CHARACTERS) {
        std::vector<uint8_t> bits(static_cast<size_t>(r.count));
        if (memory.readBits(cpu, area, wire, static_cast<uint32_t>(r.count), bits.data())) fail("bits unreadable");
        for (int32_t i = 0; i < r.count; ++i) {
            if (bits[static_cast<size_t>(i)]) out[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        }
        return out;
    }
    if (memory.readWords(cpu, area, wire, plan.wireCount, words.data())) fail("words unreadable");
    switch (plan.method) {
    case talven::READ_BIG_ENDIAN_WORDS:
    case talven::READ_HEX_WORDS:
        for (size_t w = 0; w < plan.storedBytes / 2u; ++w) {
            uint16_t value = words[w];
            // A bit read keeps only the bits it asked for.
            if (r.dataType == DATA_BITS) {
                const int32_t valid = r.count - 16 * static_cast<int32_t>(w);
                if (valid < 16) value = static_cast<uint16_t>(value & ((1u << valid) - 1u));
            }
            put(w, value);
        }
        break;
    case talven::READ_SLIDING_WINDOW:
        // Element i is the 16 bits of the answer's bit stream from bit i.
        for (int32_t i = 0; i < r.count; ++i) {
            uint16_t element = 0;
            for (int32_t b = 0; b < 16; ++b) {
                const int32_t bit = i + b;
                if ((words[static_cast<size_t>(bit / 16)] >> (bit % 16)) & 1u)
                    element |= static_cast<uint16_t>(1u << b);
            }
            put(static_cast<size_t>(i), element);
        }
        break;
    case talven::READ_RAW_BYTES:
        for (size_t w = 0; w < plan.storedBytes / 2u; ++w) {
            out[2 * w] = static_cast<uint8_t>(words[w] >> 8);
            out[2 * w + 1] = static_cast<uint8_t>(words[w]);
        }
        break;
    default: break;
    }
    return out;
}

// A write the controller acknowledged left the request's data in its memory.
void checkWritten(const Request &q, const sim::AreaInfo &area, uint32_t wire) {
    const DriverRequest &r = q.fields;
    const uint32_t count = static_cast<uint32_t>(r.count);
    sim::ControllerMemory &memory = controller();
    if (r.dataType == DATA_BITS) {
        std::vector<uint8_t> bits(count);
        if (memory.readBits(q.unit.cpu, area, wire, count, bits.data())) fail("written bits unreadable");
        for (uint32_t i = 0; i < count; ++i) {
            if ((bits[i] != 0) != bufferBit(q.buffer, static_cast<int32_t>(i))) fail("bit %u written wrong", i);
        }
        return;
    }
    std::vector<uint16_t> words(count);
    if (memory.readWords(q.unit.cpu, area, wire, count, words.data())) fail("written words unreadable");
    for (uint32_t i = 0; i < count; ++i) {
        if (words[i] != bufferWord(q.buffer, static_cast<int32_t>(i))) {
            fail("word %u written as 0x%04X, not 0x%04X", i, words[i], bufferWord(q.buffer, static_cast<int32_t>(i)));
        }
    }
}

void decodeAnswer(const Request &q, const Answer &answer, const sim::AreaInfo &area, uint32_t wire) {
    DriverRequest r = q.fields;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(REQUEST_BUFFER_BYTES));
    memset(buffer, 0xC7, REQUEST_BUFFER_BYTES);
    r.buffer = buffer;
    r.error = 0;
    // The frame in an allocation of exactly its length.
    const size_t length = answer.bytes.size();
    uint8_t *frame = static_cast<uint8_t *>(malloc(length));
    memcpy(frame, answer.bytes.data(), length);
    const int16_t frameLength = static_cast<int16_t>(length);
    const bool write = q.kind == KIND_WRITE;
    if (write) {
        talven::decodeWrite(&r, q.unit, frame, frameLength);
    } else {
        talven::decodeRead(&r, q.unit, frame, frameLength);
    }
    free(frame);

    const talven::ReadPlan plan = talven::planRead(&r, talven::framingOf(q.unit));
    size_t stored = 0;
    if (answer.code != 0) {
        const int32_t expected = talven::ERR_CONTROLLER + answer.code * 256 + answer.detail;
        if (r.error != expected) {
            fail("error answer %02X %02X decoded as 0x%X", answer.code, answer.detail, static_cast<unsigned>(r.error));
        }
    } else if (write) {
        if (r.error != 0) fail("an acknowledged write decoded as 0x%X", static_cast<unsigned>(r.error));
        checkWritten(q, area, wire);
    } else if (plan.method == talven::READ_UNSUPPORTED_TYPE) {
        if (r.error != talven::ERR_DATA_TYPE)
            fail("data type %d read as 0x%X", r.dataType, static_cast<unsigned>(r.error));
    } else {
        if (r.error != 0) fail("an acknowledged read decoded as 0x%X", static_cast<unsigned>(r.error));
        const std::vector<uint8_t> expected = expectedData(q, plan, area, wire);
        for (size_t i = 0; i < expected.size(); ++i) {
            if (buffer[i] != expected[i]) {
                fail("byte %zu of the read holds 0x%02X, the controller 0x%02X", i, buffer[i], expected[i]);
            }
        }
        stored = plan.storedBytes;
    }
    for (size_t i = stored; i < REQUEST_BUFFER_BYTES; ++i) {
        if (buffer[i] != 0xC7) fail("the decoder wrote byte %zu; the read stores %zu", i, stored);
    }
    free(buffer);
}

// The simulator takes the frame whole: exactly one frame, no byte left
// over, and an answer that is not one of those for a frame it cannot read.
void checkAccepted(const Request &q, const uint8_t *frame, size_t length) {
    sim::ControllerSession session(controller());
    std::vector<std::vector<uint8_t>> replies;
    session.feed(frame, length,
                 [&replies](const sim::Reply &reply) { replies.emplace_back(reply.bytes, reply.bytes + reply.size); });
    if (replies.size() != 1 || session.framesReceived() != 1 || session.bytesWaiting() != 0) {
        fail("the simulator took %zu frames with %zu bytes left over from a %zu-byte frame", replies.size(),
             session.bytesWaiting(), length);
    }
    const Answer answer = parseAnswer(q, replies.front());
    switch (answer.code) {
    case 0:
    case sim::code::kAddressRange:
    case sim::code::kCountRange: break;
    default: fail("the simulator answers the frame with error %02X detail %02X", answer.code, answer.detail);
    }
    const DriverRequest &r = q.fields;
    const sim::AreaInfo *area = sim::findArea(talven::deviceEntry(r.device)->mnemonic);
    if (area == nullptr) fail("device %d has no area in the simulator", r.device);
    // The address as the controller's side computes it from the host's.
    const uint32_t wire = sim::wireAddress(*area, static_cast<uint32_t>(r.address), r.dataType == DATA_BITS);
    decodeAnswer(q, answer, *area, wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER_BYTES) return 0;
    Request q{};
    const int kind = data[0] & 3;
    q.kind = kind == 1 ? KIND_WRITE : kind == 2 ? KIND_PROBE : KIND_READ;
    q.binary = (data[0] & 4) != 0;
    q.unit.inUse = 1;
    q.unit.asciiFraming = q.binary ? 0 : 1;
    q.unit.cpu = static_cast<uint8_t>(1 + data[1] % 4);
    DriverRequest &r = q.fields;
    r.command = q.kind == KIND_WRITE ? REQ_WRITE : q.kind == KIND_PROBE ? REQ_PROBE_UNIT : REQ_READ;
    r.dataType = static_cast<int8_t>(data[2]);
    r.device = data[3] % 40 == 39 ? -1 : data[3] % 40;
    r.count = static_cast<int16_t>(data[4] | (data[5] << 8));
    uint32_t address;
    memcpy(&address, data + 6, sizeof address);
    r.address = static_cast<int32_t>(address);
    r.elementBits = elementSizes[data[10] & 7];

    q.buffer = static_cast<uint8_t *>(malloc(REQUEST_BUFFER_BYTES));
    for (size_t i = 0; i < REQUEST_BUFFER_BYTES; ++i) q.buffer[i] = static_cast<uint8_t>(0x3D + 11 * i);
    const size_t dataBytes = size - HEADER_BYTES < REQUEST_DATA_BYTES ? size - HEADER_BYTES : REQUEST_DATA_BYTES;
    memcpy(q.buffer, data + HEADER_BYTES, dataBytes);
    std::vector<uint8_t> submitted(q.buffer, q.buffer + REQUEST_BUFFER_BYTES);
    r.buffer = q.buffer;
    r.bufferSize = REQUEST_BUFFER_BYTES;

    // The transmit buffer ends where its allocation ends.
    uint8_t *txBuffer = static_cast<uint8_t *>(malloc(PORT_BUFFER_BYTES));
    memset(txBuffer, 0xEE, PORT_BUFFER_BYTES);
    uint8_t *cursor = txBuffer;
    if (q.kind == KIND_PROBE) talven::setUpProbe(&r);
    const DriverRequest before = r;
    const int32_t status =
        q.kind == KIND_WRITE ? talven::encodeWrite(&r, q.unit, cursor) : talven::encodeRead(&r, q.unit, cursor);
    if (memcmp(&before, &r, sizeof r) != 0) fail("the encoder changed the request");
    if (memcmp(submitted.data(), q.buffer, REQUEST_BUFFER_BYTES) != 0)
        fail("the encoder wrote into the request's buffer");

    if (status != talven::ERR_NONE) {
        checkRefusal(q, status);
    } else {
        if (cursor <= txBuffer || cursor > txBuffer + PORT_BUFFER_BYTES) {
            fail("the frame ends at offset %td", cursor - txBuffer);
        }
        checkAccepted(q, txBuffer, static_cast<size_t>(cursor - txBuffer));
    }
    free(txBuffer);
    free(q.buffer);
    return 0;
}
