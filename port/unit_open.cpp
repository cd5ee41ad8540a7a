// REQ_OPEN_UNIT: binding a unit entry of the port to the CPU and framing
// of the unit address text, then probing the controller.
#include "port/unit_open.h"

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "port/port_table.h"
#include "port/transmission.h"
#include "protocol/unit_address.h"

namespace talven {

namespace {

// The receive path and REQ_CLOSE_UNIT work on the same entries, so the
// walk runs under the port's lock. The first entry that is free or
// already bound to the CPU is taken; one found bound keeps its framing.
int32_t bindUnitEntry(DriverRequest *request, int32_t cpu, int32_t framing) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return ERR_PORT_NOT_OPEN;
    for (int16_t index = 0; index < record->unitCount; ++index) {
        UnitEntry &entry = record->unitArray[index];
        if (entry.inUse == 0) {
            entry.inUse = 1;
            entry.cpu = static_cast<uint8_t>(cpu);
            entry.asciiFraming = static_cast<uint8_t>(framing);
        }
        if (entry.cpu == cpu) {
            entry.unitStatus = 0;
            request->unit = index;
            return ERR_NONE;
        }
    }
    return ERR_NO_UNIT_ENTRY;
}

}  // namespace

int openUnit(DriverRequest *request) {
    const UnitBlock *block = static_cast<const UnitBlock *>(request->buffer);
    const char *text = block->addressText != nullptr ? block->addressText : "";

    int32_t cpu = 0;
    int32_t status = scanUnitOption(text, OPTION_CPU, &cpu);
    if (status != ERR_NONE) return failRequest(request, status);
    int32_t framing = 1;  // ASCII unless the text says otherwise
    status = scanUnitOption(text, OPTION_FRAMING, &framing);
    if (status != ERR_NONE) return failRequest(request, status);

    // The port's lock is released before queueing, which takes it itself.
    const int32_t bound = bindUnitEntry(request, cpu, framing);
    if (bound != ERR_NONE) return failRequest(request, bound);
    return queueRequest(request);
}

}  // namespace talven
