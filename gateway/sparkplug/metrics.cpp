/*
 * Lays out the node's devices and metrics from the configured tags, and moves values between
 * doubles, protobuf value fields and JSON. The table's parts refer to each other by index, so the
 * order of its vectors must not change once built. The datatype chosen per tag is stored in each
 * metric, and setValue picks the value field by such a code. Commands go by the field the sender
 * filled instead.
 */
#include "gateway/sparkplug/metrics.h"

#include <cmath>

namespace talven::gateway::sparkplug {

// An int16 tag with scale 0.1 turns raw 235 into 23.5, which an integer metric would lose, hence
// DOUBLE. Bools are left out because decodeWords never scales them.
uint32_t dataTypeOf(const TagConfig &tag) {
    if (tag.type != TagType::BOOL && (tag.scale != 1.0 || tag.offset != 0.0)) return DOUBLE;
    switch (tag.type) {
    case TagType::BOOL: return BOOLEAN;
    case TagType::INT16: return INT16;
    case TagType::UINT16: return UINT16;
    case TagType::INT32: return INT32;
    case TagType::UINT32: return UINT32;
    case TagType::FLOAT32: return FLOAT;
    }
    return DOUBLE;
}

MetricTable buildMetricTable(const GatewayConfig &config, const std::vector<TagElements> &elements) {
    MetricTable table;
    // SIZE_MAX marks a unit without a device so far. The device is made at the unit's first tag,
    // so a unit without tags gets none, and tags on units 1, 0, 1 make unit 1 device 0.
    std::vector<std::size_t> deviceOfUnit(config.units.size(), SIZE_MAX);
    table.deviceOfTag.assign(config.tags.size(), SIZE_MAX);
    table.metricsOfTag.resize(config.tags.size());
    // Aliases run on across devices and equal the metric's index plus one, so a tag inserted in
    // the configuration shifts those after it.
    uint64_t alias = 1;
    for (std::size_t t = 0; t < config.tags.size(); ++t) {
        const TagConfig &tag = config.tags[t];
        std::size_t &device = deviceOfUnit[tag.unit];
        if (device == SIZE_MAX) {
            device = table.devices.size();
            table.devices.push_back({config.units[tag.unit].name, {}});
        }
        table.deviceOfTag[t] = device;
        const TagElements &e = elements[t];
        const int count = e.asArray ? e.values : 1;
        for (int i = 0; i < count; ++i) {
            MetricDef metric;
            metric.name = e.asArray ? tag.name + "/" + std::to_string(i) : tag.name;
            metric.alias = alias++;
            metric.datatype = dataTypeOf(tag);
            metric.tag = t;
            metric.element = static_cast<std::size_t>(i);
            metric.wholeTag = !e.asArray;
            // Both lists take the size before the metric is appended, which is the index it is
            // about to get.
            table.metricsOfTag[t].push_back(table.metrics.size());
            table.devices[device].metrics.push_back(table.metrics.size());
            table.metrics.push_back(metric);
        }
    }
    return table;
}

void setValue(wire::Payload::Metric *metric, uint32_t datatype, double value) {
    switch (datatype) {
    case BOOLEAN: metric->set_boolean_value(value != 0); break;
    // Signed values travel as the 32 bits of their two's complement.
    case INT16:
    // -5 travels as 4294967291, for INT16 too: the sign is extended to 32 bits, not 16.
    case INT32: metric->set_int_value(static_cast<uint32_t>(static_cast<int32_t>(std::llround(value)))); break;
    case UINT16: metric->set_int_value(static_cast<uint32_t>(std::llround(value))); break;
    case UINT32: metric->set_long_value(static_cast<uint64_t>(std::llround(value))); break;
    case FLOAT: metric->set_float_value(static_cast<float>(value)); break;
    default: metric->set_double_value(value); break;
    }
}

// The datatype only settles the sign of an integer field: 4294967291 becomes -5 under INT32 but
// stays as it is when no datatype came along. On false, `value` is untouched and `why` is set.
bool commandValue(const wire::Payload::Metric &metric, nlohmann::json *value, std::string *why) {
    const uint32_t type = metric.datatype();
    switch (metric.value_case()) {
    case wire::Payload::Metric::kBooleanValue: *value = metric.boolean_value(); return true;
    case wire::Payload::Metric::kIntValue:
        if (type == INT8 || type == INT16 || type == INT32)
            *value = static_cast<int32_t>(metric.int_value());
        else
            *value = metric.int_value();
        return true;
    case wire::Payload::Metric::kLongValue:
        if (type == INT64)
            *value = static_cast<int64_t>(metric.long_value());
        else
            *value = metric.long_value();
        return true;
    case wire::Payload::Metric::kFloatValue: *value = metric.float_value(); return true;
    case wire::Payload::Metric::kDoubleValue: *value = metric.double_value(); return true;
    default: break;
    }
    *why = metric.is_null() ? "the command carries a null value" : "the command carries no number or boolean";
    return false;
}

}  // namespace talven::gateway::sparkplug
