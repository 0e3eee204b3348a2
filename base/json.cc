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

// Builds the value as the library's own DOM builder does, with three
// changes: nesting is limited, integers beyond 64 bits keep their digits, and
// strings are moved out of the lexer instead of copied (a document holding
// one huge string would otherwise cost that string twice while it is built).
template <typename J>
class BoundedDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit BoundedDomBuilder(J& result) : root_(result) {}

  bool null() {
    put(nullptr);
    return true;
  }
  bool boolean(bool v) {
    put(v);
    return true;
  }
  bool number_integer(number_integer_t v) {
    put(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    put(v);
    return true;
  }
  bool number_float(number_float_t v, const string_t& text) {
    if (integer_literal(text)) {
      put(J::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype));
    } else {
      put(v);
    }
    return true;
  }
  bool string(string_t& v) {
    put(std::move(v));
    return true;
  }
  bool binary(binary_t& v) {
    put(J::binary(std::move(v)));
    return true;
  }
  bool start_object(std::size_t) {
    deeper();
    open_.push_back(put(J(J::value_t::object)));
    return true;
  }
  bool key(string_t& v) {
    if (top_keys_ != nullptr && open_.size() == 1 && duplicate_.empty() &&
        !top_keys_->insert(v).second) {
      duplicate_ = v;
    }
    element_ = &(*open_.back())[std::move(v)];
    return true;
  }

  // Notes the first top-level key given twice (see parse_record).
  void check_top_level_keys(std::set<std::string>* keys) { top_keys_ = keys; }
  const std::string& duplicate() const { return duplicate_; }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    deeper();
    open_.push_back(put(J(J::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    throw Error(ex.what());
  }

 private:
  void deeper() {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw Error(depth_message());
  }

  // Places a value where the document is at (the root, the next array
  // element, the value of the last key) and returns where it now lives.
  // Pointers into an open container stay valid: nothing is added to a
  // container while a child of it is open.
  template <typename V>
  J* put(V&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J* top = open_.back();
    if (top->is_array()) {
      top->push_back(J(std::forward<V>(value)));
      return &top->back();
    }
    *element_ = J(std::forward<V>(value));
    return element_;
  }

  J& root_;
  std::vector<J*> open_;
  J* element_ = nullptr;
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
  // Text grown by doubling may hold twice its size; a large one is often
  // kept a while (a request awaiting its reply), so it gives the rest back.
  if (out.capacity() > (1u << 20) && out.capacity() > out.size() + out.size() / 4) {
    out.shrink_to_fit();
  }
  return out;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans the values of an object without decoding them.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  JsonMemberTexts members() {
    JsonMemberTexts out;
    space();
    expect('{');
    space();
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        std::size_t key_start = at_;
        string();
        std::string key =
            parse_json(text_.substr(key_start, at_ - key_start)).get<std::string>();
        space();
        expect(':');
        space();
        std::size_t value_start = at_;
        value();
        out.emplace_back(std::move(key), text_.substr(value_start, at_ - value_start));
        space();
        if (peek() == ',') {
          ++at_;
          space();
          continue;
        }
        expect('}');
        break;
      }
    }
    space();
    if (at_ != text_.size()) fail("unexpected text after the object");
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw Error(what + " at byte " + std::to_string(at_));
  }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void space() {
    while (at_ < text_.size() && json_space(text_[at_])) ++at_;
  }
  void string() {
    expect('"');
    for (;;) {
      if (at_ >= text_.size()) fail("unterminated string");
      char c = text_[at_++];
      if (c == '"') return;
      if (c == '\\') ++at_;
      else if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
    }
  }
  // One value: a string, a whole container, or a literal up to its end.
  void value() {
    char c = peek();
    if (c == '"') return string();
    if (c != '{' && c != '[') {
      std::size_t start = at_;
      while (at_ < text_.size() && !json_space(text_[at_]) && text_[at_] != ',' &&
             text_[at_] != '}' && text_[at_] != ']') {
        ++at_;
      }
      if (at_ == start) fail("expected a value");
      return;
    }
    std::string open;  // the closers awaited, innermost last
    for (;;) {
      if (at_ >= text_.size()) fail("unterminated container");
      c = text_[at_];
      if (c == '"') {
        string();
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth) - 1) {
          throw Error(depth_message());
        }
        open.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) fail("unbalanced brackets");
        open.pop_back();
        if (open.empty()) return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

JsonMemberTexts json_member_texts(std::string_view text) { return MemberScanner(text).members(); }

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
