// Tag values between controller words and JSON: the types, the order of
// the two words of a 32-bit value, scale and offset, the deadband, and the
// checks a written value passes before anything is sent.
//
//   engineering value = raw value * scale + offset
//
// A tag of N elements ("D200:4" of int32) takes N * wordsOf(type) words
// (or N bits); its JSON value is a number (bool: true/false), or an array
// of N of them when the address gave a count.
#ifndef TALVEN_GATEWAY_TAG_CODEC_H
#define TALVEN_GATEWAY_TAG_CODEC_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/config.h"

namespace talven::gateway {

// Engineering values of a tag's elements.
using TagValues = std::vector<double>;

// `words` holds elements * wordsOf(type) words (bits as 0/1 words).
TagValues decodeWords(const TagConfig &tag, const uint16_t *words, int elements);

// The value as it goes into the payload: integers stay integers unless
// scaled; an array when `asArray`.
nlohmann::json valueJson(const TagConfig &tag, const TagValues &values, bool asArray);

// True when `now` differs from `before` past the deadband (any change when
// the deadband is 0) in any element.
bool changedPastDeadband(const TagConfig &tag, const TagValues &before, const TagValues &now);

// The words to write for a JSON value (a number, a bool, or an array of
// `elements` of them). False with the reason when the value is of the wrong
// kind or, after the inverse scaling (rounded to the nearest whole number
// for the integer types), outside the type's range.
bool encodeValue(const TagConfig &tag, const nlohmann::json &value, int elements, bool asArray,
                 std::vector<uint16_t> *words, std::string *why);

}  // namespace talven::gateway

#endif
