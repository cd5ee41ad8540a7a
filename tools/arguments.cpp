/*
 * Checks command-line text by scanning it and reports the reason for a refusal through why.
 * checkPortName picks a checker by prefix, which splits the rest and tests its numbers with
 * decimalWithin. parseUnitAddress searches for the option letters and reads their numbers with
 * unitNumber, which moves a position shared with its caller. The functions keep no state and write
 * their results after the whole text has passed, so a caller's values survive a failure.
 */
#include "tools/arguments.h"

#include <cctype>
#include <cstdlib>

namespace talven::tool {
namespace {

// The text is lowered for the comparison but the prefix is not, so the prefix must be given in
// lower case. A text shorter than the prefix fails at its own end.
bool startsWithNoCase(const std::string &text, const char *prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// All decimal digits, value within [low, high].
bool decimalWithin(const std::string &text, unsigned long low, unsigned long high, unsigned long *value) {
    // At most 9 digits are let through, leading zeros included, so the largest parsed number is
    // 999999999, which fits a 32-bit unsigned long.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    unsigned long parsed = std::strtoul(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high) return false;
    if (value) *value = parsed;
    return true;
}

bool checkTcp(const std::string &rest, std::string *why) {
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        // The size test comes before rest[close + 1] is looked at. In "[::1]:502" the bracket
        // closes at 4 and the colon stands at 5, so the host is "::1" and the port starts at 6.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            *why = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            *why = "a TCP port is written tcp:HOST:PORT";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The split was at the last colon, so "::1:502" leaves "::1" as the host; a colon still in
        // there means an IPv6 address without brackets.
        if (host.find(':') != std::string::npos) {
            *why = "an IPv6 address is written tcp:[ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        *why = "the TCP port names no host";
        return false;
    }
    if (!decimalWithin(port, 1, 65535, nullptr)) {
        *why = "the TCP port number must be 1 to 65535";
        return false;
    }
    return true;
}

bool checkSerial(const std::string &rest, std::string *why) {
    std::size_t colon = rest.find(':');
    if (rest.substr(0, colon).empty()) {
        *why = "the serial port names no device";
        return false;
    }
    if (colon == std::string::npos) return true;
    std::string line = rest.substr(colon + 1);
    std::size_t comma = line.find(',');
    if (!decimalWithin(line.substr(0, comma), 50, 4000000, nullptr)) {
        *why = "the baud rate must be 50 to 4000000";
        return false;
    }
    if (comma == std::string::npos) return true;
    std::string format = line.substr(comma + 1);
    // Stays 0 unless the format has exactly three characters, so a shorter text is not read past
    // its end; the size test below then fails first. Either case of the parity letter passes, as
    // in "8e1".
    char parity = format.size() == 3 ? static_cast<char>(std::toupper(static_cast<unsigned char>(format[1]))) : 0;
    if (format.size() != 3 || format[0] < '5' || format[0] > '8' || (parity != 'N' && parity != 'E' && parity != 'O') ||
        (format[2] != '1' && format[2] != '2')) {
        *why = "the character format is data bits 5-8, parity N/E/O, stop bits 1-2 (8E1)";
        return false;
    }
    return true;
}

// Accepts 0 to 9 whatever the base, so that unitNumber can tell a digit too large for its base
// from the end of the number; letters count in base 16 alone.
bool isDigitOfBase(char c, int base, int *digit) {
    int value;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
        value = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    else
        return false;
    *digit = value;
    return true;
}

// A number as the driver reads it in unit address texts: decimal, or
// 0b / 0o / 0x with digits of that base; a decimal digit too large for its
// base, or a prefix without digits, makes it 0.
long unitNumber(const std::string &text, std::size_t *at) {
    std::size_t i = *at;
    int base = 10;
    bool digits = false;
    // "007" goes through the last branch and keeps base 10, while "0x1F" sets base 16 and clears
    // digits, so that a bare "0x" counts as a number without digits.
    while (i < text.size() && text[i] == '0') {
        char next = i + 1 < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1]))) : 0;
        if (next == 'b' || next == 'o' || next == 'x') {
            base = next == 'b' ? 2 : next == 'o' ? 8 : 16;
            i += 2;
            digits = false;
        } else {
            ++i;
            digits = true;
        }
    }
    long value = 0;
    bool failed = false;
    int digit;
    while (i < text.size() && isDigitOfBase(text[i], base, &digit)) {
        if (digit >= base) {
            failed = true;
            break;
        }
        // Once the value reaches 0x10000000, further digits are consumed but not counted, so *at
        // still ends behind the number.
        if (value < 0x10000000) value = value * base + digit;
        digits = true;
        ++i;
    }
    *at = i;
    return failed || !digits ? 0 : value;
}

std::size_t findOption(const std::string &text, char letter) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '-' && std::toupper(static_cast<unsigned char>(text[i + 1])) == letter) return i;
    return std::string::npos;
}

bool isOptionAt(const std::string &text, std::size_t i, char letter) {
    return i + 1 < text.size() && text[i] == '-' && std::toupper(static_cast<unsigned char>(text[i + 1])) == letter;
}

}  // namespace

bool checkPortName(const std::string &text, std::string *why) {
    if (startsWithNoCase(text, "tcp:")) return checkTcp(text.substr(4), why);
    if (startsWithNoCase(text, "serial:")) return checkSerial(text.substr(7), why);
    *why = "a port is tcp:HOST:PORT or serial:DEVICE:BAUD,8E1";
    return false;
}

bool parseUnitAddress(const std::string &text, UnitAddress *unit, std::string *why) {
    std::size_t at = findOption(text, 'C');
    long cpu = 0;
    if (at != std::string::npos) {
        while (isOptionAt(text, at, 'C')) at += 2;
        // Repeated options, as in "-C-C2", have been skipped as one. With no digit next, cpu stays
        // 0 and fails the range test, like a text without -C.
        if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) cpu = unitNumber(text, &at);
    }
    if (cpu < 1 || cpu > 4) {
        *why = "the unit address needs a CPU -C1 to -C4 (as in \"-C1 -F0\")";
        return false;
    }
    // Only the first -F counts, with any -F written right after it; the
    // driver keeps the first fault it meets.
    long framing = 1;
    at = findOption(text, 'F');
    // In "-F0-F1" the second option follows at once and its 1 replaces the 0; in "-F0 -F1" the
    // space ends the loop and 0 stays.
    while (at != std::string::npos && isOptionAt(text, at, 'F')) {
        at += 2;
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
            *why = "-F in the unit address needs 0 (binary) or 1 (ASCII)";
            return false;
        }
        framing = unitNumber(text, &at);
        if (framing != 0 && framing != 1) {
            *why = "the framing -F is 0 (binary) or 1 (ASCII)";
            return false;
        }
    }
    unit->cpu = static_cast<int>(cpu);
    unit->asciiFraming = framing == 1;
    return true;
}

bool parseWordValue(const std::string &text, uint16_t *value, std::string *why) {
    const char *start = text.c_str();
    bool negative = *start == '-';
    const char *digits = negative ? start + 1 : start;
    int base = 10;
    // A plain leading zero does not mean octal: "010" keeps base 10 and is ten.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
    } else if (digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits += 2;
    } else if (digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits += 2;
    }
    char *end = nullptr;
    long parsed = 0;
    // strtol would itself skip blanks and take a sign, so "- 5" and "--5" are stopped here, as is
    // a prefix with nothing behind it.
    bool ok = *digits != '\0' && !std::isspace(static_cast<unsigned char>(*digits)) && *digits != '+' && *digits != '-';
    if (ok) {
        parsed = std::strtol(digits, &end, base);
        ok = *end == '\0' && parsed <= 0xFFFF;
    }
    if (ok && negative) {
        // A minus goes with decimal alone, so "-0x1" is refused. "-32768" parses as 32768, is
        // negated and ends up as 0x8000 after the cast; "-1" becomes 0xFFFF.
        ok = base == 10 && parsed <= 32768;
        parsed = -parsed;
    }
    if (!ok) {
        *why = "\"" + text + "\" is no 16-bit word: 0 to 65535, -32768 to -1, 0x0000 to 0xFFFF, 0b.. or 0o..";
        return false;
    }
    *value = static_cast<uint16_t>(parsed);
    return true;
}

bool parseBitValue(const std::string &text, bool *value, std::string *why) {
    if (text == "0" || text == "1") {
        *value = text == "1";
        return true;
    }
    *why = "\"" + text + "\" is no bit: a bit area takes 0 or 1";
    return false;
}

bool parseListenAddress(const std::string &text, std::string *host, uint16_t *port, std::string *why) {
    std::size_t colon = text.rfind(':');
    unsigned long number = 0;
    if (colon == std::string::npos || colon == 0 || !decimalWithin(text.substr(colon + 1), 0, 65535, &number)) {
        *why = "--listen takes HOST:PORT, such as 127.0.0.1:0 (0 picks a free port)";
        return false;
    }
    *host = text.substr(0, colon);
    *port = static_cast<uint16_t>(number);
    return true;
}

}  // namespace talven::tool
