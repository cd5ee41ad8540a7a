// Work handed to an event thread.
//
// Other threads put their work here: a list pushed with one
// compare-and-swap, and an eventfd on the thread's own loop that the first
// push into an empty list makes readable. The event thread takes the whole
// list when the eventfd is readable, and after each batch of events, and
// runs the work in the order it was pushed. Nothing of a request's way goes
// through here (only control work: starting a channel, closing one, a write
// that failed, a full buffer that has room again, the completions of
// connects and timers), and no lock is taken.
#ifndef TALVEN_RUNTIME_EVENT_INBOX_H
#define TALVEN_RUNTIME_EVENT_INBOX_H

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "runtime/event_loop.h"

namespace talven::runtime {

class EventInbox final : public Watcher {
public:
    EventInbox() = default;
    ~EventInbox();
    EventInbox(const EventInbox &) = delete;
    EventInbox &operator=(const EventInbox &) = delete;

    // Before the event thread starts: puts the eventfd on `loop`. False
    // when the system gives no eventfd.
    bool attach(EventLoop &loop);

    // Any thread: `work` runs on the event thread, after everything pushed
    // before it. `fromEventThread`: no wake is needed, the thread takes the
    // list after the batch it works through. Throws std::bad_alloc.
    template <typename Work> void push(Work &&work, bool fromEventThread) {
        pushItem(new Holding<std::decay_t<Work>>(std::forward<Work>(work)), fromEventThread);
    }

    // Any thread: the event thread ends once it has run the work pushed
    // before this.
    void askToStop();
    // Event thread: whether it was asked to stop (the work before that has
    // run).
    bool stopped() const { return stopped_; }
    // Event thread, after each batch: runs what was pushed meanwhile;
    // whether more was pushed while it ran (the event thread's own pushes
    // wake nobody, so the next wait must not sleep).
    bool runPushed() {
        if (newest_.load(std::memory_order_relaxed) == nullptr) return false;
        takeAll();
        return newest_.load(std::memory_order_relaxed) != nullptr;
    }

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

    // The eventfd became readable.
    void ready(uint32_t events) override;
    void pushItem(Item *item, bool fromEventThread);
    void wake();
    void takeAll();
    void runAll(Item *newestFirst);
    static Item *inPushOrder(Item *newestFirst);

    std::atomic<Item *> newest_{nullptr};
    std::atomic<bool> stopWanted_{false};
    bool stopped_ = false;  // event thread
    int eventDescriptor_ = -1;
};

}  // namespace talven::runtime

#endif
