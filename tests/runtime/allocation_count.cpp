/*
 * Replaces global operator new and delete on top of malloc and posix_memalign, so allocations made
 * through them can be counted. Two helpers add to one process-wide counter while a flag is up; an
 * AllocationCount raises the flag when built and lowers it when destroyed. Instances share both,
 * so their lifetimes must not overlap: a second one zeroes the first one's count, and whichever
 * ends first stops the counting.
 */
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> counted{0};
// Needs no atomic, as each thread sees only its own copy; nothing sets it back to false.
thread_local bool excluded = false;

void *allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed) && !excluded) counted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for
    // one byte.
    if (void *memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void *allocateAligned(std::size_t size, std::size_t alignment) {
    if (counting.load(std::memory_order_relaxed) && !excluded) counted.fetch_add(1, std::memory_order_relaxed);
    void *memory = nullptr;
    // posix_memalign rejects alignments below the pointer size: with 8-byte pointers, 4 becomes 8.
    if (posix_memalign(&memory, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) == 0)
        return memory;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// free accepts memory from both helpers, so the aligned forms need nothing different.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace talven::testing {

AllocationCount::AllocationCount() {
    counted.store(0);
    counting.store(true);
}

AllocationCount::~AllocationCount() { counting.store(false); }

uint64_t AllocationCount::allocations() const { return counted.load(); }

void excludeThreadFromAllocationCount() { excluded = true; }

}  // namespace talven::testing
