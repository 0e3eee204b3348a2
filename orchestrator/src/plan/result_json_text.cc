#include "plan/result_json_text.h"

#include "base/error.h"

namespace drovar {
namespace {

// Accepts every event and keeps nothing: the parser alone checks syntax and
// UTF-8, and the nesting is counted as the tree builder counts it.
class CheckingSax {
 public:
  explicit CheckingSax(int depth) : depth_(depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(OrderedJson::number_integer_t) { return true; }
  bool number_unsigned(OrderedJson::number_unsigned_t) { return true; }
  bool number_float(OrderedJson::number_float_t, const OrderedJson::string_t&) { return true; }
  bool string(OrderedJson::string_t&) { return true; }
  bool binary(OrderedJson::binary_t&) { return true; }
  bool start_object(std::size_t) { return deeper(); }
  bool key(OrderedJson::string_t&) { return true; }
  bool end_object() { return shallower(); }
  bool start_array(std::size_t) { return deeper(); }
  bool end_array() { return shallower(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw Error(ex.what());
  }

 private:
  bool deeper() {
    if (depth_ >= kMaxJsonDepth) {
      throw Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    ++depth_;
    return true;
  }
  bool shallower() {
    --depth_;
    return true;
  }

  int depth_;
};

}  // namespace

JsonText::JsonText(std::shared_ptr<const std::string> source, std::string_view slice)
    : source_(std::move(source)),
      offset_(static_cast<std::size_t>(slice.data() - source_->data())),
      size_(slice.size()) {}

void check_json(std::string_view text, int depth) {
  CheckingSax sax(depth);
  try {
    OrderedJson::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace drovar
