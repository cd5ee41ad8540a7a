// The requests a port has handed the driver and not yet seen end. A flush
// or unit close takes requests out of the driver's queues without
// completing them; the port finds them here to end them.
//
// Steady traffic takes no lock: a submission takes a free slot of a fixed
// table of 64 by setting its bit in the table's mask (one atomic bit set
// for the slot the request held last time, which a chained request finds
// free; a compare-and-swap for another) and stores its address there; its
// end clears the slot and the bit (two atomic updates). Only while every
// slot is taken do further requests go to an overflow list under a mutex.
//
// A walk runs under the driver's port lock (from a flush's completion), as
// do most ends. Ends that do not (a cancel, a request the driver refused at
// once on the submitting thread) may race a walk, and right after its end
// a request may be reused or freed: so a walk marks each slot while it
// looks at its request, and an end that finds its slot marked waits for
// the mark to go before it gives the slot back.
#ifndef TALVEN_HOSTKIT_OUTSTANDING_REQUESTS_H
#define TALVEN_HOSTKIT_OUTSTANDING_REQUESTS_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace talven::hostkit {

class Request;

// Where a request is listed; the request's, written only by the table.
struct OutstandingLink {
    static constexpr int16_t NOT_LISTED = -1;
    static constexpr int16_t IN_OVERFLOW = -2;
    // A slot, IN_OVERFLOW or NOT_LISTED. Written by the request's
    // submission and end and by a walk that takes it; read by its waiter.
    std::atomic<int16_t> at{NOT_LISTED};
    int16_t lastSlot = 0;         // where the next submission looks first
    Request *previous = nullptr;  // in the overflow list
    Request *next = nullptr;      // in the overflow list, then in a walk's result
};

class OutstandingRequests {
public:
    static constexpr int SLOTS = 64;

    OutstandingRequests() = default;
    OutstandingRequests(const OutstandingRequests &) = delete;
    OutstandingRequests &operator=(const OutstandingRequests &) = delete;

    // Before the request goes to the driver, which may end it inside the call.
    // Inline, as every request is listed and unlisted (defined in
    // hostkit/outstanding_requests_inline.h, which hostkit/host.h includes
    // once a Request is complete).
    inline void list(Request &request);
    // list into the slot the request held last time; false, with nothing
    // changed, when that one is taken (then list).
    inline bool listAtOnce(Request &request);
    // At its end; nothing for a request a walk took out already.
    inline void unlist(Request &request);
    // unlist of a request in an unmarked slot, the usual end; false, with
    // nothing changed, for any other (then unlist).
    inline bool unlistAtOnce(Request &request);

    using Test = bool (*)(const Request &request, const void *context);
    // Under the driver's port lock: takes out every listed request `taken`
    // holds for, and returns them chained through their link's `next`, in
    // no particular order.
    Request *takeIf(Test taken, const void *context);
    // The request after `request` in a chain takeIf returned.
    static Request *nextTaken(const Request &request);
    // Whether `request` is listed and no other request is, as of now
    // (another may be listed right after).
    bool onlyListed(const Request &request) const;

private:
    static_assert(SLOTS == 64, "one bit of the mask per slot");
    // A slot holds the request's address, with LOOKING set while a walk
    // inspects it; requests are aligned to far more than 2 bytes.
    static constexpr uintptr_t LOOKING = 1;

    // Its slot of last time was taken: another free one, else the overflow.
    void listElsewhere(Request &request);
    inline void place(Request &request, int slot);
    void listInOverflow(Request &request);
    void unlistFromOverflow(Request &request);
    // An end that found its slot marked by a walk: gives it back once the
    // walk is done with it.
    void unlistFromMarkedSlot(std::atomic<uintptr_t> &slot, uintptr_t entry);
    static uintptr_t entryOf(Request &request) { return reinterpret_cast<uintptr_t>(&request); }
    Request *takeFromSlots(Test taken, const void *context, Request *chain);
    Request *takeFromOverflow(Test taken, const void *context, Request *chain);

    static uint64_t bitOf(int slot) { return uint64_t{1} << slot; }
    static constexpr uint64_t ALL_TAKEN = ~uint64_t{0};

    // Bit i: slot i belongs to a listed request (its address may still be
    // on its way into the slot).
    std::atomic<uint64_t> taken_{0};
    std::atomic<uintptr_t> slots_[SLOTS] = {};
    std::mutex overflowMutex_;
    Request *overflow_ = nullptr;
    std::atomic<int> inOverflow_{0};  // written under overflowMutex_
};

}  // namespace talven::hostkit

#endif
