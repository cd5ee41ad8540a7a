// Port names: tcp:HOST:PORT and serial:DEVICE[:BAUD[,DATABITS PARITY STOPBITS]].
#ifndef TALVEN_RUNTIME_PORT_NAME_H
#define TALVEN_RUNTIME_PORT_NAME_H

#include <cstdint>
#include <string>

namespace talven::runtime {

struct SerialSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    uint8_t stopBits = 1;
};

struct PortName {
    enum Kind { TCP, SERIAL } kind = TCP;
    std::string host;       // TCP: name or address, without IPv6 brackets
    uint16_t tcpPort = 0;   // TCP
    std::string device;     // serial: path of the device
    SerialSettings serial;  // serial
};

// False when the text is no valid port name.
bool parsePortName(const char *text, PortName *name);

}  // namespace talven::runtime

#endif
