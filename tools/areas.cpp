/*
 * Learns the controller's areas from the driver's own address texts, and turns what a user types
 * into a range of elements to read or write. fromDriver builds the table; parseElementRange looks
 * the name up in it and settles the device row, the access width and the first host address. The
 * range then converts between host and wire addresses, and elementName asks the driver to name one
 * element for display. A range keeps a pointer into the table, so the table must outlive it.
 */
#include "tools/areas.h"

#include <cctype>
#include <cstdlib>

#include "sim/controller_memory.h"

namespace talven::tool {
namespace {

// Rows 0..37; the driver answers error 25 for the rows it does not have.
constexpr int32_t DEVICE_ROWS = 38;
// An element range may cover a whole area of the simulator and more.
constexpr int32_t MAX_COUNT = 65536;
// Divided by 16 this gives 8388607, the largest word address whose bits still fit: 8388607 * 16 +
// 15 is exactly this limit.
constexpr int32_t MAX_HOST_ADDRESS = 0x7FFFFFF;
// The ASCII frame carries the wire address in five decimal digits.
constexpr uint32_t ASCII_ADDRESS_LIMIT = 100000;

bool allDigits(const std::string &text) {
    // Nine digits give at most 999999999, which fits a 32-bit long, so the strtol calls that
    // follow cannot overflow.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

uint32_t wireOf(const Area &area, int32_t host, bool bitAccess) {
    if (const sim::AreaInfo *info = sim::findArea(area.mnemonic))
        return sim::wireAddress(*info, static_cast<uint32_t>(host), bitAccess);
    // For an area the simulator does not list, the address is used as it stands, plus 1 for bit
    // access.
    return static_cast<uint32_t>(host) + (bitAccess ? 1u : 0u);
}

// The host address that the regrouping of "X" and "Y" turns into `wire`:
// hundreds go to bits 9 upward, units (below 100) to bits 0-7.
int32_t regroupedHost(uint32_t wire, bool bitAccess) {
    // Wire 123 becomes (1 << 9) | 23 = 535; with bit access the result is 534, as the driver adds
    // the 1 back.
    int32_t host = static_cast<int32_t>(((wire / 100) << 9) | (wire % 100));
    if (bitAccess) {
        // Bit access adds 1 before regrouping; wire 0 is reached from 255,
        // whose successor has only bit 8 set, which does not count.
        host -= 1;
        // 255 + 1 = 256 sets just bit 8, so both the hundreds and the units are zero, giving wire
        // 0.
        if (host < 0) host = 0xFF;
    }
    return host;
}

}  // namespace

AreaTable AreaTable::fromDriver(hostkit::Host &host) {
    AreaTable table;
    for (int32_t device = 0; device < DEVICE_ROWS; ++device) {
        std::string text;
        // Bit 16: a bit row shows "X16", a row in 16-bit units "X1".
        if (!host.addressText(device, 16, 1, &text).ok() || text.empty()) continue;
        // Splits the answer into letters and number: "M16" marks a row counted in bits, "M1" one
        // counted in 16-bit units.
        std::size_t digits = 0;
        while (digits < text.size() && std::isalpha(static_cast<unsigned char>(text[digits]))) ++digits;
        DeviceRow row{device, text.substr(0, digits), static_cast<int16_t>(text.substr(digits) == "16" ? 1 : 16)};
        table.rows_.push_back(row);

        Area *area = nullptr;
        // An area may appear in two rows, so its entry is looked up first and the second row fills
        // the other slot.
        for (Area &known : table.areas_)
            if (known.mnemonic == row.mnemonic) area = &known;
        if (!area) {
            table.areas_.push_back(Area());
            area = &table.areas_.back();
            area->mnemonic = row.mnemonic;
            area->regrouped = row.mnemonic == "X" || row.mnemonic == "Y";
            const sim::AreaInfo *info = sim::findArea(row.mnemonic);
            area->holdsWords = info && info->kind == sim::AreaKind::Words;
        }
        int32_t &slot = row.addressUnitBits == 1 ? area->bitRow : area->wordRow;
        // The first row of each kind wins; a later one with the same name is still listed in
        // rows_.
        if (slot < 0) slot = device;
    }
    return table;
}

// The pointer refers to the table's own storage and is null for an unknown name. The comparison is
// case-sensitive; parseElementRange converts to upper case beforehand.
const Area *AreaTable::find(const std::string &mnemonic) const {
    for (const Area &area : areas_)
        if (area.mnemonic == mnemonic) return &area;
    return nullptr;
}

std::string AreaTable::mnemonicList() const {
    std::string list;
    for (const Area &area : areas_) list += (list.empty() ? "" : " ") + area.mnemonic;
    return list;
}

uint32_t ElementRange::wire(int32_t index) const {
    // Regrouped areas are consecutive on the wire but not in host addresses, so the index is added
    // after the conversion rather than before it.
    if (area->regrouped) return wireOf(*area, start, bitAccess) + static_cast<uint32_t>(index);
    return wireOf(*area, start + index, bitAccess);
}

int32_t ElementRange::hostAddress(int32_t index) const {
    // Element 0 keeps the address the user gave, since several host addresses can share a wire
    // address. For words from X99, element 1 is wire 100, which is host address 512.
    if (area->regrouped && index != 0) return regroupedHost(wire(index), bitAccess);
    return start + index;
}

std::string ElementRange::unitWord(int32_t n) const {
    return std::string(bitAccess ? "bit" : "word") + (n == 1 ? "" : "s");
}

// Checks run from the count to the name, the address and then the access kind. *range is written
// on success alone, and *why on failure alone.
bool parseElementRange(const AreaTable &table, const std::string &text, int32_t count, AccessChoice choice,
                       bool asciiFraming, ElementRange *range, std::string *why) {
    std::string name = text;
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        name = text.substr(0, colon);
        std::string countText = text.substr(colon + 1);
        // A count may come from the text or from the argument, not from both.
        if (!allDigits(countText) || count != 0) {
            *why = "\"" + text + "\": write NAME:COUNT with a count of 1 to 65536, or give the count apart";
            return false;
        }
        count = static_cast<int32_t>(std::strtol(countText.c_str(), nullptr, 10));
        // Zero means "none given" below, so an explicit "D100:0" is turned into -1 to be refused
        // instead of becoming 1.
        if (count == 0) count = -1;
    }
    if (count == 0) count = 1;
    if (count < 1 || count > MAX_COUNT) {
        *why = "\"" + text + "\": the count must be 1 to 65536";
        return false;
    }

    std::size_t letters = 0;
    while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    std::string mnemonic = name.substr(0, letters);
    // The table is searched in upper case, so "d100" is accepted as D100.
    for (char &c : mnemonic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string number = name.substr(letters);
    std::string bitText;
    if (std::size_t dot = number.find('.'); dot != std::string::npos) {
        bitText = number.substr(dot + 1);
        number = number.substr(0, dot);
    }
    const Area *area = table.find(mnemonic);
    if (mnemonic.empty() || !area) {
        *why = "\"" + name + "\": unknown area \"" + mnemonic + "\" (areas: " + table.mnemonicList() + ")";
        return false;
    }
    if (!allDigits(number) || std::strtol(number.c_str(), nullptr, 10) > MAX_HOST_ADDRESS) {
        *why = "\"" + name + "\": the element is written " + mnemonic + " and a decimal address, as in " + mnemonic +
               "100";
        return false;
    }
    int32_t address = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));

    ElementRange result;
    result.area = area;
    result.count = count;
    result.text = text;
    // The second test catches "D100.", where the dot is there but the bit text is empty.
    bool dotted = !bitText.empty() || name.find('.') != std::string::npos;
    if (dotted) {
        // A missing or malformed bit number becomes 16, which the range check below refuses.
        long bit = allDigits(bitText) ? std::strtol(bitText.c_str(), nullptr, 10) : 16;
        if (area->hasBitRow()) {
            *why =
                "\"" + name + "\": " + mnemonic + " is counted in bits; name the bit as " + mnemonic + "<bit number>";
            return false;
        }
        if (choice == AccessChoice::WORDS) {
            *why = "\"" + name + "\" names a bit, not a word";
            return false;
        }
        // The address limit keeps address * 16 + bit within MAX_HOST_ADDRESS.
        if (bit > 15 || address > MAX_HOST_ADDRESS / 16) {
            *why = "\"" + name + "\": the bit of a word is .0 to .15";
            return false;
        }
        result.device = area->wordRow;
        result.bitAccess = true;
        result.bitOfWord = true;
        // Bits of a word row are addressed by a running bit number: D100.5 gives 100 * 16 + 5 =
        // 1605.
        result.start = address * 16 + static_cast<int32_t>(bit);
    } else if (choice == AccessChoice::WORDS || (choice == AccessChoice::AUTO && !area->hasBitRow())) {
        result.device = area->wordRow;
        result.start = address;
    } else if (area->hasBitRow()) {
        result.device = area->bitRow;
        result.bitAccess = true;
        result.start = address;
    } else {
        if (address > MAX_HOST_ADDRESS / 16) {
            *why = "\"" + name + "\": the address is too large";
            return false;
        }
        result.device = area->wordRow;
        result.bitAccess = true;
        result.bitOfWord = true;
        // Bits were asked for in an area without a bit row, so the range starts at bit 0 of the
        // word: D100 gives 1600.
        result.start = address * 16;
    }
    // Wire addresses rise through the range, so testing the last element covers the rest. Bit
    // access counts its extra 1 here: M99999 reaches wire 100000 and is refused.
    if (asciiFraming && result.wire(count - 1) >= ASCII_ADDRESS_LIMIT) {
        *why = "\"" + text + "\" reaches wire address " + std::to_string(result.wire(count - 1)) +
               ", beyond the ASCII frame's five address digits";
        return false;
    }
    *range = result;
    return true;
}

std::string elementName(hostkit::Host &host, const ElementRange &range, int32_t index) {
    int32_t address = range.hostAddress(index);
    std::string text;
    // A name the driver refuses becomes "?", so a listing can go on.
    if (!host.addressText(range.device, address, range.elementBits(), &text).ok()) text = "?";
    // The remainder is the bit within its word: 1605 % 16 = 5.
    if (range.bitOfWord) text += "." + std::to_string(address % 16);
    return text;
}

}  // namespace talven::tool
