// The run's progress counters and their file, `{sink}/checkpoint.json`.
//
// The file is progress information for people and tools watching a run; it is
// never read back (resume trusts the result streams). It is replaced whole,
// through base/durable_write's replacement, at most once per second while
// results and skips flow and once more at the end. It is not fsynced: a crash
// may lose the latest counts, and a reader never sees a half-written file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/json.h"

namespace drovar {

struct CheckpointProgress {
  std::uint64_t ok = 0;          // persisted results that succeeded
  std::uint64_t fail = 0;        // persisted results neither ok nor cancelled
  std::uint64_t cancelled = 0;   // persisted results that were cancelled
  std::uint64_t skipped = 0;     // plan tasks the driver skipped
  std::uint64_t dispatched = 0;  // plan tasks the driver dispatched
  double updated_at = 0.0;       // Unix seconds of the last change
  // Runs left by earlier drivers: taken over and run again here, waited for,
  // and of those committed by another driver (done elsewhere).
  std::uint64_t taken_over = 0;
  std::uint64_t waited_for = 0;
  std::uint64_t done_elsewhere = 0;

  // The keys in the order above.
  OrderedJson to_json() const;
};

// "[ckpt] ok=<n> fail=<n> cancelled=<n> skipped=<n> dispatched=<n>
// taken_over=<n> waited_for=<n> done_elsewhere=<n>", the end-of-run line for
// standard error (without newline).
std::string checkpoint_line(const CheckpointProgress& progress);

// Shared by the driver and the sink writer. Counters saturate at the largest
// value instead of wrapping. Mutations and `is_due` are cheap and never touch
// the disk; `flush_if_due` and `write_now` do, so coroutines run them on the
// BlockingPool.
class CheckpointState {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<double()>;  // Unix seconds

  static constexpr std::chrono::milliseconds kWriteInterval{1000};

  // The clocks are for tests; the last-write instant starts at creation.
  explicit CheckpointState(std::filesystem::path sink_dir, MonotonicClock monotonic = {},
                           WallClock wall = {});

  // cancelled → cancelled + 1; else ok → ok + 1; else fail + 1.
  void record_result(bool ok, bool cancelled);
  void add_skipped(std::uint64_t n);
  void record_dispatched();
  // A resumed run starts from the streams' counts. Not a change to write.
  void seed_from_ledger(std::uint64_t ready_count, std::uint64_t failure_count);

  // The recovery counts of the Run coordinator, as they stand.
  void set_recovery(std::uint64_t taken_over, std::uint64_t waited_for,
                    std::uint64_t done_elsewhere);

  CheckpointProgress snapshot() const;

  // True when there are unwritten changes and the last write is at least
  // kWriteInterval ago.
  bool is_due() const;
  // Writes when due. Returns whether it wrote. A failed write is dropped (the
  // checkpoint is best-effort and must never stop a run) and leaves the state
  // due, so the next call tries again; so is a call while another write is in
  // progress, which does not wait for it. Blocking.
  bool flush_if_due();
  // Writes unconditionally, waiting for a write in progress. Throws Error
  // ("write {dir}/checkpoint.json: ..."). Blocking.
  void write_now();

  std::filesystem::path path() const { return sink_dir_ / "checkpoint.json"; }

 private:
  // Touches the progress under its lock and counts the change.
  template <typename F>
  void mutate(F&& f);
  // Requires write_mutex_.
  void write_locked();

  const std::filesystem::path sink_dir_;
  const MonotonicClock monotonic_;
  const WallClock wall_;

  mutable std::mutex progress_mutex_;
  CheckpointProgress progress_;
  // Changes not yet in the file. Counted under progress_mutex_, so that a
  // snapshot knows exactly how many changes it covers; read without it.
  std::atomic<std::uint64_t> changes_{0};

  mutable std::mutex last_write_mutex_;
  std::chrono::steady_clock::time_point last_write_;

  // One write at a time: a later snapshot must never be overwritten by an
  // earlier one.
  std::mutex write_mutex_;
};

}  // namespace drovar
