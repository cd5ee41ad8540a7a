/*
 * Converts between the C API's one uint16_t per element and the packed data of a host kit request.
 * checkShape has to come first, because the other functions take count and access unchecked.
 * targetOf then describes the elements to the kit, packWrite fills the data of a write, and
 * unpackRead spreads out the data of a read.
 */
#include "capi/elements.h"

#include <cstring>

#include "talven/talven.h"

namespace talven::capi {

int checkShape(int count, int access) {
    if (access != TALVEN_BITS && access != TALVEN_WORDS) return TALVEN_E_ARGUMENT;
    // The limit depends on the access, which is why the access is checked first.
    const int most = access == TALVEN_BITS ? TALVEN_MAX_ELEMENTS : static_cast<int>(hostkit::Request::DATA_BYTES / 2);
    return count >= 1 && count <= most ? TALVEN_OK : TALVEN_E_ARGUMENT;
}

hostkit::Target targetOf(int16_t unit, int32_t device, int32_t address, int count, int access) {
    hostkit::Target target;
    target.unit = unit;
    target.device = device;
    target.address = address;
    target.count = static_cast<int16_t>(count);
    target.access = access == TALVEN_BITS ? hostkit::Access::BITS : hostkit::Access::WORDS;
    return target;
}

void unpackRead(const uint8_t *data, int count, int access, uint16_t *values) {
    for (int i = 0; i < count; ++i) {
        uint16_t word;
        if (access == TALVEN_BITS) {
            // Element 19 is bit 3 of the word at byte 2. Copying avoids any demand on the
            // alignment of data.
            std::memcpy(&word, data + 2 * (i / 16), sizeof word);
            values[i] = static_cast<uint16_t>((word >> (i % 16)) & 1);
        } else {
            std::memcpy(&values[i], data + 2 * i, sizeof word);
        }
    }
}

std::size_t packWrite(const uint16_t *values, int count, int access, uint8_t *data) {
    if (access == TALVEN_WORDS) {
        std::memcpy(data, values, 2 * static_cast<std::size_t>(count));
        return 2 * static_cast<std::size_t>(count);
    }
    // Rounded up to whole bytes: 10 bits take 2, and element 9 is bit 1 of the second. The loop
    // only sets bits, so the bytes are cleared first.
    const std::size_t bytes = (static_cast<std::size_t>(count) + 7) / 8;
    std::memset(data, 0, bytes);
    for (int i = 0; i < count; ++i)
        if (values[i]) data[i / 8] = static_cast<uint8_t>(data[i / 8] | (1u << (i % 8)));
    return bytes;
}

}  // namespace talven::capi
