/*
 * Keeps the latest frames of one line in a ring whose records are overwritten in place. onTrace()
 * stores a frame and remembers the time and head of the last one sent, which it attaches to the
 * answers and time-outs that follow. Sequences start at 1, and the record with sequence s sits at
 * index (s - 1) modulo the ring's size; since() relies on that to find records again.
 */
#include "console/frame_log.h"

#include <algorithm>
#include <cstring>

namespace talven::console {

namespace {

FrameEvent eventOf(const char *label) {
    if (std::strcmp(label, "Received") == 0) return FrameEvent::RECEIVED;
    if (std::strcmp(label, "Timeout") == 0) return FrameEvent::TIMEOUT;
    if (std::strcmp(label, "Init Channel") == 0) return FrameEvent::INIT_CHANNEL;
    return FrameEvent::SENT;  // "Transmit", "ERROR: Transmit"
}

}  // namespace

const char *frameEventName(FrameEvent event) {
    switch (event) {
    case FrameEvent::SENT: return "sent";
    case FrameEvent::RECEIVED: return "received";
    case FrameEvent::TIMEOUT: return "timeout";
    case FrameEvent::INIT_CHANNEL: return "init";
    }
    return "?";
}

// At least one record, so that the modulo by the ring's size is never by zero.
FrameLog::FrameLog(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void FrameLog::onTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    // Both clocks are read before the lock, so waiting for it does not lengthen the round trip.
    // The steady clock measures intervals, since the wall clock may be set while a request is out.
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    const FrameEvent event = eventOf(label);
    // The low 14 bits are the length and 0x4000 marks ASCII: 0x4015 is an ASCII frame of 21 bytes.
    // The cap keeps the copy within the record's buffer.
    const auto length = static_cast<uint16_t>(std::min<int>(lengthWord & 0x3FFF, PORT_BUFFER_BYTES));

    std::lock_guard<std::mutex> hold(mutex_);
    FrameRecord &record = ring_[(next_ - 1) % ring_.size()];
    record.sequence = next_++;
    record.time = wallNow;
    record.event = event;
    record.ascii = (lengthWord & 0x4000) != 0;
    record.length = length;
    if (bytes == nullptr)
        record.length = 0;
    else if (length > 0)
        std::memcpy(record.bytes, bytes, length);
    // The slot may hold an older frame's values, so both are reset before they are set again
    // below.
    record.roundTripNs = -1;
    record.requestLength = 0;
    if (event == FrameEvent::SENT) {
        lastSent_ = steadyNow;
        lastSentLength_ = static_cast<uint16_t>(std::min<std::size_t>(length, kRequestHeadBytes));
        std::memcpy(lastSentHead_, record.bytes, lastSentLength_);
    } else if (event != FrameEvent::INIT_CHANNEL && lastSent_.time_since_epoch().count() != 0) {
        record.roundTripNs = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow - lastSent_).count();
        record.requestLength = lastSentLength_;
        std::memcpy(record.request, lastSentHead_, lastSentLength_);
    }
}

std::vector<FrameRecord> FrameLog::since(uint64_t after, std::size_t limit) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const uint64_t last = next_ - 1;
    // Skips what the ring has overwritten. With 4 slots and next_ at 11, sequences 7 to 10 remain;
    // `after` 0 starts at 7, and a limit of 2 moves the start to 9.
    uint64_t first = std::max<uint64_t>(after + 1, next_ > ring_.size() ? next_ - ring_.size() : 1);
    if (last >= first && last - first + 1 > limit) first = last - limit + 1;
    std::vector<FrameRecord> out;
    for (uint64_t s = first; s <= last; ++s) out.push_back(ring_[(s - 1) % ring_.size()]);
    return out;
}

uint64_t FrameLog::lastSequence() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return next_ - 1;
}

}  // namespace talven::console
