// The benchmark's own host for measuring the driver alone: a runtime found
// through a HostRuntimeProcAddress-style lookup, whose ports keep the frame
// the driver wrote and answer at once - the answer is delivered as a data
// event after Driver has returned, as a runtime's event thread would - and
// host services whose timers never fire.
//
// Single-threaded by design: everything runs on the benchmark's thread, so
// the queues take no lock and no byte crosses a thread. What is measured is
// the driver's work per request, plus the few instructions each runtime
// operation needs here.
#ifndef TALVEN_BENCH_IN_PROCESS_RUNTIME_H
#define TALVEN_BENCH_IN_PROCESS_RUNTIME_H

#include <cstddef>
#include <cstdint>

#include "host/host_runtime.h"
#include "host/host_services.h"
#include "port/port_record.h"

namespace talven::bench {

// The lookup behind this executable's HostRuntimeProcAddress, which the
// driver's load step finds in the process.
void *inProcessProcAddress(int32_t ordinal);
// The HostServiceProc handed over with REQ_INIT.
int32_t inProcessHostService(int32_t code, ...);

// The handle of the port PortOpen opened last.
int16_t lastOpenedPort();

// The last frame the driver wrote on the port.
const uint8_t *lastFrame(int16_t portHandle, std::size_t *size);
// Puts the answer where the port's next reads find it and raises the data
// event on this thread. The bytes must stay valid until they are read.
void answer(int16_t portHandle, const uint8_t *bytes, std::size_t size);

// Unmapped errors the driver reported to the runtime so far.
uint64_t reportedDriverErrors();

}  // namespace talven::bench

#endif
