#include "port/port_table.h"

#include <atomic>

#include "framework/complete_request.h"
#include "framework/driver_state.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"

namespace talven {

// This thread's own entries, so a close never waits on the thread that
// asked for it, and a port the thread is inside already is not locked
// again. One record, reached once per session: in the shared library
// every access to a thread-local costs a __tls_get_addr call.
struct ThreadSlots {
    int32_t depth;          // outermost sessions this thread is in
    uint32_t held;          // bit s: this thread holds the lock of slot s's record
    int32_t deferredCount;  // closes waiting in deferredClose
    DriverRequest *deferredClose[MAX_PORTS];
};

static_assert(MAX_PORTS <= 32, "one bit of ThreadSlots::held per slot");

namespace {

thread_local ThreadSlots threadSlots;

// The table, its guards and the closing marks are the slots of the driver
// state (framework/driver_state.h, where their rules are written).
PortSlot &slotAt(int32_t slot) { return driverState.slots[slot]; }

uint32_t slotBit(int32_t slot) { return 1u << slot; }

bool validSlot(int32_t slot) { return slot >= 0 && slot < MAX_PORTS; }

// Returns the generation the thread is counted in.
uint8_t enterSlot(PortSlot &guard, ThreadSlots &mine) {
    uint8_t generation = guard.generation.load();
    for (;;) {
        guard.users[generation].fetch_add(1);
        const uint8_t now = guard.generation.load();
        if (now == generation) break;
        // A close moved on meanwhile: be counted where it does not wait.
        guard.users[generation].fetch_sub(1);
        generation = now;
    }
    ++mine.depth;
    return generation;
}

int finishClose(int32_t slot, DriverRequest *closeRequest);

void carryOutDeferredCloses(ThreadSlots &mine);

void leaveSlot(PortSlot &guard, uint8_t generation, ThreadSlots &mine) {
    guard.users[generation].fetch_sub(1);
    if (--mine.depth == 0 && mine.deferredCount != 0) carryOutDeferredCloses(mine);
}

// Left the last port procedure: carry out the closes asked for inside.
void carryOutDeferredCloses(ThreadSlots &mine) {
    for (int32_t other = 0; other < MAX_PORTS; ++other) {
        DriverRequest *deferred = mine.deferredClose[other];
        if (deferred == nullptr) continue;
        mine.deferredClose[other] = nullptr;
        --mine.deferredCount;
        finishClose(other, deferred);
    }
}

int finishClose(int32_t slot, DriverRequest *closeRequest) {
    PortSlot &entry = slotAt(slot);
    tableLockEnter();
    PortRecord *record = entry.record.load();
    if (record == nullptr) {
        tableLockLeave();
        return failRequest(closeRequest, ERR_PORT_NOT_OPEN);
    }
    lockEnter(&record->lock);
    releasePortResources(record);
    entry.record.store(nullptr);
    lockLeave(&record->lock);
    tableLockLeave();

    // Threads that loaded the record before the slot was cleared find it
    // gone once they hold the lock, and leave; those that come later find
    // the slot empty and are not waited for.
    const uint8_t before = entry.generation.load();
    entry.generation.store(static_cast<uint8_t>(before ^ 1));
    while (entry.users[before].load() != 0) yieldProcessor();
    lockDestroy(&record->lock);
    entry.closing.store(false);
    return CompleteRequest(closeRequest);
}

}  // namespace

PortRecord *portInSlot(int32_t portNumber) {
    if (!validSlot(portNumber)) return nullptr;
    return slotAt(portNumber).record.load();
}

bool portClosing(int32_t portNumber) {
    return validSlot(portNumber) && slotAt(portNumber).closing.load(std::memory_order_relaxed);
}

PortSession::PortSession(int32_t portNumber) : thread_(nullptr), record_(nullptr), slot_(portNumber), generation_(0) {
    if (!validSlot(portNumber)) return;
    ThreadSlots &mine = threadSlots;
    PortSlot &entry = slotAt(portNumber);
    const uint32_t bit = slotBit(portNumber);
    if ((mine.held & bit) != 0) {
        // Called back from inside the port (a completion callback): the
        // session around it holds the lock and counts this thread in the
        // guard, and the slot cannot be cleared while the lock is held.
        record_ = entry.record.load(std::memory_order_relaxed);
        return;
    }
    // The thread's entries through the pointer kept here from now on: the
    // compiler would otherwise look the thread-local up again after each
    // atomic operation.
    thread_ = &mine;
    generation_ = enterSlot(entry, *thread_);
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

PortSession::~PortSession() {
    ThreadSlots *mine = thread_;
    if (mine == nullptr) return;  // no slot, or inside the port already
    if (record_ != nullptr) {
        mine->held &= ~slotBit(slot_);
        lockLeave(&record_->lock);
    }
    leaveSlot(slotAt(slot_), generation_, *mine);
}

int32_t claimSlot(const PortRecord *record) {
    tableLockEnter();
    int32_t free = CLAIM_NO_SLOT;
    for (int32_t slot = 0; slot < MAX_PORTS; ++slot) {
        const PortRecord *held = slotAt(slot).record.load();
        // Until its close is carried out, a closing port still holds its record.
        if (held == record) {
            free = CLAIM_RECORD_IN_USE;
            break;
        }
        if (free == CLAIM_NO_SLOT && held == nullptr && !slotAt(slot).closing.load()) free = slot;
    }
    if (free < 0) tableLockLeave();
    return free;
}

void publishSlot(int32_t slot, PortRecord *record) {
    slotAt(slot).record.store(record);
    tableLockLeave();
}

void releaseSlot(int32_t) { tableLockLeave(); }

int closePortSlot(int32_t slot, DriverRequest *closeRequest) {
    if (!validSlot(slot) || slotAt(slot).record.load() == nullptr || slotAt(slot).closing.exchange(true)) {
        return failRequest(closeRequest, ERR_PORT_NOT_OPEN);
    }
    ThreadSlots &mine = threadSlots;
    if (mine.depth > 0) {
        // The closing mark keeps a second close of the slot out until this one
        // is carried out, so the entry is free.
        mine.deferredClose[slot] = closeRequest;
        ++mine.deferredCount;
        return 0;
    }
    return finishClose(slot, closeRequest);
}

int32_t portUsers(int32_t portNumber) {
    if (!validSlot(portNumber)) return 0;
    const PortSlot &guard = slotAt(portNumber);
    return guard.users[0].load() + guard.users[1].load();
}

void resetThreadEntries() { threadSlots = ThreadSlots{}; }

}  // namespace talven
