#include "executor/task_run_spec.h"

#include "executor/run_id.h"

namespace drovar {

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

}  // namespace drovar
