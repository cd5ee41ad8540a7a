// Checks of the talven command's arguments, made before anything reaches
// the driver: port names, unit address texts and the values of a write.
// Each returns false with a one-line reason.
#ifndef TALVEN_TOOLS_ARGUMENTS_H
#define TALVEN_TOOLS_ARGUMENTS_H

#include <cstdint>
#include <string>

namespace talven::tool {

// "tcp:HOST:PORT" (HOST may be [IPv6]) or "serial:DEVICE[:BAUD[,8E1]]",
// as the host runtime takes them.
bool checkPortName(const std::string &text, std::string *why);

// What the driver will read from a unit address text.
struct UnitAddress {
    int cpu = 0;
    bool asciiFraming = true;
};

// The driver's rules for the text of REQ_OPEN_UNIT: the first "-C" (or
// "-c") names the CPU, 1 to 4; "-F" (or "-f") followed by 0 (binary) or 1
// (ASCII, the default); numbers may be written 0x.., 0b.., 0o..; other
// characters are ignored.
bool parseUnitAddress(const std::string &text, UnitAddress *unit, std::string *why);

// A word to write: decimal 0..65535, negative decimal down to -32768, or
// 0x / 0b / 0o prefixed.
bool parseWordValue(const std::string &text, uint16_t *value, std::string *why);

// A bit to write: 0 or 1.
bool parseBitValue(const std::string &text, bool *value, std::string *why);

// "127.0.0.1:PORT" for `talven sim --listen`; PORT 0 lets the system pick.
bool parseListenAddress(const std::string &text, std::string *host, uint16_t *port, std::string *why);

}  // namespace talven::tool

#endif
