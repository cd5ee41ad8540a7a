#include "hostkit/outstanding_requests.h"

#include <thread>

#include "hostkit/cpu_relax.h"
#include "hostkit/host.h"

namespace talven::hostkit {

void OutstandingRequests::unlistFromMarkedSlot(std::atomic<uintptr_t> &slot, uintptr_t entry) {
    // Marked by a walk, which holds the port lock for a few reads; its
    // thread may have been preempted meanwhile.
    for (unsigned spins = 1;; ++spins) {
        if (spins % 1024 == 0)
            std::this_thread::yield();
        else
            cpuRelax();
        uintptr_t seen = entry;
        if (slot.compare_exchange_weak(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
}

bool OutstandingRequests::onlyListed(const Request &request) const {
    const int16_t at = request.link_.at.load(std::memory_order_relaxed);
    const uint64_t taken = taken_.load(std::memory_order_acquire);
    const int inOverflow = inOverflow_.load(std::memory_order_acquire);
    if (at >= 0) return taken == bitOf(at) && inOverflow == 0;
    return at == OutstandingLink::IN_OVERFLOW && taken == 0 && inOverflow == 1;
}

Request *OutstandingRequests::nextTaken(const Request &request) { return request.link_.next; }

Request *OutstandingRequests::takeIf(Test taken, const void *context) {
    return takeFromOverflow(taken, context, takeFromSlots(taken, context, nullptr));
}

Request *OutstandingRequests::takeFromSlots(Test taken, const void *context, Request *chain) {
    // A request listed after this look was not in the driver's queues when
    // the walk began: no walk takes it.
    for (uint64_t bits = taken_.load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
        const int index = __builtin_ctzll(bits);
        std::atomic<uintptr_t> &slot = slots_[index];
        uintptr_t entry = slot.load(std::memory_order_acquire);
        // 0: its request is still on its way in, so not yet in the driver's
        // queues. A failed mark: the request has just ended (or another
        // took the slot since), so not one the driver withdrew either,
        // which ends only here.
        if (entry == 0 ||
            !slot.compare_exchange_strong(entry, entry | LOOKING, std::memory_order_acq_rel, std::memory_order_relaxed))
            continue;
        Request *request = reinterpret_cast<Request *>(entry);
        if (!taken(*request, context)) {
            slot.store(entry, std::memory_order_release);
            continue;
        }
        request->link_.at.store(OutstandingLink::NOT_LISTED, std::memory_order_relaxed);
        request->link_.next = chain;
        chain = request;
        slot.store(0, std::memory_order_release);
        taken_.fetch_and(~bitOf(index), std::memory_order_release);
    }
    return chain;
}

void OutstandingRequests::listElsewhere(Request &request) {
    uint64_t taken = taken_.load(std::memory_order_relaxed);
    int slot = 0;
    do {
        if (taken == ALL_TAKEN) {
            listInOverflow(request);
            return;
        }
        slot = __builtin_ctzll(~taken);
        // Acquire: the slot's last request has given it back before.
    } while (!taken_.compare_exchange_weak(taken, taken | bitOf(slot), std::memory_order_acquire,
                                           std::memory_order_relaxed));
    request.link_.lastSlot = static_cast<int16_t>(slot);
    place(request, slot);
}

void OutstandingRequests::listInOverflow(Request &request) {
    OutstandingLink &link = request.link_;
    std::lock_guard<std::mutex> hold(overflowMutex_);
    link.at.store(OutstandingLink::IN_OVERFLOW, std::memory_order_relaxed);
    link.previous = nullptr;
    link.next = overflow_;
    if (overflow_) overflow_->link_.previous = &request;
    overflow_ = &request;
    inOverflow_.store(inOverflow_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
    inOverflow_.store(inOverflow_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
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
            link.at.store(OutstandingLink::NOT_LISTED, std::memory_order_relaxed);
            link.previous = nullptr;
            link.next = chain;
            chain = request;
            inOverflow_.store(inOverflow_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        }
        request = next;
    }
    return chain;
}

}  // namespace talven::hostkit
