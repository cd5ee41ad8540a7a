// The gateway's log: one line per event on standard error, with the time.
#ifndef TALVEN_GATEWAY_LOG_H
#define TALVEN_GATEWAY_LOG_H

#include <chrono>
#include <string>

namespace talven::gateway {

void log(const std::string &line);

// RFC 3339 in UTC with milliseconds: 2026-12-24T12:00:00.123Z
std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace talven::gateway

#endif
