#include "checkpoint/checkpoint_state.h"

#include <limits>

#include "base/clock.h"
#include "base/durable_write.h"
#include "base/error.h"
#include "base/log.h"

namespace drovar {
namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("tressel_drovar::checkpoint");

void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  counter = counter > kMax - n ? kMax : counter + n;
}

}  // namespace

OrderedJson CheckpointProgress::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["ok"] = ok;
  j["fail"] = fail;
  j["cancelled"] = cancelled;
  j["skipped"] = skipped;
  j["dispatched"] = dispatched;
  j["updated_at"] = updated_at;
  j["taken_over"] = taken_over;
  j["waited_for"] = waited_for;
  j["done_elsewhere"] = done_elsewhere;
  return j;
}

std::string checkpoint_line(const CheckpointProgress& p) {
  return "[ckpt] ok=" + std::to_string(p.ok) + " fail=" + std::to_string(p.fail) +
         " cancelled=" + std::to_string(p.cancelled) + " skipped=" + std::to_string(p.skipped) +
         " dispatched=" + std::to_string(p.dispatched) +
         " taken_over=" + std::to_string(p.taken_over) +
         " waited_for=" + std::to_string(p.waited_for) +
         " done_elsewhere=" + std::to_string(p.done_elsewhere);
}

CheckpointState::CheckpointState(fs::path sink_dir, MonotonicClock monotonic, WallClock wall)
    : sink_dir_(std::move(sink_dir)),
      monotonic_(monotonic ? std::move(monotonic) : MonotonicClock(std::chrono::steady_clock::now)),
      wall_(wall ? std::move(wall) : WallClock([] { return unix_seconds_now(); })),
      last_write_(monotonic_()) {}

template <typename F>
void CheckpointState::mutate(F&& f) {
  double now = wall_();
  std::lock_guard lock(progress_mutex_);
  f(progress_);
  progress_.updated_at = now;
  changes_.fetch_add(1);
}

void CheckpointState::record_result(bool ok, bool cancelled) {
  mutate([&](CheckpointProgress& p) {
    saturating_add(cancelled ? p.cancelled : ok ? p.ok : p.fail, 1);
  });
}

void CheckpointState::add_skipped(std::uint64_t n) {
  mutate([&](CheckpointProgress& p) { saturating_add(p.skipped, n); });
}

void CheckpointState::record_dispatched() {
  mutate([&](CheckpointProgress& p) { saturating_add(p.dispatched, 1); });
}

void CheckpointState::seed_from_ledger(std::uint64_t ready_count, std::uint64_t failure_count) {
  double now = wall_();
  std::lock_guard lock(progress_mutex_);
  progress_.ok = ready_count;
  progress_.fail = failure_count;
  progress_.updated_at = now;
}

void CheckpointState::set_recovery(std::uint64_t taken_over, std::uint64_t waited_for,
                                   std::uint64_t done_elsewhere) {
  mutate([&](CheckpointProgress& p) {
    p.taken_over = taken_over;
    p.waited_for = waited_for;
    p.done_elsewhere = done_elsewhere;
  });
}

CheckpointProgress CheckpointState::snapshot() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

bool CheckpointState::is_due() const {
  if (changes_.load() == 0) return false;
  std::lock_guard lock(last_write_mutex_);
  return monotonic_() - last_write_ >= kWriteInterval;
}

bool CheckpointState::flush_if_due() {
  if (!is_due()) return false;
  std::unique_lock lock(write_mutex_, std::try_to_lock);
  // A write in progress: its snapshot may miss our change, but then the
  // change count stays above zero and a later call writes it.
  if (!lock.owns_lock()) return false;
  // Another writer may have just written.
  if (!is_due()) return false;
  try {
    write_locked();
    return true;
  } catch (const Error& e) {
    kLog.debug("checkpoint write failed; retrying at the next due check", {{"error", e.render()}});
    return false;
  }
}

void CheckpointState::write_now() {
  std::lock_guard lock(write_mutex_);
  write_locked();
}

void CheckpointState::write_locked() {
  CheckpointProgress progress;
  std::uint64_t covered = 0;
  {
    std::lock_guard lock(progress_mutex_);
    progress = progress_;
    covered = changes_.load();
  }
  // Progress for the eye, never read back: atomic for readers is enough, and
  // no flush of the disk is paid for it.
  replace_file(path(), to_pretty(progress.to_json()), {.sync = Sync::kNone});
  {
    std::lock_guard lock(last_write_mutex_);
    last_write_ = monotonic_();
  }
  // Changes made while this write ran are not in the file and stay counted.
  changes_.fetch_sub(covered);
}

}  // namespace drovar
