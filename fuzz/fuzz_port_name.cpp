// The runtime's port names: the parser never reads past the name's
// terminator (the name ends an allocation of exactly its size), and every
// name it takes says what it took: written out again in the documented
// form, it parses to the same port.
//
// Input: the name, up to its first NUL byte.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_host.h"
#include "runtime/port_name.h"

using namespace talven_fuzz;
using talven::runtime::parsePortName;
using talven::runtime::PortName;

namespace {

std::string writtenOut(const PortName &name) {
    if (name.kind == PortName::TCP) {
        bool brackets = name.host.find(':') != std::string::npos || name.host[0] == '[';
        return "tcp:" + (brackets ? "[" + name.host + "]" : name.host) + ":" + std::to_string(name.tcpPort);
    }
    const talven::runtime::SerialSettings &line = name.serial;
    return "serial:" + name.device + ":" + std::to_string(line.baud) + "," + std::to_string(line.dataBits) +
           line.parity + std::to_string(line.stopBits);
}

void checkTaken(const PortName &name, const char *text) {
    if (name.kind == PortName::TCP) {
        if (name.host.empty() || name.tcpPort == 0) fail("'%s': empty host or port 0 taken", text);
        return;
    }
    const talven::runtime::SerialSettings &line = name.serial;
    if (name.device.empty() || name.device.find(':') != std::string::npos)
        fail("'%s': device '%s' taken", text, name.device.c_str());
    if (line.baud < 50 || line.baud > 4000000) fail("'%s': baud %u taken", text, line.baud);
    if (line.dataBits < 5 || line.dataBits > 8) fail("'%s': %u data bits taken", text, line.dataBits);
    if (line.parity != 'N' && line.parity != 'E' && line.parity != 'O')
        fail("'%s': parity %c taken", text, line.parity);
    if (line.stopBits != 1 && line.stopBits != 2) fail("'%s': %u stop bits taken", text, line.stopBits);
}

bool samePort(const PortName &a, const PortName &b) {
    if (a.kind != b.kind) return false;
    if (a.kind == PortName::TCP) return a.host == b.host && a.tcpPort == b.tcpPort;
    return a.device == b.device && a.serial.baud == b.serial.baud && a.serial.dataBits == b.serial.dataBits &&
           a.serial.parity == b.serial.parity && a.serial.stopBits == b.serial.stopBits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t length = nul ? static_cast<size_t>(nul - data) : size;
    std::vector<char> text(data, data + length);
    text.push_back('\0');  // the last byte of the allocation

    PortName name;
    if (!parsePortName(text.data(), &name)) return 0;
    checkTaken(name, text.data());
    std::string again = writtenOut(name);
    PortName reparsed;
    if (!parsePortName(again.c_str(), &reparsed) || !samePort(name, reparsed))
        fail("'%s' was taken, but its written-out form '%s' names another port or none", text.data(), again.c_str());
    return 0;
}
