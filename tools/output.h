// What the command prints: aligned tables for people, CSV and JSON for
// programs. By default a table shows a word as unsigned decimal, hex and
// signed, and poll's lines show it unsigned; --unsigned, --signed or --hex
// show that one form in both. CSV and JSON always carry every form. Bits
// show as 0/1.
#ifndef TALVEN_TOOLS_OUTPUT_H
#define TALVEN_TOOLS_OUTPUT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talven::tool {

enum class Format { TABLE, CSV, JSON };

// How words are shown to people (tables and poll's lines).
enum class Display { DEFAULT, UNSIGNED, SIGNED, HEX };

using Json = nlohmann::ordered_json;

// One element with its value.
struct ElementValue {
    std::string element;  // "D100", "M5", "D100.5"
    std::string area;
    int32_t address = 0;  // host address
    uint32_t wire = 0;    // wire address
    bool bit = false;
    uint16_t value = 0;
};

// Columns of an aligned table; the first column is left-aligned, the
// others right-aligned unless they hold text.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // Each line ends with '\n'.
    std::string render() const;
    std::size_t lines() const { return rows_.size() + 1; }

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

std::string hexText(uint16_t value);  // "0x1234"
int16_t signedValue(uint16_t value);
Json elementJson(const ElementValue &element);

// A CSV field, quoted when it has to be.
std::string csvField(const std::string &text);

// The element columns: "element value hex signed" for words by default,
// "element value" with one form chosen; bits show in the value column.
std::vector<std::string> elementHeader(Display display);
std::vector<std::string> elementCells(const ElementValue &element, Display display);

// A value in the chosen form; DEFAULT is unsigned decimal.
std::string valueText(const ElementValue &element, Display display);

void printElements(std::ostream &out, Format format, Display display, const std::vector<ElementValue> &elements);

}  // namespace talven::tool

#endif
