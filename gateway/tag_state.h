// When a tag's value is published, and its payload:
//
//   {"value": ..., "quality": "good", "ts": "2026-12-24T12:00:00.123Z"}
//   {"value": null, "quality": "bad", "ts": ..., "error": "no answer within 2000 ms"}
//
// A good value goes out the first time, when it moved past the deadband
// since the last one published, when the tag turns good again, and at the
// full refresh. Bad goes out once when the tag turns bad (with the first
// failure's text), and again only at the full refresh.
#ifndef TALVEN_GATEWAY_TAG_STATE_H
#define TALVEN_GATEWAY_TAG_STATE_H

#include <chrono>
#include <optional>
#include <string>

#include "gateway/tag_codec.h"

namespace talven::gateway {

class TagState {
public:
    using Steady = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    // `refresh` zero: no full refresh.
    TagState(const TagConfig &tag, bool asArray, std::chrono::milliseconds refresh)
        : tag_(&tag), asArray_(asArray), refresh_(refresh) {}

    // The payload to publish, if any.
    std::optional<std::string> good(const TagValues &values, Wall::time_point ts, Steady::time_point now);
    std::optional<std::string> bad(const std::string &error, Wall::time_point ts, Steady::time_point now);

private:
    bool refreshDue(Steady::time_point now) const;

    const TagConfig *tag_;
    bool asArray_;
    std::chrono::milliseconds refresh_;
    enum class Shown { NOTHING, GOOD, BAD } shown_ = Shown::NOTHING;
    TagValues last_;
    Steady::time_point lastSent_;
};

}  // namespace talven::gateway

#endif
