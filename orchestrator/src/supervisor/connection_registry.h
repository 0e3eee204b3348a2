// The Supervisor's shared record of registered Runs: a mutex-guarded map from
// Run id to its connection record and directive queue, plus the directive
// sequence counter. Shared by the accept loop, every connection task and the
// orchestrator (which queues directives through it). No I/O here: a
// connection hands in its queue as a non-blocking sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run/supervisor_protocol.h"
#include "supervisor/supervisor_logic.h"

namespace drovar {

class ConnectionRegistry {
 public:
  // Offers one directive to a connection's queue without blocking; false when
  // the queue is full or closed.
  using DirectiveSender = std::function<bool(SupervisorDirectiveEnvelope)>;

  static constexpr std::size_t kEndedRecordsKept = 256;

  explicit ConnectionRegistry(std::uint64_t controller_epoch,
                              std::size_t ended_records_kept = kEndedRecordsKept)
      : controller_epoch_(controller_epoch), ended_records_kept_(ended_records_kept) {}

  std::uint64_t controller_epoch() const { return controller_epoch_; }

  // The next directive sequence number (1, 2, ...), shared by every directive
  // of this Supervisor.
  std::uint64_t next_directive_seq() { return next_seq_.fetch_add(1, std::memory_order_relaxed); }

  // Records a registered connection under its Run id, replacing any earlier
  // record of that Run, and returns the connection's id (used to tell a
  // replaced connection from the current one).
  std::uint64_t add(const std::string& run_id, const SupervisorRegistration& registration,
                    std::uint64_t now_unix_ms, DirectiveSender sender);

  // Applies a client message to the record, if it is still this connection's.
  void update(const std::string& run_id, std::uint64_t connection_id,
              const SupervisorClientMessage& message, std::uint64_t now_unix_ms);

  // Marks the record inactive and drops its sender, if it is still this
  // connection's. Only the last `ended_records_kept` ended records stay
  // findable; older ones are forgotten, so a long job's registry holds its
  // live Runs and a bounded tail of ended ones, not one record per Run.
  void deactivate(const std::string& run_id, std::uint64_t connection_id);

  // Queues `directive` for the Run's active connection, stamped with the
  // controller epoch, the Run's lease epoch and the next sequence number,
  // which is returned. Throws Error "no Supervisor connection for Run {}",
  // "Supervisor connection of Run {} is not active" or "Supervisor directive
  // queue of Run {} is full".
  std::uint64_t send(std::string_view run_id, SupervisorDirective directive);

  // The Run's record while its connection is live, or one of the last ended.
  std::optional<SupervisorConnectionRecord> find(std::string_view run_id) const;

 private:
  struct Entry {
    SupervisorConnectionRecord record;
    std::uint64_t connection_id = 0;
    DirectiveSender sender;  // empty once inactive
  };

  const std::uint64_t controller_epoch_;
  const std::size_t ended_records_kept_;
  std::atomic<std::uint64_t> next_seq_{1};
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Ended connections, oldest first, as (Run id, connection id): a record is
  // forgotten when its turn comes only if that connection still owns it.
  std::deque<std::pair<std::string, std::uint64_t>> ended_;
  std::uint64_t next_connection_id_ = 1;
};

}  // namespace drovar
