// Every update on its way to the broker: held in sequence order until the
// broker acknowledged it, so that what waited during an outage goes out in
// order once it is back. Bounded: when full, a new value of a tag takes the
// place of that tag's oldest waiting value (or, for a tag with none, of the
// oldest waiting update), and the loss is counted. With a store the same
// contents live on disk and come back after a restart.
//
// Producers (the lines) push; the one sender (the broker link) takes the
// next update, and acknowledges it or hands everything unacknowledged back
// when the connection is lost.
#ifndef TALVEN_GATEWAY_OUTAGE_BUFFER_H
#define TALVEN_GATEWAY_OUTAGE_BUFFER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gateway/update_store.h"

namespace talven::gateway {

class OutageBuffer {
public:
    // `store` may be null: memory only. Loads what the store holds (more
    // than `capacity` updates are kept as they are).
    OutageBuffer(std::size_t capacity, std::unique_ptr<UpdateStore> store);

    void push(const std::string &topic, const std::string &payload, bool retained);

    // The oldest update not handed out since the last requeue; false when
    // none waits.
    bool next(Update *out);
    void acknowledge(uint64_t seq);
    // After a lost connection: every unacknowledged update waits again.
    void requeue();

    // Ends the store's transaction.
    void commit();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    uint64_t dropped() const;
    // Updates restored from the store at start.
    std::size_t restored() const { return restored_; }

private:
    struct Entry {
        Update update;
        bool handedOut = false;
    };
    void makeRoom(const std::string &topic, bool retained);
    void erase(std::map<uint64_t, Entry>::iterator it);

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::unique_ptr<UpdateStore> store_;
    std::map<uint64_t, Entry> entries_;
    std::map<std::string, std::set<uint64_t>> byTopic_;  // retained updates only
    uint64_t nextSeq_ = 1;
    uint64_t cursor_ = 0;  // next() looks from here
    uint64_t dropped_ = 0;
    std::size_t restored_ = 0;
};

}  // namespace talven::gateway

#endif
