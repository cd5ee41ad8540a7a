// The device table: geometry, address text and the wire address.
#include <gtest/gtest.h>
#include <string.h>

#include "fixture/harness.h"
#include "framework/error_codes.h"
#include "protocol/device_table.h"

using namespace talven_test;

namespace {

// Checks the device table from three sides. Geometry and address text run as whole requests
// through the driver, so error, completion count and buffer are seen as the host sees them.
// protocolAddress is called directly on a zeroed request, and the rows and property columns are
// read straight from the table. The request tests fill the buffer with a marker value first, to
// tell a written answer from one left alone.
class DeviceTableTest : public DriverTest {};

// The answer lists the three words expected in the buffer afterwards; 99 is the value put there
// beforehand and so means not written.
struct GeometryCase {
    int32_t device;
    int16_t elementBits;
    int32_t error;
    int16_t answer[3];
};

TEST_F(DeviceTableTest, GeometryAnswers) {
    TestPort &port = openPort("COM1");
    // The second value fits a fixed number of bits divided by the width: 1024 for devices 32 and
    // 0, 256 for 15 and 22. So 1024 / 32 is 32, and 256 / 3 is cut to 85. A negative width passes
    // through the division and gives negative counts. A device without a row gets 1 and 1 while
    // the third word stays as it was.
    const GeometryCase cases[] = {
        {32, 16, 0, {16, 64, 64}},
        {0, 16, 0, {16, 64, 1}},
        {15, 1, 0, {1, 256, 256}},
        {32, 32, 0, {32, 32, 32}},
        {15, 3, 0, {3, 85, 85}},
        {22, 16, 0, {16, 16, 16}},
        {30, 16, 0, {16, 64, 64}},
        {0, -16, 0, {-16, -64, -1}},
        {23, 16, talven::ERR_BAD_DEVICE, {1, 1, 99}},
        {29, 16, talven::ERR_BAD_DEVICE, {1, 1, 99}},
        {37, 16, talven::ERR_BAD_DEVICE, {1, 1, 99}},
        {38, 16, talven::ERR_BAD_DEVICE, {1, 1, 99}},
        {-1, 16, talven::ERR_BAD_DEVICE, {1, 1, 99}},
        // No width to divide by: refused, the answer left as it was.
        {32, 0, talven::ERR_ELEMENT_SIZE, {99, 99, 99}},
    };
    for (const GeometryCase &c : cases) {
        TestRequest &request = newRequest(REQ_GEOMETRY, port.number);
        request.request.device = c.device;
        request.request.elementBits = c.elementBits;
        for (int i = 0; i < 3; ++i) request.setWord(static_cast<size_t>(i), 99);
        call(request);
        EXPECT_EQ(FIELD(request.request.error), c.error) << c.device << "/" << c.elementBits;
        EXPECT_EQ(request.completions, 1);
        for (int i = 0; i < 3; ++i) {
            // Read back as signed, or the answers to the width of -16 would compare as large
            // positive numbers.
            EXPECT_EQ(static_cast<int16_t>(request.word(static_cast<size_t>(i))), c.answer[i])
                << c.device << "/" << c.elementBits << " value " << i;
        }
    }
}

TEST_F(DeviceTableTest, GeometryNeedsAnOpenPort) {
    // Port 0 is a valid number that this test has not opened. Device and width are good, so only
    // the port can cause the error.
    TestRequest &request = newRequest(REQ_GEOMETRY, 0);
    request.request.device = 32;
    request.request.elementBits = 16;
    call(request);
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_PORT_NOT_OPEN);
}

struct TextCase {
    int32_t device;
    int16_t elementBits;
    int32_t address;
    int16_t bufferSize;
    int32_t error;
    const char *text;  // null: buffer untouched
};

TEST_F(DeviceTableTest, AddressTexts) {
    // The index is in elements: 1605 elements of 1 bit on device 32 are 1605 / 16 = word 100,
    // while device 15 counts bits and keeps 1024. The size includes the terminator, so 5 bytes
    // just hold D100, 3 cut it to D1 and 1 leaves an empty string.
    const TextCase cases[] = {
        {32, 16, 100, 16, 0, "D100"},
        {32, 1, 1605, 16, 0, "D100"},
        {15, 1, 1024, 16, 0, "X1024"},
        {0, 16, 513, 16, 0, "X513"},
        {7, 16, 3, 16, 0, "TU3"},
        {32, 16, 100, 3, 0, "D1"},
        {32, 16, 100, 5, 0, "D100"},
        {32, 16, 100, 1, 0, ""},
        {32, 16, -5, 16, 0, "D-5"},
        {4, 16, 12, 16, 0, "EX12"},
        {25, 16, 1, 16, talven::ERR_BAD_DEVICE, nullptr},
        {-1, 16, 1, 16, talven::ERR_BAD_DEVICE, nullptr},
        // No room even for the terminator: nothing written.
        {32, 16, 100, 0, talven::ERR_BUFFER_TOO_SMALL, nullptr},
        {32, 16, 100, -4, talven::ERR_BUFFER_TOO_SMALL, nullptr},
    };
    for (const TextCase &c : cases) {
        // Port -1 would fail a port check; this command works without one.
        TestRequest &request = newRequest(REQ_ADDRESS_TEXT, -1);
        request.buffer.fill('#');
        request.request.device = c.device;
        request.request.elementBits = c.elementBits;
        request.request.address = c.address;
        request.request.bufferSize = c.bufferSize;
        call(request);
        EXPECT_EQ(FIELD(request.request.error), c.error) << c.device << " " << c.address;
        EXPECT_EQ(request.completions, 1);
        if (c.text == nullptr) {
            EXPECT_EQ(request.buffer[0], '#') << "buffer untouched";
            continue;
        }
        EXPECT_STREQ(reinterpret_cast<const char *>(request.buffer.data()), c.text);
        // Index of the first byte that must be untouched: the buffer size, but no more than 256,
        // where writing stops.
        const size_t written = c.bufferSize < 256 ? static_cast<size_t>(c.bufferSize) : 256;
        EXPECT_EQ(request.buffer[written], '#') << "nothing written past the buffer";
    }
}

TEST_F(DeviceTableTest, AddressTextOfALargeBufferStopsAt256Bytes) {
    TestRequest &request = newRequest(REQ_ADDRESS_TEXT, -1);
    request.buffer.fill('#');
    request.request.device = 32;
    request.request.elementBits = 16;
    request.request.address = 100;
    request.request.bufferSize = 300;
    call(request);
    EXPECT_STREQ(reinterpret_cast<const char *>(request.buffer.data()), "D100");
    // The end of the 256 bytes is set to 0 although the text ended at byte 4, and byte 5 is still
    // the marker, so the space between is not cleared as a whole.
    EXPECT_EQ(request.buffer[255], 0);
    EXPECT_EQ(request.buffer[256], '#');
    EXPECT_EQ(request.buffer[5], '#');
}

struct AddressCase {
    int32_t device;
    int8_t dataType;
    int32_t address;
    uint32_t wire;
};

TEST(ProtocolAddress, WorkedValues) {
    // Bit access adds 1 before anything else, so 99 becomes 100 and -1 becomes 0. Devices 0, 1, 15
    // and 16 are then regrouped: the low byte plus 100 times the part from bit 9 up, limited to
    // 0x7FF. Bit address 1023 becomes 0x400, low byte 0 and group 2, which gives 200; word address
    // 0x2FF gives 255 + 100 = 355. Bit 8 counts in neither part, so bit address 255 on device 16
    // gives 0.
    const AddressCase cases[] = {
        {32, DATA_WORDS, 100, 100},        {19, DATA_BITS, 99, 100},    {15, DATA_BITS, 0, 1},
        {15, DATA_BITS, 512, 101},         {15, DATA_BITS, 1023, 200},  {0, DATA_WORDS, 0x201, 101},
        {16, DATA_BITS, 255, 0},           {1, DATA_WORDS, 0x2FF, 355}, {32, DATA_BITS, 0, 1},
        {32, DATA_WORDS, -1, 0xFFFFFFFFu}, {32, DATA_BITS, -1, 0},      {0, DATA_WORDS, 0x7FFFFFFF, 255 + 0x7FF * 100},
    };
    for (const AddressCase &c : cases) {
        DriverRequest request;
        memset(&request, 0, sizeof request);
        request.device = c.device;
        request.dataType = c.dataType;
        request.address = c.address;
        // The entry is dereferenced unchecked, so a case added here must name a device that has a
        // row.
        EXPECT_EQ(talven::protocolAddress(&request, *talven::deviceEntry(c.device)), c.wire)
            << c.device << " " << c.address;
    }
}

TEST(DeviceTable, RowsAndGroups) {
    int named = 0;
    for (int32_t device = 0; device < talven::DEVICE_COUNT; ++device) {
        const talven::DeviceEntry *entry = talven::deviceEntry(device);
        if (entry == nullptr) continue;
        ++named;
        for (const char *c = entry->mnemonic; *c != '\0'; ++c) EXPECT_TRUE(*c >= 'A' && *c <= 'Z');
    }
    EXPECT_EQ(named, 30);
    // Devices 3 and 4 share one code, as do 30 and 31, so a code does not identify a row. Row 25
    // is read from the array itself, since it is one of the gaps, marked by the code 0xFFFF.
    EXPECT_EQ(talven::DeviceTable[4].deviceCode, talven::DeviceTable[3].deviceCode);
    EXPECT_EQ(talven::DeviceTable[31].deviceCode, talven::DeviceTable[30].deviceCode);
    EXPECT_EQ(talven::DeviceTable[20].deviceCode, 0x000D);
    EXPECT_EQ(talven::DeviceTable[36].deviceCode, 0x0016);
    EXPECT_EQ(talven::DeviceTable[25].deviceCode, 0xFFFF);
}

// The property columns, against the groups of device numbers they stand for.
TEST(DeviceTable, PropertiesOfTheGroups) {
    // Both ends belong to the range.
    auto within = [](int32_t device, int32_t first, int32_t last) { return device >= first && device <= last; };
    for (int32_t device = 0; device < talven::DEVICE_COUNT; ++device) {
        const talven::DeviceEntry *entry = talven::deviceEntry(device);
        if (entry == nullptr) continue;
        const bool wordArea = within(device, 8, 10) || within(device, 12, 14) || within(device, 30, 36);
        const bool windows = within(device, 0, 7) || device == 11;
        // Device 4 is the one window device whose word count is not converted, so its answers are
        // sized by the count asked for.
        const bool converted = windows && device != 4;
        const bool regrouped = device == 0 || device == 1 || device == 15 || device == 16;
        const bool noBinaryWrite = device == 10 || device == 14;
        const bool noNegative = device == 8 || device == 9 || device == 12 || device == 13;
        EXPECT_EQ(talven::isWordArea(*entry), wordArea) << device;
        EXPECT_EQ(talven::isBitAreaReadAsWords(*entry), windows) << device;
        EXPECT_EQ(talven::hasConvertedWordCount(*entry), converted) << device;
        EXPECT_EQ(talven::hasProperty(*entry, talven::DEVICE_REGROUPED_ADDRESS), regrouped) << device;
        EXPECT_EQ(talven::takesNoBinaryWrite(*entry), noBinaryWrite) << device;
        EXPECT_EQ(talven::refusesNegativeWrite(*entry), noNegative) << device;
    }
}

}  // namespace
