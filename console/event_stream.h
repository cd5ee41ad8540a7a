// The live update streams of the browsers: each subscriber has a queue of
// Server-Sent Events bounded in length. A subscriber whose queue is full
// when the next event comes has fallen behind; it is cut off (its stream
// ends, the browser reconnects and reloads the tables) instead of being
// buffered without bound.
#ifndef TALVEN_CONSOLE_EVENT_STREAM_H
#define TALVEN_CONSOLE_EVENT_STREAM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talven::console {

class Subscriber {
public:
    Subscriber(std::size_t capacity, int frameLine, uint64_t alreadySent)
        : framesSent(alreadySent), capacity_(capacity), frameLine_(frameLine) {}

    // False when the subscriber was cut off (now or before).
    bool push(std::shared_ptr<const std::string> event);
    // The next event, or null after `wait` (nothing to send) or when cut
    // off or closed (check open()).
    std::shared_ptr<const std::string> next(std::chrono::milliseconds wait);
    void close();
    bool open() const;
    bool cutOff() const;

    int frameLine() const { return frameLine_; }
    // The last frame sequence sent to this subscriber; the publisher's own.
    uint64_t framesSent;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    const std::size_t capacity_;
    const int frameLine_;  // -1: no frames
    bool cutOff_ = false;
    bool closed_ = false;
};

class EventStream {
public:
    explicit EventStream(std::size_t maxSubscribers) : maxSubscribers_(maxSubscribers) {}

    // Null when as many subscribers as allowed are connected.
    std::shared_ptr<Subscriber> subscribe(std::size_t capacity, int frameLine, uint64_t framesSent);
    void unsubscribe(const std::shared_ptr<Subscriber> &subscriber);
    std::vector<std::shared_ptr<Subscriber>> subscribers() const;
    void closeAll();

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    const std::size_t maxSubscribers_;
};

// "event: NAME\ndata: DATA\n\n"; DATA must be one line (JSON is).
std::string sseEvent(const std::string &name, const std::string &data);

}  // namespace talven::console

#endif
