#include "plan/result_json_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace drovar {
namespace {

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash. Everything else takes a closer look.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent check of JSON (RFC 8259, with RFC 3629 UTF-8), at least
// as strict as the library's parser: any doubt answers false, and the caller
// leaves the text to the parser.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        at_(begin_),
        end_(begin_ + text.size()) {}

  std::optional<std::vector<MemberText>> object_members() {
    std::vector<MemberText> members;
    space();
    if (!take('{')) return std::nullopt;
    ++depth_;
    space();
    if (!take('}')) {
      do {
        space();
        const unsigned char* key_start = at_;
        if (!string()) return std::nullopt;
        std::string_view key = view(key_start + 1, at_ - 1);
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        const unsigned char* value_start = at_;
        if (!value()) return std::nullopt;
        members.push_back({key, view(key_start, at_), view(value_start, at_)});
        space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    space();
    if (at_ != end_) return std::nullopt;
    return members;
  }

 private:
  std::string_view view(const unsigned char* from, const unsigned char* to) const {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
  }
  bool take(unsigned char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool value() {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': return string();
      case '{': return container('}');
      case '[': return container(']');
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // An object (closed by '}') or an array (']'), the opening byte at at_.
  bool container(unsigned char close) {
    if (++depth_ > kMaxJsonDepth) return false;
    ++at_;
    space();
    if (!take(close)) {
      do {
        space();
        if (close == '}') {
          if (!string()) return false;
          space();
          if (!take(':')) return false;
          space();
        }
        if (!value()) return false;
        space();
      } while (take(','));
      if (!take(close)) return false;
    }
    --depth_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        view(at_, at_ + word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool string() {
    if (!take('"')) return false;
    for (;;) {
      while (at_ != end_ && kPlainStringBytes[*at_]) ++at_;
      if (at_ == end_) return false;
      unsigned char c = *at_;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20 || !utf8_sequence()) {
        return false;
      }
    }
  }

  // One escape, the backslash at at_. A \u escape of a UTF-16 surrogate must
  // be a high one followed at once by the escape of a low one.
  bool escape() {
    ++at_;
    if (at_ == end_) return false;
    unsigned char c = *at_++;
    if (c != 'u') {
      return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
             c == 't';
    }
    int unit = code_unit();
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return unit >= 0;
    if (!take('\\') || !take('u')) return false;
    int low = code_unit();
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  int code_unit() {
    if (end_ - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(*at_++);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // One multi-byte UTF-8 sequence, its lead byte at at_: no overlong forms,
  // no surrogates, nothing past U+10FFFF.
  bool utf8_sequence() {
    unsigned char lead = *at_;
    int continuations;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - at_ <= continuations) return false;
    if (at_[1] < low || at_[1] > high) return false;
    for (int i = 2; i <= continuations; ++i) {
      if (at_[i] < 0x80 || at_[i] > 0xBF) return false;
    }
    at_ += continuations + 1;
    return true;
  }

  // A number by the grammar; one with an exponent or very many digits is
  // also read, since the parser refuses one too large for a double.
  bool number() {
    const unsigned char* start = at_;
    take('-');
    if (!take('0')) {
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    bool exact = true;
    if (take('.')) {
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (take('e') || take('E')) {
      exact = false;
      if (!take('+')) take('-');
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (exact && at_ - start <= 300) return true;
    // Out of range either way (too large, or too small, which the parser
    // takes as zero) is left to the parser.
    double read = 0;
    auto [end, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                        reinterpret_cast<const char*>(at_), read);
    return error == std::errc() && end == reinterpret_cast<const char*>(at_) && std::isfinite(read);
  }

  const unsigned char* begin_;
  const unsigned char* at_;
  const unsigned char* end_;
  int depth_ = 0;
};

}  // namespace

JsonText::JsonText(std::shared_ptr<const std::string> source, std::string_view slice)
    : source_(std::move(source)),
      offset_(static_cast<std::size_t>(slice.data() - source_->data())),
      size_(slice.size()) {}

std::optional<std::vector<MemberText>> checked_members(std::string_view text) {
  return Checker(text).object_members();
}

}  // namespace drovar
