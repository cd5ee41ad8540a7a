/*
 * Decides per read outcome whether a tag's payload goes out, remembering the last outcome
 * published, its time and the last good values; there is no timer, so a due refresh waits for the
 * next read.
 */
#include "gateway/tag_state.h"

#include "gateway/log.h"

namespace talven::gateway {

bool TagState::refreshDue(Steady::time_point now) const { return refresh_.count() > 0 && now - lastSent_ >= refresh_; }

std::optional<std::string> TagState::good(const TagValues &values, Wall::time_point ts, Steady::time_point now) {
    if (shown_ == Shown::GOOD && !changedPastDeadband(*tag_, last_, values) && !refreshDue(now)) return std::nullopt;
    shown_ = Shown::GOOD;
    // Replaced only on publishing, so slow drift adds up: with deadband 0.5 after 10.0, 10.3 is
    // held back but 10.6 goes out.
    last_ = values;
    lastSent_ = now;
    nlohmann::json payload;
    payload["value"] = valueJson(*tag_, values, asArray_);
    payload["quality"] = "good";
    payload["ts"] = rfc3339(ts);
    return payload.dump();
}

std::optional<std::string> TagState::bad(const std::string &error, Wall::time_point ts, Steady::time_point now) {
    if (shown_ == Shown::BAD && !refreshDue(now)) return std::nullopt;
    shown_ = Shown::BAD;
    lastSent_ = now;
    nlohmann::json payload;
    payload["value"] = nullptr;
    payload["quality"] = "bad";
    payload["ts"] = rfc3339(ts);
    payload["error"] = error;
    return payload.dump();
}

}  // namespace talven::gateway
