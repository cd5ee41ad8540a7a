/*
 * Hands events from the threads that publish them to the thread that writes each browser's stream.
 * EventStream guards the list of subscribers with its own lock and gives out copies of it, while
 * each Subscriber has a separate lock and queue, so a slow stream does not hold up the others.
 * push() and close() wake the reader blocked in next().
 */
#include "console/event_stream.h"

#include <algorithm>

namespace talven::console {

bool Subscriber::push(std::shared_ptr<const std::string> event) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (cutOff_ || closed_) return false;
        if (queue_.size() >= capacity_) {
            // With a capacity of 2, the third event that finds both places taken cuts the stream
            // off, and the two waiting events are dropped too.
            cutOff_ = true;
            queue_.clear();
        } else {
            queue_.push_back(std::move(event));
        }
    }
    ready_.notify_all();
    // cutOff() locks mutex_ again, so the block above must have released it first.
    return !cutOff();
}

std::shared_ptr<const std::string> Subscriber::next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait_for(hold, wait, [&] { return !queue_.empty() || cutOff_ || closed_; });
    // Closing or cutting off wins over events still queued; those are not delivered.
    if (cutOff_ || closed_ || queue_.empty()) return nullptr;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

void Subscriber::close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool Subscriber::open() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return !cutOff_ && !closed_;
}

bool Subscriber::cutOff() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cutOff_;
}

std::shared_ptr<Subscriber> EventStream::subscribe(std::size_t capacity, int frameLine, uint64_t framesSent) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (subscribers_.size() >= maxSubscribers_) return nullptr;
    subscribers_.push_back(std::make_shared<Subscriber>(capacity, frameLine, framesSent));
    return subscribers_.back();
}

void EventStream::unsubscribe(const std::shared_ptr<Subscriber> &subscriber) {
    std::lock_guard<std::mutex> hold(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

std::vector<std::shared_ptr<Subscriber>> EventStream::subscribers() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return subscribers_;
}

void EventStream::closeAll() {
    // Iterates over a copy, so close() runs without the list's lock held.
    for (const auto &subscriber : subscribers()) subscriber->close();
}

std::string sseEvent(const std::string &name, const std::string &data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

}  // namespace talven::console
