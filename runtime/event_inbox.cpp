#include "runtime/event_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talven::runtime {

EventInbox::~EventInbox() {
    dropPending();
    // The reactor went with its context (which this outlives) and forgot the
    // descriptor then; only the descriptor itself is left to close.
    if (eventDescriptor_ >= 0) ::close(eventDescriptor_);
}

bool EventInbox::attach(asio::io_context &context) {
    context_ = &context;
    reactor_ = &asio::use_service<asio::detail::reactor>(context);
    reactor_->init_task();
    eventDescriptor_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventDescriptor_ < 0) return false;
    if (reactor_->register_descriptor(eventDescriptor_, data_) != 0) {
        reactor_->cleanup_descriptor_data(data_);
        ::close(eventDescriptor_);
        eventDescriptor_ = -1;
        return false;
    }
    // The waiting read counts as the context's work: run() never runs out
    // of it, and returns only when asked to stop.
    reactor_->start_op(asio::detail::reactor::read_op, eventDescriptor_, data_, &wait_, false, true);
    return true;
}

void EventInbox::pushItem(Item *item) {
    Item *newest = newest_.load(std::memory_order_relaxed);
    do {
        item->next = newest;
    } while (!newest_.compare_exchange_weak(newest, item, std::memory_order_release, std::memory_order_relaxed));
    // Only the push into an empty list wakes the thread: the thread reads the
    // eventfd before it takes the list, so a push that finds the list taken
    // (empty) always comes after that read and makes the eventfd readable
    // again.
    if (newest == nullptr) wake();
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
        context_->stop();
        return;
    }
    waitAgain();
}

void EventInbox::runAll(Item *newestFirst) {
    for (Item *item = inPushOrder(newestFirst); item;) {
        std::unique_ptr<Item> running(item);
        item = item->next;
        running->run();
    }
}

void EventInbox::waitAgain() {
    wait_.ec_ = asio::error_code();
    // The eventfd was just read empty: the reactor waits for it to become
    // readable without trying it first.
    reactor_->start_op(asio::detail::reactor::read_op, eventDescriptor_, data_, &wait_, true, true);
}

void EventInbox::dropPending() {
    for (Item *item = newest_.exchange(nullptr, std::memory_order_acquire); item;) {
        std::unique_ptr<Item> dropped(item);
        item = item->next;
    }
}

EventInbox::Wait::Wait(EventInbox &inbox)
    : reactor_op(asio::error_code(), &Wait::perform, &Wait::complete), inbox_(inbox) {}

asio::detail::reactor_op::status EventInbox::Wait::perform(asio::detail::reactor_op *base) {
    auto *wait = static_cast<Wait *>(base);
    uint64_t count;
    for (;;) {
        ssize_t got = ::read(wait->inbox_.eventDescriptor_, &count, sizeof count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
        // Read (the counter is zero again), or failed: either way the list is
        // looked at, and the next wait is for a new push.
        return done_and_exhausted;
    }
}

void EventInbox::Wait::complete(void *owner, asio::detail::operation *base, const asio::error_code &, std::size_t) {
    if (!owner) return;  // destroyed with its context
    static_cast<Wait *>(base)->inbox_.takeAll();
}

}  // namespace talven::runtime
