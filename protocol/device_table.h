// The controller's device areas and the address a request puts on the wire.
#ifndef TALVEN_PROTOCOL_DEVICE_TABLE_H
#define TALVEN_PROTOCOL_DEVICE_TABLE_H

#include <stdint.h>

#include "framework/driver_request.h"

namespace talven {

// What a row's area does differently from the others; a row's `properties`
// holds the bits that apply to it.
enum DeviceProperty : uint8_t {
    DEVICE_WORD_AREA = 0x01,           // words of data: read as words in both framings
    DEVICE_BITS_READ_AS_WORDS = 0x02,  // a bit area whose word access is answered in sliding windows
    DEVICE_CONVERTED_COUNT = 0x04,     // a word read of it asks for the converted word count
    DEVICE_REGROUPED_ADDRESS = 0x08,   // units in bits 0-7, hundreds from bit 9 up on the wire
    DEVICE_NO_BINARY_WRITE = 0x10,     // the binary framing takes no write of it
    DEVICE_NO_NEGATIVE_WRITE = 0x20,   // a binary word write of a negative value is refused
};

struct DeviceEntry {
    const char *mnemonic;     // null: an empty row
    int16_t spanBitsA;        // geometry, in bits
    int16_t spanBitsB;        // geometry, in bits
    int16_t addressUnitBits;  // the element width in which addresses are shown
    uint16_t deviceCode;      // the area's code in the binary framing
    uint8_t properties;       // DeviceProperty bits
};

enum { DEVICE_COUNT = 38, DEVICE_D = 32 };

extern const DeviceEntry DeviceTable[DEVICE_COUNT];

// A row of the table that has a mnemonic, or null.
inline const DeviceEntry *deviceEntry(int32_t device) {
    if (device < 0 || device >= DEVICE_COUNT) return nullptr;
    const DeviceEntry *entry = &DeviceTable[device];
    return entry->mnemonic != nullptr ? entry : nullptr;
}

inline bool hasProperty(const DeviceEntry &device, DeviceProperty property) {
    return (device.properties & property) != 0;
}
inline bool isWordArea(const DeviceEntry &device) { return hasProperty(device, DEVICE_WORD_AREA); }
inline bool isBitAreaReadAsWords(const DeviceEntry &device) { return hasProperty(device, DEVICE_BITS_READ_AS_WORDS); }
inline bool hasConvertedWordCount(const DeviceEntry &device) { return hasProperty(device, DEVICE_CONVERTED_COUNT); }
inline bool takesNoBinaryWrite(const DeviceEntry &device) { return hasProperty(device, DEVICE_NO_BINARY_WRITE); }
inline bool refusesNegativeWrite(const DeviceEntry &device) { return hasProperty(device, DEVICE_NO_NEGATIVE_WRITE); }

// The element address of a request to `device` (its row) as the controller
// takes it in both framings.
inline uint32_t protocolAddress(const DriverRequest *request, const DeviceEntry &device) {
    uint32_t value = static_cast<uint32_t>(request->address);
    if (request->dataType == DATA_BITS) value += 1u;
    if (hasProperty(device, DEVICE_REGROUPED_ADDRESS)) {
        // Bit 8 and bits 20-31 do not contribute.
        value = (value & 0xFFu) + ((value >> 9) & 0x7FFu) * 100u;
    }
    return value;
}

}  // namespace talven

#endif
