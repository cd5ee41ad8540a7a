// The outstanding table's paths of every request, inline; included by
// hostkit/host.h once a Request is complete.
#ifndef TALVEN_HOSTKIT_OUTSTANDING_REQUESTS_INLINE_H
#define TALVEN_HOSTKIT_OUTSTANDING_REQUESTS_INLINE_H

#include "hostkit/host.h"

namespace talven::hostkit {

inline void OutstandingRequests::list(Request &request) {
    if (!listAtOnce(request)) listElsewhere(request);
}

inline bool OutstandingRequests::listAtOnce(Request &request) {
    const int slot = request.link_.lastSlot;
    // One locked bit set takes the slot the request held last time, which
    // is free for a request chained on its port; on a taken one it changes
    // nothing. Acquire: the slot's last request has given it back before.
    if ((taken_.fetch_or(bitOf(slot), std::memory_order_acquire) & bitOf(slot)) != 0) return false;
    place(request, slot);
    return true;
}

inline void OutstandingRequests::place(Request &request, int slot) {
    request.link_.at.store(static_cast<int16_t>(slot), std::memory_order_relaxed);
    // Release: a walk that finds the request sees the record as prepared.
    slots_[slot].store(entryOf(request), std::memory_order_release);
}

inline void OutstandingRequests::unlist(Request &request) {
    OutstandingLink &link = request.link_;
    const int16_t at = link.at.load(std::memory_order_relaxed);
    if (at < 0) {
        if (at == OutstandingLink::IN_OVERFLOW) {
            link.at.store(OutstandingLink::NOT_LISTED, std::memory_order_relaxed);
            unlistFromOverflow(request);
        }
        return;
    }
    link.at.store(OutstandingLink::NOT_LISTED, std::memory_order_relaxed);
    std::atomic<uintptr_t> &slot = slots_[at];
    const uintptr_t entry = entryOf(request);
    // Acquire: a walk that looked at the request is done with it before its
    // owner may reuse or free it.
    uintptr_t seen = entry;
    if (!slot.compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
        unlistFromMarkedSlot(slot, entry);
    taken_.fetch_and(~bitOf(at), std::memory_order_release);
}

inline bool OutstandingRequests::unlistAtOnce(Request &request) {
    OutstandingLink &link = request.link_;
    const int16_t at = link.at.load(std::memory_order_relaxed);
    if (at < 0) return false;
    // Acquire, as in unlist; a marked slot is left to it.
    uintptr_t seen = entryOf(request);
    if (!slots_[at].compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
        return false;
    link.at.store(OutstandingLink::NOT_LISTED, std::memory_order_relaxed);
    taken_.fetch_and(~bitOf(at), std::memory_order_release);
    return true;
}

}  // namespace talven::hostkit

#endif
