// The unit entry the protocol reads (the host interface's, allocated by the
// host per port) and the size of the port's transmit and receive buffers
// that frames are built and cut for.
#ifndef TALVEN_PROTOCOL_UNIT_ENTRY_H
#define TALVEN_PROTOCOL_UNIT_ENTRY_H

#include "talven/host_blocks.h"

enum { PORT_BUFFER_BYTES = 270 };

#endif
