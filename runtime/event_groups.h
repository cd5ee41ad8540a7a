// The event threads. Each runs a loop of its own (event_loop.h) with the
// descriptors of its ports on it, and every port stays on the thread it was
// given at open, so that all of a port's event work is serialised without
// a strand and many ports spread over several threads.
//
// What is off the way of a request (connecting, timers) uses Asio, on an
// io_context of the group's own that a second thread runs: the event thread
// starts those operations and cancels them, and their completions only hand
// the work to the event thread through its inbox. So all of a port's state
// is touched by its event thread alone, and the io_context keeps Asio's
// locking (it is used from two threads).
#ifndef TALVEN_RUNTIME_EVENT_GROUPS_H
#define TALVEN_RUNTIME_EVENT_GROUPS_H

#include <asio.hpp>
#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/event_inbox.h"
#include "runtime/event_loop.h"

namespace talven::runtime {

// Shared, so that a thread that outlives its port (a name lookup that does
// not return) can still hand its result to the group's event thread.
class EventGroup : public std::enable_shared_from_this<EventGroup> {
public:
    EventGroup();
    ~EventGroup();
    EventGroup(const EventGroup &) = delete;
    EventGroup &operator=(const EventGroup &) = delete;

    // For the Asio objects of connecting and timers: operations on them are
    // started and cancelled on the event thread, and their completion
    // handlers, run on the context's own thread, hand over through post().
    asio::io_context &context() { return context_; }
    EventLoop &loop() { return loop_; }
    // Any thread: `work` runs on the event thread, after the work posted
    // before it from the same thread (from the event thread itself: after
    // the batch of events it works through).
    template <typename Work> void post(Work &&work) { inbox_.push(std::forward<Work>(work), onEventThread()); }
    bool onEventThread() const;
    void stop();

private:
    friend class EventGroups;
    void runEvents();

    // Declared first: the inbox's descriptor and the ports' descriptors are
    // on it.
    EventLoop loop_;
    EventInbox inbox_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> contextBusy_{context_.get_executor()};
    std::thread thread_;
    std::thread contextThread_;
    int portCount_ = 0;  // guarded by EventGroups' lock
};

class EventGroups {
public:
    static constexpr int MAX_GROUPS = 64;

    ~EventGroups();

    // The least busy of the configured number of groups; its thread starts
    // with its first port.
    EventGroup &acquire();
    void release(EventGroup &group);
    // Ends every event thread: used once, when the runtime is torn down.
    void stopAll();

private:
    std::mutex mutex_;
    std::array<std::shared_ptr<EventGroup>, MAX_GROUPS> groups_;
};

int defaultEventThreads();

}  // namespace talven::runtime

#endif
