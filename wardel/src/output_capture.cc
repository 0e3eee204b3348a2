#include "wardel/src/output_capture.h"

#include <algorithm>

namespace drovar::wardel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, or 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead`: the narrower ranges rule out overlong
// forms, UTF-16 surrogates and code points beyond U+10FFFF.
bool valid_second_byte(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed sequence at the start of `bytes`, or 0.
std::size_t valid_sequence_at(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t len = sequence_length(lead);
  if (len == 0 || len > bytes.size()) return 0;
  if (len == 1) return 1;
  if (!valid_second_byte(lead, static_cast<unsigned char>(bytes[1]))) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!continuation(static_cast<unsigned char>(bytes[i]))) return 0;
  }
  return len;
}

}  // namespace

void CappedOutput::append(std::string_view bytes) {
  total_ += bytes.size();
  std::uint64_t room = limit_ - std::min<std::uint64_t>(limit_, kept_.size());
  if (bytes.size() > room) {
    truncated_ = true;
    bytes = bytes.substr(0, static_cast<std::size_t>(room));
  }
  kept_.append(bytes);
}

std::string CappedOutput::text() const {
  std::string_view kept = kept_;
  if (truncated_) kept = kept.substr(0, without_cut_character(kept));
  return to_valid_utf8(kept);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t len = valid_sequence_at(bytes);
    if (len == 0) {
      out.append(kReplacement);
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

std::size_t without_cut_character(std::string_view bytes) {
  // A sequence is at most four bytes long, so its lead byte is among the last three.
  std::size_t lookback = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= lookback; ++back) {
    std::size_t at = bytes.size() - back;
    auto lead = static_cast<unsigned char>(bytes[at]);
    if (continuation(lead)) continue;
    // Only a lead byte whose sequence runs past the end, with the bytes that
    // did arrive well formed, was cut; anything else is left to be replaced.
    if (sequence_length(lead) <= back) return bytes.size();
    if (back >= 2 && !valid_second_byte(lead, static_cast<unsigned char>(bytes[at + 1]))) {
      return bytes.size();
    }
    return at;
  }
  return bytes.size();
}

}  // namespace drovar::wardel
