#include "gateway/address_book.h"

#include <cctype>
#include <cstdlib>

#include "tools/arguments.h"
#include "tools/failure.h"
#include "tools/session.h"

namespace talven::gateway {

AddressBook::AddressBook(hostkit::Host &host) : areas_(tool::AreaTable::fromDriver(host)) {}

int32_t AddressBook::readLimit(bool asciiFraming, bool bitAccess) { return tool::readChunk(asciiFraming, bitAccess); }
int32_t AddressBook::writeLimit(bool asciiFraming, bool bitAccess) { return tool::writeChunk(asciiFraming, bitAccess); }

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
    const int32_t elements = values * (isBool ? 1 : wordsOf(type));
    tool::ElementRange range;
    tool::AccessChoice choice = isBool ? tool::AccessChoice::AUTO : tool::AccessChoice::WORDS;
    if (!tool::parseElementRange(areas_, name, elements, choice, asciiFraming, &range, why)) return false;

    TagElements e;
    e.values = values;
    e.asArray = asArray;
    e.device = e.writeDevice = range.device;
    e.start = e.writeStart = range.start;
    e.count = range.count;
    e.bitAccess = e.writeBits = range.bitAccess;
    if (range.bitOfWord) {
        // "D100.5": read the word that holds the bit; write the bit alone.
        if (asArray) {
            *why = "\"" + address + "\": a bit of a word is one bool, without a count";
            return false;
        }
        e.bitOfWord = range.start % 16;
        e.bitAccess = false;
        e.start = range.start / 16;
        e.count = 1;
    }
    // Runs of the driver's X and Y names are not consecutive host addresses,
    // and word reads of bit rows slide over bits: such tags read alone.
    const bool wordRow = range.area->holdsWords && !range.area->regrouped;
    const bool bitRow = e.bitAccess && !range.area->regrouped && !range.bitOfWord;
    e.mergeable = (wordRow && !e.bitAccess) || bitRow;
    int32_t limit = readLimit(asciiFraming, e.bitAccess);
    if (e.count > limit) {
        *why = "\"" + address + "\" takes " + std::to_string(e.count) + (e.bitAccess ? " bits" : " words") +
               ", more than one read carries (" + std::to_string(limit) + ")";
        return false;
    }
    *out = e;
    return true;
}

std::string failureText(const hostkit::Result &result) {
    std::string text = tool::failureOf(result, "").what();
    // failureOf puts the subject first, followed by ": ".
    if (text.rfind(": ", 0) == 0) text = text.substr(2);
    return text;
}

bool asciiFramingOf(const std::string &unitAddress) {
    tool::UnitAddress unit;
    std::string why;
    return !tool::parseUnitAddress(unitAddress, &unit, &why) || unit.asciiFraming;
}

}  // namespace talven::gateway
