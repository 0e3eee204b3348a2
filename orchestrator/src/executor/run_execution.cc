#include "executor/run_execution.h"

#include <mutex>
#include <optional>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "embedded/python.h"
#include "executor/plan_host_client.h"
#include "run/wardel_run.h"

namespace drovar {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("tressel_drovar::executor");

// The files of one Run that must go when it ends: the relay task file now,
// the control directory with its owner.
struct PreparedRun {
  fs::path task_file;
  TempDir control;
  WardelRun wardel;

  ~PreparedRun() {
    std::error_code ignored;  // A leftover task file dies with the scratch directory anyway.
    fs::remove(task_file, ignored);
  }
};

// Takes the task without its arguments and the task's text, which is let go
// as soon as it has been written.
std::unique_ptr<PreparedRun> prepare(const SlotRunContext& context, const TaskExpr& task,
                                     std::uint64_t lease_epoch, std::string task_json) {
  fs::path task_file = context.scratch_dir / ("task-" + uuid_v4_simple() + ".json");
  with_context("write Drovar task relay file " + task_file.string(),
               [&] { write_file_atomic(task_file, task_json); });
  TempDir control = with_context("create Wardel control directory",
                                 [] { return TempDir::create("tressel-wardel-client-"); });
  auto prepared = std::unique_ptr<PreparedRun>(new PreparedRun{task_file, std::move(control), {}});

  // The relay client's command line is readable by every local user: it names
  // the file that holds the relay token, never the token itself.
  SlotRunSettings slot = context.slot;
  slot.relay_token = relay_token_file(context.scratch_dir).string();
  RunSpec spec = build_task_run_spec(context.job_id, task, lease_epoch, slot,
                                     std::string(embedded::kRelayClient), task_file.string());
  // A task's arguments can be large: they are held once, as the task's text,
  // and never decoded or re-encoded on their way into run-spec.json.
  std::string spec_text = run_spec_text(spec, task_json);
  std::string().swap(task_json);
  fs::path spec_path = prepared->control.path() / "run-spec.json";
  write_file_atomic(spec_path, spec_text);

  check_stage_run_id(spec.run_id);
  prepared->wardel = WardelRun{context.wardel_binary,
                               {},
                               spec_path,
                               prepared->control.path() / "run-result.json",
                               context.scratch_dir / "runs" / spec.run_id};
  return prepared;
}

}  // namespace

// Creating and removing a Run's files waits on the disk (inode allocation
// alone grows costly as a busy scratch directory churns), and every slot of
// the process does it for every task: on the runtime's few threads it would
// hold up every other slot's relay, supervisor and mesh traffic behind it.
std::shared_ptr<BlockingPool> run_file_pool() {
  static std::mutex mu;
  static std::weak_ptr<BlockingPool> current;
  std::lock_guard lock(mu);
  if (auto pool = current.lock()) return pool;
  auto pool = std::make_shared<BlockingPool>(2);
  current = pool;
  return pool;
}

asio::awaitable<TaskResult> execute_task_run(asio::any_io_executor ex, SlotRunContext context,
                                             TaskExpr task, std::uint64_t lease_epoch,
                                             std::string task_json) {
  double started_at = unix_seconds_now();
  const std::string& worker = context.slot.worker_id;
  // Starting a Run only to terminate it at once would turn a cancellation into
  // a supervisor failure.
  if (context.job.is_cancelled()) co_return TaskResult::cancelled_result(task.id);

  try {
    if (task_json.empty()) task_json = to_compact(task.to_json());
  } catch (const Error& e) {
    co_return TaskResult::failure(task.id, "encode task as RunSpec input: " + e.render(),
                                  std::nullopt, worker, started_at, ErrorKind::kExecute, false);
  }

  std::shared_ptr<BlockingPool> files = run_file_pool();
  std::unique_ptr<PreparedRun> prepared;
  std::optional<Error> failure;
  try {
    // From here on the text stands for the task's arguments.
    task.args = OrderedJson::object();
    // The work owns what it touches: it may still run when this coroutine
    // is abandoned.
    prepared = co_await files->run(
        [context, task, lease_epoch, task_json = std::move(task_json)]() mutable {
          return prepare(context, task, lease_epoch, std::move(task_json));
        });
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    co_return TaskResult::failure(task.id,
                                  "prepare Wardel task input failed: " + failure->message(),
                                  failure->render(), worker, started_at, ErrorKind::kInfra, true);
  }

  std::optional<RunResult> run;
  try {
    run = co_await run_wardel(ex, prepared->wardel, context.job);
  } catch (...) {
    failure = current_error();
  }
  std::optional<fs::path> stage = prepared->wardel.stage;
  TaskResult result =
      failure ? TaskResult::failure(task.id, "Wardel Run wait failed: " + failure->message(),
                                    failure->render(), worker, started_at, ErrorKind::kInfra, true)
              : map_run_result(*run, task.id, worker, started_at, context.slot.max_result_bytes);
  if (failure) kLog.debug("Wardel Run failed", {{"task_id", task.id}, {"error", failure->render()}});
  // The result is the record of the Run; its stage (spec copy, logs) would
  // otherwise pile up for every task of a long run until the slot ends. The
  // files go before the result is returned, so the slot's next task never
  // finds this one's.
  co_await files->run([prepared = std::move(prepared), stage]() mutable {
    prepared.reset();
    if (!stage) return;
    std::error_code ec;
    fs::remove_all(*stage, ec);
    if (ec) kLog.debug("remove Wardel stage", {{"path", stage->string()}, {"error", ec.message()}});
  });
  co_return result;
}

}  // namespace drovar
