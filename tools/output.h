// What the command prints: aligned tables for people, CSV and JSON for
// programs. Values of words show as decimal, hex and signed; bits as 0/1.
#ifndef TALVEN_TOOLS_OUTPUT_H
#define TALVEN_TOOLS_OUTPUT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talven::tool {

enum class Format { TABLE, CSV, JSON };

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

// The element columns: "element dec hex signed" for words, "element bit"
// for bits (a mixed table shows bits in the dec column).
std::vector<std::string> elementHeader();
std::vector<std::string> elementCells(const ElementValue &element);

void printElements(std::ostream &out, Format format, const std::vector<ElementValue> &elements);

}  // namespace talven::tool

#endif
