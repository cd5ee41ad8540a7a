// REQ_GEOMETRY and REQ_ADDRESS_TEXT: a device area described to the host.
#include "framework/device_answers.h"

#include <stdio.h>
#include <string.h>

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "protocol/device_table.h"

namespace talven {

// Answers with three 16-bit values: the element size in bits and the two spans counted in
// elements. With 16-bit elements a spanBitsA of 64 gives 4; a remainder is dropped.
int answerGeometry(DriverRequest *request) {
    const DeviceEntry *entry = deviceEntry(request->device);
    int16_t answer[3];
    // Starts from the caller's values, so an unknown device changes the first two to 1 and leaves
    // the third as it was. Copying also avoids any need for the buffer to be aligned.
    memcpy(answer, request->buffer, sizeof answer);
    if (entry == nullptr) {
        answer[0] = 1;
        answer[1] = 1;
        memcpy(request->buffer, answer, sizeof answer);
        return failRequest(request, ERR_BAD_DEVICE);
    }
    const int16_t elementBits = request->elementBits;
    if (elementBits == 0) return failRequest(request, ERR_ELEMENT_SIZE);  // nothing to divide by
    answer[0] = elementBits;
    answer[1] = static_cast<int16_t>(entry->spanBitsA / elementBits);
    answer[2] = static_cast<int16_t>(entry->spanBitsB / elementBits);
    memcpy(request->buffer, answer, sizeof answer);
    return CompleteRequest(request);
}

int answerAddressText(DriverRequest *request) {
    const DeviceEntry *entry = deviceEntry(request->device);
    if (entry == nullptr) return failRequest(request, ERR_BAD_DEVICE);
    if (request->bufferSize < 1) return failRequest(request, ERR_BUFFER_TOO_SMALL);

    int32_t shown = request->address;
    // With an addressUnitBits of 16 and another element size, address 1600 is shown as 100.
    if (request->elementBits != entry->addressUnitBits) shown = request->address / entry->addressUnitBits;
    // The limit includes the terminator: longer text is cut, and a buffer of 1 byte gets an empty
    // string.
    const int limit = request->bufferSize <= 256 ? request->bufferSize : 256;
    char *text = static_cast<char *>(request->buffer);
    snprintf(text, static_cast<size_t>(limit), "%s%ld", entry->mnemonic, static_cast<long>(shown));
    text[limit - 1] = '\0';
    return CompleteRequest(request);
}

}  // namespace talven
