#include "runtime/event_inbox.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talven::runtime {

EventInbox::~EventInbox() {
    dropPending();
    if (eventDescriptor_ >= 0) ::close(eventDescriptor_);
}

bool EventInbox::attach(EventLoop &loop) {
    eventDescriptor_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventDescriptor_ < 0) return false;
    if (!loop.add(eventDescriptor_, *this)) {
        ::close(eventDescriptor_);
        eventDescriptor_ = -1;
        return false;
    }
    return true;
}

void EventInbox::pushItem(Item *item, bool fromEventThread) {
    Item *newest = newest_.load(std::memory_order_relaxed);
    do {
        item->next = newest;
    } while (!newest_.compare_exchange_weak(newest, item, std::memory_order_release, std::memory_order_relaxed));
    // Only the push into an empty list wakes the thread: a push that finds
    // the list taken (empty) comes after the take, and the eventfd it makes
    // readable brings the thread back for it. The event thread's own pushes
    // need no wake: it looks at the list after every batch.
    if (newest == nullptr && !fromEventThread) wake();
}

void EventInbox::askToStop() {
    stopWanted_.store(true, std::memory_order_release);
    wake();
}

void EventInbox::wake() {
    if (eventDescriptor_ < 0) return;
    uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(eventDescriptor_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // Any other failure means the counter is at its maximum: readable anyway.
}

void EventInbox::ready(uint32_t) {
    // Read to zero before the list is taken: a push after this read that
    // finds the list empty makes the eventfd readable again.
    uint64_t count;
    while (::syscall(SYS_read, static_cast<long>(eventDescriptor_), &count, sizeof count) < 0 && errno == EINTR) {}
    takeAll();
}

EventInbox::Item *EventInbox::inPushOrder(Item *newestFirst) {
    Item *oldestFirst = nullptr;
    while (newestFirst) {
        Item *next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    return oldestFirst;
}

void EventInbox::takeAll() {
    runAll(newest_.exchange(nullptr, std::memory_order_acquire));
    if (stopWanted_.load(std::memory_order_acquire)) {
        // What was pushed before the stop was asked for runs before it, also
        // what came while the list taken above ran.
        while (Item *more = newest_.exchange(nullptr, std::memory_order_acquire)) runAll(more);
        stopped_ = true;
    }
}

void EventInbox::runAll(Item *newestFirst) {
    for (Item *item = inPushOrder(newestFirst); item;) {
        std::unique_ptr<Item> running(item);
        item = item->next;
        running->run();
    }
}

void EventInbox::dropPending() {
    for (Item *item = newest_.exchange(nullptr, std::memory_order_acquire); item;) {
        std::unique_ptr<Item> dropped(item);
        item = item->next;
    }
}

}  // namespace talven::runtime
