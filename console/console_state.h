// What the console knows about the gateway: the registered lines, groups
// and tags with the latest reports about them, as JSON for the API and the
// live updates. Reports come from the gateway's threads, readers are the
// console's; one lock guards it all and nothing slow runs under it.
#ifndef TALVEN_CONSOLE_CONSOLE_STATE_H
#define TALVEN_CONSOLE_CONSOLE_STATE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"

namespace talven::console {

class ConsoleState {
public:
    int addLine(const LineInfo &line);
    int addGroup(const GroupInfo &group);
    int addTag(const TagInfo &tag);

    void tagChanged(int tag, const TagValue &value);
    void requestEnded(int line, bool ok, bool timeout, const std::string &error, const std::string &errorText,
                      double roundTripMs);
    void lineState(int line, const std::string &state);
    void lineReconnected(int line);
    void driverStatistics(int line, const PortStatistics &statistics);
    void groupCycle(int group, bool skipped);
    void mqttState(bool connected, uint64_t bufferDepth, uint64_t droppedUpdates);

    nlohmann::json tagsJson() const;
    nlohmann::json linesJson() const;
    nlohmann::json statusJson() const;  // groups, MQTT, start time

    // For the live updates: the tags changed since the last call, and
    // whether the lines, groups or MQTT state moved.
    nlohmann::json takeChangedTags();
    bool takeStatusChanged();

    // -1 when unknown.
    int findTag(const std::string &name) const;
    int findLine(const std::string &name) const;
    bool writable(int tag) const;
    std::string lineName(int line) const;
    int lineCount() const;

private:
    struct Tag {
        TagInfo info;
        TagValue value;
        bool reported = false;
        uint64_t version = 0;
        bool dirty = false;
    };
    struct Line {
        LineInfo info;
        std::string state = "starting";
        uint64_t requests = 0;
        uint64_t failures = 0;
        uint64_t timeouts = 0;
        uint64_t reconnects = 0;
        std::map<std::string, uint64_t> failuresByError;  // "0x14 no answer ..." -> count
        std::string lastError;
        double lastRoundTripMs = 0;
        double roundTripSumMs = 0;
        double maxRoundTripMs = 0;
        PortStatistics driver{};
        bool haveDriver = false;
    };
    struct Group {
        GroupInfo info;
        uint64_t cycles = 0;
        uint64_t skipped = 0;
    };

    nlohmann::json tagJson(const Tag &tag) const;
    nlohmann::json lineJson(const Line &line) const;

    mutable std::mutex mutex_;
    std::vector<Tag> tags_;
    std::vector<Line> lines_;
    std::vector<Group> groups_;
    std::vector<int> dirtyTags_;
    uint64_t version_ = 0;
    bool statusChanged_ = true;
    bool mqttConnected_ = false;
    bool mqttReported_ = false;
    uint64_t bufferDepth_ = 0;
    uint64_t dropped_ = 0;
    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

// RFC 3339 in UTC with milliseconds.
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace talven::console

#endif
