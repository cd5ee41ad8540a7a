#include "runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace talven::runtime {
namespace {

// Events taken per wait: more than one port's answer in one system call
// when several are ready at once.
constexpr int BATCH = 32;

constexpr uint32_t WATCHED_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLET;

long waitForEvents(int poller, epoll_event *events, long timeoutMs) {
    // The system call itself rather than the C library's epoll_wait, which
    // makes it a cancellation point at the cost of switching the thread's
    // cancellation state on and off around it: an event thread is never
    // cancelled. (Every argument as wide as the kernel's registers.)
#ifdef SYS_epoll_wait
    return ::syscall(SYS_epoll_wait, static_cast<long>(poller), events, static_cast<long>(BATCH), timeoutMs);
#else
    return ::syscall(SYS_epoll_pwait, static_cast<long>(poller), events, static_cast<long>(BATCH), timeoutMs, nullptr,
                     static_cast<long>(_NSIG / 8));
#endif
}

}  // namespace

EventLoop::EventLoop() : poller_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
    if (poller_ >= 0) ::close(poller_);
}

bool EventLoop::add(int descriptor, Watcher &watcher) {
    epoll_event event{};
    event.events = WATCHED_EVENTS;
    event.data.ptr = &watcher;
    return ::epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void EventLoop::remove(int descriptor) { ::epoll_ctl(poller_, EPOLL_CTL_DEL, descriptor, nullptr); }

bool EventLoop::setWatched(int descriptor, Watcher &watcher, bool watched) {
    // Left on the poller without input events rather than removed: the
    // registration, and so the watcher, stays the same, a readiness that
    // came meanwhile is reported when the events come back (a change looks
    // at the descriptor as it is), and a hang-up or an error is still
    // reported, once (edge-triggered).
    epoll_event event{};
    event.events = watched ? WATCHED_EVENTS : static_cast<uint32_t>(EPOLLET);
    event.data.ptr = &watcher;
    return ::epoll_ctl(poller_, EPOLL_CTL_MOD, descriptor, &event) == 0;
}

void EventLoop::keepUntilBatchEnd(std::shared_ptr<void> owner) { kept_.push_back(std::move(owner)); }

void EventLoop::waitAndDispatch(bool onlyLook) {
    epoll_event events[BATCH];
    long count = waitForEvents(poller_, events, onlyLook ? 0L : -1L);
    if (count < 0) {
        if (errno != EINTR) ::usleep(1000);  // out of memory at worst: no busy loop
        return;
    }
    for (long i = 0; i < count; ++i) static_cast<Watcher *>(events[i].data.ptr)->ready(events[i].events);
}

}  // namespace talven::runtime
