// The table of open ports and the guard that lets a port be closed while
// other threads may still be entering it.
//
// Every procedure that works on a port (dispatch, timers, port events)
// enters it through a PortSession: it announces itself in the slot's guard,
// loads the record, takes the record's lock and checks that the slot still
// holds the record. A thread that enters a port it is inside already (a
// completion callback calling Driver for the same port) is neither counted
// nor locked again: the outer session holds both for it, so one lock is
// taken per driver procedure and the lock need not be recursive.
//
// closePort clears the slot and then waits until every other thread has
// left the slot's guard, so no thread touches the record
// or its lock after the close has completed and the host may free it.
// Threads that enter after the slot was cleared are not waited for (they
// find it empty), so a close ends however busy the port's callers are.
// A close asked for by a thread that is itself inside a port procedure
// (a completion callback) is carried out when that thread has left its
// last port procedure, so it neither waits on itself nor pulls the record
// from under the procedure that is still running.
#ifndef TALVEN_PORT_PORT_TABLE_H
#define TALVEN_PORT_PORT_TABLE_H

#include <stdint.h>

#include "framework/driver_state.h"
#include "platform/platform.h"
#include "port/port_record.h"

namespace talven {

// The record in the slot, or null; no lock taken.
PortRecord *portInSlot(int32_t portNumber);

// True while a close of the port has been asked for and not yet carried out.
bool portClosing(int32_t portNumber);

// This thread's own entries, so a close never waits on the thread that
// asked for it, and a port the thread is inside already is not locked
// again. One record, reached once per session: in the shared library
// every access to a thread-local costs a lookup of its address.
struct ThreadSlots {
    int32_t depth;          // outermost sessions this thread is in
    uint32_t held;          // bit s: this thread holds the lock of slot s's record
    int32_t deferredCount;  // closes waiting in deferredClose
    DriverRequest *deferredClose[MAX_PORTS];
};

static_assert(MAX_PORTS <= 32, "one bit of ThreadSlots::held per slot");

// Defined here, zero-initialised, so that every port procedure reaches it
// directly (no initialisation check).
inline thread_local ThreadSlots threadSlots{};

// Counts the calling thread in the slot's guard; returns the generation
// it is counted in.
inline uint8_t enterSlotGuard(PortSlot &guard) {
    uint8_t generation = guard.generation.load();
    for (;;) {
        guard.users[generation].fetch_add(1);
        const uint8_t now = guard.generation.load();
        if (now == generation) return generation;
        // A close moved on meanwhile: be counted where it does not wait.
        guard.users[generation].fetch_sub(1);
        generation = now;
    }
}

// Left the last port procedure: carry out the closes asked for inside
// (port_table.cpp).
void leftLastPortProcedure(ThreadSlots &mine);

// The calling thread's entries, looked up once. The empty asm hides where
// the pointer came from: the compiler would otherwise look the
// thread-local up again after each atomic operation and call, each time
// through the TLS descriptor, instead of keeping the pointer.
inline ThreadSlots *thisThreadSlots() {
    ThreadSlots *mine = &threadSlots;
#if defined(__GNUC__)
    asm("" : "+r"(mine));
#endif
    return mine;
}

// Entering and leaving are inline: every request enters a port twice
// (its call and its answer's data event).
class PortSession {
public:
    explicit PortSession(int32_t portNumber) : thread_(nullptr), record_(nullptr), slot_(portNumber), generation_(0) {
        if (portNumber < 0 || portNumber >= MAX_PORTS) return;
        ThreadSlots *mine = thisThreadSlots();
        PortSlot &entry = driverState.slots[portNumber];
        const uint32_t bit = 1u << portNumber;
        if ((mine->held & bit) != 0) {
            // Called back from inside the port (a completion callback): the
            // session around it holds the lock and counts this thread in the
            // guard, and the slot cannot be cleared while the lock is held.
            record_ = entry.record.load(std::memory_order_relaxed);
            return;
        }
        thread_ = mine;
        generation_ = enterSlotGuard(entry);
        ++thread_->depth;
        PortRecord *record = entry.record.load();
        if (record == nullptr) return;
        lockEnter(&record->lock);
        if (entry.record.load() != record) {
            lockLeave(&record->lock);
            return;
        }
        thread_->held |= bit;
        record_ = record;
    }

    ~PortSession() {
        ThreadSlots *mine = thread_;
        if (mine == nullptr) return;  // no slot, or inside the port already
        if (record_ != nullptr) {
            mine->held &= ~(1u << slot_);
            lockLeave(&record_->lock);
        }
        driverState.slots[slot_].users[generation_].fetch_sub(1);
        if (--mine->depth == 0 && mine->deferredCount != 0) leftLastPortProcedure(*mine);
    }

    PortSession(const PortSession &) = delete;
    PortSession &operator=(const PortSession &) = delete;

    // The open port's record with its lock held, or null when the port is
    // not open (then nothing is held).
    PortRecord *record() const { return record_; }

private:
    ThreadSlots *thread_;  // null when this session entered nothing itself
    PortRecord *record_;
    int32_t slot_;
    uint8_t generation_;  // of the slot's guard this session is counted in
};

// Open: under the table lock, the lowest slot that is empty and not being
// closed. claimSlot keeps the table lock held until publishSlot or
// releaseSlot when it returns a slot; otherwise it returns CLAIM_NO_SLOT,
// or CLAIM_RECORD_IN_USE when a port already open holds `record`.
enum { CLAIM_NO_SLOT = -1, CLAIM_RECORD_IN_USE = -2 };
int32_t claimSlot(const PortRecord *record);
void publishSlot(int32_t slot, PortRecord *record);
void releaseSlot(int32_t slot);

// Close, with the request to complete once the record is released.
// Returns what the completion returned, or 0 when the close is deferred.
int closePortSlot(int32_t slot, DriverRequest *closeRequest);

// Forgets the calling thread's entries and deferred closes; part of
// resetDriverState.
void resetThreadEntries();

// Threads inside the slot's procedures right now; for tests.
int32_t portUsers(int32_t portNumber);

}  // namespace talven

#endif
