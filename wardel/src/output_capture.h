// Captured output of the workload: what is kept of a stream and how it is
// turned into the text a RunResult carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovar::wardel {

// Keeps the first `limit` bytes of a stream; everything after them is counted
// and dropped, so a chatty workload costs no more memory than its cap.
class CappedOutput {
 public:
  explicit CappedOutput(std::uint64_t limit) : limit_(limit) {}

  void append(std::string_view bytes);

  // The kept bytes, exactly as the workload wrote them.
  const std::string& kept() const { return kept_; }
  // True once a byte had to be dropped.
  bool truncated() const { return truncated_; }
  // Every byte seen, kept or dropped.
  std::uint64_t total_bytes() const { return total_; }

  // The kept bytes as UTF-8 text for the RunResult: when the cap cut a
  // character in half its leading bytes are dropped, and every other byte that
  // is not valid UTF-8 becomes U+FFFD. JSON text cannot carry raw bytes, and a
  // result that cannot be written would lose the whole Run.
  std::string text() const;

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
  std::string kept_;
};

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included)
// replaced by U+FFFD. Valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The length of `bytes` without a multi-byte sequence left incomplete at its
// end; `bytes.size()` when it ends on a character boundary or an invalid byte.
std::size_t without_cut_character(std::string_view bytes);

}  // namespace drovar::wardel
