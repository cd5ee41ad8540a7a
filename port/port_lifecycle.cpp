#include "port/port_lifecycle.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/driver_state.h"
#include "framework/error_codes.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"
#include "platform/platform.h"
#include "port/port_queues.h"
#include "port/port_table.h"
#include "port/receive.h"
#include "port/trace.h"
#include "port/transmission.h"

namespace talven {

namespace {

const int32_t maxConnTimeout = 32767;

const char totalRequestsName[] = "Total Requests";
const char totalResponsesName[] = "Total Responses";

int16_t readShortParameter(const char *key, int32_t defaultValue) {
    return static_cast<int16_t>(hostRuntime.paramGetInt(driverInfo.name, key, defaultValue));
}

bool isTcpIpBoard(const char *boardType) {
    const char expected[] = "TCPIP";
    for (size_t i = 0; i < sizeof expected; ++i) {
        char c = boardType[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != expected[i]) return false;
    }
    return true;
}

// The open parameter is passed through by address; the block is packed,
// so the address is formed from the block's bytes.
int16_t *openParameterOf(OpenPortBlock *block) {
    return reinterpret_cast<int16_t *>(reinterpret_cast<char *>(block) + offsetof(OpenPortBlock, openParameter));
}

void showOpenError(int32_t error, const char *portName) {
    char text[200];
    // The code is shown as the 32-bit value it is, whatever the width of long.
    snprintf(text, sizeof text, "%s : Error 0x%lx on opening '%s'", driverInfo.name,
             static_cast<unsigned long>(static_cast<uint32_t>(error)), portName);
    showMessageBox(text, nullptr);
}

int16_t createTimers(PortRecord *record) {
    const int16_t port = record->portNumber;
    record->responseTimer = svcCreateTimer(port, onResponseTimeout);
    record->sendTimer = svcCreateTimer(port, onSendTimer);
    if (record->responseTimer == NO_TIMER || record->sendTimer == NO_TIMER) return ERR_TIMER;
    if (record->isTcpIp == 1) {
        record->connectionTimer = svcCreateTimer(port, onConnectionTimeout);
        if (record->connectionTimer == NO_TIMER) return ERR_TIMER;
    }
    return 0;
}

// Everything up to the timers; the port's status, 0 when all is set up.
int16_t setUpPort(PortRecord *record, OpenPortBlock *block) {
    int16_t status = hostRuntime.portOpen(block->portName, &record->hostPort, openParameterOf(block));
    const int16_t handle = record->hostPort.portHandle;
    if (status == 0 && driverInfo.pollReceive == 0) {
        if (hostRuntime.portSetEventProc(handle, onPortData, record->portNumber, PORT_EVENT_DATA) != 0)
            status = ERR_EVENT_PROC;
    }
    if (status == 0) {
        char boardType[256];
        memset(boardType, 0, sizeof boardType);
        hostRuntime.portBoardParam(handle, "BOARDTYPE", boardType);
        boardType[sizeof boardType - 1] = '\0';
        if (isTcpIpBoard(boardType)) {
            record->isTcpIp = 1;
            if (hostRuntime.portSetEventProc(handle, onPortConnected, record->portNumber, PORT_EVENT_CONNECTED) != 0)
                status = ERR_EVENT_PROC;
        }
    }
    if (status == 0) status = createTimers(record);
    return status;
}

}  // namespace

DriverParameters driverParameters() {
    const ParameterState &parameters = driverState.parameters;
    return DriverParameters{parameters.maxTimeouts.load(), parameters.connTimeout.load(),
                            parameters.maxOutstanding.load()};
}

void releasePortResources(PortRecord *record) {
    if (record->responseTimer != NO_TIMER) svcDeleteTimer(record->responseTimer);
    if (record->sendTimer != NO_TIMER) svcDeleteTimer(record->sendTimer);
    if (record->isTcpIp == 1 && record->connectionTimer != NO_TIMER) svcDeleteTimer(record->connectionTimer);
    record->responseTimer = NO_TIMER;
    record->sendTimer = NO_TIMER;
    record->connectionTimer = NO_TIMER;
    const int16_t handle = record->hostPort.portHandle;
    hostRuntime.portSetEventProc(handle, nullptr, record->portNumber, PORT_EVENT_DATA);
    if (record->isTcpIp == 1) hostRuntime.portSetEventProc(handle, nullptr, record->portNumber, PORT_EVENT_CONNECTED);
}

namespace {

void readParameters() {
    ParameterState &parameters = driverState.parameters;
    parameters.maxTimeouts.store(readShortParameter("MaxTimeouts", DEFAULT_MAX_TIMEOUTS));
    // Checked as written, before any narrowing: a value outside 1 to 32767
    // would arm the wait with no period, a negative one, or one cut to
    // whatever its low 16 bits say, so the default applies instead.
    const int32_t wait = hostRuntime.paramGetInt(driverInfo.name, "ConnTimeout", DEFAULT_CONN_TIMEOUT);
    parameters.connTimeout.store(wait >= 1 && wait <= maxConnTimeout ? wait : DEFAULT_CONN_TIMEOUT);
    parameters.maxOutstanding.store(readShortParameter("MaxOutStanding", DEFAULT_MAX_OUTSTANDING));
}

// Everything the engine keeps in the record starts from a known state, not
// from what the memory held: a host may hand in a record it used before.
void startRecord(PortRecord *record, const OpenPortBlock *block, int32_t slot) {
    memset(record, 0, sizeof *record);
    record->unitArray = block->unitArray;
    record->unitCount = block->unitCount;
    record->portNumber = static_cast<int16_t>(slot);
    record->responseTimer = NO_TIMER;
    record->sendTimer = NO_TIMER;
    record->connectionTimer = NO_TIMER;
    // Zero bytes are two empty queues.
    driverState.slots[slot].queued = QueueCounts{};
    lockInit(&record->lock);
}

int32_t missingPointer(const OpenPortBlock *block) {
    if (block->portRecord == nullptr || (block->unitCount > 0 && block->unitArray == nullptr)) return ERR_NULL_POINTER;
    return ERR_NONE;
}

// The port's error, 0 when it is open and published.
int32_t openOnFreeSlot(DriverRequest *request, OpenPortBlock *block) {
    PortRecord *record = block->portRecord;
    const int32_t slot = claimSlot(record);
    if (slot == CLAIM_RECORD_IN_USE) return ERR_RECORD_IN_USE;
    if (slot < 0) return ERR_NO_SLOT;
    startRecord(record, block, slot);
    request->port = static_cast<int16_t>(slot);
    record->portStatus = setUpPort(record, block);
    if (record->portStatus != 0) {
        releasePortResources(record);
        releaseSlot(slot);
        lockDestroy(&record->lock);
        return record->portStatus;
    }
    record->statistics.names[STAT_TOTAL_REQUESTS - 4] = totalRequestsName;
    record->statistics.names[STAT_TOTAL_RESPONSES - 4] = totalResponsesName;
    readParameters();
    publishSlot(slot, record);
    return ERR_NONE;
}

}  // namespace

int openPort(DriverRequest *request) {
    OpenPortBlock *block = static_cast<OpenPortBlock *>(request->buffer);
    int32_t error = missingPointer(block);
    if (error == ERR_NONE) error = openOnFreeSlot(request, block);
    request->error = error;
    if (error != 0) showOpenError(error, block->portName);
    return CompleteRequest(request);
}

int closePort(DriverRequest *request) { return closePortSlot(request->port, request); }

int initChannel(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    request->error = hostRuntime.portInitChannel(&record->hostPort, request);
    int result = 0;
    if (record->isTcpIp == 0) {
        result = CompleteRequest(request);
    } else {
        // Completed by the connection event or the connection time-out.
        svcStartTimer(record->connectionTimer, driverState.parameters.connTimeout.load());
        appendActive(record, request);
    }
    record->txLength = 0;
    traceTransmit("Init Channel", record, REQ_READ);  // mode 1 leaves it out with the reads
    return result;
}

void onPortData(int32_t portNumber) {
    PortSession session(portNumber);
    if (PortRecord *record = session.record()) receivePortData(record);
}

}  // namespace talven
