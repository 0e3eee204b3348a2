#include "coordination/store_retry.h"

#include <algorithm>
#include <random>

#include "base/backoff.h"

namespace drovar {

namespace {
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};
}  // namespace

std::chrono::milliseconds store_retry_backoff(unsigned retry, double jitter) {
  auto whole = retry_pause(retry + 1, kFirstPause, kLongestPause);
  jitter = std::clamp(jitter, 0.0, 1.0);
  auto count = static_cast<double>(whole.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(count / 2 + count / 2 * jitter));
}

StoreRetryStep next_store_retry(bool retryable, unsigned retry, std::chrono::milliseconds remaining,
                                double jitter) {
  if (!retryable) return {};
  if (remaining <= std::chrono::milliseconds::zero()) return {.unreachable = true};
  return {.retry = true, .pause = std::min(store_retry_backoff(retry, jitter), remaining)};
}

std::string store_unreachable_message(std::uint64_t ttl_ms, const std::string& last_error) {
  std::string seconds = std::to_string(ttl_ms / 1000);
  if (std::uint64_t tenths = ttl_ms % 1000 / 100; tenths != 0) {
    seconds += "." + std::to_string(tenths);
  }
  return "run-control store unreachable for " + seconds + " s: " + last_error;
}

StoreClock::time_point store_deadline(const StoreDeadline& deadline,
                                      StoreClock::time_point first_failure) {
  auto from = deadline.last_renewal ? deadline.last_renewal() : first_failure;
  return from + std::chrono::milliseconds(deadline.ttl_ms);
}

double store_retry_jitter() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace drovar
