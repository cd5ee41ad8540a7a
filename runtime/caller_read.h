/* A synchronous caller's reading of its port: while a host thread waits
   for the answer to its request, it waits for the port's socket itself,
   reads the answer and raises the driver's data event on its own thread,
   so that the request ends there without a hand-off between threads. The
   port's event thread stands aside meanwhile and reads again once the
   caller has left (or, after a call answered that way, once no caller
   took the port for a few milliseconds, or a thread that will not read
   asks for it). Serial ports are always read by their event thread.

   The host kit's synchronous calls use this; a host that waits for its
   requests some other way needs none of it. */
#ifndef TALVEN_RUNTIME_CALLER_READ_H
#define TALVEN_RUNTIME_CALLER_READ_H

#include <stdint.h>

#include "runtime/talven_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TalvenCallerPort TalvenCallerPort;

/* The runtime port of the driver's port `portNumber`, kept usable (not
   open) until detached; null when the driver has no open port by that
   number. */
TALVEN_RUNTIME_API TalvenCallerPort *talvenRuntimeCallerAttach(int16_t portNumber);
TALVEN_RUNTIME_API void talvenRuntimeCallerDetach(TalvenCallerPort *port);

/* 1 when this thread now reads the port; 0 when it cannot (not a TCP port,
   not connected, or the event thread or another caller reads it). */
TALVEN_RUNTIME_API int talvenRuntimeCallerTake(TalvenCallerPort *port);
/* After a take: waits until bytes may be there (1), `wakeDescriptor` is
   readable or `timeoutMs` (-1: no limit) passed (0), or the port cannot be
   read here any more (-1: leave, and wait for the request some other way). */
TALVEN_RUNTIME_API int talvenRuntimeCallerWait(TalvenCallerPort *port, int wakeDescriptor, int timeoutMs);
/* After a take: one read of what arrived, and the driver's data event for
   it on this thread: 1 bytes came, 0 none, -1 as above. */
TALVEN_RUNTIME_API int talvenRuntimeCallerRead(TalvenCallerPort *port);
/* Ends a take: the event thread reads the port again. `answered` non-zero:
   the caller's request was answered by its reads and no other request of
   the port waits, so the next call is likely to read the port too; the
   event thread's interest in the input then stays away until the next
   take, or at most a few milliseconds, and the next frame's write drops
   what came meanwhile. */
TALVEN_RUNTIME_API void talvenRuntimeCallerLeave(TalvenCallerPort *port, int answered);
/* 1 while the event thread's interest in the input is away (a caller
   reads the port, or the last one kept it away): a waiter that does not
   read the port itself would wait for the interest to come back. */
TALVEN_RUNTIME_API int talvenRuntimeCallerInputLeft(TalvenCallerPort *port);
/* Gives the interest a caller kept away back at once, for a request that
   no caller will read (1); 0 while a caller holds the port (it gives the
   interest back as it leaves, or keeps it for its next call). */
TALVEN_RUNTIME_API int talvenRuntimeCallerGiveInputBack(TalvenCallerPort *port);

#ifdef __cplusplus
}
#endif

#endif
