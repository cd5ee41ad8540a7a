/*
 * Holds what the console shows about tags, lines, groups and MQTT, and renders it as JSON. Reports
 * store values and mark what changed; the take methods hand the changes over and clear the marks,
 * while the other JSON methods give full snapshots and leave the marks alone. One mutex covers it
 * all, so each snapshot is consistent in itself. An entry's index is its place in its vector, and
 * reports with an index out of range are dropped.
 */
#include "console/console_state.h"

#include <algorithm>
#include <ctime>

namespace talven::console {

using nlohmann::json;

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole seconds and the rest are split from one count, so they cannot disagree: 1500 ms after
    // the epoch gives "1970-01-01T00:00:01.500Z".
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues where strftime stopped; the padding to three digits makes 7 ms ".007" and not
    // ".7".
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
    return text;
}

int ConsoleState::addLine(const LineInfo &line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back();
    lines_.back().info = line;
    // Entries are only appended, so an index once returned keeps its meaning.
    return static_cast<int>(lines_.size() - 1);
}

int ConsoleState::addGroup(const GroupInfo &group) {
    std::lock_guard<std::mutex> hold(mutex_);
    groups_.emplace_back();
    groups_.back().info = group;
    return static_cast<int>(groups_.size() - 1);
}

int ConsoleState::addTag(const TagInfo &tag) {
    std::lock_guard<std::mutex> hold(mutex_);
    tags_.emplace_back();
    tags_.back().info = tag;
    return static_cast<int>(tags_.size() - 1);
}

void ConsoleState::tagChanged(int tag, const TagValue &value) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tag < 0 || static_cast<std::size_t>(tag) >= tags_.size()) return;
    Tag &entry = tags_[tag];
    entry.value = value;
    entry.reported = true;
    // One counter serves all tags, so of two changes the later has the higher version, whichever
    // tags they belong to.
    entry.version = ++version_;
    // The flag keeps a tag from being queued twice: three changes between two calls of
    // takeChangedTags give one entry with the last value.
    if (!entry.dirty) {
        entry.dirty = true;
        dirtyTags_.push_back(tag);
    }
}

void ConsoleState::requestEnded(int line, bool ok, bool timeout, const std::string &error, const std::string &errorText,
                                double roundTripMs) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    Line &entry = lines_[line];
    ++entry.requests;
    entry.lastRoundTripMs = roundTripMs;
    // The sum is kept so that lineJson can work out the mean without storing single times; failed
    // requests count in it too.
    entry.roundTripSumMs += roundTripMs;
    entry.maxRoundTripMs = std::max(entry.maxRoundTripMs, roundTripMs);
    if (!ok) {
        ++entry.failures;
        if (timeout) ++entry.timeouts;
        // The key joins label and text, so the same code with different texts is counted apart.
        // The last error shows the text alone where there is one.
        ++entry.failuresByError[errorText.empty() ? error : error + " " + errorText];
        entry.lastError = errorText.empty() ? error : errorText;
    }
    // Set for successes as well, since the request count and times have changed.
    statusChanged_ = true;
}

void ConsoleState::lineState(int line, const std::string &state) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    lines_[line].state = state;
    statusChanged_ = true;
}

void ConsoleState::lineReconnected(int line) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    ++lines_[line].reconnects;
    statusChanged_ = true;
}

void ConsoleState::driverStatistics(int line, const PortStatistics &statistics) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    lines_[line].driver = statistics;
    lines_[line].haveDriver = true;
    statusChanged_ = true;
}

void ConsoleState::groupCycle(int group, bool skipped) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (group < 0 || static_cast<std::size_t>(group) >= groups_.size()) return;
    // The conditional picks the counter to raise, so a skipped cycle is not counted among the
    // cycles.
    ++(skipped ? groups_[group].skipped : groups_[group].cycles);
    statusChanged_ = true;
}

void ConsoleState::mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Lets statusJson tell "never reported" from "not connected".
    mqttReported_ = true;
    mqttConnected_ = connected;
    bufferDepth_ = bufferDepth;
    dropped_ = droppedUpdates;
    statusChanged_ = true;
}

// Expects the caller to hold mutex_ and takes no lock itself; std::mutex cannot be locked twice by
// one thread. The same holds for lineJson.
json ConsoleState::tagJson(const Tag &tag) const {
    json value = nullptr;
    if (tag.reported && !tag.value.value.empty()) {
        // Parsed without exceptions, so the text 12.5 becomes a number in the output. Text that is
        // not JSON is given as a string and does not spoil the whole answer.
        value = json::parse(tag.value.value, nullptr, false);
        if (value.is_discarded()) value = tag.value.value;
    }
    json out = {{"name", tag.info.name},
                {"line", tag.info.line},
                {"group", tag.info.group},
                {"address", tag.info.address},
                {"type", tag.info.type},
                {"writable", tag.info.writable},
                {"value", value},
                {"quality", !tag.reported    ? "unknown"
                            : tag.value.good ? "good"
                                             : "bad"},
                {"ts", tag.value.timestamp},
                {"version", tag.version}};
    // A tag not yet reported has quality "unknown" and no error field, although its `good` is
    // false as well.
    if (tag.reported && !tag.value.good) out["error"] = tag.value.error;
    return out;
}

json ConsoleState::lineJson(const Line &line) const {
    // The mean guards against a line with no requests: 3 requests with a sum of 30 ms give 10,
    // none give 0.
    json out = {{"name", line.info.name},
                {"port", line.info.port},
                {"state", line.state},
                {"requests", line.requests},
                {"failures", line.failures},
                {"timeouts", line.timeouts},
                {"reconnects", line.reconnects},
                {"failures_by_error", line.failuresByError},
                {"last_error", line.lastError},
                {"round_trip_ms",
                 {{"last", line.lastRoundTripMs},
                  {"mean", line.requests ? line.roundTripSumMs / static_cast<double>(line.requests) : 0.0},
                  {"max", line.maxRoundTripMs}}}};
    // Left out until statistics have arrived, so that zeros are not mistaken for readings.
    if (line.haveDriver) {
        json driver = {{"timeouts", line.driver.counters[0]}, {"unexpected_responses", line.driver.counters[2]}};
        // The driver names its own counters from index 4 on.
        for (int i = 0; i < STAT_NAMES; ++i)
            if (line.driver.names[i] != nullptr) driver[line.driver.names[i]] = line.driver.counters[4 + i];
        out["driver"] = driver;
    }
    return out;
}

json ConsoleState::tagsJson() const {
    std::lock_guard<std::mutex> hold(mutex_);
    json out = json::array();
    // Goes in index order and leaves the dirty marks set, so a tag in this snapshot may come again
    // from takeChangedTags with the same version.
    for (const Tag &tag : tags_) out.push_back(tagJson(tag));
    return out;
}

json ConsoleState::linesJson() const {
    std::lock_guard<std::mutex> hold(mutex_);
    json out = json::array();
    for (const Line &line : lines_) out.push_back(lineJson(line));
    return out;
}

json ConsoleState::statusJson() const {
    std::lock_guard<std::mutex> hold(mutex_);
    json groups = json::array();
    for (const Group &group : groups_)
        groups.push_back({{"name", group.info.name},
                          {"interval_ms", group.info.intervalMs},
                          {"cycles", group.cycles},
                          {"skipped", group.skipped}});
    // Stays null until the first MQTT report.
    json mqtt = nullptr;
    if (mqttReported_)
        mqtt = {{"connected", mqttConnected_}, {"buffer_depth", bufferDepth_}, {"dropped_updates", dropped_}};
    return {{"started", rfc3339(started_)}, {"groups", groups}, {"mqtt", mqtt}};
}

json ConsoleState::takeChangedTags() {
    std::lock_guard<std::mutex> hold(mutex_);
    json out = json::array();
    // Tags come in the order of their first change since the last call. Clearing flag and list
    // under the same lock as tagChanged means that a change lands either in this batch or in the
    // next. Each change is handed out once, so two callers would split them between them.
    for (int index : dirtyTags_) {
        tags_[index].dirty = false;
        out.push_back(tagJson(tags_[index]));
    }
    dirtyTags_.clear();
    return out;
}

bool ConsoleState::takeStatusChanged() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Reads and clears in one step under the lock, so a report arriving afterwards sets the flag
    // anew. Tag changes do not set it; they have their own list.
    return std::exchange(statusChanged_, false);
}

int ConsoleState::findTag(const std::string &name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    // The first match wins if a name was added twice; -1 means there is none.
    for (std::size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i].info.name == name) return static_cast<int>(i);
    return -1;
}

int ConsoleState::findLine(const std::string &name) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].info.name == name) return static_cast<int>(i);
    return -1;
}

bool ConsoleState::writable(int tag) const {
    std::lock_guard<std::mutex> hold(mutex_);
    // An index out of range counts as not writable, so the -1 of findTag can be passed in
    // directly.
    return tag >= 0 && static_cast<std::size_t>(tag) < tags_.size() && tags_[tag].info.writable;
}

std::string ConsoleState::lineName(int line) const {
    std::lock_guard<std::mutex> hold(mutex_);
    // Gives an empty name for an index out of range.
    return line >= 0 && static_cast<std::size_t>(line) < lines_.size() ? lines_[line].info.name : std::string();
}

int ConsoleState::lineCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(lines_.size());
}

}  // namespace talven::console
