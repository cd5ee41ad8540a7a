#include "framework/error_map.h"

#include "framework/driver_request.h"

namespace talven {

// A row that maps to 0x2008 differs from a missing one only in that the
// completion reports no error to the runtime.
const ErrorMapRow ErrorMap[] = {
    {0x200002, HOST_STATUS_FAILED},
    {0x200001, HOST_STATUS_FAILED},
    {0x200003, HOST_STATUS_UNIT_ADDRESS},
    {0x200004, HOST_STATUS_UNIT_ADDRESS},
    {0x200005, HOST_STATUS_FAILED},
    {0x200006, HOST_STATUS_FAILED},
    {0x100100, HOST_STATUS_FAILED},
    {0x100200, HOST_STATUS_CONTROLLER_BUSY},
    {0x100300, HOST_STATUS_FAILED},
    {0x100400, HOST_STATUS_FAILED},
    {0x100500, HOST_STATUS_FAILED},
    {0x100600, HOST_STATUS_FAILED},
    {0x100800, HOST_STATUS_FAILED},
    {0x105100, HOST_STATUS_FAILED},
    {0x105200, HOST_STATUS_FAILED},
    {0x100, HOST_STATUS_FAILED},
    {0xA, HOST_STATUS_UNIT_ADDRESS},
    {-1, 0},
};

uint16_t lookUpHostStatus(int32_t error) {
    for (const ErrorMapRow *row = ErrorMap; row->error != -1; ++row) {
        if (row->error == error) return row->hostStatus;
    }
    return 0;
}

}  // namespace talven
