/*
 * Formats times as UTC text and writes log lines with that time to standard error, one caller at a
 * time.
 */
#include "gateway/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace talven::gateway {

std::string rfc3339(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // 1500 ms since the epoch gives second 1 here and prints as .500 below.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

void log(const std::string &line) {
    // Shared by all callers and held over the flush, so lines of two threads do not mix.
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    std::fprintf(stderr, "%s talven gateway: %s\n", rfc3339(std::chrono::system_clock::now()).c_str(), line.c_str());
    std::fflush(stderr);
}

}  // namespace talven::gateway
