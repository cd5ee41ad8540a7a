// The controller's areas as the driver names them, and the element ranges
// the command takes ("D100", "M0:16", "D100.5").
//
// The table is learnt from the driver itself: REQ_ADDRESS_TEXT answers a
// name for every row it has (error 25 for empty rows), and the number it
// shows for bit 16 tells the row's address unit (16 for a bit row, 1 for a
// row counted in 16-bit units). An area name may have two rows: its bit
// row (X Y I E L M TU CU, rows 15-22) and its word row (rows 0-14); the
// word areas and "EX" have only a word row.
//
// Host and wire addresses. The number in a name is the host address, the
// `address` of the request. The driver puts a wire address in the frame:
// bit access adds 1 (the controller counts bits from 1), and "X" and "Y"
// are regrouped (units from bits 0-7, hundreds from bits 9 upward). A read
// of N elements covers N consecutive wire addresses; for "X" and "Y" the
// elements after the first are named by the host address that gives each
// wire address.
#ifndef TALVEN_TOOLS_AREAS_H
#define TALVEN_TOOLS_AREAS_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/host.h"

namespace talven::tool {

struct Area {
    std::string mnemonic;
    int32_t bitRow = -1;     // device row counted in bits, -1 none
    int32_t wordRow = -1;    // device row counted in 16-bit units, -1 none
    bool regrouped = false;  // "X", "Y"
    // The controller holds words here (TP TI TS CP CI CS R RX D B W Z V);
    // the other areas hold bits, "EX" too, although the driver counts it
    // in 16-bit units only.
    bool holdsWords = false;
    bool hasBitRow() const { return bitRow >= 0; }
};

struct DeviceRow {
    int32_t device;
    std::string mnemonic;
    int16_t addressUnitBits;  // 1 or 16
};

enum class AccessChoice { AUTO, BITS, WORDS };

class AreaTable {
public:
    // Asks the driver for every row of its device table.
    static AreaTable fromDriver(hostkit::Host &host);

    const Area *find(const std::string &mnemonic) const;
    const std::vector<Area> &areas() const { return areas_; }
    const std::vector<DeviceRow> &rows() const { return rows_; }
    // "X Y I E ..." in table order.
    std::string mnemonicList() const;

private:
    std::vector<Area> areas_;
    std::vector<DeviceRow> rows_;
};

// Consecutive elements of one area, as one read or write asks for them.
struct ElementRange {
    const Area *area = nullptr;
    int32_t device = 0;      // the device row the requests name
    bool bitAccess = false;  // dataType 0 (bits) or 1 (words)
    bool bitOfWord = false;  // bits of a row counted in 16-bit units: names carry ".bit"
    int32_t start = 0;       // host address of the first element
    int32_t count = 1;
    // What the user wrote, for messages: "D100:4".
    std::string text;

    int16_t elementBits() const { return bitAccess ? 1 : 16; }
    // Wire address of element i.
    uint32_t wire(int32_t index) const;
    // Host address of element i (see above for "X" and "Y").
    int32_t hostAddress(int32_t index) const;
    // "bit"/"bits" or "word"/"words".
    std::string unitWord(int32_t n) const;
};

// Parses NAME[.BIT][:COUNT]; `count` (0: none given) is the count of a
// separate argument. False with the reason when the text is no element
// of the table, or asks for something the framing cannot carry.
bool parseElementRange(const AreaTable &table, const std::string &text, int32_t count, AccessChoice choice,
                       bool asciiFraming, ElementRange *range, std::string *why);

// The element's name as the driver writes it, with ".BIT" for a bit of a
// row counted in 16-bit units ("D100.5").
std::string elementName(hostkit::Host &host, const ElementRange &range, int32_t index);

}  // namespace talven::tool

#endif
