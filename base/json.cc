#include "base/json.h"

#include <set>
#include <vector>

#include "base/error.h"

namespace drovar {
namespace {

std::string depth_message() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// True for the text of an integer literal: what the lexer hands over as a
// float only because it does not fit 64 bits.
bool integer_literal(const std::string& text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Builds the value as the library's own DOM builder does, with two changes:
// nesting is limited, and integers beyond 64 bits keep their digits.
template <typename J>
class BoundedDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit BoundedDomBuilder(J& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) {
    if (integer_literal(text)) {
      binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
      return dom_.binary(digits);
    }
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(string_t& v) {
    if (top_keys_ != nullptr && depth_ == 1 && duplicate_.empty() && !top_keys_->insert(v).second) {
      duplicate_ = v;
    }
    return dom_.key(v);
  }

  // Notes the first top-level key given twice (see parse_record).
  void check_top_level_keys(std::set<std::string>* keys) { top_keys_ = keys; }
  const std::string& duplicate() const { return duplicate_; }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    throw Error(ex.what());
  }

 private:
  bool deeper() {
    if (++depth_ > kMaxJsonDepth) throw Error(depth_message());
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int depth_ = 0;
  std::set<std::string>* top_keys_ = nullptr;
  std::string duplicate_;
};

template <typename J>
J parse_as(std::string_view text, std::set<std::string>* top_keys = nullptr) {
  J result;
  BoundedDomBuilder<J> builder(result);
  builder.check_top_level_keys(top_keys);
  try {
    J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (!builder.duplicate().empty()) throw Error("duplicate field `" + builder.duplicate() + "`");
  return result;
}

template <typename J>
bool big_integer(const J& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

// The library's writer for everything but containers (which are walked here,
// so that big integers inside them print as digits) and big integers.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, int indent)
      : out_(out),
        indent_(indent),
        leaf_(nlohmann::detail::output_adapter<char>(out), ' ',
              nlohmann::json::error_handler_t::strict) {}

  void write(const J& value, int level) {
    if (value.is_object()) {
      if (value.empty()) return out_.append("{}"), void();
      out_.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level + 1);
        leaf_.dump(J(it.key()), false, false, 0);
        out_.append(indent_ >= 0 ? ": " : ":");
        write(it.value(), level + 1);
      }
      newline(level);
      out_.push_back('}');
    } else if (value.is_array()) {
      if (value.empty()) return out_.append("[]"), void();
      out_.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level + 1);
        write(element, level + 1);
      }
      newline(level);
      out_.push_back(']');
    } else if (big_integer(value)) {
      const auto& digits = value.get_binary();
      out_.append(digits.begin(), digits.end());
    } else {
      leaf_.dump(value, false, false, 0);
    }
  }

 private:
  void newline(int level) {
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_ * level), ' ');
  }

  std::string& out_;
  int indent_;
  nlohmann::detail::serializer<J> leaf_;
};

template <typename J>
std::string dump_or_throw(const J& value, int indent) {
  std::string out;
  try {
    Writer<J>(out, indent).write(value, 0);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  return out;
}

}  // namespace

Json parse_json(std::string_view text) { return parse_as<Json>(text); }
OrderedJson parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

OrderedJson parse_record(std::string_view text) {
  std::set<std::string> top_keys;
  OrderedJson value = parse_as<OrderedJson>(text, &top_keys);
  if (!value.is_object()) {
    throw Error(std::string("expected a JSON object, got ") + json_type_name(value));
  }
  return value;
}

bool is_big_integer(const OrderedJson& value) { return big_integer(value); }
bool is_big_integer(const Json& value) { return big_integer(value); }

std::string big_integer_text(const OrderedJson& value) {
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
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
  if (value.is_number() || big_integer(value)) return "number";
  return value.type_name();
}

}  // namespace drovar
