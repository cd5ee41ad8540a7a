/*
 * Turns element names into ranges that requests can use, and ranges back into names.
 * AreaTable::fromDriver comes first, since parseAddress looks up the area and its device rows
 * there. The resulting ElementRange carries a copy of the area and maps an element's index to its
 * wire address, and for "X" and "Y" back to a host address, which target() puts in the request and
 * elementName() shows.
 */
#include "hostkit/address.h"

#include <cctype>
#include <cstdlib>

namespace talven::hostkit {
namespace {

// Rows 0..37; the driver answers error 25 for the rows it does not have.
constexpr int32_t DEVICE_ROWS = 38;
// A range may cover a whole area and more.
constexpr int32_t MAX_COUNT = 65536;
constexpr int32_t MAX_HOST_ADDRESS = 0x7FFFFFF;
// The ASCII frame carries the wire address in five decimal digits.
constexpr uint32_t ASCII_ADDRESS_LIMIT = 100000;

// The areas whose memory is words; the others hold bits.
const char *const WORD_AREAS[] = {"TP", "TI", "TS", "CP", "CI", "CS", "R", "RX", "D", "B", "W", "Z", "V"};

bool holdsWords(const std::string &mnemonic) {
    for (const char *name : WORD_AREAS)
        if (mnemonic == name) return true;
    return false;
}

// Nine digits at most keep the value below 10^9, so the strtol calls on accepted text cannot
// overflow an int32_t.
bool allDigits(const std::string &text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// As the driver computes it for the frame.
uint32_t wireOf(const Area &area, int32_t host, bool bitAccess) {
    uint32_t value = static_cast<uint32_t>(host) + (bitAccess ? 1u : 0u);
    // Bit 8 is dropped, and the units may run to 255. Bit X1034 becomes 1035 = 0x40B: units 11,
    // hundreds 2, wire 211.
    if (area.regrouped) value = (value & 0xFFu) + ((value >> 9) & 0x7FFu) * 100u;
    return value;
}

// The host address that the regrouping of "X" and "Y" turns into `wire`:
// hundreds go to bits 9 upward, units (below 100) to bits 0-7.
int32_t regroupedHost(uint32_t wire, bool bitAccess) {
    // Wire 211 gives 2 << 9 | 11 = 1035, and for bit access 1034.
    int32_t host = static_cast<int32_t>(((wire / 100) << 9) | (wire % 100));
    if (bitAccess) {
        // Bit access adds 1 before regrouping; wire 0 is reached from 255,
        // whose successor has only bit 8 set, which does not count.
        host -= 1;
        if (host < 0) host = 0xFF;
    }
    return host;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// "X Y I E ..." in table order.
std::string mnemonicList(const AreaTable &table) {
    std::string list;
    for (const Area &area : table.areas()) list += (list.empty() ? "" : " ") + area.mnemonic;
    return list;
}

}  // namespace

AreaTable AreaTable::fromDriver(Host &host) {
    AreaTable table;
    for (int32_t device = 0; device < DEVICE_ROWS; ++device) {
        std::string text;
        // Bit 16: a bit row shows "X16", a row in 16-bit units "X1".
        if (!host.addressText(device, 16, 1, &text).ok() || text.empty()) continue;
        std::size_t letters = 0;
        while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) ++letters;
        // The digits left after the letters tell the unit: "M16" makes a row counted in bits, "D1"
        // one in 16-bit units.
        DeviceRow row{device, text.substr(0, letters), static_cast<int16_t>(text.substr(letters) == "16" ? 1 : 16)};
        table.rows_.push_back(row);

        Area *area = nullptr;
        for (Area &known : table.areas_)
            if (known.mnemonic == row.mnemonic) area = &known;
        if (!area) {
            table.areas_.push_back(Area());
            // Taken after the push_back, which may move the vector's elements; the pointer is not
            // kept past this row.
            area = &table.areas_.back();
            area->mnemonic = row.mnemonic;
            area->regrouped = row.mnemonic == "X" || row.mnemonic == "Y";
            area->holdsWords = holdsWords(row.mnemonic);
        }
        int32_t &slot = row.addressUnitBits == 1 ? area->bitRow : area->wordRow;
        // The first row of each unit wins; a later one with the same name and unit appears only in
        // rows_.
        if (slot < 0) slot = device;
    }
    return table;
}

// The pointer leads into the table, so it must not outlive it; null when the name is unknown.
const Area *AreaTable::find(const std::string &mnemonic) const {
    for (const Area &area : areas_)
        if (area.mnemonic == mnemonic) return &area;
    return nullptr;
}

uint32_t ElementRange::wire(int32_t index) const {
    // Only the start is regrouped and the index added afterwards, which keeps the run consecutive
    // on the wire where regrouping each host address would jump.
    if (area.regrouped) return wireOf(area, start, bitAccess) + static_cast<uint32_t>(index);
    return wireOf(area, start + index, bitAccess);
}

int32_t ElementRange::hostAddress(int32_t index) const {
    if (!area.regrouped) return start + index;
    // Where the run's own next address still reaches the element, that is
    // its name; past a jump of the regrouping, the address that reaches it.
    const uint32_t target = wire(index);
    // Bits from X254 start at wire 255. Element 1 needs wire 256, but host 255 + 1 = 256 regroups
    // to 0, so the name comes from regroupedHost: 2 << 9 | 56, less 1, is X1079.
    if (wireOf(area, start + index, bitAccess) == target) return start + index;
    return regroupedHost(target, bitAccess);
}

std::string ElementRange::unitWord(int32_t n) const {
    return std::string(bitAccess ? "bit" : "word") + (n == 1 ? "" : "s");
}

Target ElementRange::target(int16_t unit, int32_t index, int32_t elements) const {
    Target target;
    target.unit = unit;
    target.device = device;
    target.address = hostAddress(index);
    // The request's count is a signed 16-bit number while a range may hold 65536 elements, so
    // callers must pass at most 32767 at a time.
    target.count = static_cast<int16_t>(elements);
    target.access = bitAccess ? Access::BITS : Access::WORDS;
    target.elementBits = elementBits();
    return target;
}

bool parseAddress(const AreaTable &table, const std::string &text, ElementRange *range, std::string *why,
                  const AddressOptions &options) {
    std::string scratch;
    if (!why) why = &scratch;
    int32_t count = options.count;
    std::string name = text;
    if (std::size_t colon = text.find(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        std::string countText = text.substr(colon + 1);
        if (!allDigits(countText) || count != 0) {
            *why = quoted(text) + ": write NAME:COUNT with a count of 1 to 65536, or give the count apart";
            return false;
        }
        count = static_cast<int32_t>(std::strtol(countText.c_str(), nullptr, 10));
        // An explicit ":0" becomes -1 so that the default of 1 below does not apply and the range
        // check refuses it.
        if (count == 0) count = -1;
    }
    if (count == 0) count = 1;
    if (count < 1 || count > MAX_COUNT) {
        *why = quoted(text) + ": the count must be 1 to 65536";
        return false;
    }

    std::size_t letters = 0;
    while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    std::string mnemonic = name.substr(0, letters);
    for (char &c : mnemonic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string number = name.substr(letters);
    std::string bitText;
    const bool dotted = number.find('.') != std::string::npos;
    if (dotted) {
        bitText = number.substr(number.find('.') + 1);
        number = number.substr(0, number.find('.'));
    }
    const Area *area = table.find(mnemonic);
    if (mnemonic.empty() || !area) {
        *why = quoted(name) + ": unknown area " + quoted(mnemonic) + " (areas: " + mnemonicList(table) + ")";
        return false;
    }
    if (!allDigits(number) || std::strtol(number.c_str(), nullptr, 10) > MAX_HOST_ADDRESS) {
        *why =
            quoted(name) + ": the element is written " + mnemonic + " and a decimal address, as in " + mnemonic + "100";
        return false;
    }
    const int32_t address = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));

    ElementRange result;
    result.area = *area;
    result.count = count;
    result.text = text;
    const AccessChoice choice = options.access;
    if (dotted) {
        // Text that is not a number becomes 16, which the check for .0 to .15 below refuses;
        // "D100.3.4" ends there too.
        long bit = allDigits(bitText) ? std::strtol(bitText.c_str(), nullptr, 10) : 16;
        if (area->hasBitRow()) {
            *why = quoted(name) + ": " + mnemonic + " is counted in bits; name the bit as " + mnemonic + "<bit number>";
            return false;
        }
        if (choice == AccessChoice::WORDS) {
            *why = quoted(name) + " names a bit, not a word";
            return false;
        }
        // The address limit keeps the bit address in bounds: 8388607 * 16 + 15 is exactly
        // MAX_HOST_ADDRESS.
        if (bit > 15 || address > MAX_HOST_ADDRESS / 16) {
            *why = quoted(name) + ": the bit of a word is .0 to .15";
            return false;
        }
        result.device = area->wordRow;
        result.bitAccess = true;
        result.bitOfWord = true;
        // Bits are numbered through the whole row, so D100.3 starts at 1603 and a range from
        // D100.15 runs on into D101.0.
        result.start = address * 16 + static_cast<int32_t>(bit);
    } else if (choice == AccessChoice::WORDS || (choice == AccessChoice::AUTO && !area->hasBitRow())) {
        result.device = area->wordRow;
        result.start = address;
    } else if (area->hasBitRow()) {
        result.device = area->bitRow;
        result.bitAccess = true;
        result.start = address;
    } else {
        // Reached only when bits are asked of an area without a bit row: D100 then means the range
        // starting at bit 0 of that word, 1600.
        if (address > MAX_HOST_ADDRESS / 16) {
            *why = quoted(name) + ": the address is too large";
            return false;
        }
        result.device = area->wordRow;
        result.bitAccess = true;
        result.bitOfWord = true;
        result.start = address * 16;
    }
    // Wire addresses rise by one per element, so checking the last is enough. D99999 passes as a
    // word, while D99999:2 reaches 100000 and is refused.
    if (options.asciiFraming && result.wire(count - 1) >= ASCII_ADDRESS_LIMIT) {
        *why = quoted(text) + " reaches wire address " + std::to_string(result.wire(count - 1)) +
               ", beyond the ASCII frame's five address digits";
        return false;
    }
    // The caller's range is written only on success; a null range just validates the text.
    if (range) *range = result;
    return true;
}

std::string elementName(Host &host, const ElementRange &range, int32_t index) {
    int32_t address = range.hostAddress(index);
    std::string text;
    if (!host.addressText(range.device, address, range.elementBits(), &text).ok()) text = "?";
    // The driver's text names the word, so the bit is added here: address 1603 gives 1603 % 16 =
    // 3, as in "D100.3".
    if (range.bitOfWord) text += "." + std::to_string(address % 16);
    return text;
}

}  // namespace talven::hostkit
