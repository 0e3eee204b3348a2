// The plan host: one long-lived Python process per worker slot that imports
// the plan once, runs its setup_worker hook once, and evaluates execute(item)
// for every task the slot's Runs relay to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "executor/async_mutex.h"
#include "plan/task.h"

namespace drovar {

struct PlanHostSettings {
  std::string python = "python3";
  std::filesystem::path script;  // the plan script as given
  std::vector<std::string> script_args;
  // The host's PYTHONPATH, exactly: the run's merged path list, computed once
  // by the command. Nothing passes this process's own PYTHONPATH on unchanged.
  std::optional<std::string> pythonpath;
  // Variables set in the host's environment on top of this process's (the
  // job's id, output directory and worker labels), so that code the plan
  // starts sees them too.
  std::map<std::string, std::string> job_env;
};

class PlanHost {
 public:
  // `cancel` is the slot's own token for its plan host (not the job token):
  // cancelling it kills a host in the middle of a request. `module_dir`, when
  // not empty, is a directory of the slot's own where the host writes the
  // modules that let a fresh interpreter import the plan by the host's name
  // for it (workers of multiprocessing's spawn and forkserver methods do).
  PlanHost(const boost::asio::any_io_executor& ex, PlanHostSettings settings, OrderedJson context,
           std::string worker_id, CancelToken cancel, std::filesystem::path module_dir = {});
  ~PlanHost();

  // Runs execute(item) for `task` in the host (starting it first when none
  // runs). Always a TaskResult: success, an execute failure (not retryable)
  // with the failure text as error and traceback, an infra failure
  // (retryable) when a signal from outside killed the host, or cancelled.
  // `task_text`, when given, is the task's JSON text, sent to the host as it
  // is in place of `task`'s arguments (a relay passes large arguments on
  // without decoding them); `task` then needs only its id.
  boost::asio::awaitable<TaskResult> execute(TaskExpr task, std::string task_text = {});

  // Starts the host process now, when none runs and no request holds the
  // host, so that the interpreter starts while a task's Run is still being
  // set up instead of after the Run has connected. The plan itself is still
  // imported by the first request. Never throws: a host that cannot start is
  // reported by the request that needs it, as if this had not been called.
  void prestart();

  // Ends the host in the middle of `task_id`'s execute(item), when that is the
  // call in progress (a task past its time limit): that execute() returns
  // cancelled and the next task starts a fresh host. Any other task is left
  // alone, so a late call cannot hit the task after it. Safe from any thread.
  void abandon(const std::string& task_id);

  // Sends `shutdown` (the host runs teardown_worker, then ends every process
  // user code started) and waits for it to exit. Failures are logged, not
  // raised: the slot is going away either way.
  boost::asio::awaitable<void> shutdown();

  // Ends the host, if one is in place, once no request is in progress: the
  // next task starts a fresh one. For a host killed from outside between
  // requests (its slot's memory limit), whose death the next request must not
  // be the one to find.
  boost::asio::awaitable<void> discard();

  // The running host's process id; 0 while none runs. Safe from any thread.
  pid_t pid() const { return pid_; }

 private:
  struct Process {
    Child child;
    std::unique_ptr<boost::asio::posix::stream_descriptor> in;
    std::unique_ptr<boost::asio::posix::stream_descriptor> out;
    std::unique_ptr<LineReader<boost::asio::posix::stream_descriptor>> replies;  // reads `out`
    std::uint64_t next_id = 0;
    // Set while a request waits for its reply and left set when none came
    // back (the host closed its output, a write or a decode failed): the
    // reply stream is then out of step and the host cannot serve again.
    bool broken = false;
  };

  void start_process();
  // Sends one request and returns the host's `value`; throws Error with the
  // failure text otherwise.
  static boost::asio::awaitable<OrderedJson> request(Process& process, OrderedJson req,
                                                     std::string task_text = {});
  // SIGTERM (the host then ends every process user code started), a short
  // grace, SIGKILL; reaps it.
  static boost::asio::awaitable<void> end_process(Process& process);
  // Takes the process out of its place and ends it.
  boost::asio::awaitable<void> kill_process();
  // Takes a host whose reply stream broke out of its place and waits a little
  // for it to exit: its exit status when it exited by itself, nothing when it
  // had to be killed.
  boost::asio::awaitable<std::optional<ExitStatus>> retire_process();

  boost::asio::any_io_executor ex_;
  PlanHostSettings settings_;
  std::filesystem::path module_dir_;
  std::filesystem::path script_path_;  // canonical when possible
  OrderedJson context_;
  std::string worker_id_;
  CancelToken cancel_;
  // The task whose request is in progress and the token that abandons it.
  std::mutex current_mu_;
  std::string current_task_;  // guarded by current_mu_
  CancelToken current_;       // guarded by current_mu_
  AsyncMutex mu_;
  std::optional<Process> process_;  // guarded by mu_
  std::atomic<pid_t> pid_{0};        // process_'s, for readers without mu_
};

}  // namespace drovar
