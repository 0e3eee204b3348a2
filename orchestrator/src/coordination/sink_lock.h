// One drovar per sink: an exclusive lock on `{sink}/.drovar-state/drovar.lock`,
// held for the whole run.
//
// Two drovar processes on one sink would both append the same task (the
// streams refuse a repeated id within one process only) and each take the
// other's leases for orphans. The lock is a flock(2) on an open file, so the
// kernel drops it the moment its holder dies, however it dies: a drovar that
// was SIGKILLed never leaves a stale lock behind, and the next one starts.
//
// The file's first line describes its holder (one JSON object), for the error
// a second drovar prints and for the next holder: it names the run-control
// store the holder started, so that its successor can tell whether that store,
// the only one the holder's Runs can report to, may still be running.
//
//   SinkLock lock = SinkLock::acquire(sink_dir);     // before the store starts
//   lock.record_store(store_pid);                    // once it runs
//   bool alive = lock.earlier_store_may_run();       // at reconciliation
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace drovar {

// A process told apart from a later one that reuses its id: its start time in
// clock ticks since boot, as /proc/{pid}/stat gives it.
struct ProcessStamp {
  std::int64_t pid = 0;
  std::string start_ticks;
  bool operator==(const ProcessStamp&) const = default;
};

// What a lock holder writes into the lock file.
struct SinkHolder {
  std::int64_t pid = 0;
  std::string host;
  std::string started_at;  // UTC, "2026-12-13T18:50:00Z"
  std::string boot_id;     // the kernel's, so a reboot is told apart
  std::optional<ProcessStamp> store;  // the run-control store it started, once running
  bool operator==(const SinkHolder&) const = default;
};

// One line of compact JSON, ending in a newline.
std::string encode_holder(const SinkHolder& holder);
// The first line of a lock file; nothing when it is empty or not a holder
// (a holder killed while writing it, a file from elsewhere).
std::optional<SinkHolder> decode_holder(std::string_view text);

// "pid 12 on host h, started 2026-12-13T18:50:00Z", or "holder unknown".
std::string describe_holder(const std::optional<SinkHolder>& holder);

// Whether the store an earlier holder started may still be running, judged
// from this machine (`host`, `boot_id`) with `start_ticks_of(pid)` giving a
// live process's start time (nothing when there is no such live process).
// Unknown is "may": a holder that left no readable record, or one on another
// machine, cannot be ruled out. A record without a store means the holder
// died before its store started.
template <typename StartTicksOf>
bool store_may_run(const std::optional<SinkHolder>& earlier, std::string_view host,
                   std::string_view boot_id, StartTicksOf&& start_ticks_of) {
  if (!earlier) return true;
  if (earlier->host != host) return true;
  if (earlier->boot_id != boot_id) return false;  // the machine restarted since
  if (!earlier->store) return false;
  std::optional<std::string> ticks = start_ticks_of(earlier->store->pid);
  return ticks && *ticks == earlier->store->start_ticks;
}

// The start time of a live (not zombie) process, from /proc; nothing when the
// process is gone.
std::optional<std::string> process_start_ticks(std::int64_t pid);

class SinkLock {
 public:
  // Creates the state directory, opens the lock file and takes the lock
  // without waiting; writes this process as the holder. A sink held by a
  // live drovar is the error "sink {dir} is in use by another drovar ({holder});
  // only one drovar may use a sink at a time (lock {path})". Blocking.
  static SinkLock acquire(const std::filesystem::path& sink_dir);

  SinkLock(SinkLock&&) = default;
  SinkLock& operator=(SinkLock&&) = default;

  // Names the store this holder started. Blocking; a failure is an Error.
  void record_store(pid_t store_pid);

  // What the previous holder left in the file, if anything readable.
  const std::optional<SinkHolder>& earlier() const { return earlier_; }

  // store_may_run for the previous holder, on this machine. Blocking (reads /proc).
  bool earlier_store_may_run() const;

  static std::filesystem::path path_for(const std::filesystem::path& sink_dir);

 private:
  SinkLock(Fd fd, SinkHolder self, std::optional<SinkHolder> earlier)
      : fd_(std::move(fd)), self_(std::move(self)), earlier_(std::move(earlier)) {}
  void write_self();

  Fd fd_;
  SinkHolder self_;
  std::optional<SinkHolder> earlier_;
};

}  // namespace drovar
