// The last frames of one line, as the driver's trace hands them over: a
// ring of fixed records filled on the driver's threads without allocating,
// read by the console's threads for the frame view.
#ifndef TALVEN_CONSOLE_FRAME_LOG_H
#define TALVEN_CONSOLE_FRAME_LOG_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/trace_slots.h"
#include "port/port_record.h"

namespace talven::console {

enum class FrameEvent : uint8_t { SENT, RECEIVED, TIMEOUT, INIT_CHANNEL };

// The longest command head: "0", CPU, command, two-letter area, five
// address digits, ",", three count digits, CR LF; binary headers are 12.
inline constexpr std::size_t kRequestHeadBytes = 24;

struct FrameRecord {
    uint64_t sequence = 0;  // from 1, per line
    std::chrono::system_clock::time_point time;
    FrameEvent event = FrameEvent::SENT;
    bool ascii = false;
    int64_t roundTripNs = -1;  // answers and time-outs: since the frame they answer went out
    uint16_t length = 0;
    uint8_t bytes[PORT_BUFFER_BYTES];
    // Answers and time-outs: the head of the frame sent before them, enough
    // for its command, area, address and count.
    uint16_t requestLength = 0;
    uint8_t request[kRequestHeadBytes];
};

class FrameLog : public FrameSink {
public:
    explicit FrameLog(std::size_t capacity);

    void onTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) override;

    // Records with a sequence above `after`, oldest first, at most `limit`
    // (the newest ones).
    std::vector<FrameRecord> since(uint64_t after, std::size_t limit) const;
    uint64_t lastSequence() const;

private:
    mutable std::mutex mutex_;
    std::vector<FrameRecord> ring_;
    uint64_t next_ = 1;
    std::chrono::steady_clock::time_point lastSent_{};
    uint16_t lastSentLength_ = 0;
    uint8_t lastSentHead_[kRequestHeadBytes];
};

const char *frameEventName(FrameEvent event);

}  // namespace talven::console

#endif
