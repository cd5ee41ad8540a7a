/*
 * Converts tag values in both directions through one double per element, which holds any 32-bit
 * integer exactly. Reading goes from words to the raw number, then through scale and offset, and
 * valueJson gives the result its JSON form. Writing runs the inverse, with checks of kind and
 * range before an element's words are filled. joinWords and splitWords must stay mirror images, or
 * a written value would read back with its halves swapped.
 */
#include "gateway/tag_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace talven::gateway {
namespace {

// Words 1, 2 give 131073 (0x00020001) with the low word first, else 65538 (0x00010002). The 32-bit
// copies matter: a shifted uint16_t would be promoted to signed int and could overflow.
uint32_t joinWords(const TagConfig &tag, const uint16_t *words) {
    uint32_t first = words[0], second = words[1];
    return tag.wordOrder == WordOrder::LOW_FIRST ? (second << 16) | first : (first << 16) | second;
}

void splitWords(const TagConfig &tag, uint32_t raw, uint16_t *words) {
    uint16_t low = static_cast<uint16_t>(raw & 0xFFFF), high = static_cast<uint16_t>(raw >> 16);
    words[0] = tag.wordOrder == WordOrder::LOW_FIRST ? low : high;
    words[1] = tag.wordOrder == WordOrder::LOW_FIRST ? high : low;
}

// The cast to the signed type of the same width brings the sign back: 0xFFFB is -5.
double rawOf(const TagConfig &tag, const uint16_t *words) {
    switch (tag.type) {
    case TagType::BOOL: return words[0] != 0 ? 1.0 : 0.0;
    case TagType::INT16: return static_cast<int16_t>(words[0]);
    case TagType::UINT16: return words[0];
    case TagType::INT32: return static_cast<int32_t>(joinWords(tag, words));
    case TagType::UINT32: return joinWords(tag, words);
    case TagType::FLOAT32: {
        uint32_t bits = joinWords(tag, words);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
    return 0;
}

bool isScaled(const TagConfig &tag) { return tag.scale != 1.0 || tag.offset != 0.0; }

struct Range {
    double low, high;
};

Range rangeOf(TagType type) {
    switch (type) {
    case TagType::BOOL: return {0, 1};
    case TagType::INT16: return {-32768.0, 32767.0};
    case TagType::UINT16: return {0, 65535.0};
    case TagType::INT32: return {-2147483648.0, 2147483647.0};
    case TagType::UINT32: return {0, 4294967295.0};
    case TagType::FLOAT32: return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    }
    return {0, 0};
}

// Whole numbers print without a fraction, 40000 rather than 40000.0. The 1e15 limit also keeps
// infinity, which equals its own floor, out of the integer cast.
std::string numberText(double value) {
    nlohmann::json j = value;
    if (value == std::floor(value) && std::fabs(value) < 1e15) j = static_cast<int64_t>(value);
    return j.dump();
}

// With scale 0.1 and offset 0 on an int16 tag, 23.5 becomes raw 235, while 4000 becomes 40000 and
// is refused, the message naming both numbers.
bool encodeOne(const TagConfig &tag, const nlohmann::json &value, uint16_t *words, std::string *why) {
    double engineering;
    if (value.is_boolean()) {
        if (tag.type != TagType::BOOL) {
            *why = std::string("a ") + typeName(tag.type) + " tag takes a number, not true/false";
            return false;
        }
        engineering = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
        engineering = value.get<double>();
        if (tag.type == TagType::BOOL && engineering != 0 && engineering != 1) {
            *why = "a bool tag takes true, false, 1 or 0";
            return false;
        }
    } else {
        *why = std::string("a ") + typeName(tag.type) + " tag takes a number" +
               (tag.type == TagType::BOOL ? " or true/false" : "") + ", not " + value.dump();
        return false;
    }
    double raw = (engineering - tag.offset) / tag.scale;
    // Rounding comes before the range check, so for int16 a raw 32767.4 passes as 32767 and
    // 32767.6 is refused as 32768.
    if (tag.type != TagType::FLOAT32) raw = std::nearbyint(raw);
    Range range = rangeOf(tag.type);
    // NaN compares false with both bounds, so it needs the separate test, which also catches a
    // division by a zero scale. The casts below rely on this check, as converting an out-of-range
    // double to an integer is undefined.
    if (!std::isfinite(raw) || raw < range.low || raw > range.high) {
        *why = numberText(engineering) + " is " + (isScaled(tag) ? numberText(raw) + " after scaling, " : "") +
               "outside the " + typeName(tag.type) + " range " + numberText(range.low) + " to " +
               numberText(range.high);
        return false;
    }
    switch (tag.type) {
    case TagType::BOOL: words[0] = raw != 0 ? 1 : 0; break;
    case TagType::INT16: words[0] = static_cast<uint16_t>(static_cast<int16_t>(raw)); break;
    case TagType::UINT16: words[0] = static_cast<uint16_t>(raw); break;
    case TagType::INT32: splitWords(tag, static_cast<uint32_t>(static_cast<int32_t>(raw)), words); break;
    case TagType::UINT32: splitWords(tag, static_cast<uint32_t>(raw), words); break;
    case TagType::FLOAT32: {
        float f = static_cast<float>(raw);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        splitWords(tag, bits, words);
        break;
    }
    }
    return true;
}

}  // namespace

// `words` must hold the full count, as nothing here checks it. Elements lie back to back: the
// second int32 starts at words[2].
TagValues decodeWords(const TagConfig &tag, const uint16_t *words, int elements) {
    TagValues values(static_cast<std::size_t>(elements));
    const int step = wordsOf(tag.type);
    for (int i = 0; i < elements; ++i) {
        double raw = rawOf(tag, words + i * step);
        values[static_cast<std::size_t>(i)] = tag.type == TagType::BOOL ? raw : raw * tag.scale + tag.offset;
    }
    return values;
}

nlohmann::json valueJson(const TagConfig &tag, const TagValues &values, bool asArray) {
    auto one = [&tag](double value) -> nlohmann::json {
        if (tag.type == TagType::BOOL) return value != 0;
        // Only unscaled integer types get past this line, so the cast to int64_t drops no
        // fraction.
        if (tag.type == TagType::FLOAT32 || isScaled(tag)) return value;
        return static_cast<int64_t>(value);
    };
    if (!asArray) return one(values.empty() ? 0 : values[0]);
    nlohmann::json array = nlohmann::json::array();
    for (double value : values) array.push_back(one(value));
    return array;
}

// The difference must exceed the deadband: with 0.5, a move from 10 to 10.5 is no change, one to
// 10.6 is.
bool changedPastDeadband(const TagConfig &tag, const TagValues &before, const TagValues &now) {
    if (before.size() != now.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i) {
        // A difference with NaN in it is never greater than a deadband, so a value turning into
        // NaN or back is caught here first.
        if (std::isnan(before[i]) != std::isnan(now[i])) return true;
        double difference = std::fabs(now[i] - before[i]);
        if (tag.deadband == 0 ? difference != 0 : difference > tag.deadband) return true;
    }
    return false;
}

// Use `words` only after true: when a later element is refused, the earlier ones are already
// filled in and the rest are zero.
bool encodeValue(const TagConfig &tag, const nlohmann::json &value, int elements, bool asArray,
                 std::vector<uint16_t> *words, std::string *why) {
    const int step = wordsOf(tag.type);
    words->assign(static_cast<std::size_t>(elements * step), 0);
    if (!asArray) {
        if (value.is_array()) {
            *why = "the tag holds one value, not an array";
            return false;
        }
        return encodeOne(tag, value, words->data(), why);
    }
    if (!value.is_array() || value.size() != static_cast<std::size_t>(elements)) {
        *why = "the tag holds an array of " + std::to_string(elements) + " values";
        return false;
    }
    for (int i = 0; i < elements; ++i) {
        if (!encodeOne(tag, value[static_cast<std::size_t>(i)], words->data() + i * step, why)) {
            *why = "element " + std::to_string(i) + ": " + *why;
            return false;
        }
    }
    return true;
}

}  // namespace talven::gateway
