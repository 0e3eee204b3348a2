#include "annalet/src/control_store.h"

#include <type_traits>
#include <variant>

#include "annalet/src/command_line.h"
#include "annalet/src/control_rules.h"
#include "annalet/src/postgres_control_store.h"
#include "annalet/src/sqlite_control_store.h"
#include "control/storage_location.h"

namespace drovar::annalet {
namespace {

ControlResponse lease(RecordTransaction& t, const LeaseAsk& ask) {
  auto run = t.load_run(ask.run_id);
  std::uint64_t now = t.now_ms();
  LeaseDecision d = decide_lease(run, ask, now);
  if (d.superseded) t.keep_superseded(ask.run_id, *d.superseded, now);
  if (d.updated) t.store_run(*d.updated);
  return LeaseAcquireResponse{d.outcome};
}

template <typename Decide>
ControlResponse run_change(RecordTransaction& t, const std::string& run_id, Decide&& decide) {
  auto run = t.load_run(run_id);
  RunChange c = decide(run, t.now_ms());
  if (c.updated) t.store_run(*c.updated);
  return BooleanResponse{c.answer};
}

template <typename Decide>
ControlResponse attempt_change(RecordTransaction& t, const std::string& run_id, Decide&& decide) {
  auto run = t.load_run(run_id);
  auto attempt = t.load_attempt(run_id);
  AttemptChange c = decide(run, attempt, t.now_ms());
  if (c.run) t.store_run(*c.run);
  if (c.attempt) t.store_attempt(*c.attempt);
  return BooleanResponse{c.answer};
}

ControlResponse commit(RecordTransaction& t, const RunCommit& commit) {
  auto run = t.load_run(commit.run_id);
  CommitDecision d = decide_commit(run, commit, t.now_ms());
  if (d.refusal) return ErrorResponse{*d.refusal};
  if (d.updated) {
    t.store_run(*d.updated);
    // A committed Run's Attempt record has served its one purpose: letting a
    // later driver commit a Run whose owner died. Its terminal result (the
    // whole Run result, output and all) would otherwise stay beside the
    // commit for good, several times the size of the result line itself. A
    // Run taken over again gets a new Attempt.
    t.drop_attempt(commit.run_id);
  }
  return CommitRunResponse{d.outcome};
}

}  // namespace

ControlResponse ControlStore::handle(const ControlRequest& request, std::uint64_t local_now_ms) {
  auto write = [&](auto&& body) { return transact(Access::kWrite, local_now_ms, body); };
  auto read = [&](auto&& body) { return transact(Access::kRead, local_now_ms, body); };
  auto durable = [&](auto&& body) { return transact(Access::kDurableWrite, local_now_ms, body); };
  return std::visit(
      [&](const auto& r) -> ControlResponse {
        using R = std::decay_t<decltype(r)>;
        using T = RecordTransaction;
        if constexpr (std::is_same_v<R, PingRequest>) {
          return PongResponse{};
        } else if constexpr (std::is_same_v<R, AcquireLeaseRequest>) {
          return write([&](T& t) { return lease(t, {r.run_id, r.task_id, r.owner, r.ttl_ms, false}); });
        } else if constexpr (std::is_same_v<R, TakeoverLeaseRequest>) {
          return write([&](T& t) { return lease(t, {r.run_id, r.task_id, r.owner, r.ttl_ms, true}); });
        } else if constexpr (std::is_same_v<R, BindAttemptRequest>) {
          return write([&](T& t) {
            return run_change(t, r.run_id, [&](const auto& run, std::uint64_t) {
              return decide_bind(run, r.epoch, r.attempt_id);
            });
          });
        } else if constexpr (std::is_same_v<R, RenewLeaseRequest>) {
          return write([&](T& t) {
            return run_change(t, r.run_id, [&](const auto& run, std::uint64_t now) {
              return decide_renew(run, r.epoch, r.owner, r.ttl_ms, now);
            });
          });
        } else if constexpr (std::is_same_v<R, CommitRunRequest>) {
          return durable([&](T& t) { return commit(t, r.commit); });
        } else if constexpr (std::is_same_v<R, GetRunRequest>) {
          return read([&](T& t) -> ControlResponse {
            return RunResponse{t.load_run(r.run_id)};
          });
        } else if constexpr (std::is_same_v<R, ListRunsRequest>) {
          return read([&](T& t) -> ControlResponse {
            return RunsResponse{t.runs_after(r.after.value_or(""), r.limit)};
          });
        } else if constexpr (std::is_same_v<R, GetAttemptRequest>) {
          return read([&](T& t) -> ControlResponse {
            return AttemptResponse{t.load_attempt(r.run_id)};
          });
        } else if constexpr (std::is_same_v<R, PublishAttemptActiveRequest>) {
          return write([&](T& t) {
            return attempt_change(t, r.run_id, [&](const auto& run, const auto& current,
                                                   std::uint64_t now) {
              return decide_attempt_active(run, current, r, now);
            });
          });
        } else if constexpr (std::is_same_v<R, HeartbeatAttemptRequest>) {
          return write([&](T& t) {
            return attempt_change(t, r.run_id, [&](const auto& run, const auto& current,
                                                   std::uint64_t now) {
              return decide_attempt_heartbeat(run, current, r, now);
            });
          });
        } else if constexpr (std::is_same_v<R, PublishAttemptTerminalRequest>) {
          return write([&](T& t) {
            return attempt_change(t, r.run_id, [&](const auto& run, const auto& current,
                                                   std::uint64_t now) {
              return decide_attempt_terminal(run, current, r, now);
            });
          });
        } else {
          static_assert(std::is_same_v<R, AppendTrajectoryRequest>);
          const TrajectoryAppendRequest& a = r.append;
          return durable([&](T& t) -> ControlResponse {
            std::uint64_t held = t.append_trajectory(a);
            return TrajectoryAppendedResponse{TrajectoryAppendResponse{
                a.storage, a.agent_id, a.session_id, a.records.size(),
                location() + " (trajectory records of agent " + a.agent_id + ", session " +
                    a.session_id + ")",
                "appended", "the session holds " + std::to_string(held) + " records"}};
          });
        }
      },
      request);
}

std::unique_ptr<ControlStore> open_control_store(std::string_view storage) {
  StorageLocation location = parse_storage_location(storage);
  if (const auto* local = std::get_if<LocalStorage>(&location)) {
    return SqliteControlStore::open(run_control_dir(local->root));
  }
  return PostgresControlStore::open(std::get<DatabaseStorage>(location).uri);
}

}  // namespace drovar::annalet
