/*
 * Turns element values into text for people and for programs. printElements picks one of three
 * routes: a TextTable filled from elementCells, CSV rows written straight to the stream, or one
 * JSON object built from elementJson. The table route alone follows the Display choice; CSV and
 * JSON ignore it. hexText and signedValue supply the word forms on every route, so a value reads
 * the same in each.
 */
#include "tools/output.h"

#include <algorithm>
#include <cstdio>

namespace talven::tool {

// Works in two passes, since widths and alignment depend on every row: measure first, then lay
// out. The header sets the column count; cells beyond it are dropped and missing ones print as
// blanks.
std::string TextTable::render() const {
    std::size_t columns = header_.size();
    std::vector<std::size_t> width(columns, 0);
    std::vector<bool> numeric(columns, true);
    for (std::size_t c = 0; c < columns; ++c) width[c] = header_[c].size();
    for (const auto &row : rows_)
        for (std::size_t c = 0; c < columns && c < row.size(); ++c) {
            width[c] = std::max(width[c], row[c].size());
            const std::string &cell = row[c];
            // A lone "-" passes as a number, so a placeholder keeps its column right-aligned,
            // while "1.25 ms" makes its column text. Empty cells have no say.
            bool number = !cell.empty() && cell.find_first_not_of("0123456789-x.ABCDEF") == std::string::npos;
            if (!cell.empty() && !number) numeric[c] = false;
        }
    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string cell = c < cells.size() ? cells[c] : "";
            // The sizes are unsigned, so the min keeps the difference from wrapping.
            std::string pad(width[c] - std::min(width[c], cell.size()), ' ');
            bool right = c > 0 && numeric[c];
            text += right ? pad + cell : cell + (c + 1 < columns ? pad : "");
            if (c + 1 < columns) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    std::string text = line(header_);
    for (const auto &row : rows_) text += line(row);
    return text;
}

std::string hexText(uint16_t value) {
    // Seven bytes are needed: "0x", four digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Reads the same 16 bits as two's complement: 65535 gives -1, 32768 gives -32768.
int16_t signedValue(uint16_t value) { return static_cast<int16_t>(value); }

Json elementJson(const ElementValue &element) {
    Json item;
    item["element"] = element.element;
    item["area"] = element.area;
    item["address"] = element.address;
    item["wire"] = element.wire;
    item["access"] = element.bit ? "bit" : "word";
    item["value"] = element.value;
    // Bits leave these keys out altogether, so readers must not expect them.
    if (!element.bit) {
        item["hex"] = hexText(element.value);
        item["signed"] = signedValue(element.value);
    }
    return item;
}

std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    // An inner quote is doubled: a"b becomes "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::vector<std::string> elementHeader(Display display) {
    switch (display) {
    case Display::DEFAULT: break;
    case Display::UNSIGNED: return {"element", "value"};
    case Display::SIGNED: return {"element", "signed"};
    case Display::HEX: return {"element", "hex"};
    }
    return {"element", "value", "hex", "signed"};
}

std::string valueText(const ElementValue &element, Display display) {
    // Tested before the display form, so a bit stays 0 or 1 even under HEX.
    if (element.bit) return std::to_string(element.value);
    switch (display) {
    case Display::SIGNED: return std::to_string(signedValue(element.value));
    case Display::HEX: return hexText(element.value);
    case Display::DEFAULT:
    case Display::UNSIGNED: break;
    }
    return std::to_string(element.value);
}

std::vector<std::string> elementCells(const ElementValue &element, Display display) {
    if (display != Display::DEFAULT) return {element.element, valueText(element, display)};
    // The blanks keep four cells, matching the default header, so a cell appended by a caller
    // lands in the column after it.
    if (element.bit) return {element.element, std::to_string(element.value), "", ""};
    return {element.element, std::to_string(element.value), hexText(element.value),
            std::to_string(signedValue(element.value))};
}

void printElements(std::ostream &out, Format format, Display display, const std::vector<ElementValue> &elements) {
    switch (format) {
    case Format::TABLE: {
        // The first element decides the header for the whole table; an empty list gets the word
        // header alone.
        bool bits = !elements.empty() && elements.front().bit;
        TextTable table(bits ? std::vector<std::string>{"element", "bit"} : elementHeader(display));
        for (const ElementValue &element : elements) {
            std::vector<std::string> cells = elementCells(element, display);
            if (bits) cells.resize(2);
            table.add(cells);
        }
        out << table.render();
        break;
    }
    case Format::CSV:
        out << "element,area,address,wire,access,value,hex,signed\n";
        for (const ElementValue &element : elements) {
            out << csvField(element.element) << ',' << element.area << ',' << element.address << ',' << element.wire
                << ',' << (element.bit ? "bit" : "word") << ',' << element.value << ',';
            // Both branches yield two fields, keeping eight per row: word 65535 ends in
            // "65535,0xFFFF,-1", bit 1 in "1,,".
            if (!element.bit)
                out << hexText(element.value) << ',' << signedValue(element.value);
            else
                out << ',';
            out << '\n';
        }
        break;
    case Format::JSON: {
        // Starts as an array so that no elements prints [] rather than null.
        Json list = Json::array();
        for (const ElementValue &element : elements) list.push_back(elementJson(element));
        Json document;
        document["elements"] = list;
        out << document.dump() << '\n';
        break;
    }
    }
    out.flush();
}

}  // namespace talven::tool
