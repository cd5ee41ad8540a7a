/*
 * Lets a C caller trace a line through a callback with a context. talven_line_trace claims an
 * entry of the slot table, fills it and only then gives the driver the forward function built for
 * that index. To switch off, the driver's trace is cleared first and the entry released after it.
 * The lines share the table, and slotsMutex guards claiming and releasing.
 */
#include "capi/trace_slots.h"

#include <mutex>
#include <utility>

#include "capi/handles.h"
#include "capi/status.h"

namespace {

struct Slot {
    talven_trace trace = nullptr;
    void *context = nullptr;
    bool taken = false;
};

std::mutex slotsMutex;
Slot slots[TRACE_SLOTS];

// Runs under the line's lock; the slot changes only while the driver's
// trace of that line is off, which REQ_SET_TRACE does under the same lock.
template <int N> int forward(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    const Slot &slot = slots[N];
    // The low fourteen bits are the length and bit 0x4000 becomes the last argument: 0x4005
    // arrives as length 5 and flag 1.
    if (slot.trace) slot.trace(slot.context, label, bytes, lengthWord & 0x3FFF, (lengthWord & 0x4000) ? 1 : 0);
    return 0;
}

// Turns a run-time index into one of the functions compiled per slot; `slot` must lie in 0 to
// TRACE_SLOTS - 1, as nothing checks it here.
template <int... N> constexpr TraceProc forwarderOf(int slot, std::integer_sequence<int, N...>) {
    constexpr TraceProc table[] = {&forward<N>...};
    return table[slot];
}

TraceProc forwarder(int slot) { return forwarderOf(slot, std::make_integer_sequence<int, TRACE_SLOTS>()); }

int takeSlot() {
    std::lock_guard<std::mutex> hold(slotsMutex);
    for (int i = 0; i < TRACE_SLOTS; ++i) {
        if (!slots[i].taken) {
            slots[i].taken = true;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    std::lock_guard<std::mutex> hold(slotsMutex);
    slots[slot] = Slot();
}

}  // namespace

extern "C" int talven_line_trace(talven_line *line, int mode, talven_trace trace, void *context) {
    if (!line || mode < TALVEN_TRACE_ALL || mode > TALVEN_TRACE_ON_ERROR) return TALVEN_E_ARGUMENT;
    if (!line->port->isOpen()) return TALVEN_E_CLOSED;
    std::lock_guard<std::mutex> hold(line->mutex);
    // Off first: once REQ_SET_TRACE has returned no trace of the line runs.
    if (line->traceSlot >= 0) {
        line->port->setTrace(nullptr, static_cast<uint8_t>(mode));
        releaseSlot(line->traceSlot);
        line->traceSlot = -1;
    }
    if (!trace) return TALVEN_OK;
    const int slot = takeSlot();
    // With every slot taken the line ends up untraced, since its former callback is already gone.
    if (slot < 0) return TALVEN_E_NO_MEMORY;
    slots[slot].trace = trace;
    slots[slot].context = context;
    line->traceSlot = slot;
    line->port->setTrace(forwarder(slot), static_cast<uint8_t>(mode));
    return TALVEN_OK;
}
