// The event threads. Each runs its own io_context, and every port stays on
// the thread it was given at open, so that all of a port's event work is
// serialised without a strand and many ports spread over several threads.
//
// Only the event thread itself touches its io_context once the thread runs:
// the context takes no lock of its scheduler (two per request otherwise),
// and other threads hand their work over through post(), never through
// asio::post. Asio objects may still be constructed on other threads (their
// services exist before the thread starts) and registered there (the
// reactor keeps its registration lock, which no request takes).
#ifndef TALVEN_RUNTIME_EVENT_GROUPS_H
#define TALVEN_RUNTIME_EVENT_GROUPS_H

#include <asio.hpp>
#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/event_inbox.h"

namespace talven::runtime {

// Shared, so that a thread that outlives its port (a name lookup that does
// not return) can still hand its result to the group's context.
class EventGroup : public std::enable_shared_from_this<EventGroup> {
public:
    EventGroup();
    ~EventGroup();
    EventGroup(const EventGroup &) = delete;
    EventGroup &operator=(const EventGroup &) = delete;

    // For constructing asio objects; everything else done with it belongs on
    // the event thread.
    asio::io_context &context() { return context_; }
    // Any thread: `work` runs on the event thread, after the work posted
    // before it from the same thread.
    template <typename Work> void post(Work &&work) {
        if (onEventThread())
            asio::post(context_, std::forward<Work>(work));
        else
            inbox_.push(std::forward<Work>(work));
    }
    bool onEventThread() const;
    void stop();

private:
    friend class EventGroups;
    // Declared first, so that it outlives the context whose reactor waits
    // on it.
    EventInbox inbox_;
    // One thread runs it, and it alone touches it: neither the scheduler nor
    // the descriptors take a lock. The reactor's registrations and timer
    // queues keep theirs: a serial device is opened by PortOpen's thread.
    asio::io_context context_{
        static_cast<int>(ASIO_CONCURRENCY_HINT_ID | ASIO_CONCURRENCY_HINT_LOCKING_REACTOR_REGISTRATION)};
    std::thread thread_;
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
