// The unit address text of REQ_OPEN_UNIT: its block and its options.
#ifndef TALVEN_PROTOCOL_UNIT_ADDRESS_H
#define TALVEN_PROTOCOL_UNIT_ADDRESS_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "talven/host_blocks.h"  // UnitBlock, REQ_OPEN_UNIT's buffer

namespace talven {

enum UnitOption { OPTION_CPU = 1, OPTION_FRAMING = 2 };

// ERR_NONE on success; ERR_CPU_OPTION, or ERR_FRAMING_OPTION and
// ERR_FRAMING_DIGIT, otherwise. `value` keeps its content where the
// option is missing.
int32_t scanUnitOption(const char *text, int kind, int32_t *value);

// Decimal, or 0b / 0o / 0x prefixed; advances the cursor past the number.
// A failed number, or a prefix with no digits, yields 0.
int32_t parseNumber(const char **cursor);

}  // namespace talven

#endif
