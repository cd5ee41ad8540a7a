#include "gateway/address_book.h"

#include <cctype>
#include <cstdlib>

#include "tools/arguments.h"

namespace talven::gateway {

int32_t AddressBook::readLimit(bool asciiFraming, bool bitAccess) {
    // ASCII answers are cut at 219 bytes (4 + 4 per word, 4 + 1 per bit);
    // binary answers carry at most 127 words.
    if (asciiFraming) return bitAccess ? 208 : 53;
    return bitAccess ? 127 * 16 : 127;
}

bool AddressBook::resolve(const std::string &address, TagType type, bool asciiFraming, TagElements *out,
                          std::string *why) const {
    std::string name = address;
    int values = 1;
    bool asArray = false;
    if (std::size_t colon = address.find(':'); colon != std::string::npos) {
        name = address.substr(0, colon);
        std::string count = address.substr(colon + 1);
        char *end = nullptr;
        long n = std::strtol(count.c_str(), &end, 10);
        if (count.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(count[0])) || n < 1 || n > 4096) {
            *why = "\"" + address + "\": write NAME:COUNT with a count of 1 to 4096";
            return false;
        }
        values = static_cast<int>(n);
        asArray = true;
    }
    const bool isBool = type == TagType::BOOL;
    hostkit::AddressOptions options;
    options.count = values * (isBool ? 1 : wordsOf(type));
    options.access = isBool ? hostkit::AccessChoice::AUTO : hostkit::AccessChoice::WORDS;
    options.asciiFraming = asciiFraming;
    hostkit::ElementRange range;
    if (!hostkit::parseAddress(areas_, name, &range, why, options)) return false;
    range.text = address;

    TagElements e;
    e.values = values;
    e.asArray = asArray;
    e.read = e.write = range;
    if (range.bitOfWord) {
        // "D100.5": read the word that holds the bit, so that it shares the
        // reads of its neighbours; write the bit alone.
        if (asArray) {
            *why = "\"" + address + "\": a bit of a word is one bool, without a count";
            return false;
        }
        e.bitOfWord = range.start % 16;
        e.read.bitAccess = false;
        e.read.bitOfWord = false;
        e.read.start = range.start / 16;
        e.read.count = 1;
    }
    // Runs of X and Y are not consecutive host addresses, and word reads of
    // bit rows slide over bits: such tags read alone.
    const bool wordRow = range.area.holdsWords && !range.area.regrouped && !e.read.bitAccess;
    const bool bitRow = e.read.bitAccess && !range.area.regrouped && !range.bitOfWord;
    e.mergeable = wordRow || bitRow;
    *out = e;
    return true;
}

bool asciiFramingOf(const std::string &unitAddress) {
    tool::UnitAddress unit;
    std::string why;
    return !tool::parseUnitAddress(unitAddress, &unit, &why) || unit.asciiFraming;
}

}  // namespace talven::gateway
