// A member of a result kept as the exact JSON text it came as, for a reader
// that passes the text on and so never needs the tree: a task's returned
// value can be megabytes, and decoding it into a tree costs more time and
// memory than everything else the driver does with a result.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace drovar {

// One JSON value: a slice of a shared, immutable buffer (the whole line it
// came in), so copies are cheap and the buffer lives as long as any copy.
// Holds only text that check_json accepted.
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

// Checks that `text` is one JSON value that parse_ordered_json would accept
// when nested `depth` levels deep in a document (valid syntax and UTF-8, no
// more than kMaxJsonDepth levels in all), without building it. Throws Error
// with the parser's message otherwise.
void check_json(std::string_view text, int depth = 0);

}  // namespace drovar
