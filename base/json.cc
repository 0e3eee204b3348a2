#include "base/json.h"

#include <set>
#include <vector>

#include "base/error.h"

namespace drovar {
namespace {

template <typename J>
J parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

template <typename J>
std::string dump_or_throw(const J& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

Json parse_json(std::string_view text) { return parse_as<Json>(text); }
OrderedJson parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

OrderedJson parse_record(std::string_view text) {
  std::set<std::string> seen;
  std::string duplicate;
  auto callback = [&](int depth, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    if (event == OrderedJson::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  OrderedJson value;
  try {
    value = OrderedJson::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (!duplicate.empty()) throw Error("duplicate field `" + duplicate + "`");
  if (!value.is_object()) {
    throw Error(std::string("expected a JSON object, got ") + json_type_name(value));
  }
  return value;
}

std::string to_compact(const OrderedJson& value) { return dump_or_throw(value, -1); }
std::string to_compact(const Json& value) { return dump_or_throw(value, -1); }
std::string to_pretty(const OrderedJson& value) { return dump_or_throw(value, 2); }
std::string to_pretty(const Json& value) { return dump_or_throw(value, 2); }

std::string to_sorted_compact(const OrderedJson& value) {
  // Json's objects are ordered maps, so converting sorts every level.
  return to_compact(Json(value));
}

std::string quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* json_type_name(const OrderedJson& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

}  // namespace drovar
