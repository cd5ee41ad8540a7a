// Process-wide settings of the runtime, changed through talven_runtime.h.
#ifndef TALVEN_RUNTIME_SETTINGS_H
#define TALVEN_RUNTIME_SETTINGS_H

#include <atomic>
#include <cstdint>

namespace talven::runtime {

struct Settings {
    std::atomic<int> eventThreads{0};  // 0: the default
    std::atomic<int32_t> reconnectFirstMs{100};
    std::atomic<int32_t> reconnectLongestMs{5000};
    std::atomic<int32_t> connectTimeoutMs{3000};
    std::atomic<int> serialSupportCount{0};
};

Settings &settings();

}  // namespace talven::runtime

#endif
