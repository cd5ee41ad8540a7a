/*
 * Carries out the read and write subcommands. An element text becomes an ElementRange through
 * rangeOf, under the access and framing chosen for the session, and a write also turns its texts
 * into 16-bit values. Connecting comes after these checks, so a usage error found by them is
 * thrown before the line is opened. Results then go to standard output, with element names taken
 * from the session's host.
 */
#include "tools/commands.h"

#include <iostream>

namespace talven::tool {
namespace {

// Writes the driver refuses to frame in the binary framing: its rules,
// checked here so that such a write never reaches it.
bool binaryRefuses(const ElementRange &range, const std::vector<uint16_t> &values, std::string *why) {
    const std::string &area = range.area.mnemonic;
    if (area == "TS" || area == "CS") {
        *why = "the binary framing has no write for " + area + "; use the ASCII framing (-F1)";
        return true;
    }
    // Bit access is exempt from the sign test, as its values are just 0 and 1. For a word, 0x8000
    // is the sign bit: 32767 passes and 32768, the same bits as -32768, is refused.
    if (!range.bitAccess && (area == "TP" || area == "TI" || area == "CP" || area == "CI"))
        for (uint16_t value : values)
            if (value & 0x8000) {
                *why = "the binary framing takes no negative value (0x8000 and up) for " + area +
                       "; use the ASCII framing (-F1)";
                return true;
            }
    return false;
}

std::string rangeLabel(Session &session, const ElementRange &range) {
    std::string first = elementName(session.host(), range, 0);
    // Four words from D100 give "D100..D103"; the last index is count - 1.
    if (range.count == 1) return first;
    return first + ".." + elementName(session.host(), range, range.count - 1);
}

}  // namespace

ElementRange rangeOf(Session &session, const std::string &text, int count) {
    ElementRange range;
    std::string why;
    hostkit::AddressOptions options;
    options.count = count;
    options.access = session.options().access;
    options.asciiFraming = session.unitAddress().asciiFraming;
    if (!hostkit::parseAddress(session.areas(), text, &range, &why, options)) throw Failure(Exit::USAGE, why);
    return range;
}

// Row i pairs values[i] with element i of the range, so the values must be in range order and no
// more than the range holds.
std::vector<ElementValue> namedValues(Session &session, const ElementRange &range,
                                      const std::vector<uint16_t> &values) {
    std::vector<ElementValue> rows;
    rows.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ElementValue row;
        row.element = elementName(session.host(), range, static_cast<int32_t>(i));
        row.area = range.area.mnemonic;
        row.address = range.hostAddress(static_cast<int32_t>(i));
        row.wire = range.wire(static_cast<int32_t>(i));
        row.bit = range.bitAccess;
        row.value = values[i];
        rows.push_back(row);
    }
    return rows;
}

Exit runRead(Session &session, Format format, const std::string &element, int count) {
    if (count < 0) throw Failure(Exit::USAGE, "the count must be 1 to 65536");
    // 0 stands for no COUNT argument. It becomes 1 for a plain name, while a text with a colon,
    // such as D100:8, passes 0 on to rangeOf because it brings its own count.
    if (count == 0 && element.find(':') == std::string::npos) count = 1;
    ElementRange range = rangeOf(session, element, count);
    session.connect();
    std::vector<uint16_t> values = session.read(range);
    printElements(std::cout, format, session.options().display, namedValues(session, range, values));
    return Exit::OK;
}

Exit runWrite(Session &session, Format format, const std::string &element, const std::vector<std::string> &texts) {
    // The number of values given sets the count, and the range's bitAccess then decides how the
    // texts are parsed, so the range has to come first.
    ElementRange range = rangeOf(session, element, static_cast<int>(texts.size()));
    std::vector<uint16_t> values;
    std::string why;
    for (const std::string &text : texts) {
        if (range.bitAccess) {
            bool bit;
            if (!parseBitValue(text, &bit, &why)) throw Failure(Exit::USAGE, why);
            values.push_back(bit ? 1 : 0);
        } else {
            uint16_t word;
            if (!parseWordValue(text, &word, &why)) throw Failure(Exit::USAGE, why);
            values.push_back(word);
        }
    }
    // Waits until the values are parsed because the refusal can depend on them; with ASCII framing
    // it is skipped.
    if (!session.unitAddress().asciiFraming && binaryRefuses(range, values, &why))
        throw Failure(Exit::USAGE, element + ": " + why);
    session.connect();
    session.write(range, values);

    std::string label = rangeLabel(session, range);
    std::string access = range.bitAccess ? "bit" : "word";
    switch (format) {
    case Format::TABLE:
        std::cout << "wrote " << range.count << ' ' << range.unitWord(range.count) << ": " << label << '\n';
        break;
    case Format::CSV:
        // Names just the first element; the JSON form below also lists the values written.
        std::cout << "element,count,access\n"
                  << csvField(elementName(session.host(), range, 0)) << ',' << range.count << ',' << access << '\n';
        break;
    case Format::JSON: {
        Json document;
        document["written"] = {{"element", elementName(session.host(), range, 0)},
                               {"count", range.count},
                               {"access", access}};
        Json list = Json::array();
        for (const ElementValue &row : namedValues(session, range, values)) list.push_back(elementJson(row));
        document["written"]["elements"] = list;
        std::cout << document.dump() << '\n';
        break;
    }
    }
    std::cout.flush();
    return Exit::OK;
}

}  // namespace talven::tool
