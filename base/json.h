// JSON helpers shared by every subsystem.
//
// `Json` keeps object keys sorted (used for digests and sorted summaries);
// `OrderedJson` keeps insertion order (used wherever a record's key order is
// fixed, such as result lines and run specs).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace drovar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON text. Throws Error with the parser's message on bad input.
Json parse_json(std::string_view text);
OrderedJson parse_ordered_json(std::string_view text);

// Parses one JSON text whose top level must be an object, rejecting a top-level
// key given twice ("duplicate field `k`"). Nested objects are not checked: the
// records read this way own only their top-level keys.
OrderedJson parse_record(std::string_view text);

// Compact one-line text. Throws Error when the value holds invalid UTF-8.
std::string to_compact(const OrderedJson& value);
std::string to_compact(const Json& value);
// Two-space indented text, as used by files that are replaced whole.
std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const Json& value);

// Compact text with keys sorted at every level, for digests and stable output.
std::string to_sorted_compact(const OrderedJson& value);

// The JSON text of a string (quoted, escaped), as a message would show it.
std::string quoted(std::string_view text);

// Short name of a value's JSON type ("string", "number", "object", ...).
const char* json_type_name(const OrderedJson& value);

}  // namespace drovar
