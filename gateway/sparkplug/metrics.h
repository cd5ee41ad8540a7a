// The edge node's metrics: one device per unit, one metric per tag (one per
// element, "TAG/0", "TAG/1", ..., for a tag with a count), each with an
// alias unique in the node, and the datatype its tag's type and scaling
// give. Also the conversions between a tag's engineering values and the
// value fields of a metric, both ways.
#ifndef TALVEN_GATEWAY_SPARKPLUG_METRICS_H
#define TALVEN_GATEWAY_SPARKPLUG_METRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/address_book.h"
#include "gateway/config.h"
#include "gateway/sparkplug/payload.pb.h"

namespace talven::gateway::sparkplug {

// Datatype codes of the wire format.
enum DataType : uint32_t {
    INT8 = 1,
    INT16 = 2,
    INT32 = 3,
    INT64 = 4,
    UINT8 = 5,
    UINT16 = 6,
    UINT32 = 7,
    UINT64 = 8,
    FLOAT = 9,
    DOUBLE = 10,
    BOOLEAN = 11,
    STRING = 12,
};

// Property "Quality" of a metric whose read failed (and of one that reads
// again): the codes SCADA hosts know.
constexpr int32_t QUALITY_BAD = 0;
constexpr int32_t QUALITY_GOOD = 192;

struct MetricDef {
    std::string name;
    uint64_t alias = 0;
    uint32_t datatype = 0;
    std::size_t tag = 0;
    std::size_t element = 0;  // into the tag's values
    bool wholeTag = true;     // false: one element of an array tag
};

struct DeviceDef {
    std::string name;  // the unit's
    std::vector<std::size_t> metrics;
};

struct MetricTable {
    std::vector<MetricDef> metrics;
    std::vector<DeviceDef> devices;        // units with tags, in configuration order
    std::vector<std::size_t> deviceOfTag;  // per tag
    std::vector<std::vector<std::size_t>> metricsOfTag;
};

MetricTable buildMetricTable(const GatewayConfig &config, const std::vector<TagElements> &elements);

// Double for a scaled tag (its values need not be whole), else the type's own.
uint32_t dataTypeOf(const TagConfig &tag);

// The value field the datatype uses.
void setValue(wire::Payload::Metric *metric, uint32_t datatype, double value);

// A command metric's value as the JSON value a write takes (a bool or a
// number, read by the metric's own datatype); false with the reason when it
// carries none.
bool commandValue(const wire::Payload::Metric &metric, nlohmann::json *value, std::string *why);

}  // namespace talven::gateway::sparkplug

#endif
