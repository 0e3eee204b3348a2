#include "supervisor/connection_registry.h"

#include <utility>

#include "base/error.h"

namespace drovar {

std::uint64_t ConnectionRegistry::add(const std::string& run_id,
                                      const SupervisorRegistration& registration,
                                      std::uint64_t now_unix_ms, DirectiveSender sender) {
  Entry entry;
  entry.record.attempt_id = registration.attempt_id;
  entry.record.lease_epoch = registration.lease_epoch;
  entry.record.registered_at_unix_ms = now_unix_ms;
  entry.record.last_seen_unix_ms = now_unix_ms;
  entry.record.active = true;
  entry.sender = std::move(sender);
  std::lock_guard lock(mu_);
  entry.connection_id = next_connection_id_++;
  std::uint64_t id = entry.connection_id;
  entries_.insert_or_assign(run_id, std::move(entry));
  return id;
}

void ConnectionRegistry::update(const std::string& run_id, std::uint64_t connection_id,
                                const SupervisorClientMessage& message,
                                std::uint64_t now_unix_ms) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end() || it->second.connection_id != connection_id) return;
  apply_client_message(it->second.record, message, now_unix_ms);
}

void ConnectionRegistry::deactivate(const std::string& run_id, std::uint64_t connection_id) {
  DirectiveSender dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end() || it->second.connection_id != connection_id) return;
  it->second.record.active = false;
  dropped = std::move(it->second.sender);
  it->second.sender = nullptr;
  ended_.emplace_back(run_id, connection_id);
  while (ended_.size() > ended_records_kept_) {
    auto& [oldest_run, oldest_connection] = ended_.front();
    // A Run registered again since keeps its newer record.
    auto oldest = entries_.find(oldest_run);
    if (oldest != entries_.end() && oldest->second.connection_id == oldest_connection) {
      entries_.erase(oldest);
    }
    ended_.pop_front();
  }
}

std::uint64_t ConnectionRegistry::send(std::string_view run_id, SupervisorDirective directive) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end()) {
    throw Error("no Supervisor connection for Run " + std::string(run_id));
  }
  Entry& entry = it->second;
  if (!entry.record.active || !entry.sender) {
    throw Error("Supervisor connection of Run " + std::string(run_id) + " is not active");
  }
  std::uint64_t seq = next_directive_seq();
  SupervisorDirectiveEnvelope envelope{controller_epoch_, entry.record.lease_epoch, seq,
                                       std::move(directive)};
  if (!entry.sender(std::move(envelope))) {
    throw Error("Supervisor directive queue of Run " + std::string(run_id) + " is full");
  }
  return seq;
}

std::optional<SupervisorConnectionRecord> ConnectionRegistry::find(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(run_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

}  // namespace drovar
