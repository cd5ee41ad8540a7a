/*
 * Holds the fixed table of device areas that the encoders and the address calculation work from. A
 * request's device number is the row index: deviceEntry() bounds-checks it and hands out the row,
 * or null when the row has no mnemonic. From that row the ASCII framing takes the mnemonic,
 * protocolAddress() takes the regrouping property, and the inline helpers test the other property
 * bits. The data is constant, so there is no setup and no order of calls to keep.
 */
#include "protocol/device_table.h"

namespace talven {

namespace {

// Short names for the property columns of the table below.
constexpr uint8_t WORDS = DEVICE_WORD_AREA;
constexpr uint8_t WINDOWS = DEVICE_BITS_READ_AS_WORDS;
constexpr uint8_t CONVERTED = DEVICE_CONVERTED_COUNT;
constexpr uint8_t REGROUPED = DEVICE_REGROUPED_ADDRESS;
constexpr uint8_t NO_BINARY_WRITE = DEVICE_NO_BINARY_WRITE;
constexpr uint8_t NO_NEGATIVE = DEVICE_NO_NEGATIVE_WRITE;

}  // namespace

// Keeps an unused device number in place so that the rows after it hold their index. The null
// mnemonic is what makes deviceEntry() return null; the other values are not reached through it.
#define EMPTY_ROW                                                                                                      \
    { nullptr, -1, -1, -1, 0xFFFF, 0 }

// Position is meaning here: D must stay at row 32 to match DEVICE_D. Dropping a row would still
// compile, shift every later device and leave a zeroed last row. For a REGROUPED row a word
// address of 0x205 goes out as 5 + 1 * 100 = 105.
const DeviceEntry DeviceTable[DEVICE_COUNT] = {
    // Word-addressed views of the bit areas.
    {"X", 1024, 16, 16, 0x0018, WINDOWS | CONVERTED | REGROUPED},  //  0
    {"Y", 1024, 16, 16, 0x0019, WINDOWS | CONVERTED | REGROUPED},  //  1
    {"I", 1024, 16, 16, 0x0009, WINDOWS | CONVERTED},              //  2
    {"E", 1024, 16, 16, 0x0005, WINDOWS | CONVERTED},              //  3
    {"EX", 1024, 16, 16, 0x0005, WINDOWS},                         //  4
    {"L", 1024, 16, 16, 0x000C, WINDOWS | CONVERTED},              //  5
    {"M", 1024, 16, 16, 0x000D, WINDOWS | CONVERTED},              //  6
    {"TU", 1024, 16, 16, 0x0014, WINDOWS | CONVERTED},             //  7
    {"TP", 1024, 16, 16, 0x0021, WORDS | NO_NEGATIVE},             //  8
    {"TI", 1024, 16, 16, 0x0025, WORDS | NO_NEGATIVE},             //  9
    {"TS", 1024, 16, 16, 0x0020, WORDS | NO_BINARY_WRITE},         // 10
    {"CU", 1024, 16, 16, 0x0003, WINDOWS | CONVERTED},             // 11
    {"CP", 1024, 16, 16, 0x0031, WORDS | NO_NEGATIVE},             // 12
    {"CI", 1024, 16, 16, 0x0035, WORDS | NO_NEGATIVE},             // 13
    {"CS", 1024, 16, 16, 0x0030, WORDS | NO_BINARY_WRITE},         // 14
    // Bit-addressed views of the same areas; they hold no words to read.
    {"X", 256, 256, 1, 0x0018, REGROUPED},  // 15
    {"Y", 256, 256, 1, 0x0019, REGROUPED},  // 16
    {"I", 256, 256, 1, 0x0009, 0},          // 17
    {"E", 256, 256, 1, 0x0005, 0},          // 18
    {"L", 256, 256, 1, 0x000C, 0},          // 19
    {"M", 256, 256, 1, 0x000D, 0},          // 20
    {"TU", 256, 256, 1, 0x0014, 0},         // 21
    {"CU", 256, 256, 1, 0x0003, 0},         // 22
    EMPTY_ROW,
    EMPTY_ROW,
    EMPTY_ROW,
    EMPTY_ROW,
    EMPTY_ROW,
    EMPTY_ROW,
    EMPTY_ROW,  // 23-29
    // Word areas.
    {"R", 1024, 1024, 16, 0x0012, WORDS},   // 30
    {"RX", 1024, 1024, 16, 0x0012, WORDS},  // 31
    {"D", 1024, 1024, 16, 0x0004, WORDS},   // 32
    {"B", 1024, 1024, 16, 0x0002, WORDS},   // 33
    {"W", 1024, 1024, 16, 0x0017, WORDS},   // 34
    {"Z", 1024, 1024, 16, 0x001A, WORDS},   // 35
    {"V", 1024, 1024, 16, 0x0016, WORDS},   // 36
    EMPTY_ROW,                              // 37
};

#undef EMPTY_ROW

}  // namespace talven
