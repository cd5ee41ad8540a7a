// Cutting the first answer out of the bytes received, for each framing
// (framing_ascii.cpp, framing_binary.cpp): the length of the answer
// without its terminator, 0 while it has not all arrived. `held` is at
// least the framing's answerHead.
#ifndef TALVEN_PROTOCOL_FRAME_CUTTERS_H
#define TALVEN_PROTOCOL_FRAME_CUTTERS_H

#include <stdint.h>

namespace talven {

int16_t cutAsciiFrame(const uint8_t *bytes, int16_t held);
int16_t cutBinaryFrame(const uint8_t *bytes, int16_t held);

}  // namespace talven

#endif
