// The options of a unit address text: "-C" with the CPU number and "-F"
// with the framing, anywhere in the text, either case.
#include "protocol/unit_address.h"

#include "framework/error_codes.h"

namespace talven {

namespace {

bool isDecimalDigit(char character) { return character >= '0' && character <= '9'; }

int hexDigit(char character) {
    if (isDecimalDigit(character)) return character - '0';
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    return -1;
}

char upper(char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

// A minus sign and the option letter, in either case. Reads at most the
// character after a minus sign, which is the NUL at worst.
bool optionAt(const char *text, char letter) { return text[0] == '-' && upper(text[1]) == letter; }

const char *findOption(const char *text, char letter) {
    for (; *text != '\0'; ++text) {
        if (optionAt(text, letter)) return text;
    }
    return nullptr;
}

int32_t scanCpu(const char *text, int32_t *value) {
    const char *cursor = findOption(text, 'C');
    if (cursor != nullptr) {
        // Repeated letters ("-C-C2") stand for one option; the first
        // option of the text is the one used.
        while (optionAt(cursor, 'C')) cursor += 2;
        if (isDecimalDigit(*cursor)) *value = parseNumber(&cursor);
    }
    return *value >= 1 && *value <= 4 ? ERR_NONE : ERR_CPU_OPTION;
}

int32_t scanFraming(const char *text, int32_t *value) {
    const char *cursor = findOption(text, 'F');
    int32_t result = ERR_NONE;
    // Options that follow one another each apply in turn; a fault found
    // in one stays reported even when a later one is valid.
    while (cursor != nullptr && optionAt(cursor, 'F')) {
        cursor += 2;
        *value = 1;
        if (isDecimalDigit(*cursor)) {
            *value = parseNumber(&cursor);
        } else {
            result = ERR_FRAMING_DIGIT;
        }
        if (*value != 0 && *value != 1) result = ERR_FRAMING_OPTION;
    }
    return result;
}

}  // namespace

int32_t scanUnitOption(const char *text, int kind, int32_t *value) {
    if (kind == OPTION_CPU) return scanCpu(text, value);
    if (kind == OPTION_FRAMING) return scanFraming(text, value);
    return ERR_NONE;
}

int32_t parseNumber(const char **cursor) {
    const char *at = *cursor;
    uint32_t base = 10;
    bool noDigits = true;
    bool failed = false;
    // Leading zeros keep the base ("08" is eight); a zero followed by a
    // base letter is a prefix, not a digit.
    while (*at == '0') {
        const char next = upper(at[1]);
        if (next == 'B' || next == 'O' || next == 'X') {
            base = next == 'B' ? 2 : next == 'O' ? 8 : 16;
            at += 2;
            noDigits = true;
        } else {
            ++at;
            noDigits = false;
        }
    }
    // Unsigned, so a text of many digits wraps instead of overflowing.
    uint32_t number = 0;
    if (base == 16) {
        for (int digit = hexDigit(*at); digit >= 0; digit = hexDigit(*++at)) {
            number = number * 16u + static_cast<uint32_t>(digit);
            noDigits = false;
        }
    } else {
        for (; isDecimalDigit(*at); ++at) {
            const uint32_t digit = static_cast<uint32_t>(*at - '0');
            if (digit >= base) {
                failed = true;
                break;
            }
            number = number * base + digit;
            noDigits = false;
        }
    }
    *cursor = at;
    if (failed || noDigits) return 0;
    return static_cast<int32_t>(number);
}

}  // namespace talven
