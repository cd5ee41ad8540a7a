// Work handed to an event thread by other threads.
//
// The event threads' io_contexts run without the scheduler's lock (see
// event_groups.h), so no other thread may post to them. Other threads put
// their work here instead: a list pushed with one compare-and-swap, and an
// eventfd on the thread's own reactor that the first push into an empty list
// makes readable. The event thread takes the whole list when the eventfd is
// readable and runs the work in the order it was pushed. Nothing of a
// request's way goes through here (only control work: starting a channel,
// closing one, a write that failed, a full buffer that has room again), and
// no lock is taken.
#ifndef TALVEN_RUNTIME_EVENT_INBOX_H
#define TALVEN_RUNTIME_EVENT_INBOX_H

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace talven::runtime {

class EventInbox {
public:
    EventInbox() = default;
    ~EventInbox();
    EventInbox(const EventInbox &) = delete;
    EventInbox &operator=(const EventInbox &) = delete;

    // Before the event thread starts: registers the eventfd with the
    // context's reactor and waits for it. False when the system gives no
    // eventfd (work pushed then waits until the context is destroyed).
    bool attach(asio::io_context &context);

    // Any thread: `work` runs on the event thread, after everything pushed
    // before it. Throws std::bad_alloc as asio::post does.
    template <typename Work> void push(Work &&work) {
        pushItem(new Holding<std::decay_t<Work>>(std::forward<Work>(work)));
    }

    // Any thread: the event thread stops its context once it has run the
    // work pushed before this.
    void askToStop();

    // After the event thread has ended: the work that never ran is dropped
    // (whatever it holds is released on this thread).
    void dropPending();

private:
    struct Item {
        Item *next = nullptr;
        virtual void run() = 0;
        virtual ~Item() = default;
    };
    template <typename Work> struct Holding final : Item {
        explicit Holding(Work w) : work(std::move(w)) {}
        void run() override { work(); }
        Work work;
    };

    class Wait : public asio::detail::reactor_op {
    public:
        explicit Wait(EventInbox &inbox);

    private:
        static status perform(asio::detail::reactor_op *base);
        static void complete(void *owner, asio::detail::operation *base, const asio::error_code &, std::size_t);
        EventInbox &inbox_;
    };

    void pushItem(Item *item);
    void wake();
    // Event thread: runs what was pushed and waits again.
    void takeAll();
    void runAll(Item *newestFirst);
    void waitAgain();
    static Item *inPushOrder(Item *newestFirst);

    std::atomic<Item *> newest_{nullptr};
    std::atomic<bool> stopWanted_{false};
    int eventDescriptor_ = -1;
    asio::io_context *context_ = nullptr;
    asio::detail::reactor *reactor_ = nullptr;
    asio::detail::reactor::per_descriptor_data data_ = nullptr;
    Wait wait_{*this};
};

}  // namespace talven::runtime

#endif
