// The process's capture of line traffic: what the port channels call for
// every frame they write and every chunk they read. Costs one atomic load
// while no capture is under way.
#ifndef TALVEN_RUNTIME_CAPTURE_LINE_CAPTURE_H
#define TALVEN_RUNTIME_CAPTURE_LINE_CAPTURE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/capture/pcapng_file.h"

namespace talven::runtime::capture {

extern std::atomic<bool> captureActive;

// `boardType` is the port's board type, "TCPIP" or "SERIAL".
void recordLine(const std::string &line, const char *boardType, Direction direction, const uint8_t *bytes,
                std::size_t count);

inline void captureLine(const std::string &line, const char *boardType, Direction direction, const uint8_t *bytes,
                        std::size_t count) {
    if (count > 0 && captureActive.load(std::memory_order_relaxed))
        recordLine(line, boardType, direction, bytes, count);
}

}  // namespace talven::runtime::capture

#endif
