/*
 * Keeps the updates in a map ordered by sequence number, with a mark on those handed out and a
 * cursor that spares next() the ones already passed. A second index lists the retained updates of
 * each topic; it and the store must change together with the map. The private helpers take no lock
 * and rely on push() or acknowledge() holding it.
 */
#include "gateway/outage_buffer.h"

namespace talven::gateway {

OutageBuffer::OutageBuffer(std::size_t capacity, std::unique_ptr<UpdateStore> store)
    : capacity_(capacity), store_(std::move(store)) {
    if (!store_) return;
    for (Update &u : store_->load()) {
        // Numbering goes on after the stored updates, which relies on load() giving them in
        // ascending order: after 41 the next push gets 42.
        nextSeq_ = u.seq + 1;
        if (u.retained) byTopic_[u.topic].insert(u.seq);
        uint64_t seq = u.seq;
        entries_.emplace(seq, Entry{std::move(u), false});
    }
    restored_ = entries_.size();
}

void OutageBuffer::erase(std::map<uint64_t, Entry>::iterator it) {
    if (it->second.update.retained) {
        auto topic = byTopic_.find(it->second.update.topic);
        topic->second.erase(it->first);
        if (topic->second.empty()) byTopic_.erase(topic);
    }
    if (store_) store_->remove(it->first);
    entries_.erase(it);
}

void OutageBuffer::makeRoom(const std::string &topic, bool retained) {
    // Updates handed out to the broker cannot be taken back; one of the
    // others makes room, the same tag's oldest first.
    if (retained) {
        auto same = byTopic_.find(topic);
        if (same != byTopic_.end())
            for (uint64_t seq : same->second) {
                auto it = entries_.find(seq);
                if (!it->second.handedOut) {
                    // Erasing changes the set this loop walks and may remove it altogether, so the
                    // method must return at once.
                    erase(it);
                    ++dropped_;
                    return;
                }
            }
    }
    // Also reached when all values of the topic are handed out. If every update is, nothing is
    // erased and push() still adds its own.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!it->second.handedOut) {
            erase(it);
            ++dropped_;
            return;
        }
}

void OutageBuffer::push(const std::string &topic, const std::string &payload, bool retained) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (entries_.size() >= capacity_) makeRoom(topic, retained);
    Update u;
    u.seq = nextSeq_++;
    u.topic = topic;
    u.payload = payload;
    u.retained = retained;
    if (store_) store_->insert(u);
    if (retained) byTopic_[topic].insert(u.seq);
    entries_.emplace(u.seq, Entry{std::move(u), false});
}

bool OutageBuffer::next(Update *out) {
    std::lock_guard<std::mutex> hold(mutex_);
    // With 5 and 6 handed out the cursor is 7; later pushes get higher numbers, so none is missed.
    for (auto it = entries_.lower_bound(cursor_); it != entries_.end(); ++it) {
        if (it->second.handedOut) continue;
        it->second.handedOut = true;
        cursor_ = it->first + 1;
        *out = it->second.update;
        return true;
    }
    return false;
}

void OutageBuffer::acknowledge(uint64_t seq) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(seq);
    if (it != entries_.end()) erase(it);
}

void OutageBuffer::requeue() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto &entry : entries_) entry.second.handedOut = false;
    // Back to the start, so the oldest update goes out first again.
    cursor_ = 0;
}

void OutageBuffer::commit() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (store_) store_->commit();
}

std::size_t OutageBuffer::size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.size();
}

uint64_t OutageBuffer::dropped() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

}  // namespace talven::gateway
