#include "hostkit/outstanding_requests.h"

#include <thread>

#include "hostkit/host.h"

namespace talven::hostkit {
namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

uintptr_t entryOf(Request &request) { return reinterpret_cast<uintptr_t>(&request); }

}  // namespace

void OutstandingRequests::list(Request &request) {
    OutstandingLink &link = request.link_;
    const uintptr_t entry = entryOf(request);
    for (int step = 0; step < SLOTS; ++step) {
        const int slot = (link.lastSlot + step) & (SLOTS - 1);
        uintptr_t free = 0;
        if (slots_[slot].load(std::memory_order_relaxed) != 0) continue;
        // Set before the slot is published: a walk never writes it for a
        // request the driver has not withdrawn, and this one is not queued yet.
        link.at = static_cast<int16_t>(slot);
        // Release: a walk that finds the request sees the record as prepared.
        if (slots_[slot].compare_exchange_strong(free, entry, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            link.lastSlot = static_cast<int16_t>(slot);
            return;
        }
    }
    listInOverflow(request);
}

void OutstandingRequests::unlist(Request &request) {
    OutstandingLink &link = request.link_;
    const int16_t at = link.at;
    if (at == OutstandingLink::NOT_LISTED) return;
    link.at = OutstandingLink::NOT_LISTED;
    if (at == OutstandingLink::IN_OVERFLOW) {
        unlistFromOverflow(request);
        return;
    }
    std::atomic<uintptr_t> &slot = slots_[at];
    const uintptr_t entry = entryOf(request);
    // Acquire: a walk that looked at the request is done with it before its
    // owner may reuse or free it.
    for (unsigned spins = 1;; ++spins) {
        uintptr_t seen = entry;
        if (slot.compare_exchange_weak(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
        // Marked by a walk, which holds the port lock for a few reads; its
        // thread may have been preempted meanwhile.
        if (spins % 1024 == 0)
            std::this_thread::yield();
        else
            cpuRelax();
    }
}

Request *OutstandingRequests::nextTaken(const Request &request) { return request.link_.next; }

Request *OutstandingRequests::takeIf(Test taken, const void *context) {
    return takeFromOverflow(taken, context, takeFromSlots(taken, context, nullptr));
}

Request *OutstandingRequests::takeFromSlots(Test taken, const void *context, Request *chain) {
    for (std::atomic<uintptr_t> &slot : slots_) {
        uintptr_t entry = slot.load(std::memory_order_acquire);
        if (entry == 0) continue;
        // Failing, the request has just ended (or another took the slot
        // since): not one the driver withdrew, which ends only here.
        if (!slot.compare_exchange_strong(entry, entry | LOOKING, std::memory_order_acq_rel, std::memory_order_relaxed))
            continue;
        Request *request = reinterpret_cast<Request *>(entry);
        if (!taken(*request, context)) {
            slot.store(entry, std::memory_order_release);
            continue;
        }
        request->link_.at = OutstandingLink::NOT_LISTED;
        request->link_.next = chain;
        chain = request;
        slot.store(0, std::memory_order_release);
    }
    return chain;
}

void OutstandingRequests::listInOverflow(Request &request) {
    OutstandingLink &link = request.link_;
    std::lock_guard<std::mutex> hold(overflowMutex_);
    link.at = OutstandingLink::IN_OVERFLOW;
    link.previous = nullptr;
    link.next = overflow_;
    if (overflow_) overflow_->link_.previous = &request;
    overflow_ = &request;
}

void OutstandingRequests::unlistFromOverflow(Request &request) {
    OutstandingLink &link = request.link_;
    std::lock_guard<std::mutex> hold(overflowMutex_);
    if (link.previous)
        link.previous->link_.next = link.next;
    else
        overflow_ = link.next;
    if (link.next) link.next->link_.previous = link.previous;
    link.previous = link.next = nullptr;
}

Request *OutstandingRequests::takeFromOverflow(Test taken, const void *context, Request *chain) {
    std::lock_guard<std::mutex> hold(overflowMutex_);
    for (Request *request = overflow_; request;) {
        OutstandingLink &link = request->link_;
        Request *next = link.next;
        if (taken(*request, context)) {
            if (link.previous)
                link.previous->link_.next = next;
            else
                overflow_ = next;
            if (next) next->link_.previous = link.previous;
            link.at = OutstandingLink::NOT_LISTED;
            link.previous = nullptr;
            link.next = chain;
            chain = request;
        }
        request = next;
    }
    return chain;
}

}  // namespace talven::hostkit
