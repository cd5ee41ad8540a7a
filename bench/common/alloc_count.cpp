// Replaces the global allocation functions of the benchmark executables.
// Linked into each executable as an object file, not from an archive, so
// that the replacement is always the one the process uses.
#include "common/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace talven::bench {
namespace {

// Relaxed: only the totals matter, read once the work around them is done.
std::atomic<uint64_t> allocations{0};

// Counts the call before trying it, so a failed allocation counts too. The memory comes from
// malloc because using new here would recurse.
void *allocate(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, which would look like a failure; hence at least one byte.
    if (void *memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

// The aligned counterpart of allocate, adding to the same counter.
void *allocateAligned(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t align = static_cast<std::size_t>(alignment);
    // posix_memalign accepts only powers of two that are multiples of the pointer size: with
    // 8-byte pointers, an alignment of 4 is raised to 8.
    if (align < sizeof(void *)) align = sizeof(void *);
    void *memory = nullptr;
    if (posix_memalign(&memory, align, size ? size : 1) == 0) return memory;
    throw std::bad_alloc();
}

}  // namespace

// A running total that is never reset, so callers subtract two readings. Memory taken straight
// from malloc is not in it.
uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace talven::bench

using talven::bench::allocate;
using talven::bench::allocateAligned;

void *operator new(std::size_t size) { return allocate(size); }
// An array counts as one allocation, however many elements it holds.
void *operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms are noexcept, so a bad_alloc that escaped would end the process; it becomes
// the null result their callers test for.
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
void *operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// free takes blocks from both malloc and posix_memalign and ignores null, so the delete forms need
// neither size nor alignment and share one body. Releases are not counted.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t, const std::nothrow_t &) noexcept { std::free(memory); }
