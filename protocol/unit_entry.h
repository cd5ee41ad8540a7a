// The unit entry the protocol reads, and the size of the port's transmit
// and receive buffers that frames are built and cut for.
//
// Host-visible: the host allocates the array of unit entries of a port.
#ifndef TALVEN_PROTOCOL_UNIT_ENTRY_H
#define TALVEN_PROTOCOL_UNIT_ENTRY_H

#include <stdint.h>

#pragma pack(push, 1)

// One unit (controller CPU) of a port; the host's array holds unitCount.
typedef struct UnitEntry {
    uint8_t inUse;
    int16_t unitStatus;
    uint8_t asciiFraming;
    uint8_t cpu;
} UnitEntry;

#pragma pack(pop)

enum { PORT_BUFFER_BYTES = 270 };

#endif
