// Trace callbacks with a context. The driver's trace function takes no
// context and names no port, so each tracing line gets a slot of its own:
// one of a fixed set of functions, each forwarding to its slot's callback.
#ifndef TALVEN_CAPI_TRACE_SLOTS_H
#define TALVEN_CAPI_TRACE_SLOTS_H

enum { TRACE_SLOTS = 32 };

#endif
