// An event thread's loop: one epoll descriptor, and for each descriptor on
// it the object that handles its readiness, called directly.
//
// This is the way of every answer (wait, then read), so it is made here
// rather than left to Asio's io_context: Asio's scheduler and reactor queue
// an operation per readiness, keep per-descriptor operation lists and run
// each completion through the scheduler's queue, and its epoll_wait is the C
// library's, a cancellation point that switches the thread's cancellation
// state around every wait. Measured on a chained read over loopback, that
// was about 340 of the runtime's 900 instructions per request. Here a
// readiness costs one call through a pointer, and the wait is the system
// call itself, taking a batch of events at a time.
#ifndef TALVEN_RUNTIME_EVENT_LOOP_H
#define TALVEN_RUNTIME_EVENT_LOOP_H

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/system_call.h"

namespace talven::runtime {

// What a descriptor on the loop is handed when it is ready: the epoll
// events of that readiness (edge-triggered: once per change).
class Watcher {
public:
    virtual void ready(uint32_t events) = 0;

protected:
    ~Watcher() = default;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    bool usable() const { return poller_ >= 0; }
    // Any thread: `descriptor` is watched for input (edge-triggered), its
    // readiness handed to `watcher`, until removed. False when the system
    // refuses it.
    bool add(int descriptor, Watcher &watcher);
    // Any thread: no readiness of `descriptor` is handed on from now on,
    // except one already taken in the batch the loop is working through
    // (see keepUntilBatchEnd).
    void remove(int descriptor);
    // Any thread: whether `descriptor` is watched on behalf of the loop's
    // thread (true) or left out of its waits (false) for now.
    bool setWatched(int descriptor, Watcher &watcher, bool watched);

    // Event thread: `owner` stays alive until the loop is done with the
    // batch of events it is working through, which may still name a
    // watcher that `owner` keeps.
    void keepUntilBatchEnd(std::shared_ptr<void> owner);

    // The event thread's: hands readiness on until `done()` answers true
    // after a batch; `afterBatch` runs after each batch and answers whether
    // it left work behind (then the next wait only looks, without waiting).
    template <typename Done, typename AfterBatch> void run(Done &&done, AfterBatch &&afterBatch) {
        bool workLeft = false;
        while (!done()) {
            waitAndDispatch(workLeft);
            workLeft = afterBatch();
            if (!kept_.empty()) kept_.clear();
        }
    }

private:
    // Events taken per wait: more than one port's answer in one system call
    // when several are ready at once.
    static constexpr long BATCH = 32;

    // In line in the loop: it is the way of every answer.
    [[gnu::always_inline]] void waitAndDispatch(bool onlyLook) {
        epoll_event events[BATCH];
        long count = waitForEvents(events, onlyLook ? 0L : -1L);
        if (count < 0) {
            if (count != -EINTR) ::usleep(1000);  // out of memory at worst: no busy loop
            return;
        }
        for (long i = 0; i < count; ++i) static_cast<Watcher *>(events[i].data.ptr)->ready(events[i].events);
    }

    // The number of events, or -errno (made directly, system_call.h: an
    // event thread is never cancelled).
    long waitForEvents(epoll_event *events, long timeoutMs) const {
        long address = reinterpret_cast<long>(events);
#ifdef SYS_epoll_wait
        return systemCall(SYS_epoll_wait, poller_, address, BATCH, timeoutMs);
#else
        return systemCall(SYS_epoll_pwait, poller_, address, BATCH, timeoutMs, 0L, static_cast<long>(_NSIG / 8));
#endif
    }

    int poller_ = -1;
    std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace talven::runtime

#endif
