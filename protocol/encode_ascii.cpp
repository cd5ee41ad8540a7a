// Command frames in the ASCII framing: "0", the CPU digit, the command,
// the mnemonic, five address digits, the count, the data of a write, CR LF.
#include "framework/error_codes.h"
#include "protocol/encoder.h"
#include "protocol/frame_rules.h"

namespace talven {

namespace {

// The head's size without the mnemonic, 1 + 1 + 3 + 5 + 1; it must change together with
// putAsciiHead, because asciiWriteLength adds it up.
enum {
    ASCII_HEAD_FIXED = 11,  // "0", CPU, three command letters, five digits, ","
    ASCII_END = 2,          // CR LF
};

// Only capital letters of a mnemonic go on the wire.
int32_t mnemonicLength(const DeviceEntry &device) {
    // Stops at the terminating NUL at the latest, so "RX" gives 2; the row must have a mnemonic.
    int32_t length = 0;
    while (device.mnemonic[length] >= 'A' && device.mnemonic[length] <= 'Z') ++length;
    return length;
}

bool bitAccess(const DriverRequest *request) { return request->dataType == DATA_BITS; }

// A wider count would lose its leading digits: 100 words would go out as "00".
int countDigits(bool bits) { return bits ? 3 : 2; }

// With CPU 1, a word read of D at wire address 100 starts "01WRDD00100,". The CPU takes a single
// character, so only 0 to 9 give a digit.
void putAsciiHead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                  const char *operation, uint8_t *&cursor) {
    *cursor++ = '0';
    *cursor++ = static_cast<uint8_t>('0' + unit.cpu);
    *cursor++ = bitAccess(request) ? 'B' : 'W';
    *cursor++ = static_cast<uint8_t>(operation[0]);
    *cursor++ = static_cast<uint8_t>(operation[1]);
    const int32_t length = mnemonicLength(device);
    for (int32_t i = 0; i < length; ++i) *cursor++ = static_cast<uint8_t>(device.mnemonic[i]);
    putDecimalDigits(protocolAddress(request), cursor, 5);
    *cursor++ = ',';
}

void putAsciiEnd(uint8_t *&cursor) {
    *cursor++ = '\r';
    *cursor++ = '\n';
}

}  // namespace

// Writes nothing; a field fault is reported ahead of a bad count.
int32_t refuseAsciiWrite(const DriverRequest *request) {
    const int32_t fields = checkAsciiFields(request);
    if (fields != ERR_NONE) return fields;
    if (!asciiCountFits(request->count, bitAccess(request))) return ERR_BAD_COUNT;
    return ENCODE_OK;
}

// Must equal what putAsciiWrite emits: three words to D take 11 + 1 + 2 + 1 + 12 + 2 = 29 bytes,
// three bits to M take 21.
int32_t asciiWriteLength(const DriverRequest *request, const DeviceEntry &device) {
    const bool bits = bitAccess(request);
    const int32_t data = bits ? request->count : 4 * request->count;
    return ASCII_HEAD_FIXED + mnemonicLength(device) + countDigits(bits) + 1 + data + ASCII_END;
}

int32_t putAsciiRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                     const ReadPlan &plan, uint8_t *&cursor) {
    putAsciiHead(request, unit, device, "RD", cursor);
    // The count comes from the plan, not from the request, since the units asked for on the wire
    // can differ from the elements wanted.
    putDecimalDigits(plan.wireCount, cursor, countDigits(bitAccess(request)));
    putAsciiEnd(cursor);
    return ENCODE_OK;
}

// Checks neither the request nor the room: the cursor needs asciiWriteLength bytes ahead of it and
// ends just past the LF.
int32_t putAsciiWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                      uint8_t *&cursor) {
    const bool bits = bitAccess(request);
    const int32_t count = request->count;
    putAsciiHead(request, unit, device, "WR", cursor);
    putDecimalDigits(static_cast<uint32_t>(count), cursor, countDigits(bits));
    *cursor++ = ',';
    // Elements follow each other without separators: a bit is one character, a word four hex
    // digits with the high one first, so 0x12AB becomes "12AB".
    for (int32_t i = 0; i < count; ++i) {
        if (bits) {
            putHexDigits(bitOfBuffer(request, i) ? 1 : 0, cursor, 1);
        } else {
            putHexDigits(wordOfBuffer(request, i), cursor, 4);
        }
    }
    putAsciiEnd(cursor);
    return ENCODE_OK;
}

}  // namespace talven
