// Counts heap allocations made through operator new while an
// AllocationCount is alive, on every thread but those that opted out (test
// peers, which stand for the world outside the host).
#ifndef TALVEN_TESTS_RUNTIME_ALLOCATION_COUNT_H
#define TALVEN_TESTS_RUNTIME_ALLOCATION_COUNT_H

#include <cstdint>

namespace talven::testing {

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;
    uint64_t allocations() const;
};

// For the calling thread, from now on.
void excludeThreadFromAllocationCount();

}  // namespace talven::testing

#endif
