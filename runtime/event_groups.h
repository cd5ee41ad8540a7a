// The event threads. Each runs its own io_context, and every port stays on
// the thread it was given at open, so that all of a port's event work is
// serialised without a strand and many ports spread over several threads.
#ifndef TALVEN_RUNTIME_EVENT_GROUPS_H
#define TALVEN_RUNTIME_EVENT_GROUPS_H

#include <asio.hpp>
#include <array>
#include <memory>
#include <mutex>
#include <thread>

namespace talven::runtime {

// Shared, so that a thread that outlives its port (a name lookup that does
// not return) can still hand its result to the group's context.
class EventGroup : public std::enable_shared_from_this<EventGroup> {
public:
    EventGroup();
    ~EventGroup();
    EventGroup(const EventGroup &) = delete;
    EventGroup &operator=(const EventGroup &) = delete;

    asio::io_context &context() { return context_; }
    void stop();

private:
    friend class EventGroups;
    // One thread runs it, and every descriptor operation (start, complete,
    // close) happens on that thread: the reactor needs no lock per
    // descriptor. Posts from other threads still take the scheduler's lock.
    asio::io_context context_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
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
