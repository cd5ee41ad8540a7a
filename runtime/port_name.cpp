/*
 * Turns the text of a port name into a PortName: the prefix picks the transport, and one parser
 * per transport takes the rest apart at its separators. Numbers and the line format are checked by
 * shared helpers. A parser writes to the caller's PortName only after its last check, so a false
 * answer leaves it untouched. Nothing is opened or resolved here; true speaks for the form of the
 * text alone.
 */
#include "runtime/port_name.h"

#include <cctype>
#include <cstring>

namespace talven::runtime {
namespace {

// `word` must be lower case, since only `text` is folded. A shorter text fails at its terminating
// zero, so nothing behind it is read.
bool startsWithWord(const char *text, const char *word) {
    for (; *word; ++text, ++word)
        if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
    return true;
}

// Whole text of decimal digits, value within [low, high].
bool parseUnsigned(const std::string &text, uint32_t low, uint32_t high, uint32_t *value) {
    // Nine digits stay below 2^32, so the sum cannot overflow. Leading zeros count as digits too.
    if (text.empty() || text.size() > 9) return false;
    uint32_t result = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        result = result * 10 + static_cast<uint32_t>(c - '0');
    }
    if (result < low || result > high) return false;
    *value = result;
    return true;
}

bool parseTcp(const std::string &rest, PortName *name) {
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
        std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        // "[::1]:502" has `close` at 4: the host is "::1", the port "502".
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
    }
    uint32_t number;
    if (host.empty() || !parseUnsigned(port, 1, 65535, &number)) return false;
    name->kind = PortName::TCP;
    name->host = host;
    name->tcpPort = static_cast<uint16_t>(number);
    return true;
}

// "8N1", "7E2", ... (case of the parity letter does not matter).
bool parseFormat(const std::string &text, SerialSettings *settings) {
    if (text.size() != 3) return false;
    if (text[0] < '5' || text[0] > '8') return false;
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (parity != 'N' && parity != 'E' && parity != 'O') return false;
    if (text[2] != '1' && text[2] != '2') return false;
    settings->dataBits = static_cast<uint8_t>(text[0] - '0');
    settings->parity = parity;
    settings->stopBits = static_cast<uint8_t>(text[2] - '0');
    return true;
}

bool parseSerial(const std::string &rest, PortName *name) {
    // Device paths on this platform hold no colon, so the first one ends it.
    std::size_t colon = rest.find(':');
    // Without a colon, npos makes this the whole text, and the default settings stay.
    std::string device = rest.substr(0, colon);
    if (device.empty()) return false;
    SerialSettings settings;
    if (colon != std::string::npos) {
        std::string line = rest.substr(colon + 1);
        std::size_t comma = line.find(',');
        uint32_t baud;
        // A colon with no baud after it is refused, as the empty text fails. "19200,7E2" gives
        // 19200 here and "7E2" to parseFormat.
        if (!parseUnsigned(line.substr(0, comma), 50, 4000000, &baud)) return false;
        settings.baud = baud;
        if (comma != std::string::npos && !parseFormat(line.substr(comma + 1), &settings)) return false;
    }
    name->kind = PortName::SERIAL;
    name->device = device;
    name->serial = settings;
    return true;
}

}  // namespace

bool parsePortName(const char *text, PortName *name) {
    if (!text || !name) return false;
    if (startsWithWord(text, "tcp:")) return parseTcp(text + 4, name);
    if (startsWithWord(text, "serial:")) return parseSerial(text + 7, name);
    return false;
}

}  // namespace talven::runtime
