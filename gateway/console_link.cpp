/*
 * Feeds the web console: construction registers the configured lines, groups and tags by index,
 * and published() later turns tag payloads into table updates. The two are tied by a map from full
 * MQTT topic to tag index, filled in the constructor and only read afterwards.
 */
#include "gateway/console_link.h"

#include <nlohmann/json.hpp>

#include "gateway/log.h"

namespace talven::gateway {

std::unique_ptr<ConsoleLink> ConsoleLink::create(const GatewayConfig &config) {
    if (!config.console) return nullptr;
    return std::unique_ptr<ConsoleLink>(new ConsoleLink(config, *config.console));
}

ConsoleLink::ConsoleLink(const GatewayConfig &config, const console::Settings &settings)
    : console_(settings, [](const std::string &line) { log(line); }) {
    // Indices as in the configuration: line, group and tag i are the
    // console's i.
    for (const LineConfig &line : config.lines)
        console_.addLine({line.name, line.port.empty() ? "built-in simulator" : line.port});
    for (const GroupConfig &group : config.groups) console_.addGroup({group.name, group.intervalMs});
    const std::string prefix = "talven/" + config.id + "/";
    for (std::size_t t = 0; t < config.tags.size(); ++t) {
        const TagConfig &tag = config.tags[t];
        const UnitConfig &unit = config.units[tag.unit];
        console_.addTag({tag.name, config.lines[unit.line].name, config.groups[tag.group].name, tag.address,
                         typeName(tag.type), tag.writable});
        // With id "plant" and tag "temp" the key is "talven/plant/temp"; it must stay equal to the
        // topic LinePoller builds for the tag.
        tagOfTopic_[prefix + tag.name] = static_cast<int>(t);
    }
}

void ConsoleLink::published(const std::string &topic, const std::string &payload) {
    const auto found = tagOfTopic_.find(topic);
    // Topics such as "talven/plant/temp/set/result" have no entry and end here.
    if (found == tagOfTopic_.end()) return;
    const nlohmann::json update = nlohmann::json::parse(payload, nullptr, false);
    if (!update.is_object()) return;
    console::TagValue value;
    value.good = update.value("quality", "") == "good";
    // dump() keeps JSON text, so a string value stays in quotes; without "value" the field keeps
    // its default.
    if (update.contains("value")) value.value = update["value"].dump();
    value.timestamp = update.value("ts", "");
    value.error = update.value("error", "");
    console_.tagChanged(found->second, value);
}

}  // namespace talven::gateway
