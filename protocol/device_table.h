// The controller's device areas and the address a request puts on the wire.
#ifndef TALVEN_PROTOCOL_DEVICE_TABLE_H
#define TALVEN_PROTOCOL_DEVICE_TABLE_H

#include <stdint.h>

#include "framework/driver_request.h"

namespace talven {

struct DeviceEntry {
    const char *mnemonic;     // null: an empty row
    int16_t spanBitsA;        // geometry, in bits
    int16_t spanBitsB;        // geometry, in bits
    int16_t addressUnitBits;  // the element width in which addresses are shown
    uint16_t deviceCode;      // the area's code in the binary framing
};

enum { DEVICE_COUNT = 38, DEVICE_D = 32 };

extern const DeviceEntry DeviceTable[DEVICE_COUNT];

// A row of the table that has a mnemonic, or null.
const DeviceEntry *deviceEntry(int32_t device);

// The element address as the controller takes it in both framings.
uint32_t protocolAddress(const DriverRequest *request);

// Device groups, by device number.
bool isBitAreaReadAsWords(int32_t device);   // 0-7, 11: answered in sliding windows
bool isWordArea(int32_t device);             // 8-10, 12-14, 30-36
bool hasConvertedWordCount(int32_t device);  // 0-3, 5-7, 11: word reads ask for K words

int answerGeometry(DriverRequest *request);     // REQ_GEOMETRY
int answerAddressText(DriverRequest *request);  // REQ_ADDRESS_TEXT

}  // namespace talven

#endif
