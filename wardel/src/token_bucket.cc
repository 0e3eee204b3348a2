#include "wardel/src/token_bucket.h"

#include <algorithm>

namespace drovar::wardel {

TokenBucket::TokenBucket(std::uint64_t rate, Clock::time_point now) : rate_(rate), updated_(now) {
  tokens_ = burst();
}

double TokenBucket::burst() const { return std::max(1024.0, static_cast<double>(rate_) / 10.0); }

std::size_t TokenBucket::read_size() const {
  constexpr std::uint64_t kMaxRead = 65536;
  constexpr std::size_t kUnlimitedRead = 1 << 20;
  if (rate_ == 0) return kUnlimitedRead;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 20, 1, kMaxRead));
}

void TokenBucket::refill(Clock::time_point now) {
  if (now <= updated_) return;
  double elapsed = std::chrono::duration<double>(now - updated_).count();
  tokens_ = std::min(burst(), tokens_ + elapsed * static_cast<double>(rate_));
  updated_ = now;
}

std::chrono::nanoseconds TokenBucket::take(std::uint64_t bytes, Clock::time_point now) {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  refill(now);
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  double seconds = -tokens_ / static_cast<double>(rate_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

void TokenBucket::set_rate(std::uint64_t rate, Clock::time_point now) {
  refill(now);
  bool was_unlimited = rate_ == 0;
  rate_ = rate;
  if (was_unlimited) tokens_ = burst();
  tokens_ = std::min(tokens_, burst());
  updated_ = std::max(updated_, now);
}

}  // namespace drovar::wardel
