#include "framework/error_map.h"

#include "framework/driver_request.h"
#include "framework/error_codes.h"

namespace talven {

// A row that maps to HOST_STATUS_FAILED differs from a missing one only in
// that the completion reports no error to the runtime.
const ErrorMapRow ErrorMap[] = {
    {ERR_BAD_RESPONSE, HOST_STATUS_FAILED},         {ERR_WRONG_CPU, HOST_STATUS_FAILED},
    {ERR_FRAMING_OPTION, HOST_STATUS_UNIT_ADDRESS}, {ERR_CPU_OPTION, HOST_STATUS_UNIT_ADDRESS},
    {ERR_NO_BINARY_WRITE, HOST_STATUS_FAILED},      {ERR_NEGATIVE_WRITE, HOST_STATUS_FAILED},
    {controllerError(0x01), HOST_STATUS_FAILED},    {controllerError(0x02), HOST_STATUS_CONTROLLER_BUSY},
    {controllerError(0x03), HOST_STATUS_FAILED},    {controllerError(0x04), HOST_STATUS_FAILED},
    {controllerError(0x05), HOST_STATUS_FAILED},    {controllerError(0x06), HOST_STATUS_FAILED},
    {controllerError(0x08), HOST_STATUS_FAILED},    {controllerError(0x51), HOST_STATUS_FAILED},
    {controllerError(0x52), HOST_STATUS_FAILED},    {ERR_RX_OVERFLOW, HOST_STATUS_FAILED},
    {ERR_SHORT_WRITE, HOST_STATUS_UNIT_ADDRESS},    {-1, 0},
};

uint16_t lookUpHostStatus(int32_t error) {
    for (const ErrorMapRow *row = ErrorMap; row->error != -1; ++row) {
        if (row->error == error) return row->hostStatus;
    }
    return 0;
}

}  // namespace talven
