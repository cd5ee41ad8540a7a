#include "runtime/event_groups.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/settings.h"

namespace talven::runtime {

namespace {

thread_local const EventGroup *runningGroup = nullptr;

}  // namespace

EventGroup::EventGroup() {
    if (!loop_.usable() || !inbox_.attach(loop_))
        throw std::system_error(errno, std::generic_category(), "event thread");
    thread_ = std::thread([this] {
        runningGroup = this;
        runEvents();
    });
    // A handler never throws (every asio call here takes an error_code),
    // and the work guard keeps the context busy until the group stops.
    contextThread_ = std::thread([this] { context_.run(); });
}

EventGroup::~EventGroup() {
    stop();
    inbox_.dropPending();
}

void EventGroup::runEvents() {
    loop_.run([this] { return inbox_.stopped(); }, [this] { return inbox_.runPushed(); });
}

bool EventGroup::onEventThread() const { return runningGroup == this; }

void EventGroup::stop() {
    if (thread_.joinable()) {
        inbox_.askToStop();
        thread_.join();
    }
    if (contextThread_.joinable()) {
        // Completions still to come are handed to an inbox nobody takes any
        // more; the destructor drops them.
        contextBusy_.reset();
        context_.stop();
        contextThread_.join();
    }
}

int defaultEventThreads() {
    // A thread of its own for each of the driver's 32 ports: a port that
    // shares its thread waits whenever another port's answer is handled
    // first, which a blocking client with a thread per connection never
    // does. An idle thread costs nothing but its stack.
    return 32;
}

EventGroups::~EventGroups() { stopAll(); }

EventGroup &EventGroups::acquire() {
    int wanted = settings().eventThreads.load();
    if (wanted <= 0) wanted = defaultEventThreads();
    wanted = std::min(wanted, MAX_GROUPS);

    std::lock_guard<std::mutex> hold(mutex_);
    int best = 0;
    for (int i = 0; i < wanted; ++i) {
        if (!groups_[i]) {
            best = i;
            break;
        }
        if (groups_[i]->portCount_ < groups_[best]->portCount_) best = i;
    }
    if (!groups_[best]) groups_[best] = std::make_shared<EventGroup>();
    ++groups_[best]->portCount_;
    return *groups_[best];
}

void EventGroups::release(EventGroup &group) {
    std::lock_guard<std::mutex> hold(mutex_);
    --group.portCount_;
}

void EventGroups::stopAll() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto &group : groups_)
        if (group) group->stop();
}

}  // namespace talven::runtime
