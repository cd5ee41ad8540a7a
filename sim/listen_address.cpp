/*
 * Splits the text at the colon before the port and checks both halves; host and port are written
 * only once both have passed.
 */
#include "sim/listen_address.h"

namespace talven::sim {

namespace {

bool parsePort(const std::string &text, uint16_t *port) {
    // Five digits keep value at 99999 or less, so the sum cannot overflow; "00080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool parseListenAddress(const std::string &text, std::string *host, uint16_t *port, std::string *why) {
    std::string name, number;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
            // For "[::1]:0" close is 4, giving name "::1" and number "0".
            name = text.substr(1, close - 1);
            number = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        number = text.substr(colon + 1);
        // The split was at the last colon, so "::1:0" leaves "::1" here.
        if (name.find(':') != std::string::npos) {
            *why = "--listen: an IPv6 address goes in brackets, such as [::1]:0";
            return false;
        }
    }
    uint16_t value = 0;
    // Text with no usable colon also ends here, as name is still empty.
    if (name.empty() || !parsePort(number, &value)) {
        *why = "--listen takes HOST:PORT, such as 127.0.0.1:0 or [::1]:0 (port 0 picks a free one)";
        return false;
    }
    *host = name;
    *port = value;
    return true;
}

}  // namespace talven::sim
