// One-line messages of the runtime and the driver's error reports.
#ifndef TALVEN_RUNTIME_LOG_H
#define TALVEN_RUNTIME_LOG_H

#include "framework/driver_request.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {

// printf-style; formats into a fixed buffer, so logging never allocates.
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

void setLogSink(TalvenLogSink sink, void *context);
void setDriverErrorSink(TalvenDriverErrorSink sink, void *context);
void reportDriverError(DriverRequest *request);

}  // namespace talven::runtime

#endif
