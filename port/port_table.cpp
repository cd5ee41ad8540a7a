#include "port/port_table.h"

#include <atomic>

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"

namespace talven {

namespace {

std::atomic<PortRecord *> portTable[MAX_PORTS];

// Threads inside each slot's procedures, counted across all threads.
std::atomic<int32_t> slotUsers[MAX_PORTS];

// Set from the moment a close starts until the record is released: open
// does not take the slot meanwhile.
std::atomic<bool> slotClosing[MAX_PORTS];

// This thread's own entries, so a close never waits on the thread that
// asked for it. One record, reached once per call: in the shared library
// every separate thread-local costs a __tls_get_addr call, and these are
// touched twice per request.
struct ThreadSlots {
    int32_t depth;
    int32_t deferredCount;  // closes waiting in deferredClose
    DriverRequest *deferredClose[MAX_PORTS];
};
thread_local ThreadSlots threadSlots;

bool validSlot(int32_t slot) { return slot >= 0 && slot < MAX_PORTS; }

void enterSlot(int32_t slot) {
    slotUsers[slot].fetch_add(1);
    ThreadSlots &mine = threadSlots;
    ++mine.depth;
}

int finishClose(int32_t slot, DriverRequest *closeRequest);

void leaveSlot(int32_t slot) {
    ThreadSlots &mine = threadSlots;
    --mine.depth;
    slotUsers[slot].fetch_sub(1);
    if (mine.depth != 0 || mine.deferredCount == 0) return;
    // Left the last port procedure: carry out the closes asked for inside.
    for (int32_t other = 0; other < MAX_PORTS; ++other) {
        DriverRequest *deferred = mine.deferredClose[other];
        if (deferred == nullptr) continue;
        mine.deferredClose[other] = nullptr;
        --mine.deferredCount;
        finishClose(other, deferred);
    }
}

int finishClose(int32_t slot, DriverRequest *closeRequest) {
    tableLockEnter();
    PortRecord *record = portTable[slot].load();
    if (record == nullptr) {
        tableLockLeave();
        return failRequest(closeRequest, ERR_PORT_NOT_OPEN);
    }
    lockEnter(&record->lock);
    releasePortResources(record);
    portTable[slot].store(nullptr);
    lockLeave(&record->lock);
    tableLockLeave();

    // Threads that loaded the record before the slot was cleared find it
    // gone once they hold the lock, and leave.
    while (slotUsers[slot].load() != 0) yieldProcessor();
    lockDestroy(&record->lock);
    slotClosing[slot].store(false);
    return CompleteRequest(closeRequest);
}

}  // namespace

PortRecord *portInSlot(int32_t portNumber) {
    if (!validSlot(portNumber)) return nullptr;
    return portTable[portNumber].load();
}

bool portClosing(int32_t portNumber) {
    return validSlot(portNumber) && slotClosing[portNumber].load(std::memory_order_relaxed);
}

PortSession::PortSession(int32_t portNumber) : slot_(-1), record_(nullptr) {
    if (!validSlot(portNumber)) return;
    slot_ = portNumber;
    enterSlot(slot_);
    PortRecord *record = portTable[slot_].load();
    if (record == nullptr) return;
    lockEnter(&record->lock);
    if (portTable[slot_].load() != record) {
        lockLeave(&record->lock);
        return;
    }
    record_ = record;
}

PortSession::~PortSession() {
    if (slot_ < 0) return;
    if (record_ != nullptr) lockLeave(&record_->lock);
    leaveSlot(slot_);
}

int32_t claimSlot() {
    tableLockEnter();
    for (int32_t slot = 0; slot < MAX_PORTS; ++slot) {
        if (portTable[slot].load() == nullptr && !slotClosing[slot].load()) return slot;
    }
    tableLockLeave();
    return -1;
}

void publishSlot(int32_t slot, PortRecord *record) {
    portTable[slot].store(record);
    tableLockLeave();
}

void releaseSlot(int32_t) { tableLockLeave(); }

int closePortSlot(int32_t slot, DriverRequest *closeRequest) {
    if (!validSlot(slot) || portTable[slot].load() == nullptr || slotClosing[slot].exchange(true)) {
        return failRequest(closeRequest, ERR_PORT_NOT_OPEN);
    }
    ThreadSlots &mine = threadSlots;
    if (mine.depth > 0) {
        // slotClosing keeps a second close of the slot out until this one
        // is carried out, so the entry is free.
        mine.deferredClose[slot] = closeRequest;
        ++mine.deferredCount;
        return 0;
    }
    return finishClose(slot, closeRequest);
}

int32_t portUsers(int32_t portNumber) { return validSlot(portNumber) ? slotUsers[portNumber].load() : 0; }

void resetPortTable() {
    for (int32_t slot = 0; slot < MAX_PORTS; ++slot) {
        portTable[slot].store(nullptr);
        slotUsers[slot].store(0);
        slotClosing[slot].store(false);
    }
    threadSlots = ThreadSlots{};
}

}  // namespace talven
