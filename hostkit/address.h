// Elements by name, as users write them: "D100", "M5", "D100.3" (bit 3 of
// D100), "D100:4" (four elements from D100), "X513", "TU3".
//
//   talven::hostkit::AreaTable areas = talven::hostkit::AreaTable::fromDriver(*host);
//   talven::hostkit::ElementRange range;
//   std::string why;
//   if (!talven::hostkit::parseAddress(areas, "D100:4", &range, &why)) ...
//   std::vector<uint16_t> values;
//   Result r = port->readElements(unit, range, &values);
//
// The area table is learnt from the driver itself: REQ_ADDRESS_TEXT answers
// a name for every row it has (error 25 for empty rows), and the number it
// shows for bit 16 tells the row's address unit (16 for a bit row, 1 for a
// row counted in 16-bit units). An area name may have two rows: its bit
// row (X Y I E L M TU CU) and its word row; the word areas and "EX" have
// only a word row.
//
// Host and wire addresses. The number in a name is the host address, the
// `address` of the request. The driver puts a wire address in the frame:
// bit access adds 1 (the controller counts bits from 1), and "X" and "Y"
// are regrouped (units from bits 0-7, hundreds from bits 9 upward: bit
// X513 is 514 = 0x202 after the 1 is added, wire 1 x 100 + 2). A range
// of N elements covers N consecutive wire addresses; for "X" and "Y" each
// element is named by the host address a user would write to reach it
// alone, the next one of the run where that still reaches it, else the
// host address the regrouping turns into it.
#ifndef TALVEN_HOSTKIT_ADDRESS_H
#define TALVEN_HOSTKIT_ADDRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/host.h"

namespace talven::hostkit {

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
    static AreaTable fromDriver(Host &host);

    const Area *find(const std::string &mnemonic) const;
    const std::vector<Area> &areas() const { return areas_; }
    const std::vector<DeviceRow> &rows() const { return rows_; }

private:
    std::vector<Area> areas_;
    std::vector<DeviceRow> rows_;
};

// Consecutive elements of one area, as one read or write asks for them.
// A plain value: it holds its area, not a reference into the table.
struct ElementRange {
    Area area;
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
    // The request's target for `count` elements from element `index`.
    Target target(int16_t unit, int32_t index, int32_t count) const;
};

struct AddressOptions {
    // Elements in the range when the text gives no ":COUNT"; 0 means 1.
    // A text with ":COUNT" and a count here is refused.
    int32_t count = 0;
    // AUTO: bit access to areas with a bit row, word access otherwise.
    AccessChoice access = AccessChoice::AUTO;
    // The ASCII frame carries five address digits: a range reaching a
    // wire address beyond them is refused.
    bool asciiFraming = true;
};

// Parses NAME[.BIT][:COUNT]. False with a one-line reason when the text is
// no element of the table, or asks for something the framing cannot carry.
bool parseAddress(const AreaTable &table, const std::string &text, ElementRange *range, std::string *why,
                  const AddressOptions &options = AddressOptions());

// The element's name as the driver writes it, with ".BIT" for a bit of a
// row counted in 16-bit units ("D100.5").
std::string elementName(Host &host, const ElementRange &range, int32_t index);

}  // namespace talven::hostkit

#endif
