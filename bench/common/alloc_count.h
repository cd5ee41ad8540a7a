// Heap allocations of the whole benchmark process, counted by the
// operator new replacement in alloc_count.cpp. Every library in the process
// (driver, runtime, host kit, Asio's handler memory) allocates through it,
// so the difference of two readings around a steady-state loop is what the
// requests in that loop cost in allocations.
#ifndef TALVEN_BENCH_ALLOC_COUNT_H
#define TALVEN_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace talven::bench {

uint64_t allocationCount();

}  // namespace talven::bench

#endif
