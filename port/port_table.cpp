#include "port/port_table.h"

#include <atomic>

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"

namespace talven {

namespace {

std::atomic<PortRecord *> portTable[MAX_PORTS];

// Threads inside each slot's procedures, counted in two generations: a
// thread counts itself in the slot's current one. A close clears the slot,
// moves the slot to the other generation and waits only for the threads
// counted in the one before, which were there when it cleared the slot.
// Threads that arrive later find the slot empty and never touch the record,
// so however often they come, the close ends.
struct SlotGuard {
    std::atomic<int32_t> users[2];
    std::atomic<uint8_t> generation;
};
SlotGuard slotGuards[MAX_PORTS];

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

// Returns the generation the thread is counted in.
uint8_t enterSlot(int32_t slot) {
    SlotGuard &guard = slotGuards[slot];
    uint8_t generation = guard.generation.load();
    for (;;) {
        guard.users[generation].fetch_add(1);
        const uint8_t now = guard.generation.load();
        if (now == generation) break;
        // A close moved on meanwhile: be counted where it does not wait.
        guard.users[generation].fetch_sub(1);
        generation = now;
    }
    ThreadSlots &mine = threadSlots;
    ++mine.depth;
    return generation;
}

int finishClose(int32_t slot, DriverRequest *closeRequest);

void leaveSlot(int32_t slot, uint8_t generation) {
    ThreadSlots &mine = threadSlots;
    --mine.depth;
    slotGuards[slot].users[generation].fetch_sub(1);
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
    // gone once they hold the lock, and leave; those that come later find
    // the slot empty and are not waited for.
    SlotGuard &guard = slotGuards[slot];
    const uint8_t before = guard.generation.load();
    guard.generation.store(static_cast<uint8_t>(before ^ 1));
    while (guard.users[before].load() != 0) yieldProcessor();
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

PortSession::PortSession(int32_t portNumber) : slot_(-1), generation_(0), record_(nullptr) {
    if (!validSlot(portNumber)) return;
    slot_ = portNumber;
    generation_ = enterSlot(slot_);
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
    leaveSlot(slot_, generation_);
}

int32_t claimSlot(const PortRecord *record) {
    tableLockEnter();
    int32_t free = CLAIM_NO_SLOT;
    for (int32_t slot = 0; slot < MAX_PORTS; ++slot) {
        const PortRecord *held = portTable[slot].load();
        // Until its close is carried out, a closing port still holds its record.
        if (held == record) {
            free = CLAIM_RECORD_IN_USE;
            break;
        }
        if (free == CLAIM_NO_SLOT && held == nullptr && !slotClosing[slot].load()) free = slot;
    }
    if (free < 0) tableLockLeave();
    return free;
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

int32_t portUsers(int32_t portNumber) {
    if (!validSlot(portNumber)) return 0;
    const SlotGuard &guard = slotGuards[portNumber];
    return guard.users[0].load() + guard.users[1].load();
}

void resetPortTable() {
    for (int32_t slot = 0; slot < MAX_PORTS; ++slot) {
        portTable[slot].store(nullptr);
        slotGuards[slot].users[0].store(0);
        slotGuards[slot].users[1].store(0);
        slotGuards[slot].generation.store(0);
        slotClosing[slot].store(false);
    }
    threadSlots = ThreadSlots{};
}

}  // namespace talven
