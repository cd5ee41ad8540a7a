// The table of open ports and the lock that lets a port be closed while
// other threads may still be entering it.
//
// Every procedure that works on a port (dispatch, timers, port events)
// enters it through a PortSession: it takes the slot's lock (in the
// driver's memory, framework/driver_state.h) and loads the record the slot
// holds. A thread that enters a port it is inside already (a completion
// callback calling Driver for the same port) does not take the lock again:
// the outer session holds it, so one lock is taken per driver procedure and
// the lock need not be recursive.
//
// closePort clears the slot under the slot's lock, so no thread is inside
// the record once the close holds it, none enters it afterwards (they find
// the slot empty), and the host may free the record as soon as the close
// has completed. A close asked for by a thread that is itself inside a port
// procedure (a completion callback) is carried out when that thread has
// left its last port procedure, so it neither waits on itself nor pulls the
// record from under the procedure that is still running.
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
    uint32_t held;          // bit s: this thread holds slot s's lock, the record open
    int32_t deferredCount;  // closes waiting in deferredClose
    DriverRequest *deferredClose[MAX_PORTS];
};

static_assert(MAX_PORTS <= 32, "one bit of ThreadSlots::held per slot");

// Defined here, zero-initialised, so that every port procedure reaches it
// directly (no initialisation check).
inline thread_local ThreadSlots threadSlots{};

// The address of this thread's entries, as a value the compiler keeps: it
// would otherwise look the thread-local up again after every call, at the
// cost of a descriptor call each time.
inline ThreadSlots *threadEntries() {
    ThreadSlots *mine = &threadSlots;
#if defined(__GNUC__)
    __asm__("" : "+r"(mine));
#endif
    return mine;
}

// Left the last port procedure: carry out the closes asked for inside
// (port_table.cpp).
void leftLastPortProcedure(ThreadSlots &mine);

// Entering and leaving are inline: every request enters a port twice
// (its call and its answer's data event).
class PortSession {
public:
    explicit PortSession(int32_t portNumber) : thread_(nullptr), record_(nullptr), slot_(portNumber) {
        if (portNumber < 0 || portNumber >= MAX_PORTS) return;
        ThreadSlots *mine = threadEntries();
        PortSlot &entry = driverState.slots[portNumber];
        if ((mine->held & (1u << portNumber)) != 0) {
            // Called back from inside the port (a completion callback): the
            // session around it holds the lock, and the slot cannot be
            // cleared while the lock is held.
            record_ = entry.record.load(std::memory_order_relaxed);
            return;
        }
        ++mine->depth;
        thread_ = mine;
        lockEnter(&entry.lock);
        // Acquire: a record published since is seen as its open left it.
        PortRecord *record = entry.record.load(std::memory_order_acquire);
        if (record == nullptr) {
            lockLeave(&entry.lock);
            return;
        }
        mine->held |= 1u << portNumber;
        record_ = record;
    }

    ~PortSession() {
        ThreadSlots *mine = thread_;
        if (mine == nullptr) return;  // no slot, or inside the port already
        if (record_ != nullptr) {
            mine->held &= ~(1u << slot_);
            lockLeave(&driverState.slots[slot_].lock);
        }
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

// Threads inside the slot's procedures or waiting to enter them right now;
// for tests.
int32_t portUsers(int32_t portNumber);

}  // namespace talven

#endif
