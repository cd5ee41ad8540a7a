#include "protocol/device_table.h"

namespace talven {

#define EMPTY_ROW {nullptr, -1, -1, -1, 0xFFFF}

const DeviceEntry DeviceTable[DEVICE_COUNT] = {
    // Word-addressed views of the bit areas.
    {"X", 1024, 16, 16, 0x0018},   //  0
    {"Y", 1024, 16, 16, 0x0019},   //  1
    {"I", 1024, 16, 16, 0x0009},   //  2
    {"E", 1024, 16, 16, 0x0005},   //  3
    {"EX", 1024, 16, 16, 0x0005},  //  4
    {"L", 1024, 16, 16, 0x000C},   //  5
    {"M", 1024, 16, 16, 0x000D},   //  6
    {"TU", 1024, 16, 16, 0x0014},  //  7
    {"TP", 1024, 16, 16, 0x0021},  //  8
    {"TI", 1024, 16, 16, 0x0025},  //  9
    {"TS", 1024, 16, 16, 0x0020},  // 10
    {"CU", 1024, 16, 16, 0x0003},  // 11
    {"CP", 1024, 16, 16, 0x0031},  // 12
    {"CI", 1024, 16, 16, 0x0035},  // 13
    {"CS", 1024, 16, 16, 0x0030},  // 14
    // Bit-addressed views of the same areas.
    {"X", 256, 256, 1, 0x0018},    // 15
    {"Y", 256, 256, 1, 0x0019},    // 16
    {"I", 256, 256, 1, 0x0009},    // 17
    {"E", 256, 256, 1, 0x0005},    // 18
    {"L", 256, 256, 1, 0x000C},    // 19
    {"M", 256, 256, 1, 0x000D},    // 20
    {"TU", 256, 256, 1, 0x0014},   // 21
    {"CU", 256, 256, 1, 0x0003},   // 22
    EMPTY_ROW, EMPTY_ROW, EMPTY_ROW, EMPTY_ROW, EMPTY_ROW, EMPTY_ROW, EMPTY_ROW,  // 23-29
    // Word areas.
    {"R", 1024, 1024, 16, 0x0012},   // 30
    {"RX", 1024, 1024, 16, 0x0012},  // 31
    {"D", 1024, 1024, 16, 0x0004},   // 32
    {"B", 1024, 1024, 16, 0x0002},   // 33
    {"W", 1024, 1024, 16, 0x0017},   // 34
    {"Z", 1024, 1024, 16, 0x001A},   // 35
    {"V", 1024, 1024, 16, 0x0016},   // 36
    EMPTY_ROW,                       // 37
};

#undef EMPTY_ROW

const DeviceEntry *deviceEntry(int32_t device) {
    if (device < 0 || device >= DEVICE_COUNT) return nullptr;
    const DeviceEntry *entry = &DeviceTable[device];
    return entry->mnemonic != nullptr ? entry : nullptr;
}

uint32_t protocolAddress(const DriverRequest *request) {
    uint32_t value = static_cast<uint32_t>(request->address);
    if (request->dataType == DATA_BITS) value += 1u;
    const int32_t device = request->device;
    if (device == 0 || device == 1 || device == 15 || device == 16) {
        // X and Y count units in bits 0-7 and hundreds from bit 9 up;
        // bit 8 and bits 20-31 do not contribute.
        value = (value & 0xFFu) + ((value >> 9) & 0x7FFu) * 100u;
    }
    return value;
}

bool isBitAreaReadAsWords(int32_t device) { return (device >= 0 && device <= 7) || device == 11; }

bool isWordArea(int32_t device) {
    return (device >= 8 && device <= 10) || (device >= 12 && device <= 14) ||
           (device >= 30 && device <= 36);
}

bool hasConvertedWordCount(int32_t device) {
    return (device >= 0 && device <= 3) || (device >= 5 && device <= 7) || device == 11;
}

}  // namespace talven
