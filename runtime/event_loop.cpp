#include "runtime/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace talven::runtime {
namespace {

constexpr uint32_t WATCHED_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLET;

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

}  // namespace talven::runtime
