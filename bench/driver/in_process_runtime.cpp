/*
 * Serves a driver the functions it looks up by ordinal and plays its host inside one process.
 * Opening a port claims a slot in a fixed table and must come first, because the other port calls
 * look up an open slot. The driver then registers its data event, a write keeps the frame in the
 * slot, answer() lends bytes to the slot and calls the event, and reads consume those bytes. Queue
 * state lives in the caller's RequestQueue and in the queued records; ports and counters are
 * globals.
 */
#include "driver/in_process_runtime.h"

#include <cstdarg>
#include <cstring>

namespace talven::bench {
namespace {

// Queued requests are linked through the first reserved bytes of the record.
DriverRequest *nextOf(const DriverRequest *request) {
    // Copied bytewise because the reserved bytes need have neither the type nor the alignment of a
    // pointer. A record has room for one link, so it can be in one queue at a time.
    DriverRequest *next;
    std::memcpy(&next, request->reserved0, sizeof next);
    return next;
}

void setNext(DriverRequest *request, DriverRequest *next) { std::memcpy(request->reserved0, &next, sizeof next); }

DriverRequest *firstOf(const RequestQueue *queue) { return static_cast<DriverRequest *>(queue->first); }

struct InProcessPort {
    bool open = false;
    PortEventProc dataEvent = nullptr;
    int16_t portNumber = 0;
    uint8_t frame[PORT_BUFFER_BYTES];
    std::size_t frameSize = 0;
    const uint8_t *input = nullptr;  // the answer not yet read
    std::size_t inputLeft = 0;
};

constexpr int PORTS = 8;
InProcessPort ports[PORTS];
uint64_t driverErrors = 0;
int16_t timersCreated = 0;
int16_t lastOpened = 0;
uint32_t lastCookie = 0;

// Handles are slot index plus one: 3 means ports[2]. Zero, negatives, 9 and closed slots give
// null.
InProcessPort *portOf(int16_t handle) {
    return handle >= 1 && handle <= PORTS && ports[handle - 1].open ? &ports[handle - 1] : nullptr;
}

void reportDriverError(DriverRequest *) { ++driverErrors; }

// An empty queue is recognised by a null last, so whatever empties the queue must clear last as
// well as first.
void queueAppend(RequestQueue *queue, DriverRequest *request) {
    setNext(request, nullptr);
    if (DriverRequest *last = static_cast<DriverRequest *>(queue->last))
        setNext(last, request);
    else
        queue->first = request;
    queue->last = request;
    ++queue->count;
}

DriverRequest *queueTakeFirst(RequestQueue *queue) {
    DriverRequest *first = firstOf(queue);
    if (!first) return nullptr;
    queue->first = nextOf(first);
    // Without this, the next append would link onto the record just taken and leave first null.
    if (!queue->first) queue->last = nullptr;
    --queue->count;
    setNext(first, nullptr);
    return first;
}

// Walks from the front, keeping the predecessor to relink. Removing C from A, B, C sets B's link
// to null, moves last back to B and drops count to 2. A request that is not queued returns 0 and
// changes nothing.
int16_t queueRemove(RequestQueue *queue, DriverRequest *request) {
    DriverRequest *previous = nullptr;
    for (DriverRequest *at = firstOf(queue); at; previous = at, at = nextOf(at)) {
        if (at != request) continue;
        DriverRequest *next = nextOf(at);
        if (previous)
            setNext(previous, next);
        else
            queue->first = next;
        if (queue->last == at) queue->last = previous;
        --queue->count;
        setNext(at, nullptr);
        return 1;
    }
    return 0;
}

int16_t queueCount(RequestQueue *queue) { return queue->count; }
DriverRequest *queueFirst(RequestQueue *queue) { return firstOf(queue); }
DriverRequest *queueNext(DriverRequest *request) { return nextOf(request); }

int16_t serialSupportLoad(int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; }
void serialSupportRelease() {}

int16_t portOpen(const char *, HostPortBlock *block, int16_t *) {
    for (int i = 0; i < PORTS; ++i) {
        if (ports[i].open) continue;
        // Resets the whole slot, so a reused handle starts without the previous user's event,
        // frame or unread input.
        ports[i] = InProcessPort{};
        ports[i].open = true;
        std::memset(block, 0, sizeof *block);
        block->portHandle = static_cast<int16_t>(i + 1);
        lastOpened = block->portHandle;
        return 0;
    }
    return 1;
}

int16_t portSetEventProc(int16_t handle, PortEventProc proc, int16_t portNumber, int16_t kind) {
    InProcessPort *port = portOf(handle);
    // Removing an event from a port already closed succeeds, so repeated removal is harmless;
    // registering one there fails.
    if (!port) return proc ? 1 : 0;
    if (kind == PORT_EVENT_DATA) {
        port->dataEvent = proc;
        port->portNumber = portNumber;
        // Removing the data event is the driver's last act on a port.
        if (!proc) port->open = false;
    }
    return 0;
}

int16_t portCheck(int16_t handle) { return portOf(handle) ? 0 : 1; }

// count carries the room in and the bytes delivered out. With 10 bytes waiting and room for 4,
// successive reads deliver 4, 4, 2 and then 0, each returning 0.
int16_t portRead(int16_t handle, uint8_t *destination, int16_t *count) {
    InProcessPort *port = portOf(handle);
    if (!port) {
        *count = 0;
        return 1;
    }
    std::size_t room = *count > 0 ? static_cast<std::size_t>(*count) : 0;
    std::size_t taken = port->inputLeft < room ? port->inputLeft : room;
    std::memcpy(destination, port->input, taken);
    port->input += taken;
    port->inputLeft -= taken;
    *count = static_cast<int16_t>(taken);
    return 0;
}

int16_t portWrite(int16_t handle, const uint8_t *source, int16_t count) {
    InProcessPort *port = portOf(handle);
    if (!port || count <= 0) return 0;
    // As a real runtime does: nothing received before a frame answers it.
    port->inputLeft = 0;
    std::size_t size =
        static_cast<std::size_t>(count) < sizeof port->frame ? static_cast<std::size_t>(count) : sizeof port->frame;
    std::memcpy(port->frame, source, size);
    port->frameSize = size;
    return count;
}

void portBoardParam(int16_t, const char *, char destination[256]) {
    // A serial board: no connection to wait for.
    std::strcpy(destination, "SERIAL");
}

int16_t portInitChannel(HostPortBlock *, DriverRequest *) { return 0; }

int32_t paramGetInt(const char *, const char *, int32_t defaultValue) { return defaultValue; }

// The signature is lost here, so the driver must cast each address back to the exact type of the
// function behind its ordinal.
template <typename Function> void *address(Function function) { return reinterpret_cast<void *>(function); }

}  // namespace

void *inProcessProcAddress(int32_t ordinal) {
    switch (ordinal) {
    case ORD_REPORT_DRIVER_ERROR: return address(&reportDriverError);
    case ORD_QUEUE_APPEND: return address(&queueAppend);
    case ORD_QUEUE_TAKE_FIRST: return address(&queueTakeFirst);
    case ORD_QUEUE_REMOVE: return address(&queueRemove);
    case ORD_QUEUE_COUNT: return address(&queueCount);
    case ORD_QUEUE_FIRST: return address(&queueFirst);
    case ORD_QUEUE_NEXT: return address(&queueNext);
    case ORD_SERIAL_SUPPORT_LOAD: return address(&serialSupportLoad);
    case ORD_SERIAL_SUPPORT_RELEASE: return address(&serialSupportRelease);
    case ORD_PORT_OPEN: return address(&portOpen);
    case ORD_PORT_SET_EVENT_PROC: return address(&portSetEventProc);
    case ORD_PORT_CHECK: return address(&portCheck);
    case ORD_PORT_READ: return address(&portRead);
    case ORD_PORT_WRITE: return address(&portWrite);
    case ORD_PORT_BOARD_PARAM: return address(&portBoardParam);
    case ORD_PORT_INIT_CHANNEL: return address(&portInitChannel);
    case ORD_PARAM_GET_INT: return address(&paramGetInt);
    default: return nullptr;
    }
}

int32_t inProcessHostService(int32_t code, ...) {
    // The response timer is started and stopped once per request; nothing
    // here expires within a benchmark, so arming is not even recorded.
    switch (code) {
    case SVC_CREATE_TIMER: return ++timersCreated;
    // Cookies start at 1 and stay distinct until the 32-bit counter wraps.
    case SVC_REQUEST_BEGIN: return static_cast<int32_t>(++lastCookie);
    default: return 0;
    }
}

int16_t lastOpenedPort() { return lastOpened; }

// Points into the slot's own buffer, which the next write or reopening overwrites. An open port
// without a write gives size 0 and a non-null pointer; a closed one gives null.
const uint8_t *lastFrame(int16_t portHandle, std::size_t *size) {
    InProcessPort *port = portOf(portHandle);
    *size = port ? port->frameSize : 0;
    return port ? port->frame : nullptr;
}

void answer(int16_t portHandle, const uint8_t *bytes, std::size_t size) {
    InProcessPort *port = portOf(portHandle);
    if (!port) return;
    port->input = bytes;
    port->inputLeft = size;
    // The input is set before this call because the event may read it at once. The event receives
    // the port number it was registered with, not the handle.
    if (port->dataEvent) port->dataEvent(port->portNumber);
}

uint64_t reportedDriverErrors() { return driverErrors; }

}  // namespace talven::bench

// Where the driver's load step looks for its runtime: the process's global
// scope, which this executable's exported symbols are part of.
extern "C" __attribute__((visibility("default"))) void *HostRuntimeProcAddress(int32_t ordinal) {
    return talven::bench::inProcessProcAddress(ordinal);
}
