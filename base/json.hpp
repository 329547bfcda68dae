// JSON helpers over nlohmann/json: strict single-value decoding, key lookup with or without case,
// type-checked reads where a missing (or mistyped) key reads as the empty value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

// Objects keep their members in input (or insertion) order.
using Json = nlohmann::ordered_json;

// Sentinels of decodeOne, for callers that tell the cases apart.
extern const Error errJSONSyntax;    // not JSON, or cut short
extern const Error errJSONTrailing;  // one valid value followed by more than white space

// Exactly one JSON value, optionally surrounded by white space. Never throws. Errors wrap
// errJSONSyntax or errJSONTrailing. A repeated object key keeps its last value, placed where it
// last appeared. In strings, each byte that is not UTF-8 and each escaped surrogate that is not
// half of a pair ("\ud800") reads as U+FFFD.
Result<Json> decodeOne(std::string_view text);

// The first JSON value of `text`, by the rules of decodeOne; what follows it is not read.
Result<Json> decodeFirst(std::string_view text);

enum class Case { Exact, Ignore };

// The member of `obj` named `key`, or nullptr (also when obj is not an object). With
// Case::Ignore the last member whose name matches without regard to ASCII case, so that of
// "Size" and "size" the later one counts.
const Json* findKey(const Json& obj, std::string_view key, Case c = Case::Exact);

// The first key of `obj` that is not in `known` (compared per `c`), or empty when all are known.
std::string unknownKey(const Json& obj, std::initializer_list<std::string_view> known,
                       Case c = Case::Exact);

// Lenient reads: a missing key, null or a value of another type gives the empty value.
std::string getString(const Json& obj, std::string_view key, Case c = Case::Exact);
bool getBool(const Json& obj, std::string_view key, Case c = Case::Exact);
std::int64_t getInt(const Json& obj, std::string_view key, Case c = Case::Exact);

// Checked reads: a missing key or null gives the empty value; a value of another type fails
// with "json: cannot read <kind> into <key>".
Result<std::string> readString(const Json& obj, std::string_view key, Case c = Case::Exact);
Result<bool> readBool(const Json& obj, std::string_view key, Case c = Case::Exact);
// Integers only (no fraction, no exponent); out of range fails too.
Result<std::int64_t> readInt(const Json& obj, std::string_view key, Case c = Case::Exact);

// Compact encoding; invalid UTF-8 in strings becomes U+FFFD.
std::string encode(const Json& v);

}  // namespace base
