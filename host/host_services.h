// The host service callback handed over with REQ_INIT, its codes, and the
// parameter blocks of REQ_INIT and REQ_CARD_SETUP: the host interface's
// own header, which the driver builds against.
#ifndef TALVEN_HOST_HOST_SERVICES_H
#define TALVEN_HOST_HOST_SERVICES_H

#include "talven/host_blocks.h"

#endif
