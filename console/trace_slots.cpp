/*
 * Gives each sink a plain function pointer of its own by instantiating one function per slot at
 * compile time. Binding stores the sink and hands out that slot's function, which looks the sink
 * up on each call. bindMutex orders binding and releasing; trace calls take no lock.
 */
#include "console/trace_slots.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace talven::console {

namespace {

std::array<std::atomic<FrameSink *>, kTraceSlots> sinks{};
std::mutex bindMutex;

template <int SLOT> int traceEntry(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    if (FrameSink *sink = sinks[SLOT].load(std::memory_order_acquire)) sink->onTrace(label, bytes, lengthWord);
    return 0;
}

template <int... SLOTS>
constexpr std::array<TraceProc, sizeof...(SLOTS)> entryTable(std::integer_sequence<int, SLOTS...>) {
    return {&traceEntry<SLOTS>...};
}

constexpr auto entries = entryTable(std::make_integer_sequence<int, kTraceSlots>{});

}  // namespace

TraceProc bindTraceSlot(FrameSink *sink) {
    std::lock_guard<std::mutex> hold(bindMutex);
    for (int slot = 0; slot < kTraceSlots; ++slot) {
        if (sinks[slot].load() == nullptr) {
            // Pairs with the acquire load in traceEntry: a driver thread that sees the pointer
            // also sees the sink as it was set up before binding.
            sinks[slot].store(sink, std::memory_order_release);
            return entries[slot];
        }
    }
    return nullptr;
}

void releaseTraceSlot(TraceProc proc) {
    std::lock_guard<std::mutex> hold(bindMutex);
    for (int slot = 0; slot < kTraceSlots; ++slot)
        if (entries[slot] == proc) sinks[slot].store(nullptr, std::memory_order_release);
}

}  // namespace talven::console
