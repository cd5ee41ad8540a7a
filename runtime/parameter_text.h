// The text of a parameter file, taken apart once: which key of which
// section holds which value, in file order.
//
//   ; comment            (also # comment)
//   [TALVEN]
//   ConnTimeout = 5000   ; a comment may follow a value after a space
//
// A line is whole up to its line feed (a carriage return before it is
// space). A UTF-8 byte-order mark at the start of the text is skipped.
#ifndef TALVEN_RUNTIME_PARAMETER_TEXT_H
#define TALVEN_RUNTIME_PARAMETER_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talven::runtime {

// Longer lines are skipped whole (and named in longLines): the tail of a
// line cut at a buffer's end must never be read as a line of its own.
constexpr std::size_t LONGEST_PARAMETER_LINE = 1023;

struct ParameterEntry {
    std::string section;  // as written, trimmed; "" before any section
    std::string key;
    std::string value;  // without its trailing comment
    int line;           // 1-based
};

struct ParameterText {
    std::vector<ParameterEntry> entries;
    std::vector<int> longLines;
};

ParameterText parseParameterText(const char *bytes, std::size_t size);

// The first entry of `key` in a section named `section`, both compared
// without regard to case; null when there is none.
const ParameterEntry *findParameter(const ParameterText &text, const char *section, const char *key);

// A decimal (leading zeros do not make it octal) or 0x-prefixed hexadecimal
// integer with an optional sign that fits 32 bits, and nothing else.
bool parseParameterInteger(const std::string &text, int32_t *value);

}  // namespace talven::runtime

#endif
