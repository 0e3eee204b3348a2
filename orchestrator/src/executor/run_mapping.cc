#include "executor/run_mapping.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"

namespace drovar {
namespace {

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void give_run_identity(TaskResult& result, const RunResult& run) {
  result.run_id = run.run_id;
  result.attempt_id = run.attempt_id;
  result.lease_epoch = run.lease_epoch;
}

}  // namespace

std::string escape_run_id_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '~';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string task_run_id(std::string_view job_id, std::string_view task_id) {
  return "drovar-" + escape_run_id_part(job_id) + "-" + escape_run_id_part(task_id);
}

RunSpec build_task_run_spec(const std::string& job_id, const TaskExpr& task,
                            std::uint64_t lease_epoch, const SlotRunSettings& slot,
                            const std::string& relay_client_script,
                            const std::string& task_file_path) {
  RunSpec spec;
  spec.run_id = task_run_id(job_id, task.id);
  spec.lease_epoch = lease_epoch;
  spec.task_id = task.id;
  spec.parent_run_id = "drovar-job-" + escape_run_id_part(job_id);
  spec.agent.name = "drovar";
  spec.invocation.program = slot.python;
  // -S: the relay client needs the interpreter's own library alone, and the
  // site module's start-up hooks (.pth files of installed packages, which
  // may import modules of their own) cost more than the rest of its start,
  // on every task.
  spec.invocation.args = {"-S",
                          "-u",
                          "-c",
                          relay_client_script,
                          slot.relay_endpoint,
                          slot.relay_token,
                          task_file_path,
                          slot.worker_id};
  spec.invocation.stdout_mode = StreamMode::kCapture;
  spec.invocation.stderr_mode = StreamMode::kCapture;
  spec.runtime.max_output_bytes = slot.max_result_bytes;
  spec.input = task.to_json();
  spec.supervisor = slot.supervisor;
  spec.metadata = OrderedJson::object();
  spec.metadata["drovar.worker_id"] = slot.worker_id;
  spec.metadata["drovar.job_id"] = job_id;
  return spec;
}

std::string result_too_large_message(std::uint64_t bytes, std::uint64_t limit) {
  return "task result of " + std::to_string(bytes) + " bytes exceeds the output limit of " +
         std::to_string(limit) + " bytes";
}

TaskResult map_run_result(const RunResult& run, const std::string& task_id,
                          const std::string& worker_id, double slot_started_at,
                          std::uint64_t max_result_bytes) {
  // Why the printed line is not a result, when a line was printed.
  std::optional<std::string> unreadable;
  if (run.output) {
    std::string_view printed = trim_space(run.output->stdout_text);
    if (run.output->stdout_truncated) {
      unreadable = result_too_large_message(
          run.output->stdout_bytes.value_or(run.output->stdout_text.size()), max_result_bytes);
    } else if (!printed.empty()) {
      try {
        TaskResult result = TaskResult::from_json_text(printed);
        give_run_identity(result, run);
        return result;
      } catch (const Error& e) {
        unreadable = "task result could not be decoded: " + e.render();
      }
    }
  }

  double started_at = run.started_at_unix_ms != 0
                          ? static_cast<double>(run.started_at_unix_ms) / 1000.0
                          : slot_started_at;
  // The Run's program is drovar's own relay client, which prints the task's
  // result before it exits: a Run that ended without one lost it to the
  // machinery (the client was killed, or could not reach its slot), not to
  // the task's code, and the task deserves another try.
  bool printed_nothing = !run.output || trim_space(run.output->stdout_text).empty();
  TaskResult result;
  if (run.state == RunState::kCompleted && printed_nothing && !run.value) {
    std::optional<std::string> traceback;
    if (run.output && !run.output->stderr_text.empty()) traceback = run.output->stderr_text;
    result = TaskResult::failure(task_id, kRelayClientNoResult, traceback, worker_id, started_at,
                                 ErrorKind::kInfra, true);
  } else if (run.state == RunState::kCompleted && unreadable) {
    std::optional<std::string> traceback;
    if (!run.output->stderr_text.empty()) traceback = run.output->stderr_text;
    result = TaskResult::failure(task_id, *unreadable, traceback, worker_id, started_at,
                                 ErrorKind::kExecute, false);
  } else if (run.state == RunState::kCompleted) {
    result = TaskResult::success(task_id, run.value.value_or(OrderedJson(nullptr)), worker_id,
                                 started_at);
    result.finished_at = static_cast<double>(run.finished_at_unix_ms) / 1000.0;
  } else if (run.state == RunState::kCancelled) {
    result = TaskResult::cancelled_result(task_id);
  } else {
    std::optional<std::string> traceback;
    if (run.output) traceback = run.output->stderr_text;
    if (run.failure && run.failure->kind == RunFailureKind::kProcessExit) {
      // The relay client died (a signal) or gave up (a traceback on stderr)
      // without printing the task's result.
      result = TaskResult::failure(task_id,
                                   std::string(kRelayClientNoResult) + ": " + run.failure->message,
                                   traceback, worker_id, started_at, ErrorKind::kInfra, true);
    } else if (run.failure) {
      bool infra = run.failure->kind == RunFailureKind::kSpawn ||
                   run.failure->kind == RunFailureKind::kInfrastructure;
      result = TaskResult::failure(task_id, run.failure->message, traceback, worker_id, started_at,
                                   infra ? ErrorKind::kInfra : ErrorKind::kExecute,
                                   run.failure->retryable);
    } else {
      result = TaskResult::failure(task_id, "Wardel Run failed without a failure record", traceback,
                                   worker_id, started_at, ErrorKind::kInfra, true);
    }
  }
  give_run_identity(result, run);
  return result;
}

}  // namespace drovar
