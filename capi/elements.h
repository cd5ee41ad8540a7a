// Elements as the C API hands them (one uint16_t each, bits as 0 or 1)
// and as a request's buffer holds them.
#ifndef TALVEN_CAPI_ELEMENTS_H
#define TALVEN_CAPI_ELEMENTS_H

#include <cstddef>
#include <cstdint>

#include "hostkit/host.h"

namespace talven::capi {

// TALVEN_OK, or TALVEN_E_ARGUMENT for a count the request buffer cannot
// hold or an access that is neither bits nor words.
int checkShape(int count, int access);

hostkit::Target targetOf(int16_t unit, int32_t device, int32_t address, int count, int access);

// Bit reads arrive as words of bits, the first bit least significant.
void unpackRead(const uint8_t *data, int count, int access, uint16_t *values);
// Bit writes go as bytes of bits, the first bit least significant.
// Returns the number of data bytes.
std::size_t packWrite(const uint16_t *values, int count, int access, uint8_t *data);

}  // namespace talven::capi

#endif
