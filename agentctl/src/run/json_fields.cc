#include "run/json_fields.h"

namespace drovar::fields {

void missing(std::string_view key) {
  throw Error("missing field `" + std::string(key) + "`");
}

void wrong_type(std::string_view key, std::string_view expected) {
  throw Error("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

void unknown_variant(std::string_view key, std::string_view value) {
  throw Error("unknown variant `" + std::string(value) + "` for `" + std::string(key) + "`");
}

void require_object(const OrderedJson& j, std::string_view what) {
  if (!j.is_object()) {
    throw Error(std::string(what) + " must be a JSON object, got " + json_type_name(j));
  }
}

const OrderedJson* find(const OrderedJson& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const OrderedJson& require(const OrderedJson& j, std::string_view key) {
  const OrderedJson* v = find(j, key);
  if (!v) missing(key);
  return *v;
}

std::string as_string(const OrderedJson& v, std::string_view key) {
  if (!v.is_string()) wrong_type(key, "a string");
  return v.get<std::string>();
}

std::uint64_t as_unsigned(const OrderedJson& v, std::string_view key, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    // Built in code rather than parsed: a non-negative int is stored signed.
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    wrong_type(key, max == std::numeric_limits<std::uint64_t>::max()
                        ? "an unsigned integer"
                        : "an unsigned integer up to " + std::to_string(max));
  }
  if (n > max) wrong_type(key, "an unsigned integer up to " + std::to_string(max));
  return n;
}

std::int64_t as_signed(const OrderedJson& v, std::string_view key, std::int64_t min,
                       std::int64_t max) {
  std::string expected =
      "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) wrong_type(key, expected);
    return static_cast<std::int64_t>(n);
  }
  if (!v.is_number_integer()) wrong_type(key, expected);
  auto n = v.get<std::int64_t>();
  if (n < min || n > max) wrong_type(key, expected);
  return n;
}

bool as_bool(const OrderedJson& v, std::string_view key) {
  if (!v.is_boolean()) wrong_type(key, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> as_strings(const OrderedJson& v, std::string_view key) {
  if (!v.is_array()) wrong_type(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) wrong_type(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string req_string(const OrderedJson& j, std::string_view key) {
  return as_string(require(j, key), key);
}

std::uint64_t req_unsigned(const OrderedJson& j, std::string_view key) {
  return as_unsigned(require(j, key), key);
}

bool req_bool(const OrderedJson& j, std::string_view key) { return as_bool(require(j, key), key); }

std::optional<std::string> opt_string(const OrderedJson& j, std::string_view key) {
  const OrderedJson* v = find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v, key);
}

std::optional<std::uint64_t> opt_unsigned(const OrderedJson& j, std::string_view key) {
  const OrderedJson* v = find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_unsigned(*v, key);
}

std::string string_or(const OrderedJson& j, std::string_view key, std::string fallback) {
  const OrderedJson* v = find(j, key);
  return v ? as_string(*v, key) : std::move(fallback);
}

std::uint64_t unsigned_or(const OrderedJson& j, std::string_view key, std::uint64_t fallback) {
  const OrderedJson* v = find(j, key);
  return v ? as_unsigned(*v, key) : fallback;
}

bool bool_or(const OrderedJson& j, std::string_view key, bool fallback) {
  const OrderedJson* v = find(j, key);
  return v ? as_bool(*v, key) : fallback;
}

std::vector<std::string> strings_or_empty(const OrderedJson& j, std::string_view key) {
  const OrderedJson* v = find(j, key);
  return v ? as_strings(*v, key) : std::vector<std::string>{};
}

}  // namespace drovar::fields
