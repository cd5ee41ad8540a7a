/*
 * Cuts the text into lines, carries the current section from line to line and collects section,
 * key and value as strings. Lookups then scan that list in file order. Values stay text until
 * parseParameterInteger converts one, so a bad number spoils only its own entry.
 */
#include "runtime/parameter_text.h"

#include <cctype>
#include <cstring>

namespace talven::runtime {
namespace {

// The line feed is missing because lines are already cut at it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// [begin, end) without the spaces at either end.
std::string trimmed(const char *begin, const char *end) {
    while (begin < end && isSpace(*begin)) ++begin;
    while (end > begin && isSpace(end[-1])) --end;
    return std::string(begin, end);
}

bool sameName(const std::string &a, const char *b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The value ends at a comment that starts it or follows a space:
// "5000 ; ms", "= ; none".
const char *valueEnd(const char *begin, const char *end) {
    while (begin < end && isSpace(*begin)) ++begin;
    // A mark inside a word belongs to the value: "a;b" stays whole, while "5000 ; ms" ends at the
    // semicolon and leaves "5000 " for trimmed.
    for (const char *at = begin; at < end; ++at)
        if ((*at == ';' || *at == '#') && (at == begin || isSpace(at[-1]))) return at;
    return end;
}

// Keys before the first section header belong to no section.
void takeLine(const char *begin, const char *end, int number, std::string *section, bool *inSection,
              ParameterText *text) {
    while (begin < end && isSpace(*begin)) ++begin;
    if (begin == end || *begin == ';' || *begin == '#') return;
    if (*begin == '[') {
        // Without a closing bracket the line is ignored and the section before it stays in force.
        const char *close = static_cast<const char *>(std::memchr(begin, ']', static_cast<std::size_t>(end - begin)));
        if (close) {
            *section = trimmed(begin + 1, close);
            *inSection = true;
        }
        return;
    }
    if (!*inSection) return;
    const char *equals = static_cast<const char *>(std::memchr(begin, '=', static_cast<std::size_t>(end - begin)));
    if (!equals) return;
    // Split at the first equals sign, so "a = b=c" gives key "a" and value "b=c". Duplicates are
    // all kept.
    text->entries.push_back(
        ParameterEntry{*section, trimmed(begin, equals), trimmed(equals + 1, valueEnd(equals + 1, end)), number});
}

}  // namespace

ParameterText parseParameterText(const char *bytes, std::size_t size) {
    ParameterText text;
    const char *at = bytes;
    const char *end = bytes + size;
    static const char BOM[] = "\xEF\xBB\xBF";
    if (size >= 3 && std::memcmp(at, BOM, 3) == 0) at += 3;
    std::string section;
    bool inSection = false;
    // Skipped lines count too, so numbers in messages match the file.
    for (int number = 1; at < end; ++number) {
        const char *feed = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char *lineEnd = feed ? feed : end;
        if (static_cast<std::size_t>(lineEnd - at) > LONGEST_PARAMETER_LINE)
            text.longLines.push_back(number);
        else
            takeLine(at, lineEnd, number, &section, &inSection, &text);
        // A last line without a feed ends at the text's end, which also ends the loop.
        at = feed ? feed + 1 : end;
    }
    return text;
}

// Of duplicate entries the first in the file wins. The result points into text.entries and is good
// only while that list is unchanged.
const ParameterEntry *findParameter(const ParameterText &text, const char *section, const char *key) {
    if (!section || !key) return nullptr;
    for (const ParameterEntry &entry : text.entries)
        if (sameName(entry.section, section) && sameName(entry.key, key)) return &entry;
    return nullptr;
}

// On false, *value is left untouched.
bool parseParameterInteger(const std::string &text, int32_t *value) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int base = 10;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    // Rejects empty text, a lone sign and a bare "0x".
    if (at == text.size()) return false;
    int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        magnitude = magnitude * base + digit;
        // Checked after each digit, so the 64-bit sum cannot overflow. One above INT32_MAX passes
        // here because -2147483648 needs that magnitude; the range check below then refuses it
        // without the minus sign. 0xFFFFFFFF is refused here, not read as -1.
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    int64_t result = negative ? -magnitude : magnitude;
    if (result < INT32_MIN || result > INT32_MAX) return false;
    *value = static_cast<int32_t>(result);
    return true;
}

}  // namespace talven::runtime
