#include "framework/dispatch.h"

#include "framework/complete_request.h"
#include "framework/device_answers.h"
#include "framework/driver_info.h"
#include "framework/driver_level.h"
#include "framework/error_codes.h"
#include "framework/host_service_calls.h"
#include "port/port_lifecycle.h"
#include "port/port_table.h"
#include "port/receive.h"
#include "port/resubmission.h"
#include "port/trace.h"
#include "port/transmission.h"
#include "port/unit_open.h"
#include "port/withdrawal.h"

namespace talven {

namespace {

typedef int (*Handler)(DriverRequest *request);

enum Route : uint8_t {
    ROUTE_REFUSED,  // port path, no such command: error 15
    ROUTE_DRIVER,   // no port check, no cookie
    ROUTE_PORT,     // port path
};

// Commands that read or write through `buffer` refuse a null one.
enum Buffer : uint8_t { NO_BUFFER, BUFFER };

struct CommandRow {
    Route route;
    Buffer buffer;
    Handler handler;
};

int refuse(DriverRequest *request) { return failRequest(request, ERR_NO_FRAME); }

const CommandRow commandTable[] = {
    {ROUTE_DRIVER, BUFFER, initDriver},         //  0 REQ_INIT
    {ROUTE_DRIVER, BUFFER, openPort},           //  1 REQ_OPEN_PORT
    {ROUTE_PORT, NO_BUFFER, initChannel},       //  2 REQ_INIT_CHANNEL
    {ROUTE_PORT, BUFFER, openUnit},             //  3 REQ_OPEN_UNIT
    {ROUTE_PORT, BUFFER, queueRequest},         //  4 REQ_READ
    {ROUTE_PORT, BUFFER, queueRequest},         //  5 REQ_WRITE
    {ROUTE_REFUSED, NO_BUFFER, refuse},         //  6
    {ROUTE_PORT, NO_BUFFER, cancelRequest},     //  7 REQ_CANCEL
    {ROUTE_PORT, NO_BUFFER, handlePortEvent},   //  8 REQ_PORT_EVENT
    {ROUTE_PORT, BUFFER, answerGeometry},       //  9 REQ_GEOMETRY
    {ROUTE_PORT, NO_BUFFER, closeUnit},         // 10 REQ_CLOSE_UNIT
    {ROUTE_PORT, NO_BUFFER, flushPort},         // 11 REQ_FLUSH
    {ROUTE_PORT, NO_BUFFER, closePort},         // 12 REQ_CLOSE_PORT
    {ROUTE_DRIVER, BUFFER, answerAddressText},  // 13 REQ_ADDRESS_TEXT
    {ROUTE_PORT, BUFFER, copyStatistics},       // 14 REQ_STATISTICS
    {ROUTE_PORT, NO_BUFFER, setTrace},          // 15 REQ_SET_TRACE
    {ROUTE_DRIVER, BUFFER, giveDriverInfo},     // 16 REQ_DRIVER_INFO
    {ROUTE_PORT, BUFFER, queueRequest},         // 17 REQ_PROBE_UNIT
    {ROUTE_DRIVER, NO_BUFFER, setUpCard},       // 18 REQ_CARD_SETUP
    {ROUTE_DRIVER, NO_BUFFER, idle},            // 19 REQ_IDLE
    {ROUTE_PORT, BUFFER, queueRequest},         // 20 REQ_READ_ALT
    {ROUTE_PORT, BUFFER, queueRequest},         // 21 REQ_WRITE_ALT
    {ROUTE_DRIVER, NO_BUFFER, shutDown},        // 22 REQ_SHUTDOWN
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 23
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 24
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 25
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 26
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 27
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 28
    {ROUTE_REFUSED, NO_BUFFER, refuse},         // 29
    {ROUTE_PORT, BUFFER, answerQuery},          // 30 REQ_QUERY
};

const int commandCount = static_cast<int>(sizeof commandTable / sizeof commandTable[0]);

const CommandRow refusedRow = {ROUTE_REFUSED, NO_BUFFER, refuse};

const CommandRow &rowFor(int8_t command) {
    if (command < 0 || command >= commandCount) return refusedRow;
    return commandTable[command];
}

void clearStatus(DriverRequest *request) {
    if (driverInfo.preserveWriteStatus == 1 && request->command == REQ_WRITE) return;
    request->error = ERR_NONE;
    request->hostStatus = 0;
    request->auxStatus = 0;
}

// A record that arrives busy may still be queued on its port (a host that
// submits it again too soon); REQ_CANCEL rightly names a queued record.
bool queuedAlready(DriverRequest *request, const CommandRow &row) {
    if (request->busy == 0 || row.route == ROUTE_DRIVER || request->command == REQ_CANCEL) return false;
    return stillQueued(request);
}

int handle(const CommandRow &row, DriverRequest *request) {
    if (row.buffer == BUFFER && request->buffer == nullptr) return failRequest(request, ERR_NULL_POINTER);
    return row.handler(request);
}

}  // namespace

int dispatchRequest(DriverRequest *request) {
    const CommandRow &row = rowFor(request->command);
    if (queuedAlready(request, row)) return refuseQueuedRecord(request);
    clearStatus(request);
    request->busy = 1;
    if (row.route == ROUTE_DRIVER) return handle(row, request);

    request->hostCookie = svcRequestBegin();
    // The port is checked before the command: an unknown command on a port
    // that is not open fails with 18, not 15.
    if (portInSlot(request->port) == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    return handle(row, request);
}

}  // namespace talven

extern "C" int Driver(DriverRequest *request) {
    if (!talven::driverLoaded()) return -1;
    return talven::dispatchRequest(request);
}
