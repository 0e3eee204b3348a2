// Field readers shared by the Run record decoders. Every failure is an Error
// naming the field: "missing field `run_id`", "invalid type for `lease_epoch`:
// expected an unsigned integer", "unknown variant `x` for `state`".
//
// A JSON null counts as absent only for optional fields (the opt_* readers);
// a required or defaulted field given as null has the wrong type.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace drovar::fields {

[[noreturn]] void missing(std::string_view key);
[[noreturn]] void wrong_type(std::string_view key, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view key, std::string_view value);

// Throws unless `j` is an object; `what` names the record ("RunSpec").
void require_object(const OrderedJson& j, std::string_view what);

// The value under `key`, or null when the key is absent.
const OrderedJson* find(const OrderedJson& j, std::string_view key);
const OrderedJson& require(const OrderedJson& j, std::string_view key);

std::string as_string(const OrderedJson& v, std::string_view key);
std::uint64_t as_unsigned(const OrderedJson& v, std::string_view key,
                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
std::int64_t as_signed(const OrderedJson& v, std::string_view key, std::int64_t min,
                       std::int64_t max);
bool as_bool(const OrderedJson& v, std::string_view key);
std::vector<std::string> as_strings(const OrderedJson& v, std::string_view key);

std::string req_string(const OrderedJson& j, std::string_view key);
std::uint64_t req_unsigned(const OrderedJson& j, std::string_view key);
bool req_bool(const OrderedJson& j, std::string_view key);

std::optional<std::string> opt_string(const OrderedJson& j, std::string_view key);
std::optional<std::uint64_t> opt_unsigned(const OrderedJson& j, std::string_view key);

std::string string_or(const OrderedJson& j, std::string_view key, std::string fallback);
std::uint64_t unsigned_or(const OrderedJson& j, std::string_view key, std::uint64_t fallback);
bool bool_or(const OrderedJson& j, std::string_view key, bool fallback);
std::vector<std::string> strings_or_empty(const OrderedJson& j, std::string_view key);

// A list of records under `key` (absent: empty), each read by `read`; an
// element's failure names the list and the index.
template <typename F>
auto records_or_empty(const OrderedJson& j, std::string_view key, F&& read) {
  using T = decltype(read(std::declval<const OrderedJson&>()));
  std::vector<T> out;
  const OrderedJson* v = find(j, key);
  if (!v) return out;
  if (!v->is_array()) wrong_type(key, "a list");
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    out.push_back(with_context("`" + std::string(key) + "`[" + std::to_string(i) + "]",
                               [&] { return read((*v)[i]); }));
  }
  return out;
}

// Reads the nested record under `key` with `read`, prefixing a failure with
// the field's name.
template <typename F>
auto nested(const OrderedJson& v, std::string_view key, F&& read) {
  return with_context("`" + std::string(key) + "`", [&] { return read(v); });
}

// An enum given as a string and read with `parse` (returning an optional).
template <typename Parse>
auto as_enum(const OrderedJson& v, std::string_view key, Parse&& parse) {
  if (!v.is_string()) wrong_type(key, "a string");
  const auto& name = v.get_ref<const std::string&>();
  auto parsed = parse(std::string_view(name));
  if (!parsed) unknown_variant(key, name);
  return *parsed;
}

}  // namespace drovar::fields
