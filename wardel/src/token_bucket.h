// A token bucket for one direction of the gateway's traffic: bytes pass at
// `rate` per second on average, with at most `burst` bytes ahead of that
// pace. Taking more than is available puts the bucket in debt, and the caller
// waits the time the debt takes to pay off; that keeps large reads exact
// without splitting them. Pure: the caller passes the clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace drovar::wardel {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A rate of 0 lets everything through at once.
  explicit TokenBucket(std::uint64_t rate = 0, Clock::time_point now = Clock::now());

  // Takes `bytes` and returns how long to wait before they may go out; zero
  // when the bucket held enough.
  std::chrono::nanoseconds take(std::uint64_t bytes, Clock::time_point now);

  // Changes the rate from `now` on (0: unlimited). The debt already owed is
  // kept, so a lower rate cannot be dodged by a change in the middle of a read.
  void set_rate(std::uint64_t rate, Clock::time_point now);

  std::uint64_t rate() const { return rate_; }

  // How many bytes a read should ask for at most: small enough that the
  // stream moves in steps of a twentieth of a second at low rates, at most
  // 64 KiB under a limit and 1 MiB without one.
  std::size_t read_size() const;

 private:
  void refill(Clock::time_point now);
  // The bucket's depth: a tenth of a second of traffic, at least 1 KiB.
  double burst() const;

  std::uint64_t rate_ = 0;
  double tokens_ = 0;  // may go below zero: the debt
  Clock::time_point updated_;
};

}  // namespace drovar::wardel
