// Internal error code -> host status.
#ifndef TALVEN_FRAMEWORK_ERROR_MAP_H
#define TALVEN_FRAMEWORK_ERROR_MAP_H

#include <stdint.h>

namespace talven {

struct ErrorMapRow {
    int32_t error;
    uint16_t hostStatus;
};

// Ended by a row whose error is -1.
extern const ErrorMapRow ErrorMap[];

// The status of the first row whose code is `error`, or 0 when none matches.
uint16_t lookUpHostStatus(int32_t error);

}  // namespace talven

#endif
