// JSON helpers shared by every subsystem.
//
// `Json` keeps object keys sorted (used for digests and sorted summaries);
// `OrderedJson` keeps insertion order (used wherever a record's key order is
// fixed, such as result lines and run specs).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every parse refuses text nested deeper than this many arrays and objects:
// the values are walked recursively later (copies, comparisons, output), and
// a hostile line must not be able to exhaust the stack. Python's own encoder
// stops short of this depth, so no plan can produce a deeper value.
inline constexpr int kMaxJsonDepth = 1000;

// Parses one JSON text. Throws Error with the parser's message on bad input,
// and "JSON nested deeper than 1000 levels" past kMaxJsonDepth.
//
// Integers beyond 64 bits keep their exact digits: they are held as a binary
// value of subtype kBigIntegerSubtype carrying the decimal text, which the
// writers below print back unchanged (a double would merge 2**70 and
// 2**70 + 1). Such a value counts as a number for json_type_name.
Json parse_json(std::string_view text);
OrderedJson parse_ordered_json(std::string_view text);

// Parses one JSON text whose top level must be an object, rejecting a top-level
// key given twice ("duplicate field `k`"). Nested objects are not checked: the
// records read this way own only their top-level keys.
OrderedJson parse_record(std::string_view text);

// The members of the JSON object `text`, each as its key and the exact text
// of its value, without decoding the values: a large value is passed on as
// the text it came as, never held twice. Values are checked only for their
// outer shape (strings closed, brackets balanced, nesting within
// kMaxJsonDepth); whoever decodes one finds any fault inside it. Throws Error
// when `text` is not an object of that shape.
using JsonMemberTexts = std::vector<std::pair<std::string, std::string_view>>;
JsonMemberTexts json_member_texts(std::string_view text);

inline constexpr std::uint8_t kBigIntegerSubtype = 0x62;

// True for an integer too large for 64 bits, as parse_* keep it.
bool is_big_integer(const OrderedJson& value);
bool is_big_integer(const Json& value);
// Its decimal digits (with a leading "-" when negative).
std::string big_integer_text(const OrderedJson& value);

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
