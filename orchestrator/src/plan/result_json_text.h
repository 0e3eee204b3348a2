// A member of a result kept as the exact JSON text it came as, for a reader
// that passes the text on and so never needs the tree: a task's returned
// value can be megabytes, and decoding it into a tree costs more time and
// memory than everything else the driver does with a result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovar {

// One JSON value: a slice of a shared, immutable buffer (the whole line it
// came in), so copies are cheap and the buffer lives as long as any copy.
// Holds only text that checked_members accepted.
class JsonText {
 public:
  // `slice` must lie inside `*source`.
  JsonText(std::shared_ptr<const std::string> source, std::string_view slice);

  std::string_view text() const { return {source_->data() + offset_, size_}; }
  // The tree, decoded now, exactly as parse_ordered_json decodes the text.
  OrderedJson decode() const { return parse_ordered_json(text()); }

 private:
  std::shared_ptr<const std::string> source_;
  std::size_t offset_;
  std::size_t size_;
};

// One top-level member of an object, as slices of its text.
struct MemberText {
  std::string_view key;    // between the quotes, free of escapes
  std::string_view whole;  // from the key's opening quote to the value's end
  std::string_view value;
};

// The members of the JSON object `text`, in order, when the whole of `text`
// is a JSON text parse_ordered_json accepts (syntax, UTF-8, escapes, number
// range, nesting within kMaxJsonDepth), checked without building anything.
// Nothing when it is not, and also for some texts the parser does accept
// (a byte-order mark, a top-level key written with escapes, a number whose
// range only the parser can tell): a caller decodes those with the parser,
// which also gives a faulty text its message. Keys given twice are listed
// twice.
std::optional<std::vector<MemberText>> checked_members(std::string_view text);

}  // namespace drovar
