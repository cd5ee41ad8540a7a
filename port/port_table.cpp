#include "port/port_table.h"

#include <atomic>

#include "framework/complete_request.h"
#include "framework/driver_state.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"

namespace talven {

namespace {

// The table, its guards and the closing marks are the slots of the driver
// state (framework/driver_state.h, where their rules are written).
PortSlot &slotAt(int32_t slot) { return driverState.slots[slot]; }

bool validSlot(int32_t slot) { return slot >= 0 && slot < MAX_PORTS; }

int finishClose(int32_t slot, DriverRequest *closeRequest);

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

void leftLastPortProcedure(ThreadSlots &mine) { carryOutDeferredCloses(mine); }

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
